#pragma once

// Wire format of IAX2: full frames, mini frames, subclass compression and information elements.
// Everything here is pure encoding and decoding; the session engine and the test peer both stand on it.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace iax2 {

constexpr std::size_t kFullHeaderSize = 12;
constexpr std::size_t kMiniHeaderSize = 4;
constexpr std::size_t kMaxDatagram = 65536;
constexpr uint16_t kMaxCallNumber = 0x7FFF;
constexpr uint16_t kDefaultPort = 4569;

// Frame types.
namespace ftype {
constexpr uint8_t DtmfEnd = 0x01;
constexpr uint8_t Voice = 0x02;
constexpr uint8_t Video = 0x03;
constexpr uint8_t Control = 0x04;
constexpr uint8_t Null = 0x05;
constexpr uint8_t Iax = 0x06;
constexpr uint8_t Text = 0x07;
constexpr uint8_t Image = 0x08;
constexpr uint8_t Html = 0x09;
constexpr uint8_t Cng = 0x0A;
constexpr uint8_t DtmfBegin = 0x0C;
} // namespace ftype

// Subclasses of IAX frames.
namespace cmd {
constexpr uint8_t New = 0x01;
constexpr uint8_t Ping = 0x02;
constexpr uint8_t Pong = 0x03;
constexpr uint8_t Ack = 0x04;
constexpr uint8_t Hangup = 0x05;
constexpr uint8_t Reject = 0x06;
constexpr uint8_t Accept = 0x07;
constexpr uint8_t AuthReq = 0x08;
constexpr uint8_t AuthRep = 0x09;
constexpr uint8_t Inval = 0x0A;
constexpr uint8_t LagRq = 0x0B;
constexpr uint8_t LagRp = 0x0C;
constexpr uint8_t RegReq = 0x0D;
constexpr uint8_t RegAuth = 0x0E;
constexpr uint8_t RegAck = 0x0F;
constexpr uint8_t RegRej = 0x10;
constexpr uint8_t RegRel = 0x11;
constexpr uint8_t Vnak = 0x12;
constexpr uint8_t DpReq = 0x13;
constexpr uint8_t DpRep = 0x14;
constexpr uint8_t Dial = 0x15;
constexpr uint8_t TxReq = 0x16;
constexpr uint8_t TxCnt = 0x17;
constexpr uint8_t TxAcc = 0x18;
constexpr uint8_t TxReady = 0x19;
constexpr uint8_t TxRel = 0x1A;
constexpr uint8_t TxRej = 0x1B;
constexpr uint8_t Quelch = 0x1C;
constexpr uint8_t Unquelch = 0x1D;
constexpr uint8_t Poke = 0x1E;
constexpr uint8_t Mwi = 0x20;
constexpr uint8_t Unsupport = 0x21;
constexpr uint8_t Transfer = 0x22;
constexpr uint8_t CallToken = 0x28;
} // namespace cmd

// Subclasses of CONTROL frames.
namespace ctrl {
constexpr uint8_t Hangup = 0x01;
constexpr uint8_t Ring = 0x02;
constexpr uint8_t Ringing = 0x03;
constexpr uint8_t Answer = 0x04;
constexpr uint8_t Busy = 0x05;
constexpr uint8_t Congestion = 0x08;
constexpr uint8_t Hold = 0x15;
constexpr uint8_t Unhold = 0x16;
} // namespace ctrl

// Information elements.
namespace ie {
constexpr uint8_t CalledNumber = 0x01;
constexpr uint8_t CallingNumber = 0x02;
constexpr uint8_t CallingAni = 0x03;
constexpr uint8_t CallingName = 0x04;
constexpr uint8_t CalledContext = 0x05;
constexpr uint8_t Username = 0x06;
constexpr uint8_t Password = 0x07;
constexpr uint8_t Capability = 0x08;
constexpr uint8_t Format = 0x09;
constexpr uint8_t Language = 0x0A;
constexpr uint8_t Version = 0x0B;
constexpr uint8_t AdsiCpe = 0x0C;
constexpr uint8_t Dnid = 0x0D;
constexpr uint8_t AuthMethods = 0x0E;
constexpr uint8_t Challenge = 0x0F;
constexpr uint8_t Md5Result = 0x10;
constexpr uint8_t RsaResult = 0x11;
constexpr uint8_t ApparentAddr = 0x12;
constexpr uint8_t Refresh = 0x13;
constexpr uint8_t DpStatus = 0x14;
constexpr uint8_t CallNo = 0x15;
constexpr uint8_t Cause = 0x16;
constexpr uint8_t IaxUnknown = 0x17;
constexpr uint8_t MsgCount = 0x18;
constexpr uint8_t AutoAnswer = 0x19;
constexpr uint8_t MusicOnHold = 0x1A;
constexpr uint8_t TransferId = 0x1B;
constexpr uint8_t Rdnis = 0x1C;
constexpr uint8_t DateTime = 0x1F;
constexpr uint8_t CallingPres = 0x26;
constexpr uint8_t CallingTon = 0x27;
constexpr uint8_t CallingTns = 0x28;
constexpr uint8_t SamplingRate = 0x29;
constexpr uint8_t CauseCode = 0x2A;
constexpr uint8_t Encryption = 0x2B;
constexpr uint8_t CallToken = 0x36;
} // namespace ie

