// A window's stored frame and visibility: the frame is applied only with all four numbers stored, and the
// visibility key, or the window's default when the key is absent, decides whether it is shown.
#include "client/widgets/WindowFrame.h"
#include "platform/Preferences.h"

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
        bool applied;
    };
    const Case cases[] = {
        {{}, false},
        {{"X", "Y"}, false},
        {{"X", "Y", "Width"}, false},
        {{"Y", "Width", "Height"}, false},
        {{"X", "Y", "Width", "Height"}, true},
    };
    const QMap<QString, int> values{{"X", 31}, {"Y", 42}, {"Width", 530}, {"Height", 270}};
    for (const Case& c : cases) {
        clearKeys();
        for (const QString& k : c.stored)
            qx::Preferences::setValue(kPrefix + k, values.value(k));
        QWidget w;
        w.setGeometry(5, 6, 200, 100);
        EXPECT_EQ(qx::restoreWindowFrame(&w, kPrefix), c.applied) << c.stored.join(',').toStdString();
        EXPECT_EQ(w.geometry(), c.applied ? QRect(31, 42, 530, 270) : QRect(5, 6, 200, 100))
            << c.stored.join(',').toStdString();
    }
    EXPECT_FALSE(qx::restoreWindowFrame(nullptr, kPrefix));
}

TEST_F(WindowFrameTest, VisibilityFollowsTheKeyElseTheDefault)
{
    struct Case {
        QVariant stored; // invalid: not stored
        bool byDefault;
        bool shown;
    };
    const Case cases[] = {
        {{}, true, true}, {{}, false, false}, {true, false, true}, {false, true, false},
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

} // namespace
