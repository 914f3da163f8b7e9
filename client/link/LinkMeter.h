#pragma once

// A plain level meter for the link window: one bar per channel with its average and a peak line. It offers
// the calls the link makes of the shared level meter view, so the two can stand in for each other.

#include <QWidget>
#include <vector>

class LinkMeter : public QWidget {
    Q_OBJECT
public:
    explicit LinkMeter(QWidget* parent = nullptr);

    void setIsVert(bool vertical);
    void setCount(int channels);
    void setAlwaysOn(bool on);
    // Levels 0 to 1 (already scaled).
    void updateChannel(int channel, float peak, float average);

    int count() const { return int(m_levels.size()); }
    float peak(int channel) const;
    float average(int channel) const;

protected:
    void paintEvent(QPaintEvent* event) override;
    QSize sizeHint() const override;

private:
    struct Level {
        float peak = 0;
        float average = 0;
    };
    std::vector<Level> m_levels{1};
    bool m_vertical = false;
    bool m_alwaysOn = false;
};
