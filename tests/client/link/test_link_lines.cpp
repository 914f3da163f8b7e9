// QxStudio's link against the server's telephone lines: the link's call over UDP on loopback to the line
// manager in the test host, at each of the studio's formats, with and without MD5 login. Both ends decode
// each other's AAC, talkback and cue pass both ways, and the hang-up frees the line.

#include "audio/AudioSession.h"
#include "client/link/IAXLink.h"
#include "client/link/LinkFormats.h"
#include "iax2/CallConventions.h"
#include "server-modules/host/HostServices.h"
#include "server-modules/host/TestHost.h"
#include "server-modules/iaxline/LineManager.h"
#include "server-modules/iaxline/iaxline.h"
#include "tests/support/AudioSessions.h"
#include "tests/support/IaxLinePeers.h"
#include "tests/support/LinkCallPeers.h"
#include "tests/support/PollFor.h"

#include <atomic>
#include <chrono>
#include <cmath>
#include <gtest/gtest.h>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using namespace qxlink;
using Status = IAXLink::Status;
namespace conv = iax2::conventions;

using qxtest::pollFor;

using Session = qxtest::AudioSessionPtr;

// Stores `seconds` of a tone into a session's input ring, on every channel.
void capture(AudioSessionRecord* s, double seconds, double hz)
{
    qxtest::storeTone(s, seconds, hz, 0.3f, qxtest::ToneOn::EveryChannel);
}

struct LineCase {
    const char* name;
    int formatIndex;
    int rate;
    int channels;
    bool md5;
};

class LinkToLines : public ::testing::TestWithParam<LineCase> {
protected:
    void SetUp() override
    {
        m_host = std::make_unique<TestHost>(44100, 512, 0.01);
        registerIaxLineKind();
        registerIaxCommands();
        qxtest::serveLinesOnLoopbackUdp(m_serverPort);
        SetMetaData(0, "iax_max_lines", "1");
        SetMetaData(0, "iax_port_number", "0");
        SetMetaData(0, "iax_auth_user", GetParam().md5 ? "studio" : "");
        SetMetaData(0, "iax_auth_pw", GetParam().md5 ? "s3/cret" : "");
        ASSERT_EQ(iaxp_initialize(), 0);
        ASSERT_NE(m_serverPort.load(), 0);
        m_host->startMixer();
        // As a server does: the hang-up frees the line on the host's own schedule.
        m_host->startHousekeeping();

        m_link.setStatusSink(m_log.sink());
        ASSERT_GT(m_link.initialize(), 0);
        m_main.reset(createDevicelessAudioSession(48000, 48000, 2, 2, 512));
        m_aux.reset(createDevicelessAudioSession(48000, 48000, 1, 1, 512));
        ASSERT_TRUE(m_main && m_aux);
        m_main->targetFill = 9600;
        m_link.setMainSession(m_main.get());
        m_link.setAuxSession(m_aux.get());
    }
    void TearDown() override
    {
        m_link.shutdown();
        m_link.setMainSession(nullptr);
        m_link.setAuxSession(nullptr);
        if (!m_host)
            return;
        m_host->stopHousekeeping();
        m_host->stopMixer();
        qxtest::stopLineManager();
        qxtest::removeAllPlayers();
        iaxp_setTransportFactory(nullptr);
        m_host.reset();
    }
    bool seen(Status s) { return m_log.seen(s); }
    std::string why() { return m_log.why(); }
    iaxline* line()
    {
        std::lock_guard<std::mutex> g(iaxMutex);
        return lineCount > 0 && iaxlines[0].feed ? iaxlines[0].player : nullptr;
    }

    std::unique_ptr<TestHost> m_host;
    std::atomic<uint16_t> m_serverPort{0};
    IAXLink m_link;
    Session m_main, m_aux;
    qxtest::LinkStatusLog m_log;
};

TEST_P(LinkToLines, CallIsConnectedCarriesAacAndCueBothWaysAndFreesTheLine)
{
    const LineCase& c = GetParam();
    const CallFormat format = formatForIndex(c.formatIndex);
    ASSERT_EQ(int(format.callRate), c.rate);
    ASSERT_EQ(int(format.chanCount), c.channels);
    const std::string server = "127.0.0.1:" + std::to_string(m_serverPort.load()) + "/100";
    if (c.md5)
        m_link.connectDirect("studio", "s3/cret", server, format);
    else
        m_link.connectDirect(server, format);
    ASSERT_TRUE(pollFor([&] { return seen(Status::Connected) || seen(Status::Disconnected); }))
        << "no answer; " << why();
    ASSERT_TRUE(seen(Status::Connected)) << why();
    iaxline* p = nullptr;
    ASSERT_TRUE(pollFor([&] { return (p = line()) != nullptr; }));
    {
        std::lock_guard<std::mutex> g(iaxMutex);
        EXPECT_EQ(iaxlines[0].format, int32_t(conv::kFormatAac));
        EXPECT_EQ(int(iaxlines[0].rate), c.rate);
        EXPECT_EQ(int(iaxlines[0].chan), c.channels);
    }

    // Programme both ways: the link's input reaches the line decoded, the line's feed reaches the link.
    capture(m_main.get(), 1.0, 1000);
    ASSERT_TRUE(pollFor([&] { return p->SourceWriteTime >= 0.5 * c.rate; }))
        << "the line decodes the link's AAC";
    const int64_t mainOut = m_main->outputRing->EndTime();
    EXPECT_TRUE(pollFor([&] { return m_main->outputRing->EndTime() > mainOut + 24000; }))
        << "the link decodes the line's AAC";

    // Talkback from the link turns the line's aux stream on; the line's cue comes back on the link's aux.
    m_link.setTalkback(true);
    capture(m_aux.get(), 1.0, 700);
    EXPECT_TRUE(pollFor([&] { return p->auxEnabled == 1 && p->aux_SourceWriteTime >= 0.5 * conv::kAuxRate; }))
        << "the line decodes the talkback";
    const int64_t auxOut = m_aux->outputRing->EndTime();
    EXPECT_TRUE(pollFor([&] { return m_aux->outputRing->EndTime() > auxOut + 24000; }))
        << "the link decodes the line's cue";
    EXPECT_GT(m_link.packetsSent(conv::kFormatAacAux), 0u);
    m_link.setTalkback(false);

    // Every packet the line sent was decodable, and every one the link sent made a whole frame at the line.
    EXPECT_EQ(m_link.undecodablePayloads(), 0u);
    const uint64_t sent = m_link.packetsSent(conv::kFormatAac);
    EXPECT_TRUE(pollFor([&] {
        return p->SourceWriteTime >= p->FirstSourceWriteTime + double(sent - 1) * 1024;
    })) << "sent "
        << sent << " packets, the line wrote to " << p->SourceWriteTime << " from "
        << p->FirstSourceWriteTime;

    m_link.disconnect();
    EXPECT_TRUE(pollFor([&] {
        std::lock_guard<std::mutex> g(iaxMutex);
        return lineIsFree(iaxlines[0]);
    })) << "the line is free after the hang-up";
}

INSTANTIATE_TEST_SUITE_P(Formats, LinkToLines,
                         ::testing::Values(LineCase{"Mono32000", 3, 32000, 1, false},
                                           LineCase{"Stereo32000", 2, 32000, 2, false},
                                           LineCase{"Stereo44100", 1, 44100, 2, false},
                                           LineCase{"Stereo48000", 0, 48000, 2, false},
                                           LineCase{"Mono11025WithMd5", 5, 11025, 1, true}),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
