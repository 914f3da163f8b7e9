// The server mirror: its item record and tables, the lock discipline, notice decoding, the poll cycle and its
// reply parsers, the on-demand queries, the history and the database settings. Everything that talks to a
// server talks to the fake qxserver over real TCP; the history reads a real SQLite library.
#include "client/core/QxSession.h"
#include "client/core/ServerImage.h"
#include "platform/IdentityRegistry.h"
#include "platform/LockDiscipline.h"
#include "platform/NotificationCenter.h"
#include "tests/fakeserver/FakeServer.h"
#include "tests/fakeserver/NoticeFlood.h"
#include "tests/fixtures/library/FixtureLibrary.h"
#include "tests/support/FakeMirror.h"
#include "tests/support/NotificationRecorder.h"

#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QThread>
#include <arpa/inet.h>
#include <atomic>
#include <ctime>
#include <gtest/gtest.h>
#include <mutex>
#include <netinet/in.h>
#include <optional>
#include <random>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

using namespace std::chrono_literals;
using qxfake::be32;
using qxfake::beFloat;
using qxtest::waitFor;

namespace {

constexpr int kWait = 20000; // generous: CI machines may be loaded

// The items' wall clock, set by the tests that count seconds.
qint64 g_now = 1'700'000'000;
// Items read this through the hook TestClock sets. The value moves only when a test adds to g_now,
// so an expected position can be stated to the second however slow the machine is.
qint64 testClock()
{
    return g_now;
}

// Puts the items on the test clock for one scope. The hook is set by a static call and so covers
// every item; the destructor withdraws it even when an ASSERT leaves the test early, so the next
// test does not inherit a clock that stands still.
struct TestClock {
    TestClock() { qxItem::setClock(&testClock); }
    ~TestClock() { qxItem::setClock(nullptr); }
};

using Recorder = qxtest::NotificationRecorder;

// A mirror without a server, its queued notifications collected.
struct LocalMirror {
    // The sink takes the place of a session: what the image queues lands in `queued` at once and
    // in order, and the last argument is ignored. The lambda captures `this`, so a LocalMirror
    // must stay where it was built; copying or moving it would leave the sink writing to the old
    // object.
    LocalMirror()
    {
        image.setQueueSink(
            [this](const QString& name, const QVariant& object, const QVariantMap& info, bool) {
                queued.push_back({name, object, info});
            });
    }
    // Names in the order they were queued, so one comparison checks which notifications came, how
    // many, and in what order.
    QStringList names() const
    {
        QStringList out;
        for (auto& n : queued)
            out << n.name;
        return out;
    }
    ServerImage image;
    std::vector<qx::Notification> queued;
};

// Keeps UIDs and status words unsigned in expected values: num(0xFFFFFFFF) holds 4294967295, where
// a plain int would hold -1.
QVariant num(quint32 v)
{
    return QVariant(v);
}

} // namespace

// Item record
// ------------------------------------------------------------------------------------------------

TEST(MirrorItem, PositionCountsOnOnlyWhilePlaying)
{
    TestClock clock;
    // A position stored as 5 reads 15 ten seconds later only if bit 0x4 is set and bit 0x100 is
    // not. 0x4 and 0xC count on; 0x104 has the playing bit but stands still because of 0x100; 0x2
    // and 0 lack the bit altogether.
    struct Case {
        quint32 status;
        float expected;
    } cases[] = {{0x4, 15.f}, {0xC, 15.f}, {0x104, 5.f}, {0x2, 5.f}, {0, 5.f}};
    for (const Case& c : cases) {
        qxItem item;
        g_now = 1'700'000'000;
        // The status comes first, so that the position stored next is stamped by an item already
        // in its final state; the ten seconds then count from that stamp.
        item.setStatus(c.status);
        item.setPosition(5.f);
        g_now += 10;
        EXPECT_FLOAT_EQ(item.getPosition(), c.expected) << std::hex << c.status;
    }
    // An item whose position was never stored has the stamp 0. Its position must read 0 and not
    // the clock's distance from 0, which would be about 1.7 billion seconds.
    qxItem never;
    EXPECT_EQ(never.getLastPosUpdate(), 0);
    EXPECT_FLOAT_EQ(never.getPosition(), 0.f);
}

