/* time() for a Lua twin counted under callgrind (bench/lua_bench.sh preloads it): the number of
   seconds in VRK_BENCH_LUA_TIME, 0 without it. Lua 5.4 seeds its string hash with the clock and a
   few addresses; under valgrind the addresses are the same from run to run, so with the clock
   fixed a seed is the same at N and at 2N, and the same in every run of the script: the cost per
   iteration is then that of one seed exactly, and the script takes the median over a few seeds. */
#include <stdlib.h>
#include <time.h>

time_t time(time_t* out) {
    const char* s = getenv("VRK_BENCH_LUA_TIME");
    const time_t t = s != NULL ? (time_t)strtoll(s, NULL, 10) : 0;
    if (out != NULL) *out = t;
    return t;
}
