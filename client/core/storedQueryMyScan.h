#pragma once

// A stored query on MariaDB, read by the server's own lexical rules (the SQL mode the read connection
// sets: no ANSI_QUOTES, no NO_BACKSLASH_ESCAPES) and made into a derived table, so that the server's
// grammar holds it to a query that only reads.
//
// The rules, as the server's lexer applies them: '...' and "..." are texts in which a backslash escapes
// the next character and a doubled quote stands for itself; `...` is a name in which a doubled backtick
// stands for itself; "#" begins a comment to the end of the line; "--" begins one only when a blank or a
// control character (or the end of the text) follows it, so "--1" is two minus signs; "/* ... */" ends at
// the first "*/" and does not nest. What these rules cannot settle is refused: an executable comment
// ("/*!", "/*!NNNNN", "/*M!", "/*M!NNNNN", whose text the server runs or skips by its version), a text,
// name or comment left open, a bracket closed that was not opened, a NUL character, a second statement.
// A read that takes row locks (FOR UPDATE, LOCK IN SHARE MODE) is refused by its reserved words, which the
// lexer finds outside texts, names and comments.
//
// The statement that runs is "SELECT * FROM ((text) LIMIT n) AS q": anything but a query (OPTIMIZE,
// ANALYZE, SET STATEMENT ... FOR, SHOW, CALL, INTO OUTFILE) is a syntax error there, and the LIMIT keeps
// the order the text's ORDER BY asks for, which the server drops from a derived table without one. A text
// that begins with WITH keeps its common table expressions in front: "WITH ... SELECT * FROM ((query)
// LIMIT n) AS q". The cost: a trailing ";" and comments are fine, but two result columns of one name are
// refused (a derived table needs a name per column).

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

namespace qxstored::mysql {

struct Held {
    QString refusal; // why the text cannot run, in the words of a refusal; empty when it can
    QByteArray sql;  // the statement to run
};

// `rows` is the most rows the statement may give (the LIMIT); -1 for no bound.
Held holdAsQuery(QByteArrayView text, qint64 rows);

} // namespace qxstored::mysql
