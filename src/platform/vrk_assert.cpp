/*
 * Writes a failure's text to standard error, then ends the process with abort().
 */
#include "platform/vrk_assert.h"

#include <cstdio>
#include <cstdlib>

namespace vrk {

void assert_fail(const char* expr, const char* file, int line) {
    // Abort() need not flush open streams, so ordinary output still buffered here could be lost
    // without this.
    std::fflush(stdout);
    if (expr != nullptr)
        std::fprintf(stderr, "Assertion failed: %s, file %s, line %d\n", expr, file, line);
    else
        std::fprintf(stderr, "Assertion failed: file %s, line %d\n", file, line);
    std::fflush(stderr);
    std::abort();
}

void nil_fail(const char* file, int line) {
    std::fflush(stdout);
    std::fprintf(stderr, "Illegal nil pointer: file %s, line %d\n", file, line);
    std::fflush(stderr);
    std::abort();
}

}  // namespace vrk
