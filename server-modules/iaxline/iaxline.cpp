/*
 * Carries the audio of one IAX call between its line and the mixer, in both directions. Received
 * packets are copied or decoded into a ring, and the mixer's render pulls them out through a
 * converter whose speed is trimmed to hold the ring near a target latency. For the way back, a
 * send procedure pulls the feed bus through the feed chain, which subtracts the player's own
 * output, and converts or encodes the rest for the line. The line's record ties the two sides
 * together: it is changed under `iaxMutex`, and a player enters it after its buffers exist and
 * leaves it before they are freed. Position, fade and end are worked out in the render, while a
 * separate thread starts the next player.
 */
#include "server-modules/iaxline/iaxline.h"

#include "audio/LockedMemory.h"
#include "iax2/CallConventions.h"
#include "iax2/iax2.h"
#include "server-modules/host/HostServices.h"
#include "server-modules/taskrun/TaskItem.h"
#include "server-modules/unithost/FxCommands.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>
#include <string>

namespace conv = iax2::conventions;

namespace {

// Frames per channel in the receive buffers. A PCM packet with more frames than this is dropped
// whole by FillSourceBuffer.
constexpr uint32_t kSourceWriteFrames = 4096;
// Mixer frames a feed converter pulls at a time. feedFramesReady holds back the same amount as its
// margin.
constexpr uint32_t kFeedChunkFrames = 128;
// Sits in FeedBus above the 24 bits of the bus number. While the Cue bus is in use it makes the
// feed take bus 1 instead of the bus that is set.
constexpr uint32_t kFeedBusFlag = 0x40000000;

// `bytes` counts for one buffer, not for the list as a whole, so callers pass frames times the
// sample size. The buffers' mDataByteSize is neither read nor changed.
void zeroList(AudioBufferList* list, uint32_t bytes)
{
    for (uint32_t c = 0; c < list->mNumberBuffers; ++c)
        std::memset(list->mBuffers[c].mData, 0, bytes);
}

// Rounds toward zero: 12.9 gives 12 and -0.5 gives 0. Ring positions are kept as doubles and
// become whole frames here.
int64_t wholeFrames(double time)
{
    return int64_t(std::trunc(time));
}

double masterOutputTime()
{
    return masterSampleTime();
}

// Line frames a feed converter can render now without running its source past the end of the bus ring:
// a source pulled beyond it fails its chunk, and that chunk would reach the caller as a gap of silence.
// A margin of one chunk covers the converter pulling whole chunks.
uint32_t feedFramesReady(double nextReadTime, double lineRate)
{
    if (!BusRing)
        return 0;
    const double master = masterOutputTime();
    // A negative time means that the feed has not read yet, and more than one second behind the
    // master time means that it has stalled. The feed callbacks restart close to the master time
    // in both cases, so the estimate starts from there too.
    double from = nextReadTime;
    if (from < 0 || master > from + coreRate)
        from = master - kFeedChunkFrames;
    // With the ring's end 608 frames past `from`, 480 remain after the margin; at a mixer rate of
    // 48000 and a line rate of 8000 that makes 80 line frames. The conversion rounds down, so the
    // result does not promise a frame that is not there.
    const double input = double(BusRing->EndTime()) - from - kFeedChunkFrames;
    return input > 0 ? uint32_t(input * lineRate / coreRate) : 0;
}

// Multiplies the samples by `gain`; `sum` gets the sum of the results' squares, `peak` the largest square.
// The sum and the peak are reductions the compiler may reorder (built with -fopenmp-simd), so the loop runs
// on whole vectors.
void scaleAndMeasure(float* d, uint32_t frames, float gain, float& sum, float& peak)
{
    float s = 0;
    float p = 0;
#pragma omp simd reduction(+ : s) reduction(max : p)
    for (size_t i = 0; i < frames; ++i) {
        const float v = d[i] * gain;
        d[i] = v;
        s += v * v;
        p = p > v * v ? p : v * v;
    }
    // The results are merged into what the caller passed in, so both variables must hold a value
    // before the call.
    sum += s;
    peak = std::max(peak, p);
}

// The line players by player number, for the mixer's look-ahead to tell them apart from other players
// without reading their memory. Set while a line player exists.
std::atomic<const iaxline*> g_linePlayers[kMaxPlayers];

} // namespace

void* iaxline::operator new(size_t size)
{
    return allocateLockedObject(size);
}

// The sized form is needed because freeLockedBlock wants the byte count of the block as well as
// its address.
void iaxline::operator delete(void* block, size_t size)
{
    freeLockedBlock(block, size);
}

// Running out of memory for the chain is caught here and leaves auChain null. Such a player has no
// segue thread, and the destructor then skips its stop.
iaxline::iaxline(uint32_t number)
{
    connected.store(0);
    disconnect.store(0);
    Managed = 0;
    UID = 0;
    type = "iax";
    status.store(0);
    position = 0;
    fade = 0;
    segout = 0;
    bufftime = 0;
    fadeTime = 0;
    endTime = 0;
    next = -1;
    pNum = int32_t(number);
    bus_assignment = 0;
    FeedBus = 0;
    balance = 0;
    volume = 1.0f;
    try {
        auChain = new AUManager(this, 0, &iaxline::AUChainSource, mixerInputFormat, coreBufferSize);
    } catch (const std::bad_alloc&) {
        auChain = nullptr;
    }
    // The thread reads pNum, next and segout as soon as it runs, so it is started after they have
    // their values.
    if (auChain)
        segThread = std::thread(&iaxline::checkSegueInThread, this);
    if (number < uint32_t(kMaxPlayers))
        g_linePlayers[number].store(this);
}

// The order matters: playing stops, the line lets go so that its procedures no longer reach this
// object, the segue thread ends, a waiting side-tone writer is turned away, and the mixer
// disconnects. After that nothing renders through the buffers and they can be freed.
iaxline::~iaxline()
{
    if (auChain) {
        stop();
        hostSleep(1.0);
    }
    // The VU object was given the addresses of meters inside this player, so the entry has to go
    // before the memory does.
    if (m_vuRegistered) {
        vuObject.lock();
        vuObject.canceEntry(m_vuUid);
        vuObject.unlock();
        m_vuRegistered = false;
    }

    {
        // The line manager may have let go of the line already (lineNum -1, under the same lock).
        std::lock_guard<std::mutex> g(iaxMutex);
        // The line may already belong to another player. The comparison with `this` keeps this
        // destructor from hanging up a call that is not its own.
        if (lineNum >= 0 && lineNum < lineCount && iaxlines[lineNum].player == this) {
            iaxlinerec& line = iaxlines[lineNum];
            if (line.session) {
                // A call that is still up goes to the number in `iax_auto_xfr` of metadata record
                // 0, or is hung up when that is empty.
                const std::string transfer = GetMetaData(0, "iax_auto_xfr");
                if (!transfer.empty())
                    iax_transfer(line.session, transfer.c_str());
                else
                    iax_hangup(line.session, "Bye!");
            }
            clearLineRecord(line);
        }
        lineNum = -1;
    }

    // `quit` is set before the signal, and the signal under segMutex. Without the lock the wake-up
    // could fall between the thread's test of its condition and its wait, and the join would last
    // until the timed wait ran out.
    if (segThread.joinable()) {
        quit.store(1);
        {
            std::lock_guard<std::mutex> g(segMutex);
            m_segSignal.store(1);
        }
        segSemaphore.notify_all();
        segThread.join();
        quit.store(0);
    }
    {
        // A side-tone writer that still waits gives up.
        std::lock_guard<std::mutex> g(m_gateMutex);
        m_gateClosing = true;
    }
    m_gateCond.notify_all();

    if (pNum >= 0 && pNum < kMaxPlayers) {
        // The slot is emptied only if it still holds this player, so a newer player under the same
        // number keeps its entry.
        const iaxline* self = this;
        g_linePlayers[pNum].compare_exchange_strong(self, nullptr);
    }
    // The mixer pulls through the converters and rings, so it has to let go of the player before
    // freeAudio.
    disconnectFromMixer();
    freeAudio();

    // load notes the uid here before anything can fail, so the metadata record is deleted for a
    // player whose load broke off as well.
    if (m_claimedUid != 0)
        deleteMetaRecord(m_claimedUid);
    // The chains outlive freeAudio because the workers and converters closed there render through
    // them.
    delete auChain;
    auChain = nullptr;
    delete auFeed;
    auFeed = nullptr;

    // Clients hear of the number going only when they heard of it coming: a player whose load failed
    // never was announced.
    if (m_announced) {
        sendNotice(notice_volume, 0);
        sendNotice(notice_balance, 0);
        sendNotice(notice_bus, 0);
        sendNotice(notice_status, 0);
    }
}

