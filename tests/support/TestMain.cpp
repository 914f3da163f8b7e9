// One QApplication for the whole test binary, on the offscreen platform, with a preferences store in
// a temporary folder that each test may empty.
#include "platform/Preferences.h"
#include "tests/support/LeakSuppressions.h"

#include <QApplication>
#include <QTemporaryDir>
#include <gtest/gtest.h>

int main(int argc, char** argv)
{
    qputenv("QT_QPA_PLATFORM",
            qgetenv("QT_QPA_PLATFORM").isEmpty() ? "offscreen" : qgetenv("QT_QPA_PLATFORM"));
    QApplication app(argc, argv);
    qx::Preferences::setUpApplication();
    QTemporaryDir prefs;
    qx::Preferences::setLocation(prefs.path());
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
