// The library-manager link against a small stand-in QxManager (tests/client/fake_qxmanager.cpp): one that
// already listens, one that the link starts and that listens late, one that never comes, and one that
// runs as another user.
#include "client/core/QxManagerConn.h"
#include "tests/support/TestSupport.h"

#include <QCoreApplication>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

#ifndef QX_FAKE_MANAGER
#error "QX_FAKE_MANAGER names the stand-in manager program"
#endif

using qxtest::waitFor;

namespace {

const QString kManager = QStringLiteral(QX_FAKE_MANAGER);

const QVariantMap kPayload{
    {"IDs", QVariantList{12, 34}},
    {"Settings", QVariantMap{{"db_type", "mysql"}, {"db_server", "127.0.0.1"}, {"db_pw", "secret"}}},
    {"Fingerprint", "abc123"},
};

QStringList recordOf(const QString& file)
{
    QFile f(file);
    if (!f.open(QIODevice::ReadOnly))
        return {};
    return QString::fromUtf8(f.readAll()).split(u'\n', Qt::SkipEmptyParts);
}

// The payload as the manager received it.
QVariantMap receivedPayload(const QStringList& record)
{
    for (const QString& line : record) {
        if (line.startsWith("request "))
            return QJsonDocument::fromJson(line.mid(8).toUtf8())
                .object()
                .value("openItem")
                .toObject()
                .toVariantMap();
    }
    return {};
}

class ManagerLink : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        options.socketPath = dir.filePath("QxManagerConnection");
        options.retryIntervalMs = 100;
        options.replyTimeoutMs = 10000;
    }
    // The manager, started by the link, listening after `delayMs`.
    void launchWithDelay(int delayMs, const QString& record)
    {
        options.program = kManager;
        options.arguments = {"--socket",   options.socketPath,       "--record",      record,
                             "--delay-ms", QString::number(delayMs), "--lifetime-ms", "15000"};
    }
    QxManagerConn::Outcome send()
    {
        auto future = QxManagerConn(options).openItemInQxManager(kPayload);
        // The caller's thread is free meanwhile: the request runs on a worker.
        EXPECT_TRUE(waitFor(
            [&] { return future.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }, 60000));
        return future.get();
    }

    QTemporaryDir dir;
    QxManagerConn::Options options;
};

} // namespace

TEST_F(ManagerLink, RunningManagerGetsThePayloadWithoutALaunch)
{
    const QString record = dir.filePath("running.log");
    QProcess manager;
    manager.start(kManager, {"--socket", options.socketPath, "--record", record});
    ASSERT_TRUE(waitFor([&] { return recordOf(record).contains("listening"); }, 30000));
    launchWithDelay(0, dir.filePath("launched.log"));

    const QxManagerConn::Outcome outcome = send();
    EXPECT_TRUE(outcome.taken);
    EXPECT_FALSE(outcome.launched);
    EXPECT_EQ(outcome.lookups, 1);
    EXPECT_EQ(receivedPayload(recordOf(record)), QJsonObject::fromVariantMap(kPayload).toVariantMap());
    EXPECT_FALSE(QFile::exists(dir.filePath("launched.log")));
    manager.waitForFinished(10000);
}

TEST_F(ManagerLink, LateManagerIsFoundByALaterLookup)
{
    const QString record = dir.filePath("late.log");
    // Listens after one and a half retry intervals; the eight look-ups leave a loaded machine several
    // seconds to start the program.
    options.retryIntervalMs = 1000;
    launchWithDelay(1500, record);
    const QxManagerConn::Outcome outcome = send();
    EXPECT_TRUE(outcome.taken);
    EXPECT_TRUE(outcome.launched);
    EXPECT_GE(outcome.lookups, 2); // the first look-up, then at least one that failed after the start
    EXPECT_LE(outcome.lookups, 9);
    EXPECT_EQ(receivedPayload(recordOf(record)).value("Fingerprint"), "abc123");
}

TEST_F(ManagerLink, RequestIsDroppedWhenNoManagerComes)
{
    // Started, but never listening within the eight look-ups.
    const QString record = dir.filePath("never.log");
    launchWithDelay(100000, record);
    options.arguments[7] = "3000"; // lifetime
    QxManagerConn::Outcome outcome = send();
    EXPECT_FALSE(outcome.taken);
    EXPECT_TRUE(outcome.launched);
    EXPECT_EQ(outcome.lookups, 9);

    // Not installed: one look-up, nothing started.
    options.program = dir.filePath("no-such-program");
    outcome = send();
    EXPECT_FALSE(outcome.taken);
    EXPECT_FALSE(outcome.launched);
    EXPECT_EQ(outcome.lookups, 1);
}

