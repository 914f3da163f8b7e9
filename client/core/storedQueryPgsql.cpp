#include "client/core/NumberText.h"
#include "client/core/storedQuery.h"
#include "client/core/storedQueryEngine.h"
#include "client/core/storedQueryPgTree.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QStringList>
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <libpq-fe.h>
#include <set>
#include <string>

namespace qxstored {

namespace {

using namespace detail;

// ---- PostgreSQL ---------------------------------------------------------------------------------

// The field type libdbi's PostgreSQL driver gives a column of this type.
Field pgField(const char* name, Oid type)
{
    Field f;
    f.name = name ? QByteArray(name) : QByteArray();
    switch (type) {
    case 18: // "char"
        f.type = FieldType::Integer, f.size = 1;
        break;
    case 21: // int2
        f.type = FieldType::Integer, f.size = 2;
        break;
    case 23: // int4
        f.type = FieldType::Integer, f.size = 4;
        break;
    case 20: // int8
        f.type = FieldType::Integer, f.size = 8;
        break;
    case 26: // oid
        f.type = FieldType::Integer, f.size = 8, f.isUnsigned = true;
        break;
    case 700: // float4
        f.type = FieldType::Decimal, f.size = 4;
        break;
    case 701: // float8
        f.type = FieldType::Decimal, f.size = 8;
        break;
    case 1082: // date
    case 1083: // time
    case 1114: // timestamp
    case 1184: // timestamptz
    case 1266: // timetz
        f.type = FieldType::DateTime;
        break;
    case 17: // bytea
        f.type = FieldType::Binary;
        break;
    default:
        f.type = FieldType::String;
        break;
    }
    return f;
}

class PgConnection final : public ReadConnection {
public:
    explicit PgConnection(PGconn* conn) : m_conn(conn) {}
    ~PgConnection() override { PQfinish(m_conn); }

    static std::unique_ptr<ReadConnection> open(const QVariantMap& s, QString& error)
    {
        const QByteArray host = setting(s, "db_server"), dbname = setting(s, "db_name"),
                         user = setting(s, "db_user"), password = setting(s, "db_pw");
        const QByteArray port = setting(s, "db_port").trimmed();
        std::vector<const char*> keys{
            "host", "dbname", "user", "password", "connect_timeout", "client_encoding", "options"};
        const QByteArray options = "-c client_min_messages=warning -c statement_timeout=" +
                                   QByteArray::number(qint64(limits().seconds) * 1000);
        std::vector<const char*> values{
            host.constData(), dbname.constData(), user.constData(), password.constData(), "15",
            "UTF8",           options.constData()};
        QByteArray portText;
        if (!port.isEmpty()) {
            portText = QByteArray::number(qx::intValueOf(QString::fromUtf8(port)));
            keys.push_back("port");
            values.push_back(portText.constData());
        }
        keys.push_back(nullptr);
        values.push_back(nullptr);
        PGconn* conn = PQconnectdbParams(keys.data(), values.data(), 0);
        if (!conn || PQstatus(conn) != CONNECTION_OK) {
            error = conn ? QString::fromUtf8(PQerrorMessage(conn)).trimmed()
                         : QStringLiteral("cannot connect to the library");
            PQfinish(conn);
            return nullptr;
        }
        PQsetNoticeProcessor(
            conn, [](void*, const char*) {}, nullptr);
        auto out = std::make_unique<PgConnection>(conn);
        // Temporary files: bounded where the library's user may set the bound (a superuser, or one
        // granted the setting); elsewhere the time bound alone limits them.
        if (out->m_bounds.tempBytes >= 0) {
            const QByteArray temp = "SET temp_file_limit = " +
                                    QByteArray::number(std::max<qint64>(out->m_bounds.tempBytes / 1024, 1));
            out->m_tempBounded = out->command(temp.constData());
        }
        return out;
    }

    std::optional<QByteArray> quote(const QByteArray& utf8) override
    {
        char* q = PQescapeLiteral(m_conn, utf8.constData(), size_t(utf8.size()));
        if (!q)
            return std::nullopt;
        QByteArray out(q);
        PQfreemem(q);
        return out;
    }

