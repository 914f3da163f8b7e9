/*
 * Builds the Key/Value rows of the property pane from library queries. load() reads the clicked
 * item's toc row, adds the artist, album and file details for a file, and then asks for its
 * categories. lastPlayed() takes such property rows back and finds the item and artist in them by
 * their keys, so a key renamed in load() has to be renamed there too. Each of the two opens its
 * own QxLibrary from the source's current settings, and their statements all go through run().
 */
#include "client/browser/ItemProperties.h"

#include "client/browser/ColumnSource.h"
#include "client/browser/DateRange.h"
#include "client/core/TimeFormatConverter.h"

#include <ctime>

namespace {

const QString kKey = QStringLiteral("Key");
const QString kValue = QStringLiteral("Value");

QString text(const QxRow& row, const char* key)
{
    return row.value(QLatin1String(key)).toString();
}

// Gives a null text when the time cannot be broken down or written; lastPlayed() then leaves the
// row out.
QString localMinuteText(qint64 seconds)
{
    const std::time_t t = std::time_t(seconds);
    std::tm tm{};
    if (!localtime_r(&t, &tm))
        return {};
    char buffer[64];
    const size_t n = std::strftime(buffer, sizeof buffer, "%Y-%m-%d %H:%M", &tm);
    return n ? QString::fromLatin1(buffer, qsizetype(n)) : QString();
}

// Completes a log query that already has one WHERE condition, hence the leading AND. Descending
// order with LIMIT 1 leaves just the newest matching play.
const QString kLogTail = QStringLiteral(" AND Added <> 1 AND Location = [loc-id] ORDER BY Time DESC LIMIT 1");

} // namespace

QxRow propertyRow(const QString& key, const QString& value)
{
    return QxRow{{kKey, key}, {kValue, value}};
}

// No row with the key gives none, while a row with an empty value gives an empty text. When a key
// occurs twice, the earlier row wins.
std::optional<QString> propertyValue(const QxRows& rows, const QString& key)
{
    for (const QxRow& row : rows)
        if (row.value(kKey).toString() == key)
            return row.value(kValue).toString();
    return std::nullopt;
}

std::optional<QxRows> ItemPropertyLoader::run(QxLibrary& library, const QxSql& sql)
{
    // The observer is called before the query, so it also sees statements that then fail.
    if (m_observer)
        m_observer(sql);
    return library.getQueryResults(sql);
}

ItemProperties ItemPropertyLoader::load(const QxRow& clicked)
{
    ItemProperties out;
    const std::optional<qint64> itemID = rowInteger(clicked, QStringLiteral("ItemID"));
    if (!itemID) {
        if (clicked.contains(QStringLiteral("ItemID")))
            return out; // an ID that is no number names no item
        // A live input: its own name and type, no query.
        out.properties = std::make_shared<const QxRows>(
            QxRows{propertyRow(QStringLiteral("Name"), text(clicked, "Name")),
                   propertyRow(QStringLiteral("Type"), text(clicked, "Type"))});
        return out;
    }
    // A live input has already returned, so its properties show even when no server settings can
    // be had. For a library item, missing settings leave both lists null.
    const std::optional<QVariantMap> settings = m_source.getServerSettings();
    if (!settings)
        return out;
    QxLibrary library(*settings, m_source.tunnelController());
    const std::optional<QxRows> toc =
        run(library, std::move(QxSql(QStringLiteral("SELECT Name, ID AS ItemID, Type, Added, Duration FROM "
                                                    "[prefix]toc WHERE ID = "))
                                   .number(*itemID)));
    if (toc && !toc->isEmpty()) {
        const QxRow& item = toc->constFirst();
        QxRows rows;
        // lastPlayed() later identifies the item by these two rows.
        rows << propertyRow(QStringLiteral("Name"), text(item, "Name"))
             << propertyRow(QStringLiteral("ItemID"), text(item, "ItemID"));
        TimeFormatConverter duration;
        // A duration that is no number becomes 0, as toFloat() returns 0 on failure.
        duration.setSeconds(item.value(QStringLiteral("Duration")).toString().toFloat());
        rows << propertyRow(QStringLiteral("Duration"), duration.getTimeString(true));
        // Lower case makes the test for "file" below independent of how the library spells the
        // type; the pane shows the lowered text too.
        const QString type = text(item, "Type").toLower();
        rows << propertyRow(QStringLiteral("Type"), type);
        if (type == u"file") {
            // Set before the file query, so it holds even if that query fails. lastPlayed() then
            // finds no Artist row and can still report the item's own play.
            out.file = true;
            // The LEFT JOINs keep the file's row when its artist or album has no match, so track,
            // URL and mount still appear. The aliases are needed because artist and album both
            // have a Name and an ID column.
            const std::optional<QxRows> file = run(
                library,
                std::move(QxSql(QStringLiteral(
                                    "SELECT [prefix]artist.Name AS Artist, [prefix]album.Name AS Album, "
                                    "[prefix]file.Track AS Track, [prefix]file.Mount AS Mount, [prefix]file.URL AS "
                                    "URL, [prefix]file.Missing AS Missing, [prefix]artist.ID AS ArtistID, "
                                    "[prefix]album.ID AS AlbumID FROM [prefix]file LEFT JOIN [prefix]artist ON "
                                    "[prefix]file.Artist = [prefix]artist.ID LEFT JOIN [prefix]album ON "
                                    "[prefix]file.Album = [prefix]album.ID WHERE [prefix]file.ID = "))
                              .number(*itemID)));
            if (file && !file->isEmpty()) {
                const QxRow& f = file->constFirst();
                QxRow artist = propertyRow(QStringLiteral("Artist"), text(f, "Artist"));
                // The ID travels as an extra column beside Key and Value; lastPlayed() reads it to
                // look the artist up by number.
                artist.insert(QStringLiteral("ID"), text(f, "ArtistID"));
                QxRow album = propertyRow(QStringLiteral("Album"), text(f, "Album"));
                album.insert(QStringLiteral("ID"), text(f, "AlbumID"));
                // Any whole number but 0 shows as "Yes"; 0 and text that is no whole number show
                // as "No".
                const std::optional<qint64> missing = wholeInteger(text(f, "Missing"));
                rows << artist << album << propertyRow(QStringLiteral("Track"), text(f, "Track"))
                     << propertyRow(QStringLiteral("URL"), text(f, "URL"))
                     << propertyRow(QStringLiteral("Mount"), text(f, "Mount"))
                     << propertyRow(QStringLiteral("Missing"),
                                    missing && *missing != 0 ? QStringLiteral("Yes") : QStringLiteral("No"));
            }
        }
        const std::optional<qint64> added = wholeInteger(text(item, "Added"));
        rows << propertyRow(QStringLiteral("Added"), added ? localDateText(*added) : QString());
        out.properties = std::make_shared<const QxRows>(std::move(rows));
    }
    // Asked even when the toc row could not be read, so categories can be set while properties is
    // null. A successful query without matches gives an empty list, not a null one.
    std::optional<QxRows> categories =
        run(library, std::move(QxSql(QStringLiteral("SELECT [prefix]category.Name AS Name, [prefix]category.ID AS "
                                                    "ID FROM [prefix]category, [prefix]category_item WHERE "
                                                    "[prefix]category.ID = [prefix]category_item.Category AND "
                                                    "[prefix]category_item.Item = "))
                                   .number(*itemID)));
    if (categories)
        out.categories = std::make_shared<const QxRows>(std::move(*categories));
    return out;
}