// Frees what SetupAudio and setupAac made. A setup that broke off half-way ends up here too, so
// pointers that are null are passed over.
void iaxline::freeAudio()
{
    // The workers first: they render through everything below.
    deferredRender.close();
    aux_deferredRender.close();
    FormatConverter.close();
    feedConverterUnit.close();
    aux_FormatConverter.close();
    aux_feedConverterUnit.close();
    delete feedCoder;
    feedCoder = nullptr;
    delete fillDecoder;
    fillDecoder = nullptr;
    delete aux_feedCoder;
    aux_feedCoder = nullptr;
    delete aux_fillDecoder;
    aux_fillDecoder = nullptr;
    // freeLockedBlock needs the size that allocateAudioBufferList reported, so each list is paired
    // with its own size.
    for (auto [list, size] : {std::pair{&feedCompressedBufferList, feedCompressedBufferSize},
                              std::pair{&aux_sourceWriteBufferList, aux_sourceWriteBufferSize},
                              std::pair{&aux_feedReadBufferList, aux_feedReadBufferSize},
                              std::pair{&aux_feedCompressedBufferList, aux_feedCompressedBufferSize}}) {
        if (*list)
            freeLockedBlock(*list, size);
        *list = nullptr;
    }
    delete aux_sourceRingBuffer;
    aux_sourceRingBuffer = nullptr;
    if (sourceWriteBufferList)
        freeLockedBlock(sourceWriteBufferList, sourceWriteBufferSize);
    sourceWriteBufferList = nullptr;
    if (feedReadBufferList)
        freeLockedBlock(feedReadBufferList, feedReadBufferSize);
    feedReadBufferList = nullptr;
    delete sourceRingBuffer;
    sourceRingBuffer = nullptr;
    delete feedMinusRingBuffer;
    feedMinusRingBuffer = nullptr;
    delete SideToneRingBuffer;
    SideToneRingBuffer = nullptr;
}

// Ties the player to a line and builds its audio. iaxMutex is held across SetupAudio, which takes
// the format from the line's record and writes the procedures back into it. After false the caller
// has to delete the player.
bool iaxline::load(uint16_t line, uint32_t uid)
{
    m_claimedUid = uid;
    lineNum = int32_t(line);
    std::string fxName;
    {
        std::lock_guard<std::mutex> g(iaxMutex);
        const bool ok = lineNum < lineCount &&
                        SetupAudio(iaxlines[lineNum].format, iaxlines[lineNum].rate, iaxlines[lineNum].chan);
        if (!ok) {
            // The line stays the manager's: it turns the caller away.
            lineNum = -1;
            // With lineNum at -1 the destructor leaves both the call and the record alone.
            status.store(status_empty);
            return false;
        }
        // The player is entered after its audio is complete and before the lock is released, so
        // others see the procedures and the player appear together.
        iaxlines[lineNum].player = this;
        iaxlines[lineNum].pNum = pNum;
        if (uint32_t(iaxlines[lineNum].format) == conv::kFormatAac)
            fxName = "qxs_iax_aac.fx";
        else
            fxName = "qxs_iax_default.fx";
    }
    UID = uid;
    status.store(status_standby);

    vuObject.lock();
    vuObject.registerEntry(reinterpret_cast<const uint8_t*>(vuPeak), reinterpret_cast<const uint8_t*>(vuAvr),
                           uid, 2);
    vuObject.unlock();
    m_vuUid = uid;
    m_vuRegistered = true;

    sendFloatNotice(notice_volume, volume);
    sendFloatNotice(notice_balance, balance);
    sendNotice(notice_bus, hostToBig32(bus_assignment));
    sendStatusNotice();
    // Set once the first notices are out. stop and the destructor look at it, so that clients hear
    // nothing about a player they were never told of.
    m_announced = true;

    // An `fx_config` in the player's metadata wins over the name chosen by codec.
    const std::string fx = GetMetaData(uid, "fx_config");
    if (!fx.empty())
        fxName = fx;
    // The task gets the uid and not a pointer to the player. It is created after iaxMutex has been
    // released.
    new TaskItem(fxName.c_str(), &fxLoadConfigFromTask, nullptr, uid, 0, 0);
    return true;
}

// Builds both directions for one codec, rate and channel count. It returns false at the first
// failure and leaves what was already made for freeAudio. The procedures and the connection to the
// mixer come last, so that neither side can pull on half-made audio.
bool iaxline::SetupAudio(int codec, uint16_t rate, uint8_t channels)
{
    // 1. The line-side format.
    switch (uint32_t(codec)) {
    case conv::kFormatUlaw:
        lineCoding = SampleCoding::Ulaw;
        break;
    case conv::kFormatAlaw:
        lineCoding = SampleCoding::Alaw;
        break;
    case conv::kFormatSlinear:
        lineCoding = SampleCoding::Slinear;
        break;
    case conv::kFormatAac:
        // A bit rate of 0 means that the coder tables have no entry for this pair of rate and
        // channels.
        if (conv::aacBitRate(rate, channels) == 0 || channels < 1 || channels > 2) {
            ServerLoger.MakeEntry("iaxline: no AAC bit rate for " + ustr(rate) + " Hz, " + ustr(channels) +
                                  " channels");
            return false;
        }
        lineCoding = SampleCoding::Float;
        break;
    default:
        ServerLoger.MakeEntry("iaxline: unknown codec " + istr(codec));
        return false;
    }
    if (rate < 8000 || rate > 48000) {
        ServerLoger.MakeEntry("iaxline: line rate " + ustr(rate) + " out of range");
        return false;
    }
    const bool aac = uint32_t(codec) == conv::kFormatAac;
    m_lineRate = rate;
    // The channel count is taken from the line for AAC alone; the other codecs run as mono
    // whatever the record says.
    m_lineChannels = aac ? channels : 1;
    // Bytes of one sample in one channel. The channels sit in separate buffers, so the frame and
    // packet sizes below are not multiplied by the channel count.
    const uint32_t bytes = codingBytes(lineCoding);
    iaxAudioFormat = AudioStreamBasicDescription{};
    iaxAudioFormat.mSampleRate = rate;
    iaxAudioFormat.mFormatID = lineCoding == SampleCoding::Ulaw   ? kAudioFormatULaw
                               : lineCoding == SampleCoding::Alaw ? kAudioFormatALaw
                                                                  : kAudioFormatLinearPCM;
    iaxAudioFormat.mFormatFlags = lineCoding == SampleCoding::Slinear
                                      ? kAudioFormatFlagIsSignedInteger | kAudioFormatFlagIsPacked
                                  : aac ? mixerInputFormat.mFormatFlags
                                        : 0;
    iaxAudioFormat.mBitsPerChannel = bytes * 8;
    iaxAudioFormat.mChannelsPerFrame = m_lineChannels;
    iaxAudioFormat.mBytesPerFrame = bytes;
    iaxAudioFormat.mFramesPerPacket = 1;
    iaxAudioFormat.mBytesPerPacket = bytes;

    // The largest number of frames the feed path renders in one go. IAXFeedGetBuffer works out the
    // same figure as its limit, so the two have to change together.
    const uint32_t feedFrames = std::max<uint32_t>(coreBufferSize, 1024);
    // 2. The feed converter: the feed chain at the mixer rate into line samples.
    if (!feedConverterUnit.open(SampleCoding::Float, m_lineChannels, coreRate, lineCoding, m_lineChannels,
                                rate, nullptr, kFeedChunkFrames, feedFrames, &iaxline::IAXFeedCallBack, this,
                                LineResampler::Speed::Fixed))
        return false;
    // 3. The feed chain.
    delete auFeed;
    // Nulled before the allocation, so that a throw leaves no stale pointer for the destructor to
    // delete a second time.
    auFeed = nullptr;
    try {
        auFeed = new AUManager(this, 1, &iaxline::AUChainFeedSource, floatFormat(coreRate, m_lineChannels),
                               2 * feedFrames);
    } catch (const std::bad_alloc&) {
        return false;
    }
    // 4, 5. The source converter with its playback speed: mono goes to both sides.
    const int32_t map[2] = {0, int32_t(std::min<uint32_t>(1, m_lineChannels - 1))};
    // Line frames that make up one mixer buffer, rounded up: 512 mixer frames at 44100 Hz with a
    // line at 8000 Hz give 92.9, so 93. Small results are raised to 16.
    const uint32_t pull =
        std::max<uint32_t>(16, uint32_t(std::ceil(coreBufferSize * double(rate) / coreRate)));
    // The speed starts at 0 cents, the line's nominal rate. ReadSourceBuffer moves it from there
    // during playout.
    if (!FormatConverter.open(lineCoding, m_lineChannels, rate, SampleCoding::Float, 2, coreRate, map, pull,
                              2 * coreBufferSize, &iaxline::ReadSourceBuffer, this) ||
        !FormatConverter.setPlaybackCents(0))
        return false;
    // 6. The pull-ahead worker.
    if (multiProcessor && !deferredRender.open(2, 2 * coreBufferSize, &iaxline::deferredSource, this))
        return false;
    // 7, 11. The coders and the aux streams of an AAC call.
    if (aac && !setupAac(rate, uint8_t(m_lineChannels), feedFrames))
        return false;
    // 8. Buffers.
    feedReadBufferList = allocateAudioBufferList(feedFrames, m_lineChannels, 4, &feedReadBufferSize);
    sourceWriteBufferList =
        allocateAudioBufferList(kSourceWriteFrames, m_lineChannels, 4, &sourceWriteBufferSize);
    if (!feedReadBufferList || !sourceWriteBufferList)
        return false;
    // 9. Rings.
    sourceRingBuffer = new (std::nothrow) AudioRingBuffer;
    feedMinusRingBuffer = new (std::nothrow) AudioRingBuffer;
    SideToneRingBuffer = new (std::nothrow) AudioRingBuffer;
    // The source ring holds 10 seconds in the line's own coding, hence `bytes` as its sample size.
    // The other two hold floats at the mixer rate: half a second of own output and 11 seconds of
    // side tone. The null tests come first, so Allocate is not called on a ring that could not be
    // made.
    if (!sourceRingBuffer || !feedMinusRingBuffer || !SideToneRingBuffer ||
        !sourceRingBuffer->Allocate(int(m_lineChannels), bytes, 10 * rate) ||
        !feedMinusRingBuffer->Allocate(int(m_lineChannels), 4, uint32_t(0.5 * coreRate)) ||
        !SideToneRingBuffer->Allocate(int(m_lineChannels), 4, uint32_t(11 * coreRate)))
        return false;
    // 10. The line's procedures (the caller holds iaxMutex).
    if (lineNum >= 0 && lineNum < lineCount) {
        // Entered when the rings, buffers and coders exist, because the procedures use them
        // without further setup. The aux pair is set for AAC calls alone.
        iaxlines[lineNum].audioRXproc = &iaxline::FillSourceBuffer;
        iaxlines[lineNum].audioTXproc = &iaxline::IAXFeedGetBuffer;
        if (aac) {
            iaxlines[lineNum].aux_audioRXproc = &iaxline::aux_FillSourceBuffer;
            iaxlines[lineNum].aux_audioTXproc = &iaxline::aux_IAXFeedGetBuffer;
        }
    }
    // 12. Ready for the mixer.
    requestConnection();
    return true;
}

