// The item-row transfer format: the custom types and the types for other programs written and read back,
// the address rule (one filenames entry per row, also for a row without address, from every writer;
// nothing to handle when the lists differ in length), settings on a
// pasteboard without passwords, the reader rule of the mixer and the program log, the lazy drag data,
// the float text of commands, and random bytes in every custom type.
#include "client/core/CommandArgs.h"
#include "client/core/JsonText.h"
#include "client/core/QxPasteboard.h"
#include "client/core/database.h"
#include "tests/fixtures/library/FixtureLibrary.h"
#include "tests/support/ItemRows.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMimeData>
#include <QTemporaryDir>
#include <QUrl>
#include <gtest/gtest.h>
#include <optional>
#include <random>

using qx::PasteboardRows;
using qxtest::itemRow;

TEST(Pasteboard, RowsSurviveTheRoundTripAndOtherProgramsGetFilesAndText)
{
    PasteboardRows rows;
    rows.data =
        QList<QVariantMap>{itemRow({{"ID", "3"}, {"URL", "file:///srv/a%20b.mp3"}, {"Name", "A \"b\""}}),
                           itemRow({{"Name", "no address"}}), itemRow({{"URL", "input:///Studio Mic"}})};
    rows.uids = QStringList{"0000012a", "0", "0"};
    qx::fillAddresses(rows, nullptr);
    // One filenames entry per row: "" keeps the rows after the one without address in place.
    EXPECT_EQ(*rows.filenames, (QStringList{"/srv/a b.mp3", "", "input:///Studio Mic"}));
    EXPECT_EQ(rows.text, "file:///srv/a%20b.mp3\ninput:///Studio Mic\n");

    QMimeData mime;
    qx::writePasteboard(&mime, rows);
    EXPECT_EQ(mime.urls(), QList<QUrl>{QUrl::fromLocalFile("/srv/a b.mp3")});
    EXPECT_EQ(mime.text(), rows.text);

    const PasteboardRows back = qx::readPasteboard(&mime);
    ASSERT_TRUE(back.filenames && back.data && back.uids);
    EXPECT_EQ(*back.filenames, *rows.filenames);
    EXPECT_EQ(*back.uids, *rows.uids);
    EXPECT_EQ(*back.data, *rows.data);
    EXPECT_EQ(back.entryCount(), 3);
    EXPECT_FALSE(back.settings);
    EXPECT_EQ(back.dataAt(1)->value("Name"), "no address");
    EXPECT_FALSE(back.dataAt(3));
}

