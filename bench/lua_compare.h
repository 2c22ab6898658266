// Runs assembled Tavrin programs in the executor beside the same programs written alike in Lua 5.4,
// for the benchmarks that compare the two. Each program is a function of one integer parameter N.
// Both sides run warm, each in one process: the Tavrin programs in this one, each Lua twin in a
// lua5.4 process of its own that serves runs on request (bench/lua_main.lua), and each side has run
// the program once before its timed runs. They are timed by the CPU time of their process (Lua's
// os.clock) and run by turns, one Tavrin run then one Lua run, so that a change of machine load
// touches both alike; after the usual benchmark output a table gives the best time of each and the
// ratio Tavrin/Lua. Each side's time covers the run and the freeing of what it made (the function's
// values here, a full garbage collection in Lua). The function's result must be the same on both
// sides (Lua's taken modulo 2^32, as Tavrin integers wrap): a difference is reported and makes the
// comparison fail.
//
// Two further modes serve the instruction counts of bench/lua_bench.sh:
//   --list           one line per program: index, Lua file, N of the count runs, name
//   --once I N       loads the programs and runs program I once with N; status 0 when it ran, and
//                    its result printed
#pragma once

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "../tests/support/exec_harness.h"
#include "support/build_paths.h"

struct lua_program {
    const char* name;
    const char* module;
    const char* function;
    const char* listing;
    const char* lua;  // the Lua twin, in the comparison's Lua folder
    int n;            // N of the timed runs
    int count_n;      // N of the instruction-count runs (beside 2N)
};

// CPU time of this process in seconds: the clock of Lua's os.clock.
inline double lua_compare_cpu_seconds() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// A Lua integer as a Tavrin integer: modulo 2^32, signed.
inline int32_t lua_compare_wrap(long long v) {
    return static_cast<int32_t>(static_cast<uint32_t>(static_cast<unsigned long long>(v)));
}

extern char** environ;

// A Lua twin running warm in a lua5.4 process of its own ("lua5.4 twin serve"), started without a
// shell: run(n) has it run its function once with n and gives the CPU seconds it took, or -1, and
// the function's result in *result.
class lua_server {
public:
    explicit lua_server(const std::string& twin) {
        int in[2];
        int out[2];
        if (pipe2(in, O_CLOEXEC) != 0) return;
        if (pipe2(out, O_CLOEXEC) != 0) {
            close(in[0]);
            close(in[1]);
            return;
        }
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, in[0], 0);
        posix_spawn_file_actions_adddup2(&fa, out[1], 1);
        posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
        std::string path = twin;
        char lua[] = "lua5.4";
        char serve[] = "serve";
        char* argv[] = {lua, path.data(), serve, nullptr};
        if (posix_spawnp(&pid_, "lua5.4", &fa, nullptr, argv, environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&fa);
        close(in[0]);
        close(out[1]);
        if (pid_ < 0) {
            close(in[1]);
            close(out[0]);
            return;
        }
        to_ = fdopen(in[1], "w");
        from_ = fdopen(out[0], "r");
    }
    ~lua_server() {
        if (to_ != nullptr) std::fclose(to_);  // end of its input: it leaves its loop
        if (from_ != nullptr) std::fclose(from_);
        if (pid_ > 0) {
            int status = 0;
            waitpid(pid_, &status, 0);
        }
    }
    lua_server(const lua_server&) = delete;
    lua_server& operator=(const lua_server&) = delete;

    double run(int n, int32_t* result) {
        if (to_ == nullptr || from_ == nullptr) return -1;
        if (std::fprintf(to_, "%d\n", n) < 0 || std::fflush(to_) != 0) return -1;
        double s = -1;
        long long r = 0;
        if (std::fscanf(from_, "%lf %lld", &s, &r) != 2) return -1;
        *result = lua_compare_wrap(r);
        return s;
    }

private:
    pid_t pid_ = -1;
    FILE* to_ = nullptr;
    FILE* from_ = nullptr;
};

class lua_comparison {
public:
    // install: called once before the programs are loaded (builtin tables and the like), or none.
    lua_comparison(const lua_program* programs, int count, const char* lua_dir, void (*install)() = nullptr)
        : programs_(programs), count_(count), lua_dir_(lua_dir), install_(install) {}
    // The harness's folder of listings and objects goes with it.
    ~lua_comparison() { delete harness_; }
    lua_comparison(const lua_comparison&) = delete;
    lua_comparison& operator=(const lua_comparison&) = delete;

