#pragma once

#include <QObject>
#include <QString>
#include <QVariant>
#include <QVariantMap>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace qx {

// A named event. `object` is whatever the poster names as its source: an identity number (quint32),
// a QObject pointer, a text; observers filtering on an object compare it with QVariant equality.
// userInfo carries the main value under "Value".
struct Notification {
    QString name;
    QVariant object;
    QVariantMap userInfo;

    QVariant value() const { return userInfo.value(QStringLiteral("Value")); }
};

// Observers run synchronously on the posting thread. An observer registered with an owner is removed
// when the owner is destroyed; removal waits for a callback of that observer running on another thread,
// so a callback never runs on a dead owner.
class NotificationCenter {
public:
    using Callback = std::function<void(const Notification&)>;

    static NotificationCenter& defaultCenter();

    NotificationCenter();
    ~NotificationCenter();
    NotificationCenter(const NotificationCenter&) = delete;
    NotificationCenter& operator=(const NotificationCenter&) = delete;

    // `name` empty: every name. `object` invalid: any object. Returns a token for removeObserver(int).
    int addObserver(QObject* owner, const QString& name, const QVariant& object, Callback callback);
    void removeObserver(int token);
    void removeObserver(QObject* owner);                      // every observer of the owner
    void removeObserver(QObject* owner, const QString& name); // the owner's observers of one name

    void post(const QString& name, const QVariant& object = {}, const QVariantMap& userInfo = {});
    void post(const Notification& notification);

    int observerCount() const;

private:
    struct Entry;
    void remove(const std::function<bool(const Entry&)>& which);

    mutable std::mutex m_lock;
    std::vector<std::shared_ptr<Entry>> m_entries;
    int m_nextToken = 1;
};

// A QVariant holding a QObject pointer, for notification objects that are objects rather than numbers.
inline QVariant objectVariant(const QObject* object)
{
    return QVariant::fromValue(const_cast<QObject*>(object));
}

} // namespace qx
