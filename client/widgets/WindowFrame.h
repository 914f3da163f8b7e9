#pragma once

#include <QFlags>
#include <QList>
#include <QMargins>
#include <QPoint>
#include <QRect>
#include <QSize>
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

// Gives the window the stored frame when all four numbers are stored, brought onto the screen (below);
// returns whether it did.
bool restoreWindowFrame(QWidget* window, const QString& prefix);

// Moves the window to the stored position when both numbers are stored, leaving its size, brought onto the
// screen (below); returns whether it did.
bool restoreWindowPosition(QWidget* window, const QString& prefix);

// Where a window goes whose stored frame has the inside `origin` and `size` (as QWidget::geometry() gives
// them), when the window manager puts `decoration` (title bar and borders) around it and the screens offer
// the areas `screens` (their available geometries; `primary` is the index of the primary one). The screen
// is the one that holds most of the decorated frame, else the primary (a frame saved on a screen that is
// gone, or far off every screen). The size is kept when it fits that screen, else shrunk to fit, never
// below `minimum` nor below 1; the frame is then moved the least that puts all of it, title bar included,
// on the screen. A window larger than the screen even at its minimum keeps its title bar and left edge on
// it. Any stored numbers are taken, however large. Without screens the frame is returned as it is.
QRect fitFrameToScreens(const QPoint& origin, const QSize& size, const QMargins& decoration,
                        const QSize& minimum, const QList<QRect>& screens, int primary = 0);

// What the window manager puts around the window: what the window reports once shown, and no less than a
// usual title bar and border (a window not yet shown reports nothing).
QMargins windowDecoration(const QWidget* window);

// Shows, raises and (when asked) activates the window when "<prefix>Visible" says so, or when the key is
// not stored and `shownByDefault`; returns whether it showed the window.
bool restoreWindowVisibility(QWidget* window, const QString& prefix, bool shownByDefault,
                             bool activate = true);

} // namespace qx
