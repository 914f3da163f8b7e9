#include "audio/AudioSession.h"

#include "audio/LockedMemory.h"

#include <algorithm>
#include <alsa/asoundlib.h>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <dlfcn.h>
#include <jack/jack.h>
#include <memory>
#include <pthread.h>
#include <rtaudio/RtAudio.h>
#include <samplerate.h>
#include <sched.h>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

constexpr double kMaxCents = 50.0;
constexpr double kIntegralGain = 0.002;
constexpr uint32_t kDefaultBufferFrames = 256;

// RtAudio's error callback carries no reference, so errors are only counted; a session finds out that its
// device went away from its streams' state (audioSessionDevicesRunning). An error while a stream opens or
// starts (on the owner's thread) is kept for the line that says why the session was not made: RtAudio
// reports a start that failed only here, and leaves the stream stopped.
std::atomic<uint64_t> g_streamErrors{0};
thread_local bool t_startingStream = false;
thread_local std::string t_startError;
void streamErrorCallback(RtAudioError::Type type, const std::string& text)
{
    if (type == RtAudioError::WARNING || type == RtAudioError::DEBUG_WARNING)
        return;
    g_streamErrors.fetch_add(1, std::memory_order_relaxed);
    if (t_startingStream)
        t_startError = text;
}

// Starts a stream; false (with the reason in `why`) when it is not running afterwards: a server that took
// the stream's client may still refuse its ports, their connections or its activation.
bool startDeviceStream(RtAudio* unit, std::string& why)
{
    struct Starting {
        Starting()
        {
            t_startingStream = true;
            t_startError.clear();
        }
        ~Starting() { t_startingStream = false; }
    } starting;
    unit->startStream();
    if (unit->isStreamRunning())
        return true;
    why = t_startError.empty() ? std::string("the stream did not start") : t_startError;
    return false;
}

uint32_t fnv1a(const char* a, const char* b)
{
    uint32_t h = 2166136261u;
    for (const char* p = a; *p; ++p)
        h = (h ^ uint8_t(*p)) * 16777619u;
    h = (h ^ uint8_t(':')) * 16777619u;
    for (const char* p = b; *p; ++p)
        h = (h ^ uint8_t(*p)) * 16777619u;
    return h ? h : 1;
}

// ALSA's library prints every failed probe (a machine without sound cards fails them all, once a second
// while the link window rescans); the failures are seen in the results.
void quietAlsa(const char*, int, const char*, int, const char*, ...) {}

// Every API RtAudio was built with, in its own order of preference (JACK before ALSA and PulseAudio).
std::vector<RtAudio::Api> apiOrder()
{
    static const bool quiet = (snd_lib_error_set_handler(quietAlsa), true);
    (void)quiet;
    std::vector<RtAudio::Api> apis;
    RtAudio::getCompiledApi(apis);
    apis.erase(std::remove(apis.begin(), apis.end(), RtAudio::RTAUDIO_DUMMY), apis.end());
    return apis;
}

struct DeviceRef {
    RtAudio::Api api = RtAudio::UNSPECIFIED;
    unsigned index = 0;
    RtAudio::DeviceInfo info;
};

// Finds a device by id (0: the default input or output of the first API that has one).
bool findDevice(AudioDeviceID id, bool input, DeviceRef& out)
{
    for (RtAudio::Api api : apiOrder()) {
        try {
            RtAudio audio(api);
            audio.showWarnings(false);
            const unsigned count = audio.getDeviceCount();
            if (count == 0)
                continue;
            if (id == 0) {
                const unsigned index = input ? audio.getDefaultInputDevice() : audio.getDefaultOutputDevice();
                if (index >= count)
                    continue;
                RtAudio::DeviceInfo info = audio.getDeviceInfo(index);
                if (!info.probed || (input ? info.inputChannels : info.outputChannels) == 0)
                    continue;
                out = {api, index, info};
                return true;
            }
            const std::string apiName = RtAudio::getApiName(api);
            for (unsigned i = 0; i < count; ++i) {
                RtAudio::DeviceInfo info = audio.getDeviceInfo(i);
                if (info.probed && fnv1a(apiName.c_str(), info.name.c_str()) == id) {
                    out = {api, i, info};
                    return true;
                }
            }
        } catch (const std::exception&) {
        }
    }
    return false;
}

