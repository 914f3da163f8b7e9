#pragma once

// A scriptable IAX2 peer for tests, built only on the frame encoder and decoder and a transport: it keeps
// no session state of its own beyond what the test script tells it, so an encoding mistake shared by the
// engine's two ends cannot pass unseen.

#include "iax2/Frame.h"
#include "iax2/Transport.h"
#include "iax2/iax2.h"

#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace iax2test {

// An owning copy of one decoded datagram.
struct Received {
    iax2::FrameKind kind = iax2::FrameKind::Malformed;
    uint16_t scallno = 0, dcallno = 0;
    bool retransmitted = false;
    uint32_t ts = 0;
    uint8_t oseqno = 0, iseqno = 0, type = 0;
    uint32_t subclass = 0;
    std::vector<uint8_t> payload;
    std::vector<std::pair<uint8_t, std::vector<uint8_t>>> ies;

    bool isIax(uint8_t command) const
    {
        return kind == iax2::FrameKind::Full && type == iax2::ftype::Iax && subclass == command;
    }
    bool has(uint8_t ie) const { return find(ie) != nullptr; }
    const std::vector<uint8_t>* find(uint8_t ie) const
    {
        for (auto& [t, v] : ies)
            if (t == ie)
                return &v;
        return nullptr;
    }
    std::string str(uint8_t ie) const
    {
        auto* v = find(ie);
        return v ? std::string(v->begin(), v->end()) : std::string();
    }
    uint32_t num(uint8_t ie) const
    {
        auto* v = find(ie);
        uint32_t r = 0;
        if (v)
            for (uint8_t b : *v)
                r = (r << 8) | b;
        return r;
    }
    std::vector<uint8_t> ieTypes() const
    {
        std::vector<uint8_t> t;
        for (auto& [k, v] : ies)
            t.push_back(k);
        return t;
    }
};

inline Received decodeOwned(const uint8_t* data, std::size_t len)
{
    Received r;
    const iax2::FrameView v = iax2::decodeFrame(data, len);
    r.kind = v.kind;
    r.scallno = v.scallno;
    r.dcallno = v.dcallno;
    r.retransmitted = v.retransmitted;
    r.ts = v.ts;
    r.oseqno = v.oseqno;
    r.iseqno = v.iseqno;
    r.type = v.type;
    r.subclass = v.subclass;
    if (v.payload)
        r.payload.assign(v.payload, v.payload + v.payloadLen);
    std::vector<iax2::IeView> list;
    if (v.kind == iax2::FrameKind::Full && v.type == iax2::ftype::Iax &&
        iax2::splitIes(v.payload, v.payloadLen, list))
        for (auto& ie : list)
            r.ies.emplace_back(ie.type, std::vector<uint8_t>(ie.data, ie.data + ie.len));
    return r;
}

class TestPeer {
public:
    TestPeer(std::unique_ptr<iax2::Transport> t, iax2::PeerAddress engine)
        : m_t(std::move(t)), m_engine(engine)
    {
    }

    uint16_t callno = 700;     // our call number
    uint16_t remoteCallno = 0; // the engine's call number
    uint8_t oseqno = 0;
    uint8_t iseqno = 0;
    uint32_t ts = 1;
    // Called while waiting, so that an engine in the same thread gets to run.
    std::function<void()> pump;

    // The next datagram from the engine, waiting up to ms milliseconds of real time.
    std::optional<Received> next(int ms = 5000)
    {
        auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        std::vector<uint8_t> buf(iax2::kMaxDatagram);
        iax2::PeerAddress from;
        for (;;) {
            if (pump)
                pump();
            const long n = m_t->receiveFrom(buf.data(), buf.size(), from);
            if (n >= 0) {
                std::vector<uint8_t> exact(buf.begin(), buf.begin() + n);
                return decodeOwned(exact.data(), exact.size());
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                until - std::chrono::steady_clock::now());
            if (left.count() <= 0)
                return std::nullopt;
            m_t->waitReadable(int(std::min<long>(left.count(), 2)));
        }
    }

