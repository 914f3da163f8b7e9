/*
 * Converts between raw datagram bytes and frame structures, with multi-byte numbers in big-endian
 * order handled by four small helpers. Decoding copies no payload: a decoded frame points into the
 * caller's buffer, and splitting that payload into type-length-value elements yields further
 * pointers into the same memory, so the buffer must outlive both. Encoding replaces the contents
 * of the output vector with one whole frame, while the element writer appends to its own output.
 */
#include "iax2/Frame.h"

#include <bit>
#include <cstring>

namespace iax2 {

namespace {

void putU16(uint8_t* p, uint16_t v)
{
    p[0] = uint8_t(v >> 8);
    p[1] = uint8_t(v);
}

void putU32(uint8_t* p, uint32_t v)
{
    p[0] = uint8_t(v >> 24);
    p[1] = uint8_t(v >> 16);
    p[2] = uint8_t(v >> 8);
    p[3] = uint8_t(v);
}

uint16_t getU16(const uint8_t* p)
{
    return uint16_t((p[0] << 8) | p[1]);
}

uint32_t getU32(const uint8_t* p)
{
    // Each byte is widened before shifting, since a promoted int could not hold a top byte of 0x80
    // or more shifted by 24.
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}

} // namespace

bool isNonAdvancing(uint8_t type, uint32_t subclass)
{
    if (type != ftype::Iax)
        return false;
    return subclass == cmd::Ack || subclass == cmd::Inval || subclass == cmd::TxCnt ||
           subclass == cmd::TxAcc || subclass == cmd::Vnak;
}

// Values below 128 are stored unchanged; larger ones fit only if they are powers of two, stored as
// the exponent with the top bit set. So 128 becomes 0x87, while 300 returns false and leaves out
// untouched.
bool compressSubclass(uint32_t value, uint8_t& out)
{
    if (value < 0x80) {
        out = uint8_t(value);
        return true;
    }
    if (!std::has_single_bit(value))
        return false;
    out = uint8_t(0x80 | std::countr_zero(value));
    return true;
}

bool uncompressSubclass(uint8_t byte, uint32_t& out)
{
    if (!(byte & 0x80)) {
        out = byte;
        return true;
    }
    const unsigned shift = byte & 0x7F;
    // The exponent field can reach 127, but shifting a 32-bit value by 32 or more is undefined.
    if (shift > 31)
        return false;
    out = uint32_t(1) << shift;
    return true;
}

FrameView decodeFrame(const uint8_t* data, std::size_t len)
{
    FrameView v;
    if (data == nullptr || len < kMiniHeaderSize)
        return v;
    if (data[0] & 0x80) {
        if (len < kFullHeaderSize)
            return v;
        v.scallno = getU16(data) & 0x7FFF;
        v.retransmitted = (data[2] & 0x80) != 0;
        v.dcallno = getU16(data + 2) & 0x7FFF;
        v.ts = getU32(data + 4);
        v.oseqno = data[8];
        v.iseqno = data[9];
        v.type = data[10];
        // Set before the subclass is expanded, so a frame rejected for its subclass still reports
        // its header fields, while kind keeps its initial value.
        v.fullHeader = true;
        uint32_t subclass = 0;
        if (!uncompressSubclass(data[11], subclass))
            return v;
        v.subclass = subclass;
        v.payload = data + kFullHeaderSize;
        v.payloadLen = len - kFullHeaderSize;
        v.kind = FrameKind::Full;
        return v;
    }
    // The top bit is already known to be clear here, so no mask is needed.
    const uint16_t scall = getU16(data);
    if (scall == 0) {
        // Meta frames (video mini frames and trunk frames) are not used here.
        v.kind = FrameKind::Meta;
        return v;
    }
    v.kind = FrameKind::Mini;
    v.scallno = scall;
    // Mini frames carry just 16 timestamp bits, against 32 in a full header.
    v.ts = getU16(data + 2);
    v.payload = data + kMiniHeaderSize;
    v.payloadLen = len - kMiniHeaderSize;
    return v;
}

// The subclass is checked before out is resized, so a failure leaves out as it was. The payload
// must not point into out, because resizing may move its storage.
bool encodeFull(uint16_t scallno, uint16_t dcallno, bool retransmitted, uint32_t ts, uint8_t oseqno,
                uint8_t iseqno, uint8_t type, uint32_t subclass, const uint8_t* payload, std::size_t len,
                std::vector<uint8_t>& out)
{
    uint8_t csub = 0;
    if (!compressSubclass(subclass, csub))
        return false;
    out.resize(kFullHeaderSize + len);
    uint8_t* p = out.data();
    putU16(p, uint16_t(0x8000 | (scallno & 0x7FFF)));
    putU16(p + 2, uint16_t((retransmitted ? 0x8000 : 0) | (dcallno & 0x7FFF)));
    putU32(p + 4, ts);
    p[8] = oseqno;
    p[9] = iseqno;
    p[10] = type;
    p[11] = csub;
    if (len)
        std::memcpy(p + kFullHeaderSize, payload, len);
    return true;
}

bool encodeFull(const FullFrame& f, std::vector<uint8_t>& out)
{
    return encodeFull(f.scallno, f.dcallno, f.retransmitted, f.ts, f.oseqno, f.iseqno, f.type, f.subclass,
                      f.payload.data(), f.payload.size(), out);
}

void encodeMini(uint16_t scallno, uint16_t ts, const uint8_t* payload, std::size_t len,
                std::vector<uint8_t>& out)
{
    out.resize(kMiniHeaderSize + len);
    uint8_t* p = out.data();
    putU16(p, uint16_t(scallno & 0x7FFF));
    putU16(p + 2, ts);
    if (len)
        std::memcpy(p + kMiniHeaderSize, payload, len);
}

void IeWriter::addRaw(uint8_t type, const uint8_t* data, std::size_t len)
{
    // The length field is one byte, so longer data is silently cut: 300 bytes become the first
    // 255.
    if (len > 255)
        len = 255;
    m_out.push_back(type);
    m_out.push_back(uint8_t(len));
    if (len)
        m_out.insert(m_out.end(), data, data + len);
}

void IeWriter::addString(uint8_t type, std::string_view text)
{
    addRaw(type, reinterpret_cast<const uint8_t*>(text.data()), text.size());
}

void IeWriter::addU8(uint8_t type, uint8_t v)
{
    addRaw(type, &v, 1);
}

void IeWriter::addU16(uint8_t type, uint16_t v)
{
    uint8_t b[2];
    putU16(b, v);
    addRaw(type, b, 2);
}

void IeWriter::addU32(uint8_t type, uint32_t v)
{
    uint8_t b[4];
    putU32(b, v);
    addRaw(type, b, 4);
}

// On a malformed element this returns false, but out keeps the elements parsed before it.
bool splitIes(const uint8_t* data, std::size_t len, std::vector<IeView>& out)
{
    out.clear();
    std::size_t pos = 0;
    while (pos < len) {
        if (len - pos < 2)
            return false;
        const uint8_t type = data[pos];
        const uint8_t ilen = data[pos + 1];
        // At least two bytes remain here, so the subtraction cannot wrap. With three bytes left
        // and a stated length of 3, only one data byte exists and parsing stops.
        if (ilen > len - pos - 2)
            return false;
        out.push_back(IeView{type, data + pos + 2, ilen});
        pos += 2 + std::size_t(ilen);
    }
    return true;
}

// With duplicates the first match wins. The returned pointer refers into the vector and is
// invalidated if that reallocates.
const IeView* findIe(const std::vector<IeView>& ies, uint8_t type)
{
    for (const IeView& v : ies)
        if (v.type == type)
            return &v;
    return nullptr;
}

std::string ieString(const IeView& v)
{
    return std::string(reinterpret_cast<const char*>(v.data), v.len);
}

// Requires an exact length instead of padding or truncating; on a mismatch out is untouched.
bool ieU16(const IeView& v, uint16_t& out)
{
    if (v.len != 2)
        return false;
    out = getU16(v.data);
    return true;
}

bool ieU32(const IeView& v, uint32_t& out)
{
    if (v.len != 4)
        return false;
    out = getU32(v.data);
    return true;
}

} // namespace iax2
