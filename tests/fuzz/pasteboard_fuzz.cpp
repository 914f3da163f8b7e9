// A pasteboard that another program filled, through the reader of the item-row transfer format. The
// input is a list of records, each a type byte, a 16-bit big-endian length and that many bytes (fewer at
// the end); the type (modulo 6) picks the filenames, UID, data or settings type, the uri-list or the
// plain text, and the bytes become that type's content (a later record of a type replaces an earlier
// one).
//
// Besides the sanitizers, the target checks that
//   - what was read has one entry per row in every present list, or is not handled at all;
//   - what was read, written again by this program's writer and read back, gives the same UID and data
//     lists (where every text is well-formed: a lone surrogate from another program cannot be written);
//   - the drag data made from the rows gives every format it offers.

#include "client/core/QxPasteboard.h"

#include <QCoreApplication>
#include <QMimeData>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

namespace {

void check(bool ok)
{
    if (!ok)
        std::abort();
}

bool wellFormed(const QStringList& texts)
{
    for (const QString& t : texts)
        if (!t.isValidUtf16())
            return false;
    return true;
}

bool wellFormed(const QList<QVariantMap>& rows)
{
    for (const QVariantMap& row : rows)
        for (auto it = row.cbegin(); it != row.cend(); ++it)
            if (!it.key().isValidUtf16() || !it.value().toString().isValidUtf16())
                return false;
    return true;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
    static QCoreApplication app(*argc, *argv);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size)
{
    const QString types[] = {qx::kFilenamesMimeType, qx::kMetaUIDMimeType, qx::kMetaDataMimeType,
                             qx::kSettingsMimeType,  qx::kUriListMimeType, qx::kPlainTextMimeType};
    QMimeData mime;
    std::size_t pos = 0;
    while (pos < size) {
        const QString& type = types[data[pos++] % 6];
        if (size - pos < 2)
            break;
        std::size_t len = std::size_t(data[pos] << 8 | data[pos + 1]);
        pos += 2;
        if (len > size - pos)
            len = size - pos;
        mime.setData(type, QByteArray(reinterpret_cast<const char*>(data + pos), qsizetype(len)));
        pos += len;
    }

    const qx::PasteboardRows rows = qx::readPasteboard(&mime);
    const qsizetype n = rows.entryCount();
    check(n >= 0);
    if (rows.hasUnequalLists()) {
        check(n == 0);
    } else {
        for (qsizetype i = 0; i < n; ++i) {
            check(!rows.filenames || rows.filenameAt(i));
            check(!rows.data || rows.dataAt(i));
            check(!rows.uids || rows.uidAt(i));
        }
        check(!rows.filenameAt(n) && !rows.dataAt(n) && !rows.uidAt(n));
    }
    (void)qx::readerAddresses(rows,
                              [](const QVariant& fingerprint) { return fingerprint.toString() == "7"; });

    QMimeData again;
    qx::writePasteboard(&again, rows);
    const qx::PasteboardRows back = qx::readPasteboard(&again);
    if (rows.uids && wellFormed(*rows.uids))
        check(back.uids == rows.uids);
    if (rows.data && wellFormed(*rows.data))
        check(back.data == rows.data);

    qx::LazyRowsMimeData drag(rows, [] { return qx::LibraryURLLookup(); });
    for (const QString& format : drag.formats())
        (void)drag.data(format);
    return 0;
}
