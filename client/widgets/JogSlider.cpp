/*
 * Makes a slider centre itself: a left-button release of a held knob puts the value back to 0,
 * then tells the target, and only then lets QSlider end the drag.
 */
#include "client/widgets/JogSlider.h"

#include <QMouseEvent>
#include <algorithm>
#include <cstdlib>

JogSlider::JogSlider(QWidget* parent) : JogSlider(Qt::Horizontal, parent) {}

JogSlider::JogSlider(Qt::Orientation orientation, QWidget* parent) : QSlider(orientation, parent)
{
    setRange(-1000, 1000);
    setValue(0);
    setTracking(true);
}

float JogSlider::jogValue() const
{
    // With a range of -500 to 1000 the span is 1000, so a value of -500 gives -0.5.
    const int span = std::max(std::abs(minimum()), std::abs(maximum()));
    if (span == 0)
        return 0.0f;
    return float(value()) / float(span);
}

void JogSlider::mouseReleaseEvent(QMouseEvent* event)
{
    if (event->button() == Qt::LeftButton && isSliderDown()) {
        // Back to rest first, so that the end of tracking reports the rest value.
        setSliderPosition(0);
        setValue(0);
        if (m_target)
            m_target->setLastJog(-1.0f);
    }
    QSlider::mouseReleaseEvent(event);
}
