// The line manager against a real IAX2 caller (a second engine) over an in-memory link: start and stop,
// answering and turning away calls, authorisation, loading the line player, hang-ups, registration and
// touch-tone macros with their tones.

#include "audio/AacCoder.h"
#include "iax2/CallConventions.h"
#include "iax2/Frame.h"
#include "iax2/Transport.h"
#include "iax2/iax2.h"
#include "server-modules/host/HostServices.h"
#include "server-modules/host/TestHost.h"
#include "server-modules/iaxline/LineManager.h"
#include "server-modules/iaxline/iaxline.h"
#include "server-modules/taskrun/TaskItem.h"
#include "tests/iax2/TestPeer.h"
#include "tests/support/IaxLinePeers.h"
#include "tests/support/PollFor.h"

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <map>
#include <mutex>
#include <netdb.h>
#include <sched.h>
#include <set>
#include <thread>

namespace conv = iax2::conventions;
using iax2test::Ev;

// A name server that answers names under ".slow.invalid" only when the test lets it (127.0.0.1 then) and
// notes whether a real-time thread asked; every other name goes to the system's resolver.
namespace slowdns {
std::mutex mutex;
std::condition_variable cond;
bool hold = false;
int asked = 0;
int askedOnRealtimeThread = 0;
} // namespace slowdns

extern "C" int getaddrinfo(const char* node, const char* service, const struct addrinfo* hints,
                           struct addrinfo** res)
{
    using Real = int (*)(const char*, const char*, const struct addrinfo*, struct addrinfo**);
    static Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "getaddrinfo"));
    const std::string name = node ? node : "";
    const std::string suffix = ".slow.invalid";
    if (name.size() <= suffix.size() || name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0)
        return real(node, service, hints, res);
    {
        std::unique_lock<std::mutex> g(slowdns::mutex);
        ++slowdns::asked;
        if (sched_getscheduler(0) == SCHED_FIFO)
            ++slowdns::askedOnRealtimeThread;
        slowdns::cond.notify_all();
        slowdns::cond.wait_for(g, std::chrono::seconds(40), [] { return !slowdns::hold; });
    }
    return real("127.0.0.1", service, hints, res);
}

