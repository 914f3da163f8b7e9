#include "client/core/ServerImage.h"

#include "client/core/CommandArgs.h"
#include "client/core/QxSession.h"
#include "platform/IdentityRegistry.h"
#include "platform/LockDiscipline.h"
#include "platform/NotificationCenter.h"

#include <QByteArrayView>
#include <QSet>
#include <QVarLengthArray>
#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <iterator>
#include <limits>
#include <set>
#include <thread>
#include <utility>

namespace {

const char* const kLockName = "mirror";

// Reply text -------------------------------------------------------------------------------------------

bool isBlank(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

QByteArrayView skipBlanks(QByteArrayView v)
{
    qsizetype i = 0;
    while (i < v.size() && isBlank(v[i]))
        ++i;
    return v.sliced(i);
}

// Takes the blanks and the sign that lead a number off `v`; true for a minus.
bool takeSign(QByteArrayView& v)
{
    v = skipBlanks(v);
    if (v.isEmpty() || (v[0] != '+' && v[0] != '-'))
        return false;
    const bool negative = v[0] == '-';
    v = v.sliced(1);
    return negative;
}

// The integer value of the text's leading number (0 when there is none), clamped to 64 bits.
qint64 leadInt(QByteArrayView v)
{
    const bool negative = takeSign(v);
    quint64 value = 0;
    auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), value);
    if (ec == std::errc::result_out_of_range)
        value = std::numeric_limits<quint64>::max();
    else if (ec != std::errc())
        return 0;
    constexpr quint64 maxPos = quint64(std::numeric_limits<qint64>::max());
    if (negative)
        return value > maxPos ? std::numeric_limits<qint64>::min() : -qint64(value);
    return value > maxPos ? std::numeric_limits<qint64>::max() : qint64(value);
}

qint32 leadInt32(QByteArrayView v)
{
    return qint32(std::clamp<qint64>(leadInt(v), std::numeric_limits<qint32>::min(),
                                     std::numeric_limits<qint32>::max()));
}

// Status bits and revisions: the number's low 32 bits, as the server writes them.
quint32 leadUInt32(QByteArrayView v)
{
    return quint32(quint64(leadInt(v)));
}

// The float value of the text's leading number; 0 when there is none or it is not finite.
float leadFloat(QByteArrayView v)
{
    const bool negative = takeSign(v);
    // Only a digit or a point starts a number (no "inf" or "nan").
    if (v.isEmpty() || !((v[0] >= '0' && v[0] <= '9') || v[0] == '.'))
        return 0;
    double value = 0;
    auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), value, std::chars_format::general);
    if (ec != std::errc())
        return 0;
    float f = float(negative ? -value : value);
    return std::isfinite(f) ? f : 0.0f;
}

// The unsigned base-16 value of the text's leading digits (an "0x" may precede them), clamped to 32 bits.
quint32 leadHex(QByteArrayView v)
{
    v = skipBlanks(v);
    if (v.size() > 2 && v[0] == '0' && (v[1] == 'x' || v[1] == 'X'))
        v = v.sliced(2);
    quint64 value = 0;
    auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), value, 16);
    if (ec == std::errc::result_out_of_range)
        return 0xFFFFFFFFu;
    if (ec != std::errc())
        return 0;
    return value > 0xFFFFFFFFull ? 0xFFFFFFFFu : quint32(value);
}

using Fields = QVarLengthArray<QByteArrayView, 16>;

void splitFields(QByteArrayView line, Fields& out)
{
    out.clear();
    qsizetype start = 0;
    for (;;) {
        const qsizetype tab = line.indexOf('\t', start);
        if (tab < 0) {
            out.append(line.sliced(start));
            return;
        }
        out.append(line.sliced(start, tab - start));
        start = tab + 1;
    }
}

// Walks the lines of a reply ("\n"-separated); the last line is the text after the last "\n".
class Lines {
public:
    explicit Lines(const QByteArray& text) : m_text(text) {}
    bool next(QByteArrayView& line)
    {
        if (m_pos > m_text.size())
            return false;
        qsizetype nl = m_text.indexOf('\n', m_pos);
        if (nl < 0)
            nl = m_text.size();
        line = QByteArrayView(m_text).sliced(m_pos, nl - m_pos);
        m_pos = nl + 1;
        return true;
    }

private:
    const QByteArray& m_text;
    qsizetype m_pos = 0;
};

// Calls row(fields) for every line of a table reply after its header line, the line split at tabs.
template <typename Row> void forEachRow(const QByteArray& reply, Row&& row)
{
    Lines lines(reply);
    QByteArrayView line;
    lines.next(line); // header
    Fields f;
    while (lines.next(line)) {
        splitFields(line, f);
        row(std::as_const(f));
    }
}

QString text(QByteArrayView v)
{
    return QString::fromUtf8(v);
}

// Query results: one dictionary per line after the header, keys by field position.
QList<QVariantMap> tableRows(const QString& reply, std::initializer_list<const char*> keys,
                             bool numberKeysAfter = false)
{
    QList<QVariantMap> out;
    if (reply.isEmpty())
        return out;
    const qsizetype named = qsizetype(keys.size());
    forEachRow(reply.toUtf8(), [&](const Fields& f) {
        QVariantMap row;
        qsizetype k = 0;
        for (const char* key : keys) {
            if (k >= f.size())
                break;
            row.insert(QString::fromLatin1(key), text(f[k]));
            ++k;
        }
        if (numberKeysAfter)
            for (qsizetype i = named; i < f.size(); ++i)
                row.insert(QString::number(i - named), text(f[i]));
        out.append(row);
    });
    return out;
}

QStringList secondFields(const QString& reply)
{
    QStringList out;
    if (reply.isEmpty())
        return out;
    forEachRow(reply.toUtf8(), [&](const Fields& f) {
        if (f.size() >= 2)
            out.append(text(f[1]));
    });
    return out;
}

// Big-endian payload fields.
quint32 be32(const uchar* p)
{
    return (quint32(p[0]) << 24) | (quint32(p[1]) << 16) | (quint32(p[2]) << 8) | quint32(p[3]);
}

float beFloat(const uchar* p)
{
    const quint32 bits = be32(p);
    float f;
    static_assert(sizeof f == sizeof bits);
    std::memcpy(&f, &bits, sizeof f);
    return f;
}

// Names and keys.
const QString kValue = QStringLiteral("Value");
const QString kPlayer = QStringLiteral("Player");
const QString kUID = QStringLiteral("UID");
const QString kCount = QStringLiteral("Count");
const QString kData = QStringLiteral("Data");
const QString kCommand = QStringLiteral("Command");

