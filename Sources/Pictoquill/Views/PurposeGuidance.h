#pragma once

#include <QWidget>

class AppModel;
class DisclosureButton;
class QCheckBox;
class QComboBox;
class QLabel;
class QPushButton;

// The image-purpose section: a disclosure group with the purpose picker (or, for a decorative
// image, "Describe instead"), the purpose's guidance, the chart explanation switch and the
// explicit decorative choice. It keeps no state of its own beyond being open or closed; the
// decorative choice is confirmed by the window, which it asks through `useEmptyAltTextRequested`.
class PurposeGuidance : public QWidget
{
    Q_OBJECT

public:
    explicit PurposeGuidance(AppModel& model, QWidget* parent = nullptr);

    bool expanded() const;
    void setExpanded(bool expanded);

Q_SIGNALS:
    void useEmptyAltTextRequested();

protected:
    void changeEvent(QEvent* event) override;

private:
    void refresh();

    AppModel& m_model;
    DisclosureButton* m_disclosure = nullptr;
    QWidget* m_content = nullptr;
    QWidget* m_pickerRow = nullptr;
    QComboBox* m_picker = nullptr;
    QWidget* m_decorativeRow = nullptr;
    QPushButton* m_describeInstead = nullptr;
    QLabel* m_help = nullptr;
    QCheckBox* m_includeExplanation = nullptr;
    QPushButton* m_useEmptyAltText = nullptr;
};
