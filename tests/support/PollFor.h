#pragma once

// Waiting on a condition without an event loop (the server-module tests, the link's threads): checks
// `done` every few milliseconds until it holds or `seconds` have passed; gives `done()` at the end.

#include <chrono>
#include <thread>

namespace qxtest {

template <typename F> bool pollFor(F done, double seconds = 30)
{
    const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < until) {
        if (done())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return done();
}

} // namespace qxtest
