// Executor speed beside Lua 5.4.
//
// Four assembled Tavrin programs run in the executor: an integer loop summing 1..N, a loop that
// builds a string by appending "ab" N times, and two table loops that insert N integer keys and
// then look them all up, one with the keys 1..N (dense), one with the keys 7, 14, ..., 7N (spread,
// so that no run of keys stands in for the hash). The same programs, written alike in Lua
// (bench/executor_lua), run in
// lua5.4 (bench/run_executor.sh installs it when missing). After the usual benchmark output a table
// gives the best time of each and the ratio Tavrin/Lua.
#include "lua_compare.h"

namespace {

const char kIntLoop[] = R"(.file "intloop.tv"
.func sum(n : integer) : integer
.local acc : integer
.local i : integer
    ipush #0
    passign %acc
    ipush #1
    passign %i
top: ipush %i
    leq %n
    jump.false done
    ipush %acc
    add %i
    passign %acc
    pinc/1 %i
    jump top
done: fret %acc
.endfunc
)";

const char kStrBuild[] = R"(.file "strbuild.tv"
.func build(n : integer) : integer
.local s : string
.local i : integer
    push ""
    passign %s
    ipush #1
    passign %i
top: ipush %i
    leq %n
    jump.false done
    ipush %s
    concat "ab"
    passign %s
    pinc/1 %i
    jump top
done: fret %i
.endfunc
)";

const char kTable[] = R"(.file "table.tv"
.func tbl(n : integer) : integer
.local t : table integer -> integer
.local acc : integer
.local i : integer
    ipush #0
    passign %acc
    ipush #1
    passign %i
fill: ipush %i
    leq %n
    jump.false look
    ipush %i
    ipush %i
    passign %t[]
    pinc/1 %i
    jump fill
look: ipush #1
    passign %i
next: ipush %i
    leq %n
    jump.false done
    ipush %acc
    ipush %i
    add %t[]
    passign %acc
    pinc/1 %i
    jump next
done: fret %acc
.endfunc
)";

const char kTableSpread[] = R"(.file "table_spread.tv"
.func tbls(n : integer) : integer
.local t : table integer -> integer
.local acc : integer
.local i : integer
    ipush #0
    passign %acc
    ipush #1
    passign %i
fill: ipush %i
    leq %n
    jump.false look
    ipush %i
    ipush %i
    mul #7
    passign %t[]
    pinc/1 %i
    jump fill
look: ipush #1
    passign %i
next: ipush %i
    leq %n
    jump.false done
    ipush %acc
    ipush %i
    mul #7
    add %t[]
    passign %acc
    pinc/1 %i
    jump next
done: fret %acc
.endfunc
)";

const lua_program kPrograms[] = {
    {"integer loop", "intloop", "sum", kIntLoop, "intloop.lua", 10000000, 1000000},
    {"string building", "strbuild", "build", kStrBuild, "strbuild.lua", 20000, 10000},
    {"table insert/lookup", "tbl", "tbl", kTable, "table.lua", 200000, 50000},
    {"table, spread keys", "tbls", "tbls", kTableSpread, "table_spread.lua", 200000, 50000},
};

lua_comparison g_comparison(kPrograms, 4, "executor_lua");

void BM_Program(benchmark::State& state) { g_comparison.bench(state); }
BENCHMARK(BM_Program)->DenseRange(0, 3)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

int main(int argc, char** argv) { return g_comparison.main(argc, argv, "program"); }
