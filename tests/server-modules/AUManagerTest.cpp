// The effect chain on real LV2 plug-ins: slots and revisions, rendering, bypass, parameters, presets,
// meters, the pass-by under a writer, the listing and its rows.

#include "ChainSupport.h"
#include "server-modules/host/TestHost.h"

#include <clocale>
#include <gtest/gtest.h>
#include <limits>
#include <map>
#include <regex>
#include <set>

using namespace chaintest;

// The packaged fast lookahead limiter frees less than it allocates when an instance ends (64 bytes).
extern "C" const char* __lsan_default_suppressions()
{
    // LeakSanitizer finds this function by its C name. The text after "leak:" is matched against
    // the function, source file and module names in an allocation's stack, so only leaks passing
    // through that plug-in are ignored.
    return "leak:fast_lookahead_limiter-swh.lv2\n";
}

namespace {

class EffectChain : public ::testing::Test {
protected:
    void SetUp() override { registerFakeUnit(); }

    // The fixture owns the chain, and the returned pointer is good until the next make() or the
    // end of the test. The new chain is constructed before the old one is destroyed, so for a
    // moment both exist.
    AUManager* make(uint32_t channels, uint32_t frames = 512)
    {
        m_chain.reset(new AUManager(&source, 0, &SineSource::render, floatFormat(44100, channels), frames));
        return m_chain.get();
    }
    uint32_t rev(int slot) { return m_chain->slots[slot].rev.load(); }

