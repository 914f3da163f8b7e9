#pragma once

// A session and a mirror connected to the fake qxserver, whose settings name a library the test chose.

#include "client/core/database.h"
#include "tests/fixtures/library/FixtureLibrary.h"
#include "tests/support/FakeMirror.h"

#include <gtest/gtest.h>

namespace qxsettingstest {

using namespace std::chrono_literals;
using qxtest::clearPreferences;

constexpr int kWait = 20000; // generous: CI machines may be loaded

class MirrorFixture : public qxtest::MirrorTest {
protected:
    static void SetUpTestSuite() { ASSERT_TRUE(databaseInitialize()); }

    // Starts the fake with the demo state and these settings, and connects a mirror to it.
    void startMirror(const QVariantMap& settings, const QStringList& without = {})
    {
        start(qxtest::demoWithSettings(settings, without));
    }
};

} // namespace qxsettingstest
