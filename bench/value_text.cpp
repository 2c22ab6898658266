// Text form speed: writing and reading back a nested value of about 1 MB (an array of tables
// mapping string keys to integers, and of string arrays), beside memcpy of the same number of
// bytes in the same run. After the usual benchmark output a summary gives MB/s for each.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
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

// Median MB/s of `runs` timed calls of f over the sample's bytes.
template <class F>
double mb_per_s(F f, int runs) {
    const Sample& s = sample();
    std::vector<double> rates;
    for (int r = 0; r < runs; ++r) {
        auto t0 = std::chrono::steady_clock::now();
        f();
        double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        rates.push_back((double)s.text.size() / 1e6 / (secs > 0 ? secs : 1e-9));
    }
    std::sort(rates.begin(), rates.end());
    return rates[rates.size() / 2];
}

void summary() {
    const Sample& s = sample();
    MTXID m = mtx_open("bench/value_text", __LINE__);
    std::vector<char> dst(s.text.size());
    double w = mb_per_s(
        [&] {
            benchmark::DoNotOptimize(dval_serialize(m, nullptr, &s.value));
            mtx_clear(m);
        },
        15);
    double r = mb_per_s(
        [&] {
            dval d{};
            benchmark::DoNotOptimize(dval_deserialize(m, s.text.data(), s.text.size(), &d));
            mtx_clear(m);
        },
        15);
    double c = mb_per_s(
        [&] {
            std::memcpy(dst.data(), s.text.data(), s.text.size());
            benchmark::ClobberMemory();
        },
        101);
    mtx_destroy(m);
    std::printf("\nvalue text form, %zu bytes (%d elements of tables and string arrays)\n", s.text.size(),
                dary_count(&s.value));
    std::printf("  %-8s %10.1f MB/s  (%.1f%% of memcpy)\n", "write", w, 100.0 * w / c);
    std::printf("  %-8s %10.1f MB/s  (%.1f%% of memcpy)\n", "read", r, 100.0 * r / c);
    std::printf("  %-8s %10.1f MB/s\n", "memcpy", c);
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
