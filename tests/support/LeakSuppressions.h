#pragma once

// The leak suppressions of a test program: included by exactly one file of each program (the shared
// test main, and a program a test starts as its own process).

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
