// The fx listings framed the same by the server's chain host and by the fake qxserver, so that neither can
// drift from the other: one set of framing checks runs on the host's replies (over its client socket) and on
// the fake's (over TCP through the session), and the client's readers take both the same way.
// The server modules' headers come before any Qt header: Qt's keyword macros would rename their fields.
#include "server-modules/host/TestHost.h"
#include "server-modules/unithost/FxCommands.h"
#include "tests/server-modules/ChainSupport.h"

#include "client/core/FxListings.h"
#include "client/core/QxSession.h"
#include "tests/fakeserver/FakeServer.h"
#include "tests/support/TestSupport.h"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <unistd.h>

using namespace chaintest;
using namespace std::chrono_literals;

namespace {

// Eight digits with leading zeros, the form in which the commands below carry UIDs and AIDs.
std::string hex8(uint32_t v)
{
    char b[16];
    std::snprintf(b, sizeof b, "%08x", v);
    return b;
}

// The framing every listing keeps, whoever sends it; `kind` names the command.
void checkFraming(const std::string& kind, const std::string& reply)
{
    // Names the listing in every failure message, cut to 200 characters. A failed ASSERT below
    // leaves only this function, so the calling test still goes on to its other listings.
    SCOPED_TRACE(kind + ": " + reply.substr(0, 200));
    const QString text = QString::fromStdString(reply);
    const auto lines = splitLines(reply);
    if (kind == "fxlist") {
        ASSERT_GE(lines.size(), 2u);
        EXPECT_EQ(lines[0], "Subtype\tMfg\tName");
        // A trailing newline would leave an empty last line, which splits into one field instead
        // of three and fails here.
        for (size_t i = 1; i < lines.size(); ++i)
            EXPECT_EQ(splitTabs(lines[i]).size(), 3u) << "no empty last line: " << lines[i];
        EXPECT_EQ(qx::fxUnitsFromReply(text).size(), qsizetype(lines.size() - 1));
    } else if (kind == "fxslots") {
        // The count is exact, so a trailing newline, which would make eleven lines, fails too.
        // Empty slots still need their row, numbered in order from 0 to 7.
        ASSERT_EQ(lines.size(), 10u) << "cue line, header, eight rows";
        EXPECT_TRUE(lines[0] == "cue=0" || lines[0] == "cue=1");
        EXPECT_EQ(lines[1], "Slot\tRev\tBypass\tSubtype\tMfg\tName");
        for (size_t s = 0; s < 8; ++s) {
            const auto f = splitTabs(lines[2 + s]);
            ASSERT_EQ(f.size(), 6u);
            EXPECT_EQ(f[0], std::to_string(s));
        }
        const auto parsed = qx::fxSlotsFromReply(text);
        EXPECT_TRUE(parsed.hasCue);
        EXPECT_EQ(parsed.rows.size(), 8);
    } else if (kind == "fxparam") {
        ASSERT_GE(lines.size(), 2u);
        EXPECT_EQ(lines[0], "ID\tName\tValue\tMin\tMax\tDefault\tUnit\tClump\tFlags\tUnitName");
        for (size_t i = 1; i < lines.size(); ++i)
            EXPECT_EQ(splitTabs(lines[i]).size(), 10u) << lines[i];
        EXPECT_EQ(qx::paramDictionaryFromReply(text).size(), qsizetype(lines.size() - 1));
    } else if (kind == "fxpreset") {
        ASSERT_GE(lines.size(), 2u);
        EXPECT_EQ(lines[0], "Number\tName");
        for (size_t i = 1; i < lines.size(); ++i)
            EXPECT_EQ(splitTabs(lines[i]).size(), 2u) << lines[i];
        EXPECT_EQ(qx::presetArrayFromReply(text)->size(), qsizetype(lines.size() - 1));
    } else if (kind == "fxvalstr") {
        ASSERT_GE(lines.size(), 2u);
        for (const auto& l : lines)
            EXPECT_FALSE(l.empty());
        // This listing has no header, so every line counts as a value; the tabbed listings above
        // take one off.
        EXPECT_EQ(qx::valueStringsFromReply(text).size(), qsizetype(lines.size()));
    } else if (kind == "fxls") {
        ASSERT_GE(lines.size(), 2u);
        EXPECT_EQ(lines[0].back(), '/');
        EXPECT_EQ(lines.back(), "") << "the last line is no name";
        // Unlike the others, this listing ends in a newline. Of its lines the first is the
        // directory and the last is empty, so a reply with one file has three lines and yields one
        // name.
        EXPECT_EQ(qx::fxFilesFromReply(text)->names.size(), qsizetype(lines.size() - 2));
    } else {
        // Makes a mistyped kind fail instead of passing with nothing checked.
        ADD_FAILURE() << "unknown listing";
    }
}

} // namespace

