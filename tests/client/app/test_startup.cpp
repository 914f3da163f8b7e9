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
#include "client/widgets/WindowFrame.h"
#include "platform/Preferences.h"
#include "tests/client/app/LogLibrary.h"
#include "tests/fakeserver/FakeServer.h"
#include "tests/support/TestSupport.h"

#include <QComboBox>
#include <QGuiApplication>
#include <QScreen>
#include <QSettings>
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

// The windows as the program places them, with the frames of the layout that scripts/run gives the demo,
// or with frames that run past the screen.
class WindowPlacementTest : public ::testing::Test {
protected:
    void SetUp() override { clearPreferences(); }
    void TearDown() override { clearPreferences(); }

    // The windows whose frames the layout stores, by their keys' prefix.
    static QList<std::pair<QString, QWidget*>> framed(const MainApp& app)
    {
        return {{"Console", app.console}, {"ListView", app.list},   {"ScriptView", app.script},
                {"MixerView", app.mixer}, {"DelayView", app.delay}, {"BrowserView", app.browser},
                {"StashView", app.stash}};
    }
};

// Every window of the demo fits a 1280x800 screen as the layout places it, title bar and borders
// included, and at the size the layout gives it: none is smaller than the window can be.
TEST_F(WindowPlacementTest, TheDemoLayoutFitsA1280x800Screen)
{
    const QString file = QString::fromUtf8(qgetenv("QX_SOURCE_DIR"));
    QSettings layout((file.isEmpty() ? QStringLiteral(QX_SOURCE_DIR_DEFAULT) : file) +
                         QStringLiteral("/tests/fixtures/demo/windows.conf"),
                     QSettings::IniFormat);
    ASSERT_EQ(layout.status(), QSettings::NoError);
    ASSERT_FALSE(layout.allKeys().isEmpty());
    for (const QString& key : layout.allKeys())
        qx::Preferences::setValue(key, layout.value(key));
    MainApp app;
    ASSERT_TRUE(app.loadMainInterface());
    const QRect screen(0, 0, 1280, 800);
    for (const auto& [prefix, window] : framed(app)) {
        SCOPED_TRACE(prefix.toStdString());
        ASSERT_TRUE(window);
        ASSERT_TRUE(layout.contains(prefix + "X") && layout.contains(prefix + "Y"));
        EXPECT_TRUE(layout.value(prefix + "Visible").toBool());
        const bool sized = layout.contains(prefix + "Width");
        const QSize size =
            sized ? QSize(layout.value(prefix + "Width").toInt(), layout.value(prefix + "Height").toInt())
                  : window->size();
        const QRect inside(QPoint(layout.value(prefix + "X").toInt(), layout.value(prefix + "Y").toInt()),
                           size);
        const QRect outside = inside.marginsAdded(qx::windowDecoration(window));
        EXPECT_TRUE(screen.contains(outside))
            << outside.x() << "," << outside.y() << " " << outside.width() << "x" << outside.height();
        const QSize least = window->minimumSize().expandedTo(window->minimumSizeHint());
        EXPECT_GE(size.width(), least.width());
        EXPECT_GE(size.height(), least.height());
    }
    app.applicationShouldTerminate();
}

// Frames saved on a larger screen, running past every edge of this one: each window opens whole on it.
TEST_F(WindowPlacementTest, WindowsSavedOffTheScreenOpenOnIt)
{
    const QRect room = QGuiApplication::primaryScreen()->availableGeometry();
    const int right = room.right() + 1, bottom = room.bottom() + 1;
    const struct {
        const char* prefix;
        QRect frame;
    } saved[] = {
        {"Console", {room.x(), room.y(), 640, 480}},                 // title bar above the top
        {"ListView", {room.x() + 660, room.y(), 620, bottom + 260}}, // taller than the screen
        {"ScriptView", {room.x() - 900, room.y() + 100, 640, 340}},  // past the left edge
        {"MixerView", {room.x(), bottom - 40, 900, 520}},            // past the bottom
        {"DelayView", {right - 200, room.y() + 200, 0, 0}},          // past the right edge
        {"BrowserView", {right + 1290, room.y(), 900, 520}},         // on a screen that is gone
        {"StashView", {right - 100, bottom - 100, 420, 460}},        // past the right and bottom
    };
    for (const auto& s : saved) {
        const QString prefix = QString::fromLatin1(s.prefix);
        qx::Preferences::setValue(prefix + "Visible", true);
        qx::Preferences::setValue(prefix + "X", s.frame.x());
        qx::Preferences::setValue(prefix + "Y", s.frame.y());
        if (s.frame.width() > 0) {
            qx::Preferences::setValue(prefix + "Width", s.frame.width());
            qx::Preferences::setValue(prefix + "Height", s.frame.height());
        }
    }
    MainApp app;
    ASSERT_TRUE(app.loadMainInterface());
    for (const auto& [prefix, window] : framed(app)) {
        SCOPED_TRACE(prefix.toStdString());
        ASSERT_TRUE(window);
        EXPECT_TRUE(window->isVisible());
        const QRect outside = window->geometry().marginsAdded(qx::windowDecoration(window));
        EXPECT_TRUE(room.contains(outside))
            << outside.x() << "," << outside.y() << " " << outside.width() << "x" << outside.height();
    }
    app.applicationShouldTerminate();
}

} // namespace
