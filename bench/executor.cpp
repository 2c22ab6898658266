// Executor speed beside Lua 5.4.
//
// Three assembled Tavrin programs run in the executor: an integer loop summing 1..N, a loop that
// builds a string by appending "ab" N times, and a table loop that inserts N integer keys and then
// looks them all up. The same three programs, written alike in Lua (bench/executor_lua), run in
// lua5.4 (bench/run_executor.sh installs it when missing). After the usual benchmark output a table
// gives the best time of each and the ratio Tavrin/Lua.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>

#include "../tests/support/exec_harness.h"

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

struct program {
    const char* name;
    const char* module;
    const char* function;
    const char* listing;
    const char* lua;
    int n;
};

const program kPrograms[] = {
    {"integer loop", "intloop", "sum", kIntLoop, "intloop.lua", 10000000},
    {"string building", "strbuild", "build", kStrBuild, "strbuild.lua", 20000},
    {"table insert/lookup", "tbl", "tbl", kTable, "table.lua", 200000},
};

exec_harness* g_harness = nullptr;
bool g_loaded[3] = {};

exec_harness& harness() {
    if (g_harness == nullptr) {
        g_harness = new exec_harness("/tmp");
        for (int i = 0; i < 3; ++i) {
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
    xcon* x = h.context(kPrograms[i].module, kPrograms[i].function);
    const int ok = x != nullptr && exec_run(x);
    const auto t1 = std::chrono::steady_clock::now();
    if (x != nullptr) {
        if (x->mtx != h.mtx) mtx_destroy(x->mtx);
        exec_destroy_xcon(x);
    }
    // The function's frame stays on the stack after its FRET; its cells own what the program made
    // (the table), which goes now so that every run starts from the same heap.
    for (int c = 0; c < xstk_used(h.stack); ++c) dval_free(xstk_cells(h.stack) + c);
    xstk_set_size(h.stack, 0);
    if (!ok) {
        estack_print(0);
        estack_clear(0);
        return -1;
    }
    return std::chrono::duration<double>(t1 - t0).count();
}

void BM_Program(benchmark::State& state) {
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
}
BENCHMARK(BM_Program)->DenseRange(0, 2)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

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
    const std::string cmd = std::string("lua5.4 ") + VRK_SOURCE_DIR + "/bench/executor_lua/" + kPrograms[i].lua + " " +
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

    std::printf("\n%-22s %10s %14s %14s %10s\n", "program", "N", "Tavrin (ms)", "Lua 5.4 (ms)", "ratio");
    for (int i = 0; i < 3; ++i) {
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
