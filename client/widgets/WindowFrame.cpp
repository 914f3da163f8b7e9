#include "client/widgets/WindowFrame.h"

#include "platform/Preferences.h"

#include <QSettings>
#include <QWidget>

namespace qx {

namespace {

// Reads the first `count` of the frame's numbers (X, Y, Width, Height) when all of them are stored.
bool storedFrame(const QString& prefix, int count, int* frame)
{
    const QString keys[4] = {prefix + QStringLiteral("X"), prefix + QStringLiteral("Y"),
                             prefix + QStringLiteral("Width"), prefix + QStringLiteral("Height")};
    for (int i = 0; i < count; ++i) {
        if (!Preferences::contains(keys[i]))
            return false;
        frame[i] = Preferences::intValue(keys[i]);
    }
    return true;
}

} // namespace

void saveWindowFrame(QSettings& store, const QWidget* window, const QString& prefix, WindowFrameParts parts)
{
    if (!window)
        return;
    const QRect r = window->geometry();
    if (parts & WindowFramePart::Position) {
        store.setValue(prefix + QStringLiteral("X"), r.x());
        store.setValue(prefix + QStringLiteral("Y"), r.y());
    }
    if (parts & WindowFramePart::Size) {
        store.setValue(prefix + QStringLiteral("Width"), r.width());
        store.setValue(prefix + QStringLiteral("Height"), r.height());
    }
    if (parts & WindowFramePart::Visible)
        store.setValue(prefix + QStringLiteral("Visible"), window->isVisible());
}

bool restoreWindowFrame(QWidget* window, const QString& prefix)
{
    int frame[4];
    if (!window || !storedFrame(prefix, 4, frame))
        return false;
    window->setGeometry(frame[0], frame[1], frame[2], frame[3]);
    return true;
}

bool restoreWindowPosition(QWidget* window, const QString& prefix)
{
    int frame[2];
    if (!window || !storedFrame(prefix, 2, frame))
        return false;
    window->move(frame[0], frame[1]);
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