// The id the session and its callers know a device by.
AudioDeviceID deviceIdOf(const DeviceRef& device)
{
    return audioDeviceIdFor(RtAudio::getApiName(device.api).c_str(), device.info.name.c_str());
}

// The id of the default input or output device; 0 where there is none.
AudioDeviceID defaultDevice(bool input)
{
    DeviceRef ref;
    return findDevice(0, input, ref) ? deviceIdOf(ref) : 0;
}

AudioStreamBasicDescription clientFormat(double rate, uint32_t channels)
{
    return floatNonInterleavedFormat(rate, channels);
}

void silence(AudioUnitRenderActionFlags* flags, uint32_t frames, AudioBufferList* ioData)
{
    for (uint32_t b = 0; b < ioData->mNumberBuffers; ++b)
        std::memset(ioData->mBuffers[b].mData, 0,
                    std::min<size_t>(ioData->mBuffers[b].mDataByteSize, size_t(frames) * 4));
    if (flags)
        *flags |= kAudioUnitRenderAction_OutputIsSilence;
}

// A playout cycle that finds nothing to play: silence, counted.
OSStatus silentCycle(AudioSessionRecord* s, AudioUnitRenderActionFlags* flags, uint32_t frames,
                     AudioBufferList* ioData)
{
    silence(flags, frames, ioData);
    ++s->silentCallbacks;
    return noErr;
}

// The variable-speed stage asks for input: one playout callback of callbackFrames, interleaved.
long varispeedInput(void* reference, float** data)
{
    auto* s = static_cast<AudioSessionRecord*>(reference);
    const uint32_t frames = s->outputBufferFrames;
    const uint32_t channels = s->outputFormat.mChannelsPerFrame;
    AudioUnitRenderActionFlags flags = 0;
    for (uint32_t c = 0; c < channels; ++c)
        s->playoutList->mBuffers[c].mDataByteSize = frames * 4;
    audioPlayoutCallback(s, &flags, frames, s->playoutList);
    float* out = s->playoutInterleaved;
    for (uint32_t c = 0; c < channels; ++c) {
        const float* in = ablChannel(s->playoutList, c);
        for (uint32_t i = 0; i < frames; ++i)
            out[i * channels + c] = in[i];
    }
    *data = out;
    return long(frames);
}

std::atomic<AudioCallbackObserver> g_observer{nullptr};

struct ObservedCallback {
    AudioCallbackObserver observer = g_observer.load(std::memory_order_relaxed);
    ObservedCallback()
    {
        if (observer)
            observer(true);
    }
    ~ObservedCallback()
    {
        if (observer)
            observer(false);
    }
};

int outputDeviceCallback(void* outputBuffer, void*, unsigned int nFrames, double, RtAudioStreamStatus,
                         void* reference)
{
    ObservedCallback observed;
    renderAudioSessionOutput(static_cast<AudioSessionRecord*>(reference), static_cast<float*>(outputBuffer),
                             nFrames);
    return 0;
}

int inputDeviceCallback(void*, void* inputBuffer, unsigned int nFrames, double, RtAudioStreamStatus,
                        void* reference)
{
    ObservedCallback observed;
    auto* s = static_cast<AudioSessionRecord*>(reference);
    const auto* in = static_cast<const float*>(inputBuffer);
    const uint32_t channels = s->inputFormat.mChannelsPerFrame;
    const uint32_t capacity = s->inputBufferFrames * 2;
    uint32_t done = 0;
    while (done < nFrames) {
        const uint32_t frames = std::min(nFrames - done, capacity);
        for (uint32_t c = 0; c < channels; ++c) {
            float* dst = ablChannel(s->inputList, c);
            const int32_t dc = s->inputDeviceChannel[c];
            if (dc < 0 || uint32_t(dc) >= s->inputStreamChannels)
                std::memset(dst, 0, size_t(frames) * 4);
            else
                std::memcpy(dst, in + size_t(dc) * nFrames + done, size_t(frames) * 4);
            s->inputList->mBuffers[c].mDataByteSize = frames * 4;
        }
        s->inputRing->Store(s->inputList, frames, s->inputSampleTime);
        s->inputSampleTime += frames;
        done += frames;
    }
    s->inputData.notify_all();
    return 0;
}