TEST(FxFraming, ChainHostRepliesKeepTheFraming)
{
    constexpr uint32_t kUid = 0x12345678;
    TestHost host;
    registerFxCommands();
    SineSource source;
    AUManager chain(&source, 0, &SineSource::render, floatFormat(44100, 2), 512);
    // Commands carrying this UID and bus 0 reach the chain through this entry, so it has to exist
    // before the first of them is sent.
    registerChainOwner(kUid, 0, &chain);
    // The process ID keeps test runs going on at the same time out of each other's directory.
    const auto dir = std::filesystem::temp_directory_path() / ("qxfxframing-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    std::ofstream(dir / "a.fx") << "x\n";
    SetMetaData(0, "file_fx_dir", dir.string());

    const UnitEntry leslie = unitFor(kLeslie);
    host.command("fxinsert " + hex8(kUid) + " 2 0 " + leslie.subtype + " " + leslie.mfg + "\n");
    // The AID of slot 2 on bus 0, where the unit was just inserted: clearing bits 20-27 of
    // 0x12345678 gives 0x10045678, and slot 2 in bits 24-27 makes it 0x12045678.
    const std::string A = hex8((kUid & 0xF00FFFFF) | (2u << 24));
    checkFraming("fxlist", host.command("fxlist"));
    checkFraming("fxslots", host.command("fxslots " + hex8(kUid) + " 0\n"));
    checkFraming("fxparam", host.command("fxparam " + A + "\n"));
    checkFraming("fxpreset", host.command("fxpreset " + A + "\n"));
    checkFraming("fxvalstr", host.command("fxvalstr " + A + "  0"));
    checkFraming("fxls", host.command("fxls"));

    // The entry was made with the address of a local object, so it is removed before the chain
    // goes out of scope.
    unregisterChainOwner(&chain);
    std::filesystem::remove_all(dir);
}

TEST(FxFraming, FakeServerRepliesKeepTheFraming)
{
    // Declared before the session, so the session is destroyed first, while the server still
    // exists.
    qxfake::FakeServer server;
    ASSERT_TRUE(server.listen());
    const uint32_t rec = server.withState([](qxfake::FakeState& s) { return s.recorders.at(0); });
    QxSession session;
    ASSERT_TRUE(session.connect("127.0.0.1", server.port(), "127.0.0.1", server.port(), QString()));
    // Sends one command through the real client session and returns the reply as a plain string,
    // so the same checks apply as for the host.
    auto ask = [&](const std::string& command) {
        QString reply;
        session.SendString(QString::fromStdString(command), &reply, 0);
        return reply.toStdString();
    };
    // Slot 0 on bus 0 adds no bits, so clearing bits 20-27 is enough to get the AID.
    const std::string A = hex8(rec & 0xF00FFFFF);
    checkFraming("fxlist", ask("fxlist"));
    checkFraming("fxslots", ask("fxslots " + hex8(rec) + " 0\n"));
    checkFraming("fxparam", ask("fxparam " + A + "\n"));
    checkFraming("fxpreset", ask("fxpreset " + A + "\n"));
    checkFraming("fxvalstr", ask("fxvalstr " + A + "  2"));
    checkFraming("fxls", ask("fxls"));
}
