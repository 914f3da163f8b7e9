/*
 * Turns pasteboard rows into server commands and sends them one after another. listItemsMoveOrAdd
 * first settles the rows by waiting for a running copy and filling in addresses, then checks the
 * lists, and only then asks transferCommand for the command of each entry. transferCommand reads
 * the mirror and has released its lock when it returns, so a slow reply holds up no other user of
 * the mirror. Refusals reach the user as console lines posted through the notification center.
 */
#include "client/queue/QueueTransfer.h"

#include "client/core/CommandArgs.h"
#include "client/core/NumberText.h"
#include "client/core/QxSession.h"
#include "client/core/ServerImage.h"
#include "platform/NotificationCenter.h"

#include <climits>

namespace qx {

namespace {

const QString kID = QStringLiteral("ID");
const QString kURL = QStringLiteral("URL");
const QString kFingerprint = QStringLiteral("Fingerprint");

// The value of the text's leading hexadecimal digits (blanks and an "0x" before them allowed); 0 when
// there are none or they overflow 32 bits.
quint32 leadingHex(const QString& text)
{
    qsizetype i = 0;
    while (i < text.size() && (text[i] == u' ' || text[i] == u'\t'))
        ++i;
    if (i + 1 < text.size() && text[i] == u'0' && (text[i + 1] == u'x' || text[i + 1] == u'X'))
        i += 2;
    quint64 value = 0;
    for (; i < text.size(); ++i) {
        // isDigit also accepts digits of other scripts, so the test below 128 is needed for the
        // subtraction of '0' to give 0 to 9. "0x1F rest" gives 1, then 1 * 16 + 15 = 31, and the
        // blank ends the number.
        const int d = QChar(text[i]).isDigit() && text[i].unicode() < 128 ? text[i].unicode() - '0'
                      : (text[i] >= u'a' && text[i] <= u'f')              ? text[i].unicode() - 'a' + 10
                      : (text[i] >= u'A' && text[i] <= u'F')              ? text[i].unicode() - 'A' + 10
                                                                          : -1;
        if (d < 0)
            break;
        value = value * 16 + quint64(d);
        // Checked after each digit, so the value stays below 2^36 and the 64-bit number cannot
        // wrap, however long the text is.
        if (value > 0xFFFFFFFFull)
            return 0;
    }
    return quint32(value);
}

void console(QxSession* session, const QString& line)
{
    // The line end is added here; callers pass the line without one.
    NotificationCenter::defaultCenter().post(QStringLiteral("sessionResponseRecd"), objectVariant(session),
                                             {{QStringLiteral("Value"), line + u'\n'}});
}

} // namespace

std::optional<QString> transferCommand(const PasteboardRows& rows, qsizetype i, const QString& location,
                                       ServerImage* image, QString* note)
{
    const QString L = commandArg(location);
    // 1. A server item: moved within the queue, or added from its player.
    if (const auto u = rows.uidAt(i); u && image) {
        // A UID that reads as 0 names no item, and the entry goes on to its data row.
        if (const quint32 uid = leadingHex(*u)) {
            // One lock covers the look-up and both place checks, so the item cannot leave the
            // queue between them. It is released before the library rule takes it again.
            std::lock_guard m(image->getLock());
            if (const qxItemPtr item = image->itemByUID(uid)) {
                if (image->indexForItem(item) != -1)
                    return QStringLiteral("move ") + uid8(uid) + u' ' + L;
                if (const qint32 player = image->playerForItem(item); player > -1)
                    return QStringLiteral("add ") + L + u' ' + numberArg(qint64(player));
            }
        }
    }
    // 2. A library item of the server's library, or any other address.
    if (const auto d = rows.dataAt(i)) {
        const qint64 id = intValueOf(d->value(kID));
        bool sameLibrary = false;
        if (id != 0 && image) {
            std::lock_guard m(image->getLock());
            sameLibrary = image->isLibraryEquivelent(d->value(kFingerprint));
        }
        if (sameLibrary)
            return QStringLiteral("add ") + L + QStringLiteral(" item:///") + numberArg(id);
        const QString url = d->value(kURL).toString();
        if (!url.isEmpty()) {
            // A refused address ends the entry here: the file rule below is not tried, even when
            // the row also has a path.
            if (!isSingleLine(url)) {
                if (note)
                    *note = QStringLiteral("Paste: an entry whose address holds a line break was skipped.");
                return std::nullopt;
            }
            return QStringLiteral("add ") + L + u' ' + url;
        }
    }
    // 3. A file.
    if (const auto f = rows.filenameAt(i); f && !f->isEmpty())
        return QStringLiteral("add ") + L + u' ' + fileURLForPath(*f);
    return std::nullopt;
}

bool listsMatched(const PasteboardRows& rows)
{
    // Absent lists are passed over: 3 files and 3 data rows without UIDs match, 3 files and 2 data
    // rows do not. With no list at all the answer is true.
    std::optional<qsizetype> length;
    for (const std::optional<qsizetype> n :
         {rows.filenames ? std::optional(rows.filenames->size()) : std::nullopt,
          rows.data ? std::optional(rows.data->size()) : std::nullopt,
          rows.uids ? std::optional(rows.uids->size()) : std::nullopt}) {
        if (!n)
            continue;
        if (length && *length != *n)
            return false;
        length = n;
    }
    return true;
}

void listItemsMoveOrAdd(TransferJob job, QxSession* session, ServerImage* image, quint32 source,
                        const std::atomic_bool* stop)
{
    // Comes first because it replaces the rows that the later steps work on. When the wait ends
    // without a finished copy, nothing is sent.
    if (job.inFlight) {
        if (!job.inFlight->waitFinished(stop))
            return;
        job.rows = job.inFlight->rows();
        job.inFlight.reset();
    }
    if (job.makeLookup) {
        const LibraryURLLookup lookup = job.makeLookup();
        // Dropping the maker and leaving the block releases what both look-up functions hold
        // before the sending starts.
        job.makeLookup = nullptr;
        fillAddresses(job.rows, lookup);
    }
    // Checked only now, since both steps above can change the lists.
    if (!listsMatched(job.rows)) {
        if (session)
            console(session, QStringLiteral("Paste: the pasteboard's lists differ in length (%1 files, %2 "
                                            "data rows, %3 UIDs); nothing was added.")
                                 .arg(job.rows.filenames ? job.rows.filenames->size() : 0)
                                 .arg(job.rows.data ? job.rows.data->size() : 0)
                                 .arg(job.rows.uids ? job.rows.uids->size() : 0));
        return;
    }
    const qsizetype n = job.rows.entryCount();
    for (qsizetype i = 0; i < n; ++i) {
        if (stop && stop->load())
            return;
        QString note;
        const std::optional<QString> command = transferCommand(job.rows, i, job.location, image, &note);
        if (!note.isEmpty() && session)
            console(session, note);
        // An entry without a command is passed over and the rest still go out.
        if (!command || !session)
            continue;
        // The mirror lock is not held here: the reply may take its time.
        QString reply;
        session->SendString(*command, &reply, source);
    }
}

} // namespace qx
