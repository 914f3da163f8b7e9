#include "client/browser/ColumnTypes.h"

#include <string_view>

namespace browser {
namespace {

constexpr bool endsWith(const char* s, std::string_view tail)
{
    const std::string_view v(s);
    return v.size() >= tail.size() && v.substr(v.size() - tail.size()) == tail;
}

// The table's own consistency, checked when it is compiled.
constexpr bool tableIsConsistent()
{
    for (quint32 t = 0; t <= kLastColumnType; ++t) {
        const ColumnTypeInfo& info = kColumnTypes[t];
        if ((t == 44 || t == 72) != (info.kind == ColumnKind::Unused))
            return false;
        if (info.kind == ColumnKind::Unused)
            continue;
        // Leaves are exactly the item lists, and only the count columns and the custom column refill.
        if (info.leaf != (info.kind == ColumnKind::ItemList))
            return false;
        if ((info.refresh == Refresh::Refill) != (info.kind == ColumnKind::Count || t == Custom_Root))
            return false;
        for (quint8 r = 0; r < info.openCount; ++r) {
            const int next = info.opens[r];
            if (next <= 0 || quint32(next) > kLastColumnType ||
                kColumnTypes[size_t(next)].kind == ColumnKind::Unused)
                return false;
        }
        // A chooser's by-name list is named so.
        if (info.kind == ColumnKind::Chooser &&
            !endsWith(kColumnTypes[size_t(byNameListOf(t))].name, "_Name"))
            return false;
        // Lists by track are decorated with the track.
        if (endsWith(info.name, "_Track") != (info.decoration == Decoration::Track))
            return false;
    }
    return true;
}
static_assert(tableIsConsistent(), "the column type table contradicts itself");
static_assert(kColumnTypes[Added_Cat_Time].name[0] == 'A' && opensFrom(Root, 9) == Root_Custom);

} // namespace
} // namespace browser