// A position is held as a value and the time it was stored, and the reading adds the time since
// then while the item plays. A status change therefore has to settle the two, or the seconds
// already played would be lost or counted twice.
TEST(MirrorItem, StatusChangeKeepsTheReachedPosition)
{
    TestClock clock;
    g_now = 1'700'000'000;
    qxItem item;
    item.setPosition(20.f);
    item.setStatus(0x4); // starts: only stamps
    g_now += 7;
    EXPECT_FLOAT_EQ(item.getPosition(), 27.f);
    // 20 + 7 = 27 becomes the stored value, and the stamp moves to 1'700'000'007. The 100 seconds
    // added next must not show, since 0x2 lacks the playing bit.
    item.setStatus(0x2); // stops after 7 s: folds them in
    g_now += 100;
    EXPECT_FLOAT_EQ(item.getPosition(), 27.f);
    EXPECT_EQ(item.getLastPosUpdate(), 1'700'000'007);

    // An item that never had its position stored does not jump by the age of the clock.
    qxItem unstamped;
    // Going to 0x4 stamps the current time although no position was ever stored. Without that
    // stamp the stop three seconds later would fold in the clock's whole value instead of 3.
    unstamped.setStatus(0x4);
    g_now += 3;
    unstamped.setStatus(0x2);
    EXPECT_FLOAT_EQ(unstamped.getPosition(), 3.f);
}

// The real list time is the stored segment time less the current position less the list time: 130
// - 30 - 10 = 90 at first, and 130 - 55 - 10 = 65 after 25 seconds of play. Adding the position
// when the segment time is stored makes the value right at that moment, and the advancing position
// then lowers it.
TEST(MirrorItem, ListTimeFallsWhileTheItemPlays)
{
    TestClock clock;
    g_now = 1'700'000'000;
    qxItem item;
    item.setPosition(30.f);
    item.setStatus(0x4);
    item.setListSegTime(100.f); // stored as 100 + 30
    item.setListTime(10.f);
    EXPECT_FLOAT_EQ(item.getRealListTime(), 90.f);
    g_now += 25;
    EXPECT_FLOAT_EQ(item.getRealListTime(), 65.f);
    // The fallback "absent" would come back if the key were missing, so this shows that an item
    // which got no metadata holds "Name" with an empty value.
    EXPECT_EQ(item.getMetaData().value("Name", "absent"), "");
}

// Tables
// ---------------------------------------------------------------------------------------------------------

TEST(MirrorTables, QueueMovesEndInFrontOfTheEntryAtTheIndex)
{
    // The target index counts in the queue as it stands before the move, and the entry ends in
    // front of the one found there. From xyz, 0 to 2 puts x in front of z and gives yxz, while 0
    // to 1 puts x in front of y, where it already is. An index past the end, 3 or 99, moves the
    // entry to the end.
    struct Case {
        int from;
        qint64 to;
        QString expected;
    } cases[] = {
        {0, 2, "yxz"}, {2, 0, "zxy"},  {0, 1, "xyz"}, {1, 1, "xyz"},
        {0, 3, "yzx"}, {1, 99, "xzy"}, {2, 2, "xyz"},
    };
    for (const Case& c : cases) {
        LocalMirror m;
        // The table calls expect the caller to hold the mirror's lock. Here it is held for the
        // whole case, so the moves and the reading of the order form one step.
        std::lock_guard g(m.image.getLock());
        std::map<qxItemPtr, QChar> names;
        for (quint32 uid = 1; uid <= 3; ++uid) {
            qxItemPtr item = m.image.newItem(uid);
            names[item] = QChar(u'x' + uid - 1);
            // 99 lies past the end of the queue, so each item is appended and the start order is
            // x, y, z.
            EXPECT_TRUE(m.image.setIndex(item, 99));
        }
        EXPECT_TRUE(m.image.setIndex(m.image.itemByIndex(c.from), c.to));
        QString order;
        for (const qxItemPtr& item : m.image.getByIndex())
            order += names[item];
        EXPECT_EQ(order, c.expected) << c.from << " -> " << c.to;
    }
}

// The lock is held throughout, so only calls that do not take it themselves may stand in this
// test; getServerSettings, for one, would stop the program here in a debug build.
TEST(MirrorTables, LookupsAndRemovals)
{
    LocalMirror m;
    ServerImage& image = m.image;
    std::lock_guard g(image.getLock());
    qxItemPtr a = image.newItem(0x10), b = image.newItem(0x20);
    EXPECT_EQ(image.newItem(0x10), nullptr) << "a UID already held";
    image.setIndex(a, 0);
    image.setIndex(b, 1);
    // An index outside the queue, below 0 or at its size, gives a null item and not an error, so
    // callers have to test the result.
    EXPECT_EQ(image.itemByIndex(-1), nullptr);
    EXPECT_EQ(image.itemByIndex(2), nullptr);
    EXPECT_EQ(image.itemByIndex(1), b);
    EXPECT_EQ(image.indexForItem(b), 1);
    EXPECT_EQ(image.indexForItem(nullptr), -1);

    EXPECT_FALSE(image.setPlayer(nullptr, 1));
    // One item may sit in several players. After these calls a is in 1 and 4 and b in 2; the
    // player list comes back sorted, and playerForItem gives the lowest of a's players.
    image.setPlayer(a, 1);
    image.setPlayer(a, 4);
    image.setPlayer(b, 2);
    EXPECT_EQ(image.getPlayerList(), (QList<quint32>{1, 2, 4}));
    EXPECT_EQ(image.playerForItem(a), 1);
    // Player -1 takes the item out of all its players in one call: both 1 and 4 go, and 2 stays
    // with b.
    image.setPlayer(a, -1);
    EXPECT_EQ(image.getPlayerList(), (QList<quint32>{2}));
    EXPECT_EQ(image.playerForItem(a), -1);

    quint32 uid = 0;
    EXPECT_TRUE(image.uidForItem(b, &uid));
    EXPECT_EQ(uid, 0x20u);
    // An item that exists but was not made through newItem is not in the UID table, so the lookup
    // reports failure through its return value.
    EXPECT_FALSE(image.uidForItem(std::make_shared<qxItem>(), &uid));

    // Index -1 removes an item from the queue. The result tells whether something changed, so the
    // second removal of a gives false, as does a null item.
    EXPECT_FALSE(image.setIndex(nullptr, 0));
    EXPECT_TRUE(image.setIndex(a, -1));
    EXPECT_FALSE(image.setIndex(a, -1)) << "not queued any more";
    EXPECT_EQ(image.getByIndex(), (QList<qxItemPtr>{b}));
}

TEST(MirrorTables, DeletionLeavesEveryTable)
{
    LocalMirror m;
    ServerImage& image = m.image;
    // Declared outside the locked block so that this reference outlives the item's removal from
    // the tables; the last check reads the item through it.
    qxItemPtr item;
    {
        std::lock_guard g(image.getLock());
        item = image.newItem(0x30);
        image.setIndex(image.newItem(0x31), 0);
        image.setIndex(item, 1);
        image.setPlayer(item, 3);
        // refreshListPlaying takes only an item that is queued and started, so the index and the
        // status have to be set before it is called.
        item->setStatus(qxStatus::Started | qxStatus::Playing);
        image.refreshListPlaying(item);
        ASSERT_EQ(image.getListPlayingItem(), item);
        // The refused deletion of a null item must also queue nothing: further down exactly one
        // "deleteUID" is expected for the two calls.
        EXPECT_FALSE(image.deleteItem(nullptr));
        EXPECT_TRUE(image.deleteItem(item));
        EXPECT_EQ(image.itemByUID(0x30), nullptr);
        EXPECT_EQ(image.itemByPlayer(3), nullptr);
        EXPECT_EQ(image.getByIndex().size(), 1);
        EXPECT_EQ(image.getListPlayingItem(), nullptr);
    }
    ASSERT_EQ(m.names(), QStringList{"deleteUID"});
    // The notification's object is the mirror's identity, not the deleted item's UID; the UID
    // travels in the user info. A receiver that confuses the two would take the wrong number for
    // the item.
    EXPECT_EQ(m.queued[0].object, num(image.identity()));
    EXPECT_EQ(m.queued[0].userInfo.value("UID"), num(0x30));
    EXPECT_EQ(item->getStatus(), 0xCu) << "a holder keeps its own reference";
}

TEST(MirrorTables, ListPlayingItemIsTheStartedItemLatestInTheQueue)
{
    LocalMirror m;
    ServerImage& image = m.image;
    std::lock_guard g(image.getLock());
    // `loose` is in the UID table and gets the started status like the others, but it has no place
    // in the queue, which is what rules it out below.
    qxItemPtr q0 = image.newItem(1), q1 = image.newItem(2), q2 = image.newItem(3), loose = image.newItem(4);
    for (auto& it : {q0, q1, q2})
        image.setIndex(it, 99);
    for (auto& it : {q0, q1, q2, loose})
        it->setStatus(qxStatus::Started);

    image.refreshListPlaying(q1);
    EXPECT_EQ(image.getListPlayingItem(), q1);
    image.refreshListPlaying(q0);
    EXPECT_EQ(image.getListPlayingItem(), q1) << "earlier in the queue";
    image.refreshListPlaying(loose);
    EXPECT_EQ(image.getListPlayingItem(), q1) << "not queued";
    q2->setStatus(qxStatus::Ready);
    image.refreshListPlaying(q2);
    EXPECT_EQ(image.getListPlayingItem(), q1) << "not started";
    q2->setStatus(qxStatus::Started);
    image.refreshListPlaying(q2);
    EXPECT_EQ(image.getListPlayingItem(), q2);
    // The refresh is called for q1, which is started but stands before q2. The current item keeps
    // its place although its own status is now 0: the refresh judges the candidate, not the
    // holder.
    q2->setStatus(0);
    image.refreshListPlaying(q1);
    EXPECT_EQ(image.getListPlayingItem(), q2) << "kept when its bits change";
}

// The server settings are the metadata of the item with UID 0. getServerSettings takes the lock
// itself and returns a copy, so it is called outside the guarded blocks, and a later change to the
// item does not reach a copy already handed out.
TEST(MirrorTables, SettingsCopyAndFingerprint)
{
    LocalMirror m;
    ServerImage& image = m.image;
    // Before the item with UID 0 exists there is no value at all, which callers can tell apart
    // from settings that are present but empty.
    EXPECT_FALSE(image.getServerSettings().has_value());
    {
        std::lock_guard g(image.getLock());
        image.newItem(0)->getMetaData().insert("db_type", "sqlite3");
    }
    auto copy = image.getServerSettings();
    ASSERT_TRUE(copy.has_value());
    {
        std::lock_guard g(image.getLock());
        image.itemByUID(0)->getMetaData()["db_type"] = "mysql";
    }
    EXPECT_EQ(copy->value("db_type"), "sqlite3");
    EXPECT_EQ(image.getServerSettings()->value("db_type"), "mysql");

    // No database was read, so the mirror's fingerprint is still 0. The text "0" matches it and
    // "123" does not, while an invalid variant matches nothing, not even the 0.
    EXPECT_FALSE(image.isLibraryEquivelent(QVariant()));
    EXPECT_TRUE(image.isLibraryEquivelent(QStringLiteral("0")));
    EXPECT_FALSE(image.isLibraryEquivelent(QStringLiteral("123")));
}

TEST(MirrorTables, EmptyImageForgetsEverythingAndSaysSo)
{
    LocalMirror m;
    ServerImage& image = m.image;
    {
        std::lock_guard g(image.getLock());
        // UID 0 is among them so that the server settings exist before the reset and their absence
        // afterwards means something. Index 9 appends, since the queue never grows that long here.
        for (quint32 uid : {0u, 5u, 6u}) {
            qxItemPtr it = image.newItem(uid);
            image.setIndex(it, 9);
            image.setPlayer(it, int(uid));
        }
    }
    // The recorder has to exist before emptyImage is called, because the notification goes out
    // during the call and not through the queue.
    Recorder reset("resetImage");
    image.emptyImage();
    ASSERT_EQ(reset.seen().size(), 1u) << "posted at once, on the calling thread";
    EXPECT_EQ(reset.seen()[0].object, qx::objectVariant(&image));
    EXPECT_EQ(image.getHistory(), nullptr);
    EXPECT_FALSE(image.getServerSettings().has_value());
    // The guard comes after getServerSettings, which takes the same lock itself; the table lookups
    // below need the caller to hold it.
    std::lock_guard g(image.getLock());
    EXPECT_EQ(image.itemByUID(5), nullptr);
    EXPECT_EQ(image.itemByPlayer(6), nullptr);
    EXPECT_EQ(image.itemByIndex(0), nullptr);
    EXPECT_TRUE(image.getPlayerList().isEmpty());
    EXPECT_EQ(image.getListTime(), 0.f);
}

// "list" replies without a server: the queue they leave
// ------------------------------------------------------------------------------

namespace {

// One line of a "list" reply: an item's row, or a line too short to be read.
struct ListLine {
    // For a line that is too short the UID does not name an item the parser should see; listText
    // uses it to choose one of three ways for the line to be short.
    quint32 uid = 0;
    quint32 status = 0;
    bool tooShort = false;
};

ListLine row(quint32 uid, quint32 status = 0)
{
    return {uid, status, false};
}
// The default 0x77 is 119, which leaves 2 when divided by 3, so listText writes the bare UID as
// the whole line.
ListLine shortLine(quint32 uid = 0x77)
{
    return {uid, 0, true};
}

constexpr quint32 kStarted = qxStatus::Started | qxStatus::Playing;

// Builds the reply text as the parser gets it: a header, then ten tab-separated fields for a full
// row. The third row, for example, ends in segment time 2 and list time 20. The revision is 0 in
// all of them.
QString listText(const std::vector<ListLine>& lines)
{
    std::string text = "Index\tStatus\tPlayer\tUID\tRev\tKind\tName\tDuration\tSegTime\tListTime";
    for (size_t i = 0; i < lines.size(); ++i) {
        const ListLine& l = lines[i];
        const std::string uid = qxfake::uid8(l.uid);
        // The line end goes before each line, so the text does not end in one by itself. A last
        // line that is empty then shows up as exactly one line end after the last row, a form the
        // parser must also take.
        text += '\n';
        if (!l.tooShort)
            text += std::to_string(i) + "\t" + std::to_string(l.status) + "\t-1\t" + uid +
                    "\t0\titem\tn\t1\t" + std::to_string(i) + "\t" + std::to_string(i * 10);
        else if (l.uid % 3 == 0)
            text += ""; // an empty line
        else if (l.uid % 3 == 1)
            text += "0\t8\t-1\t" + uid + "\t0\tstop\tn\t1\t5"; // nine fields
        else
            text += uid;
    }
    return QString::fromStdString(text);
}

// The queue and the list-playing item a mirror holds, by UID.
struct QueueView {
    // An empty `playing` means no list-playing item. That differs from an item with UID 0, which
    // is a valid entry in these tests.
    QList<quint32> queue;
    std::optional<quint32> playing;
    bool operator==(const QueueView&) const = default;
};

// Lets a failed comparison print both states. UIDs are written in hexadecimal and the stream is
// set back to decimal each time, so the reply number printed in the same message stays decimal.
std::ostream& operator<<(std::ostream& os, const QueueView& v)
{
    os << "queue [";
    for (quint32 uid : v.queue)
        os << ' ' << std::hex << uid << std::dec;
    os << " ] playing ";
    if (v.playing)
        os << std::hex << *v.playing << std::dec;
    else
        os << "none";
    return os;
}

// Copies the UIDs out under the lock and lets it go on return, so two mirrors can be compared
// without holding either lock.
QueueView viewOf(ServerImage& image)
{
    std::lock_guard g(image.getLock());
    QueueView v;
    for (const qxItemPtr& item : image.getByIndex()) {
        quint32 uid = 0;
        image.uidForItem(item, &uid);
        v.queue << uid;
    }
    if (qxItemPtr p = image.getListPlayingItem()) {
        quint32 uid = 0;
        image.uidForItem(p, &uid);
        v.playing = uid;
    }
    return v;
}

// A mirror whose queue holds `queue` and whose list-playing item is `playing` (queued or not).
void prepare(ServerImage& image, const QList<quint32>& queue, std::optional<quint32> playing)
{
    std::lock_guard g(image.getLock());
    // The index is far past any end, so the items are appended in the order given. itemOrNewItem
    // is used because newItem would refuse a UID that is already held.
    for (quint32 uid : queue)
        image.setIndex(image.itemOrNewItem(uid), qint64(1) << 40);
    if (playing) {
        // An item outside the queue cannot become the list-playing item. It is therefore put in at
        // 0 for a moment, offered through refreshListPlaying, and taken out again; removal from
        // the queue leaves it as the list-playing item.
        const qxItemPtr p = image.itemOrNewItem(*playing);
        const bool queued = queue.contains(*playing);
        if (!queued)
            image.setIndex(p, 0);
        p->setStatus(kStarted);
        image.refreshListPlaying(p);
        if (!queued)
            image.setIndex(p, -1);
    }
}

// The rows placed one after the other, each item moved to its row's place and offered as the
// list-playing item, then the queue cut to as many entries as there are rows.
void placeRowByRow(ServerImage& image, const std::vector<ListLine>& lines)
{
    // This is the plain model the parser is measured against. Example with the queue A B C D and
    // the rows X, X, Y: X goes to 0, giving X A B C D; X to 1 means in front of A, where it
    // already is; Y to 2 gives X A Y B C D; the cut to three rows leaves X A Y.
    std::lock_guard g(image.getLock());
    for (size_t r = 0; r < lines.size(); ++r) {
        // A short row is skipped but still uses up its index. Whatever stands at that place keeps
        // it: with the queue A B C and the rows short, X, Y, the result is A X Y.
        if (lines[r].tooShort)
            continue;
        const qxItemPtr item = image.itemOrNewItem(lines[r].uid);
        // The status and the index come before the refresh, because refreshListPlaying looks at
        // both: the item must be started and stand behind the present list-playing item.
        item->setStatus(lines[r].status);
        image.setIndex(item, qint64(r));
        image.refreshListPlaying(item);
    }
    // The rows that were short count here too, so the queue ends with as many entries as the reply
    // had lines, unless it was shorter anyway. Entries are taken from the first index beyond the
    // rows.
    while (image.getByIndex().size() > qsizetype(lines.size()))
        image.setIndex(image.itemByIndex(qint64(lines.size())), -1);
}

// Runs each reply through the parser on one mirror and through placeRowByRow on another, both starting from
// the same queue; they must agree after every reply. Gives the parser's last result.
QueueView compareWithRowByRow(const QList<quint32>& queue, std::optional<quint32> playing,
                              const std::vector<std::vector<ListLine>>& replies, const std::string& what)
{
    // Two mirrors with the same start state, so neither way of placing can see what the other did.
    // The state carries over from one reply to the next, which lets a wrong result of an early
    // reply show in a later one too.
    LocalMirror parsed, placed;
    prepare(parsed.image, queue, playing);
    prepare(placed.image, queue, playing);
    // Read before the loop so that an empty set of replies returns the start state.
    QueueView last = viewOf(parsed.image);
    for (size_t i = 0; i < replies.size(); ++i) {
        // The parser is called directly with the notification a session would deliver, the reply
        // text under "Value". No session, server or thread takes part.
        parsed.image.checkListReply({"checkListReply", QVariant(), {{"Value", listText(replies[i])}}});
        placeRowByRow(placed.image, replies[i]);
        last = viewOf(parsed.image);
        const QueueView expected = viewOf(placed.image);
        if (last != expected) {
            ADD_FAILURE() << what << ", reply " << i << ": parsed " << last << ", row by row " << expected;
            // Stops at the first difference: the next reply would start from two different queues,
            // and its failure would tell nothing new.
            break;
        }
    }
    return last;
}

} // namespace

TEST(MirrorListReply, TrickyRepliesLeaveTheQueueOfTheRowByRowPlacement)
{
    constexpr quint32 A = 0xA, B = 0xB, C = 0xC, D = 0xD, E = 0xE, X = 0x1A, Y = 0x1B, Z = 0x1C;
    // 0x77, 0x78 and 0x79 leave 2, 0 and 1 when divided by 3. They stand for the three short forms
    // in turn: only a UID, an empty line, and a row of nine fields that lacks the last one.
    const ListLine S = shortLine(0x77), empty = shortLine(0x78), nine = shortLine(0x79);
    // The cases aim at replies where the finished queue depends on the steps in between: repeated
    // UIDs, short rows over old entries, and a list-playing item that is passed or cut off on the
    // way. In "a UID twice far apart", X and Y go to 0 and 1, then X moves in front of A at index
    // 2, which leaves Y X A and not X Y X.
    struct Case {
        const char* what;
        QList<quint32> queue;
        std::optional<quint32> playing;
        std::vector<ListLine> rows;
        std::optional<QueueView> expected; // where the result is worth spelling out
    } cases[] = {
        {"a short first row keeps the old first entry",
         {A, B, C},
         {},
         {S, row(X), row(Y)},
         QueueView{{A, X, Y}, {}}},
        {"a short last row keeps an old entry",
         {A, B, C, D},
         {},
         {row(B), row(A), nine},
         QueueView{{B, A, C}, {}}},
        {"only short rows", {A, B, C, D}, {}, {S, empty}, QueueView{{A, B}, {}}},
        {"a UID twice in a row", {A, B, C, D}, {}, {row(X), row(X), row(Y)}, QueueView{{X, A, Y}, {}}},
        {"a UID twice far apart", {A, B, C, D}, {}, {row(X), row(Y), row(X)}, QueueView{{Y, X, A}, {}}},
        {"an old entry named twice", {A, B, C}, {}, {row(C), row(A), row(C)}, {}},
        {"the old queue reversed around a short row",
         {A, B, C, D, E},
         {},
         {row(E), row(D), S, row(B), row(A)},
         {}},
        {"more rows than entries, with gaps", {A, B}, {}, {S, S, S, row(X), S, row(Y)}, {}},
        {"a repeat while nothing is behind the front", {}, {}, {row(X), row(Y), row(X), row(Y)}, {}},
        {"header only", {A, B, C}, {}, {}, QueueView{{}, {}}},
        {"a line end after the last row", {A, B}, {}, {row(B), row(A), empty}, {}},
        {"UID 0 is placed like any other", {A}, {}, {row(0, kStarted), S, row(0)}, {}},
        {"the list-playing item still behind the front",
         {A, B, C},
         C,
         {row(A, kStarted), S, row(B, kStarted)},
         {}},
        {"the list-playing item taken into the front by a repeat",
         {A, B},
         B,
         {row(A), row(A, kStarted), row(X, kStarted)},
         {}},
        {"the list-playing item taken into the front by short rows",
         {A, B, C},
         B,
         {row(X), S, S, row(Y, kStarted)},
         QueueView{{X, A, B, Y}, Y}},
        {"an unqueued list-playing item", {A, B}, Z, {row(A, kStarted), S, row(Z), row(B, kStarted)}, {}},
        {"a started repeat before and after the list-playing item",
         {A, B, C, D},
         C,
         {row(B, kStarted), row(C, kStarted), row(B, kStarted), S, row(D, kStarted)},
         {}},
        {"every row started and repeated",
         {},
         {},
         {row(X, kStarted), row(Y, kStarted), row(X, kStarted), S, row(Y, kStarted)},
         {}},
    };
    // Each case gets fresh mirrors. Where `expected` is empty, agreement with the row-by-row
    // placement is the whole check; where it is given, it also guards against both ways being
    // wrong alike.
    for (const Case& c : cases) {
        const QueueView got = compareWithRowByRow(c.queue, c.playing, {c.rows}, c.what);
        if (c.expected) {
            EXPECT_EQ(got, *c.expected) << c.what;
        }
    }
}

TEST(MirrorListReply, RandomRepliesLeaveTheQueueOfTheRowByRowPlacement)
{
    // The seed is fixed, so a failing scenario comes back on the next run with the same build. The
    // order std::shuffle gives is left to the library, so another standard library may meet
    // different scenarios.
    std::mt19937 rng(0x11575);
    const auto pick = [&](quint32 n) { return quint32(rng() % n); };
    for (int scenario = 0; scenario < 3000; ++scenario) {
        // A pool small enough for repeats, UID 0 included now and then.
        const quint32 pool = 3 + pick(10);
        // One scenario in eight starts its UIDs at 0, so the settings item's UID is placed like
        // any other now and then.
        const quint32 first = pick(8) == 0 ? 0 : 1;
        QList<quint32> all;
        for (quint32 u = first; u < first + pool; ++u)
            all << u;
        std::shuffle(all.begin(), all.end(), rng);
        // The queue is a random part of the pool, from none of it to all of it. The list-playing
        // item is drawn from the whole pool, so it may be queued or not, and about one scenario in
        // three has none.
        const QList<quint32> queue = all.mid(0, pick(quint32(all.size()) + 1));
        std::optional<quint32> playing;
        if (pick(3) != 0)
            playing = all[pick(quint32(all.size()))];
        // One to three replies on the same mirror, so that the later ones start from a queue the
        // parser itself left.
        std::vector<std::vector<ListLine>> replies(1 + pick(3));
        for (auto& reply : replies) {
            const quint32 rows = pick(16);
            const quint32 shortChance = pick(4); // some replies have no short row at all
            for (quint32 r = 0; r < rows; ++r) {
                // shortChance is 0 to 3, so from none to about three in ten of the lines are
                // short. The UIDs 0, 1 and 2 pick the three short forms of listText.
                if (pick(10) < shortChance)
                    reply.push_back(shortLine(pick(3)));
                else
                    reply.push_back(row(first + pick(pool), pick(3) == 0 ? kStarted : 0));
            }
        }
        compareWithRowByRow(queue, playing, replies, "scenario " + std::to_string(scenario));
        // Ends the run at the first failing scenario; otherwise one fault could print thousands of
        // messages.
        if (HasFailure())
            return;
    }
}

// Notice decoder without a server
// ------------------------------------------------------------------------------

TEST(MirrorNotices, LevelNoticesAreShedWhileTheMainThreadLags)
{
    // A level packet of type 8 with two records: a count byte, then for each record a UID, a
    // channel count and two bytes per channel. Each record becomes a message of its own, so the
    // packet adds two to the queue if it is taken.
    const QByteArray packet = QByteArray::fromStdString(
        qxfake::noticePacket(8, std::string("\x02", 1) + be32(0x11) + std::string("\x02\x10\x20\x30\x40", 5) +
                                    be32(0x12) + std::string("\x01\x50\x60", 3)));
    // The limit is tested once for the whole packet and not for each record. With 9 messages
    // waiting both records go in and make 11; with 10 waiting both are dropped and the count stays
    // 10.
    for (unsigned waiting : {9u, 10u}) {
        QxSession session;
        ServerImage image;
        image.setSession(&session);
        // The session is not connected and delivers nothing to the main thread, so the markers
        // stay in the queue and its size is known exactly.
        for (unsigned i = 0; i < waiting; ++i)
            session.queueOnMainThreadNotificationName("marker", QVariant(i));
        ASSERT_EQ(session.getMsgQueueSize(), waiting);
        image.notifyPacketObserver({"notifyPacketRecd", qx::objectVariant(&session), {{"Value", packet}}});
        EXPECT_EQ(session.getMsgQueueSize(), waiting == 9 ? 11u : 10u) << waiting << " waiting";
    }
}

// Lock discipline
// ------------------------------------------------------------------------------------------------

TEST(MirrorLockDeathTest, TakingTheLockTwiceOnOneThreadStops)
{
    if (!qx::LockDiscipline::kEnforced)
        GTEST_SKIP() << "the lock discipline is checked in debug builds only";
    // The threadsafe style runs the test program anew for the child instead of going on from a
    // plain fork, which could copy a process whose other threads hold locks.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            ServerImage image;
            image.getLock().lock();
            image.getLock().lock();
        },
        "taken twice.*mirror");
    // The second taking is hidden here: getServerSettings locks for itself. The check has to name
    // the lock in this case just as for two open calls of lock().
    EXPECT_DEATH(
        {
            ServerImage image;
            std::lock_guard g(image.getLock());
            image.getServerSettings(); // takes the lock itself
        },
        "taken twice.*mirror");
}

