// The broadcast-delay window against the fake qxserver: the first report's checks and look, switching on,
// single destinations while on (every command reaching the server, also when the server is slow to
// answer), the dump (not repeated while one awaits its reply, unless a delay was set since), rows without
// an ID, later reports and the mirror's reset.
#include "client/recorders/DelayController.h"
#include "platform/NotificationCenter.h"
#include "tests/support/FakeMirror.h"

#include <QAbstractItemModelTester>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>
#include <gtest/gtest.h>

using namespace std::chrono_literals;

namespace {

constexpr int kWait = 20000; // generous: CI machines may be loaded

class DelayTest : public qxtest::MirrorTest {
protected:
    void start(std::vector<qxfake::Row> delays)
    {
        qxfake::FakeState s = qxfake::FakeState::demo();
        s.delays = std::move(delays);
        qxtest::MirrorStart how;
        how.beforeConnect = [&] {
            delay = std::make_unique<DelayController>();
            delay->session = session.get();
            delay->awakeFromNib();
            tester = std::make_unique<QAbstractItemModelTester>(
                delay->model, QAbstractItemModelTester::FailureReportingMode::Fatal);
        };
        ASSERT_NO_FATAL_FAILURE(FakeMirror::start(std::move(s), how));
        report();
    }
    void closeWindows() override
    {
        tester.reset();
        delay.reset();
    }
    // The mirror asks "getdly" and the window takes the report.
    void report()
    {
        const int before = reports;
        const int token = qx::NotificationCenter::defaultCenter().addObserver(
            nullptr, "delayChanged", {}, [&](const qx::Notification&) { ++reports; });
        image->checkDelay();
        EXPECT_TRUE(qxtest::waitFor([&] { return reports > before; }, kWait));
        qx::NotificationCenter::defaultCenter().removeObserver(token);
    }
    void toggle(int row)
    {
        delay->model->setData(delay->model->index(row, 0), Qt::Checked, Qt::CheckStateRole);
    }
    QString enable(int row) const { return delay->objectValue("Enable", row); }
    size_t count(const std::string& line) const { return timesReceived(line); }

    std::unique_ptr<DelayController> delay;
    std::unique_ptr<QAbstractItemModelTester> tester;
    int reports = 0;
};

} // namespace

TEST_F(DelayTest, FirstReportChecksDelayedDestinationsAndShowsOn)
{
    start({{"1", "Program", "0"}, {"2", "Stream", "5"}, {"3", "Web", "0.5"}});
    EXPECT_EQ(enable(0), "0");
    EXPECT_EQ(enable(1), "1");
    EXPECT_EQ(enable(2), "0") << "0.5 reads as the integer 0";
    EXPECT_TRUE(delay->isOn());
    EXPECT_TRUE(delay->dumpButton->isEnabled());
    EXPECT_FALSE(delay->stepper->isEnabled());
    EXPECT_EQ(delay->objectValue("Name", 1), "Stream");
    EXPECT_EQ(delay->objectValue("Delay", 1), "5");
    EXPECT_EQ(delay->objectValue("Delay", 9), "");

    // A later report changes the delays shown, not the checks or the look.
    server->withState([](qxfake::FakeState& s) {
        s.delays[0][2] = "9";
        s.delays[1][2] = "0";
    });
    report();
    EXPECT_EQ(delay->objectValue("Delay", 0), "9");
    EXPECT_EQ(enable(0), "0");
    EXPECT_EQ(enable(1), "1");
    EXPECT_TRUE(delay->isOn());
}

TEST_F(DelayTest, AllZeroShowsOffUntilADestinationIsChecked)
{
    start({{"1", "Program", "0"}, {"2", "Stream", "0"}});
    EXPECT_FALSE(delay->isOn());
    EXPECT_FALSE(delay->onButton->isEnabled());
    toggle(1);
    EXPECT_TRUE(delay->onButton->isEnabled());
    server->clearReceived();
    delay->delayField->setText("7");
    delay->onButton->click();
    ASSERT_TRUE(waitSent("setdly 2 7"));
    EXPECT_TRUE(delay->isOn());
    // Pressing on again while on sends nothing.
    server->clearReceived();
    delay->onAction();
    QString reply;
    session->SendString("stat", &reply, 0);
    EXPECT_EQ(count("setdly 2 7"), 0u);
}

TEST_F(DelayTest, SwitchingWhileOnReachesTheServerEveryTime)
{
    start({{"1", "Program", "7"}, {"2", "Stream", "0"}});
    delay->delayField->setText("7");
    server->clearReceived();
    // The server is slow to answer: every switch must still go out, none refused as a repeat.
    server->holdReplies(true);
    toggle(1); // on
    toggle(1); // off
    toggle(1); // on again
    ASSERT_TRUE(qxtest::waitFor([&] { return count("setdly 2 7") == 2 && count("setdly 2 0") == 1; }, kWait))
        << "on/off/on must leave the destination delayed";
    server->holdReplies(false);
    EXPECT_EQ(linesStartingWith({"setdly"}),
              (std::vector<std::string>{"setdly 2 7", "setdly 2 0", "setdly 2 7"}));
    EXPECT_EQ(server->withState([](qxfake::FakeState& s) { return s.delays[1][2]; }), "7");

    // Unchecking the last checked destinations switches the look off.
    toggle(1);
    toggle(0);
    ASSERT_TRUE(waitSent("setdly 1 0"));
    EXPECT_FALSE(delay->isOn());
    EXPECT_FALSE(delay->onButton->isEnabled());
}

