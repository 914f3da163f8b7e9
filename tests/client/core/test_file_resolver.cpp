// The file resolver: the sampled fingerprint against digests of the specified byte ranges made here with
// another MD5 implementation, the volume and inode look-ups, and the search for an item's media file with
// the fixture library on each database (a moved media folder, a file found by inode, missing files, and
// stored paths that try to lead outside their mount root).
#include "client/core/database.h"
#include "client/core/fileResolver.h"
#include "tests/fixtures/library/FixtureLibrary.h"
#include "tests/support/TestSupport.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QUrl>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <type_traits>
#include <unistd.h>

namespace {

QByteArray content(qint64 size, quint32 seed)
{
    QByteArray data(size, Qt::Uninitialized);
    QRandomGenerator gen(seed);
    for (qint64 i = 0; i < size; ++i)
        data[i] = char(gen.bounded(256));
    return data;
}

bool writeFile(const QString& path, const QByteArray& data)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(data) == data.size();
}

QString md5Of(const QByteArray& bytes)
{
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Md5).toHex());
}

struct Range {
    qint64 from, to;
};

} // namespace

TEST(SampledFingerprint, DigestOfTheSpecifiedByteRanges)
{
    QTemporaryDir dir;
    struct Case {
        qint64 size;
        Range first, second;
    };
    const Case cases[] = {
        {0, {0, 0}, {0, 0}},
        {100, {0, 100}, {0, 100}},                // shorter than 4096: read whole, twice
        {6143, {0, 4096}, {0, 4096}},             // both offsets 0
        {12288, {4096, 8192}, {8192, 12288}},     // a third is 4096: offsets 4096 and 8192
        {100000, {32768, 36864}, {65536, 69632}}, // a third is 33333
    };
    for (const Case& c : cases) {
        const QByteArray data = content(c.size, quint32(c.size) + 7);
        const QString path = dir.filePath(QString::number(c.size));
        ASSERT_TRUE(writeFile(path, data));
        const QByteArray sampled = data.mid(c.first.from, c.first.to - c.first.from) +
                                   data.mid(c.second.from, c.second.to - c.second.from);
        EXPECT_EQ(fileResolver::GetFileMD5New(path), md5Of(sampled)) << c.size;
    }
    EXPECT_EQ(fileResolver::GetFileMD5New(dir.filePath("0")), "d41d8cd98f00b204e9800998ecf8427e");
}

TEST(SampledFingerprint, FilesOfTwoGiBAndMoreAreSampledAtTheStart)
{
    QTemporaryDir dir;
    const QByteArray head = content(8192, 99);
    for (const qint64 size : {qint64(1) << 31, (qint64(3) << 30) + 5}) {
        const QString path = dir.filePath(QString::number(size));
        ASSERT_TRUE(writeFile(path, head));
        ASSERT_EQ(::truncate(QFile::encodeName(path).constData(), off_t(size)), 0); // sparse
        EXPECT_EQ(fileResolver::GetFileMD5New(path), md5Of(head.left(4096) + head.left(4096))) << size;
    }
}