TEST(MirrorLockDeathTest, WaitingForAReplyUnderTheLockStops)
{
    if (!qx::LockDiscipline::kEnforced)
        GTEST_SKIP() << "the lock discipline is checked in debug builds only";
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The server, the session and the mirror are all built inside the statement, so their threads
    // belong to the child process that is meant to die.
    EXPECT_DEATH(
        {
            qxfake::FakeServer server;
            server.listen();
            QxSession session;
            qxtest::connectToFake(session, server);
            ServerImage image;
            image.setSession(&session);
            if (!session.isConnected())
                std::abort(); // the message below would not appear: the test fails
            std::lock_guard g(image.getLock());
            image.getDevList();
        },
        "waiting for a server reply.*mirror");
}

TEST(MirrorLock, TryLockAndBalancedUse)
{
    ServerImage image;
    ASSERT_TRUE(image.getLock().try_lock());
    // The held count is kept only where the discipline is enforced, so in a build without it the
    // count reads 0 even while the lock is taken.
    EXPECT_EQ(qx::LockDiscipline::held(), qx::LockDiscipline::kEnforced ? 1 : 0);
    // The attempt is made from another thread because this one already holds the lock. It has to
    // come back at once with false and not wait.
    std::thread([&] { EXPECT_FALSE(image.getLock().try_lock()); }).join();
    image.getLock().unlock();
    EXPECT_EQ(qx::LockDiscipline::held(), 0);
}

// Against the fake qxserver
// ------------------------------------------------------------------------------------------

namespace {

// Gives each test a fake server, a session and a mirror through FakeMirror. The usual course is
// start(), a change on the server, ask() or settle() to wait for its effects, then checks under
// the mirror's lock. The helpers below that read the mirror take that lock themselves, so they
// must not be called while a test holds it.
class MirrorServerTest : public ::testing::Test, protected qxtest::FakeMirror {
protected:
    void SetUp() override { ASSERT_TRUE(databaseInitialize()); }
    // Runs after a failed ASSERT as well, so the mirror is stopped before the fixture's members
    // are destroyed.
    void TearDown() override { stopMirror(); }

    // The fake with `state`, a connected and subscribed session and a mirror on it (its timer stopped), none
    // of the first polls taken: the tests take every step themselves.
    void start(qxfake::FakeState state = {})
    {
        // An ASSERT in a helper leaves only the helper. Tests therefore wrap the call in
        // ASSERT_NO_FATAL_FAILURE, without which they would go on with no server or session.
        ASSERT_TRUE(serve(std::move(state)));
        ASSERT_TRUE(connectSession());
    }

    // Returns once every notice the fake pushed before has been delivered and handled: a delay notice of a
    // sender of its own follows them on the stream and is waited for.
    void settle()
    {
        // Static, so that every call in the program uses a different sender and a late notice from
        // an earlier call cannot end this wait too soon.
        static quint32 serial = 0x5e77e000;
        const quint32 sender = ++serial;
        // Listens for this one sender and has to exist before the notice is pushed, or a quick
        // delivery would be missed and the wait would run to its limit.
        Recorder delays("updateDelay", QVariant(sender));
        server->pushNotice(12, be32(sender));
        EXPECT_TRUE(waitFor([&] { return !delays.seen().empty(); }, kWait));
        drain();
    }

    // Runs `query` and waits until `replyName` has been delivered (the mirror's parser runs first).
    void ask(const std::function<void()>& query, const QString& replyName)
    {
        // Created before the query for the same reason: the reply could be delivered before a
        // recorder made later began to listen. The drain afterwards lets through what the parser
        // itself queued.
        Recorder replies(replyName);
        query();
        EXPECT_TRUE(waitFor([&] { return replies.seen().size() >= 1; }, kWait)) << replyName.toStdString();
        drain();
    }

    // Waits, delivering main-thread messages meanwhile, until the fake has received `text`.
    bool sawLine(const std::string& text)
    {
        return waitFor([&] { return linesOf(text) > 0; }, kWait);
    }

    size_t linesOf(const std::string& text) const { return timesReceived(text); }

    // Picks out the five lines of the poll cycle. Lines such as "list" and "dumpmeta", which
    // follow from the replies, would otherwise mix into the order that is checked.
    std::vector<std::string> pollLines() const
    {
        std::vector<std::string> out;
        for (auto& l : server->receivedLines())
            if (l == "metalist" || l == "stat" || l == "pstat" || l == "rstat" || l == "getdly")
                out.push_back(l);
        return out;
    }

    // Answers a "list" query with a header and `rows`; returns the UID of the list-playing item then.
    quint32 listPlaying(const std::string& rows)
    {
        // The parser passes over the first line whatever it says, so "h" is enough of a header.
        server->scriptReply("list", "h" + rows);
        ask([&] { image->checkList(); }, "checkListReply");
        std::lock_guard g(image->getLock());
        // The lock is taken after ask() has returned. Holding it across the wait would block the
        // parser, which needs it to store the reply.
        quint32 uid = 0;
        image->uidForItem(image->getListPlayingItem(), &uid);
        return uid;
    }