TEST_F(DelayTest, DumpZeroesTheServerAndKeepsTheChecks)
{
    start({{"1", "Program", "7.5"}, {"2", "Stream", "0"}});
    server->clearReceived();
    server->holdReplies(true);
    delay->dumpButton->click();
    ASSERT_TRUE(waitSent("dump"));
    EXPECT_FALSE(delay->isOn());
    EXPECT_TRUE(delay->stepper->isEnabled());
    EXPECT_FALSE(delay->dumpButton->isEnabled());
    EXPECT_EQ(enable(0), "1");

    // The window shows on again with no delay set since: a second dump while the first awaits its reply
    // would zero nothing more, and is not sent.
    delay->setUIOn();
    delay->dumpButton->click();
    EXPECT_FALSE(delay->isOn());
    session->SendString("devlist", nullptr, 0); // written after anything the click queued
    ASSERT_TRUE(waitSent("devlist"));
    EXPECT_EQ(count("dump"), 1u);
    server->holdReplies(false);
    QString reply;
    session->SendString("stat", &reply, 0); // answered after the dump
    EXPECT_EQ(server->withState([](qxfake::FakeState& s) { return s.delays[0][2]; }), "0");

    // Once answered, the next dump goes out again.
    server->clearReceived();
    delay->setUIOn();
    delay->dumpButton->click();
    ASSERT_TRUE(waitSent("dump"));
}

TEST_F(DelayTest, ADumpPressedAgainWhileOneWaitsIsSentOnceTheFirstIsAnswered)
{
    // The server is slow to answer "dump". The operator presses Dump, Delay, Dump (then, in the second
    // case, Delay again). While the first dump waits, no second "dump" reaches the server; once it is
    // answered, the server ends as the window shows: dumped after a Dump, delayed after a Delay.
    struct Case {
        const char* what;
        bool delayAgain;
        std::vector<std::string> lines;
        const char* delay;
    };
    const std::vector<Case> cases = {
        {"ends on Dump", false, {"dump", "setdly 1 7", "dump"}, "0"},
        {"ends on Delay", true, {"dump", "setdly 1 7", "setdly 1 7"}, "7"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        start({{"1", "Program", "7.5"}, {"2", "Stream", "0"}});
        delay->delayField->setText("7");
        server->clearReceived();
        server->holdReplies(true);
        delay->dumpButton->click();
        delay->onButton->click();
        delay->dumpButton->click();
        if (c.delayAgain)
            delay->onButton->click();
        session->SendString("devlist", nullptr, 0); // written after anything the clicks queued
        ASSERT_TRUE(waitSent("devlist"));
        EXPECT_EQ(count("dump"), 1u) << "a second dump went out while the first awaited its reply";
        server->holdReplies(false);
        ASSERT_TRUE(qxtest::waitFor(
            [&] { return linesStartingWith({"dump", "setdly"}).size() >= c.lines.size(); }, kWait));
        QString reply;
        session->SendString("stat", &reply, 0); // carried out after them
        EXPECT_EQ(linesStartingWith({"dump", "setdly"}), c.lines);
        EXPECT_EQ(server->withState([](qxfake::FakeState& s) { return s.delays[0][2]; }), c.delay);
        EXPECT_EQ(delay->isOn(), c.delayAgain);
        stopAll();
    }
}

TEST_F(DelayTest, RowsWithoutIdAndTheMirrorsReset)
{
    start({{"1", "Program", "0"}});
    delay->updateDelay({{"Value", QVariantList{QVariantMap{{"Name", "No ID"}, {"Delay", "3"}}}}});
    EXPECT_EQ(enable(0), "0");
    toggle(0);
    EXPECT_EQ(enable(0), "0") << "cannot be checked";
    delay->updateDelay({}, false);
    EXPECT_EQ(delay->destDataList.size(), 1);

    image->emptyImage();
    EXPECT_TRUE(delay->destDataList.isEmpty());
    EXPECT_FALSE(delay->isOn());
    // The next report is a first report again.
    server->withState([](qxfake::FakeState& s) { s.delays = {{"4", "Air", "2"}}; });
    report();
    EXPECT_EQ(enable(0), "1");
    EXPECT_TRUE(delay->isOn());
}

TEST_F(DelayTest, TypedDelayStaysOneCommand)
{
    start({{"1", "Program", "0"}});
    toggle(0);
    delay->delayField->setText("5\nquit");
    server->clearReceived();
    delay->onButton->click();
    ASSERT_TRUE(waitSent("setdly 1 5quit"));
    EXPECT_EQ(count("quit"), 0u);
}
