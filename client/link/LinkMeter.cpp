/*
 * Paints one lane per channel, with a bar for the average and a thin mark for the peak.
 * updateChannel stores clamped levels and asks for a repaint; paintEvent only reads them, so
 * setCount must have made room for a channel before its levels count.
 */
#include "client/link/LinkMeter.h"

#include <QPainter>
#include <algorithm>

LinkMeter::LinkMeter(QWidget* parent) : QWidget(parent)
{
    setMinimumSize(60, 8);
}

void LinkMeter::setIsVert(bool vertical)
{
    m_vertical = vertical;
    update();
}

void LinkMeter::setCount(int channels)
{
    // 0 becomes one lane and 12 become eight. Levels shown so far are discarded.
    m_levels.assign(size_t(std::clamp(channels, 1, 8)), Level{});
    update();
}

void LinkMeter::setAlwaysOn(bool on)
{
    m_alwaysOn = on;
}

void LinkMeter::updateChannel(int channel, float peak, float average)
{
    // A channel without a lane is ignored.
    if (channel < 0 || channel >= count())
        return;
    m_levels[size_t(channel)] = {std::clamp(peak, 0.0f, 1.0f), std::clamp(average, 0.0f, 1.0f)};
    update();
}

float LinkMeter::peak(int channel) const
{
    return channel >= 0 && channel < count() ? m_levels[size_t(channel)].peak : 0.0f;
}

float LinkMeter::average(int channel) const
{
    return channel >= 0 && channel < count() ? m_levels[size_t(channel)].average : 0.0f;
}

QSize LinkMeter::sizeHint() const
{
    return m_vertical ? QSize(8 * count(), 120) : QSize(160, 8 * count());
}

void LinkMeter::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.fillRect(rect(), QColor(30, 30, 30));
    const int n = count();
    for (int i = 0; i < n; ++i) {
        const Level& l = m_levels[size_t(i)];
        QRectF lane;
        if (m_vertical) {
            const double w = double(width()) / n;
            lane = QRectF(i * w + 1, 0, w - 2, height());
            // Grows from the bottom: in a lane 100 high, an average of 0.25 fills the lowest 25.
            const double a = lane.height() * l.average;
            p.fillRect(QRectF(lane.left(), lane.bottom() - a, lane.width(), a), QColor(60, 200, 80));
            const double y = lane.bottom() - lane.height() * l.peak;
            p.fillRect(QRectF(lane.left(), y, lane.width(), 2), QColor(240, 200, 40));
        } else {
            const double h = double(height()) / n;
            lane = QRectF(0, i * h + 1, width(), h - 2);
            p.fillRect(QRectF(lane.left(), lane.top(), lane.width() * l.average, lane.height()), QColor(60, 200, 80));
            // The mark ends at the peak, so at 1.0 it stays inside the lane; at 0 it falls outside
            // the widget.
            const double x = lane.width() * l.peak;
            p.fillRect(QRectF(x - 2, lane.top(), 2, lane.height()), QColor(240, 200, 40));
        }
    }
}
