#pragma once

// A pull-ahead renderer: a worker thread renders a source in fixed pulls ahead of its reader into a ring,
// and the reader (the mixer's render thread) only copies out of that ring. On machines with more than one
// processor this moves a line's playout and effect chain off the mixer's thread, for one pull of latency.
// The reader takes no lock and never waits: when the worker is late the reader gets silence.

#include "audio/AudioRingBuffer.h"
#include "audio/AudioTypes.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

class DeferredRender {
public:
    // Renders `frames` frames into `out` (one float buffer per channel); sets the silence flag or returns
    // non-zero when it has nothing to give.
    using Source = OSStatus (*)(void* context, AudioUnitRenderActionFlags* flags, uint32_t frames,
                                AudioBufferList* out);

    DeferredRender() = default;
    ~DeferredRender();
    DeferredRender(const DeferredRender&) = delete;
    DeferredRender& operator=(const DeferredRender&) = delete;

    // Starts the worker. `pullFrames` frames are rendered per pull; the reader may ask for at most that
    // many per call.
    bool open(uint32_t channels, uint32_t pullFrames, Source source, void* context);
    // Stops and joins the worker; the source is not called afterwards.
    void close();
    bool isOpen() const { return m_worker.joinable(); }

    // The reader's side: copies `frames` frames rendered ahead into `out` and wakes the worker for the
    // next pull. Without them: silence, the silence flag and -1.
    OSStatus render(AudioUnitRenderActionFlags* flags, uint32_t frames, AudioBufferList* out);

    // Frames rendered ahead and not yet read.
    int64_t bufferedFrames() const { return m_written.load() - m_read.load(); }
    uint32_t pullFrames() const { return m_pull; }

private:
    void run();

    AudioRingBuffer m_ring;
    AudioBufferList* m_scratch = nullptr;
    uint32_t m_scratchSize = 0;
    // Per pull: whether the source gave sound (a ring of flags beside the audio ring).
    uint8_t* m_sound = nullptr;
    uint32_t m_soundSlots = 0;
    Source m_source = nullptr;
    void* m_context = nullptr;
    uint32_t m_channels = 0;
    uint32_t m_pull = 0;
    std::atomic<int64_t> m_written{0};
    std::atomic<int64_t> m_read{0};
    std::atomic<bool> m_quit{false};
    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::thread m_worker;
};