    Outcome run(const QByteArray& sql, RowSink& sink) override
    {
        // The server's grammar reads the text first: what it is, and what it calls.
        const pg::Reading reading = pg::read(sql);
        if (!reading.refusal.isEmpty())
            return refused(reading.refusal);
        // Everything the server does for this statement, the checks included, within one time bound.
        const Deadline deadline{std::chrono::steady_clock::now() + std::chrono::seconds(m_bounds.seconds)};
        if (!command("BEGIN READ ONLY"))
            return refused(kNotReadOnly);
        const Outcome out = runInTransaction(sql, reading, deadline, sink);
        command("ROLLBACK");
        command("DEALLOCATE qx_stored");
        return out;
    }

private:
    struct Result {
        explicit Result(PGresult* r) : r(r) {}
        ~Result() { PQclear(r); }
        PGresult* r;
    };

    bool command(const char* text)
    {
        Result res(PQexec(m_conn, text));
        return PQresultStatus(res.r) == PGRES_COMMAND_OK;
    }

    QString message(const PGresult* r) const
    {
        const char* m = r ? PQresultErrorMessage(r) : PQerrorMessage(m_conn);
        return QString::fromUtf8(m && *m ? m : PQerrorMessage(m_conn)).trimmed();
    }

    static constexpr const char* kStatement = "qx_stored";

    struct Deadline {
        std::chrono::steady_clock::time_point at;
    };

    // The time left before the deadline, as the bound of the server's next statement; the stop when
    // none is left.
    std::optional<Outcome> bound(const Deadline& deadline)
    {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline.at - std::chrono::steady_clock::now());
        if (left.count() <= 0 ||
            !command(
                ("SET LOCAL statement_timeout = " + QByteArray::number(qint64(left.count()))).constData()))
            return Outcome{Outcome::Stopped, tooLong(m_bounds.seconds), false};
        return std::nullopt;
    }

    Outcome runInTransaction(const QByteArray& sql, const pg::Reading& reading, const Deadline& deadline,
                             RowSink& sink)
    {
        if (const std::optional<Outcome> refusal = checkCatalogue(reading, deadline))
            return *refusal;
        // The extended protocol's parse step takes one statement: the server refuses more.
        {
            if (const std::optional<Outcome> late = bound(deadline))
                return *late;
            Result prepared(PQprepare(m_conn, kStatement, sql.constData(), 0, nullptr));
            if (PQresultStatus(prepared.r) != PGRES_COMMAND_OK) {
                // Syntax errors carry the place in the text where they were found; the refusal of a
                // second statement has none.
                const char* state = PQresultErrorField(prepared.r, PG_DIAG_SQLSTATE);
                const char* where = PQresultErrorField(prepared.r, PG_DIAG_STATEMENT_POSITION);
                if (state && std::strcmp(state, "42601") == 0 && !where)
                    return refused(kMoreThanOne);
                if (const std::optional<Outcome> stop = bound(prepared.r))
                    return {stop->kind, stop->message, false};
                return failed(message(prepared.r), false);
            }
        }
        {
            Result described(PQdescribePrepared(m_conn, kStatement));
            if (PQresultStatus(described.r) != PGRES_COMMAND_OK)
                return failed(message(described.r), false);
            if (PQnfields(described.r) == 0)
                return refused(kNotOnlyReading);
        }
        if (const std::optional<Outcome> late = bound(deadline))
            return *late;
        if (!PQsendQueryPrepared(m_conn, kStatement, 0, nullptr, nullptr, nullptr, 0))
            return failed(message(nullptr), false);
        // Row by row: the bounds apply while rows arrive, not after libpq has read them all.
        PQsetSingleRowMode(m_conn);
        Budget budget(limits(), sink);
        std::optional<Outcome> out;
        std::vector<Field> fields;
        std::vector<Value> values;
        std::vector<unsigned char*> unescaped;
        bool begun = false;
        while (PGresult* next = PQgetResult(m_conn)) {
            Result res(next);
            if (out)
                continue; // what is left after a stop: read and dropped
            const ExecStatusType status = PQresultStatus(res.r);
            if (status != PGRES_SINGLE_TUPLE && status != PGRES_TUPLES_OK) {
                const std::optional<Outcome> stop = bound(res.r);
                out = stop ? *stop : failed(message(res.r), true);
                continue;
            }
            if (!begun) {
                begun = true;
                const int columns = PQnfields(res.r);
                fields.reserve(size_t(columns));
                for (int i = 0; i < columns; ++i)
                    fields.push_back(pgField(PQfname(res.r, i), PQftype(res.r, i)));
                values.resize(fields.size());
                sink.begin(fields);
            }
            for (int r = 0; r < PQntuples(res.r); ++r) {
                readRow(res.r, r, fields, values, unescaped);
                const QString passed = budget.take(values);
                if (passed.isEmpty())
                    sink.row(values);
                for (unsigned char* b : unescaped)
                    PQfreemem(b);
                unescaped.clear();
                if (!passed.isEmpty()) {
                    out = stopped(passed);
                    cancel();
                    break;
                }
            }
        }
        return out.value_or(Outcome{Outcome::Done, QString(), true});
    }

