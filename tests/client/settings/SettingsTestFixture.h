#pragma once

// A session and a mirror connected to the fake qxserver, whose settings name a library the test chose.

#include "client/core/QxSession.h"
#include "client/core/ServerImage.h"
#include "client/core/database.h"
#include "platform/NotificationCenter.h"
#include "platform/Preferences.h"
#include "tests/fakeserver/FakeServer.h"
#include "tests/fixtures/library/FixtureLibrary.h"
#include "tests/support/FakeMirror.h"
#include "tests/support/TestSupport.h"

#include <QObject>
#include <atomic>
#include <gtest/gtest.h>

namespace qxsettingstest {

using namespace std::chrono_literals;

constexpr int kWait = 20000; // generous: CI machines may be loaded

inline void clearPreferences()
{
    auto s = qx::Preferences::open();
    s->clear();
    s->sync();
}

class MirrorFixture : public ::testing::Test, protected qxtest::FakeMirror {
protected:
    static void SetUpTestSuite() { ASSERT_TRUE(databaseInitialize()); }

    void SetUp() override { clearPreferences(); }
    void TearDown() override { stopMirror(); }

    // Starts the fake with the demo state and these settings, and connects a mirror to it.
    void startMirror(const QVariantMap& settings, const QStringList& without = {})
    {
        qxfake::FakeState state = qxfake::FakeState::demo();
        for (auto it = settings.cbegin(); it != settings.cend(); ++it)
            state.setSetting(it.key().toStdString(), it.value().toString().toStdString());
        for (const QString& key : without)
            state.settings().erase(key.toStdString());
        ASSERT_TRUE(serve(std::move(state)));
        ASSERT_TRUE(connectSession(false));
        image->checkMetaList();
        // The status reply is awaited here: arriving late, it would overwrite what a test's own status
        // reply showed in a window opened meanwhile.
        std::atomic<bool> statSeen{false};
        QObject statObserver;
        qx::NotificationCenter::defaultCenter().addObserver(&statObserver, "checkStatReply", {},
                                                            [&](const qx::Notification&) { statSeen = true; });
        image->checkStat();
        const bool statCame = qxtest::waitFor([&] { return statSeen.load(); }, kWait);
        qx::NotificationCenter::defaultCenter().removeObserver(&statObserver);
        ASSERT_TRUE(statCame);
        // The settings item is made by the item list and filled by its metadata: wait for the latter.
        ASSERT_TRUE(qxtest::waitFor(
            [&] {
                const auto s = image->getServerSettings();
                return s && s->contains("db_type");
            },
            kWait));
        // The settings' "metaChanged" may still be on its way to the mirror, which then reads the library
        // they name and asks for the status once more. That query and what its reply sets off must be over
        // before a test scripts a status reply of its own, or the mirror's query would take it.
        ASSERT_TRUE(image->waitForWorkers(kWait));
        settle(); // "metaChanged" arrives: the library is read
        ASSERT_TRUE(image->waitForWorkers(kWait));
        settle(); // the status query is sent
        settle(); // its reply comes in, and what it queued runs
        ASSERT_TRUE(image->waitForWorkers(kWait));
        server->clearReceived();
    }
};

} // namespace qxsettingstest