namespace {

constexpr uint16_t kCallerPort = 4570;
constexpr uint16_t kServerPort = 4569;

using qxtest::pollFor;
using qxtest::serverLogHas;
using qxtest::toneShare;

class ManagerFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_host = std::make_unique<TestHost>(44100, 512, 0.01);
        registerIaxLineKind();
        registerIaxCommands();
        m_link = std::make_unique<iax2::MemoryLink>(iax2::loopbackAddress(kCallerPort),
                                                    iax2::loopbackAddress(kServerPort));
        auto serverEnd = std::make_shared<std::unique_ptr<iax2::Transport>>(m_link->takeB());
        iaxp_setTransportFactory([serverEnd](int) { return std::move(*serverEnd); });
        iaxp_setEngineSetup([](iax_engine* e) { iax_set_timers(e, timers()); });
        m_caller = iax_engine_new();
        iax_set_timers(m_caller, timers());
        ASSERT_EQ(iax_init_transport(m_caller, m_link->takeA()), kCallerPort);
        SetMetaData(0, "iax_max_lines", "2");
        SetMetaData(0, "iax_port_number", std::to_string(kServerPort));
    }
    void TearDown() override
    {
        // Hang up what is left, let the manager see it, then stop. Calls the server ended are the caller
        // engine's to free: only those still up are hung up here.
        pump();
        for (iax_session* s : m_calls)
            iax_hangup(s, "test over");
        qxtest::stopLineManager(30);
        qxtest::removeAllPlayers();
        iax_engine_free(m_caller);
        iaxp_setTransportFactory(nullptr);
        iaxp_setEngineSetup(nullptr);
        m_host.reset();
    }

    static iax_timers timers()
    {
        iax_timers t;
        t.retransmit_ms = 100;
        t.retransmit_max_ms = 400;
        t.hangup_keep_ms = 1000;
        return t;
    }

    // Caller side.
    void pump()
    {
        while (iax_event* e = iax_get_event(m_caller, 0)) {
            m_events.push_back(iax2test::copyEvent(e));
            const int type = e->etype;
            if (type == IAX_EVENT_HANGUP || type == IAX_EVENT_REJECT || type == IAX_EVENT_TIMEOUT)
                m_calls.erase(std::remove(m_calls.begin(), m_calls.end(), e->session), m_calls.end());
            iax_event_free(e);
        }
    }
    const Ev* waitEvent(int type, iax_session* s = nullptr, double seconds = 20)
    {
        const Ev* found = nullptr;
        pollFor(
            [&] {
                pump();
                for (const Ev& e : m_events)
                    if (e.type == type && (!s || e.session == s)) {
                        found = &e;
                        return true;
                    }
                return false;
            },
            seconds);
        return found;
    }
    iax_session* call(const std::string& credentials, const std::string& number, unsigned format = 0x4,
                      unsigned short rateCode = 1, const char* name = "Ann", const char* cid = "5551234",
                      unsigned capability = 0)
    {
        if (capability == 0)
            capability = format;
        iax_session* s = iax_session_new(m_caller);
        const std::string to = (credentials.empty() ? "" : credentials + "@") +
                               "127.0.0.1:" + std::to_string(kServerPort) +
                               (number.empty() ? "" : "/" + number);
        EXPECT_EQ(iax_call(s, cid, name, to.c_str(), nullptr, 0, format, capability, rateCode), 0);
        m_calls.push_back(s);
        return s;
    }
    // No HANGUP, REJECT or TIMEOUT of the call has been pumped: the handle may still be used. (After one,
    // the caller engine frees the session once its keep time is over.)
    bool callUp(iax_session* s) const
    {
        return std::find(m_calls.begin(), m_calls.end(), s) != m_calls.end();
    }
    void hangup(iax_session* s)
    {
        iax_hangup(s, "bye");
        m_calls.erase(std::remove(m_calls.begin(), m_calls.end(), s), m_calls.end());
    }
    // The host's own mixer: players leave it as they leave a server's, so that a line's teardown never
    // frees what the mixer still renders.
    void startMixer() { m_host->startMixer(); }
    iaxline* linePlayer(int line)
    {
        std::lock_guard<std::mutex> g(iaxMutex);
        return line < lineCount ? iaxlines[line].player : nullptr;
    }
    bool lineFree(int line)
    {
        std::lock_guard<std::mutex> g(iaxMutex);
        return line < lineCount && lineIsFree(iaxlines[line]);
    }
    // Holds the first load of a line player until release() (held by the kind, which may outlive a failed
    // test); with `playerMadeFirst` the player exists while the load waits, otherwise it is made after.
    struct LoadGate {
        std::mutex m;
        std::condition_variable cv;
        bool released = false;
        int loads = 0;
        void release()
        {
            {
                std::lock_guard<std::mutex> g(m);
                released = true;
            }
            cv.notify_all();
        }
    };
    static std::shared_ptr<LoadGate> holdFirstLoad(bool playerMadeFirst)
    {
        auto gate = std::make_shared<LoadGate>();
        registerPlayerKind("iax:///", [gate, playerMadeFirst](int number, const char* name) -> QxPlayer* {
            QxPlayer* p = playerMadeFirst ? makeIaxLinePlayer(number, name) : nullptr;
            {
                std::unique_lock<std::mutex> g(gate->m);
                if (gate->loads++ == 0)
                    gate->cv.wait_for(g, std::chrono::seconds(30), [&] { return gate->released; });
            }
            return playerMadeFirst ? p : makeIaxLinePlayer(number, name);
        });
        return gate;
    }

    std::unique_ptr<TestHost> m_host;
    std::unique_ptr<iax2::MemoryLink> m_link;
    iax_engine* m_caller = nullptr;
    std::deque<Ev> m_events;
    std::vector<iax_session*> m_calls;
};

TEST_F(ManagerFixture, StartAndStop)
{
    SetMetaData(0, "iax_max_lines", "0");
    EXPECT_EQ(iaxp_initialize(), 2);
    EXPECT_EQ(m_host->command("stat"), "iaxPhone=Disabled");
    SetMetaData(0, "iax_max_lines", "2");
    EXPECT_EQ(iaxp_initialize(), 0);
    EXPECT_EQ(m_host->command("stat"), "iaxPhone=Enabled");
    EXPECT_EQ(lineCount, 2);
    EXPECT_EQ(iaxp_shutdown(), 1);
    EXPECT_EQ(m_host->command("stat"), "iaxPhone=Disabled");
}

TEST_F(ManagerFixture, ACallIsAnsweredPlaysAndFeedsAndItsHangUpFreesTheLine)
{
    ASSERT_EQ(iaxp_initialize(), 0);
    startMixer();
    iax_session* s = call("", "100", 0x4, 1, "Ann\x01", "5551234");
    ASSERT_NE(waitEvent(IAX_EVENT_ACCEPT, s), nullptr);
    EXPECT_EQ(waitEvent(IAX_EVENT_ACCEPT, s)->format, 0x4u);
    ASSERT_NE(waitEvent(IAX_EVENT_RINGA, s), nullptr);
    ASSERT_NE(waitEvent(IAX_EVENT_ANSWER, s), nullptr);
    EXPECT_TRUE(serverLogHas("IAX: Incomming call accepted."));
    char id[64];
    EXPECT_EQ(iaxp_get_callerid(0, id, sizeof id), 1);
    EXPECT_STREQ(id, "Ann  (5551234)");
    EXPECT_EQ(iaxp_get_callerid(5, id, sizeof id), 0);
    EXPECT_FALSE(iaxp_is_QXS_codec(0));
    iaxline* p = linePlayer(0);
    ASSERT_NE(p, nullptr);
    // The caller's voice reaches the player; the feed reaches the caller.
    std::vector<uint8_t> voice(160, 0xFF);
    for (int i = 0; i < 20; ++i)
        iax_send_voice(s, 0x4, voice.data(), int(voice.size()), 160);
    EXPECT_TRUE(pollFor([&] { return linePlayer(0) && linePlayer(0)->SourceWriteTime >= 3200; }));
    ASSERT_NE(waitEvent(IAX_EVENT_VOICE, s), nullptr);

    hangup(s);
    EXPECT_TRUE(pollFor([&] {
        hostHousekeeping();
        return lineFree(0);
    }));
}

