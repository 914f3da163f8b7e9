#pragma once

// The fixture library in SQLite with a day of program log, and the fake qxserver's demo state naming
// it: what the application tests and the quit peer open a program-log window on. Also the preferences
// that point the program at a fake qxserver.
#include "client/core/database.h"
#include "platform/Preferences.h"
#include "tests/fakeserver/FakeServer.h"
#include "tests/fixtures/library/FixtureLibrary.h"

#include <QDate>
#include <QDateTime>
#include <QVariantMap>

namespace qxapptest {

// The day the log rows went to air.
inline QDate logDay()
{
    return QDate(2024, 6, 2);
}

// The log rows of that day, in time order: library item 1, then a stream that is no library item.
struct LogRow {
    int offset;
    int item;
    const char* name;
    const char* source;
};
inline const LogRow kLogRows[] = {
    {10, 1, "Lantern Light", "item:///1"},
    {20, 0, "stream", "file:///srv/media/stream.mp3"},
};
// What the rows' filenames entries are once their addresses are looked up.
inline QStringList logRowFiles()
{
    return {QStringLiteral("/srv/media/Music/Quiet/Lantern Light.mp3"),
            QStringLiteral("/srv/media/stream.mp3")};
}

// Makes the library in `dir` with the day's log rows; the settings, or none (with `error`) on failure.
inline std::optional<QVariantMap> makeLogLibrary(const QString& dir, QString* error)
{
    if (!databaseInitialize()) {
        *error = QStringLiteral("the database layer does not start");
        return std::nullopt;
    }
    const QVariantMap settings =
        qxfixture::sqliteSettings(dir, QStringLiteral("library.db"), QStringLiteral("qx_"));
    if (!qxfixture::createLibrary(settings, error))
        return std::nullopt;
    QxLibrary lib(settings, nullptr);
    const qint64 start = logDay().startOfDay().toSecsSinceEpoch();
    for (const LogRow& r : kLogRows) {
        QxSql s(QStringLiteral(
            "INSERT INTO [prefix]logs (Added, Time, Location, Item, Name, Artist, Album, Comment, "
            "Owner, Source) VALUES (0, "));
        s.number(start + r.offset).sql(QStringLiteral(", 1, ")).number(r.item).sql(QStringLiteral(", "));
        s.value(QString::fromUtf8(r.name)).sql(QStringLiteral(", '', '', '', 'dj', "));
        s.value(QString::fromUtf8(r.source)).sql(QStringLiteral(")"));
        QxBatchStatus status;
        lib.getQueryResults(s, &status);
        if (status.failed) {
            *error = status.error;
            return std::nullopt;
        }
    }
    return settings;
}

// The demo state with its settings naming the library, and a secret that must stay in the program.
inline qxfake::FakeState stateOn(const QVariantMap& settings)
{
    qxfake::FakeState state = qxfake::FakeState::demo();
    for (auto it = settings.cbegin(); it != settings.cend(); ++it)
        state.setSetting(it.key().toStdString(), it.value().toString().toStdString());
    state.setSetting("db_pw", "secret-of-the-library");
    return state;
}

// The connection preferences of a server on 127.0.0.1 at `port`; with `autoApply` the program connects
// to it at launch.
enum class Launch { WaitForApply, AutoApply };
inline void useServer(uint16_t port, Launch launch)
{
    if (launch == Launch::AutoApply)
        qx::Preferences::setValue(QStringLiteral("autoApply"), true);
    qx::Preferences::setValue(QStringLiteral("serverRemote"), true);
    qx::Preferences::setValue(QStringLiteral("serverAddress"), QStringLiteral("127.0.0.1"));
    qx::Preferences::setValue(QStringLiteral("serverPort"), port);
}

} // namespace qxapptest