// Adds what an AAC call needs: coders for the main stream, and a second, smaller set of
// converters, worker, coders and ring for the aux streams. After false the parts already made stay
// in their fields until freeAudio.
bool iaxline::setupAac(uint16_t rate, uint8_t channels, uint32_t feedFrames)
{
    // The main stream's coders.
    feedCoder = new (std::nothrow) AacEncoder;
    fillDecoder = new (std::nothrow) AacDecoder;
    if (!feedCoder || !fillDecoder || !feedCoder->open(rate, channels, conv::aacBitRate(rate, channels)) ||
        !fillDecoder->open(rate, channels)) {
        ServerLoger.MakeEntry("iaxline: the AAC coders could not be opened");
        return false;
    }
    // Room for the encoder's largest packet, and at least 1024 bytes. encodePacket discards a
    // packet that exceeds this buffer instead of cutting it.
    const uint32_t packetBytes = uint32_t(std::max(1024, feedCoder->maxPacketBytes()));
    feedCompressedBufferList = allocateAudioBufferList(packetBytes, 1, 1, &feedCompressedBufferSize);
    if (!feedCompressedBufferList)
        return false;

    // The aux streams: talkback from the caller, the Cue bus back to it; 11025 Hz mono.
    aux_iaxAudioFormat = floatFormat(conv::kAuxRate, conv::kAuxChannels);
    const uint32_t auxPull =
        std::max<uint32_t>(16, uint32_t(std::ceil(coreBufferSize * double(conv::kAuxRate) / coreRate)));
    const int32_t bothSides[2] = {0, 0};
    if (!aux_feedConverterUnit.open(SampleCoding::Float, 1, coreRate, SampleCoding::Float, 1, conv::kAuxRate,
                                    nullptr, kFeedChunkFrames, feedFrames, &iaxline::aux_IAXFeedCallBack,
                                    this, LineResampler::Speed::Fixed) ||
        !aux_FormatConverter.open(SampleCoding::Float, 1, conv::kAuxRate, SampleCoding::Float, 2, coreRate,
                                  bothSides, auxPull, 2 * coreBufferSize, &iaxline::aux_ReadSourceBuffer,
                                  this) ||
        !aux_FormatConverter.setPlaybackCents(0))
        return false;
    if (multiProcessor && !aux_deferredRender.open(2, 2 * coreBufferSize, &iaxline::aux_deferredSource, this))
        return false;
    aux_feedCoder = new (std::nothrow) AacEncoder;
    aux_fillDecoder = new (std::nothrow) AacDecoder;
    if (!aux_feedCoder || !aux_fillDecoder ||
        !aux_feedCoder->open(conv::kAuxRate, conv::kAuxChannels, conv::kAuxBitRate) ||
        !aux_fillDecoder->open(conv::kAuxRate, conv::kAuxChannels)) {
        ServerLoger.MakeEntry("iaxline: the AAC coders could not be opened");
        return false;
    }
    const uint32_t auxPacketBytes = uint32_t(std::max(1024, aux_feedCoder->maxPacketBytes()));
    aux_feedCompressedBufferList =
        allocateAudioBufferList(auxPacketBytes, 1, 1, &aux_feedCompressedBufferSize);
    aux_feedReadBufferList = allocateAudioBufferList(feedFrames, 1, 4, &aux_feedReadBufferSize);
    aux_sourceWriteBufferList = allocateAudioBufferList(kSourceWriteFrames, 1, 4, &aux_sourceWriteBufferSize);
    aux_sourceRingBuffer = new (std::nothrow) AudioRingBuffer;
    return aux_feedCompressedBufferList && aux_feedReadBufferList && aux_sourceWriteBufferList &&
           aux_sourceRingBuffer && aux_sourceRingBuffer->Allocate(1, 4, 10 * conv::kAuxRate);
}

// Bus 0 is the chain from the line to the mixer, bus 1 the feed chain back to the line. Other
// numbers give null, as does a chain that was not made.
AUManager* iaxline::getAUManager(uint8_t bus)
{
    return bus == 0 ? auChain : bus == 1 ? auFeed : nullptr;
}

// Playing starts from position 0, because the position is derived from outSampCount.
void iaxline::start()
{
    outSampCount = 0;
    status.fetch_and(~uint32_t(status_finished));
    status.fetch_or(status_playing);
    // A start counts as played, and goes into the program log, when the player is on Main and not
    // on Cue. On Cue it would be heard there alone, since renderIntoMixer lets Cue override the
    // other buses.
    if ((bus_assignment & bus_main) && !(bus_assignment & bus_cue)) {
        status.fetch_or(status_hasPlayed);
        ProgramLoger.UIDEntry(UID, 0, 1);
    }
    sendStatusNotice();
    sendFloatNotice(notice_position, 0.0f);
    duration = std::strtof(GetMetaData(UID, "Duration").c_str(), nullptr);
    // The first test is true for NaN, the one value that differs from itself. A duration of 0
    // means no end, as bookkeeping checks for the end only above 0.
    if (!(duration == duration) || duration < 0)
        duration = 0;
}

// A segout of -1 lies before any position, so the segue thread starts the next player on waking if
// one is set. The start is left to that thread because stop is also called from within the render.
void iaxline::stop()
{
    status.fetch_and(~uint32_t(status_playing | status_logged));
    segout = -1;
    m_segSignal.store(1);
    segSemaphore.notify_all();
    if (m_announced) // a player whose load failed stops unheard
        sendStatusNotice();
}

// ---- Mixer cycle

