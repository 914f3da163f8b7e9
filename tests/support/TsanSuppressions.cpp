// Under ThreadSanitizer: what it cannot tell from a race. Built into the test binaries that run the audio ring
// across threads (the server modules, the link against the lines); has no effect in other builds.
//
// The time-stamped audio ring is read optimistically: a reader copies its frames and then looks at the
// valid range again, and throws the copy away when the writer has moved past those frames meanwhile (the
// writer publishes the loss before it overwrites). The copy and the overwrite of frames a reader took a
// turn of the ring earlier are therefore plain accesses without an order the sanitizer can see.
extern "C" const char* __tsan_default_suppressions()
{
    return "race:audio/AudioRingBuffer.cpp\n";
}
