/*
 * Draws a multi-channel level meter and keeps the levels it shows. updateChannel() stores a
 * channel's raw values and only asks for a repaint of its strip; paintEvent() later reads, clamps
 * and draws them. setCount() has to come first: it fixes the bar thickness that stripRect() and
 * paintEvent() share, and until then the count is 0 and updates are dropped. The "vuStateChange"
 * notification reaches setIgnore() through vuState(), unless the meter is set always on.
 */
#include "client/widgets/VUView.h"

#include "platform/NotificationCenter.h"

#include <QPaintEvent>
#include <QPainter>
#include <algorithm>
#include <cmath>

namespace {
constexpr float kGap = 2.0f;
constexpr float kYellowFrom = 0.5f;
constexpr float kRedFrom = 0.707f;

float clamp01(float v)
{
    if (!(v > 0.0f)) // NaN reads as 0
        return 0.0f;
    return v > 1.0f ? 1.0f : v;
}
} // namespace

VUView::VUView(QWidget* parent) : QWidget(parent)
{
    // paintEvent() leaves the gaps between the bars unpainted, so Qt must still provide the
    // background under them.
    setAttribute(Qt::WA_OpaquePaintEvent, false);
    qx::NotificationCenter::defaultCenter().addObserver(
        this, QStringLiteral("vuStateChange"), {}, [this](const qx::Notification& n) {
            vuState(n.userInfo, !n.userInfo.isEmpty());
        });
}

VUView::~VUView()
{
    qx::NotificationCenter::defaultCenter().removeObserver(this);
}

void VUView::setIsVert(bool vertical)
{
    m_isVert = vertical;
}

void VUView::setCount(int count)
{
    chanCount = std::clamp(count, 0, kMaxChannels);
    if (chanCount > 0) {
        // Gaps lie only between bars: a 30-point width with 4 channels gives (30 - 6) / 4 = 6 per
        // bar. QWidget:: is needed because the members width and height hide the functions.
        width = (float(QWidget::width()) - kGap * float(chanCount - 1)) / float(chanCount);
        height = (float(QWidget::height()) - kGap * float(chanCount - 1)) / float(chanCount);
    } else {
        width = height = 0;
    }
    redrawAll();
}

QRectF VUView::stripRect(int channel) const
{
    // Must match the geometry of piece() in paintEvent(), or an update would repaint the wrong
    // area.
    if (m_isVert)
        return QRectF(channel * (width + kGap), 0, width, QWidget::height());
    // Channel 0 lies at the bottom edge.
    const qreal y = QWidget::height() - channel * (height + kGap) - height;
    return QRectF(0, y, QWidget::width(), height);
}

void VUView::updateChannel(int channel, float pk, float avr)
{
    if (channel < 0 || channel >= chanCount)
        return;
    pkData[size_t(channel)] = pk;
    avrData[size_t(channel)] = avr;
    // Rounded outward, so that whole pixels cover a strip with fractional edges.
    update(stripRect(channel).toAlignedRect());
}

float VUView::peak(int channel) const
{
    // The bound is the array's size, not the current count: a value stored before the count was
    // lowered stays readable.
    return channel >= 0 && channel < kMaxChannels ? pkData[size_t(channel)] : 0.0f;
}

float VUView::average(int channel) const
{
    return channel >= 0 && channel < kMaxChannels ? avrData[size_t(channel)] : 0.0f;
}

void VUView::setIgnore(bool on)
{
    ignore = on;
    if (on) {
        // The zeros overwrite the stored levels, so after switching back the meter shows only what
        // updateChannel() has stored since.
        for (int i = 0; i < chanCount; ++i)
            updateChannel(i, 0, 0);
    } else {
        redrawAll();
    }
}

void VUView::setAlwaysOn(bool on)
{
    if (on) {
        // Ends an ignore state set earlier; once alwaysOn is set, vuState() returns early and can
        // no longer end it.
        setIgnore(false);
        alwaysOn = true;
    } else {
        alwaysOn = false;
    }
}

void VUView::vuState(const QVariantMap& userInfo, bool hasUserInfo)
{
    if (alwaysOn || !hasUserInfo)
        return;
    const auto it = userInfo.constFind(QStringLiteral("Value"));
    if (it == userInfo.constEnd())
        return;
    // toUInt() gives 0 for a value it cannot convert, which also turns ignoring on.
    setIgnore(it->toUInt() == 0);
}

void VUView::redrawAll()
{
    update();
}

void VUView::paintEvent(QPaintEvent* event)
{
    if (chanCount <= 0)
        return;
    QPainter p(this);
    const QRect dirty = event->rect();
    const float pitch = (m_isVert ? width : height) + kGap;
    if (!(pitch > 0.0f))
        return;
    const bool vert = m_isVert;
    const float thick = vert ? width : height;
    const float L = vert ? float(QWidget::height()) : float(QWidget::width());
    const float H = float(QWidget::height());

    // The dirty range along the axis across the bars; in horizontal mode channels count from the bottom.
    float lo, hi;
    if (vert) {
        lo = float(dirty.left());
        // The exclusive edge; QRect::right() would be one less.
        hi = float(dirty.left() + dirty.width());
    } else {
        lo = H - float(dirty.top() + dirty.height());
        hi = H - float(dirty.top());
    }
    // A rectangle that starts in the gap after a channel's bar does not touch that channel.
    int first = int(std::floor(lo / pitch));
    // With thickness 6 and pitch 8, a dirty range 14..22 gives first = 1, whose bar ends at 14, so
    // first becomes 2; end is ceil(22 / 8) = 3, and only channel 2 is drawn.
    if (first >= 0 && lo >= float(first) * pitch + thick)
        ++first;
    if (first < 0)
        first = 0;
    int end = int(std::ceil(hi / pitch));
    if (end > chanCount)
        end = chanCount;

    // A piece of the bar from a to b along its length, in widget coordinates.
    auto piece = [&](float across, float a, float b, const QColor& c) {
        // Empty spans are skipped: no green at level 0, no grey at full level.
        if (b <= a)
            return;
        if (vert)
            p.fillRect(QRectF(across, H - b, thick, b - a), c);
        else
            p.fillRect(QRectF(a, H - across - thick, b - a, thick), c);
    };
    static const QColor green(Qt::green), yellow(Qt::yellow), red(Qt::red), grey(Qt::darkGray);

    for (int i = first; i < end; ++i) {
        ++m_paintedStrips;
        const float across = float(i) * pitch;
        const float a = ignore ? 0.0f : clamp01(avrData[size_t(i)]);
        const float pk = ignore ? 0.0f : clamp01(pkData[size_t(i)]);
        // `top` is where the next colour starts. With L = 100 and an average of 0.8: green to 50,
        // yellow to 70.7, red to 80, grey to 100.
        float top = L * std::min(a, kYellowFrom);
        piece(across, 0, top, green);
        if (a > kYellowFrom) {
            const float t = L * std::min(a, kRedFrom);
            piece(across, top, t, yellow);
            top = t;
        }
        if (a > kRedFrom) {
            const float t = L * a;
            piece(across, top, t, red);
            top = t;
        }
        piece(across, top, L, grey);
        if (!ignore) {
            // Keeps the 2-point line inside the bar: with L = 100 a peak of 1 is drawn at 98..100.
            // A zero peak still shows a green line at 0..2.
            const float at = std::min(L * pk, L - 2.0f);
            const QColor& c = pk > kRedFrom ? red : (pk > kYellowFrom ? yellow : green);
            piece(across, at, at + 2.0f, c);
        }
    }
}