// The queue that a "list" reply leaves, built in one pass. It is the queue of moving each row's item to
// the row's place (setIndex) one row after the other and then cutting it to as many entries as the reply
// has rows; the place of one watched item (the list-playing item) can be compared with a row's meanwhile.
//
// Walked row by row, the queue is at every row r two parts: the front, its first r entries (fewer while
// the queue is shorter), and behind it the old entries that no row has named yet, in their old order. At
// row r an item from behind the front, or one not queued, joins the end of the front; an item already in
// the front moves to its end, and the first old entry behind the front (if any) then joins it too, as the
// front grows by one place; a skipped row names nothing, and the first old entry behind the front joins
// it. So the front is a list in which an item's latest entry (its stamp) is where it stands, found through
// a table from item to stamp. When every row is whole and names an item of its own, no item moves within
// the front and no entry is taken from behind it: the front is then the rows' items, without a table.
class QueuePlacement {
public:
    QueuePlacement(const QList<qxItemPtr>& old, const qxItemPtr& watched, bool distinctRows, size_t rows)
        : m_old(old), m_distinct(distinctRows)
    {
        m_front.reserve(rows);
        if (!m_distinct) {
            m_stampOf.reserve(old.size() + qsizetype(rows));
            for (const qxItemPtr& item : old)
                m_stampOf.insert(item.get(), kBehind);
        }
        m_watched = watched;
        m_watchedStamp = watched && old.contains(watched) ? kBehind : kNotQueued;
    }

    // The next row names `item`; gives the item's stamp.
    qint64 place(const qxItemPtr& item)
    {
        if (m_distinct)
            return join(item);
        const auto at = m_stampOf.constFind(item.get());
        const bool inFront = at != m_stampOf.cend() && at.value() != kBehind;
        const qint64 stamp = join(item);
        if (inFront) {
            m_moved = true;
            joinFirstBehind();
        }
        return stamp;
    }

    // The next row is skipped.
    void skip() { joinFirstBehind(); }

    // Whether the watched item stands before the entry of `stamp` or is not queued at all.
    bool watchedStandsBefore(qint64 stamp) const
    {
        return m_watchedStamp == kNotQueued || (m_watchedStamp != kBehind && m_watchedStamp < stamp);
    }
    void watch(const qxItemPtr& item, qint64 stamp)
    {
        m_watched = item;
        m_watchedStamp = stamp;
    }

    // The queue, cut to `count` entries.
    QList<qxItemPtr> take(qsizetype count)
    {
        QList<qxItemPtr> order;
        order.reserve(count);
        for (size_t i = 0; i < m_front.size() && order.size() < count; ++i)
            if (!m_moved || m_stampOf.value(m_front[i].get()) == qint64(i))
                order.append(std::move(m_front[i]));
        for (; m_nextOld < m_old.size() && order.size() < count; ++m_nextOld)
            if (isBehind(m_old[m_nextOld]))
                order.append(m_old[m_nextOld]);
        return order;
    }

private:
    static constexpr qint64 kBehind = -1;    // queued before the reply, not in the front yet
    static constexpr qint64 kNotQueued = -2; // (the watched item only)

    qint64 join(const qxItemPtr& item)
    {
        const qint64 stamp = qint64(m_front.size());
        if (!m_distinct)
            m_stampOf.insert(item.get(), stamp);
        if (item == m_watched)
            m_watchedStamp = stamp;
        m_front.push_back(item);
        return stamp;
    }

    bool isBehind(const qxItemPtr& item) const
    {
        // Distinct rows take nothing from behind the front by position, so any old entry is behind it there.
        return m_distinct ? true : m_stampOf.value(item.get()) == kBehind;
    }

    void joinFirstBehind()
    {
        while (m_nextOld < m_old.size() && !isBehind(m_old[m_nextOld]))
            ++m_nextOld;
        if (m_nextOld < m_old.size())
            join(m_old[m_nextOld++]);
    }

    const QList<qxItemPtr> m_old;
    const bool m_distinct;
    qsizetype m_nextOld = 0; // the old entries before it are in the front
    std::vector<qxItemPtr> m_front;
    QHash<const qxItem*, qint64> m_stampOf;
    bool m_moved = false; // an item moved to the front's end: its earlier entry there is stale
    qxItemPtr m_watched;
    qint64 m_watchedStamp = kNotQueued;
};

} // namespace

// The lock ----------------------------------------------------------------------------------------------

void ServerImageLock::lock()
{
    // Noted before blocking, so that a second take on this thread stops with a message, not a hang.
    qx::LockDiscipline::acquired(kLockName);
    m_mutex.lock();
}

void ServerImageLock::unlock()
{
    m_mutex.unlock();
    qx::LockDiscipline::released(kLockName);
}

bool ServerImageLock::try_lock()
{
    qx::LockDiscipline::acquired(kLockName);
    if (m_mutex.try_lock())
        return true;
    qx::LockDiscipline::released(kLockName);
    return false;
}

// Notice decoding ------------------------------------------------------------------------------------------