TEST_F(ManagerFixture, AnAacCallCarriesTalkbackAndGetsBothFeeds)
{
    ASSERT_EQ(iaxp_initialize(), 0);
    startMixer();
    iax_session* s = call("", "100", conv::kFormatAac, 1024); // 44100 Hz stereo
    const Ev* a = waitEvent(IAX_EVENT_ACCEPT, s);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->format, conv::kFormatAac);
    ASSERT_NE(waitEvent(IAX_EVENT_ANSWER, s), nullptr);
    EXPECT_TRUE(iaxp_is_QXS_codec(0));
    ASSERT_NE(linePlayer(0), nullptr);
    EXPECT_EQ(linePlayer(0)->auxEnabled.load(), 0);
    // Talkback packets: the line's aux stream is on from the first one.
    AacEncoder talkback;
    ASSERT_TRUE(talkback.open(conv::kAuxRate, 1, conv::kAuxBitRate));
    std::vector<std::vector<uint8_t>> packets;
    auto sink = [&](const uint8_t* data, int size) { packets.emplace_back(data, data + size); };
    std::vector<float> tone(4096);
    for (size_t i = 0; i < tone.size(); ++i)
        tone[i] = float(0.1 * std::sin(2 * M_PI * 700 * double(i) / conv::kAuxRate));
    const float* planes[1] = {tone.data()};
    ASSERT_GE(talkback.write(planes, int(tone.size()), sink), 1);
    for (auto& packet : packets)
        iax_send_voice(s, conv::kFormatAacAux, packet.data(), int(packet.size()), 1024);
    EXPECT_TRUE(pollFor([&] { return linePlayer(0) && linePlayer(0)->auxEnabled == 1; }));
    // Both feeds come back: the programme and the Cue bus.
    std::set<unsigned> formats;
    pollFor([&] {
        pump();
        for (const Ev& e : m_events)
            if (e.type == IAX_EVENT_VOICE && e.session == s)
                formats.insert(e.subclass);
        return formats.size() == 2;
    });
    EXPECT_EQ(formats, (std::set<unsigned>{conv::kFormatAac, conv::kFormatAacAux}));
}

TEST_F(ManagerFixture, BusyLinesAndUnknownFormatsAreTurnedAway)
{
    SetMetaData(0, "iax_max_lines", "1");
    ASSERT_EQ(iaxp_initialize(), 0);
    iax_session* a = call("", "100");
    ASSERT_NE(waitEvent(IAX_EVENT_ANSWER, a), nullptr);
    iax_session* b = call("", "100");
    const Ev* r = waitEvent(IAX_EVENT_REJECT, b);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->cause, "All lines are busy!");
    EXPECT_TRUE(serverLogHas("IAX: Incomming call rejected - No free lines available."));
    m_calls.erase(std::remove(m_calls.begin(), m_calls.end(), b), m_calls.end());
    {
        std::lock_guard<std::mutex> g(iaxMutex);
        EXPECT_NE(iaxlines[0].session, nullptr);
    }
    hangup(a);
    EXPECT_TRUE(pollFor([&] {
        hostHousekeeping();
        return lineFree(0);
    }));
    iax_session* c = call("", "100", 0x2);
    r = waitEvent(IAX_EVENT_REJECT, c);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->cause, "Can't handle audio formats");
    m_calls.erase(std::remove(m_calls.begin(), m_calls.end(), c), m_calls.end());
    EXPECT_TRUE(lineFree(0));
}