    QList<quint32> queueUIDs()
    {
        QList<quint32> out;
        std::lock_guard g(image->getLock());
        for (const qxItemPtr& item : image->getByIndex()) {
            quint32 uid = 0;
            image->uidForItem(item, &uid);
            out << uid;
        }
        return out;
    }
};

// A "list" row of a queued item with that status.
std::string listRow(uint32_t uid, int status)
{
    // The index field is 0 in every row. The place in the queue comes from the order of the lines
    // and not from this column.
    return "\n0\t" + std::to_string(status) + "\t-1\t" + qxfake::uid8(uid) + "\t0\titem\tn\t1\t0\t0";
}

// The revision decides whether the mirror asks for the metadata: a revision other than the one it
// holds leads to a "dumpmeta" for that UID.
qxfake::FakeItem fakeItem(uint32_t uid, uint32_t rev, qxfake::Meta meta, uint32_t status = 0)
{
    qxfake::FakeItem it;
    it.uid = uid;
    it.rev = rev;
    it.meta = std::move(meta);
    it.status = status;
    return it;
}

} // namespace

TEST_F(MirrorServerTest, PollCycleRotatesAndRestartsAfterADisconnectedTick)
{
    ASSERT_NO_FATAL_FAILURE(start());
    // Each tick's reply is awaited: a query equal to one still unanswered is not sent again, so on a
    // slow machine the second "metalist" would wait for the first one's reply.
    for (const char* reply : {"checkMetaListReply", "checkStatReply", "checkPlayersReply",
                              "checkRecordersReply", "checkDelayReply", "checkMetaListReply"})
        ask([&] { image->syncEvent(); }, QString::fromLatin1(reply));
    ASSERT_TRUE(waitFor([&] { return pollLines().size() >= 6; }, kWait));
    // Five steps and then the first again, which shows the order of the cycle as well as its wrap.
    EXPECT_EQ(pollLines(),
              (std::vector<std::string>{"metalist", "stat", "pstat", "rstat", "getdly", "metalist"}));

    // A tick while disconnected sends nothing and starts the cycle again.
    session->disconnect();
    server->clearReceived();
    image->syncEvent();
    ASSERT_TRUE(connectSession(false));
    // The tick needs a connection the fake has accepted; without this wait the lines counted below
    // could still be on their way to an old one.
    ASSERT_TRUE(server->waitForConnections(1));
    // The console's connection notice takes the first step at once.
    qx::NotificationCenter::defaultCenter().post("consoleConnected", QVariant(42u));
    image->syncEvent();
    ASSERT_TRUE(waitFor([&] { return pollLines().size() >= 2; }, kWait));
    EXPECT_EQ(pollLines(), (std::vector<std::string>{"metalist", "stat"}));
    // The mirror's own connection notice is not one.
    qx::NotificationCenter::defaultCenter().post("consoleConnected", qx::objectVariant(image.get()));
    // Nothing can be waited for when nothing should happen, so the messages are delivered first
    // and the count must then still be 2.
    drain();
    EXPECT_EQ(pollLines().size(), 2u);
}

TEST_F(MirrorServerTest, NoticePacketsBecomeTheirNotifications)
{
    ASSERT_NO_FATAL_FAILURE(start());
    const QVariant self = qx::objectVariant(image.get());
    // One notice per case: its type byte, its payload, and the name, object and user info of each
    // notification it must become. An empty list means that the packet is dropped without a trace.
    struct Case {
        const char* what;
        int8_t type;
        std::string payload;
        std::vector<std::tuple<QString, QVariant, QVariantMap>> expected;
    };
    // The count of 3 is written low byte first, unlike the big-endian fields around it. The three
    // floats are handed on as raw bytes: Data is the payload without its first eight bytes, 12
    // bytes here, still in the server's byte order.
    const std::string fx =
        be32(0x42) + std::string("\x03\x00\x00\x00", 4) + beFloat(1.f) + beFloat(2.f) + beFloat(-3.f);
    // In most payloads the first word is the sender and becomes the object; for the level and
    // effect parameter notices the object is the mirror itself. An effect cue's bus of 0xFFFFFFFF
    // is read as signed and gives -1. A level packet whose second record promises more bytes than
    // follow still yields its first record, while a cut volume or parameter notice yields nothing.
    const Case cases[] = {
        {"volume",
         1,
         be32(0x1234) + be32(2) + beFloat(0.5f),
         {{"setVolume", num(0x1234), {{"Player", 2}, {"Value", 0.5f}}}}},
        {"balance",
         2,
         be32(7) + be32(0) + beFloat(-0.25f),
         {{"setBalance", num(7), {{"Player", 0}, {"Value", -0.25f}}}}},
        {"bus", 3, be32(7) + be32(1) + be32(0x5), {{"setBus", num(7), {{"Player", 1}, {"Value", num(5)}}}}},
        {"player status",
         4,
         be32(0xFFFFFFFF) + be32(3) + be32(0x6),
         {{"pStatChanged", num(0xFFFFFFFF), {{"Player", 3}, {"Value", num(6)}}}}},
        {"position",
         10,
         be32(9) + be32(1) + beFloat(12.5f),
         {{"setPosition", num(9), {{"Player", 1}, {"Value", 12.5f}}}}},
        {"recording gain",
         9,
         be32(9) + be32(0x300) + beFloat(0.75f),
         {{"setRecGain", num(9), {{"UID", num(0x300)}, {"Value", 0.75f}}}}},
        {"delay", 12, be32(0x99), {{"updateDelay", num(0x99), {}}}},
        {"effect parameters",
         13,
         fx,
         {{"fxParam",
           self,
           {{"AID", num(0x42)}, {"Count", 3}, {"Data", QByteArray::fromStdString(fx.substr(8))}}}}},
        {"effect chain",
         14,
         be32(5) + be32(0x300) + be32(2),
         {{"fxChanged", num(5), {{"UID", 0x300}, {"Bus", 2}}}}},
        {"effect cue",
         15,
         be32(5) + be32(0x301) + be32(0xFFFFFFFF),
         {{"fxCue", num(5), {{"UID", 0x301}, {"Bus", -1}}}}},
        {"processor load",
         16,
         be32(5) + be32(0) + std::string("\x1e\x28\xc8", 3),
         {{"procLoadStats", num(5), {{"Sys", num(30)}, {"Proc", num(40)}, {"Rel", num(200)}}}}},
        {"levels, two records",
         8,
         std::string("\x02", 1) + be32(0x11) + std::string("\x02\x10\x20\x30\x40", 5) + be32(0x12) +
             std::string("\x01\x50\x60", 3),
         {{"vuInstanceData",
           self,
           {{"UID", num(0x11)}, {"Count", 2}, {"Data", QByteArray("\x10\x20\x30\x40")}}},
          {"vuInstanceData", self, {{"UID", num(0x12)}, {"Count", 1}, {"Data", QByteArray("\x50\x60")}}}}},
        {"levels, no record", 8, std::string("\x00", 1), {}},
        {"levels, last record cut short",
         8,
         std::string("\x02", 1) + be32(0x11) + std::string("\x01\x10\x20", 3) + be32(0x12) +
             std::string("\x03\x50", 2),
         {{"vuInstanceData", self, {{"UID", num(0x11)}, {"Count", 1}, {"Data", QByteArray("\x10\x20")}}}}},
        {"volume cut short", 1, be32(1) + be32(2) + "\x3f\x00\x00", {}},
        {"effect parameters cut short",
         13,
         be32(0x42) + std::string("\x02\x00\x00\x00", 4) + beFloat(1.f),
         {}},
        {"type 0", 0, be32(1) + be32(2) + beFloat(1.f), {}},
        {"type 17", 17, be32(1) + be32(2) + beFloat(1.f), {}},
        {"negative type", -3, be32(1) + be32(2) + beFloat(1.f), {}},
    };
    // Also lists names that no case expects, such as "metaChanged" and "deleteUID", so a packet
    // decoded as the wrong kind shows up as one notification too many.
    const QStringList names{"setVolume",     "setBalance",     "setBus",      "pStatChanged", "setPosition",
                            "setRecGain",    "updateDelay",    "fxParam",     "fxChanged",    "fxCue",
                            "procLoadStats", "vuInstanceData", "metaChanged", "deleteUID"};
    // Grows by one for each case, so the end mark of one case cannot be taken for that of the
    // next.
    quint32 sentinel = 0x5e000000;
    for (const Case& c : cases) {
        Recorder all;
        server->pushNotice(c.type, c.payload);
        // A delay notice of its own sender marks the end of this case.
        server->pushNotice(12, be32(++sentinel));
        ASSERT_TRUE(waitFor(
            [&] {
                for (auto& n : all.of({"updateDelay"}))
                    if (n.object == num(sentinel))
                        return true;
                return false;
            },
            kWait))
            << c.what;
        auto got = all.of(names);
        // Takes out only the end mark. The "updateDelay" of the delay case has the sender 0x99 and
        // stays to be checked.
        got.erase(std::remove_if(got.begin(), got.end(), [&](auto& n) { return n.object == num(sentinel); }),
                  got.end());
        // The count is checked with ASSERT because the loop below uses the index on both lists.
        ASSERT_EQ(got.size(), c.expected.size()) << c.what;
        for (size_t i = 0; i < got.size(); ++i) {
            const auto& [name, object, info] = c.expected[i];
            EXPECT_EQ(got[i].name, name) << c.what;
            EXPECT_EQ(got[i].object, object) << c.what;
            // The keys are compared as a whole first, so an additional key fails too; comparing
            // the values alone would look only at the expected ones.
            EXPECT_EQ(got[i].userInfo.keys(), info.keys()) << c.what;
            for (auto it = info.cbegin(); it != info.cend(); ++it)
                EXPECT_EQ(got[i].userInfo.value(it.key()), it.value())
                    << c.what << " " << it.key().toStdString();
        }
    }
}

TEST_F(MirrorServerTest, NoticesThatAskTheServerAtOnce)
{
    ASSERT_NO_FATAL_FAILURE(start());
    // Types 5, 6 and 7 carry no value for the mirror to store; they make it ask. Type 6 names a
    // sender and then the UID, and it is the UID 0xabc that must turn up in the "dumpmeta" line as
    // eight hexadecimal digits. Type 7 leads to two queries.
    server->pushNotice(5, "");
    EXPECT_TRUE(sawLine("stat"));
    server->pushNotice(6, be32(1) + be32(0xabc));
    EXPECT_TRUE(sawLine("dumpmeta 00000abc"));
    server->pushNotice(7, "");
    EXPECT_TRUE(sawLine("metalist"));
    EXPECT_TRUE(sawLine("rstat"));
}

TEST_F(MirrorServerTest, NoticesUpdateTheMirrorsItems)
{
    qxfake::FakeState state;
    state.items[0x201] = fakeItem(0x201, 1, {{"Name", "On air"}}, qxfake::kReady);
    state.players[2] = 0x201;
    state.items[0x301] = fakeItem(0x301, 1, {{"Name", "Recorder"}});
    state.recorders = {0x301};
    ASSERT_NO_FATAL_FAILURE(start(std::move(state)));
    // The mirror must know its players and recorders before the notices come. A notice for an
    // unknown one would set off a new query instead of changing an item.
    ask([&] { image->checkPlayers(); }, "checkPlayersReply");
    ask([&] { image->checkRecorders(); }, "checkRecordersReply");

    server->pushNotice(1, be32(0x1234) + be32(2) + beFloat(0.5f));
    server->pushNotice(2, be32(0x1234) + be32(2) + beFloat(-1.f));
    server->pushNotice(3, be32(0x1234) + be32(2) + be32(0xC));
    server->pushNotice(10, be32(0x1234) + be32(2) + beFloat(33.f));
    // A recorder's gain is stored in the same field as a player's volume, which is why the last
    // check reads getVolume of item 0x301.
    server->pushNotice(9, be32(0x1234) + be32(0x301) + beFloat(0.25f));
    server->pushNotice(4, be32(0x1234) + be32(2) + be32(qxfake::kReady | qxfake::kStarted));
    settle();
    std::lock_guard g(image->getLock());
    qxItemPtr p = image->itemByPlayer(2);
    ASSERT_TRUE(p);
    EXPECT_FLOAT_EQ(p->getVolume(), 0.5f);
    EXPECT_FLOAT_EQ(p->getBalance(), -1.f);
    EXPECT_EQ(p->getBus(), 0xCu);
    EXPECT_FLOAT_EQ(p->getPosition(), 33.f);
    EXPECT_EQ(p->getStatus(), quint32(qxfake::kReady | qxfake::kStarted));
    EXPECT_FLOAT_EQ(image->itemByUID(0x301)->getVolume(), 0.25f);
}

