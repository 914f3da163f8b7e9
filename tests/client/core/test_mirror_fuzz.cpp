// Random input for the mirror's notice decoder and reply parsers, from a fixed seed: whatever comes, nothing
// crashes, nothing is read outside the input (the sanitizers watch every read) and the tables stay
// consistent.
#include "client/core/ServerImage.h"
#include "platform/NotificationCenter.h"

#include <QSet>
#include <gtest/gtest.h>
#include <random>
#include <vector>

namespace {

// Throws random bytes at decodeNoticePacket and random text at seven ServerImage reply parsers. In
// the packet test the decoder calls back into a counting sink, whose totals show that enough
// packets were understood for the run to mean something. In the reply test one ServerImage takes
// all the replies, so damage done by one can surface under a later one, and expectConsistent looks
// for it at intervals. Each test draws from its own generator, so adding or removing one draw
// changes the input that follows it.
class CountingSink : public NoticeSink {
public:
    void queueNotice(const QString& name, const QVariant&, const QVariantMap& userInfo, bool) override
    {
        ++posted;
        // Touch what was built, so a bad copy shows.
        for (auto it = userInfo.cbegin(); it != userInfo.cend(); ++it)
            bytes += it.value().toByteArray().size();
        if (name.isEmpty())
            ADD_FAILURE() << "a notification without a name";
    }
    QVariant selfObject() const override { return QVariant(1u); }
    bool shedLevels() override { return shed; }
    void checkStat() override { ++queries; }
    void checkMetaData(quint32) override { ++queries; }
    void checkMetaListAndRecorders() override { ++queries; }
    void itemDeleted(quint32, quint32) override { ++queries; }

    // The answer shedLevels gives; the test sets it anew before each packet.
    bool shed = false;
    size_t posted = 0, queries = 0, bytes = 0;
};

// The tables hold together whatever the replies said.
void expectConsistent(ServerImage& image)
{
    // Held for the whole check, so that the index, the player list and the UID table are compared
    // in one state.
    std::lock_guard g(image.getLock());
    QSet<qxItem*> queued;
    for (const qxItemPtr& item : image.getByIndex()) {
        // A fatal assertion only returns from this function, so callers wrap the call in
        // ASSERT_NO_FATAL_FAILURE to stop as well.
        ASSERT_TRUE(item);
        ASSERT_TRUE(image.uidForItem(item, nullptr)) << "a queued item left the UID table";
        ASSERT_FALSE(queued.contains(item.get())) << "an item queued twice";
        queued.insert(item.get());
    }
    for (quint32 player : image.getPlayerList())
        ASSERT_TRUE(image.uidForItem(image.itemByPlayer(player), nullptr));
    if (qxItemPtr playing = image.getListPlayingItem()) {
        ASSERT_TRUE(image.uidForItem(playing, nullptr));
    }
}

} // namespace

TEST(MirrorRandomInput, NoticeDecoderReadsOnlyThePacket)
{
    std::mt19937 rng(0x51a7e);
    CountingSink sink;
    for (int i = 0; i < 200000; ++i) {
        const size_t size = rng() % 48;
        // Exactly `size` bytes on the heap: one byte more read is a sanitizer report.
        std::vector<char> packet(size);
        for (char& c : packet)
            c = char(rng());
        // The size test comes first, so a packet too short for a type byte is neither written to
        // nor costs a draw.
        if (size >= 2 && rng() % 4)
            packet[1] = char(rng() % 18); // mostly types that mean something
        if (size >= 4 && rng() % 2) {
            // Half of these lengths match the bytes after the four-byte header, the rest are 0 to
            // 63 and may claim too much or too little. A 20-byte packet with a matching length
            // gets 0 and 16 in bytes 2 and 3.
            const size_t declared = rng() % 2 ? size - 4 : rng() % 64;
            packet[2] = char(declared >> 8);
            packet[3] = char(declared & 0xFF);
        }
        if (size >= 5 && packet[1] == 8 && rng() % 2)
            packet[4] = char(rng() % 4); // a few level records
        sink.shed = rng() % 8 == 0;
        decodeNoticePacket(size ? packet.data() : nullptr, qsizetype(size), sink);
    }
    // Without these floors a decoder that rejected every packet would pass.
    EXPECT_GT(sink.posted, 1000u);
    EXPECT_GT(sink.queries, 1000u);
}

