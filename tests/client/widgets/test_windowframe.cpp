// A window's stored frame and visibility: the frame is applied only with all four numbers stored (the
// position alone with both of its numbers), the visibility key, or the window's default when the key is
// absent, decides whether it is shown, and saving writes exactly the asked keys that restoring reads.
#include "client/widgets/WindowFrame.h"
#include "platform/Preferences.h"

#include <QSettings>
#include <QWidget>
#include <gtest/gtest.h>

namespace {

const QString kPrefix = QStringLiteral("TestFrameView");

void clearKeys()
{
    for (const char* k : {"X", "Y", "Width", "Height", "Visible"})
        qx::Preferences::remove(kPrefix + QLatin1String(k));
}

class WindowFrameTest : public ::testing::Test {
protected:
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
    const Case cases[] = {
        {{}, false, false},
        {{"X"}, false, false},
        {{"X", "Y"}, false, true},
        {{"X", "Y", "Width"}, false, true},
        {{"Y", "Width", "Height"}, false, false},
        {{"X", "Y", "Width", "Height"}, true, true},
    };
    const QMap<QString, int> values{{"X", 31}, {"Y", 42}, {"Width", 530}, {"Height", 270}};
    for (const Case& c : cases) {
        clearKeys();
        for (const QString& k : c.stored)
            qx::Preferences::setValue(kPrefix + k, values.value(k));
        const std::string label = c.stored.join(',').toStdString();
        QWidget framed;
        framed.setGeometry(5, 6, 200, 100);
        EXPECT_EQ(qx::restoreWindowFrame(&framed, kPrefix), c.applied) << label;
        EXPECT_EQ(framed.geometry(), c.applied ? QRect(31, 42, 530, 270) : QRect(5, 6, 200, 100)) << label;
        QWidget moved;
        moved.setGeometry(5, 6, 200, 100);
        EXPECT_EQ(qx::restoreWindowPosition(&moved, kPrefix), c.moved) << label;
        EXPECT_EQ(moved.pos(), c.moved ? QPoint(31, 42) : QPoint(5, 6)) << label;
        EXPECT_EQ(moved.size(), QSize(200, 100)) << label;
    }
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
        EXPECT_EQ(qx::restoreWindowVisibility(&w, kPrefix, c.byDefault), c.shown);
        EXPECT_EQ(w.isVisible(), c.shown);
    }
}

TEST_F(WindowFrameTest, SavingWritesTheAskedKeysAndLeavesTheOthers)
{
    using Part = qx::WindowFramePart;
    const QVariant before = 7; // what every key holds before the save
    struct Case {
        qx::WindowFrameParts parts;
        bool shown;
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
        for (const char* k : {"X", "Y", "Width", "Height", "Visible"})
            qx::Preferences::setValue(kPrefix + QLatin1String(k), before);
        QWidget w;
        w.setGeometry(31, 42, 530, 270);
        w.setVisible(c.shown);
        {
            auto store = qx::Preferences::open();
            qx::saveWindowFrame(*store, &w, kPrefix, c.parts);
            store->sync();
        }
        for (auto it = c.after.cbegin(); it != c.after.cend(); ++it) {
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
        EXPECT_EQ(qx::restoreWindowVisibility(&restored, kPrefix, !shown, false), shown);
        EXPECT_EQ(restored.isVisible(), shown);
    }
}

} // namespace
