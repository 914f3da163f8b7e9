#include "server-modules/iaxline/DeferredRender.h"

#include "audio/LockedMemory.h"

#include <chrono>
#include <cstring>
#include <new>

namespace {

// Pulls kept ahead of the reader, and the ring's room in pulls.
constexpr int64_t kPullsAhead = 2;
constexpr uint32_t kRingPulls = 8;

void zero(AudioBufferList* list, uint32_t frames)
{
    for (uint32_t c = 0; c < list->mNumberBuffers; ++c)
        std::memset(list->mBuffers[c].mData, 0, size_t(frames) * 4);
}

} // namespace

DeferredRender::~DeferredRender()
{
    close();
}

bool DeferredRender::open(uint32_t channels, uint32_t pullFrames, Source source, void* context)
{
    close();
    if (channels == 0 || pullFrames == 0 || !source)
        return false;
    m_channels = channels;
    m_pull = pullFrames;
    m_source = source;
    m_context = context;
    m_written.store(0);
    m_read.store(0);
    m_quit.store(false);
    m_scratch = allocateAudioBufferList(pullFrames, channels, 4, &m_scratchSize);
    m_soundSlots = kRingPulls;
    m_sound = new (std::nothrow) uint8_t[m_soundSlots]();
    if (!m_scratch || !m_sound || !m_ring.Allocate(int(channels), 4, pullFrames * kRingPulls)) {
        close();
        return false;
    }
    try {
        m_worker = std::thread(&DeferredRender::run, this);
    } catch (const std::system_error&) {
        close();
        return false;
    }
    return true;
}

void DeferredRender::close()
{
    if (m_worker.joinable()) {
        {
            std::lock_guard<std::mutex> g(m_mutex);
            m_quit.store(true);
        }
        m_wake.notify_all();
        m_worker.join();
    }
    if (m_scratch)
        freeLockedBlock(m_scratch, m_scratchSize);
    m_scratch = nullptr;
    delete[] m_sound;
    m_sound = nullptr;
    m_ring.Deallocate();
}

void DeferredRender::run()
{
    std::unique_lock<std::mutex> g(m_mutex);
    while (!m_quit.load()) {
        // Render while fewer than the pulls ahead are waiting for the reader.
        while (!m_quit.load() && m_written.load() - m_read.load() < kPullsAhead * int64_t(m_pull)) {
            g.unlock();
            AudioUnitRenderActionFlags flags = 0;
            const OSStatus s = m_source(m_context, &flags, m_pull, m_scratch);
            const bool sound = s == noErr && !(flags & kAudioUnitRenderAction_OutputIsSilence);
            if (!sound)
                zero(m_scratch, m_pull);
            const int64_t at = m_written.load();
            m_sound[uint64_t(at / m_pull) % m_soundSlots] = sound ? 1 : 0;
            m_ring.Store(m_scratch, m_pull, at);
            m_written.store(at + m_pull);
            g.lock();
        }
        // The reader wakes the worker without the lock, once per read. A wake-up missed between the check
        // above and this wait is made good by the next read (the worker is pulls ahead), or by the timeout
        // while no reader reads.
        m_wake.wait_for(g, std::chrono::milliseconds(20));
    }
}

OSStatus DeferredRender::render(AudioUnitRenderActionFlags* flags, uint32_t frames, AudioBufferList* out)
{
    const int64_t at = m_read.load();
    OSStatus result = -1;
    if (isOpen() && frames <= m_pull && at + int64_t(frames) <= m_written.load() &&
        m_ring.Fetch(out, frames, at) == kAudioRingBufferError_OK) {
        m_read.store(at + frames);
        // Sound when any pull the frames came from had sound.
        const bool sound = m_sound[uint64_t(at / m_pull) % m_soundSlots] ||
                           m_sound[uint64_t((at + frames - 1) / m_pull) % m_soundSlots];
        if (!sound)
            *flags |= kAudioUnitRenderAction_OutputIsSilence;
        result = noErr;
    } else {
        zero(out, frames);
        *flags |= kAudioUnitRenderAction_OutputIsSilence;
    }
    m_wake.notify_one();
    return result;
}