// Callers through a PBX prefer a codec the lines do not take and offer 0x8000 (their 16 kHz linear) beside
// G.711, with no rate: they are answered in G.711 and stay on, rather than rung and hung up on.
TEST_F(ManagerFixture, PbxCallersOfferingTheAacBitAreAnsweredInG711)
{
    SetMetaData(0, "iax_max_lines", "1");
    ASSERT_EQ(iaxp_initialize(), 0);
    m_host->startMixer();
    m_host->startHousekeeping();
    struct Case {
        unsigned format, capability;
        unsigned short rateCode;
        unsigned codec;
    };
    for (const Case& c :
         {Case{0x0002, 0x800E, 1, 0x4}, Case{0x0002, 0x800A, 1, 0x8}, Case{0x0002, 0x8042, 4, 0x40}}) {
        SCOPED_TRACE(c.capability);
        iax_session* s = call("", "100", c.format, c.rateCode, "PBX", "5550000", c.capability);
        const Ev* a = waitEvent(IAX_EVENT_ACCEPT, s);
        ASSERT_NE(a, nullptr);
        EXPECT_EQ(a->format, c.codec);
        ASSERT_NE(waitEvent(IAX_EVENT_ANSWER, s), nullptr);
        ASSERT_NE(linePlayer(0), nullptr);
        // The line feeds the caller in its codec.
        const Ev* v = waitEvent(IAX_EVENT_VOICE, s);
        ASSERT_NE(v, nullptr);
        EXPECT_EQ(v->subclass, c.codec);
        pump();
        for (const Ev& e : m_events)
            EXPECT_FALSE(e.session == s && e.type == IAX_EVENT_HANGUP) << e.cause;
        hangup(s);
        // Housekeeping on the host's schedule frees the line.
        ASSERT_TRUE(pollFor([&] { return lineFree(0); }));
        m_events.clear();
    }
}

TEST_F(ManagerFixture, CallersAuthoriseWithMd5)
{
    SetMetaData(0, "iax_auth_user", "studio");
    SetMetaData(0, "iax_auth_pw", "s3cret");
    ASSERT_EQ(iaxp_initialize(), 0);
    iax_session* wrong = call("studio:nope", "100");
    const Ev* r = waitEvent(IAX_EVENT_REJECT, wrong);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->cause, "Authorization failed");
    EXPECT_TRUE(serverLogHas("IAX: Incomming call rejected - Authorization failed."));
    m_calls.erase(std::remove(m_calls.begin(), m_calls.end(), wrong), m_calls.end());
    EXPECT_TRUE(pollFor([&] { return lineFree(0); }));

    // Rate code 3 names no single rate: the call runs at 8000 Hz and the accept says so.
    iax_session* right = call("studio:s3cret", "100", 0x4, 3);
    const Ev* a = waitEvent(IAX_EVENT_ACCEPT, right);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->samprate, 1);
    ASSERT_NE(waitEvent(IAX_EVENT_ANSWER, right), nullptr);
    std::lock_guard<std::mutex> g(iaxMutex);
    EXPECT_EQ(iaxlines[0].rate, 8000);
}

TEST_F(ManagerFixture, RegistrationPeriodsAndRejection)
{
    SetMetaData(0, "iax_reg_user", "line");
    SetMetaData(0, "iax_reg_pw", "pw");
    SetMetaData(0, "iax_reg_host", "127.0.0.1:" + std::to_string(kCallerPort));
    SetMetaData(0, "iax_reg_refresh", "90");
    ASSERT_EQ(iaxp_initialize(), 0);
    EXPECT_NEAR(iaxp_registration_due_ms(), 75000, 2000);
    // The caller's engine is no registrar: it rejects.
    EXPECT_TRUE(pollFor([&] {
        pump();
        return qxtest::serverLogCount("IAX: Registration rejected by host: ") > 0;
    }));
    EXPECT_EQ(iaxp_get_reg_state(), 0);
    EXPECT_EQ(m_host->command("stat"), "iaxPhone=Unregistered");
    ASSERT_EQ(iaxp_shutdown(), 1);

    // The next starts on UDP on the loopback address: no peer is needed to see the timer.
    iaxp_setTransportFactory([](int) {
        std::string error;
        return iax2::openUdpTransport(0, error, "127.0.0.1");
    });

    SetMetaData(0, "iax_reg_refresh", "");
    ASSERT_EQ(iaxp_initialize(), 0);
    EXPECT_NEAR(iaxp_registration_due_ms(), 50000, 2000);
    ASSERT_EQ(iaxp_shutdown(), 1);

    SetMetaData(0, "iax_reg_user", "");
    SetMetaData(0, "iax_reg_retry", "0");
    ASSERT_EQ(iaxp_initialize(), 0);
    EXPECT_EQ(iaxp_registration_due_ms(), -1);
}