TEST(MirrorRandomInput, ReplyParsersTakeAnyText)
{
    std::mt19937 rng(0xdecaf);
    ServerImage image;
    size_t queued = 0;
    image.setQueueSink([&](const QString&, const QVariant&, const QVariantMap&, bool) { ++queued; });

    const char* const words[] = {"",          "0",
                                 "1",         "-1",
                                 "7",         "12.5",
                                 "-3.25e2",   "1e40",
                                 "nan",       "inf",
                                 "+4",        " 9",
                                 "0x1f",      "ffffffff",
                                 "100000000", "0000000a",
                                 "00000101",  "stop",
                                 "Running",   "=",
                                 "a=b",       "==",
                                 "ListRev",   "LogTime",
                                 "auto",      "99999999999999999999999",
                                 "\xff\xfe",  "\xc3",
                                 "é",         "-",
                                 ".",         "e5"};
    const size_t wordCount = sizeof words / sizeof *words;
    auto randomText = [&] {
        std::string text;
        const int lines = int(rng() % 24);
        for (int l = 0; l < lines; ++l) {
            if (l)
                text += '\n';
            const int fields = int(rng() % 16);
            for (int f = 0; f < fields; ++f) {
                // Five separators in six are tabs; the others split evenly between '=' and a
                // space.
                if (f)
                    text += rng() % 6 ? '\t' : (rng() % 2 ? '=' : ' ');
                if (rng() % 10 == 0) {
                    // Zero to five arbitrary bytes, which may themselves be tabs, newlines or NUL
                    // and so shift the field and line counts.
                    for (int k = int(rng() % 6); k > 0; --k)
                        text += char(rng() % 256);
                } else {
                    text += words[rng() % wordCount];
                }
            }
        }
        return text;
    };
    using Parser = void (ServerImage::*)(const qx::Notification&);
    // The parser is picked without regard to the text, so each also meets replies shaped for
    // another.
    const Parser parsers[] = {&ServerImage::checkStatReply,     &ServerImage::checkPlayersReply,
                              &ServerImage::checkMetaListReply, &ServerImage::checkRecordersReply,
                              &ServerImage::checkDelayReply,    &ServerImage::checkListReply,
                              &ServerImage::checkMetaDataReply};
    for (int i = 0; i < 12000; ++i) {
        const std::string raw = randomText();
        // The explicit size carries embedded NULs through; bytes that are not UTF-8 reach the
        // parsers as replacement characters.
        QVariantMap info{{"Value", QString::fromUtf8(raw.data(), qsizetype(raw.size()))}};
        if (rng() % 8)
            info.insert("Command",
                        QString::fromStdString("dumpmeta " + std::string(words[rng() % wordCount])));
        const qx::Notification n{"reply", QVariant(), info};
        (image.*parsers[rng() % std::size(parsers)])(n);
        // Checked before any emptying, so what up to 500 or more replies built up is examined
        // first; emptying only about half the time lets some state live longer.
        if (i % 500 == 0) {
            ASSERT_NO_FATAL_FAILURE(expectConsistent(image));
            if (rng() % 2)
                image.emptyImage();
        }
    }
    // Covers the replies after the last check in the loop, at i = 11500.
    ASSERT_NO_FATAL_FAILURE(expectConsistent(image));
    EXPECT_GT(queued, 100u);
    // The queue sink refers to `queued`, which is destroyed before `image`, so the workers are
    // waited for while both still exist.
    image.waitForWorkers(10000);
}