    // Members are destroyed in reverse order, so the chain goes before the source whose address it
    // was given.
    TestHost host;
    SineSource source;
    std::unique_ptr<AUManager> m_chain;
};

TEST_F(EffectChain, NewChainListsEightEmptyRows)
{
    AUManager* c = make(1);
    std::string expected;
    // A row holds the slot, its revision, its bypass state, then subtype, manufacturer and name,
    // the last three empty for an empty slot.
    for (int s = 0; s < 8; ++s)
        expected += std::to_string(s) + "\t0\t0\t\t\t\n";
    EXPECT_EQ(c->list(), expected);
    EXPECT_EQ(c->dumpParam(0), "");
    // A slot number beyond the last gives an empty answer, and a parameter read from an empty slot
    // gives 0.
    EXPECT_EQ(c->presets(9), "");
    EXPECT_EQ(c->getParam(3, 0), 0.0f);
}

// insert returns the slot number on success. Inserting the unit that is already there succeeds too
// but leaves the revision alone, so the revision counts real changes only.
TEST_F(EffectChain, InsertRevisionsAndFailures)
{
    AUManager* c = make(1);
    const UnitEntry amp = unitFor(kAmp);
    EXPECT_EQ(c->insert(0, amp.subtype.c_str(), amp.mfg.c_str()), 0);
    EXPECT_EQ(rev(0), 1u);
    EXPECT_EQ(c->insert(0, amp.subtype.c_str(), amp.mfg.c_str()), 0);
    EXPECT_EQ(rev(0), 1u);
    EXPECT_EQ(c->list().substr(0, c->list().find('\n') + 1),
              "0\t1\t0\t" + amp.subtype + "\t" + amp.mfg + "\tSimple amplifier\n");

    // Codes that match no unit are not a failure: the slot is emptied, its number is returned and
    // the revision rises. kInsertFailed is kept for a slot outside 0 to 7 and for a unit that
    // cannot run in this chain.
    EXPECT_EQ(c->insert(0, "zzzz", "zzzz"), 0);
    EXPECT_EQ(rev(0), 2u);
    EXPECT_EQ(c->slots[0].au, nullptr);
    EXPECT_EQ(c->insert(8, amp.subtype.c_str(), amp.mfg.c_str()), kInsertFailed);

    // A stereo plug-in cannot run in a mono chain.
    const UnitEntry leslie = unitFor(kLeslie);
    EXPECT_EQ(c->insert(1, leslie.subtype.c_str(), leslie.mfg.c_str()), kInsertFailed);
    EXPECT_EQ(c->slots[1].au, nullptr);
}

TEST_F(EffectChain, AmplifierDoublesTheSineAndParametersRoundTrip)
{
    for (uint32_t channels : {1u, 2u}) { // a mono plug-in runs once per channel
        AUManager* c = make(channels);
        const UnitEntry amp = unitFor(kAmp);
        ASSERT_EQ(c->insert(2, amp.subtype.c_str(), amp.mfg.c_str()), 2);
        const uint32_t before = rev(2);
        // The gain is in decibels: 20 * log10(2) = 6.0206, so the output should be twice the
        // input.
        c->setParam(2, 0, 6.0206f);
        EXPECT_EQ(rev(2), before + 1);
        EXPECT_FLOAT_EQ(c->getParam(2, 0), 6.0206f);
        Buffers b(channels, 512);
        // The cycles start at sample times 0, 512 and 1024 and only the last one's output is still
        // in the buffer, which is why the comparison below reads the source at 1024 + i.
        for (int cycle = 0; cycle < 3; ++cycle)
            ASSERT_EQ(renderChain(c, &source, b, 512, 512.0 * cycle), noErr);
        for (uint32_t ch = 0; ch < channels; ++ch)
            for (uint32_t i = 0; i < 512; i += 7)
                ASSERT_NEAR(ablChannel(b.list, ch)[i], 2 * source.at(1024 + i), 1e-3) << channels << " " << i;
    }
}

// Out-of-range values are clamped rather than refused, infinities included.
TEST_F(EffectChain, ParameterValuesAreHeldToTheirRange)
{
    AUManager* c = make(1);
    const UnitEntry amp = unitFor(kAmp);
    ASSERT_EQ(c->insert(0, amp.subtype.c_str(), amp.mfg.c_str()), 0);
    const ParamInfo* gain = c->slots[0].au->parameter(0);
    ASSERT_NE(gain, nullptr);
    ASSERT_LT(gain->minValue, gain->maxValue);
    const float inside = (gain->minValue + gain->maxValue) / 2;
    struct Case {
        float sent, held;
    };
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    // The order matters for the last case: NaN leaves the value as it was, and that is the minimum
    // because the case before it sent minus infinity.
    for (const Case& k :
         {Case{inside, inside}, Case{gain->maxValue + 1000, gain->maxValue}, Case{inf, gain->maxValue},
          Case{gain->minValue - 1000, gain->minValue}, Case{-inf, gain->minValue},
          Case{nan, gain->minValue}}) { // not a number: the last value stays
        SCOPED_TRACE(k.sent);
        c->setParam(0, 0, k.sent);
        EXPECT_FLOAT_EQ(c->getParam(0, 0), k.held);
    }
}

TEST_F(EffectChain, BypassGivesUnityAndARefusedBypassKeepsItsState)
{
    AUManager* c = make(1);
    const UnitEntry amp = unitFor(kAmp);
    c->insert(0, amp.subtype.c_str(), amp.mfg.c_str());
    c->setParam(0, 0, 6.0206f);
    const uint32_t r = rev(0);
    c->bypass(0, 1);
    // Bypassing does not count as a revision. The 2 in the row below comes from the insert and the
    // parameter change.
    EXPECT_EQ(rev(0), r);
    EXPECT_EQ(c->slots[0].bypass, 1);
    EXPECT_EQ(c->list().substr(0, 6), "0\t2\t1\t");
    Buffers b(1, 512);
    renderChain(c, &source, b, 512, 0);
    for (uint32_t i = 0; i < 512; i += 5)
        ASSERT_FLOAT_EQ(ablChannel(b.list, 0)[i], source.at(i));

    // The fake unit refuses to be bypassed, so the slot must go on reporting 0 and keep applying
    // its gain.
    ASSERT_EQ(c->insert(1, "gain", "QxFk"), 1);
    c->setParam(1, 0, 3.0f);
    c->bypass(1, 1);
    EXPECT_EQ(c->slots[1].bypass, 0);
    renderChain(c, &source, b, 512, 0);
    // The amplifier in slot 0 is still bypassed, so only the factor 3 shows; with both units
    // active it would be 6.
    EXPECT_NEAR(ablChannel(b.list, 0)[100], 3 * source.at(100), 1e-6);
}

TEST_F(EffectChain, EveryFilledSlotRendersInTurnAndAnEmptiedSlotIsPassed)
{
    AUManager* c = make(1);
    Buffers b(1, 512);
    // Each call renders from sample time 0 again, so output sample i belongs to source.at(i) and
    // their ratio is the gain of the whole chain. The index must be one where the sine is not
    // zero.
    auto gainAt = [&](uint32_t i) {
        renderChain(c, &source, b, 512, 0);
        return ablChannel(b.list, 0)[i] / source.at(i);
    };
    ASSERT_EQ(c->insert(5, "gain", "QxFk"), 5);
    c->setParam(5, 0, 3.0f);
    // Slots 0 to 4 are empty and have to be passed over, not end the walk through the chain.
    EXPECT_NEAR(gainAt(100), 3.0f, 1e-5);
    ASSERT_EQ(c->insert(1, "gain", "QxFk"), 1);
    c->setParam(1, 0, 2.0f);
    EXPECT_NEAR(gainAt(100), 6.0f, 1e-5); // slot 1, then slot 5
    c->insert(5, "zzzz", "zzzz");         // emptied
    EXPECT_NEAR(gainAt(100), 2.0f, 1e-5);
    c->insert(1, "zzzz", "zzzz");
    EXPECT_NEAR(gainAt(100), 1.0f, 1e-6);
    // The last slot must be reached as well, after every slot before it has been emptied.
    ASSERT_EQ(c->insert(7, "gain", "QxFk"), 7);
    c->setParam(7, 0, 0.5f);
    EXPECT_NEAR(gainAt(100), 0.5f, 1e-6);
}

// The plug-in's Mode control is presented as an index into its list of names, so values run from 0
// to 2 rather than over the plug-in's own numbers.
TEST_F(EffectChain, LeslieModeIsIndexedWithNamesAndPresetsChangeValues)
{
    AUManager* c = make(2);
    const UnitEntry leslie = unitFor(kLeslie);
    ASSERT_EQ(c->insert(0, leslie.subtype.c_str(), leslie.mfg.c_str()), 0);
    const auto rows = splitLines(c->dumpParam(0));
    ASSERT_GE(rows.size(), 2u);
    // The columns are id, name, value, minimum, maximum, default, unit, clump, flags and unit
    // name.
    const auto mode = splitTabs(rows[0]);
    ASSERT_EQ(mode.size(), 10u);
    EXPECT_EQ(mode[0], "0");
    EXPECT_EQ(mode[1], "Mode");
    EXPECT_EQ(mode[2], "1.000000"); // default 0.5 is "Slow"
    EXPECT_EQ(mode[3], "0.000000");
    EXPECT_EQ(mode[4], "2.000000");
    EXPECT_EQ(mode[6], "1");
    EXPECT_EQ(mode[7], "0");
    EXPECT_EQ(c->getParamStrings(0, 0), "Stop\nSlow\nFast\n");
    // A parameter without named values gives an empty text.
    EXPECT_EQ(c->getParamStrings(0, 1), "");
    // No row for the audio ports; control ports in index order.
    for (size_t i = 0; i + 1 < rows.size(); ++i)
        EXPECT_EQ(splitTabs(rows[i])[0], std::to_string(i));

    const auto presets = splitLines(c->presets(0));
    ASSERT_EQ(presets.size(), 4u); // three rows and the text after the last "\n"
    EXPECT_EQ(presets[0], "0\tDefault");
    EXPECT_EQ(presets[1], "1\tFast");
    EXPECT_EQ(presets[2], "2\tSlow");

    // Set to "Stop" first, a value neither preset below produces, so that both loads must visibly
    // change it.
    c->setParam(0, 0, 0.0f);
    EXPECT_EQ(c->getParam(0, 0), 0.0f);
    const uint32_t r = rev(0);
    // Preset numbers and mode values are different scales: preset 1 is "Fast", which is mode 2,
    // and preset 2 is "Slow", which is mode 1. A load counts as one revision.
    c->load(0, 1);
    EXPECT_EQ(rev(0), r + 1);
    EXPECT_EQ(c->getParam(0, 0), 2.0f);
    c->load(0, 2);
    EXPECT_EQ(c->getParam(0, 0), 1.0f);
}

TEST_F(EffectChain, UnitCodesComeFromThePlugInsUnits)
{
    AUManager* c = make(2);
    const UnitEntry repsycho = unitFor("http://drobilla.net/plugins/mda/RePsycho");
    ASSERT_EQ(c->insert(0, repsycho.subtype.c_str(), repsycho.mfg.c_str()), 0);
    const auto rows = splitLines(c->dumpParam(0));
    ASSERT_GE(rows.size(), 3u);
    // Column 6 is the unit code.
    EXPECT_EQ(splitTabs(rows[0])[6], "10"); // semitones
    EXPECT_EQ(splitTabs(rows[1])[6], "9");  // cents
    EXPECT_EQ(splitTabs(rows[2])[6], "0");  // no unit given
}

TEST_F(EffectChain, ListenRegistersOnlyMeters)
{
    AUManager* c = make(2);
    const UnitEntry limiter = unitFor(kLimiter);
    const UnitEntry amp = unitFor(kAmp);
    ASSERT_EQ(c->insert(0, limiter.subtype.c_str(), limiter.mfg.c_str()), 0);
    ASSERT_EQ(c->insert(1, amp.subtype.c_str(), amp.mfg.c_str()), 1);
    // The amplifier's slot is refused, and a refusal must leave no entry in the shared watch
    // object.
    EXPECT_FALSE(c->setListen(1, 9, 0x01000000));
    EXPECT_EQ(fxWatchObject.entryCount(), 0);
    EXPECT_TRUE(c->setListen(0, 9, 0x00000000));
    EXPECT_EQ(fxWatchObject.entryCount(), 1);
    // The limiter's latency report is no parameter; its attenuation is a meter.
    const std::string params = c->dumpParam(0);
    // The first letter is left out so that the search finds the word with either a capital or a
    // small one.
    EXPECT_EQ(params.find("atency"), std::string::npos);
    bool meter = false;
    // splitLines leaves an empty piece after the last newline, which has no columns to read.
    // Column 8 holds the flags as a decimal number.
    for (const auto& row : splitLines(params))
        if (row.size() && (std::stoul(splitTabs(row)[8]) & kParamFlag_Meter))
            meter = true;
    EXPECT_TRUE(meter);
    // Null codes empty the slot, and its watch entry has to go with the unit it refers to.
    c->insert(0, nullptr, nullptr);
    EXPECT_EQ(fxWatchObject.entryCount(), 0);
}

// Rendering must not wait for a writer: the lock is held by this very thread, so waiting would
// never end. The render returns noErr with the source unchanged, where the amplifier would have
// doubled it.
TEST_F(EffectChain, HeldWriteLockPassesTheChainBy)
{
    AUManager* c = make(1);
    const UnitEntry amp = unitFor(kAmp);
    c->insert(0, amp.subtype.c_str(), amp.mfg.c_str());
    c->setParam(0, 0, 6.0206f);
    Buffers b(1, 512);
    ASSERT_TRUE(c->lock.writeLock(true, "test"));
    EXPECT_EQ(renderChain(c, &source, b, 512, 0), noErr);
    c->lock.writeUnlock();
    EXPECT_FLOAT_EQ(ablChannel(b.list, 0)[10], source.at(10));
}

// The cue variables are globals, and cueInsertPtr selects the chain whose output is stored. A
// block of 512 frames rendered at time 0 moves the insert time to its end, 512.
TEST_F(EffectChain, CueTapStoresTheChainsOutput)
{
    AUManager* c = make(2);
    cueInsertPtr.store(c);
    Buffers b(2, 512);
    renderChain(c, &source, b, 512, 0);
    EXPECT_EQ(cueInsertTime.load(), 512);
    EXPECT_EQ(cueChanCount.load(), 2u);
    EXPECT_EQ(cueTargetLatency.load(), 512u + coreBufferSize);
    // Destroying the chain must clear the global pointer, or it would go on naming a freed chain;
    // the insert time starts over with it.
    m_chain.reset();
    EXPECT_EQ(cueInsertPtr.load(), nullptr);
    EXPECT_EQ(cueInsertTime.load(), 0);
}

TEST(UnitListing, CodesAreFourAlphanumericsUniqueAndNoSynthIsListed)
{
    const auto units = installedUnits();
    ASSERT_FALSE(units.empty());
    std::set<std::string> pairs;
    const std::regex code("[A-Za-z0-9]{4}");
    for (const UnitEntry& u : units) {
        EXPECT_TRUE(std::regex_match(u.subtype, code)) << u.uri;
        EXPECT_TRUE(std::regex_match(u.mfg, code)) << u.uri;
        // Only the pair of manufacturer and subtype has to be unique; a subtype alone may occur
        // under two manufacturers.
        EXPECT_TRUE(pairs.insert(u.mfg + u.subtype).second) << u.uri;
        for (const char* synth : {"/DX10", "/JX10", "/Piano", "/EPiano"})
            EXPECT_EQ(u.uri.find(std::string("http://drobilla.net/plugins/mda") + synth), std::string::npos);
    }
    const UnitEntry amp = unitFor(kAmp);
    const UnitEntry limiter = unitFor(kLimiter);
    EXPECT_EQ(amp.mfg, limiter.mfg); // one namespace, one manufacturer
    EXPECT_EQ(amp.subtype, unitCode(kAmp, 0));
    UnitEntry found;
    // The pair of codes must lead back to the same URI, since a chain's insert is given only the
    // codes.
    ASSERT_TRUE(findUnit(amp.subtype, amp.mfg, &found));
    EXPECT_EQ(found.uri, kAmp);
}

TEST(UnitListing, CollidingCodesAreSettledTheSameWayInAnyOrder)
{
    // Find two URIs of one namespace whose subtype codes collide.
    std::map<std::string, std::string> seen;
    std::string a, b;
    // Four alphanumerics give 62^4 = 14776336 codes, so if they spread evenly a first collision is
    // expected after about 4800 URIs, far below the limit.
    for (int i = 0; i < 200000 && a.empty(); ++i) {
        const std::string uri = "urn:test:p/" + std::to_string(i);
        // emplace leaves an existing entry in place, so on a collision the iterator points to the
        // earlier URI with the same code.
        auto [it, fresh] = seen.emplace(unitCode(uri, 0), uri);
        if (!fresh) {
            a = it->second;
            b = uri;
        }
    }
    ASSERT_FALSE(a.empty());
    std::vector<UnitEntry> one = {{"", "", "B", b}, {"", "", "A", a}, {"", "", "C", "urn:test:q/1"}};
    // The same three units in another order: b, a, q/1 becomes a, q/1, b.
    std::vector<UnitEntry> two = {one[1], one[2], one[0]};
    assignUnitCodes(one);
    assignUnitCodes(two);
    ASSERT_EQ(one.size(), 3u);
    EXPECT_EQ(one[0].mfg, one[1].mfg);
    EXPECT_NE(one[0].subtype, one[1].subtype);
    // Entries can be compared index by index because both lists come back in URI order. "p/" sorts
    // before "q/", so the colliding pair sits at 0 and 1.
    for (size_t i = 0; i < one.size(); ++i) {
        EXPECT_EQ(one[i].uri, two[i].uri);
        EXPECT_EQ(one[i].subtype, two[i].subtype);
        EXPECT_EQ(one[i].mfg, two[i].mfg);
    }
    // The first in URI order keeps its plain code.
    EXPECT_EQ(one[0].subtype, unitCode(one[0].uri, 0));
}

// The row cannot fit: each limit of 3.4e38 prints as 39 digits and six decimals, 46 characters,
// and four such numbers join a name of 200. The cut has to come out of the text while the ten
// columns and the single closing newline stay.
TEST(ChainRows, ALongParameterRowStillEndsInANewline)
{
    ParamInfo p;
    p.id = 12;
    p.name = std::string(200, 'n');
    p.minValue = -3.4e38f;
    p.maxValue = 3.4e38f;
    p.defaultValue = 3.4e38f;
    p.unit = kParamUnit_Custom;
    p.unitName = std::string(80, 'u');
    p.flags = kParamFlag_IsReadable;
    const std::string row = paramRow(p, 3.4e38f);
    EXPECT_LE(row.size(), 255u);
    ASSERT_FALSE(row.empty());
    EXPECT_EQ(row.back(), '\n');
    EXPECT_EQ(std::count(row.begin(), row.end(), '\n'), 1);
    EXPECT_EQ(splitTabs(row.substr(0, row.size() - 1)).size(), 10u);

    // A short row is whole; a clump shows only with its flag.
    p.name = "Gain";
    p.minValue = 0;
    p.maxValue = 1;
    p.defaultValue = 0.5f;
    p.unit = 13;
    // Set without its flag at first, so the row below prints 0 in the clump column. With the flag
    // the column shows 4 and the flags grow by 1048576, from 1073741824 to 1074790400.
    p.clump = 4;
    EXPECT_EQ(paramRow(p, 0.25f), "12\tGain\t0.250000\t0.000000\t1.000000\t0.500000\t13\t0\t1073741824\t\n");
    p.flags |= kParamFlag_HasClump;
    EXPECT_EQ(paramRow(p, 0.25f), "12\tGain\t0.250000\t0.000000\t1.000000\t0.500000\t13\t4\t1074790400\t\n");
    // Names are cut on a character boundary.
    EXPECT_EQ(presetRow(3, std::string(252, 'a') + "\xc3\xa9"), "3\t" + std::string(252, 'a') + "\n");
}

TEST_F(EffectChain, CommaDecimalLocaleStillPrintsAPoint)
{
    const std::string locale = commaLocale();
    if (locale.empty())
        GTEST_SKIP() << "no comma-decimal locale could be made";
    AUManager* c = make(1);
    const UnitEntry amp = unitFor(kAmp);
    c->insert(0, amp.subtype.c_str(), amp.mfg.c_str());
    c->setParam(0, 0, 0.5f);
    // The locale applies to the whole process, so it is changed only around the calls under test
    // and set back before the checks.
    std::setlocale(LC_NUMERIC, locale.c_str());
    char check[16];
    // Shows that the locale really is in force: plain snprintf must print a comma, otherwise the
    // point in the row would prove nothing.
    std::snprintf(check, sizeof check, "%f", 0.5);
    const std::string row = c->dumpParam(0);
    std::setlocale(LC_NUMERIC, "C");
    EXPECT_STREQ(check, "0,500000");
    EXPECT_NE(row.find("\t0.500000\t"), std::string::npos) << row;
}

} // namespace
