// What the fuzz targets share.
#pragma once

#include <errno.h>

#include <cstdio>
#include <cstdlib>

// A target's own checking code, left out of the coverage that steers the fuzzer: its branches
// are not the code under test.
#define SENZA_COPERTURA __attribute__((no_sanitize("coverage")))

// A finding: says what is wrong and aborts, so that libFuzzer keeps the input that caused it.
[[noreturn]] inline void guasto(const char *cosa) {
    fprintf(stderr, "%s: %s\n", program_invocation_short_name, cosa);
    abort();
}