void decodeNoticePacket(const char* data, qsizetype size, NoticeSink& sink)
{
    if (!data || size < 4)
        return;
    const auto* packet = reinterpret_cast<const uchar*>(data);
    const auto type = qint8(packet[1]);
    if (type < 1 || type > 16)
        return;
    const qsizetype declared = (qsizetype(packet[2]) << 8) | packet[3];
    const qsizetype len = std::min(declared, size - 4);
    const uchar* p = packet + 4;
    // The fixed fields each type carries: a payload shorter than those is ignored.
    static constexpr qsizetype fixedLength[] = {
        0,              // no type 0
        12, 12, 12, 12, // 1-4: volume, balance, bus, status
        0,              // 5: status changed
        8,              // 6: metadata changed
        0,              // 7: metadata list and recorders changed
        1,              // 8: levels (the record count)
        12,             // 9: recorder gain
        12,             // 10: position
        8,              // 11: item deleted
        4,              // 12: delay changed
        8,              // 13: unit parameters (their own length follows)
        12, 12,         // 14, 15: chain changed, cue
        11,             // 16: load
    };
    static_assert(std::size(fixedLength) == 17);
    if (len < fixedLength[type])
        return;

    // The common forms: sender, player (or UID), value.
    auto senderOf = [&] { return QVariant(be32(p)); };
    auto playerOf = [&] { return QVariant(qint32(be32(p + 4))); };

    switch (type) {
    case 1:
    case 2:
    case 3:
    case 4:
    case 10: {
        static const QString names[] = {QStringLiteral("setVolume"), QStringLiteral("setBalance"),
                                        QStringLiteral("setBus"), QStringLiteral("pStatChanged"),
                                        QStringLiteral("setPosition")};
        const int which = type == 10 ? 4 : type - 1;
        const QVariant value = (type == 3 || type == 4) ? QVariant(be32(p + 8)) : QVariant(beFloat(p + 8));
        sink.queueNotice(names[which], senderOf(), {{kPlayer, playerOf()}, {kValue, value}}, true);
        return;
    }
    case 5:
        sink.checkStat();
        return;
    case 6:
        sink.checkMetaData(be32(p + 4));
        return;
    case 7:
        sink.checkMetaListAndRecorders();
        return;
    case 8: {
        if (sink.shedLevels())
            return;
        static const QString name = QStringLiteral("vuInstanceData");
        const QVariant self = sink.selfObject();
        const unsigned records = p[0];
        qsizetype at = 1;
        for (unsigned r = 0; r < records; ++r) {
            if (len - at < 5)
                return;
            const quint32 uid = be32(p + at);
            const qsizetype channels = p[at + 4];
            if (len - at - 5 < 2 * channels)
                return; // a record that runs past the payload ends the packet
            // The three keys come from a shared model map: copying it clones its nodes without comparing
            // keys, and the values are set in key order ("Count", "Data", "UID").
            static const QVariantMap model{{kUID, QVariant()}, {kCount, QVariant()}, {kData, QVariant()}};
            QVariantMap info = model;
            auto it = info.begin();
            it.value() = QVariant(qint32(channels));
            (++it).value() = QVariant(QByteArray(reinterpret_cast<const char*>(p + at + 5), 2 * channels));
            (++it).value() = QVariant(uid);
            sink.queueNotice(name, self, info, true);
            at += 5 + 2 * channels;
        }
        return;
    }
    case 9:
        sink.queueNotice(QStringLiteral("setRecGain"), senderOf(),
                         {{kUID, be32(p + 4)}, {kValue, beFloat(p + 8)}}, true);
        return;
    case 11:
        sink.itemDeleted(be32(p), be32(p + 4));
        return;
    case 12:
        sink.queueNotice(QStringLiteral("updateDelay"), senderOf(), {}, false);
        return;
    case 13: {
        const qsizetype count = p[4];
        if (len < 8 + 4 * count)
            return;
        sink.queueNotice(QStringLiteral("fxParam"), sink.selfObject(),
                         {{QStringLiteral("AID"), be32(p)},
                          {kCount, qint32(count)},
                          {kData, QByteArray(reinterpret_cast<const char*>(p + 8), 4 * count)}},
                         true);
        return;
    }
    case 14:
    case 15:
        sink.queueNotice(type == 14 ? QStringLiteral("fxChanged") : QStringLiteral("fxCue"), senderOf(),
                         {{kUID, qint32(be32(p + 4))}, {QStringLiteral("Bus"), qint32(be32(p + 8))}}, true);
        return;
    case 16:
        sink.queueNotice(QStringLiteral("procLoadStats"), senderOf(),
                         {{QStringLiteral("Sys"), quint32(p[8])},
                          {QStringLiteral("Proc"), quint32(p[9])},
                          {QStringLiteral("Rel"), quint32(p[10])}},
                         true);
        return;
    default:
        return;
    }
}

// Worker threads ------------------------------------------------------------------------------------------

// What the history and settings threads share with the mirror. The threads hold it, so it outlives a
// mirror that is destroyed while they wait for the database; `image` is cleared then.
struct ServerImage::Workers {
    std::mutex alive; // held while a thread uses `image`
    ServerImage* image = nullptr;
    QxLibrary library; // guards its own settings

    std::mutex flight; // guards what follows; taken alone
    std::condition_variable idle;
    int threads = 0;
    struct HistoryRequest {
        QxSql query;
        qint64 logTime = 0;
        quint64 epoch = 0;
    };
    bool historyRunning = false;
    qint64 historyRunningTime = 0;
    quint64 historyRunningEpoch = 0;
    std::optional<HistoryRequest> historyNext;
    bool settingsRunning = false;
    bool settingsAgain = false;

    // Under `flight`: a thread of `body` starts, `running` set until it leaves.
    static void start(const std::shared_ptr<Workers>& w, bool& running,
                      void (*body)(std::shared_ptr<Workers>))
    {
        running = true;
        ++w->threads;
        std::thread(body, w).detach();
    }
    // Under `flight`: the thread that `running` marks ends.
    void leave(bool& running)
    {
        running = false;
        --threads;
        idle.notify_all();
    }
};

// ServerImage ---------------------------------------------------------------------------------------------

ServerImage::ServerImage(QObject* parent) : QObject(parent), m_workers(std::make_shared<Workers>())
{
    m_workers->image = this;
}

ServerImage::~ServerImage()
{
    qx::NotificationCenter::defaultCenter().removeObserver(this);
    if (syncTimer)
        syncTimer->stop();
    {
        std::lock_guard g(m_workers->alive);
        m_workers->image = nullptr;
    }
    // Threads still waiting for the database finish on their own; give quick ones a moment.
    waitForWorkers(2000);
}

bool ServerImage::waitForWorkers(int timeoutMs)
{
    std::unique_lock g(m_workers->flight);
    return m_workers->idle.wait_for(g, std::chrono::milliseconds(timeoutMs),
                                    [&] { return m_workers->threads == 0; });
}

int ServerImage::workerThreads() const
{
    std::lock_guard g(m_workers->flight);
    return m_workers->threads;
}

quint32 ServerImage::identity() const
{
    return qx::identityOf(this);
}

