#pragma once

#include <QWidget>

class AppModel;
class DisclosureButton;
class ModelTextEdit;
class QLabel;
class QPushButton;
class QStackedWidget;
class QToolButton;
class RoundedPanel;
class Spinner;

// The result section: the state of generation and the alt text. A header with a spinner or the
// character count, the editable alt text (or the decorative card), the chart explanation, Undo
// replacement, and the action row with Cancel or Generate/Regenerate and Copy. Everything shown
// is recomputed from the model on each of its change signals.
class ResultSection : public QWidget
{
    Q_OBJECT

public:
    static constexpr int editorHeight = 120;

    explicit ResultSection(AppModel& model, QWidget* parent = nullptr);

    // Under Reduce Motion the spinner holds still.
    void setReduceMotion(bool on);

protected:
    void changeEvent(QEvent* event) override;

private:
    void refresh();

    AppModel& m_model;

    QLabel* m_caption = nullptr;
    Spinner* m_spinner = nullptr;
    QLabel* m_progress = nullptr;
    QLabel* m_count = nullptr;

    QStackedWidget* m_area = nullptr;
    RoundedPanel* m_editorPanel = nullptr;
    ModelTextEdit* m_editor = nullptr;
    QLabel* m_placeholder = nullptr;
    RoundedPanel* m_decorativeCard = nullptr;
    QLabel* m_decorativeAttribute = nullptr;
    QLabel* m_decorativeNote = nullptr;

    QWidget* m_explanationGroup = nullptr;
    DisclosureButton* m_explanationDisclosure = nullptr;
    QWidget* m_explanationContent = nullptr;
    ModelTextEdit* m_explanationEditor = nullptr;
    QPushButton* m_copyExplanation = nullptr;
    QLabel* m_explanationNote = nullptr;

    QPushButton* m_undo = nullptr;

    QToolButton* m_cancel = nullptr;
    QToolButton* m_generate = nullptr;
    QPushButton* m_copy = nullptr;
};