TEST(SampledFingerprint, WhatIsNoReadableFileHasNone)
{
    QTemporaryDir dir;
    const QString fifo = dir.filePath("fifo");
    ASSERT_EQ(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
    EXPECT_EQ(fileResolver::GetFileMD5New(fifo), std::nullopt); // and does not wait for a writer
    EXPECT_EQ(fileResolver::GetFileMD5New(dir.path()), std::nullopt);
    EXPECT_EQ(fileResolver::GetFileMD5New(dir.filePath("missing")), std::nullopt);
}

TEST(FileVolume, MountPointAndInode)
{
    EXPECT_EQ(fileResolver::GetFileVolume("/proc/self/status"), "/proc");
    EXPECT_EQ(fileResolver::GetFileVolume("/"), "/");
    EXPECT_EQ(fileResolver::GetFileVolume("/no/such/path"), std::nullopt);

    QTemporaryDir dir;
    const QString path = dir.filePath("a file");
    ASSERT_TRUE(writeFile(path, "x"));
    const std::optional<QString> volume = fileResolver::GetFileVolume(path);
    ASSERT_TRUE(volume.has_value());
    EXPECT_TRUE(*volume == "/" || path.startsWith(*volume + "/")) << volume->toStdString();

    static_assert(std::is_same_v<decltype(fileResolver::GetFileInode(QString())), quint64>);
    struct stat st {};
    ASSERT_EQ(::stat(QFile::encodeName(path).constData(), &st), 0);
    EXPECT_EQ(fileResolver::GetFileInode(path), quint64(st.st_ino));
    EXPECT_EQ(fileResolver::GetFileInode(dir.filePath("missing")), 0u);
    EXPECT_EQ(fileResolver::findByInode(dir.path(), st.st_ino), path);
    EXPECT_EQ(fileResolver::findByInode(dir.path(), st.st_ino, 0), std::nullopt);
}

// ---- the search, with the library on each database ----

class Resolver : public ::testing::TestWithParam<const char*> {
protected:
    static void SetUpTestSuite() { ASSERT_TRUE(databaseInitialize()); }

    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        for (const qxfixture::Backend& b : qxfixture::backends(dir.path())) {
            if (b.name != QLatin1String(GetParam()))
                continue;
            if (!b.available) {
                if (qxtest::servicesRequired())
                    FAIL() << b.why.toStdString();
                GTEST_SKIP() << b.why.toStdString();
            }
            settings = b.settings;
        }
        QString error;
        ASSERT_TRUE(qxfixture::createLibrary(settings, &error, false)) << error.toStdString();
        rootA = dir.filePath("rootA");
        rootB = dir.filePath("rootB");
        QDir().mkpath(rootA);
        QDir().mkpath(rootB);
        run(QxSql("INSERT INTO [prefix]info (Property, Value) VALUES ('MountList', ")
                .value(rootA + "," + rootB)
                .sql(")"));
        run(QxSql("INSERT INTO [prefix]artist (ID, Name) VALUES (7, 'Tram Band')"));
        run(QxSql("INSERT INTO [prefix]album (ID, Name) VALUES (8, 'Night Lines')"));
    }
    void TearDown() override
    {
        if (!settings.isEmpty())
            qxfixture::dropLibrary(settings);
    }

    void run(const QxSql& sql)
    {
        QxLibrary lib(settings, nullptr);
        QxBatchStatus status;
        lib.getQueryResults(sql, &status);
        ASSERT_FALSE(status.failed) << status.error.toStdString();
    }
    // One item: a toc row of `type` and, for files, a file row.
    void addItem(int id, const QString& type, const QString& mount, const QString& url, const QString& md5,
                 int missing = 0, quint64 fileID = 0, int artist = 7, int album = 8)
    {
        run(QxSql("INSERT INTO [prefix]toc (ID, Type, Name) VALUES (")
                .number(id)
                .sql(", ")
                .value(type)
                .sql(", 'n')"));
        if (type.toLower() != "file")
            return;
        run(QxSql("INSERT INTO [prefix]file (ID, Artist, Album, Mount, URL, Missing, FileID, MD5) VALUES (")
                .number(id)
                .sql(", ")
                .number(artist)
                .sql(", ")
                .number(album)
                .sql(", ")
                .value(mount)
                .sql(", ")
                .value(url)
                .sql(", ")
                .number(missing)
                .sql(", ")
                .unsignedNumber(fileID)
                .sql(", ")
                .value(md5)
                .sql(")"));
    }
    int resolve(int id, QVariantMap& p)
    {
        auto lib = std::make_shared<QxLibrary>(settings, nullptr);
        fileResolver resolver(lib);
        return resolver.fileProperties(p, quint32(id));
    }
    // A media file with its fingerprint.
    QString media(const QString& path, quint32 seed = 1)
    {
        EXPECT_TRUE(writeFile(path, content(20000, seed)));
        return *fileResolver::GetFileMD5New(path);
    }

    QTemporaryDir dir;
    QVariantMap settings;
    QString rootA, rootB;
};

