// The queue window's save actions: the library playlist, the playlist file with its media folder, and
// the request to expand playlist items.

#include "client/core/CommandArgs.h"
#include "client/core/NumberText.h"
#include "client/core/QxPasteboard.h"
#include "client/core/QxSession.h"
#include "client/core/ServerImage.h"
#include "client/core/fileResolver.h"
#include "client/queue/LibSavePLController.h"
#include "client/queue/ListController.h"
#include "client/queue/ProgressController.h"
#include "client/queue/QueuePrompter.h"
#include "client/queue/QueueSnapshot.h"
#include "platform/IdentityRegistry.h"
#include "platform/MainThread.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QItemSelectionModel>
#include <QPointer>
#include <QSaveFile>
#include <QSet>
#include <QTableView>
#include <QUrl>
#include <condition_variable>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const QString kID = QStringLiteral("ID");
const QString kURL = QStringLiteral("URL");

// A saved file's name or path without its extension (".fpl"), when it is longer than that.
QString withoutExtension(const QString& s)
{
    return s.size() > 4 ? s.left(s.size() - 4) : s;
}

bool existsAsEntry(const QString& path)
{
    struct stat st {};
    return ::lstat(QFile::encodeName(path).constData(), &st) == 0;
}

// A path beside `base` that nothing holds yet: base + suffix, then with "-2", "-3" ... after it.
QString freePathBeside(const QString& base, const QString& suffix)
{
    for (int i = 1; i < 1000; ++i) {
        const QString candidate = base + suffix + (i == 1 ? QString() : QStringLiteral("-%1").arg(i));
        if (!existsAsEntry(candidate))
            return candidate;
    }
    return QString();
}

// A folder made beside `base` for a new media folder: empty text when none can be made.
QString makeFolderBeside(const QString& base)
{
    for (int i = 1; i < 1000; ++i) {
        const QString candidate =
            base + QStringLiteral(".saving") + (i == 1 ? QString() : QStringLiteral("-%1").arg(i));
        if (QDir().mkdir(candidate))
            return candidate;
        if (!existsAsEntry(candidate))
            return QString(); // not taken, yet it cannot be made
    }
    return QString();
}

// The file name `name`, or, when a copy of another file already has it, the name with "-2", "-3" ...
// before its extension.
QString distinctName(const QString& name, const QSet<QString>& taken)
{
    if (!taken.contains(name))
        return name;
    const qsizetype dot = name.lastIndexOf(u'.');
    const QString base = dot > 0 ? name.left(dot) : name;
    const QString ext = dot > 0 ? name.mid(dot) : QString();
    for (int i = 2;; ++i) {
        const QString candidate = base + QStringLiteral("-%1").arg(i) + ext;
        if (!taken.contains(candidate))
            return candidate;
    }
}

// The value of a header line of a playlist file's text.
QString headerValue(const QString& text, const QString& key)
{
    const QString mark = key + u'\t';
    for (qsizetype at = 0; at < text.size();) {
        qsizetype end = text.indexOf(u'\n', at);
        if (end < 0)
            end = text.size();
        if (end == at)
            break; // the blank line that ends the header
        const QStringView line = QStringView(text).mid(at, end - at);
        if (line.startsWith(mark))
            return line.mid(mark.size()).toString();
        at = end + 1;
    }
    return QString();
}

} // namespace

qx::QueuePrompter& ListController::queuePrompter() const
{
    return prompter ? *prompter : qx::QueuePrompter::standard();
}

sshTunnelController* ListController::tunnel() const
{
    return session ? session->tunnelController() : nullptr;
}

// ---- library playlist

