#pragma once

#include <cstdio>
#include <cstdlib>

// A property that a harness holds its decoder to: when it fails, libFuzzer
// keeps the input as a finding.
inline void require(bool holds, const char *what)
{
    if (holds)
        return;
    std::fprintf(stderr, "fuzz: broken: %s\n", what);
    std::abort();
}
