#pragma once

// An effect-chain editor on the fake qxserver's demo chains, with the mirror decoding the notices.
#include "client/recorders/EffectsController.h"
#include "platform/NotificationCenter.h"
#include "tests/support/FakeMirror.h"

#include <QAbstractItemModelTester>
#include <QProgressBar>
#include <QTableView>
#include <gtest/gtest.h>

namespace qxfxtest {

using namespace std::chrono_literals;
constexpr int kWait = 20000; // generous: CI machines may be loaded

class EffectsFixture : public qxtest::MirrorTest {
protected:
    void SetUp() override
    {
        MirrorTest::SetUp();
        qxfake::FakeState state = qxfake::FakeState::demo();
        recorder = state.recorders.at(0);
        qxtest::MirrorStart how;
        how.beforeConnect = [&] {
            fx = std::make_unique<EffectsController>();
            fx->session = session.get();
            fx->awakeFromNib();
            tester = std::make_unique<QAbstractItemModelTester>(
                fx->slotModel, QAbstractItemModelTester::FailureReportingMode::Fatal);
        };
        start(std::move(state), how);
    }
    void closeWindows() override
    {
        tester.reset();
        fx.reset();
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
        ASSERT_TRUE(qxtest::waitFor([&] { return fx->uid == uid && fx->fxSlots && fx->fxSlots->size() == 8; },
                                    kWait));
    }

    // Lines received since the last clear that start with the prefix.
    std::vector<std::string> sent(const std::string& prefix) const { return linesStartingWith({prefix}); }

    void selectRow(int r)
    {
        fx->slotsTable->selectRow(r);
        QCoreApplication::processEvents();
    }

    QString cell(int row, int column) const { return fx->slotModel->index(row, column).data().toString(); }
    std::string aidText(int bus, int slot) const
    {
        return qxfake::uid8(EffectsController::AID(recorder, bus, slot));
    }

    std::unique_ptr<EffectsController> fx;
    std::unique_ptr<QAbstractItemModelTester> tester;
    quint32 recorder = 0;
};

} // namespace qxfxtest