// The JACK server's shutdown notice for the streams of a session.
//
// RtAudio answers a JACK client's shutdown notice by closing the stream on a thread it starts for the
// purpose, one per stream, at once. When the server goes away, a session's two streams are closed that way
// side by side, while libjack's own threads of both clients are still winding down; libjack does not survive
// that: a thread it cancels mid-notice leaves its global lock held, both closing threads wait for it for
// ever, and so does every later JACK client of the process (the owner's teardown, the next device list).
// So the streams this file opens take the notice themselves: RtAudio registers its handler while a stream
// opens, on the opening thread; jack_on_shutdown below hands libjack jackServerShutDown instead, which only
// marks the stream's server gone. The owner notices (audioSessionDevicesRunning) and closes the streams one
// after the other on its own thread, by then with libjack's threads of those clients ended.
// The flag of the stream opening on this thread.
thread_local std::atomic<bool>* t_openingStreamGone = nullptr;
thread_local bool t_shutdownTaken = false;

void jackServerShutDown(void* gone)
{
    static_cast<std::atomic<bool>*>(gone)->store(true, std::memory_order_release);
}

// Opens a stream with the JACK shutdown notice coming to `gone`; `taken` tells whether it did (not for other
// APIs, nor when the notice could not be taken over).
void openStreamTakingShutdown(RtAudio* unit, std::atomic<bool>& gone, bool& taken,
                              RtAudio::StreamParameters* output, RtAudio::StreamParameters* input,
                              unsigned rate, unsigned* frames, RtAudioCallback callback, void* reference,
                              RtAudio::StreamOptions* options, RtAudioErrorCallback errorCallback)
{
    struct Opening {
        explicit Opening(std::atomic<bool>& gone)
        {
            t_openingStreamGone = &gone;
            t_shutdownTaken = false;
        }
        ~Opening() { t_openingStreamGone = nullptr; }
    } opening(gone);
    unit->openStream(output, input, RTAUDIO_FLOAT32, rate, frames, callback, reference, options,
                     errorCallback);
    taken = t_shutdownTaken;
}

// Opens a session's stream of one direction on a device: `channels` device channels from the first, at the
// device's preferred rate (48000 where it names none), kDefaultBufferFrames asked for. The RtAudio object
// is kept in `unit` before the stream opens, for the close. Returns the frames of a buffer that the stream
// got; throws what RtAudio throws.
unsigned openDeviceStream(RtAudio*& unit, const DeviceRef& device, bool input, uint32_t channels,
                          std::atomic<bool>& gone, bool& taken, RtAudioCallback callback,
                          AudioSessionRecord* s, RtAudio::StreamOptions* options)
{
    unit = new RtAudio(device.api);
    unit->showWarnings(false);
    RtAudio::StreamParameters params;
    params.deviceId = device.index;
    params.nChannels = channels;
    params.firstChannel = 0;
    const unsigned rate = device.info.preferredSampleRate ? device.info.preferredSampleRate : 48000;
    unsigned frames = kDefaultBufferFrames;
    openStreamTakingShutdown(unit, gone, taken, input ? nullptr : &params, input ? &params : nullptr, rate,
                             &frames, callback, s, options, streamErrorCallback);
    return frames;
}

// Stops and closes a stream and drops its RtAudio object.
//  - A JACK stream whose server went away (its notice came here): closed without stopping. Stopping an
//    output stream waits for a drain that only the gone server's cycles would complete.
//  - A JACK stream whose notice RtAudio kept (the take-over failed) and that stopped by itself: RtAudio is
//    closing it on a thread of its own; touching it here would race that close, so this waits (bounded) for
//    the close and leaves a stream still not closed after that to RtAudio.
//  - Anything else: stopped if running, then closed. Stopped by aborting: what is left to play is not
//    wanted at a teardown, and draining an output stream waits on the device's cycles, which a device
//    that has just gone away no longer gives.
void closeStream(RtAudio*& unit, bool started, bool shutdownTaken, bool serverGone)
{
    if (!unit)
        return;
    const bool jack = unit->getCurrentApi() == RtAudio::UNIX_JACK;
    if (jack && !shutdownTaken && started && !unit->isStreamRunning()) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        while (unit->isStreamOpen() && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (!unit->isStreamOpen())
            delete unit;
        unit = nullptr;
        return;
    }
    if (!(jack && serverGone)) {
        try {
            if (unit->isStreamRunning())
                unit->abortStream();
        } catch (const std::exception&) {
        }
    }
    try {
        if (unit->isStreamOpen())
            unit->closeStream();
    } catch (const std::exception&) {
    }
    delete unit;
    unit = nullptr;
}

