// Interoperability beside our own two ends: the datagrams of a call set-up, voice, DTMF, transfer,
// registration and hang-up are written to a pcap file and read back by tshark's IAX2 dissector. Every
// field tshark reads must equal what was sent, and no packet may be flagged malformed.

#include "tests/iax2/EngineSupport.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <sstream>

using namespace iax2test;
namespace cmd = iax2::cmd;
namespace ie = iax2::ie;
namespace ftype = iax2::ftype;

namespace {

// Runs two scripted scenarios over tapped links, keeps every datagram as a Captured, and has
// tshark give a second opinion on the bytes. captureScenario() collects the packets, writePcap()
// puts IP and UDP headers around them, and the test asks tshark for one line per packet with the
// columns of kFields. Each line is compared with expected(), which is filled from our own
// decoder's reading of the same bytes. Packets and lines are matched by position alone, so nothing
// may add, drop or reorder either.
struct Captured {
    iax2::PeerAddress from, to;
    std::vector<uint8_t> bytes;
};

void put16be(std::string& s, uint16_t v)
{
    s.push_back(char(v >> 8));
    s.push_back(char(v));
}

void put32be(std::string& s, uint32_t v)
{
    put16be(s, uint16_t(v >> 16));
    put16be(s, uint16_t(v));
}

// Writes the low byte first whatever the host's own order is, so the file comes out the same
// everywhere.
void put32le(std::string& s, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        s.push_back(char(v >> (8 * i)));
}

// Classic pcap with raw IPv4 packets (link type 101), each a UDP datagram with headers built here.
void writePcap(const std::string& path, const std::vector<Captured>& packets)
{
    std::string out;
    // Stored as d4 c3 b2 a1, from which a reader learns that the integers in the pcap headers are
    // little-endian and the times are in microseconds.
    put32le(out, 0xa1b2c3d4);
    // The explicit length is needed because the version bytes include zeros; as a plain C string
    // this would end after the first byte.
    out += std::string("\x02\x00\x04\x00", 4);
    put32le(out, 0);
    put32le(out, 0);
    // The longest packet the file may hold; nothing written here is cut.
    put32le(out, 65535);
    put32le(out, 101);
    uint32_t usec = 0;
    uint16_t id = 1;
    for (const Captured& c : packets) {
        std::string ip;
        // 20 bytes of IP header and 8 of UDP: a 12-byte frame gives 40.
        const uint16_t total = uint16_t(20 + 8 + c.bytes.size());
        // IPv4 with a header of five 32-bit words, which is the 20 bytes counted above.
        ip.push_back(char(0x45));
        ip.push_back(0);
        put16be(ip, total);
        put16be(ip, id++);
        put16be(ip, 0x4000);
        ip.push_back(64);
        ip.push_back(17);
        // The checksum field has to be zero while the sum is taken; the result is put into bytes
        // 10 and 11 afterwards.
        put16be(ip, 0);
        put32be(ip, c.from.ip);
        put32be(ip, c.to.ip);
        uint32_t sum = 0;
        // Only the IP header is summed, before the ports are appended. The casts to uint8_t keep
        // bytes of 0x80 and above from being sign-extended where char is signed.
        for (std::size_t i = 0; i < 20; i += 2)
            sum += (uint8_t(ip[i]) << 8) | uint8_t(ip[i + 1]);
        // Adds the carries back into the low 16 bits: 0x2abcd becomes 0xabcd + 2 = 0xabcf. That
        // addition can carry again, hence the loop.
        while (sum >> 16)
            sum = (sum & 0xffff) + (sum >> 16);
        const uint16_t csum = uint16_t(~sum);
        ip[10] = char(csum >> 8);
        ip[11] = char(csum);
        put16be(ip, c.from.port);
        put16be(ip, c.to.port);
        put16be(ip, uint16_t(8 + c.bytes.size()));
        put16be(ip, 0); // no UDP checksum
        ip.append(reinterpret_cast<const char*>(c.bytes.data()), c.bytes.size());
        // Packets are spaced 1 ms apart from a fixed start. These times have nothing to do with
        // the engines' clocks; the timestamps compared later come from inside the frames.
        usec += 1000;
        put32le(out, 1700000000 + usec / 1000000);
        put32le(out, usec % 1000000);
        // The length stored and the length on the wire, equal because no packet is shortened.
        put32le(out, uint32_t(ip.size()));
        put32le(out, uint32_t(ip.size()));
        out += ip;
    }
    std::ofstream f(path, std::ios::binary);
    f << out;
}

// Returns what the command wrote to its standard output. The exit status is dropped and a failed
// popen gives an empty string, so a caller has to judge success by the text.
std::string run(const std::string& command)
{
    std::string result;
    FILE* p = popen(command.c_str(), "r");
    if (!p)
        return result;
    char buf[4096];
    std::size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        result.append(buf, n);
    pclose(p);
    return result;
}

// Keeps empty fields, so that a column keeps its place: "a||b" gives "a", "" and "b", and an empty
// line gives one empty field.
std::vector<std::string> split(const std::string& line, char sep)
{
    std::vector<std::string> out;
    std::string cur;
    for (char c : line) {
        if (c == sep) {
            out.push_back(cur);
            cur.clear();
        } else {
            cur.push_back(c);
        }
    }
    // No separator follows the last field, so it is added here, even when it is empty.
    out.push_back(cur);
    return out;
}

bool tsharkAvailable()
{
    return std::system("tshark --version >/dev/null 2>&1") == 0;
}

// Runs the scenario and returns every datagram both links carried, in order.
std::vector<Captured> captureScenario()
{
    // Declared outside both scopes below, so that it outlives the links whose tap holds a
    // reference to it.
    std::vector<Captured> captured;
    auto tap = [&captured](const iax2::PeerAddress& from, const iax2::PeerAddress& to, const uint8_t* d,
                           std::size_t n) {
        captured.push_back({from, to, std::vector<uint8_t>(d, d + n)});
    };

    {
        // A call between two engines, with MD5.
        EnginePair p;
        // Set before the call starts, so that its first NEW is in the capture.
        p.link.setTap(tap);
        iax_session* out = iax_session_new(p.a);
        EXPECT_EQ(iax_call(out, "555", "QxStudio",
                           EnginePair::address("op:pw", kPortB, "/100@studio").c_str(), "en", 0, 0x8000,
                           0x8000, 512),
                  0);
        EXPECT_TRUE(p.pumpUntil([&] { return p.hasB(IAX_EVENT_CONNECT); }));
        iax_session* in = EnginePair::find(p.evB, IAX_EVENT_CONNECT)->session;
        // The answering side writes the user name into the session's own buffer before it asks for
        // authentication.
        std::snprintf(session_get_user(in), 80, "op");
        EXPECT_EQ(iax_auth_reqest(in), 0);
        // The call is accepted only once the caller's AUTHREP is in, and the final check looks for
        // that frame.
        EXPECT_TRUE(p.pumpUntil([&] { return p.hasB(IAX_EVENT_AUTHRP); }));
        EXPECT_EQ(iax_accept(in, 0x8000, 512), 0);
        EXPECT_EQ(iax_ring_announce(in), 0);
        EXPECT_EQ(iax_answer(in), 0);
        EXPECT_TRUE(p.pumpUntil([&] { return p.hasA(IAX_EVENT_ANSWER); }));
        const std::vector<uint8_t> aac(64, 0x21);
        // Several packets each way, because the capture must hold both a full voice frame and mini
        // frames.
        for (int i = 0; i < 3; ++i) {
            p.clock.advance(23);
            EXPECT_EQ(iax_send_voice(out, 0x8000, aac.data(), int(aac.size()), 1024), 0);
            EXPECT_EQ(iax_send_voice(in, 0x8000, aac.data(), int(aac.size()), 1024), 0);
            p.drain();
        }
        // A mini frame does not name its format, so a change of format has to travel in a full
        // frame.
        EXPECT_EQ(iax_send_voice(out, 0x4000, aac.data(), 20, 1024), 0);
        EXPECT_EQ(iax_send_dtmf(out, '7'), 0);
        EXPECT_EQ(iax_transfer(in, "200"), 0);
        // Lets the digit and the transfer cross before the hang-up ends the call.
        p.drain();
        EXPECT_EQ(iax_hangup(out, "Shutdown..."), 0);
        EXPECT_TRUE(p.pumpUntil([&] { return p.hasB(IAX_EVENT_HANGUP); }));
        p.drain();
    }
    {
        // A registration with CALLTOKEN and REGAUTH against the scripted registrar.
        EngineAndPeer ep;
        ep.link.setTap(tap);
        iax_session* reg = iax_session_new(ep.e);
        EXPECT_EQ(iax_register(reg, ("127.0.0.1:" + std::to_string(kPortB)).c_str(), "line1", "pw", 60), 1);
        auto first = ep.peer->next();
        EXPECT_TRUE(first);
        // A fatal gtest assertion needs a function returning void, so this checks by hand and
        // returns early rather than dereference an empty optional.
        if (!first)
            return captured;
        // The registrar's replies go in step with the client: each waits for the frame it answers,
        // first the REGREQ, then the one after the token, then the one after the challenge.
        ep.peer->sendCallToken(*first, "1700000000?0123abcd");
        EXPECT_TRUE(ep.peer->nextFrame());
        ep.peer->sendIax(
            cmd::RegAuth,
            Ies().u16(ie::AuthMethods, 2).str(ie::Challenge, "314159").str(ie::Username, "line1"));
        EXPECT_TRUE(ep.peer->nextFrame());
        ep.peer->sendIax(cmd::RegAck, Ies().str(ie::Username, "line1").u16(ie::Refresh, 60));
        EXPECT_TRUE(ep.waitEvent(IAX_EVENT_REGACK));
        // Waits up to 200 ms for the client's answer to the REGACK, before the session is
        // destroyed.
        ep.peer->next(200);
        iax_destroy(reg);
    }
    return captured;
}

// The order is shared by the command line and by the columns read back. A field added here also
// needs an entry in expected() wherever a frame carries it, since a field without one must come
// back blank. The last two are tshark's own complaints and are blank for a good packet.
const char* const kFields[] = {
    "iax2.packet_type",
    "iax2.src_call",
    "iax2.dst_call",
    "iax2.retransmission",
    "iax2.timestamp",
    "iax2.oseqno",
    "iax2.iseqno",
    "iax2.type",
    "iax2.iax.subclass",
    "iax2.control.subclass",
    "iax2.voice.codec",
    "iax2.dtmf.subclass",
    "iax2.iax.calling_name",
    "iax2.iax.calling_number",
    "iax2.iax.called_number",
    "iax2.iax.called_context",
    "iax2.iax.username",
    "iax2.iax.samplingrate",
    "iax2.iax.format",
    "iax2.iax.capability",
    "iax2.iax.version",
    "iax2.iax.cause",
    "iax2.iax.auth.methods",
    "iax2.iax.auth.challenge",
    "iax2.iax.auth.md5",
    "iax2.iax.refresh",
    "_ws.malformed",
    "_ws.expert.severity",
};

// What tshark should read back from one datagram, in the order of kFields ("" where nothing).
std::map<std::string, std::string> expected(const Received& r)
{
    // Only what the frame carries is entered; the test takes a missing key as a column that must
    // be empty.
    std::map<std::string, std::string> m;
    // A mini frame has no destination call, sequence numbers or type, so those columns have to
    // stay blank.
    if (r.kind == iax2::FrameKind::Mini) {
        m["iax2.packet_type"] = "0"; // mini voice
        m["iax2.src_call"] = std::to_string(r.scallno);
        m["iax2.timestamp"] = std::to_string(r.ts); // the calls here stay below 65536 ms
        return m;
    }
    m["iax2.packet_type"] = "1";
    m["iax2.src_call"] = std::to_string(r.scallno);
    m["iax2.dst_call"] = std::to_string(r.dcallno);
    m["iax2.retransmission"] = r.retransmitted ? "1" : "0";
    m["iax2.timestamp"] = std::to_string(r.ts);
    m["iax2.oseqno"] = std::to_string(r.oseqno);
    m["iax2.iseqno"] = std::to_string(r.iseqno);
    m["iax2.type"] = std::to_string(r.type);
    // tshark has a separate subclass field for each frame type. Filling just the matching one also
    // checks that the others are empty.
    if (r.type == ftype::Iax)
        m["iax2.iax.subclass"] = std::to_string(r.subclass);
    if (r.type == ftype::Control)
        m["iax2.control.subclass"] = std::to_string(r.subclass);
    if (r.type == ftype::Voice)
        m["iax2.voice.codec"] = std::to_string(r.subclass);
    // The digit as a character: '7' is expected as "7", not as "55".
    if (r.type == ftype::DtmfEnd)
        m["iax2.dtmf.subclass"] = std::string(1, char(r.subclass));
    const std::pair<uint8_t, const char*> texts[] = {
        {ie::CallingName, "iax2.iax.calling_name"},   {ie::CallingNumber, "iax2.iax.calling_number"},
        {ie::CalledNumber, "iax2.iax.called_number"}, {ie::CalledContext, "iax2.iax.called_context"},
        {ie::Username, "iax2.iax.username"},          {ie::Cause, "iax2.iax.cause"},
        {ie::Challenge, "iax2.iax.auth.challenge"},   {ie::Md5Result, "iax2.iax.auth.md5"}};
    for (auto [t, name] : texts)
        if (r.has(t))
            m[name] = r.str(t);
    const std::pair<uint8_t, const char*> numbers[] = {
        {ie::SamplingRate, "iax2.iax.samplingrate"}, {ie::Format, "iax2.iax.format"},
        {ie::Capability, "iax2.iax.capability"},     {ie::Version, "iax2.iax.version"},
        {ie::AuthMethods, "iax2.iax.auth.methods"},  {ie::Refresh, "iax2.iax.refresh"}};
    for (auto [t, name] : numbers)
        if (r.has(t))
            m[name] = std::to_string(r.num(t));
    return m;
}

// tshark prints some numbers in hexadecimal; compare numbers by value and everything else as text.
bool sameValue(const std::string& got, const std::string& want)
{
    if (got == want)
        return true;
    // strtoull reads an empty string as 0 with nothing left over, so without this a missing field
    // would pass for "0".
    if (got.empty() || want.empty())
        return false;
    char* endGot = nullptr;
    char* endWant = nullptr;
    // Base 0 accepts a 0x prefix: "0x8000" and "32768" both give 32768.
    const unsigned long long g = std::strtoull(got.c_str(), &endGot, 0);
    const unsigned long long w = std::strtoull(want.c_str(), &endWant, 0);
    // Both strings must be numbers to their last character. Names stop at their first letter, so
    // differing text does not match.
    return *endGot == '\0' && *endWant == '\0' && g == w;
}

TEST(Interop, TsharkReadsBackWhatWasSent)
{
    if (!tsharkAvailable()) {
        // Where CI is "true" a missing tshark fails the test; elsewhere it is skipped, so that a
        // developer can do without it.
        if (const char* ci = std::getenv("CI"); ci && std::string(ci) == "true")
            FAIL() << "tshark is required on CI (scripts/install-deps installs it)";
        GTEST_SKIP() << "tshark is not installed";
    }
    const std::vector<Captured> packets = captureScenario();
    // The checks inside the scenario do not stop the test, so a scenario that broke off early is
    // caught here.
    ASSERT_GT(packets.size(), 20u);

    // The process id keeps test runs going on at the same time out of each other's files.
    const auto dir =
        std::filesystem::temp_directory_path() / ("qx-iax2-interop-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const std::string pcap = (dir / "call.pcap").string();
    writePcap(pcap, packets);

    // -d has UDP port 4570 read as IAX2, so the links must use that port. With occurrence=f a
    // repeated field gives its first value only, and header=n leaves out a title line that would
    // shift every packet by one.
    std::string command = "tshark -r '" + pcap +
                          "' -d udp.port==4570,iax2 -T fields -E separator='|' "
                          "-E occurrence=f -E header=n";
    for (const char* f : kFields)
        command += std::string(" -e ") + f;
    command += " 2>/dev/null";
    const std::string out = run(command);
    std::vector<std::string> lines;
    std::istringstream in(out);
    // Dropping blank lines loses no packet, since a packet with no values still prints its
    // separators.
    for (std::string line; std::getline(in, line);)
        if (!line.empty())
            lines.push_back(line);
    ASSERT_EQ(lines.size(), packets.size()) << out;

    std::map<uint32_t, int> kinds;
    for (std::size_t i = 0; i < packets.size(); ++i) {
        const Received r = decodeOwned(packets[i].bytes.data(), packets[i].bytes.size());
        ASSERT_NE(r.kind, iax2::FrameKind::Malformed);
        // Counts frames by type and subclass in one key: voice (type 2) in format 0x8000 gives
        // 0x8200. Mini frames have neither and share 0xffff.
        kinds[r.kind == iax2::FrameKind::Mini ? 0xffffu : (uint32_t(r.type) << 8 | r.subclass)]++;
        const auto cols = split(lines[i], '|');
        // A '|' inside a text value would add a column, so the strings sent in the scenario must
        // not contain one.
        ASSERT_EQ(cols.size(), std::size(kFields)) << lines[i];
        const auto want = expected(r);
        for (std::size_t c = 0; c < cols.size(); ++c) {
            const std::string name = kFields[c];
            if (name == "_ws.malformed" || name == "_ws.expert.severity") {
                EXPECT_EQ(cols[c], "") << "packet " << i + 1 << " flagged by tshark: " << lines[i];
                continue;
            }
            auto it = want.find(name);
            const std::string wanted = it == want.end() ? "" : it->second;
            // A blank column is accepted for a clear flag; a set flag must be printed.
            if (name == "iax2.retransmission" && wanted == "0" && cols[c].empty())
                continue;
            EXPECT_PRED2(sameValue, cols[c], wanted)
                << "packet " << i + 1 << " field " << name << ": " << lines[i];
        }
    }
    // The capture holds what it should: set-up, authentication, voice, DTMF, registration, hang-up.
    for (uint32_t k : {uint32_t(ftype::Iax << 8 | cmd::New), uint32_t(ftype::Iax << 8 | cmd::AuthReq),
                       uint32_t(ftype::Iax << 8 | cmd::AuthRep), uint32_t(ftype::Iax << 8 | cmd::Accept),
                       uint32_t(ftype::Control << 8 | iax2::ctrl::Ringing),
                       uint32_t(ftype::Control << 8 | iax2::ctrl::Answer),
                       uint32_t(ftype::Voice << 8) | 0x8000u, 0xffffu, uint32_t(ftype::DtmfEnd << 8 | '7'),
                       uint32_t(ftype::Iax << 8 | cmd::Transfer), uint32_t(ftype::Iax << 8 | cmd::RegReq),
                       uint32_t(ftype::Iax << 8 | cmd::RegAuth), uint32_t(ftype::Iax << 8 | cmd::RegAck),
                       uint32_t(ftype::Iax << 8 | cmd::Hangup), uint32_t(ftype::Iax << 8 | cmd::Ack)})
        EXPECT_GT(kinds[k], 0) << std::hex << k;

    // A second pass with the full dissection, where a complaint at any level shows up in the text.
    const std::string verbose = run("tshark -r '" + pcap + "' -d udp.port==4570,iax2 -V 2>&1");
    EXPECT_EQ(verbose.find("Malformed"), std::string::npos);
    // Reached after failed EXPECTs but not after a failed ASSERT, which leaves the capture behind
    // for a look.
    std::filesystem::remove_all(dir);
}

} // namespace
