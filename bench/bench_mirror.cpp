// The mirror's hot paths: the "list" and "pstat" reply parsers and the decoding of level notices.
#include "client/core/ServerImage.h"
#include "platform/NotificationCenter.h"

#include <QCoreApplication>
#include <benchmark/benchmark.h>
#include <cstdio>
#include <string>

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

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
