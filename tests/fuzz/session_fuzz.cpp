// What the server sends on the control connection, through the session's receive path without a socket:
// the packet splitter, the text decoder and the reply matching with its prompt search. The input is the
// byte stream cut into reads: each read is one length byte (1 + the byte, as the session reads at most
// 256 bytes at a time) and then that many bytes (fewer at the end). The first byte of the input, before
// the reads, is the number of commands awaiting replies (the greeting and 0 to 63 more).
//
// Besides the sanitizers, the target checks that
//   - the bytes of the packets and of the text add up to the bytes read (none lost, none made up) and
//     every packet is a zero byte, a type, a length and that many bytes;
//   - no reply holds a prompt, and no reply text was taken by a finished entry beyond its prompt;
//   - the replies are the same as when all the text arrives at once: where the reads cut the text (a
//     prompt split across reads included) changes nothing.

#include "client/core/QxSession.h"

#include <QString>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <vector>

namespace {

constexpr qsizetype kLimit = qsizetype(1) << 24; // far above what one input can bring

struct Replies {
    std::deque<queEntryPtr> awaiting;
    std::vector<queEntryPtr> done;
    bool withinLimit = true;

    explicit Replies(int commands)
    {
        for (int i = 0; i < commands; ++i)
            awaiting.push_back(std::make_shared<queEntry>(QString(), 0, i > 0));
    }
    void take(const QString& text)
    {
        if (!text.isEmpty())
            withinLimit = matchReplyText(awaiting, text, kLimit, done) && withinLimit;
    }
    // Every reply finished so far, then the one being gathered.
    std::vector<QString> texts() const
    {
        std::vector<QString> out;
        for (const auto& e : done)
            out.push_back(e->getReply());
        if (!awaiting.empty())
            out.push_back(awaiting.front()->getReply());
        return out;
    }
};

void check(bool ok)
{
    if (!ok)
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size)
{
    if (size == 0)
        return 0;
    const int commands = 1 + data[0] % 64;
    Replies chunked(commands);
    PacketSplitter splitter;
    StreamTextDecoder decoder;
    QString allText;
    std::size_t readBytes = 0, packetBytes = 0, textBytes = 0;

    std::size_t pos = 1;
    while (pos < size) {
        std::size_t n = std::size_t(data[pos++]) + 1;
        if (n > size - pos)
            n = size - pos;
        if (n == 0)
            break;
        // Exactly the read's bytes on the heap: one byte more read is a sanitizer report.
        const std::vector<char> read(data + pos, data + pos + n);
        pos += n;
        readBytes += n;
        QByteArray bytes;
        splitter.split(read.data(), read.size(), bytes, [&](const QByteArray& packet) {
            check(packet.size() >= 4 && packet[0] == 0);
            const auto* h = reinterpret_cast<const unsigned char*>(packet.constData());
            check(std::size_t(packet.size()) == 4 + ((std::size_t(h[2]) << 8) | h[3]));
            packetBytes += std::size_t(packet.size());
        });
        textBytes += std::size_t(bytes.size());
        if (bytes.isEmpty())
            continue;
        const QString text = decoder.decode(bytes);
        allText += text;
        chunked.take(text);
    }
    check(packetBytes + textBytes <= readBytes);
    if (!splitter.assembling())
        check(packetBytes + textBytes == readBytes);

    check(chunked.withinLimit);
    for (const auto& e : chunked.done) {
        const QString reply = e->getReply();
        check(!reply.contains(QLatin1String("\nqxs>")));
        check(!reply.startsWith(QLatin1String("qxs>")));
    }
    Replies whole(commands);
    whole.take(allText);
    check(whole.done.size() == chunked.done.size());
    check(whole.texts() == chunked.texts());
    return 0;
}