OSStatus iaxline::renderIntoMixer(void*, uint32_t* busMask, AudioUnitRenderActionFlags* flags,
                                  const AudioTimeStamp* timeStamp, uint32_t frames, AudioBufferList* buffers,
                                  uint8_t* pass)
{
    // `pass` goes both ways: on a main pass it is set to 1 when the talkback is to follow, and the
    // talkback pass sets it back to 0.
    if (*pass == 1) {
        // The talkback of an AAC call: into Cue while it carries sound.
        *pass = 0;
        const OSStatus s = aux_deferredRender.isOpen()    ? aux_deferredRender.render(flags, frames, buffers)
                           : aux_FormatConverter.isOpen() ? aux_FormatConverter.render(buffers, frames)
                                                          : -1;
        if (s == noErr && !(*flags & kAudioUnitRenderAction_OutputIsSilence)) {
            const double outRate =
                mixerOutputFormat.mSampleRate > 0 ? mixerOutputFormat.mSampleRate : coreRate;
            // The held peak fades by 2 per second. With 480 frames at 48000 Hz it loses 2 percent
            // in a cycle, so it takes about 2.3 seconds to fall from 1.0 to the threshold of 0.01.
            // Short pauses in the talkback therefore do not take it off the Cue bus.
            const float decay = float(std::min(0.9, 2.0 * frames / outRate));
            aux_source_pk *= 1.0f - decay;
            for (uint32_t c = 0; c < std::min<uint32_t>(2, buffers->mNumberBuffers); ++c) {
                const float* d = ablChannel(buffers, c);
                for (uint32_t i = 0; i < frames; ++i) {
                    // The first sample above the held value is taken and the scan of this channel
                    // ends. The value serves the threshold test below and is not an exact peak.
                    if (d[i] > aux_source_pk) {
                        aux_source_pk = d[i];
                        break;
                    }
                }
            }
            if (aux_source_pk > 0.01f) {
                *busMask = bus_cue;
                status.fetch_or(status_talkback);
                return noErr;
            }
        }
        *flags |= kAudioUnitRenderAction_OutputIsSilence;
        *busMask = 0;
        // Silence and a failed render end the same way: an empty bus mask and no error, so a
        // missing talkback does not count as a failure of the player.
        status.fetch_and(~uint32_t(status_talkback));
        return noErr;
    }
    *pass = (*pass == 0 && auxEnabled) ? 1 : 0;
    // The mixer renders the connected players in turn and lets none go within a cycle. While this line
    // renders, the next player's buffers are asked for (when it is a line) and the own state of the one
    // after it: the look-ahead of the mixer's pass.
    int ahead = 0;
    // `n > 0` ends the loop at once for a player number of -1.
    for (int n = pNum + 1; n > 0 && n < kMaxPlayers && ahead < 2; ++n) {
        const QxPlayer* p = sourceList[n].connected.load(std::memory_order_relaxed);
        if (!p)
            continue;
        // Being equal to the table's entry shows that `p` is a line player, which makes the cast
        // valid without reading the object.
        if (p == g_linePlayers[n].load(std::memory_order_relaxed)) {
            const auto* line = static_cast<const iaxline*>(p);
            if (ahead == 0)
                line->prefetchRenderBuffers();
            else
                line->prefetchRenderState();
        }
        // Players of other kinds count too: they take a turn in the mixer even though nothing is
        // fetched for them.
        ++ahead;
    }
    float gain = volume;
    const float pan = std::clamp(balance, -1.0f, 1.0f);
    uint32_t mask = bus_assignment;
    // Cue overrides the other buses and plays at full gain, so the volume does not affect it. The
    // balance still applies.
    if (mask & bus_cue) {
        mask = bus_cue;
        gain = 1.0f;
    }
    *busMask = mask;
    const uint32_t feedBus = FeedBus & 0xFFFFFF;
    // Whether the player is heard on the bus that its own feed is taken from. The test against 32
    // keeps the shift within the mask's width.
    const bool ownFeed = feedBus < 32 && (mask & (1u << feedBus));
    const int64_t at = wholeFrames(timeStamp->mSampleTime);
    const uint32_t channels = std::min<uint32_t>(2, buffers->mNumberBuffers);
    // The player adds nothing to its feed bus here, so silence is stored as its own output and the
    // feed subtracts nothing for this span. The buffers serve as scratch space before the real
    // render fills them.
    if (!ownFeed && feedMinusRingBuffer) {
        zeroList(buffers, frames * 4);
        storeOwnOutput(buffers, frames, at);
    }

    OSStatus result;
    if (deferredRender.isOpen()) {
        result = deferredRender.render(flags, frames, buffers);
    } else {
        renderRecord record{this, &iaxline::AUChainSource, kChainSlots, 0, auChain};
        result = AUManager::renderAUSlot(&record, flags, timeStamp, 0, frames, buffers);
    }
    const bool silent = result != noErr || (*flags & kAudioUnitRenderAction_OutputIsSilence);
    for (uint32_t c = 0; c < channels; ++c) {
        float* d = ablChannel(buffers, c);
        float sum = 0;
        float peak = 0;
        if (silent) {
            // The samples are cleared here because storeOwnOutput reads them afterwards; otherwise
            // the silence flag or the error already tells the mixer.
            if (ownFeed)
                std::memset(d, 0, frames * 4);
        } else {
            // The squares of the two gains add up to 2 whatever the balance, so the power stays
            // level: 0 gives 1.0 on both sides, 0.5 gives 0.707 left and 1.225 right, and 1 gives
            // 0 and 1.414.
            const float g = gain * std::sqrt(c == 0 ? 1.0f - pan : 1.0f + pan);
            scaleAndMeasure(d, frames, g, sum, peak);
        }
        // Both meters hold squared levels. With 512 frames the average keeps about 0.949 of its
        // old value and the peak about 0.990, and a silent cycle adds nothing, so both run down.
        vuAvr[c] = 0.0001f * sum + (1.0f - 0.0001f * float(frames)) * vuAvr[c];
        vuPeak[c] = std::max((1.0f - 0.00002f * float(frames)) * vuPeak[c], peak);
    }
    // Stored after gain and balance, because the feed has to subtract exactly what the bus
    // received from this player.
    if (ownFeed && feedMinusRingBuffer)
        storeOwnOutput(buffers, frames, at);
    return result;
}

// `at` is the mixer's sample time. AUChainFeedSource reads the bus and this ring at one common
// time, so the two have to be filed under the same clock.
void iaxline::storeOwnOutput(AudioBufferList* out, uint32_t frames, int64_t at)
{
    // A mono line's feed is the bus's two channels summed, so its own share is its two channels summed:
    // half the bytes for the feed pump to read back.
    if (m_lineChannels == 1)
        feedMinusRingBuffer->StoreSum(out, frames, at);
    else
        feedMinusRingBuffer->Store(out, frames, at);
}

// Source of the pull-ahead worker. It runs ahead of the mixer and has no time stamp from it, so
// the frames are numbered by a count of its own, which moves on even when the render fails.
OSStatus iaxline::deferredSource(void* context, AudioUnitRenderActionFlags* flags, uint32_t frames,
                                 AudioBufferList* out)
{
    auto* self = static_cast<iaxline*>(context);
    renderRecord record{self, &iaxline::AUChainSource, kChainSlots, 0, self->auChain};
    AudioTimeStamp ts;
    ts.mSampleTime = self->m_deferredTime;
    ts.mFlags = kAudioTimeStampSampleTimeValid;
    self->m_deferredTime += frames;
    return AUManager::renderAUSlot(&record, flags, &ts, 0, frames, out);
}

// The talkback has no effects chain, so the worker takes it straight from the converter. An error
// is also marked as silence.
OSStatus iaxline::aux_deferredSource(void* context, AudioUnitRenderActionFlags* flags, uint32_t frames,
                                     AudioBufferList* out)
{
    auto* self = static_cast<iaxline*>(context);
    const OSStatus s = self->aux_FormatConverter.render(out, frames);
    if (s != noErr)
        *flags |= kAudioUnitRenderAction_OutputIsSilence;
    return s;
}

// The start of the player's effects chain. The converter calls ReadSourceBuffer for its input, so
// an underrun there comes back here as an error and goes up the chain marked as silence.
OSStatus iaxline::AUChainSource(void* inRefCon, AudioUnitRenderActionFlags* flags, const AudioTimeStamp*,
                                uint32_t, uint32_t frames, AudioBufferList* buffers)
{
    auto* self = static_cast<iaxline*>(static_cast<renderRecord*>(inRefCon)->parent);
    const OSStatus s = self->FormatConverter.render(buffers, frames);
    if (s != noErr)
        *flags |= kAudioUnitRenderAction_OutputIsSilence;
    return s;
}

// ---- Receive