bool allocateScratch(AudioSessionRecord* s, uint32_t outChannels)
{
    const size_t frames = s->outputBufferFrames;
    const size_t playoutInterleaved = frames * outChannels * sizeof(float);
    const size_t outputInterleaved = frames * 2 * outChannels * sizeof(float);
    s->scratchSize = playoutInterleaved + outputInterleaved + 64;
    s->scratchBlock = allocateLockedBlock(s->scratchSize);
    if (!s->scratchBlock)
        return false;
    auto* base = static_cast<uint8_t*>(s->scratchBlock);
    s->playoutInterleaved = reinterpret_cast<float*>(base);
    s->outputInterleaved = reinterpret_cast<float*>(base + playoutInterleaved);
    s->playoutList = allocateAudioBufferList(s->outputBufferFrames, outChannels, 4, &s->playoutListSize);
    return s->playoutList != nullptr;
}

bool allocateMaps(AudioSessionRecord* s, uint32_t inChannels, uint32_t outChannels)
{
    s->outputDeviceChannel = new (std::nothrow) int32_t[std::max<uint32_t>(outChannels, 1)]();
    s->inputDeviceChannel = new (std::nothrow) int32_t[std::max<uint32_t>(inChannels, 1)]();
    return s->outputDeviceChannel && s->inputDeviceChannel;
}

AudioSessionRecord* newRecord()
{
    void* block = allocateLockedBlock(sizeof(AudioSessionRecord));
    return block ? new (block) AudioSessionRecord : nullptr;
}

void freeRecord(AudioSessionRecord* s)
{
    if (!s)
        return;
    freeLockedBlock(s->inputList, s->inputListSize);
    freeLockedBlock(s->playoutList, s->playoutListSize);
    freeLockedBlock(s->scratchBlock, s->scratchSize);
    ringBufferRelease(s->inputRing);
    ringBufferRelease(s->outputRing);
    if (s->varispeedUnit)
        src_delete(s->varispeedUnit);
    delete[] s->outputDeviceChannel;
    delete[] s->inputDeviceChannel;
    s->~AudioSessionRecord();
    freeLockedBlock(s, sizeof(AudioSessionRecord));
}

bool makeVarispeed(AudioSessionRecord* s, uint32_t outChannels)
{
    int error = 0;
    s->varispeedUnit = src_callback_new(varispeedInput, SRC_SINC_FASTEST, int(outChannels), &error, s);
    return s->varispeedUnit != nullptr;
}

} // namespace

void renderAudioSessionOutput(AudioSessionRecord* s, float* out, uint32_t nFrames)
{
    const uint32_t deviceChannels = s->outputStreamChannels;
    std::memset(out, 0, size_t(nFrames) * deviceChannels * sizeof(float));
    const uint32_t channels = s->outputFormat.mChannelsPerFrame;
    uint32_t done = 0;
    // The stage's buffer holds two device buffers; a larger request is served in pieces.
    while (done < nFrames) {
        const uint32_t want = std::min<uint32_t>(nFrames - done, s->outputBufferFrames * 2);
        const double ratio = varispeedRatio(s->playbackCents.load(std::memory_order_relaxed));
        const long got = src_callback_read(s->varispeedUnit, ratio, long(want), s->outputInterleaved);
        if (got <= 0)
            break;
        for (uint32_t c = 0; c < channels; ++c) {
            float* dst = out + size_t(s->outputDeviceChannel[c]) * nFrames + done;
            for (long i = 0; i < got; ++i)
                dst[i] = s->outputInterleaved[size_t(i) * channels + c];
        }
        done += uint32_t(got);
    }
}

void setAudioCallbackObserver(AudioCallbackObserver observer)
{
    g_observer.store(observer);
}

double varispeedRatio(double cents)
{
    return std::exp2(-cents / 1200.0);
}

AudioDeviceID audioDeviceIdFor(const char* apiName, const char* deviceName)
{
    return fnv1a(apiName ? apiName : "", deviceName ? deviceName : "");
}

