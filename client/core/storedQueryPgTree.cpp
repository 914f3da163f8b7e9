#include "client/core/storedQueryPgTree.h"

#include "client/core/storedQueryEngine.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>
#include <cstring>
#include <pg_query.h>

namespace qxstored::pg {

namespace {

// The parse tree comes as JSON: a node is an object with one member named after the node's type
// ({"FuncCall": {...}}), whose value holds the node's fields; a field whose type the grammar fixes (a
// TypeName, an Alias, the two sides of a UNION) is written without that wrapper. The walk below visits
// every node and every field whatever clause holds it, so that no clause is left unread: what it looks
// at is the kind of node, never where the node stands.

// The nodes a query that only reads is made of. Any other node (a write, a parameter, a sample of a table,
// a node a later grammar adds) refuses the statement: what is not listed cannot be settled here.
bool allowedNode(QStringView type)
{
    static const QStringList nodes{
        // statement and clauses
        QStringLiteral("SelectStmt"),
        QStringLiteral("ResTarget"),
        QStringLiteral("WithClause"),
        QStringLiteral("CommonTableExpr"),
        QStringLiteral("CTESearchClause"),
        QStringLiteral("CTECycleClause"),
        QStringLiteral("SortBy"),
        QStringLiteral("WindowDef"),
        QStringLiteral("GroupingSet"),
        // what a query reads from
        QStringLiteral("RangeVar"),
        QStringLiteral("JoinExpr"),
        QStringLiteral("RangeSubselect"),
        QStringLiteral("RangeFunction"),
        QStringLiteral("RangeTableFunc"),
        QStringLiteral("RangeTableFuncCol"),
        QStringLiteral("ColumnDef"),
        QStringLiteral("Alias"),
        // expressions
        QStringLiteral("A_Const"),
        QStringLiteral("A_Expr"),
        QStringLiteral("A_Star"),
        QStringLiteral("A_Indices"),
        QStringLiteral("A_Indirection"),
        QStringLiteral("A_ArrayExpr"),
        QStringLiteral("ColumnRef"),
        QStringLiteral("FuncCall"),
        QStringLiteral("TypeCast"),
        QStringLiteral("TypeName"),
        QStringLiteral("CollateClause"),
        QStringLiteral("SubLink"),
        QStringLiteral("BoolExpr"),
        QStringLiteral("CaseExpr"),
        QStringLiteral("CaseWhen"),
        QStringLiteral("CoalesceExpr"),
        QStringLiteral("MinMaxExpr"),
        QStringLiteral("NullTest"),
        QStringLiteral("BooleanTest"),
        QStringLiteral("RowExpr"),
        QStringLiteral("SQLValueFunction"),
        QStringLiteral("GroupingFunc"),
        QStringLiteral("XmlExpr"),
        QStringLiteral("XmlSerialize"),
        // values
        QStringLiteral("List"),
        QStringLiteral("String"),
        QStringLiteral("Integer"),
        QStringLiteral("Float"),
        QStringLiteral("Boolean"),
        QStringLiteral("BitString"),
    };
    return nodes.contains(type);
}

// A write's nodes: named as such in the refusal.
bool writes(QStringView type)
{
    return type == u"InsertStmt" || type == u"UpdateStmt" || type == u"DeleteStmt" || type == u"MergeStmt";
}

const QString kLocks = QStringLiteral("it locks the rows it reads");

class Walker {
public:
    Reading out;

    void statement(const QJsonObject& stmt)
    {
        if (stmt.size() != 1 || stmt.begin().key() != u"SelectStmt" || !stmt.begin().value().isObject()) {
            refuse(detail::kNotAQuery);
            return;
        }
        value(stmt.begin().value());
    }

private:
    void refuse(const QString& why)
    {
        if (out.refusal.isEmpty())
            out.refusal = why;
    }

    // Recursive: Qt's JSON reader stops at 1024 levels, so a tree deeper than that never reaches here.
    void value(const QJsonValue& v)
    {
        if (!out.refusal.isEmpty())
            return;
        if (v.isArray()) {
            for (const QJsonValue& e : v.toArray())
                value(e);
        } else if (v.isObject()) {
            const QJsonObject o = v.toObject();
            if (o.size() == 1 && !o.begin().key().isEmpty() && o.begin().key().front().isUpper() &&
                o.begin().value().isObject())
                node(o.begin().key(), o.begin().value().toObject());
            else
                fields(o);
        }
    }

    void fields(const QJsonObject& o)
    {
        for (auto it = o.begin(); it != o.end() && out.refusal.isEmpty(); ++it) {
            const QString key = it.key();
            if (key == u"intoClause") {
                refuse(detail::kNotOnlyReading); // SELECT ... INTO makes a table
                return;
            }
            if (key == u"lockingClause" && !it.value().toArray().isEmpty()) {
                refuse(kLocks);
                return;
            }
            if (key == u"typeName")
                type(it.value().toObject());
            value(it.value());
        }
    }

