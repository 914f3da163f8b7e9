#include "client/core/ClipboardCopy.h"

namespace qx {

using namespace std::chrono_literals;

namespace {

// Readers match the lists by position: data rows always come with one filenames entry each. Where the
// writer gave none (or a list of another length), each row's own address stands, "" for a row without.
PasteboardRows withFilenamePerRow(PasteboardRows rows)
{
    if (rows.data && (!rows.filenames || rows.filenames->size() != rows.data->size())) {
        const QString text = rows.text;
        fillAddresses(rows, nullptr);
        if (!text.isEmpty())
            rows.text = text;
    }
    return rows;
}

} // namespace

// CopyInFlight ----------------------------------------------------------------------------------------------

CopyInFlight::CopyInFlight(PasteboardRows early) : m_rows(withFilenamePerRow(std::move(early))) {}

void CopyInFlight::finish(PasteboardRows rows)
{
    rows = withFilenamePerRow(std::move(rows));
    {
        std::lock_guard g(m_lock);
        if (m_finished)
            return;
        m_rows = std::move(rows);
        m_finished = true;
    }
    m_changed.notify_all();
}

void CopyInFlight::finish()
{
    {
        std::lock_guard g(m_lock);
        m_finished = true;
    }
    m_changed.notify_all();
}

bool CopyInFlight::finished() const
{
    std::lock_guard g(m_lock);
    return m_finished;
}

PasteboardRows CopyInFlight::rows() const
{
    std::lock_guard g(m_lock);
    return m_rows;
}

bool CopyInFlight::waitFinished(const std::atomic_bool* stop) const
{
    std::unique_lock g(m_lock);
    // The stop flag has no signal of its own: it is looked at between short waits.
    while (!m_finished) {
        if (stop && stop->load())
            return false;
        m_changed.wait_for(g, 50ms);
    }
    return true;
}

// CopyMimeData ----------------------------------------------------------------------------------------------

CopyMimeData::CopyMimeData(std::shared_ptr<CopyInFlight> copy) : m_copy(std::move(copy)) {}

CopyMimeData::~CopyMimeData() = default;

const QMimeData& CopyMimeData::encoded() const
{
    // Held by the caller.
    const bool finished = m_copy && m_copy->finished();
    if (!m_encoded || finished != m_encodedFinished) {
        m_encoded = std::make_unique<QMimeData>();
        if (m_copy)
            writePasteboard(m_encoded.get(), m_copy->rows());
        m_encodedFinished = finished;
    }
    return *m_encoded;
}

QStringList CopyMimeData::formats() const
{
    std::lock_guard g(m_lock);
    return encoded().formats();
}

bool CopyMimeData::hasFormat(const QString& mimeType) const
{
    return formats().contains(mimeType);
}

QVariant CopyMimeData::retrieveData(const QString& mimeType, QMetaType type) const
{
    Q_UNUSED(type);
    std::lock_guard g(m_lock);
    const QMimeData& e = encoded();
    if (!e.hasFormat(mimeType))
        return {};
    return e.data(mimeType);
}

// ------------------------------------------------------------------------------------------------------------

std::shared_ptr<CopyInFlight> copyInFlightOf(const QMimeData* mime)
{
    if (const auto* ours = qobject_cast<const CopyMimeData*>(mime))
        return ours->copy();
    return nullptr;
}

// Starting a copy ---------------------------------------------------------------------------------------------

QMimeData* startCopy(PasteboardRows rows, std::function<LibraryURLLookup()> makeLookup, WorkerSet& workers)
{
    auto inFlight = std::make_shared<CopyInFlight>(rows);
    auto* mime = new CopyMimeData(inFlight);
    if (!makeLookup) {
        inFlight->finish(std::move(rows));
        return mime;
    }
    // Should the worker never run (the window's workers are stopped) or end without its rows, the copy
    // still finishes, with the rows as they stand: a paste never waits for it in vain.
    struct FinishWhenDropped {
        explicit FinishWhenDropped(std::shared_ptr<CopyInFlight> c) : copy(std::move(c)) {}
        FinishWhenDropped(const FinishWhenDropped&) = delete;
        FinishWhenDropped& operator=(const FinishWhenDropped&) = delete;
        ~FinishWhenDropped() { copy->finish(); }
        std::shared_ptr<CopyInFlight> copy;
    };
    auto guard = std::make_shared<FinishWhenDropped>(inFlight);
    // The library look-ups may take their time: the main thread does not wait for them.
    workers.start([inFlight, guard, rows = std::move(rows),
                   make = std::move(makeLookup)](const std::atomic_bool& stop) mutable {
        {
            const LibraryURLLookup lookup = make();
            fillAddresses(rows, [&](quint32 id) -> std::optional<QString> {
                if (stop || !lookup)
                    return std::nullopt;
                return lookup(id);
            });
        }
        if (stop)
            inFlight->finish();
        else
            inFlight->finish(std::move(rows));
    });
    return mime;
}

std::function<LibraryURLLookup()> libraryLookupMaker(std::optional<QVariantMap> settings,
                                                     sshTunnelController* tunnel)
{
    return [settings = std::move(settings), tunnel]() -> LibraryURLLookup {
        auto lookup = std::make_shared<LibraryAddressLookup>(settings, tunnel);
        return [lookup](quint32 id) { return (*lookup)(id); };
    };
}

} // namespace qx