OSStatus audioPlayoutCallback(AudioSessionRecord* s, AudioUnitRenderActionFlags* ioActionFlags,
                              uint32_t inNumberFrames, AudioBufferList* ioData)
{
    const uint32_t resets = s->resetRequests.load(std::memory_order_acquire);
    if (resets != s->resetsSeen) {
        s->resetsSeen = resets;
        s->readTime = 0;
    }
    int64_t start = 0, end = 0;
    if (!s->outputRing || s->outputRing->GetTimeBounds(start, end) != kAudioRingBufferError_OK ||
        (start == 0 && end == 0)) {
        return silentCycle(s, ioActionFlags, inNumberFrames, ioData);
    }
    if (s->readTime == 0) {
        s->readTime = end;
        s->maximumFill = s->targetFill * 1.25;
        s->minimumFill = s->targetFill * 0.75;
        s->driftIntegral = 0;
        s->callbackFrames = inNumberFrames;
        return silentCycle(s, ioActionFlags, inNumberFrames, ioData);
    }
    const double fill = double(end - s->readTime);
    if (s->driftControlOn) {
        const double rate = s->outputFormat.mSampleRate;
        s->alpha = inNumberFrames / (rate * 60.0);
        const double a = s->alpha;
        s->minimumFill = fill < s->minimumFill ? fill : (1 - a) * s->minimumFill + a * fill;
        s->maximumFill = fill > s->maximumFill ? fill : (1 - a) * s->maximumFill + a * fill;
        s->targetFill = (1 - a) * s->targetFill + a * 2 * (s->maximumFill - s->minimumFill);
        s->targetFill = std::max(s->targetFill, 2.0 * inNumberFrames);
        s->targetFill = std::min(s->targetFill, 2.0 * rate);
    }
    const double error = fill - s->targetFill;
    if (error > s->targetFill) {
        s->readTime += int64_t(error);
    } else if (-error > s->targetFill) {
        if (s->readTime + inNumberFrames > end)
            s->readTime = 0;
        return silentCycle(s, ioActionFlags, inNumberFrames, ioData);
    } else {
        const double e = error / (s->callbackFrames ? s->callbackFrames : inNumberFrames);
        s->driftIntegral += kIntegralGain * e;
        const double cents = std::clamp(s->driftIntegral + e, -kMaxCents, kMaxCents);
        s->playbackCents.store(float(cents), std::memory_order_relaxed);
    }
    if (s->outputRing->Fetch(ioData, inNumberFrames, s->readTime) != kAudioRingBufferError_OK) {
        return silentCycle(s, ioActionFlags, inNumberFrames, ioData);
    }
    s->readTime += inNumberFrames;
    s->outputConsumed.notify_all();
    return noErr;
}