    // The next datagram that is not an ACK; a full frame that advances updates iseqno, as a peer would.
    std::optional<Received> nextFrame(int ms = 5000)
    {
        for (;;) {
            auto r = next(ms);
            if (!r)
                return r;
            if (r->isIax(iax2::cmd::Ack))
                continue;
            if (r->kind == iax2::FrameKind::Full) {
                if (remoteCallno == 0)
                    remoteCallno = r->scallno;
                if (!iax2::isNonAdvancing(r->type, r->subclass) && r->oseqno == iseqno)
                    iseqno++;
            }
            return r;
        }
    }

    void sendRaw(const std::vector<uint8_t>& bytes) { m_t->sendTo(bytes.data(), bytes.size(), m_engine); }

    // A full frame in this peer's sequence, built by hand so that it may be anything at all: any type,
    // subclass byte and payload.
    void sendFullBytes(uint8_t type, uint8_t subclassByte, const std::vector<uint8_t>& payload)
    {
        iax2::FullFrame f;
        f.scallno = callno;
        f.dcallno = remoteCallno;
        f.ts = ts++;
        f.oseqno = oseqno++;
        f.iseqno = iseqno;
        f.type = type;
        f.payload = payload;
        std::vector<uint8_t> bytes;
        iax2::encodeFull(f, bytes);
        bytes[11] = subclassByte;
        sendRaw(bytes);
    }

    // Sends a full frame with the peer's sequence numbers.
    void send(uint8_t type, uint32_t subclass, const std::vector<uint8_t>& payload = {},
              int64_t tsOverride = -1)
    {
        iax2::FullFrame f;
        f.scallno = callno;
        f.dcallno = remoteCallno;
        f.ts = tsOverride >= 0 ? uint32_t(tsOverride) : ts++;
        f.oseqno = oseqno;
        f.iseqno = iseqno;
        f.type = type;
        f.subclass = subclass;
        f.payload = payload;
        if (!iax2::isNonAdvancing(type, subclass))
            oseqno++;
        std::vector<uint8_t> bytes;
        iax2::encodeFull(f, bytes);
        sendRaw(bytes);
    }

    // Answers the first frame of an exchange as a stateless token server does: CALLTOKEN from call 1,
    // echoing the frame's timestamp, with no sequence state of its own.
    void sendCallToken(const Received& first, std::string_view token)
    {
        iax2::FullFrame f;
        f.scallno = 1;
        f.dcallno = first.scallno;
        f.ts = first.ts;
        f.iseqno = 1;
        f.type = iax2::ftype::Iax;
        f.subclass = iax2::cmd::CallToken;
        iax2::IeWriter(f.payload).addString(iax2::ie::CallToken, token);
        std::vector<uint8_t> bytes;
        iax2::encodeFull(f, bytes);
        sendRaw(bytes);
    }

    void sendIax(uint8_t command, const std::vector<uint8_t>& ies = {})
    {
        send(iax2::ftype::Iax, command, ies);
    }
    // Takes a frame from the engine as a working caller does: a full frame (other than a CALLTOKEN challenge)
    // tells the engine's call number; one in sequence is counted and answered: a PING with PONG, a LAGRQ
    // with LAGRP, anything else by `answer` when it answers it (returns true), else with an ACK.
    void answerInSequence(const Received& r, const std::function<bool(const Received&)>& answer = {})
    {
        if (r.kind != iax2::FrameKind::Full || r.isIax(iax2::cmd::CallToken))
            return;
        if (remoteCallno == 0)
            remoteCallno = r.scallno;
        if (iax2::isNonAdvancing(r.type, r.subclass) || r.oseqno != iseqno)
            return;
        iseqno++;
        if (r.isIax(iax2::cmd::Ping))
            send(iax2::ftype::Iax, iax2::cmd::Pong, {}, r.ts);
        else if (r.isIax(iax2::cmd::LagRq))
            send(iax2::ftype::Iax, iax2::cmd::LagRp, {}, r.ts);
        else if (!answer || !answer(r))
            ack(r);
    }
    void ack(const Received& r)
    {
        iax2::FullFrame f;
        f.scallno = callno;
        f.dcallno = remoteCallno;
        f.ts = r.ts;
        f.oseqno = oseqno;
        f.iseqno = iseqno;
        f.type = iax2::ftype::Iax;
        f.subclass = iax2::cmd::Ack;
        std::vector<uint8_t> bytes;
        iax2::encodeFull(f, bytes);
        sendRaw(bytes);
    }

private:
    std::unique_ptr<iax2::Transport> m_t;
    iax2::PeerAddress m_engine;
};