    void node(const QString& type, const QJsonObject& f)
    {
        if (type == u"LockingClause") {
            refuse(kLocks);
            return;
        }
        if (writes(type)) {
            refuse(detail::kNotOnlyReading);
            return;
        }
        if (!allowedNode(type)) {
            refuse(QStringLiteral("it holds %1, which a stored query may not use").arg(type));
            return;
        }
        if (type == u"FuncCall") {
            name(f.value(u"funcname"), out.functions);
        } else if (type == u"A_Expr") {
            const QString kind = f.value(u"kind").toString();
            if (kind.contains(u"BETWEEN")) {
                // BETWEEN is the two comparisons.
                out.operators.insert({QString(), QStringLiteral(">=")});
                out.operators.insert({QString(), QStringLiteral("<=")});
            } else {
                name(f.value(u"name"), out.operators);
            }
        } else if (type == u"SortBy") {
            if (f.contains(u"useOp"))
                name(f.value(u"useOp"), out.operators);
        } else if (type == u"ColumnRef") {
            // a.b: a column b of a, or b called on the row a.
            const QJsonArray parts = f.value(u"fields").toArray();
            if (parts.size() >= 2) {
                if (const QString last = stringNode(parts.last()); !last.isNull())
                    out.attributes.insert({QString(), last});
            }
        } else if (type == u"A_Indirection") {
            for (const QJsonValue& step : f.value(u"indirection").toArray()) {
                if (const QString s = stringNode(step); !s.isNull())
                    out.attributes.insert({QString(), s});
            }
        } else if (type == u"RangeVar") {
            if (f.contains(u"catalogname"))
                refuse(QStringLiteral("it names a table of another database"));
            else
                out.relations.insert({f.value(u"schemaname").toString(), f.value(u"relname").toString()});
        } else if (type == u"TypeName") {
            this->type(f);
        }
        fields(f);
    }

    void type(const QJsonObject& typeName) { name(typeName.value(u"names"), out.types); }

    // The text of a String node; a null text for any other node.
    static QString stringNode(const QJsonValue& v)
    {
        const QJsonObject o = v.toObject();
        const QJsonValue s = o.value(u"String");
        if (!s.isObject())
            return QString();
        return s.toObject().value(u"sval").toString(QStringLiteral(""));
    }

    // A name of one part, or qualified by its schema; a name the server would read with a database's
    // name before it is not resolved here.
    void name(const QJsonValue& list, std::set<Name>& into)
    {
        const QJsonArray parts = list.toArray();
        QStringList texts;
        for (const QJsonValue& p : parts) {
            const QString s = stringNode(p);
            if (s.isNull()) {
                refuse(QStringLiteral("it holds a name that is not resolved here"));
                return;
            }
            texts << s;
        }
        if (texts.size() == 1)
            into.insert({QString(), texts[0]});
        else if (texts.size() == 2)
            into.insert({texts[0], texts[1]});
        else
            refuse(QStringLiteral("it names %1, which is not resolved here").arg(texts.join(u'.')));
    }
};

} // namespace

bool runsText(const QString& function)
{
    static const QStringList prefixes{
        QStringLiteral("query_to_xml"),  QStringLiteral("cursor_to_xml"),   QStringLiteral("table_to_xml"),
        QStringLiteral("schema_to_xml"), QStringLiteral("database_to_xml"),
    };
    if (function == u"ts_stat" || function == u"ts_rewrite")
        return true;
    for (const QString& p : prefixes) {
        if (function.startsWith(p))
            return true;
    }
    return false;
}

Reading read(const QByteArray& sql)
{
    Reading out;
    if (sql.size() > kLongestText) {
        out.refusal = QStringLiteral("it is longer than %1 bytes").arg(kLongestText);
        return out;
    }
    if (sql.contains('\0')) {
        out.refusal = QStringLiteral("it holds a NUL character");
        return out;
    }
    PgQueryParseResult parsed = pg_query_parse(sql.constData());
    struct Free {
        PgQueryParseResult& r;
        ~Free() { pg_query_free_parse_result(r); }
    } free{parsed};
    if (parsed.error) {
        out.refusal = QStringLiteral("PostgreSQL does not read it: %1")
                          .arg(QString::fromUtf8(parsed.error->message ? parsed.error->message : ""));
        return out;
    }
    QJsonParseError error;
    const QJsonDocument tree = QJsonDocument::fromJson(
        QByteArray::fromRawData(parsed.parse_tree, qsizetype(std::strlen(parsed.parse_tree))), &error);
    if (error.error != QJsonParseError::NoError || !tree.isObject()) {
        out.refusal = QStringLiteral("it is nested too deeply to be read");
        return out;
    }
    const QJsonArray statements = tree.object().value(u"stmts").toArray();
    if (statements.isEmpty()) {
        out.refusal = detail::kNoStatement;
        return out;
    }
    if (statements.size() > 1) {
        out.refusal = detail::kMoreThanOne;
        return out;
    }
    Walker walk;
    walk.statement(statements.first().toObject().value(u"stmt").toObject());
    out = std::move(walk.out);
    for (const Name& f : out.functions) {
        if (out.refusal.isEmpty() && runsText(f.second))
            out.refusal = QStringLiteral("it calls %1, which runs SQL given as text").arg(f.second);
    }
    for (const Name& f : out.attributes) {
        if (out.refusal.isEmpty() && runsText(f.second))
            out.refusal = QStringLiteral("it calls %1, which runs SQL given as text").arg(f.second);
    }
    return out;
}

} // namespace qxstored::pg
