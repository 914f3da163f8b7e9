#pragma once

// Checks of the lock order that debug builds enforce: a lock marked "no waiting" (the mirror's) must
// not be held while a thread waits for a server reply, and is never taken twice on one thread.
// Release builds compile the checks away.

namespace qx::LockDiscipline {

#ifndef NDEBUG
inline constexpr bool kEnforced = true;
#else
inline constexpr bool kEnforced = false;
#endif

// Call right after taking / right before releasing a no-waiting lock named `name`. Taking one that
// this thread already holds stops the program with a message naming it.
void acquired(const char* name);
void released(const char* name);
// Call before blocking for a server reply: stops the program when a no-waiting lock is held.
void aboutToWaitForReply(const char* what);
// How many no-waiting locks this thread holds.
int held();

} // namespace qx::LockDiscipline
