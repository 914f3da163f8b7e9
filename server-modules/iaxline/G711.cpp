/*
 * Converts between float samples and the two G.711 codes, u-law and A-law. The integer coders run
 * only while the tables are being built; after that a conversion is one lookup, with floats first
 * rounded to 16-bit PCM to form the index.
 */
#include "server-modules/iaxline/G711.h"

#include <array>
#include <cmath>

namespace g711 {
namespace {

int16_t ulawDecode(uint8_t code)
{
    // u-law codes travel inverted: 0xFF becomes 0 and decodes to 0, while 0x00 decodes to -32124.
    code = uint8_t(~code);
    const int sign = code & 0x80;
    const int exponent = (code >> 4) & 0x07;
    const int mantissa = code & 0x0F;
    int magnitude = ((mantissa << 3) + 0x84) << exponent;
    magnitude -= 0x84;
    return int16_t(sign ? -magnitude : magnitude);
}

int16_t alawDecode(uint8_t code)
{
    code ^= 0x55;
    const int sign = code & 0x80;
    const int exponent = (code >> 4) & 0x07;
    const int mantissa = code & 0x0F;
    int magnitude = exponent == 0 ? (mantissa << 4) + 8 : ((mantissa << 4) + 0x108) << (exponent - 1);
    return int16_t(sign ? magnitude : -magnitude);
}

uint8_t ulawEncode(int pcm)
{
    const int sign = pcm < 0 ? 0x80 : 0;
    int magnitude = pcm < 0 ? -pcm : pcm;
    // Leaves room for the bias: 32635 + 132 is 32767, the largest value that fits the top segment.
    if (magnitude > 32635)
        magnitude = 32635;
    magnitude += 0x84;
    int exponent = 7;
    // The highest set bit picks the segment. For 1000 the biased 1132 has bit 10 on top, so
    // exponent 3, mantissa 1 and code 0xCE, which decodes to 988.
    for (int mask = 0x4000; exponent > 0 && !(magnitude & mask); mask >>= 1)
        --exponent;
    const int mantissa = (magnitude >> (exponent + 3)) & 0x0F;
    return uint8_t(~(sign | (exponent << 4) | mantissa));
}

uint8_t alawEncode(int pcm)
{
    const int sign = pcm >= 0 ? 0x80 : 0;
    // Negative values are shifted by one, so -1 maps to 0 and -32768 to 32767 without overflow.
    int magnitude = pcm < 0 ? -pcm - 1 : pcm;
    if (magnitude > 32767)
        magnitude = 32767;
    int code;
    if (magnitude < 256) {
        code = magnitude >> 4;
    } else {
        int exponent = 1;
        // For 1000, 1000 >> 8 is 3, giving exponent 2, mantissa 15 and code 0xFA, which decodes to
        // 1008.
        for (int m = magnitude >> 8; m > 1; m >>= 1)
            ++exponent;
        code = (exponent << 4) | ((magnitude >> (exponent + 3)) & 0x0F);
    }
    return uint8_t((sign | code) ^ 0x55);
}

// Decoding by table of the 256 codes; encoding by table of every 16-bit sample.
struct Tables {
    std::array<float, 256> ulaw;
    std::array<float, 256> alaw;
    std::array<uint8_t, 65536> toUlaw;
    std::array<uint8_t, 65536> toAlaw;
    Tables()
    {
        for (int i = 0; i < 256; ++i) {
            ulaw[size_t(i)] = float(ulawDecode(uint8_t(i))) / 32768.0f;
            alaw[size_t(i)] = float(alawDecode(uint8_t(i))) / 32768.0f;
        }
        for (int pcm = -32768; pcm < 32768; ++pcm) {
            toUlaw[size_t(pcm + 32768)] = ulawEncode(pcm);
            toAlaw[size_t(pcm + 32768)] = alawEncode(pcm);
        }
    }
};

const Tables g_tables;

const Tables& tables()
{
    return g_tables;
}

int16_t toPcm(float sample)
{
    // Only NaN differs from itself; it becomes silence, as converting it to an integer is
    // undefined.
    if (!(sample == sample))
        return 0;
    // The upper limit is one step below 1.0, so full scale gives 32767 and the table index stays
    // within 65535.
    const float limited = sample < -1.0f                 ? -1.0f
                          : sample > 32767.0f / 32768.0f ? 32767.0f / 32768.0f
                                                         : sample;
    const float s = limited * 32768.0f;
    // Round half away from zero: within the range, a plain conversion of s +/- 0.5.
    return int16_t(s < 0 ? int(s - 0.5f) : int(s + 0.5f));
}

} // namespace

float ulawToFloat(uint8_t code)
{
    return tables().ulaw[code];
}

float alawToFloat(uint8_t code)
{
    return tables().alaw[code];
}

uint8_t floatToUlaw(float sample)
{
    return tables().toUlaw[size_t(toPcm(sample) + 32768)];
}

uint8_t floatToAlaw(float sample)
{
    return tables().toAlaw[size_t(toPcm(sample) + 32768)];
}

} // namespace g711
