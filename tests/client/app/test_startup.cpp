// The program as it starts: launched against the fake qxserver through its own start-up path, every
// window that the mirror feeds shows the server's state as soon as the connection is made, without
// waiting for the mirror's poll to come round to it.
#include "client/app/MainApp.h"
#include "client/core/QxSession.h"
#include "client/core/ServerImage.h"
#include "client/mixer/MixerController.h"
#include "client/queue/ListController.h"
#include "client/queue/QueueModel.h"
#include "client/recorders/DelayController.h"
#include "platform/Preferences.h"
#include "tests/client/app/LogLibrary.h"
#include "tests/fakeserver/FakeServer.h"
#include "tests/support/TestSupport.h"

#include <QComboBox>
#include <QSlider>
#include <QTemporaryDir>
#include <QTimer>
#include <algorithm>
#include <gtest/gtest.h>

using qxtest::clearPreferences;
using qxtest::waitFor;

namespace {

class StartUpTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        clearPreferences();
        ASSERT_TRUE(dir.isValid());
        QString error;
        const auto settings = qxapptest::makeLogLibrary(dir.path(), &error);
        ASSERT_TRUE(settings) << error.toStdString();
        state = qxapptest::stateOn(*settings);
    }
    void TearDown() override { clearPreferences(); }

    QTemporaryDir dir;
    qxfake::FakeState state;
};

// Launched as scripts/run launches it (connect at launch, the demo server with its library), with the
// mirror's 8-second poll and the mixer's 30-second output refresh held still: whatever the windows show
// came from the connection alone.
TEST_F(StartUpTest, ALaunchFillsEveryWindowFromTheFirstConnection)
{
    std::vector<quint32> players;
    for (const auto& [number, uid] : state.players)
        if (uid != 0)
            players.push_back(quint32(number));
    const size_t recorders = state.recorders.size();
    const size_t delays = state.delays.size();
    const size_t queued = state.queue.size();
    ASSERT_FALSE(players.empty());
    ASSERT_GT(recorders, 0u);
    ASSERT_GT(delays, 0u);

    qxfake::FakeServer server(std::move(state));
    ASSERT_TRUE(server.listen());
    qxapptest::useServer(server.port(), qxapptest::Launch::AutoApply);
    MainApp app;
    ASSERT_TRUE(app.loadMainInterface());
    ASSERT_TRUE(app.image->getSyncTimer());
    app.image->getSyncTimer()->stop();
    ASSERT_TRUE(app.mixerCont && app.mixerCont->syncTimer());
    app.mixerCont->syncTimer()->stop();
    app.applicationDidFinishLaunching();
    ASSERT_TRUE(waitFor([&] { return app.session->isConnected(); }, 15000));

    MixerController* mixer = app.mixerCont;
    DelayController* delay = app.delayCont;
    ASSERT_TRUE(mixer);
    ASSERT_TRUE(delay);
    const auto listed = [&] {
        const QList<quint32> have = mixer->playerNumbers();
        return std::vector<quint32>(have.begin(), have.end());
    };
    EXPECT_TRUE(waitFor([&] { return listed() == players; }, 15000)) << "player strips: " << listed().size();
    EXPECT_TRUE(waitFor([&] { return size_t(mixer->recorderUIDs().size()) == recorders; }, 15000))
        << "recorder strips: " << mixer->recorderUIDs().size();
    EXPECT_TRUE(waitFor([&] { return size_t(delay->destDataList.size()) == delays; }, 15000))
        << "delay rows: " << delay->destDataList.size();
    EXPECT_TRUE(waitFor([&] { return size_t(app.listCont->model()->rowCount()) >= queued; }, 15000))
        << "queue rows: " << app.listCont->model()->rowCount();
    // The outputs too: the demo's "Monitor" takes its first channel from bus 1 at the gain 0.5, "Phones"
    // from bus 0 at 0.125 (the fader at 0.5).
    EXPECT_TRUE(waitFor([&] { return mixer->monBusList->currentIndex() == 1; }, 15000))
        << "Monitor bus: " << mixer->monBusList->currentIndex();
    EXPECT_EQ(mixer->phonesVolume->value(), MixerController::kFaderScale / 2);
    app.applicationShouldTerminate();
}

} // namespace
