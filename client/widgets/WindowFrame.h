#pragma once

#include <QFlags>
#include <QString>

class QSettings;
class QWidget;

namespace qx {

// A window's place on screen as the application stores it at quit: "<prefix>X", "<prefix>Y",
// "<prefix>Width" and "<prefix>Height" in the preferences (the prefix is the window's, e.g. "ListView"),
// and whether it was open in "<prefix>Visible".
enum class WindowFramePart { Position = 1, Size = 2, Visible = 4 };
Q_DECLARE_FLAGS(WindowFrameParts, WindowFramePart)
Q_DECLARE_OPERATORS_FOR_FLAGS(WindowFrameParts)

// Writes the asked parts of the window's frame into `store` (nothing for a window that does not exist).
void saveWindowFrame(QSettings& store, const QWidget* window, const QString& prefix, WindowFrameParts parts);

// Gives the window the stored frame when all four numbers are stored; returns whether it did.
bool restoreWindowFrame(QWidget* window, const QString& prefix);

// Moves the window to the stored position when both numbers are stored, leaving its size; returns whether
// it did.
bool restoreWindowPosition(QWidget* window, const QString& prefix);

// Shows, raises and (when asked) activates the window when "<prefix>Visible" says so, or when the key is
// not stored and `shownByDefault`; returns whether it showed the window.
bool restoreWindowVisibility(QWidget* window, const QString& prefix, bool shownByDefault,
                             bool activate = true);

} // namespace qx
