/*
 * Plays the mixer's part for tests. A player posted as requested in its slot is connected by the
 * next cycle, rendered into one scratch buffer, summed into the bus channels and then published as
 * the last mix, the bus ring and a master time. Cycles run on the caller's thread or on the mixer
 * thread, but never on both at once, because the scratch buffer and BusBuffer are used without a
 * lock. Operator and scripted commands reach the same players through the command table, with the
 * slot locks keeping a player alive while it is used.
 */
#include "server-modules/host/TestHost.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <sys/socket.h>
#include <unistd.h>

TestPlayer::TestPlayer(int number, float lvl) : level(lvl)
{
    UID = 0;
    type = "test";
    status.store(status_standby);
    position = 0;
    fade = 0;
    fadeTime = 0;
    next = -1;
    segout = 0;
    bufftime = 0;
    pNum = number;
    balance = 0;
    volume = 1;
    bus_assignment = bus_main;
    FeedBus = 2;
    connected.store(0);
    disconnect.store(0);
    Managed = 0;
    endTime = 0;
}

TestPlayer::~TestPlayer()
{
    // Has to happen in this destructor, not in the base: until the mixer lets go it may still call
    // renderIntoMixer, which exists only while the TestPlayer part does.
    disconnectFromMixer();
}

AUManager* TestPlayer::getAUManager(uint8_t bus)
{
    return bus < 2 ? chains[bus] : nullptr;
}

void TestPlayer::start()
{
    status.fetch_and(~uint32_t(status_finished));
    status.fetch_or(status_playing);
    sendStatusNotice();
    sendFloatNotice(notice_position, 0.0f);
}

void TestPlayer::stop()
{
    status.fetch_and(~uint32_t(status_playing | status_logged));
    segout = -1;
    sendStatusNotice();
}

void TestPlayer::setPosition(float seconds)
{
    position = seconds;
}

OSStatus TestPlayer::renderIntoMixer(void*, uint32_t* busMask, AudioUnitRenderActionFlags* flags,
                                     const AudioTimeStamp*, uint32_t frames, AudioBufferList* buffers,
                                     uint8_t* pass)
{
    renders.fetch_add(1, std::memory_order_relaxed);
    // `pass` works both ways: 1 on entry marks the second call, and 1 on return asks for it. With
    // secondPassBuses 0x2, the first call goes to bus_assignment and returns 1, the second goes to
    // mask 0x2 and returns 0.
    const bool second = *pass == 1;
    *busMask = second ? secondPassBuses : bus_assignment;
    if (!(status.load(std::memory_order_relaxed) & status_playing)) {
        *flags |= kAudioUnitRenderAction_OutputIsSilence;
        *pass = 0;
        return noErr;
    }
    const float v = level * volume;
    for (uint32_t c = 0; c < buffers->mNumberBuffers; ++c) {
        float* d = ablChannel(buffers, c);
        for (uint32_t i = 0; i < frames; ++i)
            d[i] = v;
    }
    *pass = (!second && secondPassBuses) ? 1 : 0;
    return noErr;
}

TestHost::TestHost(double rate, uint32_t frames, double timeScale) : m_frames(frames)
{
    setHostTimeScale(timeScale);
    // Metadata, notices and logs outlive a single host, so what an earlier test left is dropped
    // before this one starts.
    resetMetaData();
    Notifier.take();
    ServerLoger.clear();
    ProgramLoger.clear();
    hostInit(rate, frames);
    m_playerBuffer = allocateAudioBufferList(frames, 2, 4, &m_playerBufferSize);
    registerPlayerKind("test://", [](int n, const char*) -> QxPlayer* { return new TestPlayer(n, 0.25f); });
}

TestHost::~TestHost()
{
    // Both threads end first, since they work on the players and buffers that are released below.
    stopHousekeeping();
    stopMixer();
    // Players left in the slots are the test's to end; delete them while the host still stands.
    for (int n = 0; n < kMaxPlayers; ++n) {
        delete pList[n];
        pList[n] = nullptr;
    }
    hostShutdown();
    clearPlayerKinds();
    freeLockedBlock(m_playerBuffer, m_playerBufferSize);
    setHostTimeScale(1.0);
}

void TestHost::runCycles(int n)
{
    for (int i = 0; i < n; ++i)
        cycle();
}