void ServerImage::awakeFromNib()
{
    if (!syncTimer) {
        syncTimer = new QTimer(this);
        syncTimer->setInterval(8000);
        QObject::connect(syncTimer, &QTimer::timeout, this, &ServerImage::syncEvent);
        syncTimer->start();
    }
    using qx::Notification;
    auto& center = qx::NotificationCenter::defaultCenter();
    center.removeObserver(this);
    auto on = [&](const char* name, const QVariant& object,
                  void (ServerImage::*handler)(const Notification&)) {
        center.addObserver(this, QString::fromLatin1(name), object,
                           [this, handler](const Notification& n) { (this->*handler)(n); });
    };
    on("updateLog", {}, &ServerImage::updateLog);
    on("metaChanged", {}, &ServerImage::didServerSettingsChange);
    if (session)
        on("notifyPacketRecd", qx::objectVariant(session.data()), &ServerImage::notifyPacketObserver);
    on("consoleConnected", {}, &ServerImage::consoleConnectedObserver);
    center.addObserver(this, QStringLiteral("updateList"), {}, [this](const Notification&) { checkList(); });
    on("setPosition", {}, &ServerImage::positionUpdate);
    on("setVolume", {}, &ServerImage::volumeUpdate);
    on("setRecGain", {}, &ServerImage::gainUpdate);
    on("setBalance", {}, &ServerImage::balanceUpdate);
    on("setBus", {}, &ServerImage::busUpdate);
    on("pStatChanged", {}, &ServerImage::pstatUpdate);
    center.addObserver(this, QStringLiteral("updateDelay"), {},
                       [this](const Notification&) { checkDelay(); });
    on("checkStatReply", {}, &ServerImage::checkStatReply);
    on("checkPlayersReply", {}, &ServerImage::checkPlayersReply);
    on("checkMetaListReply", {}, &ServerImage::checkMetaListReply);
    on("checkRecordersReply", {}, &ServerImage::checkRecordersReply);
    on("checkDelayReply", {}, &ServerImage::checkDelayReply);
    on("checkListReply", {}, &ServerImage::checkListReply);
    on("checkMetaDataReply", {}, &ServerImage::checkMetaDataReply);
}

// Lookups ------------------------------------------------------------------------------------------------

qxItemPtr ServerImage::itemByUID(quint32 uid) const
{
    return byUID.value(uid);
}

qxItemPtr ServerImage::itemByPlayer(quint32 player) const
{
    auto it = byPnum.find(player);
    return it == byPnum.end() ? nullptr : it->second;
}

qxItemPtr ServerImage::itemByIndex(qint64 index) const
{
    if (index < 0 || index >= byIndex.size())
        return nullptr;
    return byIndex.at(index);
}

QList<quint32> ServerImage::getPlayerList() const
{
    QList<quint32> out;
    out.reserve(qsizetype(byPnum.size()));
    for (const auto& [number, item] : byPnum)
        out.append(number);
    return out;
}

bool ServerImage::uidForItem(const qxItemPtr& item, quint32* uidPtr) const
{
    // An item stands in the UID table only under the UID it was made for.
    if (!item || byUID.value(item->m_uid) != item)
        return false;
    if (uidPtr)
        *uidPtr = item->m_uid;
    return true;
}

qint32 ServerImage::playerForItem(const qxItemPtr& item) const
{
    if (!item)
        return -1;
    for (const auto& [number, held] : byPnum)
        if (held == item)
            return qint32(number);
    return -1;
}

qint64 ServerImage::indexForItem(const qxItemPtr& item) const
{
    if (!item)
        return -1;
    return byIndex.indexOf(item);
}

QList<quint32> ServerImage::getRecListCopy()
{
    std::lock_guard g(ImageLock);
    return recList;
}

std::shared_ptr<const QxRows> ServerImage::getHistory()
{
    std::lock_guard g(ImageLock);
    return history;
}

std::optional<QVariantMap> ServerImage::getServerSettings()
{
    std::lock_guard g(ImageLock);
    const qxItemPtr settings = byUID.value(0);
    if (!settings)
        return std::nullopt;
    QVariantMap out;
    const qxMetaData& meta = settings->getMetaData();
    for (auto it = meta.cbegin(); it != meta.cend(); ++it)
        out.insert(it.key(), it.value());
    return out;
}

bool ServerImage::isLibraryEquivelent(const QVariant& fingerprint) const
{
    if (!fingerprint.isValid() || fingerprint.isNull())
        return false;
    qint64 value;
    if (fingerprint.typeId() == QMetaType::QString || fingerprint.typeId() == QMetaType::QByteArray)
        value = leadInt(fingerprint.toString().toUtf8());
    else
        value = fingerprint.toLongLong();
    return value == qint64(getDBFingerprint());
}

// Item operations ------------------------------------------------------------------------------------------

qxItemPtr ServerImage::newItem(quint32 uid)
{
    if (byUID.contains(uid))
        return nullptr;
    auto item = std::make_shared<qxItem>();
    item->m_uid = uid;
    byUID.insert(uid, item);
    return item;
}

qxItemPtr ServerImage::itemOrNewItem(quint32 uid)
{
    if (qxItemPtr item = itemByUID(uid))
        return item;
    return newItem(uid);
}

bool ServerImage::deleteItem(const qxItemPtr& item)
{
    if (!item)
        return false;
    const qxItemPtr keep = item; // the caller's reference may be one of the entries removed below
    setPlayer(keep, -1);
    setIndex(keep, -1);
    // Items are entered only by newItem(), under their own UID.
    if (auto it = byUID.find(keep->m_uid); it != byUID.end() && it.value() == keep) {
        queueIdentity(QStringLiteral("deleteUID"), {{kUID, it.key()}}, true);
        byUID.erase(it);
    }
    if (listPlayingItem == keep)
        listPlayingItem.reset();
    return true;
}

bool ServerImage::setPlayer(const qxItemPtr& item, qint32 player)
{
    if (!item)
        return false;
    if (player >= 0) {
        byPnum[quint32(player)] = item;
        return true;
    }
    for (auto it = byPnum.begin(); it != byPnum.end();) {
        if (it->second == item)
            it = byPnum.erase(it);
        else
            ++it;
    }
    return true;
}

bool ServerImage::setIndex(const qxItemPtr& item, qint64 index)
{
    if (!item)
        return false;
    if (index >= 0) {
        // Already in place: the common case of an unchanged list.
        if (index < byIndex.size() && byIndex.at(index) == item)
            return true;
        index = std::min<qint64>(index, byIndex.size());
        const qint64 p = byIndex.indexOf(item);
        if (p >= 0) {
            if (p == index)
                return true;
            byIndex.removeAt(p);
            if (index > p)
                --index;
        }
        if (index >= byIndex.size())
            byIndex.append(item);
        else
            byIndex.insert(index, item);
        return true;
    }
    const qint64 p = byIndex.indexOf(item);
    if (p < 0)
        return false;
    byIndex.removeAt(p);
    return true;
}

void ServerImage::refreshListPlaying(const qxItemPtr& item)
{
    if (!item || item == listPlayingItem || !(item->getStatus() & qxStatus::Started))
        return;
    const qint64 current = indexForItem(listPlayingItem);
    if (indexForItem(item) > current)
        listPlayingItem = item;
}