    static void readRow(const PGresult* res, int r, const std::vector<Field>& fields,
                        std::vector<Value>& values, std::vector<unsigned char*>& unescaped)
    {
        for (size_t i = 0; i < fields.size(); ++i) {
            Value& v = values[i];
            v = Value();
            if (PQgetisnull(res, r, int(i)))
                continue;
            v.null = false;
            const char* text = PQgetvalue(res, r, int(i));
            const size_t length = size_t(PQgetlength(res, r, int(i)));
            const Field& f = fields[i];
            switch (f.type) {
            case FieldType::Integer:
                if (f.isUnsigned)
                    v.unsignedInteger = std::strtoull(text, nullptr, 10);
                else
                    v.integer = std::strtoll(text, nullptr, 10);
                break;
            case FieldType::Decimal:
                v.decimal = std::strtod(text, nullptr);
                break;
            case FieldType::DateTime:
                v.seconds = dateTimeSeconds(text, length);
                break;
            case FieldType::Binary: {
                size_t n = 0;
                unsigned char* b = PQunescapeBytea(reinterpret_cast<const unsigned char*>(text), &n);
                if (b) {
                    unescaped.push_back(b);
                    v.bytes = reinterpret_cast<const char*>(b);
                    v.length = n;
                }
                break;
            }
            case FieldType::String:
                v.bytes = text;
                v.length = length;
                break;
            }
        }
    }

    // Asks the server to stop the running statement (its remaining rows are then read and dropped).
    void cancel()
    {
        if (PGcancel* c = PQgetCancel(m_conn)) {
            char error[256];
            PQcancel(c, error, int(sizeof error));
            PQfreeCancel(c);
        }
    }

    // The bound a failure passed, if it was one: the statement's time, or its temporary space.
    std::optional<Outcome> bound(const PGresult* r) const
    {
        const char* state = r ? PQresultErrorField(r, PG_DIAG_SQLSTATE) : nullptr;
        if (!state)
            return std::nullopt;
        if (std::strcmp(state, "57014") == 0) // query_canceled: here, only by statement_timeout
            return stopped(tooLong(m_bounds.seconds));
        if (std::strcmp(state, "53400") == 0 && m_tempBounded) // configuration_limit_exceeded
            return stopped(tooMuchTemporarySpace(m_bounds.tempBytes));
        return std::nullopt;
    }

    // ---- What the statement calls, decided by the catalogue -------------------------------------

    // Volatile functions that act on nothing outside the statement: the clock, chance, waiting (which
    // the time bound ends). Only the server's own (pg_catalog) are meant; any other volatile function is
    // refused, so that one nobody listed is refused rather than let through.
    static const char* harmlessVolatile()
    {
        return "{random,clock_timestamp,timeofday,gen_random_uuid,pg_sleep,pg_sleep_for,pg_sleep_until}";
    }

    // Functions the catalogue calls stable that still act outside the statement: they give the
    // read-only transaction an ID of its own.
    static bool takesTransactionId(const QString& function)
    {
        return function == u"txid_current" || function == u"pg_current_xact_id";
    }

