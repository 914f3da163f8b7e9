// The item-row transfer format: the custom types and the types for other programs written and read back,
// the address rule (one filenames entry per row, also for a row without address), settings on a
// pasteboard without passwords, the reader rule of the mixer and the program log, the lazy drag data,
// the float text of commands, and random bytes in every custom type.
#include "client/core/CommandArgs.h"
#include "client/core/JsonText.h"
#include "client/core/QxPasteboard.h"
#include "client/core/database.h"
#include "tests/fixtures/library/FixtureLibrary.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMimeData>
#include <QTemporaryDir>
#include <QUrl>
#include <gtest/gtest.h>
#include <random>

using qx::PasteboardRows;

namespace {

QVariantMap row(std::initializer_list<std::pair<const char*, const char*>> kv)
{
    QVariantMap m;
    for (const auto& [k, v] : kv)
        m.insert(QString::fromUtf8(k), QString::fromUtf8(v));
    return m;
}

} // namespace

TEST(Pasteboard, RowsSurviveTheRoundTripAndOtherProgramsGetFilesAndText)
{
    PasteboardRows rows;
    rows.data = QList<QVariantMap>{row({{"ID", "3"}, {"URL", "file:///srv/a%20b.mp3"}, {"Name", "A \"b\""}}),
                                   row({{"Name", "no address"}}), row({{"URL", "input:///Studio Mic"}})};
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

TEST(Pasteboard, ReadersFallBackToTheUriListAndCountEntriesFromTheFirstListPresent)
{
    QMimeData files;
    files.setUrls({QUrl::fromLocalFile("/tmp/one.wav"), QUrl("http://example.org/x"),
                   QUrl::fromLocalFile("/tmp/two three.wav")});
    const PasteboardRows r = qx::readPasteboard(&files);
    ASSERT_TRUE(r.filenames);
    EXPECT_EQ(*r.filenames, (QStringList{"/tmp/one.wav", "", "/tmp/two three.wav"}));
    EXPECT_EQ(r.entryCount(), 3);

    // F, then D, then U.
    struct Case {
        std::optional<QStringList> f;
        std::optional<QList<QVariantMap>> d;
        std::optional<QStringList> u;
        qsizetype n;
    };
    const Case cases[] = {
        {QStringList{"a"}, QList<QVariantMap>{{}, {}}, QStringList{"1", "2", "3"}, 1},
        {std::nullopt, QList<QVariantMap>{{}, {}}, QStringList{"1", "2", "3"}, 2},
        {std::nullopt, std::nullopt, QStringList{"1", "2", "3"}, 3},
        {std::nullopt, std::nullopt, std::nullopt, 0},
    };
    for (const Case& c : cases) {
        PasteboardRows p;
        p.filenames = c.f;
        p.data = c.d;
        p.uids = c.u;
        QMimeData m;
        qx::writePasteboard(&m, p);
        EXPECT_EQ(qx::readPasteboard(&m).entryCount(), c.n);
    }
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
    const QVariantMap object{{"Name", texts.at(2)}, {"Artist", texts.at(4)}, {"Note", texts.at(6)},
                             {"Control", texts.at(3)}, {"Empty", ""}};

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
    EXPECT_EQ(qx::jsontext::readTextObjectArray(QJsonDocument(general).toJson(QJsonDocument::Indented)), objects);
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

// Anything but the transfer shapes gives none, so that the caller reads it the general way.
TEST(JsonText, OtherShapesAndBrokenTextGiveNone)
{
    const QByteArray arrays[] = {
        "",           "[",          "[\"a\"",      "[\"a\",]",   "[1]",           "[\"a\"] x",
        "[null]",     "[[\"a\"]]",  "{\"a\":\"b\"}", "[\"\\x\"]", "[\"\\u12\"]",   "[\"\\ud800\"]",
        "[\"\\udc00\"]", "[\"a\nb\"]", "[\"\xff\"]",  "[\"\xc3\"]",  "[\"\\ud83c\\u0041\"]",
    };
    for (const QByteArray& json : arrays)
        EXPECT_FALSE(qx::jsontext::readTextArray(json)) << json.constData();
    const QByteArray objects[] = {
        "{\"a\":1}", "{\"a\":\"b\",\"a\":\"c\"}", "{\"b\":\"1\",\"a\":\"2\",\"b\":\"3\"}", "{\"a\" \"b\"}",
        "{\"a\":\"b\"", "{\"a\":{}}", "[]",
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
        QList<QVariantMap>{row({{"ID", "7"}, {"Fingerprint", "2718281828"}, {"URL", "file:///x.mp3"}}),
                           row({{"ID", "7"}, {"Fingerprint", "99"}, {"URL", "file:///y.mp3"}}),
                           row({{"ID", "0"}, {"Fingerprint", "2718281828"}, {"URL", "input:///Mic"}}),
                           row({{"URL", "file:///z\nhalt"}})};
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
    rows.data = QList<QVariantMap>{row({{"ID", "1"}, {"URL", "item:///1"}}),
                                   row({{"ID", "999"}, {"URL", "item:///999"}}), row({{"URL", "stop:///"}})};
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
