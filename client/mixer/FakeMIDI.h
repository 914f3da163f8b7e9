#pragma once

// A MIDI system in memory for tests and demonstrations: named sources and destinations, input pushed
// from whatever thread calls push(), and every message sent recorded. install() makes every new
// MIDIport use it until the returned handle is dropped.
#include "client/mixer/MIDIport.h"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

class FakeMIDISystem : public std::enable_shared_from_this<FakeMIDISystem> {
public:
    using Message = std::vector<quint8>;

    // Installs a new fake as the backend of new ports; uninstalls it when the last handle goes.
    static std::shared_ptr<FakeMIDISystem> install();
    ~FakeMIDISystem();

    quint32 addSource(const QString& name);
    quint32 addDestination(const QString& name);

    // Hands one message to the connected port on the calling thread; false when no port listens.
    bool push(const Message& bytes, double deltaSeconds = 0.01);
    bool listening() const;
    int openPorts() const;

    std::vector<Message> sent() const;
    void clearSent();
    // Waits (on a condition, not a sleep) until the sent messages satisfy `pred`.
    bool waitForSent(const std::function<bool(const std::vector<Message>&)>& pred, int timeoutMs = 10000) const;
    // Called, outside the lock, for every message sent (benchmarks).
    void setSendHook(std::function<void(const Message&)> hook);

private:
    friend class FakeMIDIBackend;
    FakeMIDISystem() = default;

    mutable std::mutex m_lock;
    mutable std::condition_variable m_changed;
    QList<MIDIEndpoint> m_sources, m_destinations;
    std::vector<Message> m_sent;
    std::function<void(const Message&)> m_hook;
    // The connected input; push() holds m_inputLock while it runs, close() takes it.
    std::mutex m_inputLock;
    MIDIBackend::Input m_input;
    int m_openPorts = 0;
};
