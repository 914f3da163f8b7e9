#pragma once

// The fake qxserver: a real TCP server on 127.0.0.1 that speaks the control protocol.
//
// Every connection gets the greeting followed by "\nqxs>", then exactly one reply per received line, in
// order, each ended by "\nqxs>" (an empty reply is "\nqxs>" alone). "sender xxxxxxxx" lines declare the
// source of the connection's later commands and get an empty reply; "notify" subscribes the connection to
// notice packets; "vuon"/"vuoff" switch its level notices. Every other line is carried out on the server's
// state (FakeState), which answers the poll commands and queries and changes as the server would, pushing the
// notices the change causes (before the reply) with the connection's declared sender echoed.
//
// Tests can script replies (whole or as raw chunks), hold replies, push any notice or bytes, close either
// connection and read every received line with its connection and declared sender.
//
// The network side runs on its own threads (one accept thread, one reader thread per connection), so the
// fake keeps answering while a test's main thread is blocked waiting for a reply.

#include "tests/fakeserver/FakeState.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qxfake {

struct ReceivedLine {
    int connection = 0;
    std::string line;    // without the "\n" (and without a trailing "\r")
    uint32_t sender = 0; // the source declared on that connection when the line came, 0 none;
                         // for a "sender" line, the source it declares
};

class FakeServer {
public:
    FakeServer(); // starts with the demo state (FakeState::demo())
    explicit FakeServer(FakeState initial);
    ~FakeServer(); // stops, closes everything, joins threads

    FakeServer(const FakeServer&) = delete;
    FakeServer& operator=(const FakeServer&) = delete;

    // Listens on 127.0.0.1 at `port` (0 = ephemeral). False when the port cannot be bound or the server
    // already listens.
    bool listen(uint16_t port = 0);
    uint16_t port() const;
    // Closes the listener and every connection and joins all threads. Safe to call more than once.
    void stop();

    void setGreeting(std::string text); // sent on every new connection, followed by "\nqxs>"

    // One-shot scripted replies, used in the order they were scripted. A line equal to `command`, or starting
    // with `command` + " ", takes the first unused script for it instead of being carried out (the state does
    // not change). `command` may end in "\n"; that is ignored.
    void scriptReply(const std::string& command, const std::string& body); // body + "\nqxs>"
    // The whole raw reply bytes (the prompt included, if any) written as separate writes, gapMs apart.
    void scriptChunks(const std::string& command, std::vector<std::string> rawChunks, int gapMs = 5);
    size_t pendingScripts() const;

    // While held, replies (of every connection) are kept; releasing writes all kept replies in order.
    // Notices are never held.
    void holdReplies(bool hold);
    size_t heldReplies() const;

    // A notice packet 0x00, type, 16-bit big-endian length, payload, to every connection that sent "notify".
    void pushNotice(int8_t type, const std::string& payload);
    // Any bytes on one connection. False when the connection is not live.
    bool pushRaw(int connection, const std::string& bytes);

    // While paused, the server reads nothing more from that connection, so the client's writes back up
    // until its socket is full. False when the connection is not live.
    bool pauseReading(int connection, bool pause);

    void closeConnection(int connection); // the server closes it (both directions)
    void closeAll();

    std::vector<int> connections() const;    // live connection ids, in accept order (from 1, never reused)
    std::vector<int> subscribers() const;    // live connections that sent "notify"
    size_t acceptedCount() const;            // connections accepted since listen(), live or not
    uint32_t senderOf(int connection) const; // the source declared last on that connection, 0 none

    std::vector<ReceivedLine> received() const;
    std::vector<std::string> receivedLines(int connection = 0) const; // texts only; 0 = every connection
    void clearReceived();
    // Waits until some line received since the last clearReceived() (also before this call) satisfies `pred`.
    // A line is recorded before its reply is written.
    bool waitForLine(const std::function<bool(const ReceivedLine&)>& pred, int timeoutMs = 10000) const;
    bool waitForLine(const std::string& text, int timeoutMs = 10000) const;
    // Waits until at least `count` connections are live.
    bool waitForConnections(size_t count, int timeoutMs = 10000) const;
    // Waits until at least `count` live connections have sent "notify".
    bool waitForSubscribers(size_t count, int timeoutMs = 10000) const;

