// The program quits cleanly whatever the operator opened: every window, sheet and panel that the menus
// open (the server settings sheet on the preferences, the effects editor and its chain-file sheet among
// them) opened once, then either closed again or left open, and Ctrl+Q. The program runs as its own
// process (quit_peer), as main() runs it, so that a fault at quit or in the teardown after it shows as
// that process's end: a crash, a sanitizer's report or an exit status other than 0.
#include "tests/support/TestSupport.h"

#include <QProcess>
#include <QSettings>
#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace {

constexpr int kWait = 240000; // generous: the whole program runs under the sanitizers on a loaded machine

struct Ending {
    const char* mode;
    bool windowsLeftOpen;
};

void PrintTo(const Ending& ending, std::ostream* os)
{
    *os << ending.mode;
}

class QuitTest : public ::testing::TestWithParam<Ending> {};

} // namespace

TEST_P(QuitTest, EndsWithoutAFaultAndKeepsTheFrames)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    QProcess peer;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    peer.setProcessEnvironment(env);
    peer.setProgram(QStringLiteral(QX_QUIT_PEER));
    peer.setArguments({dir.path(), QString::fromLatin1(GetParam().mode)});
    peer.start();
    ASSERT_TRUE(peer.waitForStarted(kWait));
    ASSERT_TRUE(peer.waitForFinished(kWait)) << "the program does not end";
    const QString out = QString::fromLocal8Bit(peer.readAllStandardOutput());
    const QString err = QString::fromLocal8Bit(peer.readAllStandardError());
    const std::string report = (out + err).toStdString();
    EXPECT_EQ(peer.exitStatus(), QProcess::NormalExit) << report;
    EXPECT_EQ(peer.exitCode(), 0) << report;
    EXPECT_FALSE(err.contains(QStringLiteral("Sanitizer"))) << report;
    EXPECT_FALSE(err.contains(QStringLiteral("runtime error"))) << report;
    // It got as far as the Quit key, with the sheets up.
    EXPECT_TRUE(out.contains(QStringLiteral("opened: Server Settings"))) << report;
    EXPECT_TRUE(out.contains(QStringLiteral("opened: Effects Chain File"))) << report;
    EXPECT_TRUE(out.contains(QStringLiteral("\nquit\n"))) << report;

    // The quit stored the windows as the operator left them.
    QSettings stored(dir.path() + QStringLiteral("/preferences/QxStudio.conf"), QSettings::IniFormat);
    EXPECT_TRUE(stored.value(QStringLiteral("ListViewVisible")).toBool());
    EXPECT_EQ(stored.value(QStringLiteral("MixerViewVisible")).toBool(), GetParam().windowsLeftOpen);
    EXPECT_EQ(stored.value(QStringLiteral("BrowserViewVisible")).toBool(), GetParam().windowsLeftOpen);
}

INSTANTIATE_TEST_SUITE_P(Windows, QuitTest, ::testing::Values(Ending{"close", false}, Ending{"open", true}),
                         [](const auto& info) { return std::string(info.param.mode); });
