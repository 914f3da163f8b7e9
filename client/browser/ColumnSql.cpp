#include "client/browser/ColumnSql.h"

namespace browsersql {
namespace {

QString tableName(NamedTable t)
{
    switch (t) {
    case NamedTable::Artist:
        return QStringLiteral("artist");
    case NamedTable::Album:
        return QStringLiteral("album");
    case NamedTable::Category:
        break;
    }
    return QStringLiteral("category");
}

QString tableLabel(NamedTable t)
{
    switch (t) {
    case NamedTable::Artist:
        return QStringLiteral("Artist");
    case NamedTable::Album:
        return QStringLiteral("Album");
    case NamedTable::Category:
        break;
    }
    return QStringLiteral("Category");
}

QString tocTypeText(TocType t)
{
    switch (t) {
    case TocType::File:
        return QStringLiteral("file");
    case TocType::Playlist:
        return QStringLiteral("playlist");
    case TocType::Task:
        break;
    }
    return QStringLiteral("task");
}

QString tocLabel(TocType t)
{
    switch (t) {
    case TocType::File:
        return QStringLiteral("Name");
    case TocType::Playlist:
        return QStringLiteral("Playlist");
    case TocType::Task:
        break;
    }
    return QStringLiteral("Task");
}

QString orderColumn(ItemOrder o)
{
    return o == ItemOrder::Name ? QStringLiteral("Name") : QStringLiteral("Duration");
}

// " WHERE Added BETWEEN start AND end", or nothing without a range.
QxSql& addedWhere(QxSql& sql, const std::optional<DateRange>& range)
{
    if (range)
        sql.sql(QStringLiteral(" WHERE Added BETWEEN "))
            .number(range->start)
            .sql(QStringLiteral(" AND "))
            .number(range->end);
    return sql;
}

const QString kUsableQuery = QStringLiteral("WHERE SQLText LIKE '% AS ItemID%' AND "
                                            "(SQLText LIKE '% AS Display%' OR SQLText LIKE '% AS Name%') AND "
                                            "Name LIKE ");

const QString kItemColumns = QStringLiteral("SELECT Name AS Display, Duration AS ItemDur, ID AS ItemID ");

} // namespace

QString likePattern(const QString& like)
{
    return u'%' + like + u'%';
}

QxSql namedCount(NamedTable table, const QString& like)
{
    return std::move(
        QxSql(QStringLiteral("SELECT '%1' AS Display, COUNT(*) As rowCount FROM [prefix]%2 WHERE Name LIKE ")
                  .arg(tableLabel(table), tableName(table)))
            .value(likePattern(like)));
}

QxSql tocCount(TocType type, const QString& like)
{
    return std::move(
        QxSql(QStringLiteral("SELECT '%1' AS Display, COUNT(*) As rowCount FROM [prefix]toc WHERE "
                             "Type = '%2' AND Name LIKE ")
                  .arg(tocLabel(type), tocTypeText(type)))
            .value(likePattern(like)));
}

QxSql addedCount(const std::optional<DateRange>& range)
{
    QxSql sql(
        QStringLiteral("SELECT 'Added' AS Display, COUNT(DISTINCT Added) As rowCount FROM [prefix]toc"));
    return std::move(addedWhere(sql, range));
}

QxSql tagCount(const QString& like)
{
    return std::move(QxSql(QStringLiteral("SELECT 'Comment' AS Display, COUNT(DISTINCT Tag) As rowCount FROM "
                                          "[prefix]toc WHERE Tag LIKE "))
                         .value(likePattern(like)));
}

QxSql customCount(const QString& like)
{
    // One aggregate row: no ORDER BY, which PostgreSQL (and MariaDB with ONLY_FULL_GROUP_BY) refuse here.
    return std::move(
        QxSql(QStringLiteral("SELECT 'Custom' AS Display, COUNT(*) As rowCount FROM [prefix]queries ") +
              kUsableQuery)
            .value(likePattern(like)));
}

QxSql namedList(NamedTable table, const QString& like)
{
    return std::move(QxSql(QStringLiteral("SELECT Name AS Display, ID AS %1 FROM [prefix]%2 WHERE Name LIKE ")
                               .arg(tableLabel(table), tableName(table)))
                         .value(likePattern(like))
                         .sql(QStringLiteral(" ORDER BY Name")));
}

QxSql dateList(const std::optional<DateRange>& range)
{
    QxSql sql(QStringLiteral("SELECT DISTINCT Added FROM [prefix]toc"));
    return std::move(addedWhere(sql, range));
}

QxSql tagList(const QString& like)
{
    // Two characters or more: "__%" counts characters alike everywhere, where LENGTH() counts bytes on
    // MariaDB and would list a one-letter tag such as "ü".
    return std::move(
        QxSql(QStringLiteral("SELECT Tag AS Display, Tag as Tag, COUNT(*) AS rowCount FROM [prefix]toc "
                             "WHERE Tag LIKE '__%' AND Tag LIKE "))
            .value(likePattern(like))
            .sql(QStringLiteral(" GROUP BY Tag")));
}

QxSql customList(const QString& like)
{
    return std::move(
        QxSql(QStringLiteral("SELECT Name AS Display, ID AS Query FROM [prefix]queries ") + kUsableQuery)
            .value(likePattern(like))
            .sql(QStringLiteral(" ORDER BY Name")));
}

QxSql storedQueryText(qint64 queryID)
{
    return std::move(
        QxSql(QStringLiteral("SELECT SQLText FROM [prefix]queries WHERE ID = ")).number(queryID));
}

QxSql tocItems(TocType type, ItemOrder order, const QString& like)
{
    return std::move(
        QxSql(kItemColumns +
              QStringLiteral("FROM [prefix]toc WHERE Type = '%1' AND Name LIKE ").arg(tocTypeText(type)))
            .value(likePattern(like))
            .sql(QStringLiteral(" ORDER BY ") + orderColumn(order)));
}

QxSql tagItems(const QString& tag, ItemOrder order)
{
    return std::move(QxSql(kItemColumns + QStringLiteral("FROM [prefix]toc WHERE Tag = "))
                         .value(tag)
                         .sql(QStringLiteral(" ORDER BY ") + orderColumn(order)));
}

QxSql locationName()
{
    return QxSql(QStringLiteral("SELECT Name FROM [prefix]locations WHERE ID = [loc-id]"));
}

} // namespace browsersql
