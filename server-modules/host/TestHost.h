#pragma once

// A host that tests drive: mixer cycles on demand or on a real-time thread, scripted command results,
// client commands over a socket pair, and a simple player kind ("test://") that plays a constant level.

#include "server-modules/host/HostServices.h"
#include "server-modules/host/QxPlayer.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class TestPlayer : public QxPlayer {
public:
    TestPlayer(int number, float level);
    ~TestPlayer() override;

    AUManager* getAUManager(uint8_t bus) override;
    void start() override;
    void stop() override;
    void skipback() override {}
    void skipahead() override {}
    void volChange(float value) override { storeVolume(value); }
    void balChange(float value) override { storeBalance(value); }
    void busChange(uint32_t mask) override { storeBus(mask); }
    void setPosition(float seconds) override;
    void setStatus(uint32_t bits) override { storeStatus(bits); }
    void setFeed(uint32_t bus, float value) override { storeFeed(bus, value, feedVolume); }
    OSStatus renderIntoMixer(void* mixer, uint32_t* busMask, AudioUnitRenderActionFlags* flags,
                             const AudioTimeStamp* timeStamp, uint32_t frames, AudioBufferList* buffers,
                             uint8_t* pass) override;

    // Audio is ready: ask the mixer to connect this player.
    void ready() { requestConnection(); }

    float level;
    float feedVolume = 1.0f;
    // The chains getAUManager hands out for buses 0 and 1 (owned by the test).
    AUManager* chains[2] = {nullptr, nullptr};
    // A second pass in each cycle onto these buses (0 = none).
    uint32_t secondPassBuses = 0;
    std::atomic<uint32_t> renders{0};
};

class TestHost {
public:
    struct CommandRecord {
        std::string line;
        uint32_t uid;
        uint32_t context;
        int socket;
    };

    explicit TestHost(double rate = 44100, uint32_t frames = 512, double timeScale = 0.01);
    ~TestHost();
    TestHost(const TestHost&) = delete;
    TestHost& operator=(const TestHost&) = delete;

    // Runs n mixer cycles on the calling thread: the connection handshake, the players' passes, the bus
    // sums into BusBuffer and the master time.
    void runCycles(int n);
    // Runs cycles on a real-time thread at the mixer's pace; stopMixer ends it and, with no mixer left,
    // the host clears every `connected` flag itself.
    void startMixer();
    void stopMixer();
    int64_t sampleTime() const { return m_sampleTime.load(); }

    // What the server's main loop does between commands: housekeeping (players marked for deletion go,
    // finished tasks are destroyed, overdue ones cancelled) every `seconds` of real time, on a thread of
    // its own until stopHousekeeping or the host's end.
    void startHousekeeping(double seconds = 0.02);
    void stopHousekeeping();

    // One channel of a bus as the last mixer cycle summed it; safe while the mixer thread runs.
    std::vector<float> mix(int bus, int channel);

    // The operator's commands on players, as the server runs them: "play N" starts player N, "stop N"
    // stops it, "unload N" takes it out of its slot and the play list and destroys it at once.
    void registerOperatorCommands();

    // Commands whose result the test chooses; each call is recorded. newUid >= 0 becomes the current UID.
    void scriptCommand(const std::string& word, bool result, int64_t newUid = -1,
                       const std::string& reply = {});
    std::vector<CommandRecord> commands();

    // Runs a client command on a socket pair and returns the reply as a client reads it: everything up to
    // the prompt "\nqxs>". The current UID carries from one call to the next, as on one connection.
    std::string command(const std::string& line, uint32_t senderId = 0);

    // The notices queued since the last call.
    std::vector<NoticeRecord> notices() { return Notifier.take(); }

    static float busSample(int bus, int channel, uint32_t frame);

private:
    void cycle();

    uint32_t m_frames;
    AudioBufferList* m_playerBuffer = nullptr;
    uint32_t m_playerBufferSize = 0;
    std::atomic<int64_t> m_sampleTime{0};
    std::thread m_mixer;
    std::atomic<bool> m_mixerStop{false};
    std::thread m_housekeeper;
    std::mutex m_housekeeperMutex;
    std::condition_variable m_housekeeperCond;
    bool m_housekeeperStop = false;
    std::mutex m_mixMutex;
    std::vector<std::vector<float>> m_lastMix; // 2 * kBusCount channels of the last cycle
    std::mutex m_recordMutex;
    std::vector<CommandRecord> m_commands;
    uint32_t m_connectionUid = 0;
    uint32_t m_connectionContext = 0;
};