void TestHost::cycle()
{
    // Handshake: let go of players that asked to leave, connect the requested ones.
    bool released = false;
    for (int n = 0; n < kMaxPlayers; ++n) {
        QxPlayer* c = sourceList[n].connected.load();
        if (c && c->disconnect.load()) {
            // The slot is emptied before `connected` drops to 0, because from then on the player's
            // owner may destroy it. Clearing `c` also keeps the code below from touching it and
            // lets a waiting request take the slot in this same cycle.
            sourceList[n].connected.store(nullptr);
            c->connected.store(0);
            released = true;
            c = nullptr;
        }
        QxPlayer* r = sourceList[n].requested.load();
        if (r && r != c && !r->disconnect.load()) {
            if (c)
                c->connected.store(0);
            sourceList[n].connected.store(r);
            r->connected.store(1);
            // Removes the request only if it is still this player; a newer one posted meanwhile
            // stays for the next cycle.
            sourceList[n].requested.compare_exchange_strong(r, nullptr);
        }
    }
    if (released) {
        // The mixer never waits for the push mutex; a waiter that misses this wake-up looks again after
        // its bounded wait.
        if (pushMutex.try_lock())
            pushMutex.unlock();
        pushSemaphore.notify_all();
    }

    // The passes below add to the buses, so each cycle has to begin from silence.
    for (uint32_t c = 0; c < BusBuffer->mNumberBuffers; ++c)
        std::memset(BusBuffer->mBuffers[c].mData, 0, m_frames * 4);
    AudioTimeStamp ts;
    ts.mSampleTime = double(m_sampleTime.load());
    ts.mFlags = kAudioTimeStampSampleTimeValid;
    for (int n = 0; n < kMaxPlayers; ++n) {
        QxPlayer* p = sourceList[n].connected.load();
        if (!p)
            continue;
        uint8_t pass = 0;
        // A player gets at most two calls per cycle, the second only when it left `pass` at 1.
        for (int call = 0; call < 2; ++call) {
            uint32_t mask = 0;
            AudioUnitRenderActionFlags flags = 0;
            const OSStatus s = p->renderIntoMixer(this, &mask, &flags, &ts, m_frames, m_playerBuffer, &pass);
            if (s == noErr && !(flags & kAudioUnitRenderAction_OutputIsSilence)) {
                // Bit n of the mask selects bus n, whose stereo pair is channels 2n and 2n + 1.
                // Mask 0x6 adds the player to buses 1 and 2, that is channels 2 to 5.
                for (int bus = 0; bus < kBusCount; ++bus) {
                    if (!(mask & (1u << bus)))
                        continue;
                    for (int ch = 0; ch < 2; ++ch) {
                        float* d = ablChannel(BusBuffer, uint32_t(2 * bus + ch));
                        const float* s2 = ablChannel(m_playerBuffer, uint32_t(ch));
                        for (uint32_t i = 0; i < m_frames; ++i)
                            d[i] += s2[i];
                    }
                }
            }
            if (pass != 1)
                break;
        }
    }
    {
        // mix() reads this copy under the same mutex, so it never sees BusBuffer half summed.
        std::lock_guard<std::mutex> g(m_mixMutex);
        m_lastMix.resize(BusBuffer->mNumberBuffers);
        for (uint32_t c = 0; c < BusBuffer->mNumberBuffers; ++c) {
            const float* d = ablChannel(BusBuffer, c);
            m_lastMix[c].assign(d, d + m_frames);
        }
    }
    BusRing->Store(BusBuffer, m_frames, m_sampleTime.load());
    // The entry is written before the index that points to it is published, so a reader following
    // mtIndex finds a finished time. After index 31 comes 0.
    const int next = (mtIndex.load() + 1) % 32;
    storeMasterTime(next, ts);
    mtIndex.store(next);
    // Advances last: the time stamp, the ring and the master time of this cycle all carry its
    // first frame.
    m_sampleTime.fetch_add(m_frames);
}

void TestHost::startMixer()
{
    if (m_mixer.joinable())
        return;
    m_mixerStop.store(false);
    mixerRunning.store(true);
    // 512 frames at 44100 Hz give a period of 11609977 ns.
    const auto period = std::chrono::nanoseconds(int64_t(1e9 * m_frames / coreRate));
    m_mixer = std::thread([this, period] {
        auto due = std::chrono::steady_clock::now();
        while (!m_mixerStop.load()) {
            cycle();
            // The due time grows from the start time and not from now, so one late cycle shortens
            // the next sleep instead of delaying all later ones.
            due += period;
            std::this_thread::sleep_until(due);
        }
    });
}

void TestHost::stopMixer()
{
    if (m_mixer.joinable()) {
        m_mixerStop.store(true);
        m_mixer.join();
    }
    mixerRunning.store(false);
    // With no mixer, nothing is connected any more.
    std::lock_guard<std::mutex> g(pushMutex);
    for (int n = 0; n < kMaxPlayers; ++n) {
        if (QxPlayer* c = sourceList[n].connected.exchange(nullptr))
            c->connected.store(0);
    }
    pushSemaphore.notify_all();
}