// Builds an element payload in one expression.
class Ies {
public:
    Ies& str(uint8_t t, std::string_view s)
    {
        iax2::IeWriter(m_b).addString(t, s);
        return *this;
    }
    Ies& u16(uint8_t t, uint16_t v)
    {
        iax2::IeWriter(m_b).addU16(t, v);
        return *this;
    }
    Ies& u32(uint8_t t, uint32_t v)
    {
        iax2::IeWriter(m_b).addU32(t, v);
        return *this;
    }
    Ies& raw(uint8_t t, std::vector<uint8_t> v)
    {
        iax2::IeWriter(m_b).addRaw(t, v.data(), v.size());
        return *this;
    }
    operator std::vector<uint8_t>() const { return m_b; }

private:
    std::vector<uint8_t> m_b;
};

// A copy of one engine event, taken before the event is freed.
struct Ev {
    int type = -1;
    unsigned subclass = 0;
    unsigned ts = 0;
    iax_session* session = nullptr;
    std::vector<uint8_t> data;
    std::string cause, md5, username, challenge, calledNumber, callingName, callingNumber, calledContext;
    bool hasCause = false, hasMd5 = false;
    unsigned format = 0, capability = 0;
    unsigned short samprate = 0;
    int refresh = 0, authmethods = 0, version = 0;
    int callno = 0, msgcount = 0, causecode = -1;
    unsigned datetime = 0, apparentIp = 0;
    unsigned short apparentPort = 0;
    bool callToken = false;
};

inline Ev copyEvent(const iax_event* e)
{
    Ev v;
    v.type = e->etype;
    v.subclass = e->subclass;
    v.ts = e->ts;
    v.session = e->session;
    if (e->data && e->datalen > 0)
        v.data.assign(e->data, e->data + e->datalen);
    auto s = [](const char* p) { return p ? std::string(p) : std::string(); };
    v.cause = s(e->ies.cause);
    v.hasCause = e->ies.cause != nullptr;
    v.md5 = s(e->ies.md5_result);
    v.hasMd5 = e->ies.md5_result != nullptr;
    v.username = s(e->ies.username);
    v.challenge = s(e->ies.challenge);
    v.calledNumber = s(e->ies.called_number);
    v.callingName = s(e->ies.calling_name);
    v.callingNumber = s(e->ies.calling_number);
    v.calledContext = s(e->ies.called_context);
    v.format = e->ies.format;
    v.capability = e->ies.capability;
    v.samprate = e->ies.samprate;
    v.refresh = e->ies.refresh;
    v.authmethods = e->ies.authmethods;
    v.version = e->ies.version;
    v.callno = e->ies.callno;
    v.msgcount = e->ies.msgcount;
    v.causecode = e->ies.causecode;
    v.datetime = e->ies.datetime;
    v.apparentIp = e->ies.apparent_ip;
    v.apparentPort = e->ies.apparent_port;
    v.callToken = e->ies.calltoken_present;
    return v;
}

// A test clock the engines read; tests step it instead of sleeping.
struct ManualClock {
    std::shared_ptr<int64_t> t = std::make_shared<int64_t>(100000);
    std::function<int64_t()> fn() const
    {
        auto p = t;
        return [p] { return *p; };
    }
    void advance(int64_t ms) { *t += ms; }
};

} // namespace iax2test
