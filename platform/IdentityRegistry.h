#pragma once

#include <QtGlobal>

class QObject;

namespace qx {

// Names live source objects on the wire ("sender %08lx"): each gets a unique non-zero 32-bit number,
// stable for its life and released when it dies. Numbers are handed out in increasing order and a
// released number is not reused until the counter wraps, so a late echo of a dead source is not
// mistaken for a new one.
class IdentityRegistry {
public:
    // The number of `object`, assigned on first use; 0 for no object.
    static quint32 identify(const QObject* object);
    // The live object with that number, or nullptr.
    static QObject* objectFor(quint32 identity);
    // Drops an object's number before it dies (also done automatically on destruction).
    static void release(const QObject* object);
};

// Shorthand used wherever a source is named.
inline quint32 identityOf(const QObject* object)
{
    return IdentityRegistry::identify(object);
}

} // namespace qx
