#pragma once

// What the three engines' read connections share: the process-wide bounds, the words of refusals and
// stops, the budget of rows and bytes, and a factory per engine. Internal to storedQuery*.cpp.

#include "client/core/storedQuery.h"

#include <QString>
#include <QVariantMap>
#include <memory>
#include <vector>

namespace qxstored::detail {

Limits limits();

extern const QString kMoreThanOne;
extern const QString kNotOnlyReading;
extern const QString kNoStatement;
extern const QString kNotReadOnly;
extern const QString kNotAQuery;

QString tooManyRows(qsizetype rows);
QString tooManyBytes(qsizetype bytes);
QString tooLong(int seconds);
QString valueTooLong(int bytes);
QString tooMuchTemporarySpace(qint64 bytes);
QString callsOutside(const QString& function);

// The rows read so far, and the bytes the sink holds for them, against their bounds.
class Budget {
public:
    Budget(const Limits& bounds, const RowSink& sink) : m_bounds(bounds), m_sink(sink) {}

    // Counts one row before the sink takes it: an empty text while the rows and the most the row can
    // cost stay within the bounds, or the bound it would pass.
    QString take(const std::vector<Value>& values)
    {
        if (m_bounds.rows >= 0 && m_rows++ == m_bounds.rows)
            return tooManyRows(m_bounds.rows);
        if (!within(m_sink.cost(values)))
            return tooManyBytes(m_bounds.bytes);
        return QString();
    }

    // Whether `more` bytes beside those the sink holds stay within the bound.
    bool within(qsizetype more) const { return m_bounds.bytes < 0 || m_sink.held() + more <= m_bounds.bytes; }

private:
    const Limits m_bounds;
    const RowSink& m_sink;
    qsizetype m_rows = 0;
};

Outcome refused(const QString& why);
Outcome failed(const QString& message, bool ran);
Outcome stopped(const QString& why);

// A library setting as UTF-8.
QByteArray setting(const QVariantMap& s, const char* key);

std::unique_ptr<ReadConnection> openSqlite(const QVariantMap& settings, QString& error);
std::unique_ptr<ReadConnection> openPgsql(const QVariantMap& settings, QString& error);
std::unique_ptr<ReadConnection> openMysql(const QVariantMap& settings, QString& error);

} // namespace qxstored::detail
