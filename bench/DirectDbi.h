#pragma once
// The libdbi instance of the benchmarks that run a statement with libdbi alone beside the library layer:
// made on first use, kept for the run.

#include <dbi/dbi.h>

namespace qxbench {

inline dbi_inst directInstance()
{
    static dbi_inst inst = [] {
        dbi_inst i = nullptr;
        dbi_initialize_r(nullptr, &i);
        return i;
    }();
    return inst;
}

} // namespace qxbench
