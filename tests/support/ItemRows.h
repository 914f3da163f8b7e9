#pragma once

// An item row as the transfer between windows carries it: property names to texts, written in place.

#include <QString>
#include <QVariantMap>
#include <initializer_list>
#include <utility>

namespace qxtest {

inline QVariantMap itemRow(std::initializer_list<std::pair<const char*, const char*>> kv)
{
    QVariantMap m;
    for (const auto& [k, v] : kv)
        m.insert(QString::fromUtf8(k), QString::fromUtf8(v));
    return m;
}

} // namespace qxtest