quint32 ListController::createNewPList(const QString& name)
{
    const std::optional<QVariantMap> settings = image ? image->getServerSettings() : std::nullopt;
    if (!settings)
        return 0;
    QxLibrary lib(*settings, tunnel());
    // Added is midnight today, local time (the library layer rewrites the functions per database).
    const std::optional<QxRows> rows = lib.getQueryResults(
        QxSql(QStringLiteral("INSERT INTO [prefix]toc (Type, Name, Added) VALUES ('playlist', "))
            .value(name)
            .sql(QStringLiteral(", UNIX_TIMESTAMP(CURDATE())); SELECT ID FROM [prefix]toc WHERE Type = "
                                "'playlist' AND Name = "))
            .value(name)
            .sql(QStringLiteral(" ORDER BY ID DESC")));
    if (!rows || rows->isEmpty())
        return 0;
    return quint32(qx::intValueOf(rows->constFirst().value(kID)));
}

void ListController::removePListEntries(quint32 id)
{
    const std::optional<QVariantMap> settings = image ? image->getServerSettings() : std::nullopt;
    if (!settings)
        return;
    QxLibrary lib(*settings, tunnel());
    lib.getQueryResults(QxSql(QStringLiteral("DELETE FROM [prefix]playlist WHERE ID = ")).unsignedNumber(id));
}

bool ListController::saveLibPList(quint32 id)
{
    if (!image)
        return false;
    const std::optional<QVariantMap> settings = image->getServerSettings();
    if (!settings)
        return false;
    QList<qxMetaData> snapshot;
    {
        std::lock_guard w(ControllerLock);
        snapshot = qx::queueSnapshot(*image);
    }
    return writeLibPList(id, snapshot, *settings, false);
}

bool ListController::writeLibPList(quint32 id, const QList<qxMetaData>& snapshot, const QVariantMap& settings,
                                   bool replace)
{
    if (snapshot.isEmpty())
        return false;
    const float defSegout = qx::defaultSegout(settings);
    float total = 0;
    for (const qxMetaData& meta : snapshot)
        total += qx::playLength(meta, defSegout);

    // One transaction: the old rows go only when every new row is in. The statements are made one at a
    // time as the batch runs (a long queue makes thousands of them).
    enum class Step { Begin, Delete, Rows, Update, Commit, Done };
    Step step = Step::Begin;
    qsizetype position = 0, entry = 0;
    QList<std::pair<QString, QString>> entries; // the saved keys of the item at `position`
    bool entriesRead = false;
    const QxStatementSource source = [&](QxSql& next) {
        switch (step) {
        case Step::Begin:
            next.sql(QStringLiteral("BEGIN"));
            step = replace ? Step::Delete : Step::Rows;
            return true;
        case Step::Delete:
            next.sql(QStringLiteral("DELETE FROM [prefix]playlist WHERE ID = ")).unsignedNumber(id);
            step = Step::Rows;
            return true;
        case Step::Rows:
            while (position < snapshot.size()) {
                if (!entriesRead) {
                    entries = qx::savedEntries(snapshot.at(position));
                    entry = 0;
                    entriesRead = true;
                }
                if (entry < entries.size()) {
                    const auto& [key, value] = entries.at(entry++);
                    next.sql(QStringLiteral(
                                 "INSERT INTO [prefix]playlist (ID, Position, Property, Value) VALUES ("))
                        .unsignedNumber(id)
                        .sql(QStringLiteral(", "))
                        .number(position)
                        .sql(QStringLiteral(", "))
                        .value(key)
                        .sql(QStringLiteral(", "))
                        .value(value)
                        .sql(QStringLiteral(")"));
                    return true;
                }
                ++position;
                entriesRead = false;
            }
            [[fallthrough]];
        case Step::Update:
            next.sql(QStringLiteral("UPDATE [prefix]toc SET Duration = "))
                .sql(qx::floatText(total))
                .sql(QStringLiteral(" WHERE ID = "))
                .unsignedNumber(id);
            if (libraryBatchHook)
                libraryBatchHook(next);
            step = Step::Commit;
            return true;
        case Step::Commit:
            next.sql(QStringLiteral("COMMIT"));
            step = Step::Done;
            return true;
        case Step::Done:
            break;
        }
        return false;
    };

    QxLibrary lib(settings, tunnel());
    QxBatchStatus status;
    lib.getQueryResults(source, &status);
    // A batch stops at its first failure and the connection closes without COMMIT: nothing of it stays.
    return !status.failed;
}