    // One look at the catalogue for the names of one reading. Each row is one finding: a function (f),
    // operator (o), type (t) or domain (d) that calls a volatile function; a cast, comparison or type
    // of the whole catalogue that does (g); a view (v) with its definition; a foreign table (x) or one
    // under row security (s). Names are resolved as the server resolves them: a qualified name in its
    // schema, any other in the connection's search path (and every function of a name counts, whichever
    // the server would choose).
    static constexpr const char* kCatalogueCheck = R"SQL(
WITH path AS (SELECT unnest(current_schemas(true)) AS nspname),
named AS (SELECT e->>0 AS kind, e->>1 AS nsp, e->>2 AS name FROM json_array_elements($1::json) e),
procs AS (
  SELECT DISTINCT p.oid, p.proname, n.nspname, p.provolatile, p.prokind
  FROM named m JOIN pg_proc p ON p.proname = m.name JOIN pg_namespace n ON n.oid = p.pronamespace
  WHERE m.kind IN ('f', 'a')
    AND (m.nsp = '' AND n.nspname IN (SELECT nspname FROM path) OR n.nspname = m.nsp)
    AND (m.kind = 'f' OR p.pronargs >= 1 AND p.pronargs - p.pronargdefaults <= 1))
SELECT 'f', p.proname, '' FROM procs p
 WHERE (p.provolatile = 'v' AND NOT (p.nspname = 'pg_catalog' AND p.proname = ANY ($2::text[])))
    OR (p.prokind = 'a' AND EXISTS (
        SELECT 1 FROM pg_aggregate a JOIN pg_proc s ON s.oid IN (a.aggtransfn, a.aggfinalfn, a.aggcombinefn,
          a.aggserialfn, a.aggdeserialfn, a.aggmtransfn, a.aggminvtransfn, a.aggmfinalfn)
        WHERE a.aggfnoid = p.oid AND s.provolatile = 'v'))
UNION
SELECT 'o', o.oprname, '' FROM named m JOIN pg_operator o ON o.oprname = m.name
  JOIN pg_namespace n ON n.oid = o.oprnamespace
 WHERE m.kind = 'o' AND (m.nsp = '' AND n.nspname IN (SELECT nspname FROM path) OR n.nspname = m.nsp)
   AND EXISTS (SELECT 1 FROM pg_proc s WHERE s.oid IN (o.oprcode, o.oprrest, o.oprjoin) AND s.provolatile = 'v')
UNION
SELECT CASE WHEN t.typtype = 'd' THEN 'd' ELSE 't' END, format_type(t.oid, NULL), ''
  FROM named m JOIN pg_type t ON t.typname = m.name JOIN pg_namespace n ON n.oid = t.typnamespace
 WHERE m.kind = 't' AND (m.nsp = '' AND n.nspname IN (SELECT nspname FROM path) OR n.nspname = m.nsp)
   AND (EXISTS (SELECT 1 FROM pg_cast c JOIN pg_proc s ON s.oid = c.castfunc
                 WHERE c.casttarget IN (t.oid, t.typelem) AND s.provolatile = 'v')
        OR EXISTS (SELECT 1 FROM pg_proc s WHERE s.oid IN (t.typinput, t.typmodin) AND s.provolatile = 'v')
        OR t.typtype = 'd' AND EXISTS (SELECT 1 FROM pg_constraint k WHERE k.contypid = t.oid))
UNION
SELECT 'g', '', '' WHERE
     EXISTS (SELECT 1 FROM pg_cast c JOIN pg_proc s ON s.oid = c.castfunc
              WHERE c.castcontext IN ('i', 'a') AND s.provolatile = 'v')
  OR EXISTS (SELECT 1 FROM pg_amop a JOIN pg_operator o ON o.oid = a.amopopr
               JOIN pg_proc s ON s.oid IN (o.oprcode, o.oprrest, o.oprjoin) WHERE s.provolatile = 'v')
  OR EXISTS (SELECT 1 FROM pg_amproc a JOIN pg_proc s ON s.oid = a.amproc WHERE s.provolatile = 'v')
  OR EXISTS (SELECT 1 FROM pg_type t JOIN pg_proc s ON s.oid IN (t.typinput, t.typoutput)
              WHERE s.provolatile = 'v')
UNION
SELECT CASE c.relkind WHEN 'v' THEN 'v' WHEN 'f' THEN 'x' ELSE 's' END, c.oid::regclass::text,
       CASE WHEN c.relkind = 'v' THEN left(pg_get_viewdef(c.oid), $3::int) ELSE '' END
  FROM named m JOIN pg_class c ON c.oid = to_regclass(CASE WHEN m.nsp = '' THEN quote_ident(m.name)
                                                      ELSE quote_ident(m.nsp) || '.' || quote_ident(m.name) END)
 WHERE m.kind = 'r' AND (c.relkind IN ('v', 'f') OR c.relrowsecurity)
)SQL";

