#pragma once

// The audio device session of the IAX link: one input device and one output device, full duplex, with
// everything that crosses threads kept in time-stamped rings.
//
// Captured audio lands in the input ring stamped with the input device's running frame count. The owner
// stores audio to play into the output ring at times of its own; the playout callback pulls it from there
// through a variable-speed stage (libsamplerate in callback mode) into the output device. Because the far
// end's clock and the output device's clock never agree, the playout callback measures how much audio is
// waiting, learns from the spread of that measurement how much it needs, and nudges the speed by at most
// 50 cents to keep the amount near that target; it jumps or restarts only when the amount is out of range.
//
// Devices are reached through RtAudio (JACK, ALSA, PulseAudio): one input-only and one output-only stream,
// 32-bit float, non-interleaved, opened up to the highest device channel the session maps; the maps are
// applied in our own copies. RtAudio's exceptions stop in this file. The device callbacks allocate nothing
// and take no lock; everything they touch is in locked memory.

#include "audio/AudioRingBuffer.h"
#include "audio/AudioTypes.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

class RtAudio;
typedef struct SRC_STATE_tag SRC_STATE;

// A device id: a hash of the audio API and the device name, never 0. RtAudio numbers devices by their
// position, which changes when another device comes or goes; the name does not.
using AudioDeviceID = uint32_t;

struct AudioDeviceEntry {
    AudioDeviceID deviceID = 0;
    char deviceUID[1024] = {}; // "<api>:<name>", NUL-terminated UTF-8
    char deviceName[1024] = {};
    uint32_t inputChannels = 0;
    uint32_t outputChannels = 0;
};

struct AudioSessionRecord {
    AudioDeviceID inputDevice = 0;
    AudioDeviceID outputDevice = 0;
    RtAudio* outputUnit = nullptr;    // output-only stream on the output device
    SRC_STATE* varispeedUnit = nullptr; // variable-speed stage feeding the output stream
    RtAudio* inputUnit = nullptr;     // input-only stream on the input device
    AudioBufferList* inputList = nullptr;
    uint32_t inputListSize = 0;
    AudioStreamBasicDescription inputFormat;
    AudioStreamBasicDescription outputFormat;
    int64_t readTime = 0; // next output-ring time the playout callback reads; 0 = not started
    uint32_t inputBufferFrames = 0;
    uint32_t outputBufferFrames = 0;
    uint32_t callbackFrames = 0; // frames of the first playout callback after a start: unit of the error
    double targetFill = 0;
    double driftIntegral = 0; // cents
    uint8_t driftControlOn = 0;
    double alpha = 0;
    double minimumFill = 0;
    double maximumFill = 0;
    AudioRingBuffer* inputRing = nullptr;
    AudioRingBuffer* outputRing = nullptr;
    std::condition_variable inputData;      // broadcast after every input store and at teardown
    std::condition_variable outputConsumed; // broadcast after every successful playout fetch
    std::mutex inputDataLock;
    std::mutex outputConsumedLock;

    // Our own parts of the variable-speed stage and the channel maps.
    std::atomic<float> playbackCents{0}; // the speed the playout callback last set
    std::atomic<uint32_t> resetRequests{0}; // resetAudioSessionOutput from the owner's thread
    uint32_t resetsSeen = 0;                // the playout callback's copy
    int32_t* outputDeviceChannel = nullptr; // per client channel: the device channel it goes to
    int32_t* inputDeviceChannel = nullptr;  // per client channel: the device channel it takes, -1 none
    uint32_t outputStreamChannels = 0;      // channels the output stream was opened with
    uint32_t inputStreamChannels = 0;
    AudioBufferList* playoutList = nullptr; // what the playout callback fetches into, callbackFrames
    uint32_t playoutListSize = 0;
    float* playoutInterleaved = nullptr; // the playout callback's frames for the variable-speed stage
    float* outputInterleaved = nullptr;  // what the variable-speed stage makes for one device callback
    size_t scratchSize = 0;
    void* scratchBlock = nullptr;
    int64_t inputSampleTime = 0; // running frame count of the input device
    std::atomic<uint64_t> deviceErrors{0}; // stream errors RtAudio reported
    std::atomic<bool> deviceFailed{false};
    uint64_t silentCallbacks = 0; // playout callbacks that gave silence
    bool outputStarted = false;   // the streams were started (so a stopped one was stopped by RtAudio)
    bool inputStarted = false;
    // JACK streams: the server shut the stream's client down (set on a JACK thread). The shutdown notice of
    // the streams this file opens comes here instead of to RtAudio (see jackServerShutDown), so the client
    // is closed by the owner's teardown, never by RtAudio on a thread of its own.
    std::atomic<bool> outputServerGone{false};
    std::atomic<bool> inputServerGone{false};
    bool outputShutdownTaken = false; // the notice of the output stream's JACK client comes here
    bool inputShutdownTaken = false;
};