void ListController::saveInLibrary()
{
    if (!libSavePanel || !image)
        return;
    if (libSavePanel->startModalSession() != LibSavePLController::kSaved)
        return;
    const QString name = libSavePanel->getSaveName();
    const quint32 dup = libSavePanel->getDupe();
    if (dup != 0 && queuePrompter().alert(window, qx::alerts::kReplace) != 0)
        return;

    // The queue is read before anything is written: an empty queue leaves the library as it was.
    QList<qxMetaData> snapshot;
    {
        std::lock_guard w(ControllerLock);
        snapshot = qx::queueSnapshot(*image);
    }
    const std::optional<QVariantMap> settings = image->getServerSettings();
    bool saved = false;
    if (settings && !snapshot.isEmpty()) {
        const quint32 id = dup != 0 ? dup : createNewPList(name);
        if (id != 0) {
            saved = writeLibPList(id, snapshot, *settings, dup != 0);
            if (!saved && dup == 0) {
                // The toc row made for this save would stand as an empty playlist.
                QxLibrary lib(*settings, tunnel());
                lib.getQueryResults(
                    QxSql(QStringLiteral("DELETE FROM [prefix]toc WHERE ID = ")).unsignedNumber(id));
            }
        }
    }
    if (!saved)
        queuePrompter().alert(window, qx::alerts::kLibrarySaveError);
}

void ListController::expandPlaylist()
{
    if (!session || !image)
        return;
    const SelectionSnapshot sel = selectionSnapshot();
    const quint32 source = qx::identityOf(this);
    QList<quint32> uids;
    {
        std::lock_guard w(ControllerLock);
        uids = selectedQueueUIDs(sel.rows, history.size(), [](const qxItemPtr& item, quint32 uid) {
            const QString type = item->getMetaData().value(QStringLiteral("Type"));
            return (type == u"playlist" || type == u"filepl") && uid != 0;
        });
    }
    for (const quint32 uid : uids)
        session->SendString(QStringLiteral("expand ") + qx::uid8(uid), nullptr, source);
}

// ---- playlist file

std::optional<QString> ListController::createtFPLDataWithName(const QString& name, QList<qxMetaData>* array)
{
    if (!image)
        return std::nullopt;
    QString fingerprint = QStringLiteral("0");
    float defSegout = 0;
    if (const std::optional<QVariantMap> settings = image->getServerSettings()) {
        defSegout = qx::defaultSegout(settings);
        QxLibrary lib(*settings, tunnel());
        if (const std::optional<QString> f = lib.getLibInfoForProperty(QStringLiteral("Fingerprint")))
            fingerprint = *f;
    }
    QList<qxMetaData> snapshot;
    {
        std::lock_guard w(ControllerLock);
        snapshot = qx::queueSnapshot(*image);
    }
    if (snapshot.isEmpty())
        return std::nullopt;
    QString text = qx::playlistFileText(name, snapshot, defSegout, fingerprint);
    if (array)
        array->append(snapshot);
    return text;
}

void ListController::save() {}

QString ListController::askPlaylistPath(const QString& title)
{
    QString path = queuePrompter().saveFileName(window, title, QStringLiteral("*.fpl"));
    if (path.isEmpty())
        return path;
    // The dialog's default suffix is not added to a name typed with a suffix of its own.
    if (!path.endsWith(QStringLiteral(".fpl")))
        path += QStringLiteral(".fpl");
    return path;
}

static bool writeText(const QString& path, const QString& text)
{
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    const QByteArray bytes = text.toUtf8();
    if (file.write(bytes) != bytes.size())
        return false;
    return file.commit();
}

