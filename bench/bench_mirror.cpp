// The mirror's hot paths: the "list" and "pstat" reply parsers, the decoding of level notices, and a flood
// of notices through a real session while the main thread is held.
#include "client/core/ServerImage.h"
#include "client/core/database.h"
#include "platform/NotificationCenter.h"
#include "tests/fakeserver/FakeServer.h"
#include "tests/fakeserver/NoticeFlood.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <algorithm>
#include <atomic>
#include <benchmark/benchmark.h>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <unistd.h>

namespace {

std::string uid8(unsigned uid)
{
    char buf[16];
    std::snprintf(buf, sizeof buf, "%08x", uid);
    return buf;
}

// A queue of `rows` entries as the server lists it; `reversed` lists the same items the other way round.
QString listReply(int rows, bool reversed)
{
    std::string text = "Index\tStatus\tPlayer\tUID\tRev\tKind\tName\tDuration\tSegTime\tListTime";
    for (int i = 0; i < rows; ++i) {
        const int n = reversed ? rows - 1 - i : i;
        text += '\n';
        text += std::to_string(i);
        text += n == 0 ? "\t12\t" : "\t0\t";
        text += n < 4 ? std::to_string(n) : std::string("-1");
        text += '\t';
        text += uid8(0x1000 + unsigned(n));
        text += n % 50 == 49 ? "\t0\tstop" : "\t0\titem";
        text += "\tSome title\t215.5\t";
        text += std::to_string(n * 200);
        text += ".25\t";
        text += std::to_string(n * 210);
        text += ".5";
    }
    return QString::fromStdString(text);
}

QString pstatReply(int players)
{
    std::string text =
        "Player\tStatus\tUID\tRev\tType\tVolume\tBalance\tBus\tPosition\tDuration\tNext\tFeed\tSegOut\tFade";
    for (int p = 0; p < players; ++p) {
        text += '\n';
        text += std::to_string(p);
        text += "\t6\t";
        text += uid8(0x2000 + unsigned(p));
        text += "\t0\t0\t0.8\t-0.25\t0000000c\t";
        text += std::to_string(p * 3);
        text += ".5\t240\t-1\t0\t236\t0";
    }
    return QString::fromStdString(text);
}

// A level notice for `players` players of two channels each.
QByteArray vuPacket(int players)
{
    QByteArray payload;
    payload.append(char(players));
    for (int p = 0; p < players; ++p) {
        const unsigned uid = 0x2000 + unsigned(p);
        payload.append(char(uid >> 24)).append(char(uid >> 16)).append(char(uid >> 8)).append(char(uid));
        payload.append(char(2));
        payload.append(char(p)).append(char(p / 2)).append(char(255 - p)).append(char(128));
    }
    QByteArray packet;
    packet.append(char(0))
        .append(char(8))
        .append(char(payload.size() >> 8))
        .append(char(payload.size() & 0xFF));
    return packet + payload;
}

struct QuietMirror {
    QuietMirror()
    {
        image.setQueueSink([this](const QString&, const QVariant&, const QVariantMap& info, bool) {
            benchmark::DoNotOptimize(info);
            ++queued;
        });
    }
    ServerImage image;
    size_t queued = 0;
};

void BM_ParseList2000(benchmark::State& state)
{
    QuietMirror m;
    const qx::Notification reply{"checkListReply", QVariant(), {{"Value", listReply(2000, false)}}};
    m.image.checkListReply(reply); // creates the items
    for (auto _ : state)
        m.image.checkListReply(reply);
    state.SetItemsProcessed(state.iterations() * 2000);
}
BENCHMARK(BM_ParseList2000)->Unit(benchmark::kMillisecond);

void BM_ParseList2000Reordered(benchmark::State& state)
{
    QuietMirror m;
    const qx::Notification forward{"checkListReply", QVariant(), {{"Value", listReply(2000, false)}}};
    const qx::Notification backward{"checkListReply", QVariant(), {{"Value", listReply(2000, true)}}};
    m.image.checkListReply(forward);
    bool flip = false;
    for (auto _ : state) {
        m.image.checkListReply(flip ? forward : backward);
        flip = !flip;
    }
    state.SetItemsProcessed(state.iterations() * 2000);
}
BENCHMARK(BM_ParseList2000Reordered)->Unit(benchmark::kMillisecond);

// A "list" reply of 160,000 entries (about 5 MB) that follows a queue of one entry more: the first item has
// finished and left. With the oddities, one row is short (fewer than ten fields) or one UID comes twice;
// such rows keep their places, so the new queue is not simply the rows in reply order.
enum class Oddity { None, ShortRow, RepeatedUID };
constexpr int kBigQueue = 160000;

QString bigListReply(Oddity oddity)
{
    QStringList lines = listReply(kBigQueue + 1, false).split(u'\n');
    lines.removeAt(1); // the finished item
    const int middle = kBigQueue / 2;
    const QString uid = QString::fromStdString(uid8(0x1000 + unsigned(middle)));
    QString& line = lines[middle]; // the row of that item
    if (oddity == Oddity::ShortRow)
        line = QStringLiteral("0\t0\t-1\t") + uid;
    else if (oddity == Oddity::RepeatedUID)
        line.replace(uid, QString::fromStdString(uid8(0x1000 + 7)));
    return lines.join(u'\n');
}

void BM_ParseList160k(benchmark::State& state)
{
    const auto oddity = Oddity(state.range(0));
    QuietMirror m;
    const qx::Notification before{"checkListReply", QVariant(), {{"Value", listReply(kBigQueue + 1, false)}}};
    const qx::Notification reply{"checkListReply", QVariant(), {{"Value", bigListReply(oddity)}}};
    for (auto _ : state) {
        state.PauseTiming();
        m.image.checkListReply(before);
        state.ResumeTiming();
        m.image.checkListReply(reply);
    }
    state.SetItemsProcessed(state.iterations() * kBigQueue);
}
BENCHMARK(BM_ParseList160k)
    ->ArgName("oddity")
    ->Arg(int(Oddity::None))
    ->Arg(int(Oddity::ShortRow))
    ->Arg(int(Oddity::RepeatedUID))
    ->Unit(benchmark::kMillisecond);

void BM_ParsePstat64(benchmark::State& state)
{
    QuietMirror m;
    const qx::Notification reply{"checkPlayersReply", QVariant(), {{"Value", pstatReply(64)}}};
    m.image.checkPlayersReply(reply);
    for (auto _ : state)
        m.image.checkPlayersReply(reply);
    state.SetItemsProcessed(state.iterations() * 64);
}
BENCHMARK(BM_ParsePstat64)->Unit(benchmark::kMicrosecond);

// 10,000 level notices, each with the meters of 64 players, through the mirror's decoder.
void BM_DecodeVuNotices64(benchmark::State& state)
{
    QuietMirror m;
    const qx::Notification notice{"notifyPacketRecd", QVariant(), {{"Value", vuPacket(64)}}};
    for (auto _ : state)
        for (int i = 0; i < 10000; ++i)
            m.image.notifyPacketObserver(notice);
    state.SetItemsProcessed(state.iterations() * 10000);
    state.counters["per_notice_us"] = benchmark::Counter(
        double(state.iterations()) * 10000, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_DecodeVuNotices64)->Unit(benchmark::kMillisecond);

// 10,000 level notices of one player each, the 64 players in turn.
void BM_DecodeVuNoticesOnePlayer(benchmark::State& state)
{
    QuietMirror m;
    std::vector<qx::Notification> notices;
    for (int p = 0; p < 64; ++p) {
        QByteArray packet = vuPacket(1);
        packet[8] = char(p); // the record's UID
        notices.push_back({"notifyPacketRecd", QVariant(), {{"Value", packet}}});
    }
    for (auto _ : state)
        for (int i = 0; i < 10000; ++i)
            m.image.notifyPacketObserver(notices[size_t(i) % 64]);
    state.SetItemsProcessed(state.iterations() * 10000);
}
BENCHMARK(BM_DecodeVuNoticesOnePlayer)->Unit(benchmark::kMillisecond);

// Resident memory of the process, in MB.
double residentMB()
{
    std::ifstream statm("/proc/self/statm");
    long pages = 0, resident = 0;
    statm >> pages >> resident;
    return double(resident) * double(sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

// N mixed notices (volume, balance, bus, position, status and levels for 64 players, every value new) sent by
// the fake qxserver to a connected session with the mirror on it, while the main thread delivers nothing for
// at least 1 s. Measured: the time the session's receive thread takes for the burst (the iteration time and
// per_notice_us), the longest the main-thread queue grew (peak_queue), the resident memory added meanwhile
// (rss_growth_MB), and, once the main thread is free, how long it takes until the mirror holds the last
// value of everything (drain_ms).
void BM_NoticeFloodMainThreadHeld(benchmark::State& state)
{
    const int notices = int(state.range(0));
    const int players = 64;
    const uint32_t firstUID = 0x4000;
    qxfake::FakeState fakeState;
    for (int p = 0; p < players; ++p) {
        qxfake::FakeItem item;
        item.uid = firstUID + uint32_t(p);
        item.rev = 1;
        item.status = qxfake::kReady;
        fakeState.items[item.uid] = item;
        fakeState.players[p] = item.uid;
    }
    qxfake::FakeServer server(std::move(fakeState));
    server.setRecording(false);
    if (!server.listen()) {
        state.SkipWithError("the fake could not listen");
        return;
    }
    QxSession session;
    ServerImage image;
    image.setSession(&session);
    image.awakeFromNib();
    image.getSyncTimer()->stop();
    QString reply;
    if (!session.connect(QStringLiteral("127.0.0.1"), server.port(), QStringLiteral("127.0.0.1"),
                         server.port(), {})) {
        state.SkipWithError("no session");
        return;
    }
    session.SendString(QStringLiteral("notify\n"), &reply, 0);
    if (!server.waitForSubscribers(1)) {
        state.SkipWithError("no subscription");
        return;
    }
    image.checkPlayers();
    auto deliverUntil = [](const std::function<bool()>& done) {
        QElapsedTimer t;
        t.start();
        while (!done() && t.elapsed() < 120000)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        return done();
    };
    if (!deliverUntil([&] {
            std::lock_guard g(image.getLock());
            return image.itemByPlayer(players - 1) != nullptr;
        })) {
        state.SkipWithError("the players did not arrive");
        return;
    }
    const qxfake::NoticeFlood flood = qxfake::NoticeFlood::make(notices, players, firstUID, 0x1234);
    auto matches = [&] {
        std::lock_guard g(image.getLock());
        for (int p = 0; p < players; ++p) {
            qxItemPtr item = image.itemByPlayer(p);
            const auto& want = flood.last[size_t(p)];
            if (!item || item->getVolume() != want.volume || item->getBalance() != want.balance ||
                item->getBus() != want.bus || item->getPosition() != want.position ||
                item->getStatus() != want.status)
                return false;
        }
        return true;
    };

    std::atomic<int> received{0};
    const int token = qx::NotificationCenter::defaultCenter().addObserver(
        nullptr, QStringLiteral("notifyPacketRecd"), qx::objectVariant(&session),
        [&](const qx::Notification&) { ++received; });
    const int control = server.connections().front();
    unsigned peak = 0;
    double growth = 0, taken = 0, drain = 0;
    for (auto _ : state) {
        received = 0;
        const double before = residentMB();
        double most = before;
        QElapsedTimer clock;
        clock.start();
        std::thread pusher([&] {
            for (size_t at = 0; at < flood.bytes.size(); at += 65536)
                server.pushRaw(control, flood.bytes.substr(at, 65536));
        });
        // Held: nothing reaches the main thread until the burst is in and a second has passed.
        qint64 takenNs = -1;
        while ((received < flood.count || clock.elapsed() < 1000) && clock.elapsed() < 600000) {
            if (takenNs < 0 && received >= flood.count)
                takenNs = clock.nsecsElapsed();
            peak = std::max(peak, session.getMsgQueueSize());
            most = std::max(most, residentMB());
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        if (takenNs < 0)
            takenNs = clock.nsecsElapsed();
        pusher.join();
        const qint64 released = clock.nsecsElapsed();
        if (!deliverUntil(matches)) {
            state.SkipWithError("the mirror did not end with the latest values");
            break;
        }
        state.SetIterationTime(double(takenNs) / 1e9);
        taken += double(takenNs);
        drain += double(clock.nsecsElapsed() - released);
        growth = std::max(growth, most - before);
    }
    qx::NotificationCenter::defaultCenter().removeObserver(token);
    const double runs = double(state.iterations());
    state.counters["per_notice_us"] = taken / runs / 1000.0 / double(flood.count);
    state.counters["peak_queue"] = double(peak);
    state.counters["drain_ms"] = drain / runs / 1e6;
    state.counters["rss_growth_MB"] = growth;
}
BENCHMARK(BM_NoticeFloodMainThreadHeld)
    ->Arg(10000)
    ->Arg(100000)
    ->Iterations(3)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    databaseInitialize();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
