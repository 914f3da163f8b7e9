/*
 * Fills a map with the database rows of one library item and then locates its file on disk. The
 * rows go in first, because the search takes its inputs (URL, Mount, MD5, FileID, Missing) from
 * that same map and writes what it finds back into it. Two searches run in turn: known paths below
 * the mount roots, then a directory walk for the stored inode number. Either accepts a file only
 * when its sampled MD5 equals the stored one. Results go to the map alone; no statement here
 * writes to the database.
 */
#include "client/core/fileResolver.h"

#include "client/core/NumberText.h"
#include "client/core/database.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QUrl>
#include <cerrno>
#include <climits>
#include <dirent.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr qint64 kSample = 4096;

// Reads up to `size` bytes at `offset`; the bytes read.
QByteArray readAt(int fd, qint64 offset, qint64 size)
{
    // The buffer starts uninitialized, so the truncate at the end is what keeps unread bytes out
    // of the result. End of file or a read error just gives a shorter array, possibly an empty
    // one.
    QByteArray out(size, Qt::Uninitialized);
    qint64 done = 0;
    while (done < size) {
        const ssize_t n = ::pread(fd, out.data() + done, size_t(size - done), off_t(offset + done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        done += n;
    }
    out.truncate(done);
    return out;
}

// "\040" and the like in /proc/self/mountinfo.
QByteArray unescapeMountField(const QByteArray& field)
{
    QByteArray out;
    out.reserve(field.size());
    for (qsizetype i = 0; i < field.size(); ++i) {
        // Needs three characters after the backslash. "my\040disk" becomes "my disk"; a value
        // above 255, such as "\777", stays as it is written.
        if (field[i] == '\\' && i + 3 < field.size()) {
            bool ok = false;
            const int c = field.mid(i + 1, 3).toInt(&ok, 8);
            if (ok && c >= 0 && c < 256) {
                out.append(char(c));
                i += 3;
                continue;
            }
        }
        out.append(field[i]);
    }
    return out;
}

// True when `prefix` is `path` itself or a whole leading part of it ("/mnt/a" is in "/mnt/a/b", not in
// "/mnt/ab").
bool withinFolder(const QString& path, const QString& prefix)
{
    if (prefix == u"/")
        return path.startsWith(u'/');
    // The equality test comes first, so at() is reached only when the path is longer than the
    // prefix and the index is in range. A prefix other than "/" must come without a trailing
    // slash, or paths below it do not match.
    return path == prefix || (path.startsWith(prefix) && path.at(prefix.size()) == u'/');
}

QString fileUrl(const QString& path)
{
    return QUrl::fromLocalFile(path).toString(QUrl::FullyEncoded);
}

QString text(const QVariantMap& p, const char* key)
{
    return p.value(QLatin1String(key)).toString();
}

// An empty folder gives "/", so the callers sort out empty mount entries before they get here.
QString withSlash(const QString& folder)
{
    return folder.endsWith(u'/') ? folder : folder + u'/';
}

} // namespace

fileResolver::fileResolver(std::shared_ptr<QxLibrary> lib) : library(std::move(lib)) {}

QStringList fileResolver::defaultMountList()
{
    return {QStringLiteral("/Volumes"), QStringLiteral("/private/var/automount/Network"),
            QStringLiteral("/Network")};
}

// Hashes two 4096-byte samples, not the whole file, and returns 32 lower-case hex digits. The
// result is compared with stored values, so a change to the offsets, the sample size or their
// order would make existing fingerprints stop matching.
std::optional<QString> fileResolver::GetFileMD5New(const QString& path)
{
    // Non-blocking, so that a FIFO or device in the way never holds the caller.
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0)
        return std::nullopt;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return std::nullopt;
    }
    // Above INT32_MAX the length becomes -1, whose third is 0, so both samples come from the start
    // of the file.
    const qint64 length = st.st_size > INT32_MAX ? -1 : qint64(st.st_size);
    const qint64 third = length / 3;
    const qint64 first = (third / 4096) * 4096;
    // Rounds to about two thirds of the file. A length of 30000 has a third of 10000, giving
    // offsets 8192 and 16384. Below 6144 bytes both offsets are 0 and the same bytes are hashed
    // twice.
    const qint64 second = (third / 2048) * 4096;
    QByteArray data = readAt(fd, first, kSample);
    data += readAt(fd, second, kSample);
    ::close(fd);

    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    const bool ok = ctx && EVP_DigestInit_ex(ctx, EVP_md5(), nullptr) == 1 &&
                    EVP_DigestUpdate(ctx, data.constData(), size_t(data.size())) == 1 &&
                    EVP_DigestFinal_ex(ctx, digest, &size) == 1;
    EVP_MD_CTX_free(ctx);
    if (!ok || size != 16)
        return std::nullopt;
    return QString::fromLatin1(QByteArray(reinterpret_cast<const char*>(digest), 16).toHex());
}

