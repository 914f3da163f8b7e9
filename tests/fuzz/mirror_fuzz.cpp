// What the server says to the mirror: notice packets and the replies of the poll queries, in any order,
// through one mirror per input (without a session: the queries it would send go nowhere). The input is a
// list of records, each an operation byte, a 16-bit big-endian length and that many bytes (fewer at the
// end). The operation (taken modulo 8):
//   0  the bytes are a notice packet: decoded on their own (exactly their bytes on the heap, so that a
//      read past them is a sanitizer report) and handed to the mirror as the session hands it
//   1..6  the bytes are the reply to "stat", "pstat", "metalist", "rstat", "getdly" or "list"
//   7  "dumpmeta": the bytes' first line follows "dumpmeta " in the command, the rest is the reply
// Besides the sanitizers, the target checks after every record that the tables hold together: every
// queued item, player's item and the list-playing item stand in the UID table, and no item is queued
// twice.

#include "client/core/ServerImage.h"
#include "platform/NotificationCenter.h"

#include <QCoreApplication>
#include <QSet>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <vector>

namespace {

class QuietSink : public NoticeSink {
public:
    void queueNotice(const QString& name, const QVariant&, const QVariantMap& userInfo, bool) override
    {
        if (name.isEmpty())
            std::abort();
        // Touch what was built, so that a bad copy shows.
        for (auto it = userInfo.cbegin(); it != userInfo.cend(); ++it)
            touched += std::size_t(it.value().toByteArray().size());
    }
    QVariant selfObject() const override { return QVariant(1u); }
    bool shedLevels() override { return false; }
    void checkStat() override {}
    void checkMetaData(quint32) override {}
    void checkMetaListAndRecorders() override {}
    void itemDeleted(quint32, quint32) override {}
    std::size_t touched = 0;
};

void check(bool ok)
{
    if (!ok)
        std::abort();
}

void checkTables(ServerImage& image)
{
    std::lock_guard g(image.getLock());
    QSet<const qxItem*> queued;
    for (const qxItemPtr& item : image.getByIndex()) {
        check(item && image.uidForItem(item, nullptr));
        check(!queued.contains(item.get()));
        queued.insert(item.get());
    }
    for (quint32 player : image.getPlayerList())
        check(image.uidForItem(image.itemByPlayer(player), nullptr));
    if (const qxItemPtr playing = image.getListPlayingItem())
        check(image.uidForItem(playing, nullptr));
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
    static QCoreApplication app(*argc, *argv);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size)
{
    using Parser = void (ServerImage::*)(const qx::Notification&);
    static const Parser parsers[] = {nullptr,
                                     &ServerImage::checkStatReply,
                                     &ServerImage::checkPlayersReply,
                                     &ServerImage::checkMetaListReply,
                                     &ServerImage::checkRecordersReply,
                                     &ServerImage::checkDelayReply,
                                     &ServerImage::checkListReply,
                                     &ServerImage::checkMetaDataReply};
    static const char* const commands[] = {"",        "stat\n",   "pstat\n", "metalist\n",
                                           "rstat\n", "getdly\n", "list\n"};

    ServerImage image;
    std::size_t queued = 0;
    image.setQueueSink([&](const QString&, const QVariant&, const QVariantMap&, bool) { ++queued; });
    QuietSink sink;

    std::size_t pos = 0;
    while (pos < size) {
        const int op = data[pos++] % 8;
        if (size - pos < 2)
            break;
        std::size_t len = std::size_t(data[pos] << 8 | data[pos + 1]);
        pos += 2;
        if (len > size - pos)
            len = size - pos;
        const std::vector<char> bytes(data + pos, data + pos + len);
        pos += len;

        if (op == 0) {
            decodeNoticePacket(bytes.empty() ? nullptr : bytes.data(), qsizetype(bytes.size()), sink);
            image.notifyPacketObserver(
                {QStringLiteral("notifyPacketRecd"),
                 QVariant(),
                 {{QStringLiteral("Value"), QByteArray(bytes.data(), qsizetype(bytes.size()))}}});
        } else {
            QByteArray reply(bytes.data(), qsizetype(bytes.size()));
            QString command = QString::fromLatin1(op < 7 ? commands[op] : "");
            if (op == 7) {
                const qsizetype nl = reply.indexOf('\n');
                command = QStringLiteral("dumpmeta ") + QString::fromUtf8(nl < 0 ? reply : reply.first(nl));
                reply = nl < 0 ? QByteArray() : reply.sliced(nl + 1);
            }
            const qx::Notification n{
                QStringLiteral("reply"),
                QVariant(),
                {{QStringLiteral("Value"), QString::fromUtf8(reply)}, {QStringLiteral("Command"), command}}};
            (image.*parsers[op])(n);
        }
        checkTables(image);
    }
    return 0;
}