TEST_F(MirrorServerTest, NoticeFloodWhileTheMainThreadIsHeldKeepsTheQueueSmallAndEndsWithTheLatestValues)
{
    // The clock stands still so that positions can be compared exactly. On the real clock a
    // playing item's position would go on growing between the last notice and the check.
    TestClock clock;
    const int players = 24;
    const uint32_t firstUID = 0x4000;
    qxfake::FakeState state;
    for (int p = 0; p < players; ++p) {
        state.items[firstUID + p] = fakeItem(firstUID + p, 1, {{"Name", "Player item"}}, qxfake::kReady);
        state.players[p] = firstUID + p;
    }
    ASSERT_NO_FATAL_FAILURE(start(std::move(state)));
    ask([&] { image->checkPlayers(); }, "checkPlayersReply");
    const qxfake::NoticeFlood flood = qxfake::NoticeFlood::make(100000, players, firstUID, 0x1234);

    // Atomic because the observer is called while the main thread sits in the loop below: the
    // packets are announced from another thread as they arrive.
    std::atomic<int> received{0};
    int token = qx::NotificationCenter::defaultCenter().addObserver(
        nullptr, "notifyPacketRecd", qx::objectVariant(session.get()),
        [&](const qx::Notification&) { ++received; });
    // The main thread delivers nothing while the server sends the whole burst and the session takes it in.
    std::thread pusher([&] {
        // The burst is sent in pieces of 64 KiB, which pay no heed to where a notice begins or
        // ends, so the session has to put split notices together again.
        const int control = server->connections().front();
        for (size_t at = 0; at < flood.bytes.size(); at += 65536)
            server->pushRaw(control, flood.bytes.substr(at, 65536));
    });
    unsigned peak = 0;
    QElapsedTimer held;
    held.start();
    // The main thread just sleeps and samples the queue, so nothing is delivered. It is held until
    // all packets have arrived and for at least one second, but for no more than 240 seconds, in
    // case packets were lost.
    while ((received < flood.count || held.elapsed() < 1000) && held.elapsed() < 240000) {
        peak = std::max(peak, session->getMsgQueueSize());
        QTest::qSleep(1);
    }
    pusher.join();
    qx::NotificationCenter::defaultCenter().removeObserver(token);
    ASSERT_EQ(received.load(), flood.count);
    // What waits is a value or two for each player and kind, never one message per notice.
    EXPECT_LE(peak, unsigned(players * 6 + 10));

    // Compares with plain inequality because the values must be exactly the last ones sent. A
    // player without an item counts as not matching yet, so the wait goes on.
    auto matches = [&] {
        std::lock_guard g(image->getLock());
        for (int p = 0; p < players; ++p) {
            qxItemPtr item = image->itemByPlayer(p);
            const auto& want = flood.last[size_t(p)];
            if (!item || item->getVolume() != want.volume || item->getBalance() != want.balance ||
                item->getBus() != want.bus || item->getPosition() != want.position ||
                item->getStatus() != want.status)
                return false;
        }
        return true;
    };
    EXPECT_TRUE(waitFor(matches, kWait));
}

TEST_F(MirrorServerTest, RefreshesForUnknownPlayersAndRecordersShareOnePendingFlag)
{
    ASSERT_NO_FATAL_FAILURE(start());
    // The "pstat" reply is kept back, so the refresh stays pending.
    server->holdReplies(true);
    // Player 5 is unknown, so the notice asks for "pstat" and sets the pending flag. The two
    // notices after it find the flag set and ask for nothing, although the second of them would
    // need a different query.
    server->pushNotice(4, be32(1) + be32(5) + be32(4));
    ASSERT_TRUE(sawLine("pstat"));
    server->pushNotice(4, be32(1) + be32(5) + be32(6));
    server->pushNotice(9, be32(1) + be32(0x777) + beFloat(1.f)); // unknown recorder
    settle();
    EXPECT_TRUE(image->isUpdatePending());
    EXPECT_EQ(linesOf("pstat"), 1u);
    EXPECT_EQ(linesOf("rstat"), 0u) << "waits for the pending refresh";

    // The "pstat" reply clears the flag; a recorder refresh then sets it again, and its reply does not clear
    // it.
    Recorder players("playersChanged");
    server->holdReplies(false);
    // Waits for the parser's own notification, which shows that the held reply has been read and
    // not just sent.
    ASSERT_TRUE(waitFor([&] { return players.seen().size() == 1; }, kWait));
    EXPECT_FALSE(image->isUpdatePending());
    Recorder recorders("recChanged");
    server->pushNotice(9, be32(1) + be32(0x777) + beFloat(1.f));
    ASSERT_TRUE(waitFor([&] { return recorders.seen().size() == 1; }, kWait));
    // The flag is shared but only the player reply clears it. After a recorder refresh it stays
    // set, so the notice for the unknown player 5 below sends no second "pstat".
    EXPECT_TRUE(image->isUpdatePending());
    server->pushNotice(10, be32(1) + be32(5) + beFloat(3.f)); // unknown player
    settle();
    EXPECT_EQ(linesOf("pstat"), 1u);
    EXPECT_EQ(linesOf("rstat"), 1u);

    // The next poll's "pstat" lets the requests through again, also after an empty reply.
    server->scriptReply("pstat", "");
    ask([&] { image->checkPlayers(); }, "checkPlayersReply");
    // The reply was empty and changed no player, yet it must clear the flag. Otherwise one empty
    // reply would block the refreshes for unknown players and recorders.
    EXPECT_FALSE(image->isUpdatePending());
}

TEST_F(MirrorServerTest, DeletionNoticeRemovesAQueuedAndLoadedItem)
{
    qxfake::FakeState state;
    state.items[0x101] = fakeItem(0x101, 1, {{"Name", "Next"}});
    state.items[0x102] = fakeItem(0x102, 1, {{"Name", "Loaded"}}, qxfake::kReady);
    state.queue = {0x101, 0x102};
    state.players[0] = 0x102;
    ASSERT_NO_FATAL_FAILURE(start(std::move(state)));
    ask([&] { image->checkList(); }, "checkListReply");
    ask([&] { image->checkPlayers(); }, "checkPlayersReply");
    ASSERT_EQ(queueUIDs(), (QList<quint32>{0x101, 0x102}));
    // The metadata asked for on the way has arrived.
    ASSERT_TRUE(waitFor(
        [&] {
            std::lock_guard g(image->getLock());
            return image->itemByUID(0x101)->getRev() == 1 && image->itemByUID(0x102)->getRev() == 1;
        },
        kWait));
    // The metadata replies post "metaChanged" themselves. They have to be through before the
    // recorder below starts, or they would be counted as part of the deletion.
    drain();

    Recorder all;
    server->pushNotice(11, be32(0x55) + be32(0x102));
    ASSERT_TRUE(waitFor([&] { return all.count("metaChanged") == 1; }, kWait));
    // The order matters to receivers: "deleteUID" comes first and carries the mirror's identity,
    // then "metaChanged" with the sender 0x55 of the notice as its object. By then the item is
    // gone from all tables.
    auto got = all.of({"deleteUID", "metaChanged"});
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].name, "deleteUID");
    EXPECT_EQ(got[0].object, num(image->identity()));
    EXPECT_EQ(got[0].userInfo.value("UID"), num(0x102));
    EXPECT_EQ(got[1].object, num(0x55));
    EXPECT_EQ(got[1].userInfo.value("Value"), num(0x102));
    EXPECT_EQ(queueUIDs(), (QList<quint32>{0x101}));
    {
        std::lock_guard g(image->getLock());
        EXPECT_EQ(image->itemByPlayer(0), nullptr);
        EXPECT_EQ(image->itemByUID(0x102), nullptr);
    }

    // A UID the mirror does not hold changes nothing and posts nothing.
    all.clear();
    server->pushNotice(11, be32(0x55) + be32(0x999));
    // A deletion that does nothing cannot be waited for, so a delay notice follows it on the same
    // stream. Once that one is delivered, the deletion has been handled too.
    server->pushNotice(12, be32(1));
    ASSERT_TRUE(waitFor([&] { return all.count("updateDelay") == 1; }, kWait));
    drain();
    EXPECT_EQ(all.of({"deleteUID", "metaChanged"}).size(), 0u);
}

TEST_F(MirrorServerTest, ListRepliesOrderTheQueue)
{
    ASSERT_NO_FATAL_FAILURE(start());
    TestClock clock;
    g_now = 1'700'000'000;
    const std::string header = "Index\tStatus\tPlayer\tUID\tRev\tKind\tName\tDuration\tSegTime\tListTime";
    // Unlike the row() above, this one lets the case choose the player, the kind and both times.
    // The index column stays 0, and the last field is the list time that the expected total comes
    // from.
    auto row = [](int status, int player, uint32_t uid, const char* kind, float seg, float list) {
        return "\n0\t" + std::to_string(status) + "\t" + std::to_string(player) + "\t" + qxfake::uid8(uid) +
               "\t1\t" + kind + "\tname\t100\t" + qxfake::formatFloat(seg) + "\t" + qxfake::formatFloat(list);
    };
    // The cases run on one mirror, each starting from the queue the one before left. That is why
    // the short row in the fourth case keeps 0x51 in second place: it was there after the stop
    // case. The list's time is the last row's, except with stops: there it is 250, from the last
    // stop row, and not the 400 of the row after it.
    struct Case {
        const char* what;
        std::string body;
        QList<quint32> queue;
        float listTime;
    } cases[] = {
        {"five rows",
         header + row(12, 1, 0xA, "item", 0, 0) + row(0, -1, 0xB, "item", 50, 100) +
             row(0, -1, 0xC, "item", 150, 200) + row(0, -1, 0xD, "item", 250, 300) +
             row(0, -1, 0xE, "item", 350, 400),
         {0xA, 0xB, 0xC, 0xD, 0xE},
         400},
        {"three rows in a new order",
         header + row(0, -1, 0xC, "item", 0, 10) + row(12, -1, 0xA, "item", 0, 20) +
             row(0, -1, 0xB, "item", 0, 30),
         {0xC, 0xA, 0xB},
         30},
        {"stop rows",
         header + row(0, -1, 0xA, "item", 0, 50) + row(0, -1, 0x51, "stop", 0, 100) +
             row(0, -1, 0xB, "item", 0, 150) + row(0, -1, 0x52, "stop", 0, 250) +
             row(0, -1, 0xC, "item", 0, 400),
         {0xA, 0x51, 0xB, 0x52, 0xC},
         250},
        {"a short row keeps its place",
         header + row(0, -1, 0xA, "item", 0, 1) + "\n0\t0\t-1\t00000099\t1" + row(0, -1, 0xB, "item", 0, 3),
         {0xA, 0x51, 0xB},
         3},
        {"header only", header, {}, 0},
    };
    for (const Case& c : cases) {
        server->scriptReply("list", c.body);
        ask([&] { image->checkList(); }, "checkListReply");
        EXPECT_EQ(queueUIDs(), c.queue) << c.what;
        EXPECT_FLOAT_EQ(image->getListTime(), c.listTime) << c.what;
    }
    std::lock_guard g(image->getLock());
    EXPECT_EQ(image->itemByUID(0x99), nullptr) << "a short row is skipped whole";
    EXPECT_TRUE(image->itemByUID(0xD)) << "rows that left the queue stay in the UID table";
    EXPECT_EQ(image->itemByPlayer(1), nullptr) << "player -1 takes the item out of the player table";
    // Item A was started in the first reply and has since lost its status and its place in the
    // queue. It is still the list-playing item, because no started row came to take over.
    EXPECT_EQ(image->getListPlayingItem(), image->itemByUID(0xA));
    qxItemPtr c = image->itemByUID(0xC);
    // The value dates from the third case. C is missing from the later replies, and leaving the
    // queue does not reset its times.
    EXPECT_FLOAT_EQ(c->getListTime(), 400.f);
}

TEST_F(MirrorServerTest, ListPlayingItemFollowsTheRowByRowOrder)
{
    ASSERT_NO_FATAL_FAILURE(start());
    // Status 12 is started and playing, 8 is started alone. Either makes a row a candidate for the
    // list-playing item; a row with status 0 is none.
    EXPECT_EQ(listPlaying(listRow(0xA, 12) + listRow(0xB, 0)), 0xAu);
    // The list-playing item left the list: while the rows are placed it still stands behind them.
    EXPECT_EQ(listPlaying(listRow(0xB, 8) + listRow(0xC, 0)), 0xAu);
    // Now it is no longer queued, so a started row takes its place; a later started row wins.
    EXPECT_EQ(listPlaying(listRow(0xB, 8) + listRow(0xC, 0)), 0xBu);
    EXPECT_EQ(listPlaying(listRow(0xB, 8) + listRow(0xC, 8)), 0xCu);
    EXPECT_EQ(listPlaying(listRow(0xC, 8) + listRow(0xB, 8)), 0xBu) << "B is placed behind the playing item";
    // The same with a short row, which is placed row by row.
    EXPECT_EQ(listPlaying(listRow(0xB, 8) + "\nshort" + listRow(0xC, 8)), 0xCu);
}

