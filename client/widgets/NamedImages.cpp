/*
 * Draws the strips' button faces, frames and cross with QPainter at fixed pixel sizes. A lookup
 * tries a static cache first and reaches the drawing helpers on a miss, so a name is painted once
 * and later callers get the stored pixmap.
 */
#include "client/widgets/NamedImages.h"

#include <QHash>
#include <QPainter>
#include <QPainterPath>

namespace qx {
namespace {

QPixmap button(const QColor& face, bool play, bool lit)
{
    QPixmap pm(28, 20);
    pm.fill(Qt::transparent);
    QPainter p(&pm);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QColor(40, 40, 40));
    // Unlit buttons ignore the face colour, so PlayOff and StopOff differ just in their symbol.
    p.setBrush(lit ? face : QColor(90, 90, 90));
    // The half-pixel inset puts the one-pixel outline on whole pixels: it runs from 0.5 to 27.5 in
    // a pixmap 28 wide, so no edge is cut off.
    p.drawRoundedRect(QRectF(0.5, 0.5, 27, 19), 4, 4);
    p.setBrush(lit ? Qt::white : QColor(170, 170, 170));
    p.setPen(Qt::NoPen);
    if (play) {
        QPainterPath tri;
        tri.moveTo(10, 5);
        tri.lineTo(19, 10);
        tri.lineTo(10, 15);
        tri.closeSubpath();
        p.drawPath(tri);
    } else {
        p.drawRect(QRectF(10, 6, 8, 8));
    }
    return pm;
}

QPixmap strip(bool highlight)
{
    QPixmap pm(64, 400);
    pm.fill(Qt::transparent);
    QPainter p(&pm);
    p.setPen(highlight ? QColor(255, 190, 40) : QColor(110, 110, 110));
    // An alpha of 60 out of 255 lets what lies beneath show through the highlight.
    p.setBrush(highlight ? QColor(255, 190, 40, 60) : QColor(0, 0, 0, 0));
    p.drawRoundedRect(QRectF(1.5, 1.5, 61, 397), 5, 5);
    return pm;
}

QPixmap unloadImage()
{
    QPixmap pm(16, 16);
    pm.fill(Qt::transparent);
    QPainter p(&pm);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(QColor(60, 60, 60), 2));
    p.drawLine(4, 4, 12, 12);
    p.drawLine(12, 4, 4, 12);
    return pm;
}

QPixmap make(const QString& name)
{
    if (name == QLatin1String("PlayOn"))
        return button(QColor(40, 170, 60), true, true);
    if (name == QLatin1String("PlayOff"))
        return button(QColor(40, 170, 60), true, false);
    if (name == QLatin1String("StopOn"))
        return button(QColor(200, 50, 40), false, true);
    if (name == QLatin1String("StopOff"))
        return button(QColor(200, 50, 40), false, false);
    if (name == QLatin1String("PlayerOutline"))
        return strip(false);
    if (name == QLatin1String("PlayerHighlight"))
        return strip(true);
    if (name == QLatin1String("Unload"))
        return unloadImage();
    return {};
}

} // namespace

QPixmap namedImage(const QString& name)
{
    static QHash<QString, QPixmap> cache;
    auto it = cache.find(name);
    // An unknown name is stored too, as a null pixmap, so it goes through the comparisons in
    // make() just once.
    if (it == cache.end())
        it = cache.insert(name, make(name));
    return *it;
}

} // namespace qx
