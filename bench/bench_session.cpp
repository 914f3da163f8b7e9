// Blocking round trips through the session beside a raw socket ping-pong against the same fake
// qxserver, and the notice splitter's throughput on a mixed text and notice stream.
#include "client/core/QxSession.h"
#include "platform/Preferences.h"
#include "tests/fakeserver/FakeServer.h"

#include <QCoreApplication>
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <memory>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Started on the first call and shared by both round-trip benchmarks. The pointer is never
// deleted, so no destructor of the fake server runs during static destruction, after main's
// application object has gone.
qxfake::FakeServer& server()
{
    static qxfake::FakeServer* s = [] {
        auto* f = new qxfake::FakeServer;
        f->listen();
        return f;
    }();
    return *s;
}

// Reads until the prompt; false at end of stream.
bool readReply(int fd, std::string& buffer)
{
    char chunk[4096];
    for (;;) {
        // The search covers the whole buffer, not just the newest chunk, because a prompt can
        // arrive split: "qx" in one recv and "s>" in the next still match.
        auto p = buffer.find("qxs>");
        if (p != std::string::npos) {
            // Bytes after the prompt stay in the buffer for the next call.
            buffer.erase(0, p + 4);
            return true;
        }
        ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0)
            return false;
        buffer.append(chunk, size_t(n));
    }
}

void RawPingPong(benchmark::State& state)
{
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(server().port());
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        state.SkipWithError("connect failed");
        return;
    }
    std::string buffer;
    // Without this read the first reply would be matched to the greeting's prompt, and each later
    // one would lag a command behind.
    readReply(fd, buffer); // greeting
    for (auto _ : state) {
        ::send(fd, "getdly\n", 7, MSG_NOSIGNAL);
        if (!readReply(fd, buffer)) {
            state.SkipWithError("connection lost");
            break;
        }
    }
    state.counters["round_trips_per_s"] =
        benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
    ::close(fd);
}
// Wall time, since the thread spends much of a round trip blocked in recv, which CPU time would
// not count.
BENCHMARK(RawPingPong)->UseRealTime();

void SessionRoundTrip(benchmark::State& state)
{
    QxSession session;
    if (!session.connect(QStringLiteral("127.0.0.1"), server().port(), QStringLiteral("127.0.0.1"),
                         server().port(), {})) {
        state.SkipWithError("connect failed");
        return;
    }
    const QString command = QStringLiteral("getdly");
    QString reply;
    for (auto _ : state) {
        session.SendString(command, &reply, 0);
        benchmark::DoNotOptimize(reply);
    }
    state.counters["round_trips_per_s"] =
        benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(SessionRoundTrip)->UseRealTime();

void SplitterThroughput(benchmark::State& state)
{
    // Reply text interleaved with level and status notices, as a busy studio sends them.
    std::string stream;
    for (int i = 0; i < 200; ++i) {
        stream += "00000012\tplaying item " + std::to_string(i) + "\t180.5\t0\n";
        // The explicit length keeps the zero bytes; built from the bare literal, the string would
        // end at the first one. The last byte, 0x14, is 20, the size of the payload appended next;
        // in the status notice 0x0c matches its 12 bytes.
        std::string vu("\x00\x08\x00\x14", 4);
        // The fill byte runs from 0 to 199, so some payloads consist of newlines (i = 10) or
        // printable characters.
        vu += std::string(20, char(i));
        stream += vu;
        std::string status("\x00\x04\x00\x0c", 4);
        status += std::string(12, '\x01');
        stream += status;
    }
    stream += "\nqxs>";
    size_t packets = 0;
    for (auto _ : state) {
        // A new splitter and an empty text for each pass, so nothing carries over from the last.
        PacketSplitter splitter;
        QByteArray text;
        // Fed in pieces of the session's read size, so a notice may straddle two calls; the last
        // piece is whatever remains.
        for (size_t off = 0; off < stream.size(); off += QxSession::kReadSize) {
            size_t n = std::min(QxSession::kReadSize, stream.size() - off);
            splitter.split(stream.data() + off, n, text, [&](const QByteArray&) { ++packets; });
        }
        benchmark::DoNotOptimize(text);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(stream.size()));
    benchmark::DoNotOptimize(packets);
}
BENCHMARK(SplitterThroughput);

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