// The registration host's name is looked up away from the process thread: while the name server hangs,
// calls are still answered, and the registrations follow once it answers, at every refresh.
TEST_F(ManagerFixture, ASlowNameLookupStallsNoLine)
{
    {
        std::lock_guard<std::mutex> g(slowdns::mutex);
        slowdns::hold = true;
        slowdns::asked = 0;
        slowdns::askedOnRealtimeThread = 0;
    }
    auto release = [] {
        {
            std::lock_guard<std::mutex> g(slowdns::mutex);
            slowdns::hold = false;
        }
        slowdns::cond.notify_all();
    };
    SetMetaData(0, "iax_reg_user", "line");
    SetMetaData(0, "iax_reg_pw", "pw");
    SetMetaData(0, "iax_reg_host", "pbx.slow.invalid:" + std::to_string(kCallerPort));
    SetMetaData(0, "iax_reg_refresh", "2"); // renews every second
    std::atomic<int> started{-1};
    std::thread starter([&] { started.store(iaxp_initialize()); });
    {
        std::unique_lock<std::mutex> g(slowdns::mutex);
        EXPECT_TRUE(slowdns::cond.wait_for(g, std::chrono::seconds(20), [] { return slowdns::asked > 0; }));
    }
    iax_session* s = call("", "100");
    const Ev* answer = waitEvent(IAX_EVENT_ANSWER, s);
    EXPECT_NE(answer, nullptr);
    EXPECT_EQ(iaxp_running() ? m_host->command("stat") : "", "iaxPhone=Unregistered");
    release();
    starter.join();
    ASSERT_EQ(started.load(), 0);
    // The caller's engine is no registrar: each registration it receives, it rejects.
    auto rejections = [] { return qxtest::serverLogCount("IAX: Registration rejected by host: "); };
    EXPECT_TRUE(pollFor([&] {
        pump();
        return rejections() >= 3;
    }));
    std::lock_guard<std::mutex> g(slowdns::mutex);
    EXPECT_GE(slowdns::asked, 3);
    EXPECT_EQ(slowdns::askedOnRealtimeThread, 0);
}