constexpr uint16_t kAuthPlaintext = 0x0001;
constexpr uint16_t kAuthMd5 = 0x0002;
constexpr uint16_t kAuthRsa = 0x0004;

// Frames that never advance the sequence numbers (and are never acknowledged).
bool isNonAdvancing(uint8_t type, uint32_t subclass);

// Subclass compression: values below 0x80 travel as they are; larger values must be a power of two and
// travel as 0x80 | log2(value). Returns false when the value cannot be represented.
bool compressSubclass(uint32_t value, uint8_t& out);
// Returns false for a compressed byte whose shift does not fit 32 bits.
bool uncompressSubclass(uint8_t byte, uint32_t& out);

struct FullFrame {
    uint16_t scallno = 0;
    uint16_t dcallno = 0;
    bool retransmitted = false;
    uint32_t ts = 0;
    uint8_t oseqno = 0;
    uint8_t iseqno = 0;
    uint8_t type = 0;
    uint32_t subclass = 0;
    std::vector<uint8_t> payload; // information elements or media
};

enum class FrameKind { Full, Mini, Meta, Malformed };

// A decoded datagram. The payload points into the decoded buffer; it is valid as long as that buffer is.
// A full frame whose subclass byte cannot be decoded is Malformed, but its header is still read (fullHeader
// set, subclass 0): a session counts and acknowledges it like any frame in its sequence.
struct FrameView {
    FrameKind kind = FrameKind::Malformed;
    bool fullHeader = false;
    uint16_t scallno = 0;
    uint16_t dcallno = 0; // full frames only
    bool retransmitted = false;
    uint32_t ts = 0; // full: 32 bits; mini: the low 16 bits
    uint8_t oseqno = 0;
    uint8_t iseqno = 0;
    uint8_t type = 0;
    uint32_t subclass = 0;
    const uint8_t* payload = nullptr;
    std::size_t payloadLen = 0;
};

// Decodes one datagram. Never reads outside [data, data + len).
FrameView decodeFrame(const uint8_t* data, std::size_t len);

// Encodes a full frame; returns false when the subclass cannot be represented.
bool encodeFull(const FullFrame& f, std::vector<uint8_t>& out);
// Header-only form used on the hot path: writes the 12 header bytes followed by the payload.
bool encodeFull(uint16_t scallno, uint16_t dcallno, bool retransmitted, uint32_t ts, uint8_t oseqno,
                uint8_t iseqno, uint8_t type, uint32_t subclass, const uint8_t* payload, std::size_t len,
                std::vector<uint8_t>& out);
void encodeMini(uint16_t scallno, uint16_t ts, const uint8_t* payload, std::size_t len,
                std::vector<uint8_t>& out);

// Builder of an information-element payload.
class IeWriter {
public:
    explicit IeWriter(std::vector<uint8_t>& out) : m_out(out) {}
    // Texts longer than 255 bytes are cut to 255.
    void addString(uint8_t type, std::string_view text);
    void addRaw(uint8_t type, const uint8_t* data, std::size_t len);
    void addEmpty(uint8_t type) { addRaw(type, nullptr, 0); }
    void addU8(uint8_t type, uint8_t v);
    void addU16(uint8_t type, uint16_t v);
    void addU32(uint8_t type, uint32_t v);

private:
    std::vector<uint8_t>& m_out;
};

// One element in a payload, pointing into it.
struct IeView {
    uint8_t type = 0;
    const uint8_t* data = nullptr;
    uint8_t len = 0;
};

// Splits a payload into elements; false when an element's length runs past the end.
bool splitIes(const uint8_t* data, std::size_t len, std::vector<IeView>& out);
// Finds the first element of a type in a payload already known to be well formed.
const IeView* findIe(const std::vector<IeView>& ies, uint8_t type);
std::string ieString(const IeView& v);
// Numeric elements: false unless the length is exactly the width.
bool ieU16(const IeView& v, uint16_t& out);
bool ieU32(const IeView& v, uint32_t& out);

} // namespace iax2
