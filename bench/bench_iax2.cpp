// Voice frames encoded and decoded per second, the cost of 64 calls of 20 ms voice on one engine thread,
// what a flood of forged NEWs or of NEWs that repeat one call token costs the engine, what one forged frame
// draws back, and what a caller that never acknowledges costs it.

#include "iax2/Frame.h"
#include "iax2/Transport.h"
#include "iax2/iax2.h"

#include <benchmark/benchmark.h>
#include <memory>
#include <string>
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
        while (iax_event* e = iax_get_event(a, 0)) // the CALLTOKEN challenges
            iax_event_free(e);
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

// One opening NEW, sent from end A of an in-memory link to an engine on end B, and everything the engine
// does with it; A takes what comes back. range(0) = 0: a forged NEW without CALLTOKEN from an address whose
// share of unverified calls is used up: it opens a call in the place of the address's oldest (a session
// made, the ACK sent, the oldest ended with TIMEOUT, both events taken and freed); 1: a forged NEW offering
// CALLTOKEN (the challenge, with its keyed digest, is sent); 2: a NEW that brings a call token which has
// opened a call already, as in a flood that repeats one token (dropped).
void BM_ForgedNew(benchmark::State& state)
{
    const int mode = int(state.range(0));
    auto now = std::make_shared<int64_t>(1000);
    iax2::MemoryLink link(iax2::loopbackAddress(4570), iax2::loopbackAddress(4569));
    std::unique_ptr<iax2::Transport> forger = link.takeA();
    iax_engine* e = iax_engine_new();
    iax_set_clock(e, [now] { return *now; }); // stands still: nothing the flood opens ends, no token expires
    iax_set_log(e, [](const char*) {});
    iax_init_transport(e, link.takeB());
    const iax2::PeerAddress to = iax2::loopbackAddress(4569);
    std::vector<uint8_t> buf(iax2::kMaxDatagram);
    iax2::PeerAddress from;
    std::string token; // mode 2: the token that opened a call
    uint16_t callno = 0;
    auto forge = [&] {
        iax2::FullFrame f;
        // Call numbers from 2 on: 1 is the call the token opened.
        f.scallno = callno = uint16_t(callno % (iax2::kMaxCallNumber - 1) + 2);
        f.ts = 3;
        f.type = iax2::ftype::Iax;
        f.subclass = iax2::cmd::New;
        if (mode == 1)
            iax2::IeWriter(f.payload).addEmpty(iax2::ie::CallToken);
        else if (mode == 2)
            iax2::IeWriter(f.payload).addString(iax2::ie::CallToken, token);
        std::vector<uint8_t> bytes;
        iax2::encodeFull(f, bytes);
        forger->sendTo(bytes.data(), bytes.size(), to);
        while (iax_event* ev = iax_get_event(e, 0))
            iax_event_free(ev);
        while (forger->receiveFrom(buf.data(), buf.size(), from) >= 0) {
        }
    };
    if (mode == 2) {
        // The token is fetched and used once, from call number 1.
        iax2::FullFrame f;
        f.scallno = 1;
        f.ts = 3;
        f.type = iax2::ftype::Iax;
        f.subclass = iax2::cmd::New;
        iax2::IeWriter(f.payload).addEmpty(iax2::ie::CallToken);
        std::vector<uint8_t> bytes;
        iax2::encodeFull(f, bytes);
        forger->sendTo(bytes.data(), bytes.size(), to);
        while (token.empty()) {
            iax_event_free(iax_get_event(e, 1));
            std::vector<iax2::IeView> ies;
            for (long n; (n = forger->receiveFrom(buf.data(), buf.size(), from)) >= 0;) {
                const auto v = iax2::decodeFrame(buf.data(), std::size_t(n));
                if (v.kind == iax2::FrameKind::Full && v.subclass == iax2::cmd::CallToken &&
                    iax2::splitIes(v.payload, v.payloadLen, ies))
                    if (const iax2::IeView* t = iax2::findIe(ies, iax2::ie::CallToken))
                        token = iax2::ieString(*t);
            }
        }
        f.payload.clear();
        iax2::IeWriter(f.payload).addString(iax2::ie::CallToken, token);
        iax2::encodeFull(f, bytes);
        forger->sendTo(bytes.data(), bytes.size(), to);
        bool opened = false;
        while (!opened)
            if (iax_event* ev = iax_get_event(e, 10)) {
                opened = ev->etype == IAX_EVENT_CONNECT;
                iax_event_free(ev);
            }
    } else {
        for (int i = 0; i < iax_limits().max_unverified_per_address; ++i)
            forge(); // the address's share, taken before the measurement
    }
    for (auto _ : state)
        forge();
    state.SetItemsProcessed(state.iterations());
    iax_engine_free(e);
}
BENCHMARK(BM_ForgedNew)->Arg(0)->Arg(1)->Arg(2);