TEST_F(ManagerFixture, AnUnansweredRegistrationIsGivenUpBeforeTheNext)
{
    // Nothing comes back from the registrar; refresh 2 s renews every second.
    std::mutex m;
    std::map<uint16_t, int> regreqBySource;
    m_link->setFilterBtoA([&](const uint8_t* data, size_t len) {
        const iax2::FrameView v = iax2::decodeFrame(data, len);
        if (v.kind == iax2::FrameKind::Full && v.type == iax2::ftype::Iax &&
            v.subclass == iax2::cmd::RegReq) {
            std::lock_guard<std::mutex> g(m);
            ++regreqBySource[v.scallno];
        }
        return iax2::LinkVerdict::Drop;
    });
    SetMetaData(0, "iax_reg_user", "line");
    SetMetaData(0, "iax_reg_host", "127.0.0.1:" + std::to_string(kCallerPort));
    SetMetaData(0, "iax_reg_refresh", "2");
    ASSERT_EQ(iaxp_initialize(), 0);
    ASSERT_TRUE(pollFor([&] {
        std::lock_guard<std::mutex> g(m);
        return regreqBySource.size() >= 3;
    }));
    // Only the newest registration still sends: the older ones stopped once replaced.
    std::map<uint16_t, int> before;
    {
        std::lock_guard<std::mutex> g(m);
        before = regreqBySource;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    ASSERT_EQ(iaxp_shutdown(), 1);
    m_link->setFilterBtoA(nullptr);
    std::lock_guard<std::mutex> g(m);
    int stillSending = 0;
    for (auto& [source, count] : regreqBySource)
        if (before.count(source) && count > before[source])
            ++stillSending;
    EXPECT_LE(stillSending, 1);
}

// ---- Touch-tone macros

class MacroFixture : public ManagerFixture {
protected:
    void SetUp() override
    {
        ManagerFixture::SetUp();
        m_host->scriptCommand("play", true);
        SetMetaData(0, "iax_dtmf_macro_5", "play [self]");
        SetMetaData(0, "iax_control_number", "777");
    }
    // Starts the lines and calls the control number: the call, answered, and its line's player (null,
    // with a failure, when the call was not answered).
    iaxline* callControlNumber(iax_session*& s)
    {
        EXPECT_EQ(iaxp_initialize(), 0);
        s = call("", "777");
        if (!waitEvent(IAX_EVENT_ANSWER, s)) {
            ADD_FAILURE() << "the call to the control number was not answered";
            return nullptr;
        }
        return linePlayer(0);
    }
    int playCommands()
    {
        int n = 0;
        for (auto& c : m_host->commands())
            n += c.line.rfind("play", 0) == 0;
        return n;
    }
    // The first 0.2 s of the side-tone ring.
    std::vector<float> firstTone(iaxline* p, double seconds = 0.2)
    {
        const uint32_t frames = uint32_t(seconds * 44100);
        // The tone is written as it plays: wait until its first `seconds` are in the ring.
        pollFor([&] { return p->SideToneRingBuffer->EndTime() >= int64_t(frames); });
        uint32_t size = 0;
        AudioBufferList* l = allocateAudioBufferList(frames, 1, 4, &size);
        std::vector<float> out;
        if (p->SideToneRingBuffer->Fetch(l, frames, 0) == kAudioRingBufferError_OK)
            out.assign(ablChannel(l, 0), ablChannel(l, 0) + frames);
        freeLockedBlock(l, size);
        return out;
    }
};

TEST_F(MacroFixture, AMacroRunsForItsLineWithStartAndSuccessTones)
{
    iax_session* s = nullptr;
    iaxline* p = callControlNumber(s);
    ASSERT_NE(p, nullptr);
    iax_send_dtmf(s, '5');
    ASSERT_TRUE(pollFor([&] { return playCommands() == 1; }));
    EXPECT_EQ(m_host->commands().back().line, "play " + std::to_string(p->pNum));
    EXPECT_EQ(m_host->commands().back().uid, p->UID);
    // No feed plays the tones here: the start tone stays in the ring, the success tone is skipped after
    // its bounded wait.
    const auto tone = firstTone(p);
    ASSERT_FALSE(tone.empty());
    EXPECT_GT(toneShare(tone, 880, 44100), 0.8);
    EXPECT_TRUE(pollFor([] { return TaskItem::liveCount() == 0 || (hostHousekeeping(), false); }));
}

int processThreads()
{
    FILE* f = std::fopen("/proc/self/status", "r");
    if (!f)
        return -1;
    char row[256];
    int threads = -1;
    while (std::fgets(row, sizeof row, f))
        if (std::sscanf(row, "Threads: %d", &threads) == 1)
            break;
    std::fclose(f);
    return threads;
}

// A caller floods the control number with digits: the line runs one macro task at a time and keeps a few
// digits waiting, so the process keeps its thread count, and the first macros still run in the order
// dialled. Characters that are no touch-tone keys run nothing, even with a macro under their name.
TEST_F(MacroFixture, ATouchToneFloodKeepsOneTaskALineAndTheMacroOrder)
{
    for (char d : {'1', '2', '3', 'e'})
        SetMetaData(0, std::string("iax_dtmf_macro_") + d, std::string("play ") + d);
    ASSERT_EQ(iaxp_initialize(), 0);
    m_host->startMixer(); // the feed plays the tones out, at the pace of a server
    m_host->startHousekeeping();
    iax_session* s = call("", "777");
    ASSERT_NE(waitEvent(IAX_EVENT_ANSWER, s), nullptr);
    ASSERT_TRUE(pollFor([] { return TaskItem::liveCount() == 0; }));
    const int before = processThreads();
    ASSERT_GT(before, 0);
    // Tones at their real length: each macro holds its task for several tenths of a second.
    setHostTimeScale(1.0);
    for (char d : {'e', '!', '1', '2', '3'})
        iax_send_dtmf(s, d);
    int most = before;
    // A digit goes only on a call still up: should the call end during the flood, the session is the
    // caller engine's to free.
    for (int i = 0; i < 1500; ++i) {
        if (i % 20 == 0) {
            pump();
            most = std::max(most, processThreads());
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        if (!callUp(s))
            break;
        iax_send_dtmf(s, '#');
    }
    ASSERT_TRUE(callUp(s)) << "the call ended during the flood";
    EXPECT_TRUE(pollFor([&] {
        pump();
        most = std::max(most, processThreads());
        return serverLogHas("IAX: Touch-tone digits dropped - line 0 still runs its macros.");
    }));
    EXPECT_TRUE(pollFor(
        [&] {
            pump();
            most = std::max(most, processThreads());
            return TaskItem::liveCount() == 0;
        },
        60));
    EXPECT_LE(most, before + 4);
    std::vector<std::string> played;
    for (auto& c : m_host->commands())
        played.push_back(c.line);
    EXPECT_EQ(played, (std::vector<std::string>{"play 1", "play 2", "play 3"}));
    // The server is whole and the caller still on its line; the next digit runs again.
    EXPECT_TRUE(iaxp_running());
    EXPECT_EQ(m_host->command("stat"), "iaxPhone=Enabled");
    pump();
    ASSERT_TRUE(callUp(s)) << "the call ended after the flood";
    iax_send_dtmf(s, '2');
    EXPECT_TRUE(pollFor([&] { return playCommands() == 4; }));
    EXPECT_EQ(m_host->commands().back().line, "play 2");
    std::lock_guard<std::mutex> g(iaxMutex);
    EXPECT_NE(iaxlines[0].session, nullptr);
}

TEST_F(MacroFixture, AMacroThatUnloadsItsPlayerLeavesNoToneBehind)
{
    // The host's "unload N" destroys player N at once, as the server's unload does.
    m_host->registerOperatorCommands();
    SetMetaData(0, "iax_dtmf_macro_5", "unload [self]");
    iax_session* s = nullptr;
    ASSERT_NE(callControlNumber(s), nullptr);
    const int num = linePlayer(0)->pNum;
    iax_send_dtmf(s, '5');
    ASSERT_TRUE(pollFor([&] {
        pLocks[num].readLock(true);
        const bool gone = pList[num] == nullptr;
        pLocks[num].readUnlock();
        return gone;
    }));
    // The task ends without writing its success tone anywhere (the sanitizers would see a write to the
    // destroyed player); the caller was hung up on with the player.
    EXPECT_TRUE(pollFor([] {
        hostHousekeeping();
        return TaskItem::liveCount() == 0;
    }));
    ASSERT_NE(waitEvent(IAX_EVENT_HANGUP, s), nullptr);
    m_calls.clear();
    EXPECT_TRUE(lineFree(0));
}

TEST_F(MacroFixture, ADigitWithoutMacroPlaysTheFailureTone)
{
    iax_session* s = nullptr;
    iaxline* p = callControlNumber(s);
    ASSERT_NE(p, nullptr);
    iax_send_dtmf(s, '9');
    ASSERT_TRUE(pollFor([&] { return p->SideToneRingBuffer->EndTime() > 0; }));
    EXPECT_GT(toneShare(firstTone(p, 0.3), 440, 44100), 0.8);
    EXPECT_EQ(playCommands(), 0);
}

TEST_F(MacroFixture, OtherNumbersAndAnEmptyControlNumberRunNothing)
{
    SetMetaData(0, "iax_control_number", "");
    ASSERT_EQ(iaxp_initialize(), 0);
    iax_session* s = call("", ""); // no called number: empty, like the control number
    ASSERT_NE(waitEvent(IAX_EVENT_ANSWER, s), nullptr);
    iax_send_dtmf(s, '5');
    iax_session* t = call("", "123");
    ASSERT_NE(waitEvent(IAX_EVENT_ANSWER, t), nullptr);
    iax_send_dtmf(t, '5');
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(playCommands(), 0);
}

TEST_F(MacroFixture, DigitsBeforeAuthorisationRunNothing)
{
    SetMetaData(0, "iax_auth_user", "studio");
    SetMetaData(0, "iax_auth_pw", "s3cret");
    ASSERT_EQ(iaxp_initialize(), 0);
    // Without a password the caller's library leaves the challenge to the application: the caller sends
    // digits instead of answering it.
    iax_session* s = call("", "777");
    ASSERT_NE(waitEvent(IAX_EVENT_AUTHRQ, s), nullptr);
    iax_send_dtmf(s, '5');
    iax_send_dtmf(s, '5');
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(playCommands(), 0);
}

// The line stays taken while its load task runs: a caller landing on it in that time would be answered
// by (or hung up with) the first caller's load. The caller hangs up before its player exists, or once the
// player holds the line but before the task answers.
class HangUpDuringLoad : public ManagerFixture, public ::testing::WithParamInterface<bool> {};

TEST_P(HangUpDuringLoad, FreesTheLineForTheNextCaller)
{
    const bool playerMadeFirst = GetParam();
    // The first load waits until the test lets it go.
    const auto gate = holdFirstLoad(playerMadeFirst);
    SetMetaData(0, "iax_max_lines", "1");
    ASSERT_EQ(iaxp_initialize(), 0);
    iax_session* a = call("", "100");
    ASSERT_NE(waitEvent(IAX_EVENT_RINGA, a), nullptr);
    if (playerMadeFirst) {
        ASSERT_TRUE(pollFor([&] { return linePlayer(0) != nullptr; }));
    }
    hangup(a);
    EXPECT_TRUE(pollFor([&] {
        std::lock_guard<std::mutex> g(iaxMutex);
        return iaxlines[0].session == nullptr;
    }));
    // While the load runs the line is not free: a caller now is turned away, not left to that load.
    EXPECT_FALSE(lineFree(0));
    iax_session* early = call("", "100");
    const Ev* r = waitEvent(IAX_EVENT_REJECT, early);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->cause, "All lines are busy!");
    gate->release();
    // The late player is removed and the line is free again.
    EXPECT_TRUE(pollFor([&] {
        hostHousekeeping();
        return lineFree(0) && qxtest::noPlayerLoaded();
    }));
    iax_session* b = call("", "100");
    ASSERT_NE(waitEvent(IAX_EVENT_ANSWER, b), nullptr);
    ASSERT_NE(linePlayer(0), nullptr);
    {
        std::lock_guard<std::mutex> g(iaxMutex);
        EXPECT_EQ(iaxlines[0].session != nullptr, true);
        EXPECT_EQ(iaxlines[0].feed, 1);
    }
    // The caller stays on: nothing of the first load hangs it up.
    pump();
    for (const Ev& e : m_events)
        EXPECT_FALSE(e.session == b && e.type == IAX_EVENT_HANGUP);
}

INSTANTIATE_TEST_SUITE_P(ManagerFixture, HangUpDuringLoad, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "PlayerMade" : "PlayerNotYetMade"; });

