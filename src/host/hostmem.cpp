#include "host/hostmem.h"

#include <malloc.h>

void host_heap_keep_freed() {
#ifdef __GLIBC__
    static bool done = false;
    if (done) return;
    done = true;
    // The library slides its thresholds for both up as large blocks are freed, to at most 32 MB
    // (own mappings) and 64 MB (free top kept): they start there.
    mallopt(M_MMAP_THRESHOLD, 32 << 20);
    mallopt(M_TRIM_THRESHOLD, 64 << 20);
#endif
}

void host_heap_trim() {
#ifdef __GLIBC__
    malloc_trim(0);
#endif
}
