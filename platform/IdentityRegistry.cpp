/*
 * Two maps under one mutex tie each object to its number and back. The first identify fills both
 * and connects the object's destruction to release. Release clears both, so objectFor then gives
 * nullptr.
 */
#include "platform/IdentityRegistry.h"

#include <QObject>
#include <mutex>
#include <unordered_map>

namespace qx {
namespace {

struct Registry {
    std::mutex lock;
    std::unordered_map<const QObject*, quint32> byObject;
    std::unordered_map<quint32, QObject*> byNumber;
    quint32 next = 1;

    quint32 take()
    {
        for (;;) {
            quint32 n = next++;
            // 0 stands for no object, so after 4294967295 the counter goes on at 1.
            if (next == 0)
                next = 1;
            // After a wrap, numbers still held by registered objects are skipped.
            if (n != 0 && !byNumber.count(n))
                return n;
        }
    }
};

Registry& registry()
{
    static Registry r;
    return r;
}

} // namespace

quint32 IdentityRegistry::identify(const QObject* object)
{
    if (!object)
        return 0;
    auto& r = registry();
    std::unique_lock guard(r.lock);
    auto it = r.byObject.find(object);
    if (it != r.byObject.end())
        return it->second;
    quint32 n = r.take();
    r.byObject.emplace(object, n);
    r.byNumber.emplace(n, const_cast<QObject*>(object));
    guard.unlock();
    QObject::connect(object, &QObject::destroyed, [object] { IdentityRegistry::release(object); });
    return n;
}

QObject* IdentityRegistry::objectFor(quint32 identity)
{
    auto& r = registry();
    std::lock_guard guard(r.lock);
    auto it = r.byNumber.find(identity);
    return it == r.byNumber.end() ? nullptr : it->second;
}

void IdentityRegistry::release(const QObject* object)
{
    auto& r = registry();
    std::lock_guard guard(r.lock);
    auto it = r.byObject.find(object);
    // An explicit release leaves the destroyed connection in place, so a later call for the same
    // object may find nothing left to drop.
    if (it == r.byObject.end())
        return;
    r.byNumber.erase(it->second);
    r.byObject.erase(it);
}

} // namespace qx
