#include "client/widgets/WindowFrame.h"

#include "platform/Preferences.h"

#include <QWidget>

namespace qx {

bool restoreWindowFrame(QWidget* window, const QString& prefix)
{
    if (!window)
        return false;
    const QString keys[4] = {prefix + QStringLiteral("X"), prefix + QStringLiteral("Y"),
                             prefix + QStringLiteral("Width"), prefix + QStringLiteral("Height")};
    int frame[4];
    for (int i = 0; i < 4; ++i) {
        if (!Preferences::contains(keys[i]))
            return false;
        frame[i] = Preferences::intValue(keys[i]);
    }
    window->setGeometry(frame[0], frame[1], frame[2], frame[3]);
    return true;
}

bool restoreWindowVisibility(QWidget* window, const QString& prefix, bool shownByDefault, bool activate)
{
    if (!window || !Preferences::boolValue(prefix + QStringLiteral("Visible"), shownByDefault))
        return false;
    window->show();
    window->raise();
    if (activate)
        window->activateWindow();
    return true;
}

} // namespace qx
