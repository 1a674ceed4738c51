#pragma once

#include <QPlainTextEdit>
#include <QVector>

// A plain multi-line editor for a text the model owns, which it never rewrites.
//
// A text document keeps neither the model's line breaks (CR LF, CR, U+2029 all become one
// paragraph break) nor, read back as plain text, its no-break spaces and line separators. So the
// editor never hands its whole text back: it remembers the model's text it shows and, after an
// edit, replaces only the stretch the user changed, in the editor's form (a typed line break is
// LF), and keeps every other character of the model's text as it was.
class ModelTextEdit : public QPlainTextEdit
{
    Q_OBJECT

public:
    explicit ModelTextEdit(QWidget* parent = nullptr);

    // Shows the model's text; does nothing while it is the text shown already, so the cursor
    // stays where the user is typing.
    void setModelText(const QString& text);
    // The model's text with the user's edits applied.
    const QString& modelText() const { return m_modelText; }

Q_SIGNALS:
    // The user changed the text; `text` is the model's text with that change.
    void edited(const QString& text);

private:
    void documentChanged();
    void mapPositions();

    QString m_modelText;
    // The document's raw text (paragraphs joined by U+2029) when it last matched `m_modelText`.
    QString m_shown;
    // For each position of `m_shown`, and its end, the index in `m_modelText` where it starts.
    QVector<qsizetype> m_modelIndex;
    bool m_updating = false;
};