int InitAudioSystem(AudioSessionRecord* s, AudioDeviceID inDevice, AudioDeviceID outDevice,
                    uint32_t inChannels, uint32_t outChannels, const int32_t* inChannelMap,
                    const int32_t* outChannelMap)
{
    if (outChannels == 0 || inChannels == 0 || !inChannelMap || !outChannelMap)
        return 0;
    DeviceRef out, in;
    if (!findDevice(outDevice, false, out) || !findDevice(inDevice, true, in))
        return 0;
    // Output: every mapped channel must exist on the device; the stream opens up to the highest one.
    if (out.info.outputChannels < outChannels)
        return 0;
    uint32_t outStreamChannels = 0;
    for (uint32_t i = 0; i < outChannels; ++i) {
        if (outChannelMap[i] < 0 || uint32_t(outChannelMap[i]) >= out.info.outputChannels)
            return 0;
        s->outputDeviceChannel[i] = outChannelMap[i];
        outStreamChannels = std::max(outStreamChannels, uint32_t(outChannelMap[i]) + 1);
    }
    // Input: a map entry the device lacks gives that client channel silence.
    uint32_t inStreamChannels = 1;
    for (uint32_t i = 0; i < inChannels; ++i) {
        const int32_t dc = inChannelMap[i];
        s->inputDeviceChannel[i] = (dc >= 0 && uint32_t(dc) < in.info.inputChannels) ? dc : -1;
        if (s->inputDeviceChannel[i] >= 0)
            inStreamChannels = std::max(inStreamChannels, uint32_t(dc) + 1);
    }
    if (in.info.inputChannels == 0)
        return 0;
    inStreamChannels = std::min(inStreamChannels, in.info.inputChannels);

    RtAudio::StreamOptions options;
    options.flags = RTAUDIO_NONINTERLEAVED | RTAUDIO_SCHEDULE_REALTIME;
    options.streamName = "QxStudio";
    try {
        s->outputStreamChannels = outStreamChannels;
        const unsigned frames =
            openDeviceStream(s->outputUnit, out, false, outStreamChannels, s->outputServerGone,
                             s->outputShutdownTaken, outputDeviceCallback, s, &options);
        s->outputFormat = clientFormat(s->outputUnit->getStreamSampleRate(), outChannels);
        s->outputBufferFrames = frames;
        s->targetFill = 2.0 * frames;
        s->driftControlOn = 0;
        if (!allocateScratch(s, outChannels) || !makeVarispeed(s, outChannels))
            return 0;
        s->outputRing = ringBufferInit(uint32_t(s->outputFormat.mSampleRate * 10), outChannels, 4);
        if (!s->outputRing)
            return 0;
        std::string why;
        if (!startDeviceStream(s->outputUnit, why)) {
            std::fprintf(stderr, "audio device: %s\n", why.c_str());
            return 0;
        }
        s->outputStarted = true;

        s->inputStreamChannels = inStreamChannels;
        const unsigned inFrames =
            openDeviceStream(s->inputUnit, in, true, inStreamChannels, s->inputServerGone,
                             s->inputShutdownTaken, inputDeviceCallback, s, &options);
        s->inputFormat = clientFormat(s->inputUnit->getStreamSampleRate(), inChannels);
        s->inputBufferFrames = inFrames;
        s->inputList = allocateAudioBufferList(2 * inFrames, inChannels, 4, &s->inputListSize);
        s->inputRing = ringBufferInit(uint32_t(s->inputFormat.mSampleRate * 2), inChannels, 4);
        if (!s->inputList || !s->inputRing)
            return 0;
        if (!startDeviceStream(s->inputUnit, why)) {
            std::fprintf(stderr, "audio device: %s\n", why.c_str());
            return 0;
        }
        s->inputStarted = true;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "audio device: %s\n", e.what());
        return 0;
    }
    s->inputDevice = deviceIdOf(in);
    s->outputDevice = deviceIdOf(out);
    return 1;
}

AudioSessionRecord* createAudioSession(AudioDeviceID inDevice, AudioDeviceID outDevice, uint32_t inChannels,
                                       uint32_t outChannels, const int32_t* inChannelMap,
                                       const int32_t* outChannelMap)
{
    AudioSessionRecord* s = newRecord();
    if (!s)
        return nullptr;
    if (!allocateMaps(s, inChannels, outChannels) ||
        !InitAudioSystem(s, inDevice, outDevice, inChannels, outChannels, inChannelMap, outChannelMap)) {
        CloseAudioSystem(s);
        freeRecord(s);
        return nullptr;
    }
    return s;
}

AudioSessionRecord* createDevicelessAudioSession(double inputRate, double outputRate, uint32_t inChannels,
                                                 uint32_t outChannels, uint32_t bufferFrames)
{
    AudioSessionRecord* s = newRecord();
    if (!s)
        return nullptr;
    s->outputFormat = clientFormat(outputRate, outChannels);
    s->inputFormat = clientFormat(inputRate, inChannels);
    s->outputBufferFrames = bufferFrames;
    s->inputBufferFrames = bufferFrames;
    s->targetFill = 2.0 * bufferFrames;
    s->outputRing = ringBufferInit(uint32_t(outputRate * 10), outChannels, 4);
    s->inputRing = ringBufferInit(uint32_t(inputRate * 2), inChannels, 4);
    if (!allocateMaps(s, inChannels, outChannels) || !allocateScratch(s, outChannels) ||
        !makeVarispeed(s, outChannels) || !s->outputRing || !s->inputRing) {
        freeRecord(s);
        return nullptr;
    }
    for (uint32_t c = 0; c < outChannels; ++c)
        s->outputDeviceChannel[c] = int32_t(c);
    s->outputStreamChannels = outChannels;
    return s;
}

