#pragma once

#include <QString>
#include <QStringList>
#include <QVariantMap>
#include <atomic>
#include <functional>
#include <future>
#include <optional>

class QObject;
class sshTunnelController;

// One request to open library items in QxManager, the library-management program installed beside
// QxStudio. A caller makes one, calls openItemInQxManager() once and lets it go.
//
// QxManager listens on the local socket "QxManagerConnection" in this user's service folder
// (qx::userServiceFolder()). A request is one JSON line {"openItem": payload}; QxManager answers one line
// {"ok": true} once it has taken it. The payload holds the library's settings with the database password,
// so it goes only to a QxManager that runs as this user.
//
// When no QxManager listens, the program "QxManager" (beside QxStudio, else on the PATH) is started and
// looked up again up to eight times, two seconds apart. The started program is watched meanwhile: when it
// cannot be started, or ends at once with a failure (a non-zero status or a signal), the look-ups end at
// once. A request that cannot be delivered is dropped; the operator is told why through the options'
// `report` (the window's console line), else in the program's log.
class QxManagerConn {
public:
    struct Options {
        QString socketPath;    // empty: "QxManagerConnection" in the user's service folder
        QString program;       // empty: "QxManager" beside this program, else on the PATH
        QStringList arguments; // for the started program
        int lookups = 8;       // look-ups after a start
        int retryIntervalMs = 2000;
        int replyTimeoutMs = 10000;
        // Told, on the request's thread, why a request was not taken (Outcome::problem()).
        std::function<void(const QString& line)> report;
    };
    struct Outcome {
        bool taken = false;        // QxManager answered that it took the request
        bool launched = false;     // QxManager was started for it
        bool launchFailed = false; // the started QxManager ended in failure before it was found
        int lookups = 0;           // look-ups made, the first one included
        bool noProgram = false;    // none listened, and no QxManager was found to start
        bool startFailed = false;  // none listened, and `program` could not be started
        bool refused = false;      // a QxManager was found but did not take the request
        QString program;           // the program started, or tried
        // The operator's line when the request was not taken (why nothing opens); empty when it was.
        QString problem() const;
    };

    QxManagerConn() = default;
    explicit QxManagerConn(const Options& options) : m_options(options) {}

    // Sends the payload ({"IDs", "Settings", "Fingerprint"}) on a worker thread, so that the caller (a
    // window action on the main thread) never waits for QxManager; the future tells how it went.
    std::shared_future<Outcome> openItemInQxManager(const QVariantMap& payload) const;
    // The same on the caller's thread; it may wait the start plus the look-ups.
    Outcome openItemInQxManagerHere(const QVariantMap& payload) const;

    // The request that opens the library items `ids` in QxManager: the IDs, the library's settings as
    // they are handed on (the tunnel's validated form when a tunnel gives one, else as they are) and the
    // library's fingerprint.
    static QVariantMap itemsPayload(const QStringList& ids, const QVariantMap& settings,
                                    sshTunnelController* tunnel, const QString& fingerprint);
    // The same with the fingerprint read from the library `settings` name (through `tunnel`); none when
    // the library gives none or `stop` (when given) was set meanwhile. For a worker thread: it may wait for
    // the library and the tunnel.
    static std::optional<QVariantMap> libraryItemsPayload(const QStringList& ids, const QVariantMap& settings,
                                                          sshTunnelController* tunnel,
                                                          const std::atomic_bool* stop = nullptr);
    // The Get Info of a window, on its worker: libraryItemsPayload(), then openItemInQxManagerHere() with
    // these options. The request sent, if any.
    static std::optional<QVariantMap> openLibraryItems(const QStringList& ids, const QVariantMap& settings,
                                                       sshTunnelController* tunnel, const Options& options,
                                                       const std::atomic_bool& stop);

    // A report that shows its line in the console of `session` (the window's session).
    static std::function<void(const QString& line)> consoleReport(const QObject* session);

    static QString defaultSocketPath();
    static QString defaultProgram();

private:
    Options m_options;
};