namespace {

// Steps 3 to 5 of a receive: the frames in the list go into the ring behind what came before.
int storeReceived(AudioRingBuffer* ring, AudioBufferList* list, uint32_t frames,
                  std::atomic<double>& firstWriteTime, std::atomic<double>& writeTimeOut,
                  uint32_t& inbufferFrames)
{
    // Only the receiving thread writes the times; the render reads the first one once the frames are in
    // the ring (release, acquire).
    const bool first = firstWriteTime.load(std::memory_order_relaxed) < 0;
    // The stream has its own time line, which counts line frames from 0. Packets are laid end to
    // end whatever their arrival time: three of 160 frames go to 0, 160 and 320.
    double writeTime;
    if (first) {
        writeTime = 0;
        inbufferFrames = frames;
    } else {
        writeTime = writeTimeOut.load(std::memory_order_relaxed);
    }
    const AudioRingBufferError e = ring->Store(list, frames, wholeFrames(writeTime));
    // The packet had set the sizes to its own length; the receive list gets its full size back for
    // the next one.
    for (uint32_t c = 0; c < list->mNumberBuffers; ++c)
        list->mBuffers[c].mDataByteSize = kSourceWriteFrames * 4;
    // After a failed store the times stay as they were, so the next packet takes the same place
    // and no hole opens in the stream.
    if (e != kAudioRingBufferError_OK)
        return -1;
    writeTimeOut.store(writeTime + frames, std::memory_order_release);
    if (first)
        firstWriteTime.store(0, std::memory_order_release);
    return 0;
}

} // namespace

// Decodes one packet into the list as float samples and returns the frames per channel. The result
// is 0 for an empty packet or a decoding error, even if some frames had already been written.
uint32_t iaxline::decodePacket(AacDecoder* decoder, const uint8_t* data, int length, AudioBufferList* list)
{
    if (!decoder || !data || length <= 0)
        return 0;
    uint32_t got = 0;
    auto sink = [&](const float* const* planes, int channels, int frames) {
        // The decoder may deliver a packet in pieces. `got` is where the next piece goes, and
        // anything beyond one packet's length is cut off.
        const uint32_t n = std::min<uint32_t>(uint32_t(frames), uint32_t(conv::kAacFramesPerPacket) - got);
        for (uint32_t c = 0; c < list->mNumberBuffers; ++c) {
            // A list with more channels than the decoded audio gets the last decoded channel
            // again: with mono, channel 1 also reads plane 0.
            const float* from = planes[std::min<int>(int(c), channels - 1)];
            std::memcpy(ablChannel(list, c) + got, from, n * 4);
        }
        got += n;
    };
    if (decoder->decode(data, size_t(length), sink) < 0)
        return 0;
    for (uint32_t c = 0; c < list->mNumberBuffers; ++c)
        list->mBuffers[c].mDataByteSize = got * 4;
    return got;
}

int iaxline::FillSourceBuffer(iaxline* self, const uint8_t* data, int length)
{
    if (!self || !self->sourceRingBuffer || !self->sourceWriteBufferList || length < 0 ||
        (!data && length > 0))
        return -1;
    AudioBufferList* list = self->sourceWriteBufferList;
    uint32_t frames;
    if (self->fillDecoder) {
        frames = decodePacket(self->fillDecoder, data, length, list);
        if (frames == 0)
            return -1;
    } else {
        const uint32_t bytes = self->iaxAudioFormat.mBytesPerPacket;
        if (bytes == 0)
            return -1;
        // Whole samples count and a remainder is ignored: 321 bytes of 2-byte samples make 160
        // frames. A packet too short for one sample stores nothing and still returns 0.
        frames = uint32_t(length) / bytes;
        if (frames > kSourceWriteFrames)
            return -1;
        if (frames == 0)
            return 0;
        if (list->mNumberBuffers == 1) {
            // One channel: straight from the packet into the ring.
            AudioBufferList packet;
            packet.mNumberBuffers = 1;
            packet.mBuffers[0].mNumberChannels = 1;
            packet.mBuffers[0].mDataByteSize = frames * bytes;
            packet.mBuffers[0].mData = const_cast<uint8_t*>(data);
            return storeReceived(self->sourceRingBuffer, &packet, frames, self->FirstSourceWriteTime,
                                 self->SourceWriteTime, self->inbufferSizeFrames);
        }
        for (uint32_t c = 0; c < list->mNumberBuffers; ++c) {
            std::memcpy(list->mBuffers[c].mData, data, frames * bytes);
            list->mBuffers[c].mDataByteSize = frames * bytes;
        }
    }
    return storeReceived(self->sourceRingBuffer, list, frames, self->FirstSourceWriteTime,
                         self->SourceWriteTime, self->inbufferSizeFrames);
}

// The talkback counterpart of FillSourceBuffer. It is always AAC, so an empty packet gives -1 here
// where a PCM packet gives 0.
int iaxline::aux_FillSourceBuffer(iaxline* self, const uint8_t* data, int length)
{
    if (!self || !self->aux_fillDecoder || !self->aux_sourceRingBuffer || !self->aux_sourceWriteBufferList)
        return -1;
    const uint32_t frames =
        decodePacket(self->aux_fillDecoder, data, length, self->aux_sourceWriteBufferList);
    if (frames == 0)
        return -1;
    return storeReceived(self->aux_sourceRingBuffer, self->aux_sourceWriteBufferList, frames,
                         self->aux_FirstSourceWriteTime, self->aux_SourceWriteTime,
                         self->aux_inbufferSizeFrames);
}

// ---- Adaptive playout

OSStatus iaxline::ReadSourceBuffer(void* context, int64_t inputTime, uint32_t frames, AudioBufferList* out)
{
    // Called by FormatConverter when it needs line samples. The ring position is the converter's
    // input time less IOOffset, and the latency control works by moving that offset or by changing
    // the converter's speed. Each failure clears the output first.
    auto* self = static_cast<iaxline*>(context);
    const uint32_t bytes = self->iaxAudioFormat.mBytesPerFrame;
    auto fail = [&] {
        zeroList(out, frames * bytes);
        return OSStatus(-1);
    };
    const double rate = self->m_lineRate;
    int64_t start = 0;
    int64_t end = 0;
    const double firstWrite = self->FirstSourceWriteTime.load(std::memory_order_acquire);
    if (firstWrite < 0 || self->sourceRingBuffer->GetTimeBounds(start, end) != kAudioRingBufferError_OK)
        return fail();
    const double stamp = double(inputTime);
    // The first call in a stream sets the starting latencies. At 8000 Hz the target is 1600
    // frames, with 2000 and 1200 as the first maximum and minimum.
    if (self->FirstSourceReadTime.load(std::memory_order_relaxed) < 0) {
        self->TargetLatency = 0.2 * rate;
        self->MaxLatency = 1.25 * self->TargetLatency;
        self->MinLatency = 0.75 * self->TargetLatency;
        // Playout begins when more than the target lies in the ring; until then the caller hears
        // nothing and this block runs again. The offset puts the first read on the first packet:
        // input time 5000 and first write 0 give an offset of 5000 and read position 0.
        if (double(end) - firstWrite > self->TargetLatency) {
            self->FirstSourceReadTime.store(stamp, std::memory_order_release);
            self->IOOffset = stamp - firstWrite;
            self->errAcc = 0;
            self->pullSizeFrames = frames;
        } else {
            return fail();
        }
    }
    // Weight of one read in averages that span about a minute: 80 frames at 8000 Hz weigh 1/6000.
    const double a = double(frames) / (60.0 * rate);
    self->avrFactor = float(a);
    // Frames that will be left in the ring after this read. The minimum follows a lower fill at
    // once and a higher one slowly, and the maximum does the reverse, so their difference shows
    // how far the arrival of packets has swung lately.
    const double fill = std::max(0.0, double(end) - (stamp + frames - self->IOOffset));
    if (fill < self->MinLatency)
        self->MinLatency = fill;
    else
        self->MinLatency = a * fill + (1 - a) * self->MinLatency;
    if (fill > self->MaxLatency)
        self->MaxLatency = fill;
    else
        self->MaxLatency = a * fill + (1 - a) * self->MaxLatency;
    // The target drifts toward twice that swing, so a steady swing of 400 frames leads to 800. The
    // clamp below keeps it between two reads and two seconds.
    self->TargetLatency = 2 * (a * (self->MaxLatency - self->MinLatency)) + (1 - a) * self->TargetLatency;
    self->TargetLatency = std::clamp(self->TargetLatency, 2.0 * frames, 2.0 * rate);
    double error = fill - self->TargetLatency;
    // With more than twice the target in the ring, trimming the speed would take too long, so the
    // surplus is skipped. A fill of 3500 with a target of 1600 moves the read point 1900 frames
    // ahead.
    if (error > self->TargetLatency) {
        self->IOOffset -= error;
    } else {
        // Smaller errors are corrected by speed, in proportion to the error plus a slowly growing
        // sum of past ones. With pulls of 80 frames, 80 too many ask for about 1 cent. The limit
        // of 100 cents, a semitone, bounds the change in pitch.
        error /= double(self->pullSizeFrames ? self->pullSizeFrames : frames);
        self->errAcc += 0.002 * error;
        const float cents = std::clamp(float(self->errAcc + error), -100.0f, 100.0f);
        if (!self->FormatConverter.setPlaybackCents(cents))
            return fail();
    }
    // Tested after the latency control, which therefore keeps up while the player neither plays
    // nor cues.
    const uint32_t st = self->status.load(std::memory_order_relaxed);
    if (!(st & (status_playing | status_cueing)))
        return fail();
    const int64_t readAt = wholeFrames(stamp - self->IOOffset);
    if (readAt + int64_t(frames) > end) {
        // Underrun: the read point stays where it is until the caller's audio catches up.
        self->IOOffset += frames;
        return fail();
    }
    if (self->sourceRingBuffer->Fetch(out, frames, readAt) != kAudioRingBufferError_OK)
        return fail();
    // Cueing lets the audio through but leaves position, fade and segue untouched.
    if (st & status_cueing)
        return noErr;
    self->bookkeeping(frames);
    return noErr;
}

