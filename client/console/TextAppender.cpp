#include "client/console/TextAppender.h"

#include <QAbstractScrollArea>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <algorithm>

namespace qx {

void keepNoHistory(QTextDocument* doc)
{
    // Turning the history off also drops what it held.
    if (doc->isUndoRedoEnabled())
        doc->setUndoRedoEnabled(false);
}

void appendBounded(QAbstractScrollArea* view, QTextDocument* doc, const QString& text,
                   const QTextCharFormat& format, int maxCharacters, int dropCharacters)
{
    if (text.isEmpty())
        return;
    // Checked on every append: a document replaced under the view starts with a history of its own.
    keepNoHistory(doc);
    QScrollBar* bar = view->verticalScrollBar();
    const bool atEnd = bar->value() >= bar->maximum();
    const int oldValue = bar->value();

    QTextCursor cursor(doc);
    cursor.beginEditBlock();
    cursor.movePosition(QTextCursor::End);
    cursor.insertText(text, format);
    // characterCount counts the document's closing paragraph mark too.
    const int count = doc->characterCount() - 1;
    if (count > maxCharacters) {
        // Each line is a block of its own: the cut ends where the block holding the first kept
        // character would begin, or takes everything when that block is the last.
        const int from = std::max(dropCharacters, count - maxCharacters);
        const QTextBlock next = doc->findBlock(from).next();
        const int cut = next.isValid() ? next.position() : count;
        cursor.setPosition(0);
        cursor.setPosition(cut, QTextCursor::KeepAnchor);
        cursor.removeSelectedText();
    }
    cursor.endEditBlock();

    if (atEnd)
        bar->setValue(bar->maximum());
    else
        bar->setValue(std::min(oldValue, bar->maximum()));
}

} // namespace qx
