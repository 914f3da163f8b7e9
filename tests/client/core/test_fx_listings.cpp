// The readers of the chain host's listings: rows, headers, the two framings (with and without a final
// newline), short and odd lines, and a fixed-seed random corpus that must neither crash nor read out of
// bounds (the binary runs under the address sanitizer).
#include "client/core/FxListings.h"

#include <QRandomGenerator>
#include <QSet>
#include <gtest/gtest.h>

using namespace qx;

namespace {

// Both framings of one reply: as written and with a final newline.
QStringList framings(const QString& reply)
{
    // The second form leaves an empty piece after the last newline. Tests that loop over both
    // forms expect the same rows from each, so that piece must never become a row.
    return {reply, reply + "\n"};
}

} // namespace

TEST(FxUnitList, HeaderSkippedAndFieldsByPosition)
{
    // After the header come a full line, one with a fourth field, which must not shift Name, and
    // one without any tab.
    for (const QString& reply : framings("Subtype\tMfg\tName\nlesl\tmdaX\tMDA Leslie\namp_\tswh \tAmp\textra\nlone")) {
        const auto units = fxUnitsFromReply(reply);
        ASSERT_EQ(units.size(), 3) << reply.toStdString();
        EXPECT_EQ(units[0], (FxRow{{"Subtype", "lesl"}, {"Mfg", "mdaX"}, {"Name", "MDA Leslie"}}));
        EXPECT_EQ(units[1].value("Name"), "Amp");
        // Comparing the whole row shows that a short line gets only the keys it has fields for: no
        // empty Mfg or Name is filled in.
        EXPECT_EQ(units[2], (FxRow{{"Subtype", "lone"}}));
    }
    EXPECT_TRUE(fxUnitsFromReply("").isEmpty());
    EXPECT_TRUE(fxUnitsFromReply("Subtype\tMfg\tName\n").isEmpty());
}

TEST(FxSlotList, CueLineHeaderAndRows)
{
    // The last row ends in tabs on purpose: it splits into 1, 0, 0 and three empty fields, so a
    // slot with no unit still counts as a row.
    const QString rows = "cue=1\nSlot\tRev\tBypass\tSubtype\tMfg\tName\n0\t3\t1\tlesl\tmdaX\tMDA Leslie\n1\t0\t0\t\t\t";
    for (const QString& reply : framings(rows)) {
        const auto s = fxSlotsFromReply(reply);
        EXPECT_TRUE(s.hasCue);
        EXPECT_TRUE(s.cue);
        ASSERT_EQ(s.rows.size(), 2) << "an empty final line is no slot";
        EXPECT_EQ(s.rows[0], (FxRow{{"Slot", "0"}, {"Rev", "3"}, {"Bypass", "1"}, {"Subtype", "lesl"},
                                    {"Mfg", "mdaX"}, {"Name", "MDA Leslie"}}));
        EXPECT_EQ(s.rows[1].value("Subtype"), "");
    }
    struct Case {
        QString reply;
        bool hasCue, cue;
        int rows;
        QString rev0;
    };
    // The first line is used up as the cue line even without "=", and the second as the header, so
    // rows start at the third. Any "=" sets hasCue, whatever stands before it. In "a=b=1" the text
    // after the first "=" does not start with a number, so cue is false; in "x=2" it is non-zero,
    // so cue is true.
    const Case cases[] = {
        {"cue=0\nh\n5", true, false, 1, "0"}, // a short line: Rev "0", the rest ""
        {"nocue\nh\n0\t7", false, false, 1, "7"},
        {"a=b=1\nh", true, false, 0, ""},
        {"x=2", true, true, 0, ""},
        {"", false, false, 0, ""},
        {"cue=1\nh\n\n\n", true, true, 0, ""}, // empty lines never overwrite slot 0
    };
    for (const auto& c : cases) {
        const auto s = fxSlotsFromReply(c.reply);
        EXPECT_EQ(s.hasCue, c.hasCue) << c.reply.toStdString();
        EXPECT_EQ(s.cue, c.cue) << c.reply.toStdString();
        ASSERT_EQ(s.rows.size(), c.rows) << c.reply.toStdString();
        // rev0 means something only where a row is expected; without this test rows[0] would index
        // an empty list.
        if (c.rows)
            EXPECT_EQ(s.rows[0].value("Rev"), c.rev0);
    }
}

TEST(FxParameterList, RowsByIdWithLaterLinesWinning)
{
    // The ID becomes the dictionary key and is not repeated in the row, and the Unit column is
    // stored as UnitID. Five data lines give four entries, because the second line for 7 replaces
    // the first.
    const QString reply = "ID\tName\tValue\tMin\tMax\tDefault\tUnit\tClump\tFlags\tUnitName\n"
                          "0\tGain\t0.500000\t0.000000\t1.000000\t0.500000\t14\t0\t0\t\n"
                          "7\tMode\t2.000000\t0.000000\t2.000000\t0.000000\t1\t0\t0\t\n"
                          "3\tShort\t1\n"
                          "7\tMode again\t1.000000\t0.000000\t2.000000\t0.000000\t1\t0\t0\t\n"
                          "9\tCustom\t1\t0\t4\t0\t26\t5\t1048576\tparsecs\textra";
    for (const QString& r : framings(reply)) {
        const auto p = paramDictionaryFromReply(r);
        ASSERT_EQ(p.size(), 4) << "an empty line adds no parameter";
        EXPECT_EQ(p["0"].value("Name"), "Gain");
        EXPECT_EQ(p["0"].value("UnitID"), "14");
        EXPECT_EQ(p["7"].value("Name"), "Mode again");
        EXPECT_EQ(p["3"], (FxRow{{"Name", "Short"}, {"Value", "1"}}));
        EXPECT_EQ(p["9"].value("UnitName"), "parsecs");
        EXPECT_EQ(p["9"].value("Clump"), "5");
        EXPECT_FALSE(p.contains(""));
    }
    EXPECT_TRUE(paramDictionaryFromReply("").isEmpty());
}

