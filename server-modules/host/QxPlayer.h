#pragma once

// The player base: the state that the mixer, the command layer and the status notices share, and the
// operations through which the server starts, stops, routes and renders a player.

#include "audio/AudioTypes.h"

#include <atomic>
#include <cstdint>

class AUManager;

enum : uint32_t {
    status_empty = 0,
    status_loading = 0x1,
    status_standby = 0x2,
    status_playing = 0x4,
    status_hasPlayed = 0x8,
    status_finished = 0x10,
    status_logged = 0x20,
    status_waiting = 0x40,
    status_cueing = 0x80,
    status_running = 0x100,
    status_remove = 0x200,
    status_delete = 0x400,
    status_talkback = 0x800,
};

// Bus mask bits.
enum : uint32_t { bus_monitor = 0x1, bus_cue = 0x2, bus_main = 0x4, bus_alternate = 0x8 };

// Player notice types.
enum : uint8_t {
    notice_volume = 1,
    notice_balance = 2,
    notice_bus = 3,
    notice_status = 4,
    notice_position = 10,
};

class QxPlayer {
public:
    uint32_t UID;
    const char* type;
    // Tasks and the command layer change bits from other threads, so the word is atomic.
    std::atomic<uint32_t> status;
    // The mixer's render advances the position and starts a segue; the command layer and a player's segue
    // thread read and change these from their own threads.
    std::atomic<float> position;
    float fade;
    double fadeTime;
    std::atomic<int32_t> next;
    std::atomic<float> segout;
    float bufftime;
    int32_t pNum;
    float balance;
    float volume;
    uint32_t bus_assignment;
    uint32_t FeedBus;
    std::atomic<uint8_t> connected;
    std::atomic<uint8_t> disconnect;
    uint8_t Managed;
    double endTime;

    virtual ~QxPlayer();
    virtual AUManager* getAUManager(uint8_t bus) = 0;
    virtual void start() = 0;
    virtual void stop() = 0;
    virtual void skipback() = 0;
    virtual void skipahead() = 0;
    virtual void volChange(float volume) = 0;
    virtual void balChange(float balance) = 0;
    virtual void busChange(uint32_t mask) = 0;
    virtual void setPosition(float seconds) = 0;
    virtual void setStatus(uint32_t bits) = 0;
    virtual void setFeed(uint32_t bus, float volume) = 0;
    virtual OSStatus renderIntoMixer(void* mixer, uint32_t* busMask, AudioUnitRenderActionFlags* flags,
                                     const AudioTimeStamp* timeStamp, uint32_t frames,
                                     AudioBufferList* buffers, uint8_t* pass) = 0;

    // The 12-byte player notice: the sender id, the player number and the value, both big-endian.
    void sendNotice(uint8_t noticeType, uint32_t bigEndianValue) const;
    void sendFloatNotice(uint8_t noticeType, float value) const;
    void sendStatusNotice() const;

protected:
    QxPlayer() = default;

    // The contract parts that every player kind shares.
    void storeVolume(float value);
    void storeBalance(float value);
    void storeBus(uint32_t mask);
    void storeStatus(uint32_t bits);
    // Stores the feed bus and, when it is 0 or more, the feed volume; records "FeedBus" in the metadata.
    void storeFeed(uint32_t bus, float feedVolume, float& feedVolumeField);
    // Enters this player as the requested source of its number (audio ready).
    void requestConnection();
    // Leaves the mixer: sets `disconnect` and waits until the mixer (or a host without one) clears
    // `connected`.
    void disconnectFromMixer();
};
