/*
 * Each thread keeps its own list of held lock names, which acquired extends and released shortens;
 * a broken rule prints a message and aborts.
 */
#include "platform/LockDiscipline.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace qx::LockDiscipline {
namespace {
thread_local std::vector<const char*> t_held;

[[noreturn]] void stop(const char* message, const char* name)
{
    std::fprintf(stderr, "Lock discipline broken: %s (%s)\n", message, name);
    std::fflush(stderr);
    std::abort();
}
} // namespace

void acquired(const char* name)
{
    if (!kEnforced)
        return;
    // Names are compared as text, so two locks sharing a name count as one.
    for (const char* h : t_held)
        if (std::strcmp(h, name) == 0)
            stop("lock taken twice on one thread", name);
    t_held.push_back(name);
}

void released(const char* name)
{
    if (!kEnforced)
        return;
    for (auto it = t_held.rbegin(); it != t_held.rend(); ++it) {
        if (std::strcmp(*it, name) == 0) {
            // base() points one past a reverse iterator's element, hence the step first: with {a,
            // b} and it at b, this erases index 1.
            t_held.erase(std::next(it).base());
            return;
        }
    }
}

void aboutToWaitForReply(const char* what)
{
    if (!kEnforced || t_held.empty())
        return;
    stop("waiting for a server reply while holding a lock that forbids it", t_held.back());
    (void)what;
}

int held()
{
    return int(t_held.size());
}

} // namespace qx::LockDiscipline