void TestHost::startHousekeeping(double seconds)
{
    if (m_housekeeper.joinable())
        return;
    {
        std::lock_guard<std::mutex> g(m_housekeeperMutex);
        m_housekeeperStop = false;
    }
    const auto period =
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(seconds));
    m_housekeeper = std::thread([this, period] {
        std::unique_lock<std::mutex> g(m_housekeeperMutex);
        while (!m_housekeeperStop) {
            // Housekeeping runs unlocked, so stopHousekeeping can set its flag meanwhile; the join
            // then waits for the current round to end.
            g.unlock();
            hostHousekeeping();
            g.lock();
            // The predicate ends the wait at once on a stop, even one set just before the wait
            // began.
            m_housekeeperCond.wait_for(g, period, [this] { return m_housekeeperStop; });
        }
    });
}

void TestHost::stopHousekeeping()
{
    if (!m_housekeeper.joinable())
        return;
    {
        std::lock_guard<std::mutex> g(m_housekeeperMutex);
        m_housekeeperStop = true;
    }
    m_housekeeperCond.notify_all();
    m_housekeeper.join();
}

std::vector<float> TestHost::mix(int bus, int channel)
{
    std::lock_guard<std::mutex> g(m_mixMutex);
    const size_t c = size_t(2 * bus + channel);
    // Bus 1, channel 1 is index 3. Before the first cycle m_lastMix is empty, so any request
    // returns an empty vector.
    if (bus < 0 || channel < 0 || channel > 1 || c >= m_lastMix.size())
        return {};
    return m_lastMix[c];
}

void TestHost::registerOperatorCommands()
{
    // Reads the number after the first word: "play 3" gives 3, and text behind the number is
    // ignored. A missing, non-numeric or out-of-range number gives -1, which makes the command
    // fail.
    auto playerNumber = [](const std::string& line) {
        const size_t at = line.find_first_not_of(" \t", line.find_first_of(" \t"));
        if (at == std::string::npos)
            return -1;
        char* end = nullptr;
        const long n = std::strtol(line.c_str() + at, &end, 10);
        return (end == line.c_str() + at || n < 0 || n >= kMaxPlayers) ? -1 : int(n);
    };
    auto onPlayer = [playerNumber](bool play) {
        return [playerNumber, play](int, const std::string& line, uint32_t&, uint32_t&) {
            const int n = playerNumber(line);
            if (n < 0)
                return false;
            // The read hold spans the whole use of the player, since "unload" needs the write hold
            // before it can take the player away.
            pLocks[n].readLock(true);
            QxPlayer* p = pList[n];
            if (p) {
                if (play)
                    p->start();
                else
                    p->stop();
            }
            pLocks[n].readUnlock();
            return p != nullptr;
        };
    };
    registerCommand("play", onPlayer(true));
    registerCommand("stop", onPlayer(false));
    registerCommand("unload", [playerNumber](int, const std::string& line, uint32_t&, uint32_t&) {
        const int n = playerNumber(line);
        if (n < 0)
            return false;
        pLocks[n].writeLock(true, "unload");
        QxPlayer* p = hostTakePlayer(n, "unload");
        pLocks[n].writeUnlock();
        // Deleted after the lock is released: the destructor waits for the mixer, and holding the
        // slot that long would block other users of it.
        delete p;
        return p != nullptr;
    });
}

void TestHost::scriptCommand(const std::string& word, bool result, int64_t newUid, const std::string& reply)
{
    registerCommand(word, [this, result, newUid, reply](int socket, const std::string& line, uint32_t& uid,
                                                        uint32_t& context) {
        {
            std::lock_guard<std::mutex> g(m_recordMutex);
            // Recorded before newUid is applied, so the record shows the UID the command was
            // called with.
            m_commands.push_back({line, uid, context, socket});
        }
        if (!reply.empty())
            my_send(socket, reply);
        if (newUid >= 0)
            uid = uint32_t(newUid);
        return result;
    });
}

std::vector<TestHost::CommandRecord> TestHost::commands()
{
    std::lock_guard<std::mutex> g(m_recordMutex);
    return m_commands;
}

std::string TestHost::command(const std::string& line, uint32_t senderId)
{
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0)
        return {};
    std::string received;
    // The reply is drained while the command runs; otherwise one larger than the socket's buffer
    // would block the writer for good.
    std::thread reader([&] {
        char buffer[4096];
        for (;;) {
            const ssize_t n = ::read(fds[1], buffer, sizeof buffer);
            if (n <= 0)
                break;
            received.append(buffer, size_t(n));
            // Tests the collected text and not the last read, so a prompt split over two reads is
            // still found.
            if (received.size() >= 5 && received.compare(received.size() - 5, 5, "\nqxs>") == 0)
                break;
        }
    });
    runClientCommand(fds[0], line, senderId, m_connectionUid, m_connectionContext);
    reader.join();
    ::close(fds[0]);
    ::close(fds[1]);
    if (received.size() >= 5)
        received.resize(received.size() - 5);
    return received;
}

float TestHost::busSample(int bus, int channel, uint32_t frame)
{
    // Reads BusBuffer with no lock or range check, so it belongs between runCycles calls; mix()
    // serves while the mixer thread runs.
    return ablChannel(BusBuffer, uint32_t(2 * bus + channel))[frame];
}