TEST_F(ManagerLink, ManagerThatFailsToStartEndsTheLookupsAtOnce)
{
    // Were the look-ups to go on, each would wait this long: the failure must cut them short.
    options.retryIntervalMs = 10000;
    const QString wrapper = dir.filePath("QxManager");
    {
        QFile f(wrapper);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("#!/bin/sh\nexec " + QFile::encodeName(dir.filePath("missing/QxManager.bin")) + " \"$@\"\n");
    }
    ASSERT_TRUE(QFile::setPermissions(wrapper, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
    struct Case {
        const char* what;
        QString program;
        QStringList arguments;
    };
    const Case cases[] = {
        {"ends at once with a failure", kManager, {"--exit", "3"}},
        {"the program it runs is missing", wrapper, {}},
    };
    for (const Case& c : cases) {
        options.program = c.program;
        options.arguments = c.arguments;
        const QxManagerConn::Outcome outcome = send();
        EXPECT_FALSE(outcome.taken) << c.what;
        EXPECT_TRUE(outcome.launched) << c.what;
        EXPECT_TRUE(outcome.launchFailed) << c.what;
        EXPECT_EQ(outcome.lookups, 2) << c.what; // before the start, and the one right after it
    }

    // Ending at once with status 0 is no failure (it may have handed the request on): the look-ups go on.
    options.retryIntervalMs = 100;
    options.program = kManager;
    options.arguments = {"--exit", "0"};
    const QxManagerConn::Outcome handedOn = send();
    EXPECT_FALSE(handedOn.taken);
    EXPECT_FALSE(handedOn.launchFailed);
    EXPECT_EQ(handedOn.lookups, 9);
}

TEST_F(ManagerLink, ManagerOfAnotherUserGetsNothing)
{
    if (::getuid() != 0 || QStandardPaths::findExecutable("setpriv").isEmpty())
        GTEST_SKIP() << "needs root and setpriv to run a manager as another user";
    ::chmod(QFile::encodeName(dir.path()).constData(), 0777);
    const QString record = dir.filePath("other.log");
    QProcess manager;
    manager.start("setpriv", {"--reuid=65534", "--regid=65534", "--clear-groups", kManager, "--socket",
                              options.socketPath, "--record", record, "--lifetime-ms", "10000"});
    ASSERT_TRUE(waitFor([&] { return recordOf(record).contains("listening"); }, 30000));
    options.program = dir.filePath("no-such-program");
    const QxManagerConn::Outcome outcome = send();
    EXPECT_FALSE(outcome.taken);
    EXPECT_EQ(outcome.lookups, 1);
    EXPECT_TRUE(receivedPayload(recordOf(record)).isEmpty());
    manager.kill();
    manager.waitForFinished(10000);
}

// A request that is not taken tells the operator why, once, through the report the window gave; one
// that is taken says nothing.
TEST_F(ManagerLink, EveryUndeliveredRequestSaysWhy)
{
    ASSERT_FALSE(QFile::exists(QCoreApplication::applicationDirPath() + "/QxManager"));
    QTemporaryDir emptyPath;
    const QByteArray oldPath = qgetenv("PATH");
    const QString missing = dir.filePath("no-such-program");
    struct Case {
        const char* what;
        QString program;
        QStringList arguments;
        int retryIntervalMs;
        QString line;
    };
    const Case cases[] = {
        {"not installed",
         {},
         {},
         100,
         "Get Info: the library manager QxManager is not running and was not found beside QxStudio or on the "
         "PATH; nothing was opened."},
        {"cannot be started",
         missing,
         {},
         100,
         "Get Info: the library manager could not be started (" + missing + "); nothing was opened."},
        // Were the look-ups to go on, each would wait long: the failure cuts them short.
        {"ends at once with a failure",
         kManager,
         {"--exit", "3"},
         10000,
         "Get Info: the library manager (" + kManager + ") ended as it started; nothing was opened."},
        {"never answers",
         kManager,
         {"--exit", "0"},
         100,
         "Get Info: the library manager QxManager did not answer; nothing was opened."},
    };
    for (const Case& c : cases) {
        options.program = c.program;
        options.arguments = c.arguments;
        options.lookups = 2;
        options.retryIntervalMs = c.retryIntervalMs;
        QStringList lines;
        std::mutex linesLock;
        options.report = [&](const QString& line) {
            std::lock_guard g(linesLock);
            lines << line;
        };
        qputenv("PATH", emptyPath.path().toUtf8());
        const QxManagerConn::Outcome outcome = send();
        qputenv("PATH", oldPath);
        EXPECT_FALSE(outcome.taken) << c.what;
        EXPECT_EQ(outcome.problem(), c.line) << c.what;
        std::lock_guard g(linesLock);
        EXPECT_EQ(lines, QStringList{c.line}) << c.what;
    }

    // Taken: nothing to say.
    const QString record = dir.filePath("running.log");
    QProcess manager;
    manager.start(kManager, {"--socket", options.socketPath, "--record", record});
    ASSERT_TRUE(waitFor([&] { return recordOf(record).contains("listening"); }, 30000));
    bool told = false;
    options.report = [&](const QString&) { told = true; };
    const QxManagerConn::Outcome outcome = send();
    EXPECT_TRUE(outcome.taken);
    EXPECT_TRUE(outcome.problem().isEmpty());
    EXPECT_FALSE(told);
    manager.waitForFinished(10000);
}
