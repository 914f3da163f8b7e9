#include "client/widgets/WindowFrame.h"

#include "platform/Preferences.h"

#include <QApplication>
#include <QGuiApplication>
#include <QScreen>
#include <QSettings>
#include <QStyle>
#include <QWidget>
#include <QWindow>
#include <algorithm>
#include <limits>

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

// A span on one axis, in 64 bits: stored numbers may be anything, their sums must not overflow.
struct Span {
    qint64 start;
    qint64 length;
};

qint64 overlap(Span a, Span b)
{
    return std::max<qint64>(0, std::min(a.start + a.length, b.start + b.length) - std::max(a.start, b.start));
}

// Fits one axis: the inside length `inside` with `before` and `after` of decoration, starting (decoration
// included) at `start`, into `room`. Gives the decorated start and the inside length.
Span fitAxis(qint64 start, qint64 inside, qint64 before, qint64 after, qint64 minimum, Span room)
{
    const qint64 least = std::max<qint64>(1, minimum);
    inside = std::clamp<qint64>(inside, least, std::max(least, room.length - before - after));
    const qint64 outside = inside + before + after;
    // The far edge first, then the near one, so that a window too large for the room keeps its title
    // bar (or its left edge) on it.
    start = std::min(start, room.start + room.length - outside);
    start = std::max(start, room.start);
    return {start, inside};
}

int toInt(qint64 v)
{
    return int(std::clamp<qint64>(v, std::numeric_limits<int>::min(), std::numeric_limits<int>::max()));
}

QList<QRect> availableScreens(int* primary)
{
    QList<QRect> out;
    *primary = 0;
    const QScreen* first = QGuiApplication::primaryScreen();
    for (const QScreen* screen : QGuiApplication::screens()) {
        if (screen == first)
            *primary = int(out.size());
        out.append(screen->availableGeometry());
    }
    return out;
}

// The stored frame brought onto the screen, then applied.
void placeWindow(QWidget* window, const QPoint& origin, const QSize& size)
{
    int primary = 0;
    const QList<QRect> screens = availableScreens(&primary);
    const QSize minimum = window->minimumSize().expandedTo(window->minimumSizeHint());
    window->setGeometry(fitFrameToScreens(origin, size, windowDecoration(window), minimum, screens, primary));
}

} // namespace

QRect fitFrameToScreens(const QPoint& origin, const QSize& size, const QMargins& decoration,
                        const QSize& minimum, const QList<QRect>& screens, int primary)
{
    if (screens.isEmpty())
        return QRect(origin, size);
    const qint64 left = std::max(0, decoration.left()), top = std::max(0, decoration.top());
    const qint64 right = std::max(0, decoration.right()), bottom = std::max(0, decoration.bottom());
    const qint64 width = std::max(1, size.width()), height = std::max(1, size.height());
    const Span across{qint64(origin.x()) - left, width + left + right};
    const Span down{qint64(origin.y()) - top, height + top + bottom};

    qsizetype best = primary >= 0 && primary < screens.size() ? primary : 0;
    qint64 bestArea = 0;
    for (qsizetype i = 0; i < screens.size(); ++i) {
        const QRect& s = screens.at(i);
        const qint64 area = overlap(across, {s.x(), s.width()}) * overlap(down, {s.y(), s.height()});
        if (area > bestArea) {
            bestArea = area;
            best = i;
        }
    }
    const QRect& room = screens.at(best);
    const Span x = fitAxis(across.start, width, left, right, minimum.width(), {room.x(), room.width()});
    const Span y = fitAxis(down.start, height, top, bottom, minimum.height(), {room.y(), room.height()});
    return QRect(toInt(x.start + left), toInt(y.start + top), toInt(x.length), toInt(y.length));
}

QMargins windowDecoration(const QWidget* window)
{
    // A usual title bar: the style's, with room to spare for window managers that draw it larger.
    const QStyle* style = window ? window->style() : QApplication::style();
    const int border = 4;
    const int title = std::max(style ? style->pixelMetric(QStyle::PM_TitleBarHeight) : 0, 24) + 8;
    QMargins usual(border, title, border, border);
    if (const QWindow* handle = window ? window->windowHandle() : nullptr) {
        const QMargins shown = handle->frameMargins();
        usual = QMargins(std::max(usual.left(), shown.left()), std::max(usual.top(), shown.top()),
                         std::max(usual.right(), shown.right()), std::max(usual.bottom(), shown.bottom()));
    }
    return usual;
}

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
    // A stored size of nothing (a damaged preference) leaves the window's own.
    const QSize size(frame[2] > 0 ? frame[2] : window->width(), frame[3] > 0 ? frame[3] : window->height());
    placeWindow(window, QPoint(frame[0], frame[1]), size);
    return true;
}

bool restoreWindowPosition(QWidget* window, const QString& prefix)
{
    int frame[2];
    if (!window || !storedFrame(prefix, 2, frame))
        return false;
    // The stored numbers are the inside's position, as the frame is saved (QWidget::geometry()); a move()
    // would take them for the title bar's and the window would come back lower each time.
    placeWindow(window, QPoint(frame[0], frame[1]), window->size());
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
