#pragma once

#include <QString>

class QWidget;

namespace qx {

// A window's place on screen as the application stores it at quit: "<prefix>X", "<prefix>Y",
// "<prefix>Width" and "<prefix>Height" in the preferences (the prefix is the window's, e.g. "ListView").

// Gives the window the stored frame when all four numbers are stored; returns whether it did.
bool restoreWindowFrame(QWidget* window, const QString& prefix);

// Shows, raises and (when asked) activates the window when "<prefix>Visible" says so, or when the key is
// not stored and `shownByDefault`; returns whether it showed the window.
bool restoreWindowVisibility(QWidget* window, const QString& prefix, bool shownByDefault, bool activate = true);

} // namespace qx
