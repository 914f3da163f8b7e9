#pragma once

#include "client/core/ClipboardCopy.h"
#include "client/core/QxPasteboard.h"
#include "client/core/WorkerSet.h"

#include <QString>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

class QxSession;
class ServerImage;

namespace qx {

// The transfer worker: turns the entries of a pasteboard into "move" and "add" commands for the server,
// one command at a time, each sent with a reply so that the next waits for it.
//
// For entry i, the first rule that gives a command ends the entry:
//   1. U[i] names (by its leading hexadecimal digits) an item in the queue: "move <uid8> <L>"; one loaded
//      in a player: "add <L> <player>".
//   2. D[i] is an item of the server's library: "add <L> item:///<ID>"; else D[i] has an address:
//      "add <L> <URL>" (an address holding a line break or NUL skips the entry, with a console line).
//   3. F[i] is a path: "add <L> <file URL of the path>".
// Every number is written from its parsed value, so a command is always one line. Lists of unequal length
// are refused as a whole, with a console line.
struct TransferJob {
    PasteboardRows rows;
    QString location; // "-1", "-2" or a uid8: made by the starter, never read from outside
    // When set, the worker fills F and the text with it before it starts (a drag's look-ups run on the
    // worker, not on the main thread).
    std::function<LibraryURLLookup()> makeLookup;
    // When set, a copy of this program still looking up its addresses: the worker waits for it and takes
    // its rows instead of `rows`.
    std::shared_ptr<CopyInFlight> inFlight;
};

// Whether the lists present (F, D, U) are matched: of one length. A reader refuses lists that are not,
// rather than pair one row's data with another's file.
bool listsMatched(const PasteboardRows& rows);

// The command for one entry, decided under the mirror lock (taken and released here); none when no rule
// applies. `note` gets a console line for an entry that was refused.
std::optional<QString> transferCommand(const PasteboardRows& rows, qsizetype i, const QString& location,
                                       ServerImage* image, QString* note = nullptr);

// The worker's body: every entry in order, each command waiting for its reply. `source` is the identity
// number of the controller that started it. Stops between entries when `stop` is set.
void listItemsMoveOrAdd(TransferJob job, QxSession* session, ServerImage* image, quint32 source,
                        const std::atomic_bool* stop);

} // namespace qx
