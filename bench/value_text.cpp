// Text form speed: writing and reading back a nested value of about 1 MB (an array of tables
// mapping string keys to integers, and of string arrays), beside memcpy of the same number of
// bytes in the same run. After the usual benchmark output a summary gives MB/s for each.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "runtime/estack.h"
#include "runtime/mtx.h"
#include "runtime/value/dary.h"
#include "runtime/value/dstr.h"
#include "runtime/value/dval.h"
#include "runtime/value/tabl.h"

namespace {

dval str_value(MTXID m, const std::string& s) {
    dval d{};
    dval_set(&d, BT_STRING, INIT | ABSP, m, 0);
    dval_set_ptr(&d, dstr_create(m, s.c_str(), 0));
    return d;
}

// The value: 1,000 tables of 40 entries ("name_<i>_<j>" -> i * j), each followed in the outer
// generic array by a string array of 10 words.
struct Sample {
    MTXID mtx = MTXID_BAD;
    dval value{};
    std::string text;
};

const Sample& sample() {
    static Sample s;
    if (s.mtx != MTXID_BAD) return s;
    s.mtx = mtx_open("bench/value_text", __LINE__);
    MTXID m = s.mtx;
    dval gproto{};
    dval_set(&gproto, BT_GENERIC, 0, MTXID_BAD, 0);
    dval_set(&s.value, BT_ARRAY, ABSP, m, 0);
    dval_set_ptr(&s.value, dutl_intern_proto(&gproto, nullptr));
    dval kp{}, vp{}, sp{};
    dval_set(&kp, BT_STRING, 0, MTXID_BAD, 0);
    dval_set(&vp, BT_INTEGER, 0, MTXID_BAD, 0);
    dval_set(&sp, BT_STRING, 0, MTXID_BAD, 0);
    dval* pair = dutl_intern_proto(&kp, &vp);
    dval* sproto = dutl_intern_proto(&sp, nullptr);
    int n = 0;
    for (int i = 0; i < 1000; ++i) {
        dval t{};
        dval_set(&t, BT_TABLE, ABSP, m, 0);
        dval_set_ptr(&t, pair);
        for (int j = 0; j < 40; ++j) {
            dval key = str_value(m, "name_" + std::to_string(i) + "_" + std::to_string(j));
            dval* v = tabl_elem(&t, &key, 1);
            dval_set(v, BT_INTEGER, INIT, MTXID_BAD, i * j);
        }
        dval words{};
        dval_set(&words, BT_ARRAY, ABSP, m, 0);
        dval_set_ptr(&words, sproto);
        for (int w = 0; w < 10; ++w) {
            dval word = str_value(m, "word number " + std::to_string(w) + " of " + std::to_string(i));
            dary_insert(&words, w, &word);
        }
        for (dval* item : {&t, &words}) {
            dval* e = dary_elem(&s.value, n++, 1);
            dval_assign(e, item, 1);
            dval_set_generic(e, 1);
        }
    }
    dstr* out = dval_serialize(m, nullptr, &s.value);
    s.text.assign(dstr_text(out), (size_t)dstr_length(out));
    return s;
}

void BM_Write(benchmark::State& state) {
    const Sample& s = sample();
    MTXID m = mtx_open("bench/value_text", __LINE__);
    for (auto _ : state) {
        dstr* out = dval_serialize(m, nullptr, &s.value);
        benchmark::DoNotOptimize(out);
        mtx_clear(m);
    }
    mtx_destroy(m);
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)s.text.size());
}

void BM_Read(benchmark::State& state) {
    const Sample& s = sample();
    MTXID m = mtx_open("bench/value_text", __LINE__);
    for (auto _ : state) {
        dval d{};
        const char* end = dval_deserialize(m, s.text.data(), s.text.size(), &d);
        if (end != s.text.data() + s.text.size()) state.SkipWithError("read failed");
        benchmark::DoNotOptimize(d);
        mtx_clear(m);
    }
    mtx_destroy(m);
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)s.text.size());
}

void BM_Memcpy(benchmark::State& state) {
    const Sample& s = sample();
    std::vector<char> dst(s.text.size());
    for (auto _ : state) {
        std::memcpy(dst.data(), s.text.data(), s.text.size());
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)s.text.size());
}

BENCHMARK(BM_Write)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Read)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Memcpy)->Unit(benchmark::kMicrosecond);

// CPU time of this process in seconds.
double cpu_seconds() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// MB/s of the sample's bytes for one timed call of f (repeated `times` times within the timing).
template <class F>
double rate(F f, int times = 1) {
    const Sample& s = sample();
    const double t0 = cpu_seconds();
    for (int i = 0; i < times; ++i) f();
    const double secs = (cpu_seconds() - t0) / times;
    return (double)s.text.size() / 1e6 / (secs > 0 ? secs : 1e-9);
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Writing, reading and copying by turns, each timed by the CPU time of the call alone (the memory
// context is cleared outside the timing), 15 rounds (or VRK_BENCH_ROUNDS); the medians, and each as
// a share of memcpy.
void summary() {
    const char* env = std::getenv("VRK_BENCH_ROUNDS");
    const int rounds = env && std::atoi(env) > 0 ? std::atoi(env) : 15;
    const Sample& s = sample();
    MTXID m = mtx_open("bench/value_text", __LINE__);
    std::vector<char> dst(s.text.size());
    std::vector<double> w, r, c;
    for (int round = 0; round < rounds; ++round) {
        w.push_back(rate([&] { benchmark::DoNotOptimize(dval_serialize(m, nullptr, &s.value)); }));
        mtx_clear(m);
        r.push_back(rate([&] {
            dval d{};
            benchmark::DoNotOptimize(dval_deserialize(m, s.text.data(), s.text.size(), &d));
        }));
        mtx_clear(m);
        c.push_back(rate(
            [&] {
                std::memcpy(dst.data(), s.text.data(), s.text.size());
                benchmark::ClobberMemory();
            },
            20));
    }
    mtx_destroy(m);
    const double wm = median(w), rm = median(r), cm = median(c);
    std::printf("\nvalue text form, %zu bytes (%d elements of tables and string arrays); CPU time, median of %d\n",
                s.text.size(), dary_count(&s.value), rounds);
    std::printf("  %-8s %10.1f MB/s  (%.1f%% of memcpy)\n", "write", wm, 100.0 * wm / cm);
    std::printf("  %-8s %10.1f MB/s  (%.1f%% of memcpy)\n", "read", rm, 100.0 * rm / cm);
    std::printf("  %-8s %10.1f MB/s\n", "memcpy", cm);
}

// --once write|read N: builds the sample and writes (or reads) it N times, for instruction counts
// taken from outside (callgrind at two values of N).
int once(const char* what, int n) {
    const Sample& s = sample();
    MTXID m = mtx_open("bench/value_text", __LINE__);
    for (int i = 0; i < n; ++i) {
        if (std::strcmp(what, "write") == 0) {
            benchmark::DoNotOptimize(dval_serialize(m, nullptr, &s.value));
        } else {
            dval d{};
            if (dval_deserialize(m, s.text.data(), s.text.size(), &d) != s.text.data() + s.text.size()) return 1;
        }
        mtx_clear(m);
    }
    mtx_destroy(m);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 4 && std::strcmp(argv[1], "--once") == 0) return once(argv[2], std::atoi(argv[3]));
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    summary();
    benchmark::Shutdown();
    return 0;
}