// Playout control for the talkback. It borrows the main stream's target instead of measuring its
// own, which keeps the two about equally late. The player's status is not looked at, so talkback
// is heard while the player is stopped.
OSStatus iaxline::aux_ReadSourceBuffer(void* context, int64_t inputTime, uint32_t frames,
                                       AudioBufferList* out)
{
    auto* self = static_cast<iaxline*>(context);
    auto fail = [&] {
        zeroList(out, frames * 4);
        return OSStatus(-1);
    };
    const double auxRate = conv::kAuxRate;
    int64_t start = 0;
    int64_t end = 0;
    const double firstWrite = self->aux_FirstSourceWriteTime.load(std::memory_order_acquire);
    if (firstWrite < 0 || !self->aux_sourceRingBuffer ||
        self->aux_sourceRingBuffer->GetTimeBounds(start, end) != kAudioRingBufferError_OK)
        return fail();
    // The main stream's latency, at the aux rate; before the main stream plays, its first target.
    const double mainTarget = self->TargetLatency > 0 ? self->TargetLatency : 0.2 * self->m_lineRate;
    // The same delay in frames of the aux rate: 8820 frames at 44100 Hz are 0.2 seconds, which is
    // 2205 at 11025 Hz.
    const double target = mainTarget * auxRate / self->m_lineRate;
    const double stamp = double(inputTime);
    if (self->aux_FirstSourceReadTime < 0) {
        if (double(end) - firstWrite <= target)
            return fail();
        self->aux_FirstSourceReadTime = stamp;
        self->aux_IOOffset = self->aux_FirstSourceReadTime - firstWrite;
        self->aux_errAcc = 0;
        self->aux_pullSizeFrames = frames;
    }
    const double fill = std::max(0.0, double(end) - (stamp + frames - self->aux_IOOffset));
    double error = fill - target;
    if (error > target) {
        self->aux_IOOffset -= error;
    } else {
        error /= double(self->aux_pullSizeFrames ? self->aux_pullSizeFrames : frames);
        self->aux_errAcc += 0.002 * error;
        const float cents = std::clamp(float(self->aux_errAcc + error), -100.0f, 100.0f);
        if (!self->aux_FormatConverter.setPlaybackCents(cents))
            return fail();
    }
    const int64_t readAt = wholeFrames(stamp - self->aux_IOOffset);
    if (readAt + int64_t(frames) > end) {
        self->aux_IOOffset += frames;
        return fail();
    }
    if (self->aux_sourceRingBuffer->Fetch(out, frames, readAt) != kAudioRingBufferError_OK)
        return fail();
    return noErr;
}

// Runs in the render after line frames were read. Time is counted in frames delivered and not by
// the clock, so the position stands still during an underrun.
void iaxline::bookkeeping(uint32_t lineFrames)
{
    outSampCount += lineFrames;
    float at = float(double(outSampCount) / m_lineRate);
    position.store(at, std::memory_order_relaxed);
    if (duration > 0 && at > duration) {
        status.fetch_or(status_finished);
        stop();
        at = 0;
        position.store(at, std::memory_order_relaxed);
    }
    // fadeTime is wall-clock time, fade a position in seconds. When the clock passes it and a next
    // player is set, the fade begins at the current position.
    if (fadeTime > 0 && double(std::time(nullptr)) > fadeTime && next.load(std::memory_order_relaxed) >= 0) {
        fade = at;
        fadeTime = 0;
    }
    // Each read takes 0.002 off the volume, so a fade from 1.0 lasts about 500 reads. segout is
    // set to the start of the fade, which lets the next player begin while this one is still going
    // down.
    if (fade > 0 && at >= fade) {
        segout.store(fade);
        const float v = volume - 0.002f;
        if (v < 0.002f) {
            status.fetch_or(status_finished);
            fade = 0;
            fadeTime = 0;
            volChange(0);
            stop();
        } else {
            volChange(v);
        }
    }
    // The render just wakes the segue thread, which takes the player locks and does the start, so
    // the mixer does not wait for either.
    const float out = segout.load(std::memory_order_relaxed);
    if (out != 0 && at >= out && next.load(std::memory_order_relaxed) >= 0) {
        m_segSignal.store(1);
        segSemaphore.notify_all();
    }
}

// ---- Segue

void iaxline::checkSegueInThread()
{
    for (;;) {
        const int self = pNum;
        // Both this player's lock and the next one's are held during the start. If a lock is not
        // obtained, the segue stays pending and is tried again at the next wake-up.
        if (self >= 0 && self < kMaxPlayers && pLocks[self].readLock(false)) {
            int32_t n = next.load();
            const float out = segout.load();
            if (out != 0 && position.load() >= out && n >= 0 && n < kMaxPlayers) {
                if (pLocks[n].readLock(false)) {
                    // The segue is this thread's once it takes `next`: a wake-up that finds it taken (or
                    // changed meanwhile) starts nothing, so the next player starts once.
                    if (next.compare_exchange_strong(n, -1)) {
                        segout.store(0);
                        if (pList[n])
                            pList[n]->start();
                    }
                    pLocks[n].readUnlock();
                }
            }
            pLocks[self].readUnlock();
        }
        {
            std::unique_lock<std::mutex> g(segMutex);
            // The wait ends on its own after 10 seconds at the latest, so a pending segue is
            // looked at again without a signal.
            const auto wait =
                std::min<std::chrono::nanoseconds>(hostInterval(10.0), std::chrono::seconds(10));
            segSemaphore.wait_for(g, wait, [this] { return m_segSignal.load() != 0 || quit.load() != 0; });
            // Cleared before the next look at position and segout, so a signal that arrives during
            // that look is kept for the wait after it.
            m_segSignal.store(0);
        }
        if (quit.load())
            return;
    }
}

// ---- Feed

