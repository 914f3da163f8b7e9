/*
 * Stands in for the system's MIDI with lists and callbacks in memory. A new port gets a backend
 * from the installed factory; connecting a source stores the port's input callback in the shared
 * system, where push() calls it, and send() appends to a record that waitForSent can watch. There
 * is one input slot, so a later connection replaces the earlier one. m_inputLock covers that slot
 * and m_lock the rest; where both are held, m_inputLock is taken first.
 */
#include "client/mixer/FakeMIDI.h"

#include <chrono>

class FakeMIDIBackend : public MIDIBackend {
public:
    explicit FakeMIDIBackend(std::shared_ptr<FakeMIDISystem> system) : m_system(std::move(system)) {}
    ~FakeMIDIBackend() override { close(); }

    QList<MIDIEndpoint> sources() override
    {
        std::lock_guard g(m_system->m_lock);
        return m_system->m_sources;
    }
    QList<MIDIEndpoint> destinations() override
    {
        std::lock_guard g(m_system->m_lock);
        return m_system->m_destinations;
    }
    bool connectSource(quint32 id, Input input) override
    {
        // sources() has released m_lock by the time it returns, which matters because the same
        // non-recursive lock is taken again below.
        if (!has(sources(), id))
            return false;
        std::lock_guard in(m_system->m_inputLock);
        m_system->m_input = std::move(input);
        m_connected = true;
        std::lock_guard g(m_system->m_lock);
        ++m_system->m_openPorts;
        return true;
    }
    bool connectDestination(quint32 id) override
    {
        m_dest = has(destinations(), id);
        return m_dest;
    }
    bool send(const quint8* bytes, size_t count) override
    {
        if (!m_dest)
            return false;
        FakeMIDISystem::Message m(bytes, bytes + count);
        std::function<void(const FakeMIDISystem::Message&)> hook;
        {
            std::lock_guard g(m_system->m_lock);
            m_system->m_sent.push_back(m);
            // The hook is copied here and called after the lock is released, so it may itself call
            // sent() or clearSent() without waiting on itself.
            hook = m_system->m_hook;
        }
        m_system->m_changed.notify_all();
        if (hook)
            hook(m);
        return true;
    }
    void close() override
    {
        // Makes a second close do nothing, so the destructor can follow an explicit close without
        // lowering m_openPorts twice.
        if (!m_connected)
            return;
        m_connected = false;
        m_dest = false;
        {
            std::lock_guard in(m_system->m_inputLock); // waits for a push under way
            m_system->m_input = nullptr;
        }
        std::lock_guard g(m_system->m_lock);
        --m_system->m_openPorts;
    }

private:
    static bool has(const QList<MIDIEndpoint>& list, quint32 id)
    {
        for (const auto& e : list)
            if (e.uniqueID == id)
                return true;
        return false;
    }
    std::shared_ptr<FakeMIDISystem> m_system;
    bool m_connected = false;
    bool m_dest = false;
};

std::shared_ptr<FakeMIDISystem> FakeMIDISystem::install()
{
    // Built with new because the constructor is private and make_shared cannot reach it.
    std::shared_ptr<FakeMIDISystem> system(new FakeMIDISystem);
    // The factory is kept globally, so a strong handle in it would keep the system alive for good
    // and its destructor would never uninstall it. Backends do hold strong handles, so an open
    // port keeps its system.
    std::weak_ptr<FakeMIDISystem> weak = system;
    MIDIport::setBackendFactory([weak]() -> std::unique_ptr<MIDIBackend> {
        auto s = weak.lock();
        if (!s)
            return nullptr;
        return std::make_unique<FakeMIDIBackend>(s);
    });
    return system;
}

FakeMIDISystem::~FakeMIDISystem()
{
    // Without a factory, new ports go back to the real MIDI backend.
    MIDIport::setBackendFactory(nullptr);
}

quint32 FakeMIDISystem::addSource(const QString& name)
{
    std::lock_guard g(m_lock);
    // The ID comes from the name alone, so adding the same name again appends a second entry with
    // the same ID. The stored name has its trailing port numbers removed.
    const quint32 id = midiEndpointID(name);
    m_sources.append({id, midiEndpointBaseName(name)});
    return id;
}

quint32 FakeMIDISystem::addDestination(const QString& name)
{
    std::lock_guard g(m_lock);
    const quint32 id = midiEndpointID(name);
    m_destinations.append({id, midiEndpointBaseName(name)});
    return id;
}

bool FakeMIDISystem::push(const Message& bytes, double delta)
{
    std::lock_guard in(m_inputLock);
    if (!m_input)
        return false;
    // Runs with m_inputLock held, so the receiver must not close its port from inside the call:
    // close() would wait for the lock this thread holds. The delta moves the port's clock, which
    // lets a caller choose whether two position halves fall within the pairing window.
    m_input(bytes.data(), bytes.size(), delta);
    return true;
}

bool FakeMIDISystem::listening() const
{
    std::lock_guard g(m_lock);
    return m_openPorts > 0;
}

int FakeMIDISystem::openPorts() const
{
    std::lock_guard g(m_lock);
    return m_openPorts;
}

std::vector<FakeMIDISystem::Message> FakeMIDISystem::sent() const
{
    std::lock_guard g(m_lock);
    // Returns a copy, so the caller can examine it while other threads go on sending.
    return m_sent;
}

void FakeMIDISystem::clearSent()
{
    std::lock_guard g(m_lock);
    m_sent.clear();
}

bool FakeMIDISystem::waitForSent(const std::function<bool(const std::vector<Message>&)>& pred, int timeoutMs) const
{
    std::unique_lock g(m_lock);
    // The predicate is tested before the first wait, so messages already recorded count. It runs
    // under m_lock and must not call back into sent() or clearSent(). On timeout the result is
    // whatever it says then.
    return m_changed.wait_for(g, std::chrono::milliseconds(timeoutMs), [&] { return pred(m_sent); });
}

void FakeMIDISystem::setSendHook(std::function<void(const Message&)> hook)
{
    std::lock_guard g(m_lock);
    m_hook = std::move(hook);
}
