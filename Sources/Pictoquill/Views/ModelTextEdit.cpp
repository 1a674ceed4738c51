#include "ModelTextEdit.h"

#include <QScopedValueRollback>
#include <QTextDocument>

#include <algorithm>

namespace {

constexpr char16_t paragraphBreak = 0x2029;
constexpr char16_t lineBreak = 0x2028;
// QTextBeginningOfFrame and QTextEndOfFrame: a document reads them as paragraph breaks.
constexpr char16_t frameStart = 0xfdd0;
constexpr char16_t frameEnd = 0xfdd1;

bool breaksParagraph(QChar c)
{
    return c == u'\n' || c == u'\r' || c == paragraphBreak || c == frameStart || c == frameEnd;
}

// What the user typed, as the model keeps text: every line break an LF.
QString typed(QString text)
{
    for (QChar& c : text) {
        if (c == paragraphBreak || c == lineBreak || c == frameStart || c == frameEnd)
            c = u'\n';
    }
    return text;
}

} // namespace

ModelTextEdit::ModelTextEdit(QWidget* parent)
    : QPlainTextEdit(parent)
{
    m_modelIndex = {0};
    connect(this, &QPlainTextEdit::textChanged, this, &ModelTextEdit::documentChanged);
}

void ModelTextEdit::setModelText(const QString& text)
{
    if (text == m_modelText && document()->toRawText() == m_shown)
        return;
    m_modelText = text;
    {
        const QScopedValueRollback<bool> updating(m_updating, true);
        setPlainText(text);
    }
    m_shown = document()->toRawText();
    mapPositions();
}

void ModelTextEdit::mapPositions()
{
    // Walks the model's text beside the document's: equal characters pair up, and each
    // paragraph break of the document stands for one line break of the model's (CR LF is one).
    const QString& model = m_modelText;
    m_modelIndex.resize(m_shown.size() + 1);
    qsizetype i = 0;
    for (qsizetype j = 0; j < m_shown.size(); ++j) {
        m_modelIndex[j] = std::min(i, model.size());
        if (i >= model.size())
            continue;
        if (m_shown[j] == QChar(paragraphBreak) && model[i] != m_shown[j] && breaksParagraph(model[i]))
            i += model[i] == u'\r' && i + 1 < model.size() && model[i + 1] == u'\n' ? 2 : 1;
        else
            ++i;
    }
    m_modelIndex[m_shown.size()] = model.size();
}

void ModelTextEdit::documentChanged()
{
    if (m_updating)
        return;
    const QString now = document()->toRawText();
    if (now == m_shown)
        return;
    // The stretch that changed lies between the longest common start and end of the two.
    const qsizetype limit = std::min(now.size(), m_shown.size());
    qsizetype start = 0;
    while (start < limit && now[start] == m_shown[start])
        ++start;
    qsizetype end = 0;
    while (end < limit - start && now[now.size() - 1 - end] == m_shown[m_shown.size() - 1 - end])
        ++end;

    const qsizetype from = m_modelIndex[start];
    const qsizetype to = m_modelIndex[m_shown.size() - end];
    m_modelText = m_modelText.left(from) + typed(now.mid(start, now.size() - start - end)) + m_modelText.mid(to);
    m_shown = now;
    mapPositions();
    Q_EMIT edited(m_modelText);
}
