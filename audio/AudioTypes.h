#pragma once

// The plain audio records that the ring, the device session and the coders pass around. Audio inside the
// system is 32-bit float, one buffer per channel, addressed by a signed 64-bit sample time.

#include <cstddef>
#include <cstdint>

using OSStatus = int32_t;

// State that one real-time thread writes and another reads is kept on cache lines of its own.
constexpr size_t kCacheLine = 64;

// Asks for `lines` cache lines from `at` on, ahead of their use; reads nothing.
inline void prefetchLines(const void* at, size_t lines = 2)
{
    for (size_t i = 0; i < lines; ++i)
        __builtin_prefetch(static_cast<const char*>(at) + i * kCacheLine);
}
constexpr OSStatus noErr = 0;

// One buffer of a list: for non-interleaved audio, one channel.
struct AudioBuffer {
    uint32_t mNumberChannels;
    uint32_t mDataByteSize;
    void* mData;
};

// A list of buffers. The list is allocated with room for mNumberBuffers entries (audioBufferListSize);
// the declared single entry is the first of them.
struct AudioBufferList {
    uint32_t mNumberBuffers;
    AudioBuffer mBuffers[1];
};

// Bytes a list of n buffers takes.
constexpr size_t audioBufferListSize(uint32_t numberBuffers)
{
    return offsetof(AudioBufferList, mBuffers) + sizeof(AudioBuffer) * (numberBuffers ? numberBuffers : 1);
}

// Lays a list of `buffers` buffers of one channel and `bytesPerBuffer` bytes each over `data`, one after the
// other; the list has room for them (audioBufferListSize).
inline void layAudioBufferList(AudioBufferList* list, void* data, uint32_t buffers, uint32_t bytesPerBuffer)
{
    list->mNumberBuffers = buffers;
    for (uint32_t i = 0; i < buffers; ++i) {
        list->mBuffers[i].mNumberChannels = 1;
        list->mBuffers[i].mDataByteSize = bytesPerBuffer;
        list->mBuffers[i].mData = static_cast<uint8_t*>(data) + size_t(i) * bytesPerBuffer;
    }
}

// Sample data of buffer i as floats.
inline float* ablChannel(AudioBufferList* abl, uint32_t i)
{
    return static_cast<float*>(abl->mBuffers[i].mData);
}
inline const float* ablChannel(const AudioBufferList* abl, uint32_t i)
{
    return static_cast<const float*>(abl->mBuffers[i].mData);
}

using AudioTimeStampFlags = uint32_t;
constexpr AudioTimeStampFlags kAudioTimeStampSampleTimeValid = 1u << 0;
constexpr AudioTimeStampFlags kAudioTimeStampHostTimeValid = 1u << 1;
constexpr AudioTimeStampFlags kAudioTimeStampRateScalarValid = 1u << 2;

struct AudioTimeStamp {
    double mSampleTime = 0;
    uint64_t mHostTime = 0;
    double mRateScalar = 0;
    uint64_t mWordClockTime = 0;
    AudioTimeStampFlags mFlags = 0;
    uint32_t mReserved = 0;
};

using AudioFormatID = uint32_t;
using AudioFormatFlags = uint32_t;

constexpr AudioFormatID fourCharCode(const char (&s)[5])
{
    return (uint32_t(uint8_t(s[0])) << 24) | (uint32_t(uint8_t(s[1])) << 16) |
           (uint32_t(uint8_t(s[2])) << 8) | uint32_t(uint8_t(s[3]));
}

constexpr AudioFormatID kAudioFormatLinearPCM = fourCharCode("lpcm");
constexpr AudioFormatID kAudioFormatMPEG4AAC = fourCharCode("aac ");
constexpr AudioFormatID kAudioFormatULaw = fourCharCode("ulaw");
constexpr AudioFormatID kAudioFormatALaw = fourCharCode("alaw");

constexpr AudioFormatFlags kAudioFormatFlagIsFloat = 1u << 0;
constexpr AudioFormatFlags kAudioFormatFlagIsBigEndian = 1u << 1;
constexpr AudioFormatFlags kAudioFormatFlagIsSignedInteger = 1u << 2;
constexpr AudioFormatFlags kAudioFormatFlagIsPacked = 1u << 3;
constexpr AudioFormatFlags kAudioFormatFlagIsNonInterleaved = 1u << 5;

struct AudioStreamBasicDescription {
    double mSampleRate = 0;
    AudioFormatID mFormatID = 0;
    AudioFormatFlags mFormatFlags = 0;
    uint32_t mBytesPerPacket = 0;
    uint32_t mFramesPerPacket = 0;
    uint32_t mBytesPerFrame = 0;
    uint32_t mChannelsPerFrame = 0;
    uint32_t mBitsPerChannel = 0;
    uint32_t mReserved = 0;
};

// 32-bit float samples, one buffer per channel: the format of every stream the mixers and devices
// exchange.
inline AudioStreamBasicDescription floatNonInterleavedFormat(double rate, uint32_t channels)
{
    AudioStreamBasicDescription f;
    f.mSampleRate = rate;
    f.mFormatID = kAudioFormatLinearPCM;
    f.mFormatFlags = kAudioFormatFlagIsFloat | kAudioFormatFlagIsPacked | kAudioFormatFlagIsNonInterleaved;
    f.mBytesPerPacket = 4;
    f.mFramesPerPacket = 1;
    f.mBytesPerFrame = 4;
    f.mChannelsPerFrame = channels;
    f.mBitsPerChannel = 32;
    return f;
}

// Flags a render callback receives and sets.
using AudioUnitRenderActionFlags = uint32_t;
constexpr AudioUnitRenderActionFlags kAudioUnitRenderAction_PreRender = 1u << 2;
constexpr AudioUnitRenderActionFlags kAudioUnitRenderAction_PostRender = 1u << 3;
constexpr AudioUnitRenderActionFlags kAudioUnitRenderAction_OutputIsSilence = 1u << 4;