    // Views read through views: as deep as a library's own need go.
    static constexpr int kViewDepth = 8;

    // Refuses the statement when the catalogue says that what it calls acts outside it: every function
    // it calls, in every clause, the operators and casts it writes, and the same in every view it reads.
    std::optional<Outcome> checkCatalogue(const pg::Reading& statement, const Deadline& deadline)
    {
        pg::Reading reading = statement;
        std::set<QString> seenViews;
        for (int depth = 0;; ++depth) {
            for (const pg::Name& f : reading.functions) {
                if (takesTransactionId(f.second))
                    return refused(callsOutside(f.second));
            }
            QJsonArray named;
            auto add = [&](const char* kind, const std::set<pg::Name>& names) {
                for (const pg::Name& n : names)
                    named.append(QJsonArray{QLatin1String(kind), n.first, n.second});
            };
            add("f", reading.functions);
            add("a", reading.attributes);
            add("o", reading.operators);
            add("t", reading.types);
            add("r", reading.relations);
            const QByteArray json = QJsonDocument(named).toJson(QJsonDocument::Compact);
            const QByteArray longest = QByteArray::number(pg::kLongestText + 1);
            const char* params[] = {json.constData(), harmlessVolatile(), longest.constData()};
            if (const std::optional<Outcome> late = bound(deadline))
                return late;
            Result found(PQexecParams(m_conn, kCatalogueCheck, 3, nullptr, params, nullptr, nullptr, 0));
            if (PQresultStatus(found.r) != PGRES_TUPLES_OK) {
                if (const std::optional<Outcome> stop = bound(found.r))
                    return Outcome{stop->kind, stop->message, false};
                return failed(message(found.r), false);
            }
            QStringList functions;
            std::vector<std::pair<QString, QByteArray>> views;
            for (int r = 0; r < PQntuples(found.r); ++r) {
                const QString kind = QString::fromUtf8(PQgetvalue(found.r, r, 0));
                const QString name = QString::fromUtf8(PQgetvalue(found.r, r, 1));
                if (kind == u"f")
                    functions << name;
                else if (kind == u"o")
                    return refused(QStringLiteral("it uses the operator %1, which calls a function that acts "
                                                  "outside the statement")
                                       .arg(name));
                else if (kind == u"t")
                    return refused(QStringLiteral("it casts to %1, which calls a function that acts outside "
                                                  "the statement")
                                       .arg(name));
                else if (kind == u"d")
                    return refused(
                        QStringLiteral("it casts to %1, a domain whose checks are not read here").arg(name));
                else if (kind == u"g")
                    return refused(QStringLiteral("the library's catalogue holds a cast, comparison or type "
                                                  "that calls a function acting outside the statement"));
                else if (kind == u"x")
                    return refused(QStringLiteral("it reads %1, a table on another server").arg(name));
                else if (kind == u"s")
                    return refused(
                        QStringLiteral("it reads %1, whose row security policies are not read here")
                            .arg(name));
                else if (kind == u"v" && seenViews.insert(name).second)
                    views.emplace_back(name,
                                       QByteArray(PQgetvalue(found.r, r, 2), PQgetlength(found.r, r, 2)));
            }
            if (!functions.isEmpty()) {
                functions.sort();
                functions.removeDuplicates();
                return refused(callsOutside(functions.join(QStringLiteral(", "))));
            }
            if (views.empty())
                return std::nullopt;
            if (depth == kViewDepth)
                return refused(QStringLiteral("it reads views nested more than %1 deep").arg(kViewDepth));
            // The views' own queries, read as the statement was: what they call is called too.
            pg::Reading next;
            for (const auto& [view, definition] : views) {
                pg::Reading r = pg::read(definition);
                if (!r.refusal.isEmpty())
                    return refused(QStringLiteral("it reads the view %1, and %2").arg(view, r.refusal));
                next.functions.merge(r.functions);
                next.attributes.merge(r.attributes);
                next.operators.merge(r.operators);
                next.types.merge(r.types);
                next.relations.merge(r.relations);
            }
            reading = std::move(next);
        }
    }

    PGconn* m_conn;
    Limits m_bounds = limits();
    bool m_tempBounded = false;
};

} // namespace

std::unique_ptr<ReadConnection> detail::openPgsql(const QVariantMap& settings, QString& error)
{
    return PgConnection::open(settings, error);
}

} // namespace qxstored