void ServerImage::emptyImage()
{
    {
        std::lock_guard g(ImageLock);
        listPlayingItem.reset();
        byPnum.clear();
        byUID.clear();
        byIndex.clear();
        recList.clear();
        history.reset();
        ListRev = 0;
        LogTime = 0;
        autoStat = 0;
        dbFingerprint = 0;
        pUpdateFlag = false;
        running = false;
        iaxStat = 0;
        listTime = 0;
        autoMessage = QStringLiteral("");
        ++m_epoch;
        // Replies still to come belong to the server that was forgotten.
        std::lock_guard q(m_queryLock);
        for (auto it = m_outstanding.cbegin(); it != m_outstanding.cend(); ++it)
            m_stale[it.key()] += it.value();
        m_outstanding.clear();
    }
    startSettingsReset();
    qx::NotificationCenter::defaultCenter().post(QStringLiteral("resetImage"), qx::objectVariant(this));
}

// Queued notifications --------------------------------------------------------------------------------------

void ServerImage::queueNotice(const QString& name, const QVariant& object, const QVariantMap& userInfo,
                              bool hasUserInfo)
{
    if (m_sink) {
        m_sink(name, object, userInfo, hasUserInfo);
        return;
    }
    if (QxSession* s = session.data())
        s->queueOnMainThreadNotificationName(name, object, userInfo, hasUserInfo);
}

void ServerImage::queueIdentity(const QString& name, const QVariantMap& userInfo, bool hasUserInfo)
{
    queueNotice(name, QVariant(identity()), userInfo, hasUserInfo);
}

QVariant ServerImage::selfObject() const
{
    return qx::objectVariant(this);
}

bool ServerImage::shedLevels()
{
    QxSession* s = session.data();
    return s && s->getMsgQueueSize() > 9;
}

// Notices
// -----------------------------------------------------------------------------------------------------

void ServerImage::notifyPacketObserver(const qx::Notification& n)
{
    const QVariant v = n.userInfo.value(kValue);
    if (v.typeId() != QMetaType::QByteArray)
        return;
    const QByteArray packet = v.toByteArray();
    decodeNoticePacket(packet.constData(), packet.size(), *this);
}

void ServerImage::checkMetaListAndRecorders()
{
    checkMetaList();
    checkRecorders();
}

void ServerImage::itemDeleted(quint32 sender, quint32 uid)
{
    {
        std::lock_guard g(ImageLock);
        const qxItemPtr item = itemByUID(uid);
        if (!item)
            return;
        deleteItem(item);
    }
    queueNotice(QStringLiteral("metaChanged"), QVariant(sender), {{kValue, uid}}, true);
}

namespace {

// The userInfo values a handler needs; false when one is missing.
bool need(const qx::Notification& n, const QString& key, QVariant& out)
{
    out = n.userInfo.value(key);
    return out.isValid();
}

} // namespace

// The mirror's handlers of the change notifications: the item of the player (or the recorder) that
// the notification names takes the new value; one that the mirror does not know yet asks for a refresh.
template <typename Apply>
void ServerImage::updateItem(const qx::Notification& n, const QString& byKey, Apply&& apply)
{
    QVariant which, value;
    if (!need(n, byKey, which) || !need(n, kValue, value))
        return;
    const bool byPlayer = byKey == kPlayer;
    {
        std::lock_guard g(ImageLock);
        if (qxItemPtr item = byPlayer ? itemByPlayer(which.toUInt()) : itemByUID(which.toUInt())) {
            apply(item, value);
            return;
        }
    }
    refreshRequest(byPlayer ? "checkPlayers" : "checkRecorders");
}

void ServerImage::positionUpdate(const qx::Notification& n)
{
    updateItem(n, kPlayer, [](const qxItemPtr& item, const QVariant& v) { item->setPosition(v.toFloat()); });
}

void ServerImage::volumeUpdate(const qx::Notification& n)
{
    updateItem(n, kPlayer, [](const qxItemPtr& item, const QVariant& v) { item->setVolume(v.toFloat()); });
}

void ServerImage::balanceUpdate(const qx::Notification& n)
{
    updateItem(n, kPlayer, [](const qxItemPtr& item, const QVariant& v) { item->setBalance(v.toFloat()); });
}

void ServerImage::busUpdate(const qx::Notification& n)
{
    updateItem(n, kPlayer, [](const qxItemPtr& item, const QVariant& v) { item->setBus(v.toUInt()); });
}

void ServerImage::pstatUpdate(const qx::Notification& n)
{
    updateItem(n, kPlayer, [this](const qxItemPtr& item, const QVariant& v) {
        item->setStatus(v.toUInt());
        refreshListPlaying(item);
    });
}

void ServerImage::gainUpdate(const qx::Notification& n)
{
    updateItem(n, kUID, [](const qxItemPtr& item, const QVariant& v) { item->setVolume(v.toFloat()); });
}

void ServerImage::refreshRequest(const char* query)
{
    if (pUpdateFlag.exchange(true))
        return;
    if (QxSession* s = session.data())
        s->queueOnMainThreadSelector(query, this);
}

// Poll cycle and queries
// -----------------------------------------------------------------------------------------

void ServerImage::consoleConnectedObserver(const qx::Notification& n)
{
    if (n.object == qx::objectVariant(this))
        return;
    {
        // A new connection: nothing of an earlier one is still to come.
        std::lock_guard q(m_queryLock);
        m_outstanding.clear();
        m_stale.clear();
    }
    syncEvent();
}

void ServerImage::syncEvent()
{
    QxSession* s = session.data();
    if (!s || !s->isConnected()) {
        sel = 0;
        return;
    }
    switch (sel) {
    case 0:
        checkMetaList();
        break;
    case 1:
        checkStat();
        break;
    case 2:
        checkPlayers();
        break;
    case 3:
        checkRecorders();
        break;
    default:
        checkDelay();
        sel = -1;
        break;
    }
    ++sel;
}

void ServerImage::sendQuery(const QString& command, const QString& replyName)
{
    QxSession* s = session.data();
    if (!s || !s->isConnected())
        return;
    {
        std::lock_guard q(m_queryLock);
        ++m_outstanding[command];
    }
    if (!s->SendStringReplyNotificationName(command, replyName, identity())) {
        std::lock_guard q(m_queryLock);
        auto it = m_outstanding.find(command);
        if (it != m_outstanding.end() && --it.value() <= 0)
            m_outstanding.erase(it);
    }
}

