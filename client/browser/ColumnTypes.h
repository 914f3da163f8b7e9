#pragma once

// The browser's column types: a number 0 to 80 names the query that filled a column and what a click on
// one of its rows opens. 44 and 72 belong to no type. The table below is the one place that says, per
// type, its kind, its flags, its decoration, what its rows open and what a new search text does to it.

#include <QtGlobal>
#include <array>
#include <cstdint>

namespace browser {

enum ColumnType : quint32 {
    Root = 0,
    Root_Artist = 1,
    Root_Album = 2,
    Root_Category = 3,
    Root_Title = 4,
    Root_Added = 5,
    Root_Playlist = 6,
    Root_Task = 7,
    Root_Tag = 8,
    Root_Input = 9,
    Root_Custom = 10,
    Custom_Root = 11,
    Title_Name = 12,
    Title_Time = 13,
    Playlist_Name = 14,
    Playlist_Time = 15,
    Task_Name = 16,
    Task_Time = 17,
    Tag_Root = 18,
    Tag_Name = 19,
    Tag_Time = 20,
    Artist_Root = 21,
    Artist_Item = 22,
    Artist_Item_Name = 23,
    Artist_Item_Time = 24,
    Artist_Albums = 25,
    Artist_Albums_Root = 26,
    Artist_Albums_Name = 27,
    Artist_Albums_Track = 28,
    Artist_Albums_Time = 29,
    Artist_Categories = 30,
    Artist_Category_Root = 31,
    Artist_Category_Name = 32,
    Artist_Category_Time = 33,
    Album_Root = 34,
    Album_Item = 35,
    Album_Item_Name = 36,
    Album_Item_Track = 37,
    Album_Item_Time = 38,
    Album_Artists = 39,
    Album_Artist_Root = 40,
    Album_Artist_Name = 41,
    Album_Artist_Track = 42,
    Album_Artist_Time = 43,
    // 44 is not used
    Album_Categories = 45,
    Album_Cat_Root = 46,
    Album_Cat_Name = 47,
    Album_Cat_Track = 48,
    Album_Cat_Time = 49,
    Cat_Root = 50,
    Cat_Item = 51,
    Cat_Item_Name = 52,
    Cat_Item_Time = 53,
    Cat_Artist = 54,
    Cat_Artist_Root = 55,
    Cat_Artist_Name = 56,
    Cat_Artist_Time = 57,
    Cat_Album = 58,
    Cat_Album_Root = 59,
    Cat_Album_Track = 60,
    Cat_Album_Name = 61,
    Cat_Album_Time = 62,
    Added_Root = 63,
    Added_Item = 64,
    Added_Item_Name = 65,
    Added_Item_Time = 66,
    Added_Artist = 67,
    Added_Artist_Root = 68,
    Added_Artist_Name = 69,
    Added_Artist_Time = 70,
    Added_Album = 71,
    // 72 is not used
    Added_Album_Root = 73,
    Added_Album_Track = 74,
    Added_Album_Name = 75,
    Added_Album_Time = 76,
    Added_Cat = 77,
    Added_Cat_Root = 78,
    Added_Cat_Name = 79,
    Added_Cat_Time = 80,
};

constexpr quint32 kLastColumnType = 80;

enum class ColumnKind : quint8 {
    Unused,   // 44 and 72
    Count,    // a fixed set of count rows, each from its own COUNT query
    List,     // one row per artist, album, category, date, tag or stored query; any row opens one type
    Chooser,  // "By Name", "By Duration" (and "By Track"): the row decides the order of the item list
    ItemList, // the leaves: library items (or live inputs); a click shows the item's properties
};

enum class Decoration : quint8 { None, Count, Duration, Track };

// What a new search text does to a column: run its own fill again, keep it as it is, or nothing.
enum class Refresh : quint8 { None, Keep, Refill };

struct ColumnTypeInfo {
    const char* name; // the type's name; nullptr for 44 and 72
    ColumnKind kind;
    bool leaf;
    bool like; // the like field is enabled while this column holds the click
    Decoration decoration;
    // What a click on row r opens: opens[r] for r < openCount; a list opens opens[0] from any row.
    std::array<qint8, 10> opens;
    quint8 openCount;
    Refresh refresh;
};

namespace detail {

constexpr ColumnTypeInfo make(const char* name, ColumnKind kind, bool leaf, bool like, Decoration deco,
                              Refresh refresh, std::array<qint8, 10> opens = {}, quint8 openCount = 0)
{
    return {name, kind, leaf, like, deco, opens, openCount, refresh};
}
constexpr ColumnTypeInfo count(const char* name, std::array<qint8, 10> opens, quint8 n)
{
    return make(name, ColumnKind::Count, false, true, Decoration::Count, Refresh::Refill, opens, n);
}
constexpr ColumnTypeInfo list(const char* name, qint8 opens, bool like = false,
                              Decoration deco = Decoration::None)
{
    return make(name, ColumnKind::List, false, like, deco, Refresh::Keep, {opens}, 1);
}
constexpr ColumnTypeInfo chooser(const char* name, std::array<qint8, 10> opens, quint8 n,
                                 Refresh refresh = Refresh::None)
{
    return make(name, ColumnKind::Chooser, false, false, Decoration::None, refresh, opens, n);
}
constexpr ColumnTypeInfo items(const char* name, Decoration deco = Decoration::Duration,
                               Refresh refresh = Refresh::None)
{
    return make(name, ColumnKind::ItemList, true, false, deco, refresh);
}
constexpr ColumnTypeInfo unused()
{
    return make(nullptr, ColumnKind::Unused, false, false, Decoration::None, Refresh::None);
}

} // namespace detail

inline constexpr std::array<ColumnTypeInfo, kLastColumnType + 1> kColumnTypes = [] {
    using namespace detail;
    constexpr Decoration T = Decoration::Track;
    return std::array<ColumnTypeInfo, kLastColumnType + 1>{{
        count("Root",
              {Root_Artist, Root_Album, Root_Category, Root_Title, Root_Added, Root_Playlist, Root_Task,
               Root_Tag, Root_Input, Root_Custom},
              10),
        list("Root_Artist", Artist_Root, true),
        list("Root_Album", Album_Root, true),
        list("Root_Category", Cat_Root, true),
        chooser("Root_Title", {Title_Name, Title_Time}, 2, Refresh::Keep),
        list("Root_Added", Added_Root, true),
        chooser("Root_Playlist", {Playlist_Name, Playlist_Time}, 2, Refresh::Keep),
        chooser("Root_Task", {Task_Name, Task_Time}, 2, Refresh::Keep),
        list("Root_Tag", Tag_Root, false, Decoration::Count),
        items("Root_Input", Decoration::None, Refresh::Keep),
        list("Root_Custom", Custom_Root),
        items("Custom_Root", Decoration::None, Refresh::Refill),
        items("Title_Name"),
        items("Title_Time"),
        items("Playlist_Name"),
        items("Playlist_Time"),
        items("Task_Name"),
        items("Task_Time"),
        chooser("Tag_Root", {Tag_Name, Tag_Time}, 2),
        items("Tag_Name"),
        items("Tag_Time"),
        count("Artist_Root", {Artist_Item, Artist_Albums, Artist_Categories}, 3),
        chooser("Artist_Item", {Artist_Item_Name, Artist_Item_Time}, 2),
        items("Artist_Item_Name"),
        items("Artist_Item_Time"),
        list("Artist_Albums", Artist_Albums_Root),
        chooser("Artist_Albums_Root", {Artist_Albums_Track, Artist_Albums_Name, Artist_Albums_Time}, 3),
        items("Artist_Albums_Name"),
        items("Artist_Albums_Track", T),
        items("Artist_Albums_Time"),
        list("Artist_Categories", Artist_Category_Root),
        chooser("Artist_Category_Root", {Artist_Category_Name, Artist_Category_Time}, 2),
        items("Artist_Category_Name"),
        items("Artist_Category_Time"),
        count("Album_Root", {Album_Item, Album_Artists, Album_Categories}, 3),
        chooser("Album_Item", {Album_Item_Track, Album_Item_Name, Album_Item_Time}, 3),
        items("Album_Item_Name"),
        items("Album_Item_Track", T),
        items("Album_Item_Time"),
        list("Album_Artists", Album_Artist_Root),
        chooser("Album_Artist_Root", {Album_Artist_Track, Album_Artist_Name, Album_Artist_Time}, 3),
        items("Album_Artist_Name"),
        items("Album_Artist_Track", T),
        items("Album_Artist_Time"),
        unused(),
        list("Album_Categories", Album_Cat_Root),
        chooser("Album_Cat_Root", {Album_Cat_Track, Album_Cat_Name, Album_Cat_Time}, 3),
        items("Album_Cat_Name"),
        items("Album_Cat_Track", T),
        items("Album_Cat_Time"),
        count("Cat_Root", {Cat_Item, Cat_Artist, Cat_Album}, 3),
        chooser("Cat_Item", {Cat_Item_Name, Cat_Item_Time}, 2),
        items("Cat_Item_Name"),
        items("Cat_Item_Time"),
        list("Cat_Artist", Cat_Artist_Root),
        chooser("Cat_Artist_Root", {Cat_Artist_Name, Cat_Artist_Time}, 2),
        items("Cat_Artist_Name"),
        items("Cat_Artist_Time"),
        list("Cat_Album", Cat_Album_Root),
        chooser("Cat_Album_Root", {Cat_Album_Track, Cat_Album_Name, Cat_Album_Time}, 3),
        items("Cat_Album_Track", T),
        items("Cat_Album_Name"),
        items("Cat_Album_Time"),
        count("Added_Root", {Added_Item, Added_Artist, Added_Album, Added_Cat}, 4),
        chooser("Added_Item", {Added_Item_Name, Added_Item_Time}, 2),
        items("Added_Item_Name"),
        items("Added_Item_Time"),
        list("Added_Artist", Added_Artist_Root),
        chooser("Added_Artist_Root", {Added_Artist_Name, Added_Artist_Time}, 2),
        items("Added_Artist_Name"),
        items("Added_Artist_Time"),
        list("Added_Album", Added_Album_Root),
        unused(),
        chooser("Added_Album_Root", {Added_Album_Track, Added_Album_Name, Added_Album_Time}, 3),
        items("Added_Album_Track", T),
        items("Added_Album_Name"),
        items("Added_Album_Time"),
        list("Added_Cat", Added_Cat_Root),
        chooser("Added_Cat_Root", {Added_Cat_Name, Added_Cat_Time}, 2),
        items("Added_Cat_Name"),
        items("Added_Cat_Time"),
    }};
}();

// The table entry of a type, or nullptr above 80.
constexpr const ColumnTypeInfo* columnTypeInfo(quint32 type)
{
    return type <= kLastColumnType ? &kColumnTypes[type] : nullptr;
}

// The type a click on row `row` of a column of type `type` opens, or -1 for none (leaves, 44, 72, a row
// the table names nothing for).
constexpr int opensFrom(quint32 type, qint64 row)
{
    if (type > kLastColumnType)
        return -1;
    const ColumnTypeInfo& info = kColumnTypes[type];
    if (info.leaf || info.kind == ColumnKind::Unused)
        return -1;
    if (info.kind == ColumnKind::List)
        return info.opens[0];
    if (row < 0 || row >= info.openCount)
        return -1;
    return info.opens[size_t(row)];
}

// The by-name item list of a chooser's branch, which a count of 1 or less opens in place of the
// chooser: the first row of a two-row chooser, the middle one of a three-row chooser; -1 for others.
constexpr int byNameListOf(quint32 type)
{
    if (type > kLastColumnType || kColumnTypes[type].kind != ColumnKind::Chooser)
        return -1;
    const ColumnTypeInfo& info = kColumnTypes[type];
    return info.opens[info.openCount == 3 ? 1 : 0];
}

} // namespace browser
