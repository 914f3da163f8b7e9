// A window's stored frame and visibility: the frame is applied only with all four numbers stored (the
// position alone with both of its numbers), the visibility key, or the window's default when the key is
// absent, decides whether it is shown, and saving writes exactly the asked keys that restoring reads. A
// restored frame is brought onto the screen, title bar included.
#include "client/widgets/WindowFrame.h"
#include "platform/Preferences.h"

#include <QGuiApplication>
#include <QLabel>
#include <QScreen>
#include <QSettings>
#include <QVBoxLayout>
#include <QWidget>
#include <climits>
#include <gtest/gtest.h>
#include <ostream>

// Frames read as numbers in failure messages.
void PrintTo(const QRect& r, std::ostream* os)
{
    *os << "(" << r.x() << ", " << r.y() << ", " << r.width() << " x " << r.height() << ")";
}

namespace {

// Each key is this prefix plus a field name, such as "TestFrameViewX". The fixture clears these
// names before and after each test.
const QString kPrefix = QStringLiteral("TestFrameView");

// Also called at the top of each case loop, because the cases share one store. Without it, X left
// by the "X,Y,Width" case would complete the "Y,Width,Height" case to all four numbers.
void clearKeys()
{
    for (const char* k : {"X", "Y", "Width", "Height", "Visible"})
        qx::Preferences::remove(kPrefix + QLatin1String(k));
}

class WindowFrameTest : public ::testing::Test {
protected:
    // Clearing before the test as well as after it keeps keys left by an interrupted run from
    // counting as stored.
    void SetUp() override { clearKeys(); }
    void TearDown() override { clearKeys(); }
};

TEST_F(WindowFrameTest, FrameNeedsAllFourNumbers)
{
    struct Case {
        QStringList stored;
        bool applied; // the whole frame
        bool moved;   // the position alone, the size kept
    };
    // Three of the four numbers are refused as a frame, yet "X,Y,Width" still moves the window,
    // since the position needs only its own pair. Without X neither call applies anything.
    const Case cases[] = {
        {{}, false, false},
        {{"X"}, false, false},
        {{"X", "Y"}, false, true},
        {{"X", "Y", "Width"}, false, true},
        {{"Y", "Width", "Height"}, false, false},
        {{"X", "Y", "Width", "Height"}, true, true},
    };
    // All four differ from the starting geometry (5, 6, 200, 100) and from each other, so a
    // swapped or half-applied number shows up in the comparison.
    const QMap<QString, int> values{{"X", 31}, {"Y", 42}, {"Width", 530}, {"Height", 270}};
    for (const Case& c : cases) {
        clearKeys();
        for (const QString& k : c.stored)
            qx::Preferences::setValue(kPrefix + k, values.value(k));
        const std::string label = c.stored.join(',').toStdString();
        QWidget framed;
        framed.setGeometry(5, 6, 200, 100);
        EXPECT_EQ(qx::restoreWindowFrame(&framed, kPrefix), c.applied) << label;
        // A refused restore must leave the geometry as it was, with no partial change from the
        // keys that were present.
        EXPECT_EQ(framed.geometry(), c.applied ? QRect(31, 42, 530, 270) : QRect(5, 6, 200, 100)) << label;
        // A second window gets the position-only call, so the result of the whole-frame call
        // cannot leak into it.
        QWidget moved;
        moved.setGeometry(5, 6, 200, 100);
        EXPECT_EQ(qx::restoreWindowPosition(&moved, kPrefix), c.moved) << label;
        EXPECT_EQ(moved.pos(), c.moved ? QPoint(31, 42) : QPoint(5, 6)) << label;
        // The size stays even in the last case, where Width and Height are stored too.
        EXPECT_EQ(moved.size(), QSize(200, 100)) << label;
    }
    // The last case left all four keys stored, so false here comes from the null window and not
    // from missing numbers.
    EXPECT_FALSE(qx::restoreWindowFrame(nullptr, kPrefix));
    EXPECT_FALSE(qx::restoreWindowPosition(nullptr, kPrefix));
}

TEST_F(WindowFrameTest, VisibilityFollowsTheKeyElseTheDefault)
{
    struct Case {
        QVariant stored; // invalid: not stored
        bool byDefault;
        bool shown;
    };
    // Both stored rows carry a default opposite to the stored value, so code that followed the
    // default would fail them.
    const Case cases[] = {
        {{}, true, true},
        {{}, false, false},
        {true, false, true},
        {false, true, false},
    };
    for (const Case& c : cases) {
        clearKeys();
        if (c.stored.isValid())
            qx::Preferences::setValue(kPrefix + QStringLiteral("Visible"), c.stored);
        QWidget w;
        // The returned state and the window's real state are checked separately: the call must
        // both report and apply it.
        EXPECT_EQ(qx::restoreWindowVisibility(&w, kPrefix, c.byDefault), c.shown);
        EXPECT_EQ(w.isVisible(), c.shown);
    }
}

TEST_F(WindowFrameTest, SavingWritesTheAskedKeysAndLeavesTheOthers)
{
    using Part = qx::WindowFramePart;
    // 7 equals none of the geometry numbers 31, 42, 530 and 270, so a number key that was
    // overwritten is told apart from one that was left.
    const QVariant before = 7; // what every key holds before the save
    struct Case {
        qx::WindowFrameParts parts;
        bool shown;
        // Lists all five keys, those expected to keep their old value included, so an unasked
        // write is caught as well as a missing one.
        QMap<QString, QVariant> after;
    };
    const Case cases[] = {
        {Part::Position | Part::Size | Part::Visible,
         true,
         {{"X", 31}, {"Y", 42}, {"Width", 530}, {"Height", 270}, {"Visible", true}}},
        {Part::Position | Part::Size,
         true,
         {{"X", 31}, {"Y", 42}, {"Width", 530}, {"Height", 270}, {"Visible", before}}},
        {Part::Position | Part::Visible,
         false,
         {{"X", 31}, {"Y", 42}, {"Width", before}, {"Height", before}, {"Visible", false}}},
        {Part::Visible,
         true,
         {{"X", before}, {"Y", before}, {"Width", before}, {"Height", before}, {"Visible", true}}},
    };
    for (const Case& c : cases) {
        clearKeys();
        // Filling the keys first gives the unasked ones something to lose: the save must neither
        // overwrite nor remove them.
        for (const char* k : {"X", "Y", "Width", "Height", "Visible"})
            qx::Preferences::setValue(kPrefix + QLatin1String(k), before);
        QWidget w;
        w.setGeometry(31, 42, 530, 270);
        w.setVisible(c.shown);
        {
            // The store is synced before the loop below reads the keys back through
            // qx::Preferences.
            auto store = qx::Preferences::open();
            qx::saveWindowFrame(*store, &w, kPrefix, c.parts);
            store->sync();
        }
        for (auto it = c.after.cbegin(); it != c.after.cend(); ++it) {
            // A setting can come back as another variant type than was written, for example as
            // text, so both sides are converted before they are compared.
            const QVariant stored = qx::Preferences::value(kPrefix + it.key());
            if (it.key() == QLatin1String("Visible"))
                EXPECT_EQ(stored.toBool(), it.value().toBool())
                    << it.key().toStdString() << " " << c.parts.toInt();
            else
                EXPECT_EQ(stored.toInt(), it.value().toInt())
                    << it.key().toStdString() << " " << c.parts.toInt();
        }
    }

    // A window that does not exist is not saved: every key keeps what it held.
    {
        // The last case saved Visible alone, so X, Y, Width and Height still hold 7 when this save
        // runs. The check below depends on that case staying last.
        auto store = qx::Preferences::open();
        qx::saveWindowFrame(*store, nullptr, kPrefix, Part::Position | Part::Size | Part::Visible);
        store->sync();
    }
    for (const char* k : {"X", "Y", "Width", "Height"})
        EXPECT_EQ(qx::Preferences::intValue(kPrefix + QLatin1String(k)), 7) << k;
}

TEST_F(WindowFrameTest, SavedFrameRestoresTheSameFrame)
{
    using Part = qx::WindowFramePart;
    for (bool shown : {true, false}) {
        clearKeys();
        QWidget saved;
        saved.setGeometry(63, 77, 611, 333);
        saved.setVisible(shown);
        {
            auto store = qx::Preferences::open();
            qx::saveWindowFrame(*store, &saved, kPrefix, Part::Position | Part::Size | Part::Visible);
            store->sync();
        }
        QWidget restored;
        restored.setGeometry(5, 6, 200, 100);
        EXPECT_TRUE(qx::restoreWindowFrame(&restored, kPrefix));
        EXPECT_EQ(restored.geometry(), saved.geometry());
        // The default passed is the opposite of what was saved, so the right answer can only come
        // from the stored key.
        EXPECT_EQ(qx::restoreWindowVisibility(&restored, kPrefix, !shown, false), shown);
        EXPECT_EQ(restored.isVisible(), shown);
    }
}

// Saved frames against screens, as a desktop program brings its windows back: the frame stays where it
// fits; else it is moved onto the screen that holds most of it (or the primary one), shrunk when larger.
TEST(FitFrameToScreens, BringsEveryFrameOntoAScreen)
{
    // Origins and sizes in the cases are those of the content, and this margin lies around it. On
    // the wide screen the largest content is 1920 - 4 - 4 = 1912 by 1200 - 30 - 4 = 1166, placed
    // at (4, 30).
    const QMargins deco(4, 30, 4, 4); // title bar 30, borders 4
    const QRect wide(0, 0, 1920, 1200);
    const QRect small(0, 0, 1280, 800);
    // Content below the panel starts at 28 + 30 = 58, which is the y expected in the panel case.
    const QRect panel(0, 28, 1280, 772);    // a panel across the top of the small screen
    const QRect right(1920, 0, 1280, 1024); // a second screen beside the wide one
    struct Case {
        const char* what;
        QPoint origin;
        QSize size;
        // An empty size means no minimum. A minimum wins over shrinking, even when the window then
        // runs off the right or bottom edge.
        QSize minimum;
        QList<QRect> screens;
        int primary;
        QRect expected;
    };
    // Moved frames end up against the edge they crossed. Past the right edge, x becomes 1920 - 4 -
    // 380 = 1536; past the bottom, y becomes 1200 - 4 - 520 = 676. On the second screen the limits
    // are its own: x = 1920 + 1280 - 4 - 800 = 2396 and y = 1024 - 4 - 600 = 420. The frame at x
    // 1500 has 420 of its 800 pixels on the first screen, so it goes there, at 1920 - 4 - 800 =
    // 1116.
    const Case cases[] = {
        {"fits: left as it is", {100, 80}, {600, 400}, {}, {wide}, 0, {100, 80, 600, 400}},
        {"touching every edge: left as it is", {4, 30}, {1912, 1166}, {}, {wide}, 0, {4, 30, 1912, 1166}},
        {"title bar above the top", {0, 0}, {640, 480}, {}, {wide}, 0, {4, 30, 640, 480}},
        {"past the right edge", {1720, 560}, {380, 220}, {}, {wide}, 0, {1536, 560, 380, 220}},
        {"past the bottom", {0, 880}, {900, 520}, {}, {wide}, 0, {4, 676, 900, 520}},
        {"past right and bottom of the small screen",
         {1290, 560},
         {420, 460},
         {},
         {small},
         0,
         {856, 336, 420, 460}},
        {"wider and taller than the screen: shrunk",
         {-50, -50},
         {2000, 900},
         {},
         {small},
         0,
         {4, 30, 1272, 766}},
        {"shrunk no further than its minimum: title bar and left edge kept on",
         {300, 300},
         {900, 900},
         {1400, 850},
         {small},
         0,
         {4, 30, 1400, 850}},
        {"below a panel", {10, 10}, {400, 300}, {}, {panel}, 0, {10, 58, 400, 300}},
        {"on the second screen: stays there",
         {2000, 100},
         {800, 600},
         {},
         {wide, right},
         0,
         {2000, 100, 800, 600}},
        {"mostly on the second screen, past its bottom",
         {2600, 700},
         {800, 600},
         {},
         {wide, right},
         0,
         {2396, 420, 800, 600}},
        {"mostly on the first screen, into the second",
         {1500, 100},
         {800, 600},
         {},
         {wide, right},
         0,
         {1116, 100, 800, 600}},
        {"the second screen gone: onto the one left",
         {2000, 100},
         {800, 600},
         {},
         {wide},
         0,
         {1116, 100, 800, 600}},
        {"far off every screen: onto the primary",
         {-9000, 9000},
         {800, 600},
         {},
         {wide, right},
         1,
         {1924, 420, 800, 600}},
        {"no primary among the screens: the first",
         {-9000, 9000},
         {800, 600},
         {},
         {wide},
         3,
         {4, 596, 800, 600}},
        {"no screens at all: as stored", {-9000, 9000}, {800, 600}, {}, {}, 0, {-9000, 9000, 800, 600}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(qx::fitFrameToScreens(c.origin, c.size, deco, c.minimum, c.screens, c.primary), c.expected)
            << c.what;
    }
}

// Stored numbers from a damaged or hostile preferences file: whatever they hold, the window lands on the
// screen with a size it can have.
TEST(FitFrameToScreens, HostileNumbersStillGiveAFrameOnTheScreen)
{
    const QMargins deco(4, 30, 4, 4);
    const QRect screen(0, 0, 1280, 800);
    struct Case {
        const char* what;
        QPoint origin;
        QSize size;
        QMargins decoration;
    };
    // With the extreme rows, a plain int sum such as INT_MAX + 4 would overflow, so the fitting
    // must give a usable frame without depending on such sums.
    const Case cases[] = {
        {"largest numbers", {INT_MAX, INT_MAX}, {INT_MAX, INT_MAX}, deco},
        {"smallest numbers", {INT_MIN, INT_MIN}, {INT_MIN, INT_MIN}, deco},
        {"no size", {100, 100}, {0, 0}, deco},
        {"negative size", {100, 100}, {-400, -300}, deco},
        {"mixed ends", {INT_MIN, INT_MAX}, {INT_MAX, 1}, deco},
        {"negative decoration", {-20, -20}, {300, 200}, QMargins(-5, -40, -5, -5)},
        {"decoration larger than the screen", {0, 0}, {300, 200}, QMargins(700, 500, 700, 500)},
    };
    for (const Case& c : cases) {
        const QRect r = qx::fitFrameToScreens(c.origin, c.size, c.decoration, {}, {screen});
        // Zero and negative sizes must come out as at least one pixel each way.
        EXPECT_GE(r.width(), 1) << c.what;
        EXPECT_GE(r.height(), 1) << c.what;
        EXPECT_TRUE(screen.contains(r.topLeft())) << c.what << ": " << r.x() << "," << r.y();
        // The last case has 700 + 700 of border on a screen 1280 wide and 500 + 500 on one 800
        // high, so no content fits inside the borders. Only its corner and its least size are
        // checked; the other cases must lie wholly on the screen.
        if (c.decoration.left() < 600) {
            EXPECT_TRUE(screen.contains(r)) << c.what << ": " << r.width() << "x" << r.height();
        }
    }
}

// Real windows on the screen the program runs on: a saved frame that runs past its edges, or a position
// saved on a screen that is gone, comes back whole on it.
TEST_F(WindowFrameTest, RestoredWindowsComeBackOnTheScreen)
{
    // The stored numbers are derived from this rectangle, so the cases hold for whatever screen
    // size the test runs on.
    const QRect room = QGuiApplication::primaryScreen()->availableGeometry();
    struct Case {
        const char* what;
        QMap<QString, int> stored;
        bool wholeFrame;
    };
    // QRect::right() is x + width - 1. On a screen 1280 wide starting at 0, X is 1179 and a width
    // of 300 would run about 200 pixels past the edge.
    const Case cases[] = {
        {"past the right and bottom edges",
         {{"X", room.right() - 100}, {"Y", room.bottom() - 50}, {"Width", 300}, {"Height", 200}},
         true},
        {"title bar above the top",
         {{"X", room.x()}, {"Y", room.y()}, {"Width", 300}, {"Height", 200}},
         true},
        {"larger than the screen",
         {{"X", room.x() - 500},
          {"Y", room.y() - 500},
          {"Width", room.width() * 3},
          {"Height", room.height() * 2}},
         true},
        {"on a screen that is gone", {{"X", room.right() + 1000}, {"Y", room.y() + 40}}, false},
        {"position above the top", {{"X", room.x() + 40}, {"Y", room.y() - 1000}}, false},
    };
    for (const Case& c : cases) {
        clearKeys();
        for (auto it = c.stored.cbegin(); it != c.stored.cend(); ++it)
            qx::Preferences::setValue(kPrefix + it.key(), it.value());
        QWidget w;
        // The layout and its label give the window a real minimum size, which the restore has to
        // cope with.
        auto* layout = new QVBoxLayout(&w);
        layout->addWidget(new QLabel(QStringLiteral("a window with a minimum size"), &w));
        w.resize(260, 120);
        // A failed restore ends the test here, as the geometry checks that follow would say
        // nothing.
        ASSERT_TRUE(c.wholeFrame ? qx::restoreWindowFrame(&w, kPrefix)
                                 : qx::restoreWindowPosition(&w, kPrefix))
            << c.what;
        w.show();
        // geometry() leaves out the title bar and borders, so they are added to test the whole
        // outer frame.
        const QRect outside = w.geometry().marginsAdded(qx::windowDecoration(&w));
        EXPECT_TRUE(room.contains(outside)) << c.what << ": " << outside.x() << "," << outside.y() << " "
                                            << outside.width() << "x" << outside.height();
        // The case larger than the screen is left out, since it has to be shrunk. The others must
        // keep their stored size and only move.
        if (c.wholeFrame && c.stored.value("Width") < room.width()) {
            EXPECT_EQ(w.size(), QSize(c.stored.value("Width"), c.stored.value("Height"))) << c.what;
        }
        if (!c.wholeFrame) {
            EXPECT_EQ(w.size(), QSize(260, 120)) << c.what;
        }
    }
}

} // namespace