QByteArray ServerImage::acceptedReply(const qx::Notification& n)
{
    // Every reply, an empty one too, is counted off the replies awaited for its command.
    const QString command = n.userInfo.value(kCommand).toString();
    {
        std::lock_guard q(m_queryLock);
        auto stale = m_stale.find(command);
        if (stale != m_stale.end()) {
            if (--stale.value() <= 0)
                m_stale.erase(stale);
            return {};
        }
        auto it = m_outstanding.find(command);
        if (it != m_outstanding.end() && --it.value() <= 0)
            m_outstanding.erase(it);
    }
    const QVariant v = n.userInfo.value(kValue);
    if (!v.isValid())
        return {};
    return v.toString().toUtf8();
}

void ServerImage::checkMetaList()
{
    sendQuery(QStringLiteral("metalist\n"), QStringLiteral("checkMetaListReply"));
}

void ServerImage::checkStat()
{
    sendQuery(QStringLiteral("stat\n"), QStringLiteral("checkStatReply"));
}

void ServerImage::checkPlayers()
{
    sendQuery(QStringLiteral("pstat\n"), QStringLiteral("checkPlayersReply"));
}

void ServerImage::checkRecorders()
{
    sendQuery(QStringLiteral("rstat\n"), QStringLiteral("checkRecordersReply"));
}

void ServerImage::checkDelay()
{
    sendQuery(QStringLiteral("getdly\n"), QStringLiteral("checkDelayReply"));
}

void ServerImage::checkList()
{
    sendQuery(QStringLiteral("list\n"), QStringLiteral("checkListReply"));
}

void ServerImage::checkMetaData(quint32 uid)
{
    sendQuery(QStringLiteral("dumpmeta ") + qx::uid8(uid), QStringLiteral("checkMetaDataReply"));
}

// Reply parsers
// -----------------------------------------------------------------------------------------------

void ServerImage::checkStatReply(const qx::Notification& n)
{
    const QByteArray reply = acceptedReply(n);
    if (reply.isEmpty())
        return;
    std::lock_guard g(ImageLock);
    Lines lines(reply);
    QByteArrayView line;
    while (lines.next(line)) {
        const qsizetype eq = line.indexOf('=');
        if (eq < 0)
            continue;
        const QByteArrayView key = line.first(eq);
        QByteArrayView value = line.sliced(eq + 1);
        if (const qsizetype eq2 = value.indexOf('='); eq2 >= 0)
            value = value.first(eq2);

        if (key == "ListRev") {
            const quint32 rev = leadUInt32(value);
            if (rev != ListRev) {
                ListRev = rev;
                checkList();
            }
            // The state word is the second blank-separated word.
            QByteArrayView rest = skipBlanks(value);
            qsizetype i = 0;
            while (i < rest.size() && rest[i] != ' ')
                ++i;
            rest = rest.sliced(i);
            while (!rest.isEmpty() && rest[0] == ' ')
                rest = rest.sliced(1);
            qsizetype end = rest.indexOf(' ');
            const QByteArrayView word = end < 0 ? rest : rest.first(end);
            running = word == "Running";
            queueIdentity(running ? QStringLiteral("listRun") : QStringLiteral("listHalt"));
        } else if (key == "LogTime") {
            const qint64 t = leadInt(value);
            if (t != LogTime)
                qx::NotificationCenter::defaultCenter().post(QStringLiteral("updateLog"),
                                                             QVariant(identity()), {{kValue, t}});
        } else if (key == "auto") {
            const qsizetype blank = value.indexOf(' ');
            const QByteArrayView mode = blank < 0 ? value : value.first(blank);
            if (mode == "off" && autoStat != 1) {
                autoStat = 1;
                queueIdentity(QStringLiteral("autoOff"));
            } else if (mode == "live" && autoStat != 2) {
                autoStat = 2;
                queueIdentity(QStringLiteral("autoLive"));
            } else if (mode == "on" && autoStat != 3) {
                autoStat = 3;
                queueIdentity(QStringLiteral("autoOn"));
            }
            const QString message = blank < 0 ? QStringLiteral("") : text(value.sliced(blank + 1));
            if (message != autoMessage) {
                autoMessage = message;
                queueIdentity(QStringLiteral("autoMSG"), {{kValue, message}}, true);
            }
        }
    }
}

void ServerImage::checkPlayersReply(const qx::Notification& n)
{
    struct ClearFlag {
        std::atomic<bool>& flag;
        ~ClearFlag() { flag = false; }
    } clearFlag{pUpdateFlag};

    const QByteArray reply = acceptedReply(n);
    if (reply.isEmpty())
        return;
    {
        std::lock_guard g(ImageLock);
        std::set<qint64> seen;
        forEachRow(reply, [&](const Fields& f) {
            if (f.size() < 14)
                return;
            const quint32 uid = leadHex(f[2]);
            if (uid == 0)
                return;
            const qxItemPtr item = itemOrNewItem(uid);
            const qint32 player = leadInt32(f[0]);
            setPlayer(item, player);
            seen.insert(player);
            item->setStatus(leadUInt32(f[1]));
            refreshListPlaying(item);
            if (leadUInt32(f[3]) != item->getRev())
                checkMetaData(uid);
            item->setSegout(leadFloat(f[12]));
            item->setFade(leadFloat(f[13]));
            item->setVolume(leadFloat(f[5]));
            item->setBalance(leadFloat(f[6]));
            item->setPosition(leadFloat(f[8]));
            item->setDuration(leadFloat(f[9]));
            item->setBus(leadHex(f[7]));
        });
        // Players the reply did not name (or named empty) leave the table; their items stay.
        std::vector<qxItemPtr> unseen;
        for (const auto& [number, item] : byPnum)
            if (!seen.count(qint64(number)))
                unseen.push_back(item);
        for (const qxItemPtr& item : unseen)
            setPlayer(item, -1);
    }
    queueIdentity(QStringLiteral("playersChanged"));
}

