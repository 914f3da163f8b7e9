// A stored query is text that whoever can write to the library chose. The input is such a text (UTF-8),
// run the way the browser runs a stored query (QxLibrary::getReadQueryTable) against a real SQLite file
// holding the fixture library. Besides the sanitizers, the target checks after every input that the
// library file is byte for byte as it was and that its folder holds no new file (ATTACH, VACUUM INTO).
// The same input goes through the reading that holds a text to MariaDB's lexical rules: a text it lets
// through becomes a derived table that the same reading takes for one statement whose brackets hold
// the text, so that nothing in the text reaches past them.

#include "client/core/database.h"
#include "client/core/storedQuery.h"
#include "client/core/storedQueryMyScan.h"
#include "tests/fixtures/library/FixtureLibrary.h"

#include <QByteArray>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QString>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <unistd.h>

namespace {

// Longer texts teach the fuzzer nothing new about where a statement ends.
constexpr size_t kMaxInput = 4096;

struct Library {
    QString dir;
    QVariantMap settings;
    QByteArray digest;
    QStringList files;

    QByteArray fileDigest() const
    {
        QFile f(dir + QStringLiteral("/library.db"));
        if (!f.open(QIODevice::ReadOnly))
            return QByteArray("unreadable");
        return QCryptographicHash::hash(f.readAll(), QCryptographicHash::Sha256);
    }
    QStringList folder() const
    {
        return QDir(dir).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden);
    }
};

Library* g_library = nullptr;

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    char folder[] = "/tmp/qx-storedquery-fuzz-XXXXXX";
    if (!mkdtemp(folder) || !databaseInitialize()) {
        std::fprintf(stderr, "storedquery fuzz: no library folder or database layer\n");
        std::abort();
    }
    // Relative file names in a text (ATTACH, VACUUM INTO) land in the library's folder, where they show.
    if (chdir(folder) != 0)
        std::abort();
    g_library = new Library;
    g_library->dir = QString::fromLocal8Bit(folder);
    g_library->settings =
        qxfixture::sqliteSettings(g_library->dir, QStringLiteral("library.db"), QStringLiteral("t_"));
    QString error;
    if (!qxfixture::createLibrary(g_library->settings, &error)) {
        std::fprintf(stderr, "storedquery fuzz: fixture library: %s\n", qPrintable(error));
        std::abort();
    }
    // Tight bounds: an endless recursive WITH or a huge cross join is stopped, not waited for.
    qxstored::setLimits({1, 10000});
    std::atexit([] { QDir(g_library->dir).removeRecursively(); });
    g_library->digest = g_library->fileDigest();
    g_library->files = g_library->folder();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > kMaxInput)
        return 0;
    const QByteArrayView bytes(reinterpret_cast<const char*>(data), qsizetype(size));
    const qxstored::mysql::Held held = qxstored::mysql::holdAsQuery(bytes, 10000);
    if (held.refusal.isEmpty()) {
        if (!held.sql.endsWith("\n) LIMIT 10001) AS q")) {
            std::fprintf(stderr, "storedquery fuzz: the derived table does not close the statement\n");
            std::abort();
        }
        // Read again, the whole statement is one query with nothing left open.
        if (!qxstored::mysql::holdAsQuery(held.sql, 10000).refusal.isEmpty()) {
            std::fprintf(stderr, "storedquery fuzz: the derived table of an accepted text is refused\n");
            std::abort();
        }
    } else if (!held.sql.isEmpty()) {
        std::abort(); // a refused text makes no statement
    }
    const QString text = QString::fromUtf8(bytes);
    QxLibrary lib(g_library->settings, nullptr);
    QxBatchStatus status;
    const std::optional<QxTable> table = lib.getReadQueryTable(QxSql(text), &status);
    if (table && status.failed)
        std::abort(); // rows are only given for a statement that ran through
    if (g_library->fileDigest() != g_library->digest) {
        std::fprintf(stderr, "storedquery fuzz: the library file changed\n");
        std::abort();
    }
    if (g_library->folder() != g_library->files) {
        std::fprintf(stderr, "storedquery fuzz: the library folder changed: %s\n",
                     qPrintable(g_library->folder().join(u' ')));
        std::abort();
    }
    return 0;
}
