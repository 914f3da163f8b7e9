/*
 * Carries out the operations that player kinds share: a field is written first and its notice
 * queued after, so a reaction to the notice finds the new value. Feed changes go to the metadata
 * instead. Connecting posts a request in the slot of the player's number, while leaving blocks
 * until the connection is released.
 */
#include "server-modules/host/QxPlayer.h"

#include "server-modules/host/HostServices.h"

#include <cstring>

QxPlayer::~QxPlayer() = default;

// The value must arrive already big-endian; the number is swapped here and the sender id is copied
// as it is.
void QxPlayer::sendNotice(uint8_t noticeType, uint32_t bigEndianValue) const
{
    uint8_t payload[12];
    const uint32_t sender = getSenderID();
    const uint32_t number = hostToBig32(uint32_t(pNum));
    std::memcpy(payload, &sender, 4);
    std::memcpy(payload + 4, &number, 4);
    std::memcpy(payload + 8, &bigEndianValue, 4);
    Notifier.MakeEntry(noticeType, payload, sizeof payload, -1);
}

void QxPlayer::sendFloatNotice(uint8_t noticeType, float value) const
{
    sendNotice(noticeType, EndianFloat_NtoB(value));
}

void QxPlayer::sendStatusNotice() const
{
    sendNotice(notice_status, hostToBig32(status.load()));
}

void QxPlayer::storeVolume(float value)
{
    volume = value;
    sendFloatNotice(notice_volume, value);
}

void QxPlayer::storeBalance(float value)
{
    balance = value;
    sendFloatNotice(notice_balance, value);
}

void QxPlayer::storeBus(uint32_t mask)
{
    bus_assignment = mask;
    // Keeps the cueing bit in step with the mask: 0x6 sets it, 0x4 clears it.
    if (mask & bus_cue)
        status.fetch_or(status_cueing);
    else
        status.fetch_and(~uint32_t(status_cueing));
    sendNotice(notice_bus, hostToBig32(mask));
}

void QxPlayer::storeStatus(uint32_t bits)
{
    status.store(bits);
    sendNotice(notice_status, hostToBig32(bits));
}

void QxPlayer::storeFeed(uint32_t bus, float feedVolume, float& feedVolumeField)
{
    FeedBus = bus;
    if (feedVolume >= 0)
        feedVolumeField = feedVolume;
    SetMetaData(UID, "FeedBus", ustr(bus));
}

void QxPlayer::requestConnection()
{
    if (pNum >= 0 && pNum < kMaxPlayers)
        sourceList[pNum].requested.store(this);
}

void QxPlayer::disconnectFromMixer()
{
    hostDisconnectPlayer(this);
}