TEST_F(MirrorServerTest, AnUnqueuedListPlayingItemYieldsToStartedRowsBeforeItsOwn)
{
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_EQ(listPlaying(listRow(0xA, 12) + listRow(0xB, 0)), 0xAu);
    ASSERT_EQ(listPlaying(listRow(0xB, 0) + listRow(0xC, 0)), 0xAu) << "kept while it is not queued";
    // A is listed again, after a started row: that row is placed while A is still not queued.
    EXPECT_EQ(listPlaying(listRow(0xB, 8) + listRow(0xA, 0)), 0xBu);
}

TEST_F(MirrorServerTest, ListTimesOfThePlayingItemFallAsItPlays)
{
    ASSERT_NO_FATAL_FAILURE(start());
    TestClock clock;
    g_now = 1'700'000'000;
    server->scriptReply("pstat", "h\n0\t12\t0000000a\t1\t0\t1\t0\t4\t40\t200\t-1\t0\t190\t0");
    // The players are asked first because the segment time is stored with the current position
    // added. A has position 40, so its 150 is stored as 190; with the list first it would be
    // stored as 150 and read too low once the position arrived.
    ask([&] { image->checkPlayers(); }, "checkPlayersReply");
    server->scriptReply(
        "list",
        "h\n0\t12\t0\t0000000a\t1\titem\tn\t200\t150\t0\n1\t0\t-1\t0000000b\t1\titem\tn\t100\t150\t90");
    ask([&] { image->checkList(); }, "checkListReply");
    std::lock_guard g(image->getLock());
    qxItemPtr playing = image->itemByUID(0xA);
    ASSERT_EQ(image->getListPlayingItem(), playing);
    EXPECT_FLOAT_EQ(playing->getRealListTime(), 150.f);
    // After 20 seconds A's position is 60 and its list time 190 - 60 - 0 = 130. B does not play
    // and has position 0, so it stays at 150 - 90 = 60.
    g_now += 20;
    EXPECT_FLOAT_EQ(playing->getRealListTime(), 130.f);
    EXPECT_FLOAT_EQ(image->itemByUID(0xB)->getRealListTime(), 60.f);
}

TEST_F(MirrorServerTest, MetadataRepliesCarryRevisionsAndValuesWithEquals)
{
    ASSERT_NO_FATAL_FAILURE(start());
    Recorder changed("metaChanged");
    // The scripted body is bound to the query's full line, so it answers the "dumpmeta" for this
    // UID and leaves the others to the fake's own state.
    auto dump = [&](const std::string& body) {
        server->scriptReply("dumpmeta 00000abc", body);
        ask([&] { image->checkMetaData(0xabcu); }, "checkMetaDataReply");
    };
    // The first line carries the revision. Each other line is split at its first "=", so "a=b"
    // survives as a value; a line with an empty value or with no "=" leaves no entry.
    dump("=5\nName=Song\nComment=a=b\nTag=\nno equals here");
    {
        std::lock_guard g(image->getLock());
        qxItemPtr item = image->itemByUID(0xabc);
        ASSERT_TRUE(item);
        EXPECT_EQ(item->getRev(), 5u);
        EXPECT_EQ(item->getMetaData(), (qxMetaData{{"Name", "Song"}, {"Comment", "a=b"}}));
    }
    ASSERT_EQ(changed.seen().size(), 1u);
    EXPECT_EQ(changed.seen()[0].userInfo.value("Value"), num(0xabc));
    EXPECT_EQ(changed.seen()[0].object, num(image->identity()));

    dump("=5\nName=Song\nComment=a=b");
    // A first line without a number is no revision, and the whole reply is dropped: the name must
    // still be "Song" below.
    dump("=\nName=Ignored");
    drain();
    EXPECT_EQ(changed.seen().size(), 1u) << "same revision, and no revision, post nothing";
    {
        std::lock_guard g(image->getLock());
        EXPECT_EQ(image->itemByUID(0xabc)->getMetaData().value("Name"), "Song");
    }
    // A new revision replaces the metadata as a whole. "Name" and "Comment" are gone afterwards
    // because the reply no longer lists them.
    dump("=7\nArtist=Someone");
    ASSERT_TRUE(waitFor([&] { return changed.seen().size() == 2; }, kWait));
    std::lock_guard g(image->getLock());
    EXPECT_EQ(image->itemByUID(0xabc)->getMetaData(), (qxMetaData{{"Artist", "Someone"}}));
}

TEST_F(MirrorServerTest, MetalistDeletesWhatItNoLongerLists)
{
    qxfake::FakeState state;
    state.items[0] = fakeItem(0, 1, {{"db_type", "sqlite3"}});
    state.items[0x101] = fakeItem(0x101, 2, {{"Name", "Stays"}});
    state.items[0x102] = fakeItem(0x102, 3, {{"Name", "Goes"}});
    state.queue = {0x101, 0x102};
    ASSERT_NO_FATAL_FAILURE(start(std::move(state)));
    Recorder all;
    ask([&] { image->checkMetaList(); }, "checkMetaListReply");
    // UID 0, the settings item, is asked for like the others, since its revision too differs from
    // what the new mirror holds.
    for (const char* uid : {"00000000", "00000101", "00000102"})
        EXPECT_TRUE(sawLine(std::string("dumpmeta ") + uid)) << uid;
    ask([&] { image->checkList(); }, "checkListReply");
    ASSERT_EQ(queueUIDs(), (QList<quint32>{0x101, 0x102}));
    // All three metadata replies must be stored before the second "metalist". An item whose
    // revision had not arrived yet would be asked for again and spoil the count at the end.
    ASSERT_TRUE(waitFor([&] { return all.count("metaChanged") == 3; }, kWait));

    server->withState([](qxfake::FakeState& s) {
        s.items.erase(0x102);
        s.queue = {0x101};
        return 0;
    });
    all.clear();
    server->clearReceived();
    ask([&] { image->checkMetaList(); }, "checkMetaListReply");
    ASSERT_TRUE(waitFor([&] { return all.count("metaChanged") == 1; }, kWait));
    auto got = all.of({"deleteUID", "metaChanged"});
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].name, "deleteUID");
    // The deletion found by the poll posts the same pair as a deletion notice does, with the
    // deleted UID as the value of "metaChanged".
    EXPECT_EQ(got[1].userInfo.value("Value"), num(0x102));
    EXPECT_EQ(queueUIDs(), (QList<quint32>{0x101}));
    drain();
    EXPECT_EQ(linesOf("dumpmeta 00000101"), 0u) << "revisions unchanged: nothing asked again";
}

TEST_F(MirrorServerTest, StatRepliesAnnounceListAutomationAndLogTime)
{
    ASSERT_NO_FATAL_FAILURE(start());
    Recorder all;
    // Revision 11 is new to the mirror and leads to a "list". The log time of 0 is what the mirror
    // already has, so no "updateLog" comes from it.
    server->scriptReply("stat", "ListRev=11 Halted\nLogTime=0\nauto=off");
    ask([&] { image->checkStat(); }, "checkStatReply");
    ASSERT_TRUE(sawLine("list"));
    drain();
    EXPECT_EQ(all.count("listHalt"), 1u);
    EXPECT_EQ(all.count("autoOff"), 1u);
    EXPECT_EQ(all.count("autoMSG"), 0u) << "the message was already empty";
    EXPECT_EQ(all.count("updateLog"), 0u);

    all.clear();
    server->clearReceived();
    // The first word after "auto=" is the mode and the rest is the message. Revision, state, log
    // time and mode all differ from the last reply, so each has to be announced.
    server->scriptReply("stat", "ListRev=12 Running\nLogTime=900\nauto=live Next news at nine");
    ask([&] { image->checkStat(); }, "checkStatReply");
    EXPECT_TRUE(sawLine("list"));
    drain();
    EXPECT_GE(all.count("listRun"), 1u); // the poll and the settings thread both ask "stat"
    ASSERT_EQ(all.count("updateLog"), 1u);
    EXPECT_EQ(all.of({"updateLog"})[0].userInfo.value("Value").toLongLong(), 900);
    EXPECT_EQ(all.count("autoLive"), 1u);
    ASSERT_EQ(all.count("autoMSG"), 1u);
    EXPECT_EQ(all.of({"autoMSG"})[0].userInfo.value("Value"), "Next news at nine");
    {
        std::lock_guard g(image->getLock());
        EXPECT_EQ(image->getListRev(), 12u);
        EXPECT_TRUE(image->isRunning());
        // 2 is the value the mirror keeps for the mode word "live".
        EXPECT_EQ(image->getAutoStat(), 2u);
    }

    // Same revision and mode: no list, no mode notice; the message is cut before its "=", and a bare mode
    // word empties it.
    all.clear();
    server->clearReceived();
    server->scriptReply("stat", "ListRev=12 Running\nauto=live Call 555=now");
    ask([&] { image->checkStat(); }, "checkStatReply");
    server->scriptReply("stat", "ListRev=12\nauto=live");
    ask([&] { image->checkStat(); }, "checkStatReply");
    drain();
    EXPECT_EQ(linesOf("list"), 0u);
    EXPECT_EQ(all.count("autoLive"), 0u);
    auto msgs = all.of({"autoMSG"});
    // Two messages for two replies: "live Call 555=now" gives "Call 555", and "live" alone gives
    // the empty text. The unchanged mode and revision are not announced again.
    ASSERT_EQ(msgs.size(), 2u);
    EXPECT_EQ(msgs[0].userInfo.value("Value"), "Call 555");
    EXPECT_EQ(msgs[1].userInfo.value("Value"), "");
    EXPECT_EQ(all.count("listHalt"), 1u) << "a revision without a state word counts as halted";
}

TEST_F(MirrorServerTest, PlayerAndRecorderReplies)
{
    ASSERT_NO_FATAL_FAILURE(start());
    const std::string header =
        "Player\tStatus\tUID\tRev\tType\tVolume\tBalance\tBus\tPosition\tDuration\tNext\tFeed"
        "\tSegOut\tFade";
    // Four rows of which two count. The second has 13 of the 14 fields and is dropped whole, so
    // not even its item is made. The third has UID 0, which marks a player with nothing loaded.
    // That leaves the players 0 and 3.
    server->scriptReply("pstat",
                        header + "\n0\t6\t00000201\t1\t0\t0.5\t-0.5\t0000000c\t12.5\t200\t-1\t0\t190\t195" +
                            "\n1\t6\t00000202\t1\t0\t1\t0\t1\t0\t0\t-1\t0\t0" + // 13 fields
                            "\n2\t0\t00000000\t0\t0\t1\t0\t0\t0\t0\t-1\t0\t0\t0" +
                            "\n3\t2\t00000203\t1\t0\t1\t0\t1\t0\t0\t-1\t0\t0\t0");
    ask([&] { image->checkPlayers(); }, "checkPlayersReply");
    EXPECT_TRUE(sawLine("dumpmeta 00000201")) << "a new revision is asked for";
    {
        std::lock_guard g(image->getLock());
        EXPECT_EQ(image->getPlayerList(), (QList<quint32>{0, 3}));
        EXPECT_EQ(image->itemByUID(0x202), nullptr);
        qxItemPtr p = image->itemByPlayer(0);
        ASSERT_TRUE(p);
        EXPECT_EQ(p->getStatus(), 6u);
        EXPECT_FLOAT_EQ(p->getVolume(), 0.5f);
        EXPECT_FLOAT_EQ(p->getBalance(), -0.5f);
        // The bus column is hexadecimal: "0000000c" is 0xC.
        EXPECT_EQ(p->getBus(), 0xCu);
        EXPECT_FLOAT_EQ(p->getDuration(), 200.f);
        EXPECT_FLOAT_EQ(p->getSegout(), 190.f);
        EXPECT_FLOAT_EQ(p->getFade(), 195.f);
        EXPECT_EQ(p->getRev(), 0u) << "the revision is stored only by the metadata reply";
    }
    server->scriptReply("pstat",
                        header + "\n0\t6\t00000201\t1\t0\t0.5\t-0.5\t0000000c\t12.5\t200\t-1\t0\t190\t195");
    ask([&] { image->checkPlayers(); }, "checkPlayersReply");
    {
        std::lock_guard g(image->getLock());
        // The reply is the full set of players, so player 3 is emptied by being left out of it.
        EXPECT_EQ(image->getPlayerList(), (QList<quint32>{0}));
        EXPECT_TRUE(image->itemByUID(0x203)) << "a player that left keeps its item in the UID table";
    }

    Recorder rec("recChanged");
    server->scriptReply("rstat",
                        "UID\tStatus\tPosition\tDuration\tSegOut\tGain\n00000302\t1\t5\t60\t0\t0.8"
                        "\n00000000\t1\t0\t0\t0\t1\n00000303\t1\t0\t0\t0\n00000301\t3\t1\t2\t3\t0.25");
    ask([&] { image->checkRecorders(); }, "checkRecordersReply");
    // The order is that of the reply and is not sorted. The row with UID 0 and the one for 303,
    // which has five fields of six, are left out.
    EXPECT_EQ(image->getRecListCopy(), (QList<quint32>{0x302, 0x301}));
    EXPECT_EQ(rec.seen().size(), 1u);
    std::lock_guard g(image->getLock());
    // The "Gain" column ends up in the item's volume, the same field the gain notice writes.
    EXPECT_FLOAT_EQ(image->itemByUID(0x301)->getVolume(), 0.25f);
    EXPECT_FLOAT_EQ(image->itemByUID(0x302)->getDuration(), 60.f);
}