// What one opening frame from an address the engine has not heard back from draws, on an in-memory link:
// range(0) 0 a bare REGREQ (the smallest the engine answers), 1 a REGREQ as a PBX sends it (user name and
// refresh), 2 a bare NEW offering CALLTOKEN, 3 a NEW offering CALLTOKEN as a caller sends it. Each is
// answered with one datagram (a REGREJ, a CALLTOKEN challenge) that the engine keeps nothing of and never
// sends again. `amplification`: the reply's bytes over the request's, the most a forged source address can
// turn against the address it names.
void BM_StatelessReply(benchmark::State& state)
{
    const int mode = int(state.range(0));
    auto now = std::make_shared<int64_t>(1000);
    iax2::MemoryLink link(iax2::loopbackAddress(4570), iax2::loopbackAddress(4569));
    std::unique_ptr<iax2::Transport> forger = link.takeA();
    iax_engine* e = iax_engine_new();
    iax_set_clock(e, [now] { return *now; });
    iax_set_log(e, [](const char*) {});
    iax_init_transport(e, link.takeB());
    iax2::FullFrame f;
    f.ts = 3;
    f.type = iax2::ftype::Iax;
    f.subclass = mode < 2 ? iax2::cmd::RegReq : iax2::cmd::New;
    iax2::IeWriter w(f.payload);
    if (mode == 1) {
        w.addString(iax2::ie::Username, "line1");
        w.addU16(iax2::ie::Refresh, 60);
    } else if (mode == 3) {
        w.addU16(iax2::ie::Version, 2);
        w.addString(iax2::ie::CallingNumber, "5551234");
        w.addString(iax2::ie::CallingName, "Ann");
        w.addU32(iax2::ie::Format, 0x4);
        w.addU32(iax2::ie::Capability, 0x4);
        w.addString(iax2::ie::CalledNumber, "100");
    }
    if (mode >= 2)
        w.addEmpty(iax2::ie::CallToken);
    const iax2::PeerAddress to = iax2::loopbackAddress(4569);
    std::vector<uint8_t> bytes, buf(iax2::kMaxDatagram);
    iax2::PeerAddress from;
    uint16_t callno = 0;
    int64_t requests = 0, replies = 0, requestBytes = 0, replyBytes = 0;
    for (auto _ : state) {
        f.scallno = callno = uint16_t(callno % iax2::kMaxCallNumber + 1);
        iax2::encodeFull(f, bytes);
        forger->sendTo(bytes.data(), bytes.size(), to);
        ++requests;
        requestBytes += int64_t(bytes.size());
        while (iax_event* ev = iax_get_event(e, 0))
            iax_event_free(ev);
        for (long n; (n = forger->receiveFrom(buf.data(), buf.size(), from)) >= 0;) {
            ++replies;
            replyBytes += n;
        }
    }
    state.SetItemsProcessed(requests);
    state.counters["request_bytes"] = double(requestBytes) / double(requests);
    state.counters["reply_bytes"] = double(replyBytes) / double(requests);
    state.counters["replies_per_request"] = double(replies) / double(requests);
    state.counters["amplification"] = double(replyBytes) / double(requestBytes);
    iax_engine_free(e);
}
BENCHMARK(BM_StatelessReply)->Arg(0)->Arg(1)->Arg(2)->Arg(3);

// A caller that sends PINGs in sequence and never acknowledges anything: every frame it sends carries the
// same iseqno, and it sends no ACK. One iteration is a call of range(0) PINGs, each taken by the engine
// (on end B of an in-memory link, its clock standing still) and whatever the engine sends back taken by the
// caller; the call's set-up is not timed. Time per item is the engine's cost per received PING;
// `unacknowledged` is what the call's session held after the last PING, `pongs` how many PINGs it answered
// before it ended the call.
void BM_NeverAcknowledgingPeer(benchmark::State& state)
{
    const int pings = int(state.range(0));
    const iax2::PeerAddress to = iax2::loopbackAddress(4569);
    std::vector<uint8_t> buf(iax2::kMaxDatagram), bytes;
    iax2::PeerAddress from;
    double unacknowledged = 0, pongs = 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto now = std::make_shared<int64_t>(1000);
        iax2::MemoryLink link(iax2::loopbackAddress(4570), to);
        std::unique_ptr<iax2::Transport> caller = link.takeA();
        iax_engine* e = iax_engine_new();
        iax_set_clock(e, [now] { return *now; });
        iax_set_log(e, [](const char*) {});
        iax_init_transport(e, link.takeB());
        iax2::FullFrame f;
        f.scallno = 77;
        f.ts = 1;
        f.type = iax2::ftype::Iax;
        f.subclass = iax2::cmd::New;
        iax2::IeWriter(f.payload).addU32(iax2::ie::Format, 0x4);
        iax2::encodeFull(f, bytes);
        caller->sendTo(bytes.data(), bytes.size(), to);
        iax_session* s = nullptr;
        while (!s)
            if (iax_event* ev = iax_get_event(e, 10)) {
                if (ev->etype == IAX_EVENT_CONNECT)
                    s = ev->session;
                iax_event_free(ev);
            }
        iax_accept(s, 0x4, 1);
        iax_answer(s);
        while (caller->receiveFrom(buf.data(), buf.size(), from) >= 0) {
        }
        f.dcallno = iax_session_callno(s);
        f.iseqno = 0; // nothing of the engine's, not even its ACCEPT, is ever acknowledged
        f.payload.clear();
        f.subclass = iax2::cmd::Ping;
        int answered = 0;
        state.ResumeTiming();
        for (int i = 0; i < pings; ++i) {
            f.oseqno = uint8_t(i + 1);
            f.ts = uint32_t(i + 2);
            iax2::encodeFull(f, bytes);
            caller->sendTo(bytes.data(), bytes.size(), to);
            while (iax_event* ev = iax_get_event(e, 0))
                iax_event_free(ev);
            for (long n; (n = caller->receiveFrom(buf.data(), buf.size(), from)) >= 0;) {
                const auto v = iax2::decodeFrame(buf.data(), std::size_t(n));
                answered += v.kind == iax2::FrameKind::Full && v.type == iax2::ftype::Iax &&
                            v.subclass == iax2::cmd::Pong;
            }
        }
        state.PauseTiming();
        unacknowledged = iax_session_unacknowledged(s);
        pongs = answered;
        iax_engine_free(e);
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * pings);
    state.counters["unacknowledged"] = unacknowledged;
    state.counters["pongs"] = pongs;
}
BENCHMARK(BM_NeverAcknowledgingPeer)->Arg(1000)->Arg(50000)->Arg(200000)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