std::optional<QString> fileResolver::GetFileVolume(const QString& path)
{
    // Resolves symbolic links, so the volume is that of the target. The result is empty for a path
    // that does not exist, which makes this an existence test as well.
    const QString real = QFileInfo(path).canonicalFilePath();
    if (real.isEmpty())
        return std::nullopt;
    QFile mounts(QStringLiteral("/proc/self/mountinfo"));
    if (!mounts.open(QIODevice::ReadOnly))
        return std::nullopt;
    // Fields: id parent major:minor root mount-point options ...; the longest mount point that holds the
    // path wins, and of equal ones the later (it is mounted over the earlier).
    QString best;
    const QList<QByteArray> lines = mounts.readAll().split('\n');
    for (const QByteArray& line : lines) {
        const QList<QByteArray> fields = line.split(' ');
        if (fields.size() < 5)
            continue;
        const QString point = QFile::decodeName(unescapeMountField(fields[4]));
        if (withinFolder(real, point) && point.size() >= best.size())
            best = point;
    }
    if (best.isEmpty())
        return std::nullopt;
    return best;
}

// Follows symbolic links, unlike findByInode(). Zero means that the file could not be examined,
// and callers treat it as no inode.
quint64 fileResolver::GetFileInode(const QString& path)
{
    struct stat st {};
    if (::stat(QFile::encodeName(path).constData(), &st) != 0)
        return 0;
    return quint64(st.st_ino);
}

// Walks the tree depth first with a stack of paths, so only one directory is open at a time. The
// limit counts directory entries read, including "." and "..", across the whole walk. Folders that
// cannot be opened are skipped. Of several hard links to the inode, the first one met is returned.
std::optional<QString> fileResolver::findByInode(const QString& directory, quint64 inode, int limit)
{
    if (inode == 0)
        return std::nullopt;
    struct stat top {};
    if (::lstat(QFile::encodeName(directory).constData(), &top) != 0 || !S_ISDIR(top.st_mode))
        return std::nullopt;
    std::vector<QByteArray> pending{QFile::encodeName(directory)};
    int seen = 0;
    while (!pending.empty() && seen < limit) {
        const QByteArray folder = pending.back();
        pending.pop_back();
        DIR* dir = ::opendir(folder.constData());
        if (!dir)
            continue;
        while (dirent* entry = ::readdir(dir)) {
            if (++seen > limit)
                break;
            const char* name = entry->d_name;
            if (name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0)))
                continue;
            const QByteArray full = folder + '/' + name;
            const bool candidate = quint64(entry->d_ino) == inode;
            // Avoids an lstat() for entries that can be neither the file nor a folder. Some file
            // systems report DT_UNKNOWN, so those entries have to be examined too.
            if (!candidate && entry->d_type != DT_DIR && entry->d_type != DT_UNKNOWN)
                continue;
            struct stat st {};
            // Inode numbers are unique only within one file system, so anything on another device
            // is left out. Since lstat() does not follow links, linked folders are not entered and
            // cannot form a loop.
            if (::lstat(full.constData(), &st) != 0 || st.st_dev != top.st_dev)
                continue;
            if (S_ISREG(st.st_mode) && quint64(st.st_ino) == inode) {
                ::closedir(dir);
                return QFile::decodeName(full);
            }
            if (S_ISDIR(st.st_mode))
                pending.push_back(full);
        }
        ::closedir(dir);
    }
    return std::nullopt;
}

