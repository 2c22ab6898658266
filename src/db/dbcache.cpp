#include "db/dbcache.h"

namespace {

uint32_t g_generation = 1;

}  // namespace

uint32_t dbcache_generation() { return g_generation; }

void dbcache_new_generation() {
    // 0 marks a record never stored: the count skips it when it wraps.
    if (++g_generation == 0) g_generation = 1;
}
