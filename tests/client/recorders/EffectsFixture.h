#pragma once

// An effect-chain editor on the fake qxserver's demo chains, with the mirror decoding the notices.
#include "client/core/QxSession.h"
#include "client/core/ServerImage.h"
#include "client/recorders/EffectsController.h"
#include "platform/NotificationCenter.h"
#include "tests/fakeserver/FakeServer.h"
#include "tests/support/FakeMirror.h"
#include "tests/support/TestSupport.h"

#include <QAbstractItemModelTester>
#include <QProgressBar>
#include <QTableView>
#include <gtest/gtest.h>

namespace qxfxtest {

using namespace std::chrono_literals;
constexpr int kWait = 20000;

class EffectsFixture : public ::testing::Test, protected qxtest::FakeMirror {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(serve());
        recorder = server->withState([](qxfake::FakeState& s) { return s.recorders.at(0); });
        fx = std::make_unique<EffectsController>();
        fx->session = session.get();
        fx->awakeFromNib();
        tester = std::make_unique<QAbstractItemModelTester>(fx->slotModel,
                                                            QAbstractItemModelTester::FailureReportingMode::Fatal);
        ASSERT_TRUE(connectSession());
        server->clearReceived();
    }
    void TearDown() override
    {
        tester.reset();
        fx.reset();
        stopMirror();
    }

    // Opens the editor as a strip does and waits for the slot rows.
    void open(quint32 uid, QStringList buses = {"Record"}, int player = -1)
    {
        QVariantMap info{{"Name", "[Recorder] Air check"}, {"BusList", buses}, {"UID", uid}};
        if (player >= 0)
            info["Player"] = player;
        server->clearReceived();
        qx::NotificationCenter::defaultCenter().post("loadEffects", QVariant(), info);
        ASSERT_TRUE(waitSent("fxslots " + qxfake::uid8(uid) + " 0"));
        ASSERT_TRUE(qxtest::waitFor([&] { return fx->uid == uid && fx->fxSlots && fx->fxSlots->size() == 8; }, kWait));
    }

    // Lines received since the last clear that start with the prefix.
    std::vector<std::string> sent(const std::string& prefix) const
    {
        std::vector<std::string> out;
        for (const auto& l : server->received())
            if (l.line.rfind(prefix, 0) == 0)
                out.push_back(l.line);
        return out;
    }
    // Waits, running the event loop, until the line has been received.
    bool waitSent(const std::string& line)
    {
        return qxtest::waitFor([&] { return server->waitForLine(line, 0); }, kWait);
    }

    // Every reply asked for so far has come and its main-thread work has run.
    void settle()
    {
        QString reply;
        session->SendString("stat", &reply, 0);
        for (int i = 0; i < 3; ++i)
            QCoreApplication::processEvents();
        bool seen = false;
        const int token = qx::NotificationCenter::defaultCenter().addObserver(
            nullptr, "fxTestDrain", {}, [&](const qx::Notification&) { seen = true; });
        session->queueOnMainThreadNotificationName("fxTestDrain", QVariant(), {}, false);
        EXPECT_TRUE(qxtest::waitFor([&] { return seen; }, kWait));
        qx::NotificationCenter::defaultCenter().removeObserver(token);
        QCoreApplication::processEvents();
    }

    void selectRow(int r)
    {
        fx->slotsTable->selectRow(r);
        QCoreApplication::processEvents();
    }

    QString cell(int row, int column) const { return fx->slotModel->index(row, column).data().toString(); }
    std::string aidText(int bus, int slot) const { return qxfake::uid8(EffectsController::AID(recorder, bus, slot)); }

    std::unique_ptr<EffectsController> fx;
    std::unique_ptr<QAbstractItemModelTester> tester;
    quint32 recorder = 0;
};

} // namespace qxfxtest