    // One run of program i with parameter n (0: the program's own); CPU seconds, or a negative
    // value when it failed. Its integer result goes to *result.
    double run_once(int i, int n, int32_t* result) {
        exec_harness& h = harness();
        if (i < 0 || i >= count_ || !loaded_[static_cast<size_t>(i)]) return -1;
        xstk_set_size(h.stack, 0);
        h.push_int(n > 0 ? n : programs_[i].n);
        const double t0 = lua_compare_cpu_seconds();
        xcon* x = h.context(programs_[i].module, programs_[i].function);
        int ok = x != nullptr && exec_run(x);
        dval out{};
        if (ok) ok = h.result(x, &out) && dval_get_basetype(&out) == BT_INTEGER;
        if (ok) *result = dval_get_ival(&out);
        if (x != nullptr) {
            if (x->mtx != h.mtx) mtx_destroy(x->mtx);
            exec_destroy_xcon(x);
        }
        // The function's frame stays on the stack after its FRET; its cells own what the program
        // made (a table, say), which goes now, inside the clock as Lua's collection is, so that
        // every run starts from the same heap.
        for (int c = 0; c < xstk_used(h.stack); ++c) dval_free(xstk_cells(h.stack) + c);
        xstk_set_size(h.stack, 0);
        const double t1 = lua_compare_cpu_seconds();
        if (!ok) {
            estack_print(0);
            estack_clear(0);
            return -1;
        }
        return t1 - t0;
    }

    // The body of a Google Benchmark over program state.range(0).
    void bench(benchmark::State& state) {
        const int i = static_cast<int>(state.range(0));
        int32_t result = 0;
        for (auto _ : state) {
            const double s = run_once(i, 0, &result);
            if (s < 0) {
                state.SkipWithError("program failed");
                break;
            }
            state.SetIterationTime(s);
        }
        state.SetLabel(programs_[i].name);
        state.SetItemsProcessed(state.iterations() * programs_[i].n);
    }

    // Runs the registered benchmarks, then prints the comparison table headed by first_column.
    int main(int argc, char** argv, const char* first_column) {
        if (argc >= 2 && std::strcmp(argv[1], "--list") == 0) {
            for (int i = 0; i < count_; ++i)
                std::printf("%d %s %d %s\n", i, programs_[i].lua, programs_[i].count_n, programs_[i].name);
            return 0;
        }
        if (argc >= 4 && std::strcmp(argv[1], "--once") == 0) {
            const int i = std::atoi(argv[2]);
            if (i < 0 || i >= count_) return 2;
            int32_t result = 0;
            if (run_once(i, std::atoi(argv[3]), &result) < 0) return 1;
            std::printf("%d\n", result);
            return 0;
        }
        benchmark::Initialize(&argc, argv);
        benchmark::RunSpecifiedBenchmarks();
        benchmark::Shutdown();

        std::printf("\n%-22s %10s %14s %14s %10s   (best CPU time of 5 alternating warm runs)\n", first_column,
                    "N", "Tavrin (ms)", "Lua 5.4 (ms)", "ratio");
        ::signal(SIGPIPE, SIG_IGN);  // a Lua process that went away fails its runs, no more
        int status = 0;
        for (int i = 0; i < count_; ++i) {
            lua_server lua(std::string(VRK_SOURCE_DIR) + "/bench/" + lua_dir_ + "/" + programs_[i].lua);
            const int n = programs_[i].n;
            // Each side's first run warms it up and is not counted; every run's result is checked.
            int32_t tres = 0;
            int32_t lres = 0;
            bool differ = false;
            if (run_once(i, n, &tres) >= 0 && lua.run(n, &lres) >= 0 && tres != lres) differ = true;
            double t = -1;
            double l = -1;
            for (int r = 0; r < 5; ++r) {
                const double tr = run_once(i, n, &tres);
                const double lr = lua.run(n, &lres);
                if (tr >= 0 && lr >= 0 && tres != lres) differ = true;
                if (tr >= 0 && (t < 0 || tr < t)) t = tr;
                if (lr >= 0 && (l < 0 || lr < l)) l = lr;
            }
            if (differ) {
                std::printf("%-22s results differ: Tavrin %d, Lua %d\n", programs_[i].name, tres, lres);
                status = 1;
                continue;
            }
            std::printf("%-22s %10d ", programs_[i].name, programs_[i].n);
            if (t < 0) std::printf("%14s ", "failed");
            else std::printf("%14.3f ", t * 1e3);
            if (l < 0) std::printf("%14s ", "no lua5.4");
            else std::printf("%14.3f ", l * 1e3);
            if (t >= 0 && l > 0) std::printf("%10.2f\n", t / l);
            else std::printf("%10s\n", "-");
            if (t < 0) status = 1;
        }
        return status;
    }

private:
    exec_harness& harness() {
        if (harness_ == nullptr) {
            const char* tmp = std::getenv("TMPDIR");
            harness_ = new exec_harness(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp");
            if (install_ != nullptr) install_();
            loaded_.assign(static_cast<size_t>(count_ > 0 ? count_ : 0), false);
            for (int i = 0; i < count_; ++i) {
                loaded_[static_cast<size_t>(i)] = harness_->load(programs_[i].module, programs_[i].listing) >= 0;
                if (!loaded_[i]) std::fprintf(stderr, "%s: %s\n", programs_[i].name, harness_->asm_errors.c_str());
            }
        }
        return *harness_;
    }

    const lua_program* programs_;
    int count_;
    const char* lua_dir_;
    void (*install_)();
    exec_harness* harness_ = nullptr;
    std::vector<bool> loaded_;  // by program, once the harness has loaded them
};