void ListController::saveAsFile()
{
    const QString path = askPlaylistPath(QStringLiteral("Save queue as a playlist file"));
    if (path.isEmpty())
        return;
    const std::optional<QString> text = createtFPLDataWithName(withoutExtension(QFileInfo(path).fileName()));
    if (!text || !writeText(path, *text))
        queuePrompter().alert(window, qx::alerts::kFileSaveError);
}

bool ListController::removeMediaFolder(const QString& path)
{
    const QByteArray native = QFile::encodeName(path);
    struct stat st {};
    if (::lstat(native.constData(), &st) != 0)
        return errno == ENOENT;
    // A link is removed itself, never what it points at.
    if (S_ISDIR(st.st_mode))
        return QDir(path).removeRecursively();
    return ::unlink(native.constData()) == 0;
}

void ListController::saveWithFolder()
{
    const QString path =
        askPlaylistPath(QStringLiteral("Save queue as a playlist file with associated media files"));
    if (path.isEmpty() || !image)
        return;
    const std::optional<QVariantMap> settings = image->getServerSettings();
    QList<qxMetaData> snapshot;
    const QString name = withoutExtension(QFileInfo(path).fileName());
    const std::optional<QString> text = createtFPLDataWithName(name, &snapshot);
    if (!text || !writeText(path, *text)) {
        queuePrompter().alert(window, qx::alerts::kFileSaveError);
        return;
    }
    // The copies go to a new folder beside the old one, which stays as it is until every copy is made: a
    // queue that plays the old folder's own files copies them from there.
    const QString folder = withoutExtension(path) + QStringLiteral("_media");
    const QString fresh = makeFolderBeside(folder);
    if (fresh.isEmpty()) {
        queuePrompter().alert(window, qx::alerts::kCreateFolderError);
        return;
    }
    if (!progController) {
        QDir(fresh).removeRecursively();
        return;
    }
    ProgressController* progress = progController;
    progress->setRange(unsigned(snapshot.size()));
    progress->setProgress(0);
    progress->setMessage(QStringLiteral("Copying associated media files..."));
    progress->setDetail(QString());
    progress->startModalSession();

    // The copies run one after another on a worker; after each file the worker reports to the progress
    // window and waits until the report was shown, so that Stop is honoured between files.
    struct Handshake {
        std::mutex lock;
        std::condition_variable changed;
        quint64 acked = 0;
    };
    auto hs = std::make_shared<Handshake>();
    const std::shared_ptr<std::atomic_bool> stopped = progress->stopFlag();
    QPointer<ProgressController> target(progress);
    QPointer<ListController> self(this);
    sshTunnelController* tunnelCont = tunnel();
    const QString written = *text;
    m_workers.start([=](const std::atomic_bool& quitting) {
        auto report = [&](quint64 serial, QString line, unsigned n) {
            qx::performOnMainThread(nullptr, [target, hs, serial, line, n] {
                if (target) {
                    if (!line.isEmpty())
                        target->appendDetail(line);
                    target->setProgress(n);
                }
                std::lock_guard l(hs->lock);
                hs->acked = serial;
                hs->changed.notify_all();
            });
            std::unique_lock l(hs->lock);
            while (hs->acked < serial && !quitting.load())
                hs->changed.wait_for(l, std::chrono::milliseconds(50));
        };
        auto alert = [self](const qx::QueueAlert& a) {
            qx::performOnMainThread(self, [self, a] {
                if (self)
                    self->queuePrompter().alert(self->window, a);
            });
        };
        std::shared_ptr<QxLibrary> lib;
        if (settings) {
            lib = std::make_shared<QxLibrary>(*settings, tunnelCont);
        }
        // Each source file is copied once, under its own name, or under a name made distinct from the
        // copies of other files of the same name; an entry whose copy was renamed is pointed at it.
        QHash<QString, QString> copiedAs; // source path -> name in the folder
        QSet<QString> taken;
        QList<qxMetaData> pointed = snapshot;
        bool renamed = false;
        bool complete = true;
        for (qsizetype i = 0; i < snapshot.size(); ++i) {
            if (stopped->load() || quitting.load()) {
                complete = false;
                break;
            }
            const qxMetaData& entry = snapshot.at(i);
            const unsigned n = unsigned(i + 1);
            QString address;
            const qint64 id = qx::intValueOf(entry.value(kID));
            if (lib && id != 0) {
                QVariantMap props;
                fileResolver(lib).fileProperties(props, quint32(id));
                address = props.value(kURL).toString();
            }
            if (address.isEmpty())
                address = entry.value(kURL);
            QString line;
            if (address.size() > 7) {
                if (!address.startsWith(QStringLiteral("file://"))) {
                    line = QString::number(n) + QStringLiteral(" - Skipped: No media");
                } else if (const QString source = QUrl(address).toLocalFile(); !source.isEmpty()) {
                    const QString key = QFileInfo(source).absoluteFilePath();
                    QString copyName = copiedAs.value(key);
                    const bool done = !copyName.isEmpty();
                    if (!done)
                        copyName = distinctName(QFileInfo(source).fileName(), taken);
                    const QString dest = fresh + u'/' + copyName;
                    if (done) {
                        line = QString::number(n) + QStringLiteral(" - copied ") + source;
                    } else if (!QFileInfo::exists(source)) {
                        line = QString::number(n) + QStringLiteral(" - error reading ") + source;
                        complete = false;
                    } else if (QFile::copy(source, dest)) {
                        line = QString::number(n) + QStringLiteral(" - copied ") + source;
                        copiedAs.insert(key, copyName);
                        taken.insert(copyName);
                    } else {
                        line = QString::number(n) + QStringLiteral(" - error copying to ") + folder + u'/' +
                               copyName;
                        complete = false;
                    }
                    if (copiedAs.contains(key) && copyName != QFileInfo(source).fileName()) {
                        pointed[i].insert(kURL, qx::fileURLForPath(folder + u'/' + copyName));
                        renamed = true;
                    }
                }
            }
            report(quint64(n), line, n);
        }

        // The new folder takes the old one's place when every copy was made, or when there was none.
        const bool hadOld = existsAsEntry(folder);
        bool placed = false;
        if (hadOld && !complete) {
            QDir(fresh).removeRecursively();
            report(quint64(snapshot.size()) + 1,
                   QStringLiteral("Not every file was copied: the old media folder is kept as it was."),
                   unsigned(snapshot.size()));
        } else {
            const QString old = hadOld ? freePathBeside(folder, QStringLiteral(".old")) : QString();
            const QByteArray oldName = QFile::encodeName(old);
            if (hadOld && (old.isEmpty() ||
                           ::rename(QFile::encodeName(folder).constData(), oldName.constData()) != 0)) {
                QDir(fresh).removeRecursively();
                alert(qx::alerts::kRemoveFolderError);
            } else if (::rename(QFile::encodeName(fresh).constData(),
                                QFile::encodeName(folder).constData()) != 0) {
                if (hadOld)
                    ::rename(oldName.constData(), QFile::encodeName(folder).constData());
                QDir(fresh).removeRecursively();
                alert(qx::alerts::kCreateFolderError);
            } else {
                placed = true;
                // A link is removed itself, never what it points at.
                if (hadOld)
                    removeMediaFolder(old);
            }
        }
        if (placed && renamed) {
            const QString text = qx::playlistFileText(name, pointed, qx::defaultSegout(settings),
                                                      headerValue(written, QStringLiteral("Fingerprint")));
            if (!writeText(path, text))
                alert(qx::alerts::kFileSaveError);
        }
        qx::performOnMainThread(target, [target] {
            if (!target)
                return;
            target->setMessage(QStringLiteral("Copying associated media files... Done!"));
            target->endSession(false);
        });
    });
}