// "iaxinit" while the player of a caller who already hung up still loads: the lines are still taken by that
// load ("IAX lines busy"), so it ends on its own line and removes the player instead of leaving it in its
// slot beside the next caller's; once it has, the lines start anew and answer the next caller.
TEST_F(ManagerFixture, ARestartWaitsForALoadAndLeavesNoPlayerBehind)
{
    const auto gate = holdFirstLoad(false);
    registerIaxCommands();
    m_host->startHousekeeping();
    SetMetaData(0, "iax_max_lines", "1");
    ASSERT_EQ(iaxp_initialize(), 0);
    iax_session* a = call("", "100");
    ASSERT_NE(waitEvent(IAX_EVENT_RINGA, a), nullptr);
    hangup(a);
    ASSERT_TRUE(pollFor([&] {
        std::lock_guard<std::mutex> g(iaxMutex);
        return !iaxlines[0].session;
    }));
    EXPECT_EQ(m_host->command("iaxinit"), "IAX lines busy");
    EXPECT_TRUE(iaxp_running());
    gate->release();
    EXPECT_TRUE(
        pollFor([&] { return TaskItem::liveCount() == 0 && lineFree(0) && qxtest::noPlayerLoaded(); }));
    // The lines start anew on a link of their own, which a second caller reaches.
    iax2::MemoryLink link(iax2::loopbackAddress(kCallerPort + 20), iax2::loopbackAddress(kServerPort + 20));
    auto serverEnd = std::make_shared<std::unique_ptr<iax2::Transport>>(link.takeB());
    iaxp_setTransportFactory([serverEnd](int) { return std::move(*serverEnd); });
    iax_engine* caller = iax_engine_new();
    iax_set_timers(caller, timers());
    ASSERT_EQ(iax_init_transport(caller, link.takeA()), kCallerPort + 20);
    EXPECT_EQ(m_host->command("iaxinit"), "IAX lines started");
    iax_session* c = iax_session_new(caller);
    const std::string to = "127.0.0.1:" + std::to_string(kServerPort + 20) + "/100";
    ASSERT_EQ(iax_call(c, "5550001", "Bo", to.c_str(), nullptr, 0, 0x4, 0x4, 1), 0);
    std::vector<int> seen;
    auto pumpSecond = [&] {
        while (iax_event* e = iax_get_event(caller, 0)) {
            if (e->session == c)
                seen.push_back(e->etype);
            iax_event_free(e);
        }
    };
    auto has = [&](int type) { return std::find(seen.begin(), seen.end(), type) != seen.end(); };
    EXPECT_TRUE(pollFor([&] {
        pumpSecond();
        return has(IAX_EVENT_ANSWER) && linePlayer(0) != nullptr;
    }));
    pumpSecond();
    EXPECT_FALSE(has(IAX_EVENT_HANGUP));
    iax_hangup(c, "bye");
    EXPECT_TRUE(pollFor([&] {
        pumpSecond();
        return lineFree(0);
    }));
    ASSERT_TRUE(pollFor([] { return iaxp_shutdown() == 1; }));
    iax_engine_free(caller);
}

} // namespace