// Returns 0 when the file was found, -1 when the item is not of type "file", and -2 when neither
// search found it. On -2, Missing is nonzero: either it came that way or the first search set it.
int fileResolver::fileProperties(QVariantMap& p, quint32 itemID)
{
    // A failed query and a query without rows both give an empty row, so a database error looks
    // like an absent item.
    auto firstRow = [this](const QxSql& sql) -> QxRow {
        const std::optional<QxRows> rows = library->getQueryResults(sql);
        return rows && !rows->isEmpty() ? rows->first() : QxRow();
    };
    auto addRow = [&p](const QxRow& row) {
        for (auto it = row.cbegin(); it != row.cend(); ++it)
            p.insert(it.key(), it.value().toString());
    };

    // 1. Rows.
    addRow(firstRow(QxSql(QStringLiteral("SELECT * FROM [prefix]toc WHERE ID = ")).unsignedNumber(itemID)));
    if (!p.contains(QStringLiteral("Type")) || text(p, "Type").toLower() != u"file")
        return -1;
    // Read second, so where both tables have a column of the same name, the value from this one
    // stays.
    addRow(firstRow(QxSql(QStringLiteral("SELECT * FROM [prefix]file WHERE ID = ")).unsignedNumber(itemID)));
    const std::pair<const char*, const char*> names[] = {{"Artist", "artist"}, {"Album", "album"}};
    for (const auto& [key, table] : names) {
        const QString k = QLatin1String(key);
        if (!p.contains(k))
            continue;
        const QString id = text(p, key);
        // The column holds an ID at first. It is saved under the longer key before the name
        // replaces it: Artist "12" becomes ArtistID "12" and Artist the name from that row, or
        // empty text when there is no such row.
        p.insert(k + QStringLiteral("ID"), id);
        const QxRow row = firstRow(
            QxSql(QStringLiteral("SELECT Name FROM [prefix]%1 WHERE ID = ").arg(QLatin1String(table)))
                .number(qx::intValueOf(id)));
        p.insert(k, row.value(QStringLiteral("Name")).toString());
    }

    // 2. Inputs of the search.
    const QString storedMount = text(p, "Mount");
    const QString mountName = storedMount.section(u'/', -1);
    QStringList mountList;
    if (const std::optional<QString> listed = library->getLibInfoForProperty(QStringLiteral("MountList"));
        listed && !listed->isEmpty())
        mountList = listed->split(u',');
    else
        mountList = defaultMountList();
    const QString storedUrlText = text(p, "URL");
    const QUrl storedUrl(storedUrlText, QUrl::StrictMode);
    QString relative;
    if (storedMount.size() > 1 && storedUrl.isValid() && withinFolder(storedUrl.path(), storedMount))
        relative = storedUrl.path().mid(storedMount.size());
    const QString storedMD5 = p.contains(QStringLiteral("MD5")) ? text(p, "MD5") : QString();
    auto fingerprintMatches = [&](const QString& path) {
        // Without a stored MD5 no file is accepted, whatever its path or inode.
        if (storedMD5.isEmpty())
            return false;
        const std::optional<QString> md5 = GetFileMD5New(path);
        return md5 && *md5 == storedMD5;
    };
    // A candidate below a mount root, or none when the stored parts would lead outside it.
    auto below = [&](const QString& entry) -> std::optional<QString> {
        if (mountName == u"." || mountName == u"..")
            return std::nullopt;
        // Continuing that example, the entry "/Network" gives the root "/Network/Audio" and the
        // candidate "/Network/Audio/cart/a b.wav". cleanPath() also collapses the double slash
        // that joining produces.
        const QString root = QDir::cleanPath(withSlash(entry) + mountName);
        const QString candidate = QDir::cleanPath(root + u'/' + relative);
        if (!candidate.startsWith(root + u'/') || relative.split(u'/').contains(QStringLiteral("..")))
            return std::nullopt;
        return candidate;
    };

    // 3. Search by mount roots.
    if (qx::intValueOf(text(p, "Missing")) == 0) {
        if (storedUrlText.isEmpty() || !storedUrl.isValid()) {
            p.insert(QStringLiteral("Missing"), QStringLiteral("1"));
        } else {
            struct Candidate {
                QUrl url;
                bool stored;
            };
            // The stored location goes first, so it wins over the mount roots when it still
            // matches.
            std::vector<Candidate> candidates{{storedUrl, true}};
            if (!relative.isEmpty()) {
                for (const QString& entry : mountList) {
                    // An empty entry ends the list here, while the inode search below passes over
                    // it.
                    if (entry.isEmpty())
                        break;
                    if (const std::optional<QString> path = below(entry))
                        candidates.push_back({QUrl::fromLocalFile(*path), false});
                }
            }
            for (const Candidate& c : candidates) {
                if (!c.url.isLocalFile() || c.url.path().isEmpty())
                    continue;
                const QString path = c.url.toLocalFile();
                const std::optional<QString> volume = GetFileVolume(path);
                const quint64 inode = volume ? GetFileInode(path) : 0;
                // The file is read for its fingerprint only after the cheaper volume and inode
                // checks have passed.
                if (!volume || inode == 0 || !fingerprintMatches(path))
                    continue;
                if (!c.stored)
                    p.insert(QStringLiteral("URL"), fileUrl(path));
                p.insert(QStringLiteral("Missing"), QStringLiteral("0"));
                p.insert(QStringLiteral("FileID"), QString::number(inode));
                // The mount point that really holds the file, which can differ from the mount list
                // entry it was found through.
                p.insert(QStringLiteral("Mount"), *volume);
                return 0;
            }
            // Provisional, since the inode search below can still set it back to "0".
            p.insert(QStringLiteral("Missing"), QStringLiteral("1"));
        }
    }

    // 5. Search by inode below each mount root.
    const qint64 storedFileID = qx::intValueOf(text(p, "FileID"));
    const quint64 fileID = storedFileID > 0 ? quint64(storedFileID) : 0;
    for (const QString& entry : mountList) {
        if (entry.isEmpty() || fileID == 0)
            continue;
        if (mountName == u"." || mountName == u"..")
            break;
        const std::optional<QString> found = findByInode(withSlash(entry) + mountName, fileID);
        // A number can be reused or belong to another volume, so the inode alone proves nothing.
        // On a mismatch the search moves to the next mount root. FileID needs no update, as the
        // file found has that inode.
        if (found && fingerprintMatches(*found)) {
            p.insert(QStringLiteral("URL"), fileUrl(*found));
            p.insert(QStringLiteral("Missing"), QStringLiteral("0"));
            return 0;
        }
    }
    return -2;
}