TEST_P(Resolver, FileAtItsStoredPlace)
{
    const QString path = dir.filePath("here/Pop/a b.mp3");
    const QString md5 = media(path);
    const QString url = QUrl::fromLocalFile(path).toString(QUrl::FullyEncoded);
    addItem(1, "File", "/Volumes/Old", url, md5, 0, 123, 7, 99); // "File" in capitals; album 99 has no row
    QVariantMap p;
    EXPECT_EQ(resolve(1, p), 0);
    EXPECT_EQ(p.value("URL"), url);
    EXPECT_EQ(p.value("Missing"), "0");
    EXPECT_EQ(p.value("FileID"), QString::number(fileResolver::GetFileInode(path)));
    EXPECT_EQ(p.value("Mount"), *fileResolver::GetFileVolume(path));
    EXPECT_EQ(p.value("Name"), "n");
    EXPECT_EQ(p.value("Artist"), "Tram Band");
    EXPECT_EQ(p.value("ArtistID"), "7");
    EXPECT_EQ(p.value("Album"), "");
    EXPECT_EQ(p.value("AlbumID"), "99");
}

TEST_P(Resolver, NotAFileItem)
{
    addItem(2, "playlist", {}, {}, {});
    QVariantMap p;
    EXPECT_EQ(resolve(2, p), -1);
    EXPECT_EQ(p.value("Type"), "playlist");
    EXPECT_FALSE(p.contains("URL"));
    QVariantMap none;
    EXPECT_EQ(resolve(4242, none), -1);
    EXPECT_TRUE(none.isEmpty());
}

TEST_P(Resolver, MovedMediaFolderIsFoundBelowAMountRoot)
{
    // Stored on /Volumes/Music; now the same folder is below the second mount root.
    const QString now = rootB + "/Music/Pop/Lantern Light.mp3";
    const QString md5 = media(now);
    addItem(3, "file", "/Volumes/Music", "file:///Volumes/Music/Pop/Lantern%20Light.mp3", md5, 0, 1);
    QVariantMap p;
    EXPECT_EQ(resolve(3, p), 0);
    EXPECT_EQ(p.value("URL"), QUrl::fromLocalFile(now).toString(QUrl::FullyEncoded));
    EXPECT_TRUE(p.value("URL").toString().contains("Lantern%20Light"));
    EXPECT_EQ(p.value("Missing"), "0");
    EXPECT_EQ(p.value("Mount"), *fileResolver::GetFileVolume(now));
    EXPECT_EQ(p.value("FileID"), QString::number(fileResolver::GetFileInode(now)));

    // Another content with the same name is not the item's file.
    media(now, 2);
    QVariantMap again;
    EXPECT_EQ(resolve(3, again), -2);
    EXPECT_EQ(again.value("Missing"), "1");
}

TEST_P(Resolver, StoredMissingSkipsToTheSearchByInode)
{
    // Renamed inside the moved folder: only its inode still names it.
    const QString now = rootA + "/Music/renamed.mp3";
    const QString md5 = media(now);
    const quint64 inode = fileResolver::GetFileInode(now);
    addItem(4, "file", "/Volumes/Music", "file:///Volumes/Music/old%20name.mp3", md5, 1, inode);
    QVariantMap p;
    EXPECT_EQ(resolve(4, p), 0);
    EXPECT_EQ(p.value("URL"), QUrl::fromLocalFile(now).toString(QUrl::FullyEncoded));
    EXPECT_EQ(p.value("Missing"), "0");
    EXPECT_EQ(p.value("Mount"), "/Volumes/Music"); // kept as stored
    EXPECT_EQ(p.value("FileID"), QString::number(inode));
}

TEST_P(Resolver, MissingFilesAreMarked)
{
    addItem(5, "file", "/Volumes/Music", "file:///Volumes/Music/Pop/gone.mp3",
            "0123456789abcdef0123456789abcdef");
    addItem(6, "file", "/Volumes/Music", "", "0123456789abcdef0123456789abcdef");
    // Present, but the library holds no fingerprint for it.
    const QString here = rootA + "/Music/Pop/nofp.mp3";
    media(here);
    addItem(7, "file", "/Volumes/Music", "file:///Volumes/Music/Pop/nofp.mp3", "");
    for (const int id : {5, 6, 7}) {
        QVariantMap p;
        EXPECT_EQ(resolve(id, p), -2) << id;
        EXPECT_EQ(p.value("Missing"), "1") << id;
    }
}

