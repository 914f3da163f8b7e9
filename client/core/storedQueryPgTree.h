#pragma once

// A PostgreSQL statement as the server's own grammar reads it (libpg_query, the server's parser as a
// library): whether it is one query that only reads, and every name in it that the server resolves to a
// function when it runs it, so that the catalogue can decide what those functions do. Nothing here talks
// to a server; storedQueryPgsql.cpp asks the catalogue about the names.

#include <QByteArray>
#include <QString>
#include <set>
#include <utility>

namespace qxstored::pg {

// A name as the server resolves it: the schema it is qualified with (empty: the connection's search
// path) and the name itself, quoted identifiers, Unicode escapes and case folding already applied.
using Name = std::pair<QString, QString>;

struct Reading {
    // Empty when the text is one query that only reads; otherwise why it is refused, in the words of
    // the refusal line ("it locks the rows it reads").
    QString refusal;
    std::set<Name> functions;  // called as f(...), in any clause
    std::set<Name> attributes; // written as x.f or (x).f: a column, or f called on the row x
    std::set<Name> operators;  // written or implied (BETWEEN, IN, LIKE, ORDER BY ... USING)
    std::set<Name> types;      // cast to, or declared as a column's type
    std::set<Name> relations;  // read from (tables, views; names of WITH queries too)
};

// The longest text read: a stored query is a few lines, and the parse tree grows with the text.
constexpr int kLongestText = 128 * 1024;

// Reads `sql` (UTF-8) as one statement. A text the grammar does not take, more or less than one
// statement, anything but a query (SELECT, VALUES, TABLE, WITH ... SELECT), a query that writes (a
// data-modifying WITH, SELECT INTO), locks rows (FOR UPDATE, FOR SHARE, ...), or holds a construct no
// plain query needs, is refused.
Reading read(const QByteArray& sql);

// Functions that run SQL handed to them as text, or read whole schemas or databases: refused by name,
// whatever the catalogue says of them.
bool runsText(const QString& function);

} // namespace qxstored::pg
