// Call speed beside Lua 5.4.
//
// Two assembled Tavrin loops run in the executor: one calls a Tavrin function of its module N
// times (FCALL, frame set-up, FRET hand-over), the other calls a builtin N times (CCALL through
// the dispatcher and the binding of tavio:Tavio_print with an empty text). The same loops, written
// alike in Lua (bench/calls_lua), run in lua5.4 (bench/run_calls.sh installs it when missing).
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

void install() {
    builtins_init();
    interp_install();
}

const lua_program kPrograms[] = {
    {"Tavrin function call", "fcallbench", "loop", kFcall, "fcall.lua", 2000000, 200000},
    {"builtin call", "ccallbench", "loop", kBuiltin, "builtin.lua", 2000000, 200000},
};

lua_comparison g_comparison(kPrograms, 2, "calls_lua", install);

void BM_Calls(benchmark::State& state) { g_comparison.bench(state); }
BENCHMARK(BM_Calls)->DenseRange(0, 1)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

int main(int argc, char** argv) { return g_comparison.main(argc, argv, "loop"); }
