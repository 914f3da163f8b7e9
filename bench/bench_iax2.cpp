// Voice frames encoded and decoded per second, and the cost of 64 calls of 20 ms voice on one engine
// thread.

#include "iax2/Frame.h"
#include "iax2/Transport.h"
#include "iax2/iax2.h"

#include <benchmark/benchmark.h>
#include <memory>
#include <vector>

namespace {

const std::vector<uint8_t> kPacket(330, 0x5a); // a 20 ms-ish AAC packet at 131 kbit/s

void BM_EncodeMiniVoice(benchmark::State& state)
{
    std::vector<uint8_t> out;
    uint16_t ts = 0;
    for (auto _ : state) {
        iax2::encodeMini(17, ts += 20, kPacket.data(), kPacket.size(), out);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EncodeMiniVoice);

void BM_EncodeFullVoice(benchmark::State& state)
{
    std::vector<uint8_t> out;
    uint32_t ts = 0;
    for (auto _ : state) {
        iax2::encodeFull(17, 3, false, ts += 20, 5, 6, iax2::ftype::Voice, 0x8000, kPacket.data(),
                         kPacket.size(), out);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EncodeFullVoice);

void BM_DecodeVoice(benchmark::State& state)
{
    std::vector<uint8_t> mini, full;
    iax2::encodeMini(17, 1234, kPacket.data(), kPacket.size(), mini);
    iax2::encodeFull(17, 3, false, 99, 5, 6, iax2::ftype::Voice, 0x8000, kPacket.data(), kPacket.size(),
                     full);
    bool which = false;
    for (auto _ : state) {
        const auto& d = (which = !which) ? mini : full;
        auto v = iax2::decodeFrame(d.data(), d.size());
        benchmark::DoNotOptimize(v);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DecodeVoice);

// 64 calls between two engines joined in memory; one iteration is one 20 ms cycle: every call sends one
// voice frame each way, and both engines take every event. Time per iteration is the cost of a cycle.
void BM_SixtyFourCallsPerCycle(benchmark::State& state)
{
    const int calls = int(state.range(0));
    auto now = std::make_shared<int64_t>(1000);
    iax2::MemoryLink link(iax2::loopbackAddress(4570), iax2::loopbackAddress(4569));
    iax_engine* a = iax_engine_new();
    iax_engine* b = iax_engine_new();
    for (iax_engine* e : {a, b})
        iax_set_clock(e, [now] { return *now; });
    iax_init_transport(a, link.takeA());
    iax_init_transport(b, link.takeB());
    std::vector<iax_session*> out, in;
    for (int i = 0; i < calls; ++i) {
        iax_session* s = iax_session_new(a);
        iax_call(s, nullptr, "QxStudio", "127.0.0.1:4569", nullptr, 0, 0x8000, 0x8000, 1024);
        out.push_back(s);
    }
    while (int(in.size()) < calls) {
        iax_event* e = iax_get_event(b, 10);
        if (!e)
            continue;
        if (e->etype == IAX_EVENT_CONNECT) {
            iax_accept(e->session, 0x8000, 1024);
            iax_answer(e->session);
            in.push_back(e->session);
        }
        iax_event_free(e);
    }
    while (iax_event* e = iax_get_event(a, 0))
        iax_event_free(e);

    int64_t voice = 0;
    for (auto _ : state) {
        *now += 20;
        for (int i = 0; i < calls; ++i) {
            iax_send_voice(out[i], 0x8000, kPacket.data(), int(kPacket.size()), 1024);
            iax_send_voice(in[i], 0x8000, kPacket.data(), int(kPacket.size()), 1024);
        }
        for (iax_engine* e : {a, b})
            while (iax_event* ev = iax_get_event(e, 0)) {
                voice += ev->etype == IAX_EVENT_VOICE;
                iax_event_free(ev);
            }
    }
    state.SetItemsProcessed(voice);
    state.counters["voice_frames"] = double(voice);
    iax_engine_free(a);
    iax_engine_free(b);
}
BENCHMARK(BM_SixtyFourCallsPerCycle)->Arg(64)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