void ServerImage::checkMetaListReply(const qx::Notification& n)
{
    const QByteArray reply = acceptedReply(n);
    if (reply.isEmpty())
        return;
    QList<quint32> gone;
    {
        std::lock_guard g(ImageLock);
        QSet<quint32> seen;
        forEachRow(reply, [&](const Fields& f) {
            if (f.size() < 2)
                return;
            const quint32 uid = leadHex(f[0]);
            seen.insert(uid);
            const qxItemPtr item = itemOrNewItem(uid);
            if (leadUInt32(f[1]) != item->getRev())
                checkMetaData(uid);
        });
        for (auto it = byUID.cbegin(); it != byUID.cend(); ++it)
            if (!seen.contains(it.key()))
                gone.append(it.key());
        for (quint32 uid : gone)
            deleteItem(itemByUID(uid));
    }
    for (quint32 uid : gone)
        queueIdentity(QStringLiteral("metaChanged"), {{kValue, uid}}, true);
}

void ServerImage::checkRecordersReply(const qx::Notification& n)
{
    const QByteArray reply = acceptedReply(n);
    if (reply.isEmpty())
        return;
    {
        std::lock_guard g(ImageLock);
        recList.clear();
        forEachRow(reply, [&](const Fields& f) {
            if (f.size() < 6)
                return;
            const quint32 uid = leadHex(f[0]);
            if (uid == 0)
                return;
            const qxItemPtr item = itemOrNewItem(uid);
            recList.append(uid);
            item->setStatus(leadUInt32(f[1]));
            item->setPosition(leadFloat(f[2]));
            item->setDuration(leadFloat(f[3]));
            item->setSegout(leadFloat(f[4]));
            item->setVolume(leadFloat(f[5]));
        });
    }
    queueIdentity(QStringLiteral("recChanged"));
}

void ServerImage::checkDelayReply(const qx::Notification& n)
{
    const QByteArray reply = acceptedReply(n);
    if (reply.isEmpty())
        return;
    QVariantList rows;
    static const QString keys[] = {QStringLiteral("ID"), QStringLiteral("Name"), QStringLiteral("Delay")};
    forEachRow(reply, [&](const Fields& f) {
        QVariantMap row;
        for (int k = 0; k < 3; ++k)
            row.insert(keys[k], k < f.size() ? text(f[k]) : QStringLiteral(""));
        rows.append(row);
    });
    queueIdentity(QStringLiteral("delayChanged"), {{kValue, rows}}, true);
}

void ServerImage::checkListReply(const qx::Notification& n)
{
    const QByteArray reply = acceptedReply(n);
    if (reply.isEmpty())
        return;

    // The rows first (no lock needed): a row that lacks fields keeps its line's place, empty.
    struct ListRow {
        quint32 uid = 0;
        quint32 status = 0;
        qint32 player = -1;
        quint32 rev = 0;
        float segTime = 0;
        float listTime = 0;
        bool stop = false;
        bool valid = false;
    };
    std::vector<ListRow> rows;
    bool distinct = true; // every row whole and no UID twice
    {
        QSet<quint32> uids;
        forEachRow(reply, [&](const Fields& f) {
            ListRow row;
            if (f.size() >= 10) {
                row.valid = true;
                row.status = leadUInt32(f[1]);
                row.player = leadInt32(f[2]);
                row.uid = leadHex(f[3]);
                row.rev = leadUInt32(f[4]);
                row.stop = f[5] == "stop";
                row.segTime = leadFloat(f[8]);
                row.listTime = leadFloat(f[9]);
                if (distinct) {
                    const qsizetype before = uids.size();
                    uids.insert(row.uid);
                    distinct = uids.size() > before;
                }
            } else {
                distinct = false;
            }
            rows.push_back(row);
        });
    }

    {
        std::lock_guard g(ImageLock);
        float lastListTime = 0;
        bool noStopRow = true;
        // Each row's item goes to the row's place in the queue and may then become the list-playing item
        // (refreshListPlaying: a started item that stands after it, or when it is not queued).
        QueuePlacement placement(byIndex, listPlayingItem, distinct, rows.size());
        for (const ListRow& row : rows) {
            if (!row.valid) {
                placement.skip();
                continue;
            }
            const qxItemPtr item = itemOrNewItem(row.uid);
            item->setStatus(row.status);
            const qint64 stamp = placement.place(item);
            if (item != listPlayingItem && (row.status & qxStatus::Started) &&
                placement.watchedStandsBefore(stamp)) {
                listPlayingItem = item;
                placement.watch(item, stamp);
            }
            setPlayer(item, row.player);
            if (row.rev != item->getRev())
                checkMetaData(row.uid);
            item->setListSegTime(row.segTime);
            item->setListTime(row.listTime);
            lastListTime = row.listTime;
            if (row.stop) {
                listTime = row.listTime;
                noStopRow = false;
            }
        }
        byIndex = placement.take(qsizetype(rows.size()));
        if (noStopRow)
            listTime = lastListTime;
    }
    queueIdentity(QStringLiteral("listChanged"));
}

void ServerImage::checkMetaDataReply(const qx::Notification& n)
{
    const QByteArray reply = acceptedReply(n);
    const QVariant command = n.userInfo.value(kCommand);
    if (reply.isEmpty() || !command.isValid())
        return;
    const QString commandText = command.toString();
    const qsizetype blank = commandText.indexOf(u' ');
    if (blank < 0)
        return;
    const quint32 uid = leadHex(commandText.sliced(blank + 1).toLatin1());

    quint32 oldRev = 0;
    quint32 newRev = 0;
    {
        std::lock_guard g(ImageLock);
        qxItemPtr item = itemByUID(uid);
        oldRev = item ? item->getRev() : 0;
        Lines lines(reply);
        QByteArrayView line;
        lines.next(line);
        const qsizetype eq = line.indexOf('=');
        const bool hasRev = eq >= 0 && eq + 1 < line.size();
        newRev = hasRev ? leadUInt32(line.sliced(eq + 1)) : oldRev;
        if (!item)
            item = newItem(uid);
        else if (!hasRev)
            return;
        item->setRev(newRev);
        qxMetaData& meta = item->getMetaData();
        meta.clear();
        while (lines.next(line)) {
            const qsizetype e = line.indexOf('=');
            if (e < 0 || e + 1 >= line.size())
                continue;
            meta.insert(text(line.first(e)), text(line.sliced(e + 1)));
        }
    }
    if (newRev != oldRev)
        queueIdentity(QStringLiteral("metaChanged"), {{kValue, uid}}, true);
}

// On-demand queries
// ----------------------------------------------------------------------------------------------

QString ServerImage::blockingQuery(const QString& command)
{
    QxSession* s = session.data();
    if (!s || !s->isConnected())
        return {};
    QString reply;
    if (!s->SendString(command, &reply, identity()))
        return {};
    return reply;
}

QList<QVariantMap> ServerImage::getDevList()
{
    return tableRows(blockingQuery(QStringLiteral("devlist")), {"Dev", "Name", "UID", "OutCount", "InCount"});
}