// Creates a session on two devices (0 = the system default). inChannelMap[i] is the input device channel
// (0-based) that client channel i takes; outChannelMap[i] the output device channel that client channel i
// goes to. Null when a device is missing, has too few channels, a map names a channel the device lacks, or a
// stream cannot be opened; nothing stays open then.
AudioSessionRecord* createAudioSession(AudioDeviceID inDevice, AudioDeviceID outDevice, uint32_t inChannels,
                                       uint32_t outChannels, const int32_t* inChannelMap,
                                       const int32_t* outChannelMap);
int InitAudioSystem(AudioSessionRecord* session, AudioDeviceID inDevice, AudioDeviceID outDevice,
                    uint32_t inChannels, uint32_t outChannels, const int32_t* inChannelMap,
                    const int32_t* outChannelMap);
void releaseAudioSession(AudioSessionRecord* session);
void CloseAudioSystem(AudioSessionRecord* session);
// Playout starts again as after creation (the callback picks the request up on its next call).
void resetAudioSessionOutput(AudioSessionRecord* session);

// A session without devices, for driving the playout callback by hand: an output ring of 10 s at
// outputRate and an input ring of 2 s at inputRate, target 2 x bufferFrames, drift control off.
AudioSessionRecord* createDevicelessAudioSession(double inputRate, double outputRate, uint32_t inChannels,
                                                 uint32_t outChannels, uint32_t bufferFrames);

// The playout callback: fills ioData (the session's output channels) with inNumberFrames frames from the
// output ring and keeps the amount waiting near the target by setting playbackCents. Silence zeroes
// ioData and sets kAudioUnitRenderAction_OutputIsSilence. Real-time safe.
OSStatus audioPlayoutCallback(AudioSessionRecord* session, AudioUnitRenderActionFlags* ioActionFlags,
                              uint32_t inNumberFrames, AudioBufferList* ioData);

// What the output device's callback does: nFrames frames of every opened device channel, non-interleaved
// (channel c at out + c * nFrames), from the variable-speed stage, which runs the playout callback for input.
void renderAudioSessionOutput(AudioSessionRecord* session, float* out, uint32_t nFrames);

// The speed ratio of the variable-speed stage for a speed in cents: output frames per input frame.
double varispeedRatio(double cents);

// The machine's devices of every audio API RtAudio was built with. *out is a heap array the caller frees
// with delete[]; the result is the number of entries (0 with *out null when no API answers).
int audioSystemDeviceList(AudioDeviceEntry** out);
// The system's default input and output devices, 0 when there is none.
AudioDeviceID audioDefaultInputDevice();
AudioDeviceID audioDefaultOutputDevice();
// The id of a device of an API (RtAudio's API name) and name.
AudioDeviceID audioDeviceIdFor(const char* apiName, const char* deviceName);

// False once a device stream of the session has stopped by itself (a device that went away, a JACK server
// that shut down). Polled by the owner; RtAudio tells of device changes no other way.
bool audioSessionDevicesRunning(AudioSessionRecord* session);

// Benchmarks watch what the device callbacks do: the observer runs on entering (true) and leaving (false)
// each of them, on the device's thread. Null: none.
using AudioCallbackObserver = void (*)(bool entering);
void setAudioCallbackObserver(AudioCallbackObserver observer);

// Turns the calling thread to SCHED_FIFO a little below the highest priority. False when the system does
// not allow it (the thread then runs on at its normal priority).
bool raiseThreadToRealtime(int belowMaximum = 2);
