// Call speed beside Lua 5.4.
//
// Two assembled Tavrin loops run in the executor: one calls a Tavrin function of its module N
// times (FCALL, frame set-up, FRET hand-over), the other calls a builtin N times (CCALL through
// the dispatcher and the binding of tavio:Tavio_print with an empty text). The same loops, written
// alike in Lua (bench/calls_lua), run in lua5.4 (bench/run_calls.sh installs it when missing).
// After the usual benchmark output a table gives the best time of each and the ratio Tavrin/Lua.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "../tests/support/exec_harness.h"
#include "builtins/bindings.h"
#include "tav/interp.h"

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

struct program {
    const char* name;
    const char* module;
    const char* listing;
    const char* lua;
    int n;
};

const program kPrograms[] = {
    {"Tavrin function call", "fcallbench", kFcall, "fcall.lua", 2000000},
    {"builtin call", "ccallbench", kBuiltin, "builtin.lua", 2000000},
};
constexpr int kCount = 2;

exec_harness* g_harness = nullptr;
bool g_loaded[kCount] = {};

exec_harness& harness() {
    if (g_harness == nullptr) {
        g_harness = new exec_harness("/tmp");
        builtins_init();
        interp_install();
        for (int i = 0; i < kCount; ++i) {
            g_loaded[i] = g_harness->load(kPrograms[i].module, kPrograms[i].listing) >= 0;
            if (!g_loaded[i]) std::fprintf(stderr, "%s: %s\n", kPrograms[i].name, g_harness->asm_errors.c_str());
        }
    }
    return *g_harness;
}

// One run of a program; seconds, or a negative value when it failed.
double run_once(int i) {
    exec_harness& h = harness();
    if (!g_loaded[i]) return -1;
    xstk_set_size(h.stack, 0);
    h.push_int(kPrograms[i].n);
    const auto t0 = std::chrono::steady_clock::now();
    xcon* x = h.context(kPrograms[i].module, "loop");
    const int ok = x != nullptr && exec_run(x);
    const auto t1 = std::chrono::steady_clock::now();
    if (x != nullptr) {
        if (x->mtx != h.mtx) mtx_destroy(x->mtx);
        exec_destroy_xcon(x);
    }
    if (!ok) {
        estack_print(0);
        estack_clear(0);
        return -1;
    }
    return std::chrono::duration<double>(t1 - t0).count();
}

void BM_Calls(benchmark::State& state) {
    const int i = static_cast<int>(state.range(0));
    for (auto _ : state) {
        const double s = run_once(i);
        if (s < 0) {
            state.SkipWithError("program failed");
            break;
        }
        state.SetIterationTime(s);
    }
    state.SetLabel(kPrograms[i].name);
    state.SetItemsProcessed(state.iterations() * kPrograms[i].n);
}
BENCHMARK(BM_Calls)->DenseRange(0, kCount - 1)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

double best_tavrin(int i, int reps) {
    double best = -1;
    for (int r = 0; r < reps; ++r) {
        const double s = run_once(i);
        if (s < 0) return -1;
        if (best < 0 || s < best) best = s;
    }
    return best;
}

double best_lua(int i, int reps) {
    const std::string cmd = std::string("lua5.4 ") + VRK_SOURCE_DIR + "/bench/calls_lua/" + kPrograms[i].lua + " " +
                            std::to_string(kPrograms[i].n) + " " + std::to_string(reps) + " 2>/dev/null";
    FILE* p = popen(cmd.c_str(), "r");
    if (p == nullptr) return -1;
    double s = -1;
    if (std::fscanf(p, "%lf", &s) != 1) s = -1;
    if (pclose(p) != 0) s = -1;
    return s;
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    std::printf("\n%-22s %10s %14s %14s %10s\n", "loop", "N", "Tavrin (ms)", "Lua 5.4 (ms)", "ratio");
    for (int i = 0; i < kCount; ++i) {
        const double t = best_tavrin(i, 5);
        const double l = best_lua(i, 5);
        std::printf("%-22s %10d ", kPrograms[i].name, kPrograms[i].n);
        if (t < 0) std::printf("%14s ", "failed");
        else std::printf("%14.3f ", t * 1e3);
        if (l < 0) std::printf("%14s ", "no lua5.4");
        else std::printf("%14.3f ", l * 1e3);
        if (t >= 0 && l > 0) std::printf("%10.2f\n", t / l);
        else std::printf("%10s\n", "-");
    }
    return 0;
}