QList<QVariantMap> ServerImage::getInputs()
{
    return tableRows(blockingQuery(QStringLiteral("dumpin")),
                     {"Name", "UID", "Bus", "L-Chan", "R-Chan", "mmc-id", "controls"});
}

QList<QVariantMap> ServerImage::getOutputs()
{
    return tableRows(blockingQuery(QStringLiteral("dumpout")),
                     {"Name", "UID", "OID", "Type", "Volume", "Mute"}, true);
}

QStringList ServerImage::getInNames(const QString& deviceUID)
{
    return secondFields(blockingQuery(QStringLiteral("innames ") + qx::commandArg(deviceUID)));
}

QStringList ServerImage::getOutNames(const QString& deviceUID)
{
    return secondFields(blockingQuery(QStringLiteral("outnames ") + qx::commandArg(deviceUID)));
}

QStringList ServerImage::getOutmm(const QString& outputName)
{
    const QString reply = blockingQuery(QStringLiteral("getmm ") + qx::commandArg(outputName));
    if (reply.isEmpty())
        return {};
    return reply.split(u'\n');
}

QList<QVariantMap> ServerImage::getDevDM(const QString& deviceUID)
{
    return tableRows(blockingQuery(QStringLiteral("getdm ") + qx::commandArg(deviceUID)),
                     {"Chan", "ID", "Name"});
}

QList<QVariantMap> ServerImage::getDMDest(const QString& deviceUID, qint32 channel)
{
    return tableRows(
        blockingQuery(QStringLiteral("listdm ") + qx::numberArg(channel) + u' ' + qx::commandArg(deviceUID)),
        {"ID", "Name"});
}

QList<QVariantMap> ServerImage::getDBList()
{
    return tableRows(blockingQuery(QStringLiteral("dblist")), {"Name", "Rev"});
}

// History and database settings
// ------------------------------------------------------------------------------------

void ServerImage::updateLog(const qx::Notification& n)
{
    // Runs while the "stat" parser holds the mirror lock: takes no mirror lock.
    const QVariant value = n.userInfo.value(kValue);
    if (!value.isValid())
        return;
    const qint64 since = qint64(std::time(nullptr)) - 86400;
    QxSql query(QStringLiteral("SELECT ID AS logID, Item AS ID, Name, Artist, Album, Comment AS Tag, "
                               "Source AS URL, Owner, Time, "
                               "[fingerprint] AS Fingerprint "
                               "FROM [prefix]logs WHERE Time > "));
    query.number(since).sql(
        QStringLiteral(" AND Location = [loc-id] AND Added = 0 ORDER BY Time DESC, ID DESC LIMIT 18"));
    Workers& w = *m_workers;
    const qint64 logTime = value.toLongLong();
    const quint64 epoch = m_epoch.load();
    std::lock_guard f(w.flight);
    // One load at a time: a request for the time being loaded is merged into it, a newer one waits as the
    // only next request.
    if (w.historyRunning) {
        if (w.historyRunningTime == logTime && w.historyRunningEpoch == epoch && !w.historyNext)
            return;
        w.historyNext = Workers::HistoryRequest{query, logTime, epoch};
        return;
    }
    w.historyNext = Workers::HistoryRequest{query, logTime, epoch};
    Workers::start(m_workers, w.historyRunning, &ServerImage::historyThread);
}

void ServerImage::historyThread(std::shared_ptr<Workers> w)
{
    for (;;) {
        Workers::HistoryRequest request;
        {
            std::lock_guard f(w->flight);
            if (!w->historyNext) {
                w->leave(w->historyRunning);
                return;
            }
            request = std::move(*w->historyNext);
            w->historyNext.reset();
            w->historyRunningTime = request.logTime;
            w->historyRunningEpoch = request.epoch;
        }
        std::optional<QxRows> rows = w->library.getQueryResults(request.query);
        if (!rows)
            continue; // LogTime stays, so the next "stat" reply asks again
        std::lock_guard a(w->alive);
        ServerImage* image = w->image;
        if (!image || image->m_epoch.load() != request.epoch)
            continue; // the mirror was emptied (or is gone) meanwhile
        {
            std::lock_guard g(image->ImageLock);
            image->history = std::make_shared<const QxRows>(std::move(*rows));
            image->LogTime = request.logTime;
        }
        image->queueIdentity(QStringLiteral("logChanged"));
    }
}

void ServerImage::didServerSettingsChange(const qx::Notification& n)
{
    const QVariant value = n.userInfo.value(kValue);
    if (!value.isValid() || value.toUInt() != 0)
        return;
    startSettingsReset();
}

void ServerImage::startSettingsReset()
{
    Workers& w = *m_workers;
    std::lock_guard f(w.flight);
    if (w.settingsRunning) {
        w.settingsAgain = true; // the running thread reads the settings once more
        return;
    }
    w.settingsAgain = true;
    Workers::start(m_workers, w.settingsRunning, &ServerImage::settingsThread);
}

void ServerImage::settingsThread(std::shared_ptr<Workers> w)
{
    for (;;) {
        {
            std::lock_guard f(w->flight);
            if (!w->settingsAgain) {
                w->leave(w->settingsRunning);
                return;
            }
            w->settingsAgain = false;
        }
        std::optional<QVariantMap> settings;
        sshTunnelController* tunnel = nullptr;
        quint64 epoch = 0;
        {
            std::lock_guard a(w->alive);
            ServerImage* image = w->image;
            if (!image)
                continue;
            epoch = image->m_epoch.load();
            settings = image->getServerSettings();
            if (QxSession* s = image->session.data())
                tunnel = s->tunnelController();
        }
        if (!settings) {
            // No server settings (yet): the library must not go on reading a forgotten server's database.
            w->library.setDatabaseProperties(QVariantMap());
            continue;
        }
        w->library.setDatabaseProperties(*settings);
        w->library.setTunnelController(tunnel);
        const std::optional<QString> fingerprint =
            w->library.getLibInfoForProperty(QStringLiteral("Fingerprint"));
        const quint32 value = fingerprint ? quint32(leadInt(fingerprint->toUtf8())) : 0;
        std::lock_guard a(w->alive);
        ServerImage* image = w->image;
        if (!image || image->m_epoch.load() != epoch)
            continue;
        image->dbFingerprint = value;
        if (QxSession* s = image->session.data())
            s->queueOnMainThreadSelector("checkStat", image);
    }
}
