#pragma once

// A queue window on the fake qxserver's demo queue and the fixture library (SQLite), its plays moved into
// the last hours so that they stand as the four history rows above the queue.
#include "client/core/QxSession.h"
#include "client/core/ServerImage.h"
#include "client/core/database.h"
#include "client/queue/ListController.h"
#include "client/queue/QueueModel.h"
#include "platform/NotificationCenter.h"
#include "platform/Preferences.h"
#include "tests/fakeserver/FakeServer.h"
#include "tests/fixtures/library/FixtureLibrary.h"
#include "tests/support/FakeMirror.h"
#include "tests/support/LibraryHold.h"
#include "tests/support/TestSupport.h"

#include <QAbstractItemModelTester>
#include <QDateTime>
#include <QItemSelectionModel>
#include <QTableView>
#include <QTemporaryDir>
#include <condition_variable>
#include <gtest/gtest.h>
#include <mutex>
#include <thread>

namespace qxqueuetest {

using namespace std::chrono_literals;

constexpr int kWait = 20000; // generous: CI machines may be loaded
constexpr const char* kFixtureFingerprint = "2718281828";
constexpr const char* kSecret = "hunter2-secret";

using qxtest::clearPreferences;
using qxtest::LibraryHold;

// A clipboard or transfer row from key and value texts.
inline QVariantMap row(std::initializer_list<std::pair<const char*, const char*>> kv)
{
    QVariantMap m;
    for (const auto& [k, v] : kv)
        m.insert(QString::fromUtf8(k), QString::fromUtf8(v));
    return m;
}

class QueueFixture : public qxtest::MirrorTest {
protected:
    static void SetUpTestSuite() { ASSERT_TRUE(databaseInitialize()); }

    void SetUp() override
    {
        MirrorTest::SetUp();
        ASSERT_TRUE(dir.isValid());
        settings = qxfixture::sqliteSettings(dir.path(), "library.db", "qx_");
        prepareLibrary(settings);
    }

    // The fixture library with its plays moved into the last hours.
    static void prepareLibrary(const QVariantMap& on)
    {
        QString error;
        ASSERT_TRUE(qxfixture::createLibrary(on, &error)) << error.toStdString();
        QxLibrary lib(on, nullptr);
        QxBatchStatus status;
        lib.getQueryResults(QStringLiteral("UPDATE [prefix]logs SET Time = %1 - 60 * (100 - ID)")
                                .arg(QDateTime::currentSecsSinceEpoch()),
                            {}, &status);
        ASSERT_FALSE(status.failed) << status.error.toStdString();
    }

    // Made after the window and before the session connects (other windows of a test).
    virtual void beforeConnect() {}
    virtual void beforeStop() {}

    void closeWindows() override
    {
        beforeStop();
        if (list)
            list->stopWorkers();
        tester.reset();
        list.reset();
    }

    // The demo state on the test library, passwords among its settings.
    qxfake::FakeState demoState() const
    {
        qxfake::FakeState s = qxtest::demoWithSettings(settings);
        if (!settings.contains("db_pw"))
            s.setSetting("db_pw", kSecret);
        s.setSetting("iax_pw", kSecret);
        return s;
    }

    // `withLibrary` false: the settings name no reachable library, so no history and no fingerprint come.
    void start(qxfake::FakeState state, bool withLibrary = true)
    {
        queueLength = int(state.queue.size());
        // The session takes notices, as the program's does.
        qxtest::MirrorStart how;
        how.beforeConnect = [&] {
            list = std::make_unique<ListController>();
            list->session = session.get();
            list->image = image.get();
            list->awakeFromNib();
            beforeConnect();
            tester = std::make_unique<QAbstractItemModelTester>(
                list->model(), QAbstractItemModelTester::FailureReportingMode::Fatal);
        };
        how.ready = [&] {
            if (!withLibrary)
                return model()->rowCount() == queueLength && allNamesLoaded() && image->getServerSettings();
            return history() > 0 && model()->rowCount() == history() + queueLength && allNamesLoaded() &&
                   image->getDBFingerprint() != 0;
        };
        ASSERT_NO_FATAL_FAILURE(FakeMirror::start(std::move(state), how))
            << "rows " << (list ? model()->rowCount() : -1);
    }

    bool allNamesLoaded()
    {
        std::lock_guard m(image->getLock());
        if (image->getByIndex().size() != queueLength)
            return false;
        for (const qxItemPtr& item : image->getByIndex())
            if (item->getMetaData().value("Name").isEmpty())
                return false;
        return true;
    }

    // Polls the queue again and waits until the window shows it.
    void pollList() { poll(); }

    QueueModel* model() const { return list->model(); }
    int history() const { return int(list->getHistoryRows().size()); }
    void select(const std::vector<int>& rows)
    {
        QItemSelection s;
        for (int r : rows)
            s.select(model()->index(r, 0), model()->index(r, model()->columnCount() - 1));
        list->listView->selectionModel()->select(s, QItemSelectionModel::ClearAndSelect);
        // The rows are selected in the order given: the last is the one selected last.
        if (!rows.empty())
            list->listView->selectionModel()->setCurrentIndex(model()->index(rows.back(), 0),
                                                              QItemSelectionModel::NoUpdate);
    }
    quint32 uidAt(qint64 index)
    {
        std::lock_guard m(image->getLock());
        quint32 uid = 0;
        image->uidForItem(image->itemByIndex(index), &uid);
        return uid;
    }
    std::string uid8At(qint64 index) { return qxfake::uid8(uidAt(index)); }
    // The lines received that begin with one of the prefixes, in order.
    std::vector<std::string> commands(std::initializer_list<std::string> prefixes = {
                                          "add ", "move ", "delete ", "setmeta ", "logmeta ",
                                          "logsync"}) const
    {
        return linesStartingWith(prefixes);
    }
    bool waitForCommands(size_t n) const
    {
        return qxtest::waitFor([&] { return commands().size() >= n; }, kWait);
    }

    QTemporaryDir dir;
    QVariantMap settings;
    int queueLength = 0;
    std::unique_ptr<ListController> list;
    std::unique_ptr<QAbstractItemModelTester> tester;
};

} // namespace qxqueuetest
