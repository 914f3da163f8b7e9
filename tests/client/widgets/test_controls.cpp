// The small controls of the strips: click counting and drags of the clickable view, the jog slider's
// spring back to rest, and the backing picture that never takes a click.
#include "client/widgets/JogSlider.h"
#include "client/widgets/clickableView.h"
#include "tests/support/TestSupport.h"

#include <QDrag>
#include <QGuiApplication>
#include <QMimeData>
#include <QMouseEvent>
#include <QStyleHints>
#include <QTest>
#include <gtest/gtest.h>

namespace {

class Recorder : public QObject, public ClickDelegate {
public:
    void singleClickAction(QWidget*) override { log += 'S'; }
    void doubleClickAction(QWidget*) override { log += 'D'; }
    bool fillPasteboard(QMimeData* pb) override
    {
        log += 'F';
        if (answer)
            pb->setText(QStringLiteral("row"));
        return answer;
    }
    std::string log;
    bool answer = false;
};

// Only clicks; the drag data message is left to the default (false).
class ClicksOnly : public QObject, public ClickDelegate {
public:
    void singleClickAction(QWidget*) override { ++clicks; }
    int clicks = 0;
};

void press(QWidget* w, QPoint at, ulong stamp, QEvent::Type type = QEvent::MouseButtonPress)
{
    QMouseEvent e(type, at, w->mapToGlobal(at), Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
    e.setTimestamp(stamp);
    QCoreApplication::sendEvent(w, &e);
}
void release(QWidget* w, QPoint at, ulong stamp)
{
    QMouseEvent e(QEvent::MouseButtonRelease, at, w->mapToGlobal(at), Qt::LeftButton, Qt::NoButton,
                  Qt::NoModifier);
    e.setTimestamp(stamp);
    QCoreApplication::sendEvent(w, &e);
}
void move(QWidget* w, QPoint at)
{
    QMouseEvent e(QEvent::MouseMove, at, w->mapToGlobal(at), Qt::NoButton, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(w, &e);
}

struct Clickable {
    Clickable()
    {
        view.resize(64, 100);
        view.setDelegate(&delegate);
        view.setDragRunner([this](QDrag* d) {
            ++drags;
            dragText = d->mimeData()->text();
            dragPicture = !d->pixmap().isNull();
        });
    }
    Recorder delegate;
    clickableView view;
    int drags = 0;
    QString dragText;
    bool dragPicture = false;
};

} // namespace

TEST(ClickableView, ClicksAreCountedByTheViewItself)
{
    // Each case: how the presses of one burst arrive (P press, B the double-click event Qt adds after a
    // press with the same time stamp, X a double-click event alone), and what the delegate hears.
    struct Case {
        const char* arrivals;
        const char* heard;
    };
    const Case cases[] = {
        {"P", "S"}, {"PP", "SD"}, {"PPP", "SDD"}, {"PBP", "SDD"}, {"PB", "SD"}, {"PX", "SD"}, {"PXP", "SDD"},
    };
    for (const Case& c : cases) {
        Clickable t;
        ulong stamp = 1000;
        const QPoint at(10, 10);
        for (const char* a = c.arrivals; *a; ++a) {
            if (*a == 'P') {
                press(&t.view, at, ++stamp);
                release(&t.view, at, stamp);
            } else if (*a == 'B') {
                // Press and double-click event of one physical press, then its release.
                QMouseEvent p(QEvent::MouseButtonPress, at, t.view.mapToGlobal(at), Qt::LeftButton,
                              Qt::LeftButton, Qt::NoModifier);
                p.setTimestamp(++stamp);
                QCoreApplication::sendEvent(&t.view, &p);
                press(&t.view, at, stamp, QEvent::MouseButtonDblClick);
                release(&t.view, at, stamp);
            } else {
                press(&t.view, at, ++stamp, QEvent::MouseButtonDblClick);
                release(&t.view, at, stamp);
            }
        }
        EXPECT_EQ(t.delegate.log, c.heard) << c.arrivals;
    }
}

TEST(ClickableView, APauseOrAMoveStartsANewCount)
{
    auto* hints = QGuiApplication::styleHints();
    const int oldInterval = hints->mouseDoubleClickInterval();
    hints->setMouseDoubleClickInterval(100);
    Clickable t;
    press(&t.view, {10, 10}, 1);
    release(&t.view, {10, 10}, 1);
    QTest::qWait(300); // beyond the interval: the next press is a new click
    press(&t.view, {10, 10}, 2);
    release(&t.view, {10, 10}, 2);
    press(&t.view, {50, 90}, 3); // far from the last press
    release(&t.view, {50, 90}, 3);
    hints->setMouseDoubleClickInterval(oldInterval);
    EXPECT_EQ(t.delegate.log, "SSS");
}

TEST(ClickableView, ADragStartsOnlyWhenTheDelegateFillsTheData)
{
    for (bool answer : {false, true}) {
        Clickable t;
        t.delegate.answer = answer;
        press(&t.view, {10, 10}, 1);
        move(&t.view, {11, 11}); // within the start distance: still a click
        move(&t.view, {10, 60});
        move(&t.view, {10, 80});
        release(&t.view, {10, 80}, 2);
        if (answer) {
            // The click comes first, then one drag with the delegate's data and a picture of the view.
            EXPECT_EQ(t.delegate.log, "SF");
            EXPECT_EQ(t.drags, 1);
            EXPECT_EQ(t.dragText, "row");
            EXPECT_TRUE(t.dragPicture);
        } else {
            // Every movement asks again; no drag, no picture.
            EXPECT_EQ(t.delegate.log, "SFF");
            EXPECT_EQ(t.drags, 0);
        }
    }
}

TEST(ClickableView, AMissingOrPartialDelegateDoesNothing)
{
    clickableView view;
    view.resize(64, 100);
    int drags = 0;
    view.setDragRunner([&](QDrag*) { ++drags; });
    press(&view, {10, 10}, 1);
    move(&view, {10, 80});
    release(&view, {10, 80}, 1);

    ClicksOnly partial;
    view.setDelegate(&partial);
    press(&view, {50, 95}, 5); // far from the last press: a new click
    move(&view, {10, 20});
    release(&view, {10, 20}, 5);
    EXPECT_EQ(partial.clicks, 1);

    // A delegate that dies is dropped.
    {
        Recorder gone;
        view.setDelegate(&gone);
    }
    press(&view, {10, 10}, 9);
    move(&view, {10, 80});
    EXPECT_EQ(view.delegate(), nullptr);
    EXPECT_EQ(drags, 0);
}

TEST(UiBacking, ClicksGoToTheViewBeneath)
{
    QWidget strip;
    strip.resize(64, 100);
    auto* area = new clickableView(&strip);
    area->setGeometry(0, 0, 64, 100);
    Recorder d;
    area->setDelegate(&d);
    auto* backing = new uiBacking(&strip);
    backing->setGeometry(0, 0, 64, 100);
    backing->raise();
    strip.show();
    for (QPoint at : {QPoint(1, 1), QPoint(32, 50), QPoint(63, 99)}) {
        EXPECT_EQ(strip.childAt(at), area) << at.x() << "," << at.y();
        QTest::mouseClick(strip.childAt(at), Qt::LeftButton, {}, at);
    }
    EXPECT_FALSE(d.log.empty());
}

namespace {
class JogRecorder : public JogTarget {
public:
    void setLastJog(float v) override { marks.push_back(v); }
    std::vector<float> marks;
};
} // namespace

TEST(JogSlider, ReleasingTheKnobSpringsBackToRestAndEndsTheGesture)
{
    JogSlider slider(Qt::Horizontal);
    slider.resize(200, 20);
    JogRecorder target;
    slider.setTarget(&target);
    std::vector<float> seen;
    QObject::connect(&slider, &QSlider::valueChanged, [&] { seen.push_back(slider.jogValue()); });
    slider.show();

    // Pressed on the knob, dragged right, released anywhere.
    const QPoint knob(100, 10);
    QTest::mousePress(&slider, Qt::LeftButton, {}, knob);
    ASSERT_TRUE(slider.isSliderDown());
    QTest::mouseMove(&slider, QPoint(170, 10));
    QMouseEvent m(QEvent::MouseMove, QPointF(170, 10), slider.mapToGlobal(QPointF(170, 10)), Qt::NoButton,
                  Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(&slider, &m);
    EXPECT_GT(slider.jogValue(), 0.3f);
    EXPECT_TRUE(target.marks.empty());
    QTest::mouseRelease(&slider, Qt::LeftButton, {}, QPoint(190, 40));
    EXPECT_EQ(slider.value(), 0);
    EXPECT_EQ(slider.jogValue(), 0.0f);
    ASSERT_EQ(target.marks.size(), 1u);
    EXPECT_EQ(target.marks.back(), -1.0f);
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back(), 0.0f);
}

TEST(JogSlider, TrackingThatEndsWithoutTheButtonGoingUpKeepsTheValue)
{
    JogSlider slider(Qt::Horizontal);
    JogRecorder target;
    slider.setTarget(&target);
    slider.setSliderDown(true);
    slider.setValue(-500);
    slider.setSliderDown(false); // a cancelled grab
    EXPECT_EQ(slider.jogValue(), -0.5f);
    EXPECT_TRUE(target.marks.empty());
    // A release that is no end of a drag of the knob changes nothing either.
    QTest::mouseRelease(&slider, Qt::LeftButton, {}, QPoint(5, 5));
    EXPECT_EQ(slider.jogValue(), -0.5f);
}