OSStatus iaxline::AUChainFeedSource(void* inRefCon, AudioUnitRenderActionFlags* flags, const AudioTimeStamp*,
                                    uint32_t, uint32_t frames, AudioBufferList* buffers)
{
    // Makes what the caller hears: the feed bus less this player's own share, so that the caller
    // does not get their own voice back. A side tone takes the place of that mix while it lasts,
    // and feedVol applies to both.
    auto* self = static_cast<iaxline*>(static_cast<renderRecord*>(inRefCon)->parent);
    auto fail = [&] {
        *flags |= kAudioUnitRenderAction_OutputIsSilence;
        zeroList(buffers, frames * 4);
        return OSStatus(-1);
    };
    uint32_t b = self->FeedBus;
    if ((b & kFeedBusFlag) && (busUse.load(std::memory_order_relaxed) & bus_cue))
        b = 1;
    b &= 0xFFFFFF;
    if (b >= uint32_t(kBusCount) || !BusRing || buffers->mNumberBuffers == 0)
        return fail();
    const double master = masterOutputTime();
    // A first read or a feed more than a second behind starts again one read before the master
    // time. Otherwise reads follow each other without a gap.
    if (self->NextFeedReadTime < 0 || master > self->NextFeedReadTime + coreRate)
        self->NextFeedReadTime = master - frames;
    const int64_t at = wholeFrames(self->NextFeedReadTime);
    const bool mono = buffers->mNumberBuffers == 1;
    // The bus ring keeps the buses as channel pairs, so bus 3 is in channels 6 and 7.
    const int32_t busMap[2] = {int32_t(2 * b), int32_t(2 * b + 1)};
    const int32_t secondMap[1] = {int32_t(2 * b + 1)};
    // The own output: a mono line's ring holds its two channels summed, a stereo line's both.
    const int32_t ownMap[2] = {0, 1};
    if (BusRing->Fetch(buffers, frames, at, 0, busMap) != kAudioRingBufferError_OK)
        return fail();
    // A mono line gets the sum of the pair. Its own output was stored as the same kind of sum,
    // which is why the subtraction below fits.
    if (mono && BusRing->FetchAdd(buffers, frames, at, 0, secondMap) != kAudioRingBufferError_OK)
        return fail();
    if (self->feedMinusRingBuffer->FetchSubtract(buffers, frames, at, 0, ownMap) != kAudioRingBufferError_OK)
        return fail();
    // The acquire pairs with the release in GenerateSideTone: once the flag is seen, the tone's
    // samples and its start position are visible too.
    if (self->playSideTone.load(std::memory_order_acquire)) {
        if (self->SideToneRingBuffer->Fetch(buffers, frames, wholeFrames(self->sidetonePos), 0, ownMap) ==
            kAudioRingBufferError_OK) {
            self->sidetonePos += frames;
        } else {
            // The tone is played out: the feed returns.
            self->playSideTone.store(0, std::memory_order_release);
            self->releaseSideToneGate();
        }
    }
    const float v = self->feedVol;
    for (uint32_t c = 0; c < buffers->mNumberBuffers; ++c) {
        float* d = ablChannel(buffers, c);
        for (uint32_t i = 0; i < frames; ++i)
            d[i] *= v;
    }
    // Moves on after success only, so a failed span is asked for again by the next read.
    self->NextFeedReadTime += frames;
    return noErr;
}

// Fetches the player object itself, where the pointers to its buffers are kept. The mixer pass
// does this for the player two turns ahead, so that prefetchRenderBuffers can read those pointers
// quickly one turn later. These calls are hints and change no result.
void iaxline::prefetchRenderState() const
{
    prefetchLines(this); // the player's own fields
    prefetchLines(&iaxAudioFormat);
    __builtin_prefetch(&TargetLatency, 1);
    FormatConverter.prefetchState();
}

void iaxline::prefetchRenderBuffers() const
{
    FormatConverter.prefetchBuffers();
    if (auChain)
        prefetchLines(auChain);
    if (sourceRingBuffer)
        __builtin_prefetch(sourceRingBuffer);
    // Asked for with write intent, since the render stores its own output there;
    // prefetchFeedBuffers asks for the same ring to read.
    if (feedMinusRingBuffer)
        __builtin_prefetch(feedMinusRingBuffer, 1);
}

// The counterpart of prefetchRenderState for the line's side. It covers the receive fields as well
// as the feed converter.
void iaxline::prefetchFeedState() const
{
    prefetchLines(this);
    prefetchLines(&iaxAudioFormat);
    __builtin_prefetch(&SourceWriteTime);
    __builtin_prefetch(&sourceWriteBufferList);
    feedConverterUnit.prefetchState();
}

void iaxline::prefetchFeedBuffers() const
{
    feedConverterUnit.prefetchBuffers();
    if (auFeed)
        prefetchLines(auFeed);
    if (feedMinusRingBuffer)
        __builtin_prefetch(feedMinusRingBuffer);
    if (feedReadBufferList)
        prefetchLines(feedReadBufferList); // the list and the start of its data
}

// Gives feedConverterUnit its input by running the feed chain, which starts in AUChainFeedSource.
// That source keeps its own read time, so the time stamp made here does not choose the place in
// the bus ring.
OSStatus iaxline::IAXFeedCallBack(void* context, int64_t inputTime, uint32_t frames, AudioBufferList* out)
{
    auto* self = static_cast<iaxline*>(context);
    if (!self->auFeed)
        return -1;
    renderRecord record{self, &iaxline::AUChainFeedSource, kChainSlots, 1, self->auFeed};
    AudioUnitRenderActionFlags flags = 0;
    AudioTimeStamp ts;
    ts.mSampleTime = double(inputTime);
    ts.mFlags = kAudioTimeStampSampleTimeValid;
    const OSStatus s = AUManager::renderAUSlot(&record, &flags, &ts, 0, frames, out);
    // The converter sees samples and no flags, so silence that is merely flagged has to become
    // real zeros.
    if (s == noErr && (flags & kAudioUnitRenderAction_OutputIsSilence))
        zeroList(out, frames * 4);
    return s;
}

// Input of the aux feed: the Cue bus, with no effects chain and nothing subtracted. The read time
// follows the same rules as the main feed but is kept apart, as the two streams are pulled
// separately.
OSStatus iaxline::aux_IAXFeedCallBack(void* context, int64_t, uint32_t frames, AudioBufferList* out)
{
    auto* self = static_cast<iaxline*>(context);
    auto fail = [&] {
        zeroList(out, frames * 4);
        return OSStatus(-1);
    };
    if (!BusRing || out->mNumberBuffers == 0)
        return fail();
    const double master = masterOutputTime();
    if (self->aux_NextFeedReadTime < 0 || master > self->aux_NextFeedReadTime + coreRate)
        self->aux_NextFeedReadTime = master - frames;
    const int64_t at = wholeFrames(self->aux_NextFeedReadTime);
    // The Cue bus (ring channels 2 and 3) summed to mono.
    const int32_t left[1] = {2};
    const int32_t right[1] = {3};
    if (BusRing->Fetch(out, frames, at, 0, left) != kAudioRingBufferError_OK ||
        BusRing->FetchAdd(out, frames, at, 0, right) != kAudioRingBufferError_OK)
        return fail();
    const float v = self->feedVol;
    float* d = ablChannel(out, 0);
    for (uint32_t i = 0; i < frames; ++i)
        d[i] *= v;
    self->aux_NextFeedReadTime += frames;
    return noErr;
}

// Returns the byte length of one packet placed in `packet`, or 0 when none is ready or something
// failed.
int iaxline::encodePacket(AacEncoder* coder, LineResampler& converter, AudioBufferList* frames,
                          AudioBufferList* packet, double& sampleCount, double nextReadTime)
{
    // The encoder keeps what it was given until a packet is whole; it is given what the bus ring holds,
    // up to the rest of one packet at a time, until a packet comes out.
    const uint32_t capacity = packet->mBuffers[0].mDataByteSize;
    const uint32_t room = frames->mBuffers[0].mDataByteSize / 4;
    const float* planes[8];
    const uint32_t channels = std::min<uint32_t>(8, frames->mNumberBuffers);
    for (uint32_t c = 0; c < channels; ++c)
        planes[c] = ablChannel(frames, c);
    int size = 0;
    int packets = 0;
    // A packet that does not fit is counted but given size 0, so the loop ends and the call
    // returns nothing to send.
    auto sink = [&](const uint8_t* data, int bytes) {
        ++packets;
        if (bytes > 0 && uint32_t(bytes) <= capacity) {
            std::memcpy(packet->mBuffers[0].mData, data, size_t(bytes));
            size = bytes;
        } else {
            size = 0;
        }
    };
    for (int guard = 0; guard < 8 && packets == 0; ++guard) {
        const uint32_t want = uint32_t(conv::kAacFramesPerPacket - coder->pendingFrames());
        // The least of what the packet lacks, what the buffer holds and what the bus can supply.
        // If a packet takes 1024 frames and 600 are pending, 424 are wanted; with 300 ready, 300
        // are rendered.
        const uint32_t n = std::min({want, room, feedFramesReady(nextReadTime, coder->sampleRate())});
        // Running out of bus audio is the normal way to end without a packet. The frames already
        // given to the coder count toward the next call.
        if (n == 0 || converter.render(frames, n) != noErr)
            return 0;
        sampleCount += n;
        if (coder->write(planes, int(n), sink) < 0)
            return 0;
    }
    // The buffers' sizes as allocated.
    for (uint32_t c = 0; c < frames->mNumberBuffers; ++c)
        frames->mBuffers[c].mDataByteSize = room * 4;
    // The buffer has room for one packet and a second would have overwritten it, so more than one
    // counts as none.
    return packets == 1 ? size : 0;
}

