#pragma once

#include <QWidget>
#include <array>

// A level meter of up to 64 channels: one bar per channel, green up to 0.5 of full scale, yellow up to
// 0.707, red above, dark grey for the rest, with a 2-point peak line. Values are fractions of full
// scale (owners that get bytes divide them by 255). Bars are `width` (vertical) or `height`
// (horizontal) thick with 2-point gaps; the thickness is computed when the count is set and kept
// through later resizes until the count is set again.
//
// An update repaints only its channel's strip, and a paint pass fills at most five rectangles per
// channel it touches, allocating nothing. Main thread only.
class VUView : public QWidget {
    Q_OBJECT
public:
    static constexpr int kMaxChannels = 64;

    explicit VUView(QWidget* parent = nullptr);
    ~VUView() override;

    // Orientation only: no redraw, no new thickness. Owners call it before setCount().
    void setIsVert(bool vertical);
    // Clamped to 0..64; computes the bar thickness from the frame now and redraws the whole view.
    void setCount(int count);
    // Stores the values as given (also while ignoring) and redraws that channel's strip; a channel
    // outside 0..count-1 is ignored.
    void updateChannel(int channel, float pk, float avr);
    // true: every channel reset to zero and drawn dark grey without peak; false: drawn again.
    void setIgnore(bool ignore);
    // true: the global meters switch is no longer followed, and the meter draws; false: follows it
    // again, keeping the current ignore state.
    void setAlwaysOn(bool on);

    int count() const { return chanCount; }
    bool isVert() const { return m_isVert; }
    bool ignoring() const { return ignore; }
    bool alwaysOnState() const { return alwaysOn; }
    float barWidth() const { return width; }
    float barHeight() const { return height; }
    float peak(int channel) const;
    float average(int channel) const;
    // The rectangle of a channel's strip in widget coordinates (what an update repaints).
    QRectF stripRect(int channel) const;

    // How many channel strips the paint passes so far have drawn (tests and benchmarks).
    quint64 paintedStrips() const { return m_paintedStrips; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    void vuState(const QVariantMap& userInfo, bool hasUserInfo);
    void redrawAll();

    int chanCount = 0;
    bool ignore = false;
    bool alwaysOn = false;
    bool m_isVert = false;
    float width = 0;  // bar thickness across, vertical mode
    float height = 0; // bar thickness across, horizontal mode
    std::array<float, kMaxChannels> pkData{};
    std::array<float, kMaxChannels> avrData{};
    quint64 m_paintedStrips = 0;
};
