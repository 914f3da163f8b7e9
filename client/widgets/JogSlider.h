#pragma once

#include <QPointer>
#include <QSlider>

// Whatever a jog slider tells that the operator let go of the knob.
class JogTarget {
public:
    virtual ~JogTarget() = default;
    // -1: no jog gesture is under way any more.
    virtual void setLastJog(float value) = 0;
};

// A slider whose knob springs back to the rest value 0 when the operator lets go. Its value runs from
// -1 to 1 (jogValue()); the integer range of the interface file gives the resolution. While the knob
// is held, valueChanged goes to the owner as usual; on release the value becomes exactly 0 and the
// target learns setLastJog(-1), then the slider's ordinary end of tracking follows. A gesture that
// ends without the button going up (a cancelled grab) leaves the value where it is.
class JogSlider : public QSlider {
    Q_OBJECT
public:
    explicit JogSlider(QWidget* parent = nullptr);
    explicit JogSlider(Qt::Orientation orientation, QWidget* parent = nullptr);

    void setTarget(JogTarget* target) { m_target = target; }
    JogTarget* target() const { return m_target; }
    // The value as a fraction of the larger end of the range: -1 .. 1, 0 at rest.
    float jogValue() const;

protected:
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    JogTarget* m_target = nullptr;
};