TEST_F(MirrorServerTest, DelayRowsKeepEveryLine)
{
    ASSERT_NO_FATAL_FAILURE(start());
    Recorder delays("delayChanged");
    server->scriptReply("getdly", "ID\tName\tDelay\n1\tMain\t7.5\n2\n\n3\tB\t0\textra");
    ask([&] { image->checkDelay(); }, "checkDelayReply");
    ASSERT_TRUE(waitFor([&] { return delays.seen().size() == 1; }, kWait));
    // Unlike the other tables, this one drops no line. "2" gives a row with an empty name and
    // delay, the empty line gives a row of three empty texts, and the fourth field of the last
    // line is ignored. The values stay text, so "7.5" is not turned into a number.
    const QVariantList rows = delays.seen()[0].value().toList();
    auto row = [](const char* id, const char* name, const char* delay) {
        return QVariantMap{{"ID", id}, {"Name", name}, {"Delay", delay}};
    };
    EXPECT_EQ(rows,
              (QVariantList{row("1", "Main", "7.5"), row("2", "", ""), row("", "", ""), row("3", "B", "0")}));
}

TEST_F(MirrorServerTest, EmptyRepliesChangeNothing)
{
    ASSERT_NO_FATAL_FAILURE(start());
    Recorder all;
    // "pstat" is not among them because its empty reply does have an effect: it clears the pending
    // flag, as the test of the refreshes shows.
    for (const char* cmd : {"list", "metalist", "rstat", "getdly", "stat"})
        server->scriptReply(cmd, "");
    ask([&] { image->checkList(); }, "checkListReply");
    ask([&] { image->checkMetaList(); }, "checkMetaListReply");
    ask([&] { image->checkRecorders(); }, "checkRecordersReply");
    ask([&] { image->checkDelay(); }, "checkDelayReply");
    ask([&] { image->checkStat(); }, "checkStatReply");
    drain();
    // An empty reply must not be read as an empty list; that would delete every item and announce
    // changes at each such answer.
    EXPECT_TRUE(all.of({"listChanged", "recChanged", "delayChanged", "listRun", "listHalt", "autoMSG",
                        "metaChanged", "deleteUID"})
                    .empty());
}

TEST_F(MirrorServerTest, RepliesOfAForgottenServerAreDropped)
{
    qxfake::FakeState state;
    state.items[0x101] = fakeItem(0x101, 1, {{"Name", "Old"}}, qxfake::kReady);
    state.queue = {0x101};
    state.players[0] = 0x101;
    state.recorders = {0x101};
    ASSERT_NO_FATAL_FAILURE(start(std::move(state)));
    struct Case {
        const char* line;
        QString reply;
        std::function<void()> query;
    } cases[] = {
        {"metalist", "checkMetaListReply", [&] { image->checkMetaList(); }},
        {"list", "checkListReply", [&] { image->checkList(); }},
        {"pstat", "checkPlayersReply", [&] { image->checkPlayers(); }},
        {"rstat", "checkRecordersReply", [&] { image->checkRecorders(); }},
        {"dumpmeta 00000101", "checkMetaDataReply", [&] { image->checkMetaData(0x101u); }},
    };
    for (const Case& c : cases) {
        server->clearReceived();
        // With the replies held, the query is on the server but unanswered when the mirror is
        // emptied. The order of the steps below is what makes the reply a late one.
        server->holdReplies(true);
        Recorder replies(c.reply);
        c.query();
        ASSERT_TRUE(sawLine(c.line)) << c.line;
        image->emptyImage();
        server->holdReplies(false);
        // The reply is still delivered to observers; it is the mirror's parser that has to ignore
        // it. Waiting for the delivery makes sure that the checks come after the chance to store
        // it.
        ASSERT_TRUE(waitFor([&] { return replies.seen().size() == 1; }, kWait)) << c.line;
        std::lock_guard g(image->getLock());
        EXPECT_EQ(image->itemByUID(0x101), nullptr) << c.line;
        EXPECT_TRUE(image->getByIndex().isEmpty()) << c.line;
        EXPECT_TRUE(image->getPlayerList().isEmpty()) << c.line;
    }
    image->waitForWorkers(kWait);
    // Queries sent after the reset are taken again.
    ask([&] { image->checkList(); }, "checkListReply");
    EXPECT_EQ(queueUIDs(), (QList<quint32>{0x101}));
}

TEST_F(MirrorServerTest, AnEmptyReplyIsNoLongerAwaitedWhenTheMirrorIsEmptied)
{
    ASSERT_NO_FATAL_FAILURE(start());
    const std::string rows = "h\n0\t0\t-1\t00000101\t0\titem\tn\t1\t0\t0";
    struct Case {
        const char* what;
        std::string first;
    } cases[] = {{"after an empty reply", ""}, {"after a whole reply", rows}};
    // If an empty reply were not counted as an answer, the mirror would still think it open when
    // emptied, and would then drop the reply to the next "list" as belonging to the old server.
    // The whole reply serves as the comparison.
    for (const Case& c : cases) {
        server->scriptReply("list", c.first);
        ask([&] { image->checkList(); }, "checkListReply");
        image->emptyImage();
        image->waitForWorkers(kWait);
        server->scriptReply("list", rows);
        ask([&] { image->checkList(); }, "checkListReply");
        EXPECT_EQ(queueUIDs(), (QList<quint32>{0x101})) << c.what;
    }
}

TEST_F(MirrorServerTest, OnDemandQueries)
{
    qxfake::FakeState state;
    state.devices = {{"0", "Card", "d1", "2", "2"}};
    state.inputs = {{"Mic", "i1", "00000004", "0", "1", "7", "3"}};
    // The first output has nine fields, three more than the named ones; the second has just a
    // name. The two test how rows that are too long and too short become maps.
    state.outputs = {{"Main", "o1", "5", "1", "0.9", "0", "0", "1", "2"}, {"Short"}};
    state.inNames["d1"] = {{"0", "In L"}, {"1", "In R"}};
    state.outNames["d1"] = {{"0"}};
    state.outMixes["Main"] = {"Mic", "Line"};
    state.devDM["d1"] = {{"0", "5", "Studio"}};
    state.dmDest["3 d1"] = {{"5", "Studio"}, {"6", "Booth"}};
    state.databases = {{"library", "3"}};
    ASSERT_NO_FATAL_FAILURE(start(std::move(state)));

    EXPECT_EQ(image->getDevList(),
              (QList<QVariantMap>{
                  {{"Dev", "0"}, {"Name", "Card"}, {"UID", "d1"}, {"OutCount", "2"}, {"InCount", "2"}}}));
    EXPECT_EQ(image->getInputs().value(0).value("controls"), "3");
    const auto outputs = image->getOutputs();
    ASSERT_EQ(outputs.size(), 2);
    // The six named fields end with "Mute", and the three after it get the keys "0", "1" and "2",
    // which makes nine entries. A short row holds just the keys it has values for, so the second
    // map has one entry.
    EXPECT_EQ(outputs[0].value("Mute"), "0");
    EXPECT_EQ(outputs[0].value("0"), "0");
    EXPECT_EQ(outputs[0].value("2"), "2");
    EXPECT_EQ(outputs[0].size(), 9);
    EXPECT_EQ(outputs[1], (QVariantMap{{"Name", "Short"}}));
    EXPECT_EQ(image->getInNames("d1"), (QStringList{"In L", "In R"}));
    EXPECT_TRUE(image->getOutNames("d1").isEmpty()) << "rows of one field give nothing";
    EXPECT_EQ(image->getOutmm("Main"), (QStringList{"Mic", "Line"}));
    EXPECT_EQ(image->getDevDM("d1").value(0).value("Name"), "Studio");
    EXPECT_EQ(image->getDMDest("d1", 3).size(), 2);
    // The call takes the device first and the number second, while the line sent has them the
    // other way round.
    EXPECT_TRUE(sawLine("listdm 3 d1"));
    EXPECT_EQ(image->getDBList().value(0).value("Rev"), "3");
    // Outside text cannot add a line.
    EXPECT_TRUE(image->getInNames("d1\nshutdown").isEmpty());
    EXPECT_TRUE(sawLine("innames d1shutdown"));

    // Disconnected: empty at once, nothing sent.
    session->disconnect();
    server->clearReceived();
    EXPECT_TRUE(image->getDevList().isEmpty());
    EXPECT_TRUE(image->getInputs().isEmpty());
    EXPECT_TRUE(image->getOutputs().isEmpty());
    EXPECT_TRUE(image->getInNames("d1").isEmpty());
    EXPECT_TRUE(image->getOutNames("d1").isEmpty());
    EXPECT_TRUE(image->getOutmm("Main").isEmpty());
    EXPECT_TRUE(image->getDevDM("d1").isEmpty());
    EXPECT_TRUE(image->getDMDest("d1", 3).isEmpty());
    EXPECT_TRUE(image->getDBList().isEmpty());
    // The poll functions are held to the same rule as the queries: without a connection they leave
    // no line to be sent later.
    image->checkStat();
    image->syncEvent();
    EXPECT_TRUE(server->receivedLines().empty());
}

// History and database settings
// -------------------------------------------------------------------------------------

namespace {

// Adds a real SQLite library with a known fingerprint and three log rows, and a server state whose
// settings item points to it. The threads the mirror starts for settings and history then have
// something true to read.
class MirrorLibraryTest : public MirrorServerTest {
protected:
    void SetUp() override
    {
        // The base comes first because it initialises the database layer that createLibrary needs.
        MirrorServerTest::SetUp();
        ASSERT_TRUE(dir.isValid());
        settings = qxfixture::sqliteSettings(dir.path(), "library.db", "mt_");
        QString error;
        ASSERT_TRUE(qxfixture::createLibrary(settings, &error)) << error.toStdString();
        QxLibrary lib(settings, nullptr);
        const qint64 now = qint64(std::time(nullptr));
        QxBatchStatus status;
        // The SQL is put together from fixed text through sql() and numbers through number(). The
        // first two rows belong to location 1; the third is the latest of all but lies in location
        // 2, so it would come first in the history if the location were not looked at.
        lib.getQueryResults(
            QxSql("UPDATE [prefix]info SET Value = '4242' WHERE Property = 'Fingerprint';"
                  "INSERT INTO [prefix]logs (Added, Time, Location, Item, Name, Artist, Album, Comment, "
                  "Owner, Source) "
                  "VALUES (0, ")
                .number(now - 600)
                .sql(", 1, 11, 'Recent', 'Band', 'LP', 'tag', 'dj', 'item:///11');"
                     "INSERT INTO [prefix]logs (Added, Time, Location, Item, Name, Artist, Album, Comment, "
                     "Owner, "
                     "Source) VALUES (0, ")
                .number(now - 60)
                .sql(", 1, 12, 'Newest', 'Band', 'LP', 'tag', 'dj', 'item:///12');"
                     "INSERT INTO [prefix]logs (Added, Time, Location, Item, Name) VALUES (0, ")
                .number(now - 30)
                .sql(", 2, 13, 'Elsewhere')"),
            &status);
        ASSERT_FALSE(status.failed) << status.error.toStdString();
    }