    // The state the poll commands answer from. Change it only while holding stateLock(), or through
    // withState(), which runs `fn(state)` under the lock and gives back its result.
    FakeState& state();
    std::mutex& stateLock();
    template <class Fn> auto withState(Fn&& fn)
    {
        std::lock_guard<std::mutex> lock(m_stateLock);
        return fn(m_state);
    }

    // Live play for the stand-alone program: every `intervalMs` the positions of playing players advance,
    // "setPosition" notices go to subscribers, level notices to connections that sent "vuon", and a player
    // whose item has played to its end finishes it. 0 stops the clock. Tests don't need it.
    void startClock(int intervalMs);

    // "iaxstream" answers "[session begin]" and then carries the tunnel's datagrams to and from the IAX2
    // end at 127.0.0.1:port (0: the frames are read and dropped).
    void setIaxStreamPort(uint16_t port);

    // Whether received lines are recorded (on by default; the long-running program turns it off).
    void setRecording(bool on);

    // Receives one line per connection event and received line (for the program's --verbose).
    void setLog(std::function<void(const std::string&)> log);
    // Also appends those lines to this file (the settings' "file_log", which "attach tail -f" follows).
    void setLogFile(std::string path);

private:
    struct Connection;
    struct Script {
        std::string command;
        std::vector<std::string> chunks;
        int gapMs = 0;
    };

    void acceptLoop();
    void readLoop(std::shared_ptr<Connection> conn);
    // True when the line turned the connection into an IAX tunnel ("iaxstream").
    bool handleLine(const std::shared_ptr<Connection>& conn, std::string line);
    bool takeScript(const std::string& line, Script& out);
    void sendReply(const std::shared_ptr<Connection>& conn, std::vector<std::string> chunks, int gapMs);
    void writeChunks(const std::shared_ptr<Connection>& conn, const std::vector<std::string>& chunks,
                     int gapMs);
    void broadcast(const std::vector<Notice>& notices);
    std::shared_ptr<Connection> find(int connection) const;
    std::vector<std::shared_ptr<Connection>> liveConnections() const;
    void reapFinished();
    void clockLoop(int intervalMs);
    void log(const std::string& text);
    // "attach tail -f -n N path": the last N lines of the server's own log, then what it gains, until the
    // client shuts its side (then the prompt). Another path gets an error line.
    void attach(const std::shared_ptr<Connection>& conn, const std::string& line);
    void followAttached(const std::shared_ptr<Connection>& conn);

    FakeState m_state;
    mutable std::mutex m_stateLock;

    mutable std::mutex m_lock; // connections, scripts, greeting, listener
    mutable std::condition_variable m_changed;
    std::vector<std::shared_ptr<Connection>> m_connections;
    std::deque<Script> m_scripts;
    std::string m_greeting;
    int m_listenFd = -1;
    int m_wakePipe[2] = {-1, -1};
    uint16_t m_port = 0;
    int m_nextId = 1;
    bool m_stopping = false;
    std::thread m_acceptThread;

    std::atomic<bool> m_hold{false};
    std::atomic<bool> m_recording{true};
    std::atomic<uint16_t> m_iaxStreamPort{0};

    mutable std::mutex m_receivedLock;
    mutable std::condition_variable m_receivedChanged;
    std::vector<ReceivedLine> m_received;

    std::mutex m_clockLock;
    std::condition_variable m_clockWake;
    int m_clockInterval = 0;
    std::thread m_clockThread;

    std::mutex m_logLock;
    std::function<void(const std::string&)> m_log;
    std::string m_logFile;
};

} // namespace qxfake
