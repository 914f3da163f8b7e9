/*
 * Passes each request to the server mirror, or through the mirror's session for the tunnel
 * controller; without a mirror the answers are none, null and an empty list.
 */
#include "client/browser/ColumnSource.h"

#include "client/core/QxSession.h"
#include "client/core/ServerImage.h"

std::optional<QVariantMap> ServerImageSource::getServerSettings()
{
    return m_image ? m_image->getServerSettings() : std::nullopt;
}

sshTunnelController* ServerImageSource::tunnelController()
{
    QxSession* session = m_image ? m_image->getSession() : nullptr;
    return session ? session->tunnelController() : nullptr;
}

QList<QVariantMap> ServerImageSource::getInputs()
{
    return m_image ? m_image->getInputs() : QList<QVariantMap>{};
}
