#pragma once

// Where the browser's column fills get what lies outside the library: the server settings that name the
// library database, the session's tunnel controller, and the server's live inputs. The program's source
// is the server mirror; a fill calls it from a worker thread.

#include <QList>
#include <QVariantMap>
#include <optional>

class ServerImage;
class sshTunnelController;

class ColumnSource {
public:
    virtual ~ColumnSource() = default;
    // A copy of the server settings, or none before they arrived.
    virtual std::optional<QVariantMap> getServerSettings() = 0;
    // The session's tunnel controller; may be null.
    virtual sshTunnelController* tunnelController() = 0;
    // The server's live inputs (rows with "Name", ...); empty when not connected. May block on a server
    // reply: never call it holding a lock the main thread takes.
    virtual QList<QVariantMap> getInputs() = 0;
};

// The source over the server mirror and its session.
class ServerImageSource : public ColumnSource {
public:
    explicit ServerImageSource(ServerImage* image) : m_image(image) {}

    std::optional<QVariantMap> getServerSettings() override;
    sshTunnelController* tunnelController() override;
    QList<QVariantMap> getInputs() override;

private:
    ServerImage* m_image;
};
