// ThreadSanitizer's suppressions, built into every test binary of a QX_TSAN build (scripts/tsan). Each names
// a library that we do not build and the tool therefore cannot see into: its own locks, atomics and
// reference counts are invisible, so what they order looks like a race to it.
extern "C" const char* __tsan_default_suppressions()
{
    return
        // libQt6Core: implicitly shared data (QString, QVariant, a QObject's weak-pointer block) is freed
        // inside the library after a reference-count drop made there, which the tool does not see; it would
        // report the free against the count's drop made in our inlined Qt header code by the thread that let
        // go first. Only the allocator and copy calls of Qt's own code are ignored; every access our code
        // makes to Qt values is still watched.
        "called_from_lib:libQt6Core.so\n"
        // libQt6Core: a queued call (QMetaObject::invokeMethod, a queued connection) reaches the main thread
        // through Qt's posted-event list, which a mutex inside the library guards. The tool does not see that
        // the queuing thread's writes (the call's own functor and what it carries) come before the delivery,
        // so it would report every delivery that no lock of ours happens to order as well.
        "race:QObject::event(QEvent\n"
        // librtaudio: RtAudio copies between its buffers and JACK's port buffers in JACK's process thread;
        // libjack orders the clients' cycles over those shared-memory buffers with its own semaphores, which
        // the tool does not see. Only RtAudio's own copy calls are ignored; our audio callbacks are watched.
        "called_from_lib:librtaudio.so\n";
}
