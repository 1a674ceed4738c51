#pragma once

#include <QPointer>
#include <QWidget>

class AppModel;
class DescriptionReviewView;
class DropZone;
class PurposeGuidance;
class QLabel;
class QLineEdit;
class QMessageBox;
class QPushButton;
class QScrollArea;
class QToolButton;
class ReduceMotion;
class ResultSection;
class RoundedPanel;
class SettingsStore;

// Everything inside the main window: one scrolling column of the header, the drop card, the
// image-purpose section, the page context, the result, the error row and the privacy footer.
// The whole view is the window's drop target; it presents the review sheet while the model
// holds a review, and the confirmation of an empty alt text. It owns no application state:
// every action calls the model or writes one of its properties, and everything shown is
// recomputed from the model on each change signal.
class ContentView : public QWidget
{
    Q_OBJECT

public:
    static constexpr QSize minimumWindowSize {490, 650};

    ContentView(AppModel& model, SettingsStore& settings, QWidget* parent = nullptr);
    ~ContentView() override;

    // The view's own state.
    bool targeted() const { return m_targeted; }
    bool guidanceExpanded() const;
    bool confirmDecorative() const { return m_confirmDecorative; }
    // The desktop's Reduce Motion; follows the desktop unless set.
    bool reduceMotion() const { return m_reduceMotion; }
    void setReduceMotion(bool on);

    DropZone* dropZone() const { return m_dropZone; }
    PurposeGuidance* purposeGuidance() const { return m_purposeGuidance; }
    ResultSection* result() const { return m_result; }
    // The review sheet while shown, the empty-alt-text confirmation while shown.
    DescriptionReviewView* reviewSheet() const;
    QMessageBox* confirmation() const;

protected:
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dragMoveEvent(QDragMoveEvent* event) override;
    void dragLeaveEvent(QDragLeaveEvent* event) override;
    void dropEvent(QDropEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    QWidget* makeHeader();
    QWidget* makePageContext();
    QWidget* makeErrorRow();
    QWidget* makeFooter();

    void refresh();
    void showReview();
    void askForDecorative();
    void contextReturnPressed();
    void setTargeted(bool targeted);

    AppModel& m_model;
    SettingsStore& m_settings;
    bool m_targeted = false;
    bool m_confirmDecorative = false;
    bool m_reduceMotion = false;
    ReduceMotion* m_desktopMotion = nullptr;

    QScrollArea* m_scroll = nullptr;
    QLabel* m_badge = nullptr;
    QLabel* m_tagline = nullptr;
    QToolButton* m_settingsButton = nullptr;
    DropZone* m_dropZone = nullptr;
    PurposeGuidance* m_purposeGuidance = nullptr;
    QLabel* m_contextCaption = nullptr;
    QLabel* m_contextOptional = nullptr;
    QLineEdit* m_context = nullptr;
    ResultSection* m_result = nullptr;
    RoundedPanel* m_errorRow = nullptr;
    QLabel* m_errorSymbol = nullptr;
    QLabel* m_errorText = nullptr;
    QPushButton* m_errorSettings = nullptr;
    QLabel* m_footerSymbol = nullptr;
    QLabel* m_footerText = nullptr;
    QLabel* m_footerMotto = nullptr;

    QPointer<DescriptionReviewView> m_reviewSheet;
    QPointer<QMessageBox> m_confirmation;
};
