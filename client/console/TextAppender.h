#pragma once

class QAbstractScrollArea;
class QString;
class QTextCharFormat;
class QTextDocument;

namespace qx {

// The appender of the views that only show what arrives (the console, the server log). Such a view keeps
// no undo history: nobody edits it, and with a history every append and every trim would stay in memory,
// and so would the text the bound drops.
void keepNoHistory(QTextDocument* doc);

// Appends `text` in `format` at the end of `doc` (the document of `view`) in one editing pass. Past
// `maxCharacters` the oldest text goes: at least `dropCharacters`, always enough to be back within the
// bound, and then up to and including a line end, so that the view begins with a whole line (it empties
// when no line end is left). A view that showed its end follows the new end; one scrolled away stays
// where it was.
void appendBounded(QAbstractScrollArea* view, QTextDocument* doc, const QString& text,
                   const QTextCharFormat& format, int maxCharacters, int dropCharacters);

} // namespace qx
