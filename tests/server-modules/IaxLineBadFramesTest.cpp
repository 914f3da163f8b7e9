// A telephone line whose caller sends frames that cannot be read in the middle of the call: the line's
// engine must take each in its place in the caller's sequence, so that the caller's later PINGs are answered
// and its hang-up frees the line. The caller is a scripted IAX2 peer on a UDP socket of the loopback
// address; the line manager serves its lines on another.

#include "iax2/Frame.h"
#include "iax2/Transport.h"
#include "iax2/iax2.h"
#include "server-modules/host/HostServices.h"
#include "server-modules/host/TestHost.h"
#include "server-modules/iaxline/LineManager.h"
#include "server-modules/iaxline/LineTable.h"
#include "server-modules/iaxline/iaxline.h"
#include "tests/iax2/TestPeer.h"
#include "tests/support/IaxLinePeers.h"
#include "tests/support/PollFor.h"

#include <atomic>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

using iax2test::Ies;
using iax2test::Received;
using qxtest::pollFor;

class LineCaller : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_host = std::make_unique<TestHost>(44100, 512, 0.01);
        registerIaxLineKind();
        registerIaxCommands();
        qxtest::serveLinesOnLoopbackUdp(m_port);
        SetMetaData(0, "iax_max_lines", "1");
        SetMetaData(0, "iax_port_number", "0");
        ASSERT_EQ(iaxp_initialize(), 0);
        ASSERT_TRUE(pollFor([&] { return m_port.load() != 0; }, 20));
        std::string error;
        auto t = iax2::openUdpTransport(0, error, "127.0.0.1");
        ASSERT_TRUE(t) << error;
        m_peer = std::make_unique<iax2test::TestPeer>(std::move(t), iax2::loopbackAddress(m_port.load()));
    }
    void TearDown() override
    {
        m_peer.reset();
        qxtest::stopLineManager(30);
        qxtest::removeAllPlayers();
        iaxp_setTransportFactory(nullptr);
        m_host.reset();
    }

    bool lineFree()
    {
        hostHousekeeping();
        std::lock_guard<std::mutex> g(iaxMutex);
        return lineCount > 0 && lineIsFree(iaxlines[0]);
    }

    // Reads what the line sends until `want` holds for a frame, as a caller would: every full frame in
    // sequence is counted and acknowledged, the line's own PINGs and LAGRQs are answered, voice is taken.
    // The frame that held, or nothing within 20 s.
    std::optional<Received> until(const std::function<bool(const Received&)>& want)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (std::chrono::steady_clock::now() < deadline) {
            auto r = m_peer->next(200);
            if (!r)
                continue;
            m_peer->answerInSequence(*r);
            if (want(*r))
                return r;
        }
        return std::nullopt;
    }

    void sendBytes(uint8_t type, uint8_t subclassByte, const std::vector<uint8_t>& payload)
    {
        m_peer->sendFullBytes(type, subclassByte, payload);
    }

    std::unique_ptr<TestHost> m_host;
    std::atomic<uint16_t> m_port{0};
    std::unique_ptr<iax2test::TestPeer> m_peer;
};

TEST_F(LineCaller, UnreadableFramesLeaveTheCallWorkingAndTheHangUpFreesTheLine)
{
    m_peer->callno = 0x1234;
    m_peer->sendIax(iax2::cmd::New, Ies()
                                        .u16(iax2::ie::Version, 2)
                                        .str(iax2::ie::CallingNumber, "5551234")
                                        .str(iax2::ie::CallingName, "Ann")
                                        .u32(iax2::ie::Format, 0x4)
                                        .u32(iax2::ie::Capability, 0x4)
                                        .str(iax2::ie::CalledNumber, "100"));
    auto isAnswer = [](const Received& r) {
        return r.kind == iax2::FrameKind::Full && r.type == iax2::ftype::Control &&
               r.subclass == iax2::ctrl::Answer;
    };
    ASSERT_TRUE(until(isAnswer)) << "the line did not answer";
    ASSERT_FALSE(lineFree());

    struct Bad {
        const char* what;
        uint8_t type, subclassByte;
        std::vector<uint8_t> payload;
    };
    const std::vector<Bad> bad = {
        {"an element that runs past the datagram",
         iax2::ftype::Iax,
         iax2::cmd::Transfer,
         {iax2::ie::CalledNumber, 40, '1', '2'}},
        {"an element cut after its type byte", iax2::ftype::Iax, iax2::cmd::Quelch, {iax2::ie::Cause}},
        {"an IAX subclass byte that cannot be decoded", iax2::ftype::Iax, 0xFF, {}},
        {"a CONTROL subclass byte that cannot be decoded", iax2::ftype::Control, 0xFF, {}},
        {"a VOICE subclass byte that cannot be decoded", iax2::ftype::Voice, 0xFF, {0x7F, 0x7F}},
    };
    for (const Bad& b : bad) {
        SCOPED_TRACE(b.what);
        sendBytes(b.type, b.subclassByte, b.payload);
        const uint8_t next = m_peer->oseqno;
        auto ack = until([&](const Received& r) {
            return (r.isIax(iax2::cmd::Ack) && r.iseqno == next) || r.isIax(iax2::cmd::Vnak);
        });
        ASSERT_TRUE(ack);
        ASSERT_TRUE(ack->isIax(iax2::cmd::Ack)) << "answered with VNAK";
        m_peer->sendIax(iax2::cmd::Ping);
        auto pong =
            until([](const Received& r) { return r.isIax(iax2::cmd::Pong) || r.isIax(iax2::cmd::Vnak); });
        ASSERT_TRUE(pong);
        ASSERT_TRUE(pong->isIax(iax2::cmd::Pong)) << "PING answered with VNAK";
    }

    // The server's log says once for the call that something unreadable came.
    int unreadableLines = 0;
    for (const std::string& line : ServerLoger.lines())
        unreadableLines += line.find("unreadable") != std::string::npos;
    EXPECT_EQ(unreadableLines, 1);

    m_peer->sendIax(iax2::cmd::Hangup, Ies().str(iax2::ie::Cause, "Normal clearing"));
    EXPECT_TRUE(pollFor([&] { return lineFree(); }, 30)) << "the hang-up did not free the line";
}

} // namespace
