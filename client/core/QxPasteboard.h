#pragma once

// The format in which item rows travel between windows, and to and from other programs, on the
// clipboard and in drags. One entry of each list describes one row; the lists are matched by position.
//
//   application/x-qx-filenames  JSON array of texts, one per row: the row's file path, its address
//                               when that is no file URL, "" when the row has no address
//   application/x-qx-meta-uid   JSON array of texts, one per row: the uid8 of a movable queue item or of
//                               an item loaded in a player, "0" otherwise
//   application/x-qx-meta-data  JSON array of objects of texts, one per row (ID, Fingerprint, URL, ...)
//   application/x-qx-settings   JSON object: the origin's server settings, without any "*_pw" key
//   text/uri-list               for other programs: the rows that are local files
//   text/plain                  for other programs: each address followed by a line end
//
// Nothing here touches widgets, the session or the mirror: the queue, the stash, the mixer and the
// program log all read and write rows through these functions.

#include <QList>
#include <QMimeData>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <QVariantMap>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

class QxLibrary;
class fileResolver;
class sshTunnelController;

namespace qx {

extern const QString kFilenamesMimeType;
extern const QString kMetaUIDMimeType;
extern const QString kMetaDataMimeType;
extern const QString kSettingsMimeType;
extern const QString kUriListMimeType;
extern const QString kPlainTextMimeType;

// The lists of one pasteboard. A list that the pasteboard does not hold is none.
struct PasteboardRows {
    std::optional<QStringList> filenames;   // F
    std::optional<QList<QVariantMap>> data; // D; an entry that was no object reads as an empty map
    std::optional<QStringList> uids;        // U
    std::optional<QVariantMap> settings;    // written by drags only
    QString text;                           // text/plain

    // Entries to handle: the length of the first list present in the order F, D, U (0 when none is, and
    // 0 when the present lists differ in length: rows that cannot be matched are not handled at all).
    qsizetype entryCount() const;
    // Whether two of the present lists F, D, U differ in length. A reader refuses such a pasteboard (with
    // a console line) rather than drop or mismatch rows.
    bool hasUnequalLists() const;
    // Entry i of a list; none at or beyond its end or when the list is absent.
    std::optional<QString> filenameAt(qsizetype i) const;
    std::optional<QVariantMap> dataAt(qsizetype i) const;
    std::optional<QString> uidAt(qsizetype i) const;
};

// Writes every present list (and the text and uri-list for other programs) into `mime`. With data rows,
// F always has one entry per row: when the given F is absent or of another length, it is made from the
// rows' own addresses (and the text too, when none is given).
void writePasteboard(QMimeData* mime, const PasteboardRows& rows);
// Reads the lists of a pasteboard; F comes from the filenames type, else (when there are no data rows)
// from text/uri-list (local files give their path, any other URL ""). Malformed content reads as an
// absent list; never throws.
PasteboardRows readPasteboard(const QMimeData* mime);
// For a reader in this program that goes by the data rows: our own drag data (LazyRowsMimeData) gives its
// rows as they are, without looking up addresses (F is absent until they have been looked up); any
// other pasteboard is read as by readPasteboard(). Never waits on the library.
PasteboardRows readPasteboardWithoutLookups(const QMimeData* mime);

// The filenames entry of an address: the file path of a "file://" address (the address itself when it
// gives none), any other address unchanged, "" for no address.
QString filenameForAddress(const QString& address);
// The file URL text of a path (absolute, percent-encoded, so always one line); "" for an empty path.
QString fileURLForPath(const QString& path);
// The server settings as a pasteboard may carry them: every "*_pw" key removed.
QVariantMap settingsForPasteboard(const QVariantMap& settings);

// A row's address: the library's URL for its ID (through `libraryURL`, when given and the ID is not 0),
// else the row's own URL; "" when it has none.
using LibraryURLLookup = std::function<std::optional<QString>(quint32 itemID)>;
QString addressOfRow(const QVariantMap& row, const LibraryURLLookup& libraryURL);

// One library and one file resolver for many rows: the look-up of one copy or one drag. Made without
// settings it finds nothing. Not thread-safe: one user at a time.
class LibraryAddressLookup {
public:
    LibraryAddressLookup(const std::optional<QVariantMap>& settings, sshTunnelController* tunnel);
    ~LibraryAddressLookup();
    std::optional<QString> operator()(quint32 itemID);
    // How many times the library was asked (benchmarks and tests).
    int lookups() const { return m_lookups; }

private:
    std::shared_ptr<QxLibrary> m_library;
    std::unique_ptr<fileResolver> m_resolver;
    int m_lookups = 0;
};

// Fills F and the text from D by the address rule: one F entry per data row, "" for a row without
// address.
void fillAddresses(PasteboardRows& rows, const LibraryURLLookup& libraryURL);

// What a reader of item rows makes of a pasteboard: for each data row "item:///" + its ID when the row
// comes from the reader's library (`sameLibrary` of its Fingerprint) and has an ID, else its URL; with
// no data rows, the file URLs of F's paths. Addresses that are not one line are left out ("").
QStringList readerAddresses(const PasteboardRows& rows,
                            const std::function<bool(const QVariant&)>& sameLibrary);

// Drag data whose addresses are looked up only when a reader asks for the filenames, the uri-list or
// the text: the rows (D, U, settings) are fixed when the drag starts; the look-up runs once, on the
// thread that asks first.
class LazyRowsMimeData : public QMimeData {
    Q_OBJECT
public:
    LazyRowsMimeData(PasteboardRows rows, std::function<LibraryURLLookup()> makeLookup);
    QStringList formats() const override;
    bool hasFormat(const QString& mimeType) const override;
    // Whether the addresses have been looked up (tests).
    bool resolved() const;
    // For a reader in this program that does its own look-up (the queue's transfer worker): the rows,
    // without F while the addresses of its data rows have not been looked up, and the look-up maker
    // (none once used).
    PasteboardRows unresolvedRows() const;
    std::function<LibraryURLLookup()> lookupMaker() const;

protected:
    QVariant retrieveData(const QString& mimeType, QMetaType type) const override;

private:
    void resolve() const;
    mutable std::mutex m_lock;
    mutable PasteboardRows m_rows;
    mutable std::function<LibraryURLLookup()> m_makeLookup;
    mutable bool m_resolved = false;
};

} // namespace qx
