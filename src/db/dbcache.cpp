#include "db/dbcache.h"

#include <cstdio>

uint32_t g_dbcache_generation = 1;

void dbcache_new_generation() {
    // 0 marks a record never stored: the count skips it when it wraps.
    if (++g_dbcache_generation == 0) g_dbcache_generation = 1;
}

void dbcache_dump_heading(const char* title) {
    std::fputs("\n\n****************\n", stderr);
    std::fputs(title, stderr);
    std::fputs("\n****************\n\n", stderr);
}
