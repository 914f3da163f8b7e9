#include "platform/NotificationCenter.h"

#include <QPointer>
#include <atomic>
#include <thread>

namespace qx {

struct NotificationCenter::Entry {
    int token = 0;
    QObject* owner = nullptr; // compared only, never dereferenced
    bool hasOwner = false;
    QString name;
    QVariant object;
    Callback callback;
    QMetaObject::Connection ownerDeath;

    // Held while the callback runs, so that removal waits for it. `runningOn` lets a callback remove
    // its own entry (or its owner be destroyed from inside it) without waiting for itself.
    std::recursive_mutex running;
    std::atomic<bool> alive{true};
};

NotificationCenter& NotificationCenter::defaultCenter()
{
    static NotificationCenter center;
    return center;
}

NotificationCenter::NotificationCenter() = default;

NotificationCenter::~NotificationCenter()
{
    std::lock_guard guard(m_lock);
    for (auto& e : m_entries)
        QObject::disconnect(e->ownerDeath);
}

int NotificationCenter::addObserver(QObject* owner, const QString& name, const QVariant& object,
                                    Callback callback)
{
    auto entry = std::make_shared<Entry>();
    entry->owner = owner;
    entry->hasOwner = owner != nullptr;
    entry->name = name;
    entry->object = object;
    entry->callback = std::move(callback);
    int token;
    {
        std::lock_guard guard(m_lock);
        token = entry->token = m_nextToken++;
        m_entries.push_back(entry);
    }
    if (owner) {
        // The owner's destroyed() runs on the thread that destroys it; removal there waits for callbacks
        // still running elsewhere.
        entry->ownerDeath =
            QObject::connect(owner, &QObject::destroyed, [this, token] { removeObserver(token); });
    }
    return token;
}

void NotificationCenter::remove(const std::function<bool(const Entry&)>& which)
{
    std::vector<std::shared_ptr<Entry>> removed;
    {
        std::lock_guard guard(m_lock);
        for (auto it = m_entries.begin(); it != m_entries.end();) {
            if (which(**it)) {
                removed.push_back(*it);
                it = m_entries.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (auto& e : removed) {
        QObject::disconnect(e->ownerDeath);
        // Wait for a callback in flight on another thread (recursive: fine on the same thread).
        std::lock_guard running(e->running);
        e->alive = false;
    }
}

void NotificationCenter::removeObserver(int token)
{
    remove([token](const Entry& e) { return e.token == token; });
}

void NotificationCenter::removeObserver(QObject* owner)
{
    if (!owner)
        return;
    remove([owner](const Entry& e) { return e.hasOwner && e.owner == owner; });
}

void NotificationCenter::removeObserver(QObject* owner, const QString& name)
{
    if (!owner)
        return;
    remove([owner, &name](const Entry& e) { return e.hasOwner && e.owner == owner && e.name == name; });
}

void NotificationCenter::post(const QString& name, const QVariant& object, const QVariantMap& userInfo)
{
    post(Notification{name, object, userInfo});
}

void NotificationCenter::post(const Notification& n)
{
    std::vector<std::shared_ptr<Entry>> targets;
    {
        std::lock_guard guard(m_lock);
        for (auto& e : m_entries) {
            if (!e->name.isEmpty() && e->name != n.name)
                continue;
            if (e->object.isValid() && !(e->object == n.object))
                continue;
            targets.push_back(e);
        }
    }
    for (auto& e : targets) {
        std::lock_guard running(e->running);
        if (e->alive)
            e->callback(n);
    }
}

int NotificationCenter::observerCount() const
{
    std::lock_guard guard(m_lock);
    return int(m_entries.size());
}

} // namespace qx
