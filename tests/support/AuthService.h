#pragma once

// One password service for the whole test binary, as in the program: started on first use, kept to the
// end of the process.

#include "client/core/AuthController.h"

namespace qxtest {

inline AuthController& authService()
{
    static AuthController* s = [] {
        auto* c = new AuthController;
        c->start();
        return c;
    }();
    return *s;
}

} // namespace qxtest