TEST(Pasteboard, ReadersFallBackToTheUriListAndCountEntriesFromTheFirstListPresentButNoneOfUnequalLists)
{
    QMimeData files;
    files.setUrls({QUrl::fromLocalFile("/tmp/one.wav"), QUrl("http://example.org/x"),
                   QUrl::fromLocalFile("/tmp/two three.wav")});
    const PasteboardRows r = qx::readPasteboard(&files);
    ASSERT_TRUE(r.filenames);
    EXPECT_EQ(*r.filenames, (QStringList{"/tmp/one.wav", "", "/tmp/two three.wav"}));
    EXPECT_EQ(r.entryCount(), 3);

    // Beside data rows the uri-list (local files only) is no list of one entry per row.
    QMimeData beside;
    beside.setUrls({QUrl::fromLocalFile("/tmp/one.wav")});
    beside.setData(qx::kMetaDataMimeType, R"([{"URL":"input:///Mic"},{"URL":"file:///tmp/one.wav"},{}])");
    EXPECT_FALSE(qx::readPasteboard(&beside).filenames);
    EXPECT_EQ(qx::readPasteboard(&beside).entryCount(), 3);

    // F, then D, then U; lists of unequal length give no entry at all (the writer fills F from D where
    // it has data rows, so a given F of another length does not count).
    struct Case {
        std::optional<QStringList> f;
        std::optional<QList<QVariantMap>> d;
        std::optional<QStringList> u;
        qsizetype n;
        bool unequal;
    };
    const Case cases[] = {
        {QStringList{"a"}, QList<QVariantMap>{{}, {}}, QStringList{"1", "2", "3"}, 0, true},
        {QStringList{"a"}, QList<QVariantMap>{{}, {}}, QStringList{"1", "2"}, 2, false},
        {std::nullopt, QList<QVariantMap>{{}, {}}, QStringList{"1", "2", "3"}, 0, true},
        {std::nullopt, QList<QVariantMap>{{}, {}}, QStringList{"1", "2"}, 2, false},
        {QStringList{"a", "b"}, std::nullopt, QStringList{"1"}, 0, true},
        {QStringList{"a", "b"}, std::nullopt, std::nullopt, 2, false},
        {std::nullopt, std::nullopt, QStringList{"1", "2", "3"}, 3, false},
        {std::nullopt, std::nullopt, std::nullopt, 0, false},
    };
    for (const Case& c : cases) {
        PasteboardRows p;
        p.filenames = c.f;
        p.data = c.d;
        p.uids = c.u;
        QMimeData m;
        qx::writePasteboard(&m, p);
        const PasteboardRows back = qx::readPasteboard(&m);
        EXPECT_EQ(back.entryCount(), c.n) << c.n;
        EXPECT_EQ(back.hasUnequalLists(), c.unequal) << c.n;
    }

    // Lists written by another hand, one filenames entry short: nothing to handle rather than the last
    // row dropped.
    QMimeData shortF;
    shortF.setData(qx::kFilenamesMimeType, R"(["/m/a.mp3","/m/b.mp3"])");
    shortF.setData(qx::kMetaDataMimeType,
                   R"([{"ID":"9"},{"URL":"file:///m/a.mp3"},{"URL":"file:///m/b.mp3"}])");
    const PasteboardRows read = qx::readPasteboard(&shortF);
    EXPECT_TRUE(read.hasUnequalLists());
    EXPECT_EQ(read.entryCount(), 0);
}

TEST(Pasteboard, MalformedCustomTypesReadAsAbsentOrEmptyEntries)
{
    struct Case {
        const char* type;
        QByteArray bytes;
        bool present;
    };
    const Case cases[] = {
        {"application/x-qx-filenames", "not json", false},
        {"application/x-qx-filenames", "{\"a\":1}", false},
        {"application/x-qx-filenames", "[1, null, \"x\", {}]", true},
        {"application/x-qx-meta-data", "[\"text\", {\"ID\": 12, \"URL\": [1]}]", true},
        {"application/x-qx-meta-uid", "[", false},
        {"application/x-qx-settings", "[]", false},
    };
    for (const Case& c : cases) {
        QMimeData m;
        m.setData(c.type, c.bytes);
        const PasteboardRows r = qx::readPasteboard(&m);
        const QString type = QString::fromLatin1(c.type);
        const bool present = type.endsWith("filenames")   ? bool(r.filenames)
                             : type.endsWith("meta-data") ? bool(r.data)
                             : type.endsWith("meta-uid")  ? bool(r.uids)
                                                          : bool(r.settings);
        EXPECT_EQ(present, c.present) << c.type << " " << c.bytes.constData();
    }
    QMimeData m;
    m.setData(qx::kMetaDataMimeType, "[\"text\", {\"ID\": 12, \"URL\": [1]}]");
    const PasteboardRows r = qx::readPasteboard(&m);
    EXPECT_EQ(r.data->at(0), QVariantMap());
    EXPECT_EQ(r.data->at(1), (QVariantMap{{"ID", "12"}}));
}

namespace {

// "key=value,..." in key order.
std::string keysAndValues(const QVariantMap& m)
{
    QStringList parts;
    for (auto it = m.cbegin(); it != m.cend(); ++it)
        parts << it.key() + "=" + it.value().toString();
    return parts.join(',').toStdString();
}

} // namespace

// Another program may write numbers where this one writes texts. A number is read as its exact text; one
// that no 64-bit integer holds and that has no fraction (1e38) has no such text and is refused like any
// other unreadable entry: "" in a list, no key in a row or in the settings.
TEST(Pasteboard, NumbersAreReadAsTheirExactTextOrRefused)
{
    struct Case {
        const char* json;
        std::optional<QString> text; // none: refused
    };
    const Case cases[] = {
        {"1e38", {}},
        {"-1e38", {}},
        {"-1e300", {}},
        {"1e19", {}},
        {"9223372036854775808", {}}, // 2^63
        {"-9223372036854775809e3", {}},
        {"18446744073709551616", {}}, // 2^64
        {"9223372036854775807", "9223372036854775807"},
        {"-9223372036854775808", "-9223372036854775808"},
        {"9223372036854774784", "9223372036854774784"}, // the largest double below 2^63
        {"9.223372036854774784e18", "9223372036854774784"},
        {"-9.223372036854775808e18", "-9223372036854775808"},
        {"4294967295", "4294967295"},
        {"1.5e3", "1500"},
        {"-0.0", "0"},
        {"0.5", "0.5"},
        {"-2.5", "-2.5"},
        {"12.25", "12.25"},
    };
    for (const Case& c : cases) {
        const QByteArray n(c.json);
        QMimeData m;
        m.setData(qx::kMetaUIDMimeType, "[" + n + ", \"00000012\"]");
        m.setData(qx::kFilenamesMimeType, "[" + n + ", \"/a\"]");
        m.setData(qx::kMetaDataMimeType, "[{\"ID\": " + n + ", \"URL\": \"x\"}, {\"ID\": \"5\"}]");
        m.setData(qx::kSettingsMimeType, "{\"db_port\": " + n + ", \"db_name\": \"lib\"}");
        const PasteboardRows r = qx::readPasteboard(&m);
        ASSERT_TRUE(r.uids && r.filenames && r.data && r.settings) << c.json;
        const std::string text = c.text.value_or("").toStdString();
        EXPECT_EQ(r.uids->join('|').toStdString(), text + "|00000012") << c.json;
        EXPECT_EQ(r.filenames->join('|').toStdString(), text + "|/a") << c.json;
        ASSERT_EQ(r.data->size(), 2) << c.json;
        EXPECT_EQ(keysAndValues(r.data->at(0)), (c.text ? "ID=" + text + ",URL=x" : "URL=x")) << c.json;
        EXPECT_EQ(keysAndValues(r.data->at(1)), "ID=5") << c.json;
        EXPECT_EQ(keysAndValues(*r.settings), (c.text ? "db_name=lib,db_port=" + text : "db_name=lib"))
            << c.json;
        EXPECT_EQ(r.entryCount(), 2) << c.json;
    }
    // Numbers JSON cannot hold (NaN, infinities, 1e999) make the whole list unreadable.
    for (const char* json : {"[1e999]", "[-1e999]", "[NaN]", "[Infinity]"}) {
        QMimeData m;
        m.setData(qx::kMetaUIDMimeType, json);
        EXPECT_FALSE(qx::readPasteboard(&m).uids) << json;
    }
}

// The direct JSON writer and reader of the transfer types agree with a general JSON reader and writer.
TEST(JsonText, TextsRoundTripAndAreStandardJson)
{
    const QStringList texts{
        "",
        "plain",
        "quote \" and back\\slash / solidus",
        QString("nul\u0000bell\u0007tab\tline\nreturn\r\u001f"),
        "Café Sonido, Ana Müller",
        "日本語",
        QString::fromUcs4(U"\U0001F3B5 note"),
        "ends in a backslash\\",
    };
    const QVariantMap object{{"Name", texts.at(2)},
                             {"Artist", texts.at(4)},
                             {"Note", texts.at(6)},
                             {"Control", texts.at(3)},
                             {"Empty", ""}};

    const QByteArray array = qx::jsontext::writeTextArray(texts);
    EXPECT_EQ(qx::jsontext::readTextArray(array), texts);
    EXPECT_EQ(QJsonDocument::fromJson(array).array().toVariantList(), QVariant(texts).toList());

    const QByteArray one = qx::jsontext::writeTextObject(object);
    EXPECT_EQ(qx::jsontext::readTextObject(one), object);
    EXPECT_EQ(QJsonDocument::fromJson(one).object().toVariantMap(), object);

    const QList<QVariantMap> objects{object, {}, {{"ID", "7"}}};
    const QByteArray many = qx::jsontext::writeTextObjectArray(objects);
    EXPECT_EQ(qx::jsontext::readTextObjectArray(many), objects);

    // What a general writer gives, indented and with escapes of its own, is read the same.
    QJsonArray general;
    for (const QVariantMap& m : objects)
        general.append(QJsonObject::fromVariantMap(m));
    EXPECT_EQ(qx::jsontext::readTextObjectArray(QJsonDocument(general).toJson(QJsonDocument::Indented)),
              objects);
    EXPECT_EQ(qx::jsontext::readTextArray(R"( [ "\u00e9\ud83c\udfb5" , "\/" ] )"),
              (QStringList{QString::fromUcs4(U"\u00e9\U0001F3B5"), "/"}));

    // Rows whose keys differ from the row before, in place or in order, and a key repeated in a later row.
    EXPECT_EQ(qx::jsontext::readTextObjectArray(
                  R"([{"a":"1","b":"2"},{"a":"3","c":"4"},{"b":"5","a":"6"},{"\u0061":"7","ab":"8"}])"),
              (QList<QVariantMap>{{{"a", "1"}, {"b", "2"}},
                                  {{"a", "3"}, {"c", "4"}},
                                  {{"a", "6"}, {"b", "5"}},
                                  {{"a", "7"}, {"ab", "8"}}}));
    EXPECT_FALSE(qx::jsontext::readTextObjectArray(R"([{"a":"1","b":"2"},{"b":"5","b":"6"}])"));

    // A lone surrogate is no text: it is written as U+FFFD.
    const QString lone = QString(QChar(0xd800)) + "x";
    EXPECT_EQ(qx::jsontext::readTextArray(qx::jsontext::writeTextArray({lone})), QStringList{"\ufffdx"});
}

namespace {

// A text of `length` UTF-16 units drawn from every kind the writer treats apart: plain ASCII, quotes and
// backslashes, control characters, DEL and C1, two- and three-byte characters, surrogate pairs and lone
// surrogates.
QString randomText(std::mt19937& rng, int length)
{
    QString t;
    while (t.size() < length) {
        switch (rng() % 10) {
        case 0:
            t += QChar(char16_t(rng() % 0x20));
            break;
        case 1:
            t += (rng() % 2) ? u'"' : u'\\';
            break;
        case 2:
            t += QChar(char16_t(0x80 + rng() % 0x780));
            break;
        case 3:
            t += QChar(char16_t(0x800 + rng() % 0xd000));
            break;
        case 4:
            t += QString::fromUcs4(U"\U0001F3B5");
            break;
        case 5:
            t += QChar(char16_t(0xd800 + rng() % 0x800));
            break;
        case 6:
            t += QChar(char16_t(0x7f + rng() % 0x22)); // DEL and the C1 controls
            break;
        default:
            t += QChar(char16_t(0x20 + rng() % 0x5f));
        }
    }
    return t;
}

// What a JSON text of `t` reads as: a lone surrogate becomes U+FFFD.
QString asWritten(const QString& t)
{
    QString out;
    for (qsizetype i = 0; i < t.size(); ++i) {
        const QChar c = t.at(i);
        if (c.isHighSurrogate() && i + 1 < t.size() && t.at(i + 1).isLowSurrogate()) {
            out += c;
            out += t.at(++i);
        } else {
            out += c.isSurrogate() ? QChar(0xfffd) : c;
        }
    }
    return out;
}

} // namespace

// Texts of every kind, long and short, written one after another into one buffer (whose room is planned
// from the first entry) read back exactly, here and by a general JSON reader.
TEST(JsonText, TextsOfEveryKindAndLengthAreWrittenWhole)
{
    std::mt19937 rng(1612);
    for (int round = 0; round < 60; ++round) {
        QStringList texts{QString(rng() % 2 ? "" : "a")};
        const int n = 1 + int(rng() % 40);
        for (int i = 0; i < n; ++i)
            texts.append(randomText(rng, int(rng() % (i % 7 == 0 ? 300 : 20))));
        QStringList expected;
        for (const QString& t : texts)
            expected.append(asWritten(t));
        const QByteArray json = qx::jsontext::writeTextArray(texts);
        ASSERT_EQ(qx::jsontext::readTextArray(json), expected) << "round " << round;
        QJsonParseError error{};
        const QJsonDocument general = QJsonDocument::fromJson(json, &error);
        ASSERT_EQ(error.error, QJsonParseError::NoError) << error.errorString().toStdString();
        EXPECT_EQ(general.array().toVariantList(), QVariant(expected).toList());
    }
}

// Rows whose values repeat (shared as they are read), collide, or vary, of every length and kind, in rows
// written by our writer and by a general one, read back as the same maps.
TEST(JsonText, RowsOfRepeatingAndVaryingValuesReadBackExactly)
{
    std::mt19937 rng(2026);
    QStringList pool;
    // More short values than the reader keeps at once, so that they displace one another.
    for (int i = 0; i < 700; ++i)
        pool.append(QStringLiteral("v%1").arg(i));
    for (int length : {0, 1, 39, 40, 41, 80})
        pool.append(QString(length, u'x'));
    pool += QStringList{"caf\u00e9", "a\"b", "tab\there", "\u65e5\u672c", "2718281828", "0", "0.5"};
    const QStringList keys{"Album", "Artist", "Duration", "FadeOut", "Fingerprint",
                           "ID",    "Name",   "URL",      "a",       "b"};

    QList<QVariantMap> rows;
    for (int r = 0; r < 600; ++r) {
        QVariantMap row;
        for (const QString& key : keys) {
            if (rng() % 6 == 0)
                continue;
            const unsigned pick = rng() % 10;
            row.insert(key, pick < 6   ? pool.at(int(rng() % 12))                      // runs of few values
                            : pick < 9 ? pool.at(int(rng() % pool.size()))             // any, colliding
                                       : asWritten(randomText(rng, int(rng() % 50)))); // anything
        }
        rows.append(row);
    }
    const QByteArray ours = qx::jsontext::writeTextObjectArray(rows);
    EXPECT_EQ(qx::jsontext::readTextObjectArray(ours), rows);

    QJsonArray general;
    for (const QVariantMap& m : rows)
        general.append(QJsonObject::fromVariantMap(m));
    for (const auto format : {QJsonDocument::Compact, QJsonDocument::Indented})
        EXPECT_EQ(qx::jsontext::readTextObjectArray(QJsonDocument(general).toJson(format)), rows);

    // The same bytes of a value under another key, and a value that is a prefix of the one before.
    EXPECT_EQ(
        qx::jsontext::readTextObjectArray(R"([{"a":"abc","b":"abc"},{"a":"ab","b":"abcd"},{"a":"abc"}])"),
        (QList<QVariantMap>{{{"a", "abc"}, {"b", "abc"}}, {{"a", "ab"}, {"b", "abcd"}}, {{"a", "abc"}}}));
    // A short value that is not UTF-8 makes the whole text none, shared or not.
    EXPECT_FALSE(qx::jsontext::readTextObjectArray("[{\"a\":\"x\"},{\"a\":\"\xc3\"}]"));
    EXPECT_FALSE(qx::jsontext::readTextObjectArray("[{\"a\":\"\xc3(\"},{\"a\":\"\xc3(\"}]"));
}

// Anything but the transfer shapes gives none, so that the caller reads it the general way.
TEST(JsonText, OtherShapesAndBrokenTextGiveNone)
{
    const QByteArray arrays[] = {
        "",
        "[",
        "[\"a\"",
        "[\"a\",]",
        "[1]",
        "[\"a\"] x",
        "[null]",
        "[[\"a\"]]",
        "{\"a\":\"b\"}",
        "[\"\\x\"]",
        "[\"\\u12\"]",
        "[\"\\ud800\"]",
        "[\"\\udc00\"]",
        "[\"a\nb\"]",
        "[\"\xff\"]",
        "[\"\xc3\"]",
        "[\"\\ud83c\\u0041\"]",
    };
    for (const QByteArray& json : arrays)
        EXPECT_FALSE(qx::jsontext::readTextArray(json)) << json.constData();
    const QByteArray objects[] = {
        "{\"a\":1}",
        "{\"a\":\"b\",\"a\":\"c\"}",
        "{\"b\":\"1\",\"a\":\"2\",\"b\":\"3\"}",
        "{\"a\" \"b\"}",
        "{\"a\":\"b\"",
        "{\"a\":{}}",
        "[]",
    };
    for (const QByteArray& json : objects)
        EXPECT_FALSE(qx::jsontext::readTextObject(json)) << json.constData();
    EXPECT_EQ(qx::jsontext::readTextObject(" { } "), QVariantMap());
    EXPECT_EQ(qx::jsontext::readTextObjectArray("[]"), QList<QVariantMap>());
    EXPECT_FALSE(qx::jsontext::readTextObjectArray("[{}, \"a\"]"));
}

TEST(Pasteboard, SettingsTravelWithoutPasswords)
{
    const QVariantMap settings{{"db_type", "pgsql"},     {"db_pw", "secret-db"}, {"db_user", "dj"},
                               {"iax_pw", "secret-iax"}, {"IAX2_PW", "x"},       {"db_name", "lib"}};
    PasteboardRows rows;
    rows.data = QList<QVariantMap>{};
    rows.settings = settings;
    QMimeData mime;
    qx::writePasteboard(&mime, rows);
    const QByteArray raw = mime.data(qx::kSettingsMimeType);
    EXPECT_FALSE(raw.contains("secret"));
    const PasteboardRows back = qx::readPasteboard(&mime);
    ASSERT_TRUE(back.settings);
    EXPECT_EQ(*back.settings, (QVariantMap{{"db_type", "pgsql"}, {"db_user", "dj"}, {"db_name", "lib"}}));
}

TEST(Pasteboard, ReaderRuleTakesLibraryItemsOfItsOwnLibraryAndOtherwiseTheURL)
{
    const auto same = [](const QVariant& f) { return f.toString() == "2718281828"; };
    PasteboardRows rows;
    rows.data =
        QList<QVariantMap>{itemRow({{"ID", "7"}, {"Fingerprint", "2718281828"}, {"URL", "file:///x.mp3"}}),
                           itemRow({{"ID", "7"}, {"Fingerprint", "99"}, {"URL", "file:///y.mp3"}}),
                           itemRow({{"ID", "0"}, {"Fingerprint", "2718281828"}, {"URL", "input:///Mic"}}),
                           itemRow({{"URL", "file:///z\nhalt"}})};
    rows.filenames = QStringList{"/ignored"};
    EXPECT_EQ(qx::readerAddresses(rows, same),
              (QStringList{"item:///7", "file:///y.mp3", "input:///Mic", ""}));

    PasteboardRows files;
    files.filenames = QStringList{"/m/a b.wav", "", "/m/c\nd.wav"};
    EXPECT_EQ(qx::readerAddresses(files, same),
              (QStringList{"file:///m/a%20b.wav", "", "file:///m/c%0Ad.wav"}));
}

TEST(Pasteboard, FilenameOfAnAddress)
{
    const std::pair<const char*, const char*> cases[] = {
        {"file:///srv/a%20b.mp3", "/srv/a b.mp3"},
        {"file://", "file://"},
        {"item:///12", "item:///12"},
        {"input:///Studio Mic", "input:///Studio Mic"},
        {"", ""},
    };
    for (const auto& [address, file] : cases)
        EXPECT_EQ(qx::filenameForAddress(address), file) << address;
}

// Addresses are turned into file paths without QUrl where they are simple; whatever the address, the
// result is QUrl's.
TEST(Pasteboard, FilenameOfAnyAddressIsWhatQUrlGives)
{
    const auto byQUrl = [](const QString& address) {
        if (address.size() > 7 && address.startsWith("file://")) {
            const QUrl url(address);
            if (url.isValid() && url.isLocalFile() && !url.toLocalFile().isEmpty())
                return url.toLocalFile();
        }
        return address;
    };
    const QString table[] = {
        "file:///srv/media/Music/Artist%2012/Item%2034.mp3",
        "file:///a/b%2Fc",
        "file:///a%25b",
        "file:///a%2",
        "file:///a%zz",
        "file:///a%00b",
        "file:///a%0Ab",
        "file:///a%7Fb",
        "file:///caf%C3%A9",
        "file:///caf%c3%a9",
        "file:///café",
        "file:///a b#c?d",
        "file:///a/./b/../c",
        "file:////server/share",
        "file://host/x",
        "file:///!$&'()*+,;=:@-._~",
        "file:///%21%24%26%27%28%29%2A%2B%2C%3B%3D%3A%40%2D%2E%5F%7E",
        "file:///%23%3F%5B%5D%20%22%3C%3E%5C%5E%60%7B%7C%7D",
        "file:///",
        "file:///a\\b",
    };
    for (const QString& address : table)
        EXPECT_EQ(qx::filenameForAddress(address), byQUrl(address)) << address.toStdString();

    std::mt19937 rng(16122026);
    const QString pieces[] = {"a", "Z", "7", "/", "//", ".",      "..",     "-",  "_", "~",  "!",
                              "$", "&", "'", "(", ")",  "*",      "+",      ",",  ";", "=",  ":",
                              "@", " ", "#", "?", "[",  "]",      "\"",     "<",  ">", "\\", "^",
                              "`", "{", "|", "}", "%",  "\u00e9", "\u65e5", "\t", "\n"};
    for (int round = 0; round < 4000; ++round) {
        QString address = rng() % 8 ? "file:///" : "file://";
        const int n = int(rng() % 12);
        for (int i = 0; i < n; ++i) {
            if (rng() % 3 == 0)
                address += QStringLiteral("%%1").arg(rng() % 256, 2, 16, QLatin1Char('0'));
            else
                address += pieces[rng() % std::size(pieces)];
        }
        if (rng() % 2)
            address = address.toUpper().replace("FILE://", "file://");
        ASSERT_EQ(qx::filenameForAddress(address), byQUrl(address)) << address.toStdString();
    }
}

// Other programs get the same uri-list whichever way the rows reach the pasteboard: written at once, or
// looked up by a drag when asked; and it is the list QMimeData makes of the encoded file URLs.
TEST(Pasteboard, UriListIsTheEncodedFileURLsOfTheLocalFiles)
{
    const QStringList files{"/srv/a b.mp3",        "",
                            "/srv/50%.wav",        "/srv/%41%2F%zz.wav",
                            "/srv/a%41b.wav",      "//server/share/x.wav",
                            "/caf\u00e9/#1?.mp3",  "/a/./b/../[c]{d}",
                            "input:///Studio Mic", "/x\ny\u0001z",
                            "/q\"<>\\^`|"};
    QByteArray encoded;
    for (const QString& f : files)
        if (f.startsWith('/'))
            encoded += QUrl::fromLocalFile(f).toEncoded() + "\r\n";
    QMimeData expected;
    expected.setData(qx::kUriListMimeType, encoded);

    PasteboardRows rows;
    rows.filenames = files;
    QMimeData mime;
    qx::writePasteboard(&mime, rows);
    EXPECT_EQ(mime.data(qx::kUriListMimeType), expected.data(qx::kUriListMimeType));
    EXPECT_EQ(mime.urls(), expected.urls());
    QList<QUrl> byQUrl;
    for (const QString& f : files)
        if (f.startsWith('/'))
            byQUrl.append(QUrl::fromLocalFile(f));
    EXPECT_EQ(mime.urls(), byQUrl);

    PasteboardRows drag;
    drag.data = QList<QVariantMap>{};
    for (const QString& f : files)
        drag.data->append(f.isEmpty()         ? QVariantMap()
                          : f.startsWith('/') ? QVariantMap{{"URL", qx::fileURLForPath(f)}}
                                              : QVariantMap{{"URL", f}});
    qx::LazyRowsMimeData lazy(drag, nullptr);
    EXPECT_EQ(lazy.data(qx::kUriListMimeType), expected.data(qx::kUriListMimeType));
}

TEST(Pasteboard, LibraryLookupGivesTheLibrarysURLOnceAskedAndDragsLookUpOnlyWhenRead)
{
    ASSERT_TRUE(databaseInitialize());
    QTemporaryDir dir;
    const QVariantMap settings = qxfixture::sqliteSettings(dir.path(), "library.db", "qx_");
    QString error;
    ASSERT_TRUE(qxfixture::createLibrary(settings, &error)) << error.toStdString();

    int made = 0;
    std::shared_ptr<qx::LibraryAddressLookup> lookup;
    PasteboardRows rows;
    rows.data =
        QList<QVariantMap>{itemRow({{"ID", "1"}, {"URL", "item:///1"}}),
                           itemRow({{"ID", "999"}, {"URL", "item:///999"}}), itemRow({{"URL", "stop:///"}})};
    rows.uids = QStringList{"0", "0", "0"};
    qx::LazyRowsMimeData drag(rows, [&]() -> qx::LibraryURLLookup {
        ++made;
        lookup = std::make_shared<qx::LibraryAddressLookup>(settings, nullptr);
        return [lookup](quint32 id) { return (*lookup)(id); };
    });
    EXPECT_TRUE(drag.hasFormat(qx::kFilenamesMimeType));
    EXPECT_FALSE(qx::readPasteboard(nullptr).filenames);
    EXPECT_EQ(drag.data(qx::kMetaUIDMimeType), QByteArray("[\"0\",\"0\",\"0\"]"));
    EXPECT_EQ(made, 0) << "nothing looked up before a reader asks for addresses";
    EXPECT_FALSE(drag.resolved());

    const PasteboardRows read = qx::readPasteboard(&drag);
    EXPECT_EQ(made, 1);
    ASSERT_TRUE(read.filenames);
    // Item 1 comes from the library; 999 is unknown there and keeps its own address.
    EXPECT_EQ(*read.filenames,
              (QStringList{"/srv/media/Music/Quiet/Lantern Light.mp3", "item:///999", "stop:///"}));
    EXPECT_EQ(lookup->lookups(), 2);
    EXPECT_EQ(drag.urls(), QList<QUrl>{QUrl::fromLocalFile("/srv/media/Music/Quiet/Lantern Light.mp3")});
    EXPECT_EQ(made, 1);
}

// Rows of every kind, with and without an address, keep one filenames entry each whichever writer puts
// them on a pasteboard, so that readers match the lists by position.
TEST(Pasteboard, MixedRowsKeepOneFilenamesEntryPerRowFromEveryWriter)
{
    ASSERT_TRUE(databaseInitialize());
    QTemporaryDir dir;
    const QVariantMap settings = qxfixture::sqliteSettings(dir.path(), "library.db", "qx_");
    QString error;
    ASSERT_TRUE(qxfixture::createLibrary(settings, &error)) << error.toStdString();

    struct Row {
        const char* kind;
        QVariantMap data;
        QString filename;    // with the library's addresses
        QString ownFilename; // from the row's own address
    };
    const Row table[] = {
        {"file", itemRow({{"Name", "a b"}, {"URL", "file:///m/a%20b.mp3"}}), "/m/a b.mp3", "/m/a b.mp3"},
        {"library item", itemRow({{"ID", "1"}, {"Fingerprint", "2718281828"}, {"URL", "item:///1"}}),
         "/srv/media/Music/Quiet/Lantern Light.mp3", "item:///1"},
        {"library playlist", itemRow({{"ID", "9"}, {"Fingerprint", "2718281828"}, {"Name", "Morning Mix"}}),
         "", ""},
        {"task", itemRow({{"ID", "10"}, {"Name", "Hourly Log Rotate"}}), "", ""},
        {"input", itemRow({{"Name", "Studio Mic"}, {"URL", "input:///Studio Mic"}}), "input:///Studio Mic",
         "input:///Studio Mic"},
        {"no address", itemRow({{"Name", "Station note"}}), "", ""},
    };
    QList<QVariantMap> data;
    QStringList looked, own, withAddress;
    for (const Row& r : table) {
        data.append(r.data);
        looked.append(r.filename);
        own.append(r.ownFilename);
        if (!r.ownFilename.isEmpty())
            withAddress.append(r.ownFilename);
    }
    const auto makeLookup = [&settings]() -> qx::LibraryURLLookup {
        auto lookup = std::make_shared<qx::LibraryAddressLookup>(settings, nullptr);
        return [lookup](quint32 id) { return (*lookup)(id); };
    };
    const auto check = [&](const char* writer, const PasteboardRows& back, const QStringList& filenames) {
        ASSERT_TRUE(back.filenames && back.data) << writer;
        EXPECT_FALSE(back.hasUnequalLists()) << writer;
        EXPECT_EQ(back.entryCount(), qsizetype(std::size(table))) << writer;
        EXPECT_EQ(*back.data, data) << writer;
        for (qsizetype i = 0; i < qsizetype(std::size(table)); ++i)
            EXPECT_EQ(back.filenameAt(i), filenames.value(i)) << writer << ": " << table[i].kind;
    };

    // Looked up and written at once.
    PasteboardRows filled;
    filled.data = data;
    qx::fillAddresses(filled, makeLookup());
    QMimeData written;
    qx::writePasteboard(&written, filled);
    check("fillAddresses", qx::readPasteboard(&written), looked);

    // Written without filenames, or with one entry per row that has an address only: made from the rows.
    for (const std::optional<QStringList>& given :
         {std::optional<QStringList>(), std::optional(withAddress)}) {
        PasteboardRows rows;
        rows.data = data;
        rows.filenames = given;
        QMimeData mime;
        qx::writePasteboard(&mime, rows);
        check(given ? "short filenames" : "no filenames", qx::readPasteboard(&mime), own);
    }

    // Drag data, looked up when read; read in this program without a look-up it has no filenames yet.
    PasteboardRows dragRows;
    dragRows.data = data;
    dragRows.filenames = withAddress;
    qx::LazyRowsMimeData drag(dragRows, makeLookup);
    const PasteboardRows unresolved = qx::readPasteboardWithoutLookups(&drag);
    EXPECT_FALSE(drag.resolved());
    EXPECT_FALSE(unresolved.filenames);
    EXPECT_EQ(unresolved.entryCount(), qsizetype(std::size(table)));
    check("drag", qx::readPasteboard(&drag), looked);
    check("drag, read again", qx::readPasteboardWithoutLookups(&drag), looked);
}

TEST(CommandArgs, FloatTextHasSevenSignificantDigitsAndNoLocale)
{
    const std::pair<float, const char*> cases[] = {
        {180.0f, "180"},
        {90.5f, "90.5"},
        {180.2f, "180.2"},
        {-90.0f, "-90"},
        {0.0f, "0"},
        {-0.0f, "0"},
        {4.5f, "4.5"},
        {1234.567f, "1234.567"},
        {1.0f / 3.0f, "0.3333333"},
        {std::numeric_limits<float>::quiet_NaN(), "0"},
    };
    QLocale::setDefault(QLocale(QLocale::German));
    for (const auto& [value, text] : cases)
        EXPECT_EQ(qx::floatText(value), text) << value;
    QLocale::setDefault(QLocale::c());
}

// Random bytes in every custom type: the reader never crashes and every entry reads as a text or an
// empty map, whatever came in.
TEST(Pasteboard, RandomBytesInEveryCustomTypeAreReadSafely)
{
    std::mt19937 rng(20261216);
    const QString types[] = {qx::kFilenamesMimeType, qx::kMetaUIDMimeType, qx::kMetaDataMimeType,
                             qx::kSettingsMimeType, qx::kUriListMimeType};
    const QByteArray pieces[] = {"[",
                                 "]",
                                 "{",
                                 "}",
                                 "\"",
                                 ",",
                                 ":",
                                 "null",
                                 "1e999",
                                 "\"ID\"",
                                 "\"URL\"",
                                 "\\u0000",
                                 "\n",
                                 "\"a\\nb\"",
                                 "-1",
                                 "true",
                                 QByteArray(1, '\0'),
                                 "\xff\xfe"};
    for (int round = 0; round < 3000; ++round) {
        QMimeData m;
        for (const QString& t : types) {
            QByteArray b;
            const int n = int(rng() % 24);
            for (int i = 0; i < n; ++i)
                b += (rng() % 3 == 0) ? QByteArray(1, char(rng())) : pieces[rng() % std::size(pieces)];
            if (rng() % 4)
                m.setData(t, b);
        }
        const PasteboardRows r = qx::readPasteboard(&m);
        for (qsizetype i = 0; i < r.entryCount() + 2; ++i) {
            (void)r.filenameAt(i);
            (void)r.dataAt(i);
            (void)r.uidAt(i);
        }
        (void)qx::readerAddresses(r, [](const QVariant&) { return true; });
    }
}