namespace {

// NEWs with random elements (random types, lengths and bytes beside random texts, formats and rate codes)
// from a raw peer: the manager answers or turns each away and stays whole (the sanitizers watch).
TEST_F(ManagerFixture, RandomNewElementsAreHandled)
{
    auto link = std::make_shared<iax2::MemoryLink>(iax2::loopbackAddress(kCallerPort + 10),
                                                   iax2::loopbackAddress(kServerPort + 10));
    auto serverEnd = std::make_shared<std::unique_ptr<iax2::Transport>>(link->takeB());
    iaxp_setTransportFactory([serverEnd](int) { return std::move(*serverEnd); });
    SetMetaData(0, "iax_control_number", "");
    ASSERT_EQ(iaxp_initialize(), 0);
    iax2test::TestPeer peer(link->takeA(), iax2::loopbackAddress(kServerPort + 10));
    std::srand(777);
    for (int call = 0; call < 200; ++call) {
        peer.callno = uint16_t(1000 + call);
        peer.remoteCallno = 0;
        peer.oseqno = 0;
        peer.iseqno = 0;
        std::vector<uint8_t> ies;
        const int count = std::rand() % 12;
        for (int i = 0; i < count; ++i) {
            const uint8_t type =
                std::rand() % 3 == 0 ? uint8_t(std::rand()) : uint8_t(1 + std::rand() % 0x2B);
            const int length = std::rand() % 64;
            if (ies.size() + 2 + size_t(length) > 1000)
                break;
            ies.push_back(type);
            ies.push_back(uint8_t(length));
            for (int b = 0; b < length; ++b)
                ies.push_back(uint8_t(std::rand() % 4 == 0 ? std::rand() % 32 : std::rand()));
        }
        peer.send(iax2::ftype::Iax, iax2::cmd::New, ies);
        while (peer.next(1)) {
        }
    }
    EXPECT_TRUE(iaxp_running());
    // Caller texts from the elements hold no control characters.
    for (int line = 0; line < 2; ++line) {
        char id[600];
        ASSERT_EQ(iaxp_get_callerid(line, id, sizeof id), 1);
        for (const char* c = id; *c; ++c)
            EXPECT_GE(static_cast<unsigned char>(*c), 0x20);
    }
}

} // namespace
