// The level meter: bar geometry, the colours of the bars and peak lines read back from grab(), the
// global meters switch and the always-on mode, and repainting only the strip of the channel that moved.
#include "client/widgets/VUView.h"
#include "platform/NotificationCenter.h"
#include "tests/support/TestSupport.h"

#include <QImage>
#include <gtest/gtest.h>

namespace {

// A shown meter of a given size, vertical unless asked otherwise.
struct Meter {
    explicit Meter(int w, int h, int count, bool vert = true)
    {
        view.resize(w, h);
        view.setIsVert(vert);
        view.setCount(count);
    }
    // The colour at a point given with y counted up from the bottom edge (as the bars grow).
    QColor at(const QImage& img, int x, int yUp) const { return img.pixelColor(x, img.height() - 1 - yUp); }
    QImage shot() { return view.grab().toImage(); }
    VUView view;
};

const QColor kGreen(Qt::green), kYellow(Qt::yellow), kRed(Qt::red), kGrey(Qt::darkGray);

} // namespace

TEST(VUViewGeometry, CountIsClampedAndThicknessComesFromTheFrameAtThatMoment)
{
    struct Case {
        int w, h, count, wantCount;
        float wantWidth, wantHeight;
    };
    const Case cases[] = {
        {100, 200, 8, 8, 10.75f, 23.25f},
        {100, 200, 100, 64, (100 - 126) / 64.0f, (200 - 126) / 64.0f},
        {100, 200, -3, 0, 0, 0},
        {100, 200, 0, 0, 0, 0},
        {100, 200, 1, 1, 100, 200},
    };
    for (const Case& c : cases) {
        Meter m(c.w, c.h, c.count);
        EXPECT_EQ(m.view.count(), c.wantCount) << c.count;
        EXPECT_FLOAT_EQ(m.view.barWidth(), c.wantWidth) << c.count;
        EXPECT_FLOAT_EQ(m.view.barHeight(), c.wantHeight) << c.count;
    }
    Meter m(100, 200, 8);
    EXPECT_DOUBLE_EQ(m.view.stripRect(7).x(), 89.25);
    // A later resize keeps the old thickness until the count is set again.
    m.view.resize(200, 200);
    EXPECT_FLOAT_EQ(m.view.barWidth(), 10.75f);
    m.view.setCount(8);
    EXPECT_FLOAT_EQ(m.view.barWidth(), (200 - 14) / 8.0f);
}

TEST(VUViewGeometry, ChannelsOutsideTheCountChangeNothing)
{
    Meter m(100, 100, 100);
    for (int ch : {-1, 64, 65, 1000}) {
        m.view.updateChannel(ch, 0.9f, 0.9f);
        EXPECT_EQ(m.view.peak(ch), 0.0f) << ch;
    }
    Meter two(100, 100, 2);
    two.view.updateChannel(2, 0.9f, 0.9f);
    EXPECT_EQ(two.view.average(2), 0.0f);
    // Values outside 0..1 are stored as given.
    two.view.updateChannel(1, 1.7f, -0.5f);
    EXPECT_EQ(two.view.peak(1), 1.7f);
    EXPECT_EQ(two.view.average(1), -0.5f);
}

TEST(VUViewDrawing, BarsTakeTheirColourBandsAndThePeakItsLine)
{
    // One channel 20 wide and 1000 high, so band edges fall on whole pixels: L = 1000.
    struct Case {
        float avr, pk;
        std::vector<std::pair<int, QColor>> probes; // y up from the bottom → colour
    };
    const Case cases[] = {
        // 0.6: green to 500, yellow to 600, grey above; the peak line 0.3 at 300..302 is green.
        {0.6f, 0.3f, {{100, kGreen}, {499, kGreen}, {550, kYellow}, {599, kYellow}, {650, kGrey}, {300, kGreen}}},
        // 0.9: green, yellow to 707, red to 900, grey above.
        {0.9f, 0.95f, {{400, kGreen}, {600, kYellow}, {706, kYellow}, {800, kRed}, {899, kRed}, {920, kGrey}, {950, kRed}}},
        // Exactly 0.5 paints only green; exactly 0.707 no red.
        {0.5f, 0.0f, {{499, kGreen}, {501, kGrey}, {0, kGreen}, {1, kGreen}}},
        {0.707f, 0.0f, {{600, kYellow}, {705, kYellow}, {708, kGrey}}},
        // Out of range values are drawn as 1 and 0; a peak of 1 stays inside the view, red at the top.
        {1.5f, 1.0f, {{998, kRed}, {999, kRed}, {950, kRed}}},
        {-1.0f, -1.0f, {{0, kGreen}, {1, kGreen}, {2, kGrey}, {500, kGrey}}},
        // A peak of 0.6 lies in the yellow band even above a lower bar.
        {0.2f, 0.6f, {{100, kGreen}, {300, kGrey}, {600, kYellow}, {601, kYellow}, {603, kGrey}}},
    };
    for (const Case& c : cases) {
        Meter m(20, 1000, 1);
        m.view.updateChannel(0, c.pk, c.avr);
        const QImage img = m.shot();
        for (const auto& [y, colour] : c.probes)
            EXPECT_EQ(m.at(img, 10, y), colour) << "avr " << c.avr << " pk " << c.pk << " at " << y;
    }
}