TEST_P(Resolver, StoredPathsStayInsideTheirMountRoot)
{
    // Each stored Mount and URL below would, joined naively, name a file with the item's fingerprint
    // outside rootA/Music: none of them may be taken.
    const QString md5 = media(dir.filePath("secret.mp3"));
    ASSERT_EQ(media(rootA + "/MusicOld/x.mp3"), md5); // same content
    ASSERT_EQ(media(rootA + "/secret.mp3"), md5);

    struct Case {
        int id;
        const char* mount;
        const char* url;
    };
    const Case cases[] = {
        {10, "/Volumes/Music", "file:///Volumes/Music/../../secret.mp3"},
        {11, "/Volumes/Music", "file:///Volumes/Music/%2E%2E/secret.mp3"},
        {12, "/Volumes/..", "file:///Volumes/../secret.mp3"},
        {13, "/Volumes/Music", "file:///Volumes/MusicOld/x.mp3"}, // "Music" is not a folder of this path
    };
    for (const Case& c : cases) {
        addItem(c.id, "file", c.mount, c.url, md5);
        QVariantMap p;
        EXPECT_EQ(resolve(c.id, p), -2) << c.url;
        EXPECT_EQ(p.value("Missing"), "1") << c.url;
        EXPECT_EQ(p.value("URL"), c.url);
    }
}

TEST_P(Resolver, StoredNumbersAreReadFromTheFront)
{
    // A library whose file table keeps Missing and FileID as text: their integer value is the number at
    // the front, as everywhere else in the library.
    run(QxSql("DROP TABLE [prefix]file"));
    run(QxSql("CREATE TABLE [prefix]file (ID INTEGER NOT NULL PRIMARY KEY, Artist INTEGER, Album INTEGER, "
              "Track INTEGER, Mount VARCHAR(255), URL TEXT, Missing VARCHAR(40), FileID VARCHAR(40), "
              "MD5 VARCHAR(32))"));
    auto addTextItem = [&](int id, const QString& url, const QString& md5, const QString& missing,
                           const QString& fileID) {
        run(QxSql("INSERT INTO [prefix]toc (ID, Type, Name) VALUES (").number(id).sql(", 'file', 'n')"));
        run(QxSql("INSERT INTO [prefix]file (ID, Artist, Album, Track, Mount, URL, Missing, FileID, MD5) "
                  "VALUES (")
                .number(id)
                .sql(", 7, 8, 1, '/Volumes/Music', ")
                .value(url)
                .sql(", ")
                .value(missing)
                .sql(", ")
                .value(fileID)
                .sql(", ")
                .value(md5)
                .sql(")"));
    };

    // Only the inode still names this one: "<inode> (moved)" is that inode.
    const QString moved = rootA + "/Music/renamed.mp3";
    const QString movedMD5 = media(moved);
    const quint64 inode = fileResolver::GetFileInode(moved);
    addTextItem(20, "file:///Volumes/Music/old%20name.mp3", movedMD5, "0",
                QString::number(inode) + " (moved)");
    QVariantMap p;
    EXPECT_EQ(resolve(20, p), 0);
    EXPECT_EQ(p.value("URL"), QUrl::fromLocalFile(moved).toString(QUrl::FullyEncoded));
    EXPECT_EQ(p.value("Missing"), "0");

    // "1 (checked)" is 1: the search by mount roots is skipped, though the stored URL would match, and
    // without a file ID nothing else can find it.
    const QString present = dir.filePath("here/present.mp3");
    const QString presentMD5 = media(present, 3);
    addTextItem(21, QUrl::fromLocalFile(present).toString(QUrl::FullyEncoded), presentMD5, "1 (checked)",
                "0");
    QVariantMap q;
    EXPECT_EQ(resolve(21, q), -2);
    EXPECT_EQ(q.value("Missing"), "1 (checked)");
}

INSTANTIATE_TEST_SUITE_P(Databases, Resolver, ::testing::Values("sqlite3", "postgresql", "mysql"),
                         [](const auto& info) { return std::string(info.param); });