    qxfake::FakeState libraryState()
    {
        qxfake::FakeState state;
        qxfake::Meta meta;
        for (auto it = settings.cbegin(); it != settings.cend(); ++it)
            meta[it.key().toStdString()] = it.value().toString().toStdString();
        state.items[0] = fakeItem(0, 1, meta);
        // Must differ from 0, the log time a new mirror holds. Otherwise the first "stat" would
        // announce nothing and no history would be loaded.
        state.logTime = 1000;
        return state;
    }

    // The settings item arrives; its settings thread asks "stat", whose log time loads the history.
    void loadSettingsAndHistory()
    {
        Recorder logs("logChanged");
        ask([&] { image->checkMetaData(0u); }, "checkMetaDataReply");
        ASSERT_TRUE(sawLine("stat")) << "a stat follows every settings change";
        ASSERT_TRUE(waitFor([&] { return logs.seen().size() == 1; }, kWait));
        // No worker is left when this returns, so a test can count the threads its own steps
        // start.
        ASSERT_TRUE(image->waitForWorkers(kWait));
    }

    // The directory is deleted with the fixture. TearDown has stopped the mirror by then, so no
    // history thread is still reading from it.
    QTemporaryDir dir;
    QVariantMap settings;
};

// A TCP port that takes connections and never answers, until it is closed.
struct SilentServer {
    // The port is left at 0 so that the system picks a free one, which getsockname then tells.
    // Nothing calls accept: the system completes the connections in the backlog, and a client sees
    // an open connection on which nothing comes.
    SilentServer()
    {
        fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(fd, 16);
        socklen_t len = sizeof a;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
        port = ntohs(a.sin_port);
    }
    ~SilentServer() { close(); }
    void close()
    {
        if (fd >= 0)
            ::close(fd);
        // Marks the descriptor as gone, so the destructor does not close the number a second time
        // after a test has closed the port itself.
        fd = -1;
    }
    int fd = -1;
    quint16 port = 0;
};

} // namespace

TEST_F(MirrorLibraryTest, FirstConnectionRunsFromSettingsToHistory)
{
    ASSERT_NO_FATAL_FAILURE(start(libraryState()));
    Recorder all;
    qx::NotificationCenter::defaultCenter().post("consoleConnected", QVariant(1u));
    // metalist -> dumpmeta 00000000 -> settings thread -> fingerprint -> stat -> updateLog -> history.
    ASSERT_TRUE(waitFor([&] { return all.count("logChanged") == 1; }, kWait));
    // 4242 is the value SetUp wrote into the library, so it can come only from a settings thread
    // that really opened the database.
    EXPECT_EQ(image->getDBFingerprint(), 4242u);
    EXPECT_TRUE(image->isLibraryEquivelent(QStringLiteral("4242")));
    EXPECT_TRUE(image->isLibraryEquivelent(4242));
    auto history = image->getHistory();
    ASSERT_TRUE(history);
    // Three rows are in the library, all of the last ten minutes, so the one missing was left out
    // for its location. The newest comes first.
    ASSERT_EQ(history->size(), 2) << "the last 24 hours of this location";
    EXPECT_EQ(history->at(0).value("Name"), "Newest");
    EXPECT_EQ(history->at(0).value("ID"), "12");
    EXPECT_EQ(history->at(0).value("Tag"), "tag");
    EXPECT_EQ(history->at(0).value("URL"), "item:///12");
    EXPECT_EQ(history->at(0).value("Fingerprint"), "4242");
    EXPECT_FALSE(history->at(0).value("logID").toString().isEmpty());
    std::lock_guard g(image->getLock());
    EXPECT_EQ(image->getLogTime(), 1000);
}

TEST_F(MirrorLibraryTest, SettingsAreReadAgainOnlyWhenTheSettingsItemChanges)
{
    ASSERT_NO_FATAL_FAILURE(start(libraryState()));
    loadSettingsAndHistory();
    server->clearReceived();

    // post() calls its observers before it returns, so the thread count can be read at once. UID 5
    // is not the settings item and starts no thread.
    qx::NotificationCenter::defaultCenter().post("metaChanged", QVariant(1u), {{"Value", 5u}});
    EXPECT_EQ(image->workerThreads(), 0);
    qx::NotificationCenter::defaultCenter().post("metaChanged", QVariant(1u), {{"Value", 0u}});
    EXPECT_TRUE(sawLine("stat"));
    EXPECT_EQ(image->getDBFingerprint(), 4242u);
}

TEST_F(MirrorLibraryTest, HistoryLoadsAreSingleFlightAndTheNewestWins)
{
    ASSERT_NO_FATAL_FAILURE(start(libraryState()));
    loadSettingsAndHistory();
    for (qint64 t = 1; t <= 30; ++t) {
        qx::NotificationCenter::defaultCenter().post("updateLog", QVariant(1u), {{"Value", t}});
        // A request that arrives while a load runs must not start a second thread. It is
        // remembered instead, and the last value, 30, has to be the one that stays.
        EXPECT_LE(image->workerThreads(), 1);
    }
    ASSERT_TRUE(image->waitForWorkers(kWait));
    std::lock_guard g(image->getLock());
    EXPECT_EQ(image->getLogTime(), 30);
}

TEST_F(MirrorLibraryTest, AnUnreachableLibraryDoesNotPileUpThreads)
{
    SilentServer silent;
    qxfake::FakeState state;
    // The settings name a database server that accepts the connection and then says nothing, so a
    // thread that opens the library hangs until the port is closed.
    state.items[0] = fakeItem(0, 1,
                              {{"db_type", "postgresql"},
                               {"db_server", "127.0.0.1"},
                               {"db_port", std::to_string(silent.port)},
                               {"db_name", "lib"},
                               {"db_user", "u"},
                               {"db_pw", "p"},
                               {"db_prefix", ""},
                               {"db_loc", "1"}});
    ASSERT_NO_FATAL_FAILURE(start(std::move(state)));
    ask([&] { image->checkMetaData(0u); }, "checkMetaDataReply");
    // The settings thread now waits for the silent server; so does the first history load.
    for (qint64 t = 1; t <= 20; ++t) {
        qx::NotificationCenter::defaultCenter().post("updateLog", QVariant(1u), {{"Value", t}});
        qx::NotificationCenter::defaultCenter().post("metaChanged", QVariant(1u), {{"Value", 0u}});
        // At most two: one thread for the settings and one for the history, however many requests
        // of either kind come in.
        EXPECT_LE(image->workerThreads(), 2);
    }
    EXPECT_EQ(image->workerThreads(), 2);
    // Closing the listening port breaks the waiting connections. The threads then fail and end,
    // which leaves no history and the fingerprint at 0.
    silent.close();
    ASSERT_TRUE(image->waitForWorkers(kWait));
    EXPECT_EQ(image->getHistory(), nullptr);
    EXPECT_EQ(image->getDBFingerprint(), 0u);
}

TEST_F(MirrorLibraryTest, AHistoryLoadForAnEmptiedMirrorIsDropped)
{
    ASSERT_NO_FATAL_FAILURE(start(libraryState()));
    loadSettingsAndHistory();
    qx::NotificationCenter::defaultCenter().post("updateLog", QVariant(1u), {{"Value", qint64(77)}});
    // Emptied straight after the load was asked for, so the thread finishes for a mirror that has
    // moved on. Its history and its log time of 77 must not be stored.
    image->emptyImage();
    ASSERT_TRUE(image->waitForWorkers(kWait));
    EXPECT_EQ(image->getHistory(), nullptr);
    EXPECT_EQ(image->getDBFingerprint(), 0u);
    std::lock_guard g(image->getLock());
    EXPECT_EQ(image->getLogTime(), 0);
}

TEST_F(MirrorLibraryTest, TheDemoServerFillsTheWholeMirror)
{
    const QString file = dir.filePath("library.db");
    qxfake::FakeState state = qxfake::FakeState::demo(file.toStdString());
    // The demo state points to the library made in SetUp, so its prefix and location have to agree
    // with the ones used there, or the history would be read from the wrong tables or place.
    state.setSetting("db_prefix", "mt_");
    state.setSetting("db_loc", "1");
    // Copied before the state is moved into the server; afterwards `state` must not be read for
    // them.
    const std::vector<uint32_t> queue = state.queue;
    const uint32_t recorder = state.recorders.at(0);
    ASSERT_NO_FATAL_FAILURE(start(std::move(state)));

    Recorder all;
    qx::NotificationCenter::defaultCenter().post("consoleConnected", QVariant(1u)); // "metalist"
    // The connection notice took the first step of the cycle, so four ticks are enough to finish
    // it. The drain before each tick lets the replies so far be handled.
    for (int step = 0; step < 4; ++step) {                                          // "stat" ... "getdly"
        drain();
        image->syncEvent();
    }
    ASSERT_TRUE(
        waitFor([&] { return all.count("logChanged") >= 1 && all.count("delayChanged") >= 1; }, kWait));
    ASSERT_TRUE(
        waitFor([&] { return all.count("recChanged") >= 1 && all.count("playersChanged") >= 1; }, kWait));
    drain();

    EXPECT_EQ(all.count("autoOn"), 1u);
    EXPECT_GE(all.count("listRun"), 1u); // the poll and the settings thread both ask "stat"
    ASSERT_FALSE(all.of({"delayChanged"}).empty());
    EXPECT_EQ(all.of({"delayChanged"})[0].value().toList().size(), 2);
    EXPECT_EQ(image->getDBFingerprint(), 4242u);
    ASSERT_TRUE(image->getHistory());
    EXPECT_EQ(image->getHistory()->size(), 2);
    EXPECT_EQ(image->getRecListCopy(), (QList<quint32>{recorder}));
    EXPECT_EQ(image->getServerSettings().value_or(QVariantMap()).value("db_prefix"), "mt_");

    // Converted to the mirror's UID type and list so that the two orders can be compared directly.
    QList<quint32> expected;
    for (uint32_t uid : queue)
        expected << uid;
    EXPECT_EQ(queueUIDs(), expected);
    std::lock_guard g(image->getLock());
    // The three queue players and the telephone caller in player 4.
    EXPECT_EQ(image->getPlayerList(), (QList<quint32>{0, 1, 2, 4}));
    EXPECT_EQ(image->getListPlayingItem(), image->itemByUID(queue[0]));
    EXPECT_GT(image->getListTime(), 0.f);
    for (uint32_t uid : queue)
        EXPECT_FALSE(image->itemByUID(uid)->getMetaData().value("URL").isEmpty()) << std::hex << uid;
}

// The window tests' wait for the main thread (FakeMirror::drain): messages reach the main thread one at a
// time, each a turn of it, so a long backlog on a loaded machine takes as long as the machine gives it.
// The wait lasts while the queue keeps moving, however long that is, and ends only when nothing has been
// delivered for its patience.
TEST_F(MirrorServerTest, DrainWaitsOutAMovingBacklogAndGivesUpOnAQueueThatStandsStill)
{
    constexpr int kPatience = 300;
    // Not connected: the session delivers nothing to the main thread.
    ASSERT_TRUE(serve());
    QElapsedTimer waited;
    waited.start();
    EXPECT_FALSE(drainRound(kPatience));
    // The limit is 20 * 300 ms = 6 seconds, wide enough for a slow machine and still well below a
    // wait that had no end of its own.
    EXPECT_LT(waited.elapsed(), 20 * kPatience) << "the wait outlasted a queue that stood still";

    ASSERT_TRUE(connectSession(false));
    drainRound(kPatience); // the marker left from above
    auto& center = qx::NotificationCenter::defaultCenter();
    int delivered = 0;
    // The observer sleeps for 25 ms in each delivery, and thereby holds the main thread. The queue
    // is slow but keeps moving, which is the state the wait must not give up on.
    const int token =
        center.addObserver(nullptr, QStringLiteral("slowDelivery"), {}, [&](const qx::Notification&) {
            ++delivered;
            QThread::msleep(25);
        });
    // About a second of deliveries, several times the patience, none of them longer than it.
    constexpr int kBacklog = 40;
    for (int i = 0; i < kBacklog; ++i)
        session->queueOnMainThreadNotificationName(QStringLiteral("slowDelivery"), QVariant(),
                                                   {{QStringLiteral("Value"), i}}, true);
    waited.restart();
    EXPECT_TRUE(drainRound(kPatience));
    EXPECT_EQ(delivered, kBacklog);
    // Without this check the test could pass on a backlog that was through before the patience had
    // run out, which would show nothing.
    EXPECT_GT(waited.elapsed(), kPatience);
    // The lambda refers to the local `delivered`, so the observer has to go before this function
    // returns.
    center.removeObserver(token);
}