TEST(VUViewDrawing, HorizontalBarsGrowRightwardsFromTheBottomChannelUp)
{
    Meter m(1000, 42, 2, false); // 20 high each, 2-point gap
    m.view.updateChannel(0, 0.0f, 0.9f);
    m.view.updateChannel(1, 0.0f, 0.3f);
    const QImage img = m.shot();
    // Channel 0 at the bottom: green, yellow, red; channel 1 above it: green to 300.
    EXPECT_EQ(img.pixelColor(100, 41 - 10), kGreen);
    EXPECT_EQ(img.pixelColor(600, 41 - 10), kYellow);
    EXPECT_EQ(img.pixelColor(800, 41 - 10), kRed);
    EXPECT_EQ(img.pixelColor(950, 41 - 10), kGrey);
    EXPECT_EQ(img.pixelColor(200, 41 - 32), kGreen);
    EXPECT_EQ(img.pixelColor(400, 41 - 32), kGrey);
}

TEST(VUViewDrawing, AnUpdateRepaintsOnlyItsChannelsStrip)
{
    Meter m(100, 100, 8);
    m.view.show();
    ASSERT_TRUE(qxtest::waitFor([&] { return m.view.paintedStrips() >= 8; }));
    qxtest::waitFor([] { return false; }, 100); // let the first full paint settle
    const quint64 before = m.view.paintedStrips();
    m.view.updateChannel(3, 0.5f, 0.5f);
    ASSERT_TRUE(qxtest::waitFor([&] { return m.view.paintedStrips() > before; }));
    EXPECT_EQ(m.view.paintedStrips() - before, 1u);
}

TEST(VUViewSwitch, TheGlobalSwitchBlanksAndRestoresTheMeter)
{
    auto& nc = qx::NotificationCenter::defaultCenter();
    Meter m(20, 1000, 1);
    m.view.updateChannel(0, 0.9f, 0.6f);
    const QVariantMap off{{"Value", 0u}}, on{{"Value", 1u}};

    nc.post("vuStateChange", {}, off);
    EXPECT_TRUE(m.view.ignoring());
    EXPECT_EQ(m.view.average(0), 0.0f); // reset by the blanking
    // While ignoring, new values are stored but only grey is shown, without a peak line.
    m.view.updateChannel(0, 0.9f, 0.6f);
    EXPECT_EQ(m.view.average(0), 0.6f);
    QImage img = m.shot();
    for (int y : {0, 1, 300, 550, 900})
        EXPECT_EQ(m.at(img, 10, y), kGrey) << y;

    // A notice without userInfo or without "Value" changes nothing.
    nc.post("vuStateChange");
    nc.post("vuStateChange", {}, QVariantMap{{"Other", 1}});
    EXPECT_TRUE(m.view.ignoring());

    nc.post("vuStateChange", {}, on);
    EXPECT_FALSE(m.view.ignoring());
    img = m.shot();
    EXPECT_EQ(m.at(img, 10, 550), kYellow); // the last stored values appear
}

TEST(VUViewSwitch, AlwaysOnIgnoresTheSwitchUntilTurnedOff)
{
    auto& nc = qx::NotificationCenter::defaultCenter();
    Meter m(20, 100, 1);
    nc.post("vuStateChange", {}, QVariantMap{{"Value", 0u}});
    ASSERT_TRUE(m.view.ignoring());
    m.view.setAlwaysOn(true); // shows it again at once
    EXPECT_FALSE(m.view.ignoring());
    nc.post("vuStateChange", {}, QVariantMap{{"Value", 0u}});
    EXPECT_FALSE(m.view.ignoring());
    m.view.setAlwaysOn(false); // keeps the current state until the next notice
    EXPECT_FALSE(m.view.ignoring());
    nc.post("vuStateChange", {}, QVariantMap{{"Value", 0u}});
    EXPECT_TRUE(m.view.ignoring());
}

TEST(VUViewDrawing, NoChannelsDrawsNothingAndNeverDividesByZero)
{
    VUView v;
    v.resize(50, 50);
    v.setIsVert(true);
    v.setCount(0);
    v.updateChannel(0, 1, 1);
    const QImage img = v.grab().toImage();
    EXPECT_NE(img.pixelColor(25, 25), kGreen);
    EXPECT_EQ(v.paintedStrips(), 0u);
}