// A failed query, an empty result and an unreadable time all end as a null text, which the callers
// treat alike: no row.
QString ItemPropertyLoader::lastTime(QxLibrary& library, const QxSql& sql)
{
    const std::optional<QxRows> rows = run(library, sql);
    if (!rows || rows->isEmpty())
        return {};
    const std::optional<qint64> time = rowInteger(rows->constFirst(), QStringLiteral("Time"));
    return time ? localMinuteText(*time) : QString();
}

QxRows ItemPropertyLoader::lastPlayed(const QxRows& properties)
{
    QxRows out;
    // Without settings the result is an empty list, the same as for an item that has no logged
    // plays.
    const std::optional<QVariantMap> settings = m_source.getServerSettings();
    if (!settings)
        return out;
    QxLibrary library(*settings, m_source.tunnelController());

    // The item: by its own ID, so that another item of the same name never lends it its plays.
    const std::optional<QString> idText = propertyValue(properties, QStringLiteral("ItemID"));
    const std::optional<qint64> itemID = idText ? wholeInteger(*idText) : std::nullopt;
    const QString name = propertyValue(properties, QStringLiteral("Name")).value_or(QString());
    QString itemPlayed;
    // ItemID "42" searches by Item = 42. ItemID "0" with the name "Intro" searches by that name,
    // as 0 identifies no single item. With no readable ItemID nothing is asked, even if there is a
    // name.
    if (itemID && *itemID != 0)
        itemPlayed = lastTime(library, std::move(QxSql(QStringLiteral("SELECT Time FROM [prefix]logs WHERE Item = "))
                                                     .number(*itemID)
                                                     .sql(kLogTail)));
    else if (itemID && !name.isEmpty())
        itemPlayed = lastTime(library, std::move(QxSql(QStringLiteral("SELECT Time FROM [prefix]logs WHERE Name = "))
                                                     .value(name)
                                                     .sql(kLogTail)));
    if (!itemPlayed.isNull())
        out << propertyRow(QStringLiteral("Item Played"), itemPlayed);

    // The artist: by the ID of the Artist row; by name only for ID 0; no artist, no look-up.
    for (const QxRow& row : properties) {
        // The key is tested because the Album row carries an "ID" as well, which must not be taken
        // for the artist's.
        if (row.value(kKey).toString() != u"Artist")
            continue;
        const QString artist = row.value(kValue).toString();
        const std::optional<qint64> artistID = wholeInteger(row.value(QStringLiteral("ID")).toString());
        QString artistPlayed;
        if (artistID && *artistID != 0)
            artistPlayed =
                lastTime(library, std::move(QxSql(QStringLiteral("SELECT Time FROM [prefix]logs WHERE ArtistID = "))
                                                .number(*artistID)
                                                .sql(kLogTail)));
        else if (artistID && !artist.isEmpty())
            artistPlayed =
                lastTime(library, std::move(QxSql(QStringLiteral("SELECT Time FROM [prefix]logs WHERE Artist = "))
                                                .value(artist)
                                                .sql(kLogTail)));
        if (!artistPlayed.isNull())
            out << propertyRow(QStringLiteral("Artist Played"), artistPlayed);
        // Only the first Artist row counts, so the result holds at most one "Artist Played" row.
        break;
    }
    return out;
}
