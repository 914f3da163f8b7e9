#include "client/core/NumberText.h"
#include "client/core/storedQuery.h"
#include "client/core/storedQueryEngine.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSet>
#include <QStringList>
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <libpq-fe.h>
#include <map>
#include <mutex>
#include <string>
#include <thread>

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
        if (!command("BEGIN READ ONLY"))
            return refused(kNotReadOnly);
        const Outcome out = runInTransaction(sql, sink);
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

    // Named: the plan's look at the same text below goes through the unnamed statement.
    static constexpr const char* kStatement = "qx_stored";

    Outcome runInTransaction(const QByteArray& sql, RowSink& sink)
    {
        // The extended protocol's parse step takes one statement: the server refuses more.
        {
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
        if (const std::optional<Outcome> refusal = checkPlan(sql))
            return *refusal;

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

    // Functions that act outside the statement: on other sessions (signals), on the server's log and
    // write-ahead log, on locks that outlive a statement, on the server's files and settings, on other
    // servers. Names, or the beginnings of names, as the server's catalogue spells them.
    static bool actsOutside(const QString& function)
    {
        static const QStringList exact{
            QStringLiteral("pg_terminate_backend"),
            QStringLiteral("pg_cancel_backend"),
            QStringLiteral("pg_reload_conf"),
            QStringLiteral("pg_rotate_logfile"),
            QStringLiteral("pg_log_backend_memory_contexts"),
            QStringLiteral("pg_logical_emit_message"),
            QStringLiteral("pg_notify"),
            QStringLiteral("pg_switch_wal"),
            QStringLiteral("pg_promote"),
            QStringLiteral("pg_stat_file"),
            QStringLiteral("pg_read_file"),
            QStringLiteral("pg_read_binary_file"),
            QStringLiteral("pg_export_snapshot"),
            QStringLiteral("pg_import_system_collations"),
            QStringLiteral("set_config"),
            QStringLiteral("txid_current"),
            QStringLiteral("pg_current_xact_id"),
            QStringLiteral("nextval"),
            QStringLiteral("setval"),
        };
        static const QStringList prefixes{
            QStringLiteral("pg_advisory_"),
            QStringLiteral("pg_try_advisory_"),
            QStringLiteral("pg_create_"),
            QStringLiteral("pg_drop_replication_slot"),
            QStringLiteral("pg_replication_"),
            QStringLiteral("pg_logical_slot_"),
            QStringLiteral("pg_copy_"),
            QStringLiteral("pg_stat_reset"),
            QStringLiteral("pg_ls_"),
            QStringLiteral("pg_file_"),
            QStringLiteral("pg_wal_replay_"),
            QStringLiteral("pg_backup_"),
            QStringLiteral("pg_start_backup"),
            QStringLiteral("pg_stop_backup"),
            QStringLiteral("lo_"),
            QStringLiteral("dblink"),
        };
        if (exact.contains(function))
            return true;
        for (const QString& p : prefixes) {
            if (function.startsWith(p))
                return true;
        }
        return false;
    }

    // Every name written before "(" in the texts of a plan: the functions it calls, as the server
    // writes them back (its own reading of the statement, views and inlined functions expanded).
    static void calls(const QJsonValue& v, QSet<QString>& out)
    {
        if (v.isArray()) {
            for (const QJsonValue& e : v.toArray())
                calls(e, out);
        } else if (v.isObject()) {
            const QJsonObject o = v.toObject();
            for (auto it = o.begin(); it != o.end(); ++it)
                calls(it.value(), out);
        } else if (v.isString()) {
            const QString text = v.toString();
            for (qsizetype open = text.indexOf(u'('); open >= 0; open = text.indexOf(u'(', open + 1)) {
                qsizetype begin = open;
                while (begin > 0 && (text[begin - 1].isLetterOrNumber() || text[begin - 1] == u'_' ||
                                     text[begin - 1] == u'$'))
                    --begin;
                if (begin < open)
                    out.insert(text.mid(begin, open - begin).toLower());
            }
        }
    }

    // The server's plan of the statement (not run): a text that is no query has none, and one that
    // calls a function acting outside the statement is refused.
    std::optional<Outcome> checkPlan(const QByteArray& sql)
    {
        const QByteArray explain = "EXPLAIN (VERBOSE, COSTS OFF, FORMAT JSON) " + sql;
        Result plan(PQexecParams(m_conn, explain.constData(), 0, nullptr, nullptr, nullptr, nullptr, 0));
        if (PQresultStatus(plan.r) != PGRES_TUPLES_OK) {
            const char* state = PQresultErrorField(plan.r, PG_DIAG_SQLSTATE);
            if (state && std::strcmp(state, "42601") == 0)
                return refused(kNotAQuery);
            if (const std::optional<Outcome> stop = bound(plan.r))
                return Outcome{stop->kind, stop->message, false};
            return failed(message(plan.r), false);
        }
        QByteArray json;
        for (int r = 0; r < PQntuples(plan.r); ++r)
            json += QByteArray(PQgetvalue(plan.r, r, 0), PQgetlength(plan.r, r, 0));
        QSet<QString> called;
        calls(QJsonDocument::fromJson(json).array(), called);
        QStringList outside;
        for (const QString& f : std::as_const(called)) {
            if (actsOutside(f))
                outside << f;
        }
        if (outside.isEmpty())
            return std::nullopt;
        outside.sort();
        return refused(callsOutside(outside.join(QStringLiteral(", "))));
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
