// One QApplication for the whole test binary, on the offscreen platform, with a preferences store in
// a temporary folder that each test may empty.
#include "platform/Preferences.h"

#include <QApplication>
#include <QTemporaryDir>
#include <gtest/gtest.h>

// Allocations that system libraries keep until the process ends, or lose on error paths of their own
// (libdbi's SQLite driver leaves SQLite's handle and error texts behind when an open or a statement
// fails; a JACK MIDI client made while no JACK server runs leaves its ring buffers behind, and libjack's
// metadata store, libdb, its own blocks when the store's folder is missing). Read by
// LeakSanitizer in the sanitizer build.
extern "C" const char* __lsan_default_suppressions()
{
    return "leak:libQt6\n"
           "leak:libfontconfig\n"
           "leak:libdbus\n"
           "leak:libglib\n"
           "leak:libdbi\n"
           "leak:libdbd\n"
           "leak:libsqlite3\n"
           "leak:libmariadb\n"
           "leak:libpq\n"
           "leak:libcrypto\n"
           "leak:jack_ringbuffer_create\n"
           "leak:libdb-5.3\n";
}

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
