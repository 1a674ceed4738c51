#pragma once

#include "AppModel.h"

#include <QDialog>

#include <functional>

class QPushButton;

// The review sheet: the current description against the regenerated candidate, with "Keep
// current" (Escape, and any other way of closing) and "Apply candidate" (Return; disabled when
// the two are equal). It owns no state: the window closes it when the model's review ends.
class DescriptionReviewView : public QDialog
{
    Q_OBJECT

public:
    DescriptionReviewView(
        DescriptionReview review, std::function<void()> apply, std::function<void()> keep, QWidget* parent = nullptr);

    const DescriptionReview& review() const { return m_review; }

    // Closes the sheet without running `keep`: for when the review has already ended.
    void dismiss();

    void reject() override;

private:
    QWidget* description(const ImageDescription& description, const QString& title);

    DescriptionReview m_review;
    std::function<void()> m_apply;
    std::function<void()> m_keep;
    bool m_dismissed = false;
};
