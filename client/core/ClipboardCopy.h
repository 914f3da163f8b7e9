#pragma once

// A Copy whose rows are on the clipboard the moment Copy returns, while their addresses (library
// look-ups that may take their time) are still being found on a worker.
//
// The writer takes its rows on the main thread and puts a CopyMimeData for them on the clipboard at
// once, so that a Paste right after the Copy can never read what
// was on the clipboard before. The worker fills in the addresses and calls finish(). Until then:
//   - a reader of this program that runs on a worker (the queue's transfer worker) takes the copy in
//     flight (copyInFlightOf()) and waits for it: it uses exactly the finished rows;
//   - a reader on the main thread, or another program, gets the rows as the writer offered them before
//     the look-ups (each row with its own address), never the previous clipboard; nothing is looked up
//     on the main thread to answer it.
// Whichever way a copy finishes (no look-up to run, look-ups done, its worker stopped or never started),
// its data rows carry one filenames entry each, so that a reader can match the lists by position.
// The clipboard data owns its rows: it may be read at any time, also while the program quits.

#include "client/core/QxPasteboard.h"
#include "client/core/WorkerSet.h"

#include <QMimeData>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

namespace qx {

class CopyInFlight {
public:
    // `early`: what readers get until the copy is finished. Data rows without a filenames entry each
    // (here and in finish()) get their own addresses as filenames.
    explicit CopyInFlight(PasteboardRows early);

    // The rows with their addresses; any thread, once. Later calls change nothing.
    void finish(PasteboardRows rows);
    // No more to come (a stopped worker): the early rows stand.
    void finish();
    bool finished() const;
    // The finished rows, else the early ones.
    PasteboardRows rows() const;
    // Waits until finished (true), or until `stop` is set (false). Never on the main thread.
    bool waitFinished(const std::atomic_bool* stop) const;

private:
    mutable std::mutex m_lock;
    mutable std::condition_variable m_changed;
    PasteboardRows m_rows;
    bool m_finished = false;
};

// The clipboard data of a copy in flight: its encoded form follows the copy's rows.
class CopyMimeData : public QMimeData {
    Q_OBJECT
public:
    explicit CopyMimeData(std::shared_ptr<CopyInFlight> copy);
    ~CopyMimeData() override;
    std::shared_ptr<CopyInFlight> copy() const { return m_copy; }
    QStringList formats() const override;
    bool hasFormat(const QString& mimeType) const override;

protected:
    QVariant retrieveData(const QString& mimeType, QMetaType type) const override;

private:
    // The rows as plain clipboard data, made anew when the copy has finished since the last time.
    const QMimeData& encoded() const;
    std::shared_ptr<CopyInFlight> m_copy;
    mutable std::mutex m_lock;
    mutable std::unique_ptr<QMimeData> m_encoded;
    mutable bool m_encodedFinished = false;
};

// The copy in flight behind `mime` when it is one of ours; none otherwise.
std::shared_ptr<CopyInFlight> copyInFlightOf(const QMimeData* mime);

// A window's Copy: the clipboard data to put on the clipboard now, for `rows` as they stand (each with
// the address it holds). Their library addresses are then looked up on one of `workers` (`makeLookup`
// is called there) and follow when found. Without `makeLookup` the rows are final as they stand.
QMimeData* startCopy(PasteboardRows rows, std::function<LibraryURLLookup()> makeLookup, WorkerSet& workers);

// Look-ups in the library that `settings` name, through `tunnel`: made on the thread that calls it, for
// that thread alone.
std::function<LibraryURLLookup()> libraryLookupMaker(std::optional<QVariantMap> settings,
                                                     sshTunnelController* tunnel);

} // namespace qx