TEST(FxPresetList, NamesOfTwoFieldLines)
{
    struct Case {
        QString reply;
        std::optional<QStringList> names;
    };
    // Without a second line there is no list at all; with one there is a list, even if no line in
    // it has a tab. The number is not used as a position: "5" with an empty name gives one empty
    // name at index 0.
    const Case cases[] = {
        {"", std::nullopt},
        {"Number\tName", std::nullopt},
        {"Number\tName\n0\tDefault\n1\tSlow\n2\tFast", QStringList{"Default", "Slow", "Fast"}},
        {"Number\tName\n0\tDefault\n1\tSlow\n", QStringList{"Default", "Slow"}},
        {"Number\tName\nnotab\nnotab2", QStringList{}},
        {"Number\tName\n5\t", QStringList{""}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(presetArrayFromReply(c.reply), c.names) << c.reply.toStdString();
}

TEST(FxValueStrings, EveryLineIsANameWithoutHeader)
{
    // There is no header to skip, so the first line is already value 0.
    EXPECT_EQ(valueStringsFromReply("Off\nSlow\nFast"), (QStringList{"Off", "Slow", "Fast"}));
    EXPECT_EQ(valueStringsFromReply("Off\nSlow\nFast\n"), (QStringList{"Off", "Slow", "Fast"}));
    EXPECT_EQ(valueStringsFromReply("Off\n\nFast"), (QStringList{"Off", "", "Fast"})); // keeps indexes
    EXPECT_TRUE(valueStringsFromReply("").isEmpty());
    // A lone newline must not be read as one empty name.
    EXPECT_TRUE(valueStringsFromReply("\n").isEmpty());
}

TEST(FxFileList, FolderThenNamesWithoutTheLastLine)
{
    struct Case {
        QString reply;
        bool ok;
        QString dir;
        QStringList names;
    };
    // The text after the last newline is dropped whether or not it is empty, so an unterminated
    // b.fx is lost. A reply without any newline is just the folder.
    const Case cases[] = {
        {"/srv/fx/\na.fx\nb.fx\n", true, "/srv/fx/", {"a.fx", "b.fx"}},
        {"/srv/fx/\na.fx\nb.fx", true, "/srv/fx/", {"a.fx"}}, // the last line is never a name
        {"/srv/fx/\n", true, "/srv/fx/", {}},
        {"/srv/fx/", true, "/srv/fx/", {}},
        {"", false, "", {}},
    };
    for (const auto& c : cases) {
        const auto f = fxFilesFromReply(c.reply);
        ASSERT_EQ(f.has_value(), c.ok) << c.reply.toStdString();
        if (!f)
            continue;
        EXPECT_EQ(f->directory, c.dir);
        EXPECT_EQ(f->names, c.names) << c.reply.toStdString();
    }
}

TEST(FxIntOrder, IdsOrderByValue)
{
    // As text "10" would sort before "2". "x" counts as 0 and lands between -1 and 2. No two ids
    // share a value, since std::sort may reorder equal ones.
    QStringList ids{"10", "2", "9", "x", "-1"};
    std::sort(ids.begin(), ids.end(), intLess);
    EXPECT_EQ(ids, (QStringList{"-1", "x", "2", "9", "10"}));
}

// Random replies built from the listings' own pieces (tabs, newlines, "=", digits, long fields, stray
// bytes) with a fixed seed: every reader returns, and every row it gives holds only known keys.
TEST(FxListingCorpus, RandomRepliesNeverCrash)
{
    // The draws depend on their order, so changing the pieces or adding a draw changes every later
    // reply.
    QRandomGenerator rng(20261216);
    // 4294967296 is 2^32 and does not fit 32 bits, 1.5e40 is beyond the range of a float, and the
    // NUL character must not end a string early.
    const QStringList pieces{"\t", "\n", "=", "0", "7", "-3", "4294967296", "cue=", "Slot", "\r", " ",
                             QString(300, QLatin1Char('x')), QString(QChar(0)), QStringLiteral("\u00e9"),
                             "1048576", "32768", "26", "1.5e40", "nan"};
    static const QSet<QString> keys{"Subtype", "Mfg", "Name", "Slot", "Rev", "Bypass", "Value", "Min", "Max",
                                    "Default", "UnitID", "Clump", "Flags", "UnitName"};
    for (int round = 0; round < 4000; ++round) {
        QString reply;
        const int n = int(rng.bounded(40));
        for (int i = 0; i < n; ++i)
            reply += pieces[int(rng.bounded(pieces.size()))];
        for (const auto& u : fxUnitsFromReply(reply))
            for (const QString& k : u.keys())
                ASSERT_TRUE(keys.contains(k));
        const auto s = fxSlotsFromReply(reply);
        // Slot rows are filled up to all six keys, however short the line, unlike unit and
        // parameter rows.
        for (const auto& r : s.rows)
            ASSERT_EQ(r.size(), 6);
        // Ten columns less the ID leave at most nine keys.
        for (const auto& p : paramDictionaryFromReply(reply))
            ASSERT_LE(p.size(), 9);
        presetArrayFromReply(reply);
        valueStringsFromReply(reply);
        // With n newlines there are n + 1 pieces, and the folder and the last piece are not names,
        // so n is an upper bound.
        if (auto f = fxFilesFromReply(reply))
            ASSERT_LE(f->names.size(), reply.count(QLatin1Char('\n')));
    }
}
