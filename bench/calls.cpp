// Call speed beside Lua 5.4.
//
// Assembled Tavrin loops run in the executor: one calls a Tavrin function of its module N
// times (FCALL, frame set-up, FRET hand-over), another calls a builtin N times (CCALL through
// the dispatcher and the binding of tavio:Tavio_print with an empty text), a third asks
// clib:Clib_getenv for a variable that is set and one that is not, and a fourth for names that
// are not set, each made at run time. The same loops, written alike in Lua (bench/calls_lua),
// run in lua5.4 (bench/run_calls.sh installs it when missing).
// After the usual benchmark output a table gives the best time of each and the ratio Tavrin/Lua.
#include "builtins/bindings.h"
#include "tav/interp.h"
#include "lua_compare.h"

namespace {

const char kFcall[] = R"(.file "fcall.tv"
.func inc(x : integer) : integer
    ipush %x
    add #1
    fret $0
.endfunc
.func loop(n : integer) : integer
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
    fcall inc/1
    passign %acc
    pinc/1 %i
    jump top
done: fret %acc
.endfunc
)";

const char kBuiltin[] = R"(.file "builtin.tv"
.func loop(n : integer) : integer
.local i : integer
    ipush #1
    passign %i
top: ipush %i
    leq %n
    jump.false done
    push ""
    pccall tavio:Tavio_print/1 -> void
    pinc/1 %i
    jump top
done: fret %i
.endfunc
)";

// A builtin given a string: the value of a variable that is set (its name a constant) and of one
// that is not (its name in a local), as repository code asks for settings.
const char kGetenv[] = R"(.file "getenv.tv"
.func loop(n : integer) : integer
.local acc : integer
.local i : integer
.local name : string
.local v : string
    push "VRK_BENCH_UNSET_NAME"
    passign %name
    ipush #0
    passign %acc
    ipush #1
    passign %i
top: ipush %i
    leq %n
    jump.false done
    push "HOME"
    ccall clib:Clib_getenv/1 -> string
    passign %v
    ipush %acc
    string.length %v
    add $0
    ipush %name
    ccall clib:Clib_getenv/1 -> string
    passign %v
    string.length %v
    add $0
    passign %acc
    pinc/1 %i
    jump top
done: fret %acc
.endfunc
)";

// The same builtin given a name made at run time, as code that builds a setting's name does: one of
// sixteen names that are not set, made afresh on the stack and handed over from there.
const char kGetenvBuilt[] = R"(.file "getenvbuilt.tv"
.func loop(n : integer) : integer
.local acc : integer
.local i : integer
.local v : string
    ipush #0
    passign %acc
    ipush #1
    passign %i
top: ipush %i
    leq %n
    jump.false done
    push "VRK_BENCH_UNSET_"
    ipush %i
    mod #16
    cast -> string
    concat $0
    ccall clib:Clib_getenv/1 -> string
    passign %v
    ipush %acc
    string.length %v
    add $0
    add %i
    passign %acc
    pinc/1 %i
    jump top
done: fret %acc
.endfunc
)";

void install() {
    builtins_init();
    interp_install();
}

const lua_program kPrograms[] = {
    {"Tavrin function call", "fcallbench", "loop", kFcall, "fcall.lua", 2000000, 200000},
    {"builtin call", "ccallbench", "loop", kBuiltin, "builtin.lua", 2000000, 200000},
    {"getenv builtin", "getenvbench", "loop", kGetenv, "getenv.lua", 1000000, 100000},
    {"getenv, name built", "getenvbuilt", "loop", kGetenvBuilt, "getenv_built.lua", 1000000, 100000},
};

lua_comparison g_comparison(kPrograms, static_cast<int>(sizeof kPrograms / sizeof kPrograms[0]), "calls_lua", install);

void BM_Calls(benchmark::State& state) { g_comparison.bench(state); }
BENCHMARK(BM_Calls)->DenseRange(0, static_cast<int>(sizeof kPrograms / sizeof kPrograms[0]) - 1)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

int main(int argc, char** argv) { return g_comparison.main(argc, argv, "loop"); }