// A session's two JACK streams are two clients of one server. When the server goes away, each client's
// notice thread first works through the server's last notices (the other client leaving among them, handled
// under libjack's global lock) and only then reports the server gone. Closing a client cancels its notice
// thread, and one cancelled inside that lock leaves it held for ever: the close itself and every later JACK
// call of the process wait on it. So once one stream has heard that its server went away, the other is given
// a moment to hear it too (its notice thread is then past every notice) before either is closed.
void awaitServerGoneOnBoth(AudioSessionRecord* s)
{
    const auto takenJack = [](RtAudio* unit, bool taken) {
        return unit && taken && unit->getCurrentApi() == RtAudio::UNIX_JACK;
    };
    if (!takenJack(s->inputUnit, s->inputShutdownTaken) || !takenJack(s->outputUnit, s->outputShutdownTaken))
        return;
    const auto gone = [s] { return std::pair(s->inputServerGone.load(), s->outputServerGone.load()); };
    if (gone() == std::pair(false, false))
        return;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (gone() != std::pair(true, true) && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

void CloseAudioSystem(AudioSessionRecord* s)
{
    if (!s)
        return;
    awaitServerGoneOnBoth(s);
    closeStream(s->inputUnit, s->inputStarted, s->inputShutdownTaken, s->inputServerGone.load());
    closeStream(s->outputUnit, s->outputStarted, s->outputShutdownTaken, s->outputServerGone.load());
}

void releaseAudioSession(AudioSessionRecord* s)
{
    if (!s)
        return;
    CloseAudioSystem(s);
    s->inputData.notify_all();
    freeRecord(s);
}

void resetAudioSessionOutput(AudioSessionRecord* s)
{
    if (!s || !s->outputRing)
        return;
    s->outputRing->Reset();
    s->resetRequests.fetch_add(1, std::memory_order_release);
}

int audioSystemDeviceList(AudioDeviceEntry** out)
{
    *out = nullptr;
    std::vector<AudioDeviceEntry> entries;
    bool anyApi = false;
    for (RtAudio::Api api : apiOrder()) {
        try {
            RtAudio audio(api);
            audio.showWarnings(false);
            anyApi = true;
            const std::string apiName = RtAudio::getApiName(api);
            const unsigned count = audio.getDeviceCount();
            for (unsigned i = 0; i < count; ++i) {
                RtAudio::DeviceInfo info = audio.getDeviceInfo(i);
                if (!info.probed || info.name.empty())
                    continue;
                AudioDeviceEntry e;
                e.deviceID = audioDeviceIdFor(apiName.c_str(), info.name.c_str());
                std::snprintf(e.deviceUID, sizeof e.deviceUID, "%s:%s", apiName.c_str(), info.name.c_str());
                std::snprintf(e.deviceName, sizeof e.deviceName, "%s", info.name.c_str());
                e.inputChannels = info.inputChannels;
                e.outputChannels = info.outputChannels;
                entries.push_back(e);
            }
        } catch (const std::exception&) {
        }
    }
    if (!anyApi)
        return 0;
    *out = new AudioDeviceEntry[std::max<size_t>(entries.size(), 1)];
    std::copy(entries.begin(), entries.end(), *out);
    return int(entries.size());
}

AudioDeviceID audioDefaultInputDevice()
{
    return defaultDevice(true);
}

AudioDeviceID audioDefaultOutputDevice()
{
    return defaultDevice(false);
}

bool raiseThreadToRealtime(int belowMaximum)
{
    sched_param param{};
    param.sched_priority =
        std::max(sched_get_priority_min(SCHED_FIFO), sched_get_priority_max(SCHED_FIFO) - belowMaximum);
    return pthread_setschedparam(pthread_self(), SCHED_FIFO, &param) == 0;
}

bool audioSessionDevicesRunning(AudioSessionRecord* s)
{
    if (!s)
        return false;
    if (s->deviceFailed.load() || s->inputServerGone.load() || s->outputServerGone.load())
        return false;
    try {
        return (!s->outputUnit || s->outputUnit->isStreamRunning()) &&
               (!s->inputUnit || s->inputUnit->isStreamRunning());
    } catch (const std::exception&) {
        return false;
    }
}

// Stands in for libjack's jack_on_shutdown in this process: while a stream of this file opens on the calling
// thread, the notice goes to jackServerShutDown (see there); every other registration passes through.
extern "C" void jack_on_shutdown(jack_client_t* client, JackShutdownCallback callback, void* arg)
{
    using Register = void (*)(jack_client_t*, JackShutdownCallback, void*);
    static const Register next = reinterpret_cast<Register>(dlsym(RTLD_NEXT, "jack_on_shutdown"));
    if (!next)
        return;
    if (t_openingStreamGone) {
        next(client, jackServerShutDown, t_openingStreamGone);
        t_shutdownTaken = true;
        return;
    }
    next(client, callback, arg);
}