// The send procedure for the Cue return of an AAC call. The incoming `samples` is not used,
// because an AAC packet has a fixed number of frames.
const uint8_t* iaxline::aux_IAXFeedGetBuffer(iaxline* self, int* length, int* samples)
{
    *length = 0;
    *samples = 0;
    if (!self || !self->aux_feedCoder || !self->aux_feedReadBufferList || !self->aux_feedCompressedBufferList)
        return nullptr;
    const int size = encodePacket(self->aux_feedCoder, self->aux_feedConverterUnit,
                                  self->aux_feedReadBufferList, self->aux_feedCompressedBufferList,
                                  self->aux_FeedSampleCount, self->aux_NextFeedReadTime);
    if (size <= 0)
        return nullptr;
    *length = size;
    *samples = conv::kAacFramesPerPacket;
    return static_cast<const uint8_t*>(self->aux_feedCompressedBufferList->mBuffers[0].mData);
}

const uint8_t* iaxline::IAXFeedGetBuffer(iaxline* self, int* length, int* samples)
{
    *length = 0;
    // Saved before the output is cleared: for PCM the caller passes the wanted duration in mixer
    // frames here.
    const int requested = *samples;
    *samples = 0;
    if (self && self->feedCoder) {
        if (!self->feedReadBufferList || !self->feedCompressedBufferList)
            return nullptr;
        const int size =
            encodePacket(self->feedCoder, self->feedConverterUnit, self->feedReadBufferList,
                         self->feedCompressedBufferList, self->FeedSampleCount, self->NextFeedReadTime);
        if (size <= 0)
            return nullptr;
        *length = size;
        *samples = conv::kAacFramesPerPacket;
        return static_cast<const uint8_t*>(self->feedCompressedBufferList->mBuffers[0].mData);
    }
    if (!self || !self->feedReadBufferList || requested <= 0)
        return nullptr;
    const double mixerRate = mixerOutputFormat.mSampleRate > 0 ? mixerOutputFormat.mSampleRate : coreRate;
    // Converts the request to line frames: 960 mixer frames at 48000 Hz are 480 on a line at 24000
    // Hz. A fraction is dropped.
    const int frames = int(double(self->m_lineRate) / mixerRate * requested);
    const uint32_t capacity = std::max<uint32_t>(coreBufferSize, 1024);
    // When the bus holds too little for the whole request, nothing is rendered and the read
    // position stays, so the caller can ask again later instead of getting a short packet.
    if (frames <= 0 || uint32_t(frames) > capacity ||
        feedFramesReady(self->NextFeedReadTime, self->m_lineRate) < uint32_t(frames))
        return nullptr;
    if (self->feedConverterUnit.render(self->feedReadBufferList, uint32_t(frames)) != noErr)
        return nullptr;
    self->FeedSampleCount += frames;
    *samples = frames;
    *length = frames * int(self->iaxAudioFormat.mBytesPerPacket);
    return static_cast<const uint8_t*>(self->feedReadBufferList->mBuffers[0].mData);
}

// ---- Side tone

void iaxline::releaseSideToneGate()
{
    {
        // GenerateSideTone takes the gate, and it is given back here when the tone has played out
        // or could not be written. The flag changes under the mutex so that a waiting writer
        // cannot miss the notice.
        std::lock_guard<std::mutex> g(m_gateMutex);
        m_gateTaken = false;
    }
    m_gateCond.notify_all();
}

// Queues a sine tone that the feed then plays in place of the bus. It may block until an earlier
// tone has ended, so it does not belong on an audio thread. False means that nothing will play.
bool iaxline::GenerateSideTone(double rate, double seconds, double frequency, float amplitude)
{
    if (!SideToneRingBuffer || rate <= 0 || seconds <= 0)
        return false;
    // Phase advance per sample in radians: 1000 Hz at a rate of 48000 gives about 0.131.
    const double step = frequency / rate * 2 * M_PI;
    // The tone is made of whole tenths of a second: 0.55 seconds gives 5 blocks, and less than one
    // block is refused.
    const int blocks = int(seconds / 0.1);
    const uint32_t blockFrames = uint32_t(0.1 * rate);
    if (blocks <= 0 || blockFrames == 0)
        return false;
    {
        std::unique_lock<std::mutex> g(m_gateMutex);
        // Waits for the length of the earlier tone plus one second. If the feed is not being
        // pulled that tone never ends, and the limit keeps the caller from hanging.
        const auto limit = hostInterval(m_toneSeconds + 1.0);
        if (!m_gateCond.wait_for(g, limit, [this] { return !m_gateTaken || m_gateClosing; }) ||
            m_gateClosing) {
            ServerLoger.MakeEntry("iaxline: side tone skipped, the earlier one did not play out");
            return false;
        }
        m_gateTaken = true;
        // Includes the closing block of silence, which has to play out as well.
        m_toneSeconds = seconds + 0.1;
    }
    uint32_t listSize = 0;
    AudioBufferList* list =
        allocateAudioBufferList(blockFrames, uint32_t(SideToneRingBuffer->mNumberChannels), 4, &listSize);
    if (!list) {
        releaseSideToneGate();
        return false;
    }
    // Write behind whatever the ring holds, so that the new tone never overlaps the last one.
    double writeAt = std::max(sidetonePos, double(SideToneRingBuffer->EndTime()));
    // The feed uses sidetonePos only while playSideTone is set, and it clears that flag before it
    // releases the gate. Holding the gate therefore makes this write free of conflict.
    sidetonePos = writeAt;
    double phase = 0;
    bool ok = true;
    // One round more than there are tone blocks: the last one stays zero and closes the tone with
    // silence.
    for (int b = 0; b <= blocks && ok; ++b) {
        zeroList(list, blockFrames * 4);
        if (b < blocks) {
            // The tone goes to the first channel; a second one keeps the zeros. The phase carries
            // on from block to block, so the joints do not click.
            float* d = ablChannel(list, 0);
            for (uint32_t i = 0; i < blockFrames; ++i) {
                d[i] = float(std::sin(phase)) * amplitude;
                phase += step;
            }
        }
        ok = SideToneRingBuffer->Store(list, blockFrames, wholeFrames(writeAt)) == kAudioRingBufferError_OK;
        writeAt += blockFrames;
    }
    freeLockedBlock(list, listSize);
    // No feed will play this tone out, so the gate has to be given back here or the next call
    // would wait in vain.
    if (!ok) {
        releaseSideToneGate();
        return false;
    }
    // Set last, with release order, so that the feed does not start before the samples and the
    // start position are in place. The gate stays taken until the feed has played the tone out.
    playSideTone.store(1, std::memory_order_release);
    return true;
}

// ---- The player kind

QxPlayer* makeIaxLinePlayer(int number, const char* name)
{
    {
        if (!name || std::strncmp(name, "iax:///", 7) != 0)
            return nullptr;
        const char* digits = name + 7;
        char* endPointer = nullptr;
        const long line = std::strtol(digits, &endPointer, 10);
        // The upper limit is what load's 16-bit argument can hold. Whether the table has such a
        // line is tested in load, under the lock.
        if (endPointer == digits || *endPointer != 0 || line < 0 || line > 0xFFFF)
            return nullptr;
        iaxline* player = nullptr;
        try {
            player = new iaxline(uint32_t(number));
        } catch (const std::bad_alloc&) {
            return nullptr;
        }
        if (!player->isValid()) {
            delete player;
            return nullptr;
        }
        // Deleting the player also removes the metadata record of the new uid, which load had
        // claimed.
        if (!player->load(uint16_t(line), newMetaUID())) {
            delete player;
            return nullptr;
        }
        // The call defaults of the server settings.
        const std::string bus = GetMetaData(0, "iax_def_bus");
        // Call defaults live in metadata record 0. An empty one leaves the value that the
        // constructor gave.
        if (!bus.empty())
            player->busChange(uint32_t(std::strtoul(bus.c_str(), nullptr, 10)));
        const std::string vol = GetMetaData(0, "iax_def_vol");
        if (!vol.empty())
            player->volChange(std::strtof(vol.c_str(), nullptr));
        const std::string feed = GetMetaData(0, "iax_def_feed");
        const std::string feedVol = GetMetaData(0, "iax_def_feed_vol");
        // One of the two settings is enough: a missing bus is filled with the player's current
        // FeedBus, and a missing volume is passed as -1.
        if (!feed.empty() || !feedVol.empty())
            player->setFeed(feed.empty() ? player->FeedBus
                                         : uint32_t(std::strtoul(feed.c_str(), nullptr, 10)),
                            feedVol.empty() ? -1.0f : std::strtof(feedVol.c_str(), nullptr));
        return player;
    }
}

void registerIaxLineKind()
{
    // The maker tests this same prefix itself, so a change to it has to be made in both places.
    registerPlayerKind("iax:///", &makeIaxLinePlayer);
}
