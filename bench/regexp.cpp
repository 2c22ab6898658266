// Regular expressions beside std::regex (ECMAScript): every match of a few patterns over 1 MB of
// text, both engines in one run, then a table of the times and their ratio.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include "runtime/emi.h"
#include "runtime/mtx.h"
#include "runtime/regexp.h"

namespace {

// Patterns both engines read the same way.
const char* const kPatterns[] = {
    "needle",           // a literal
    "[a-z]+ing",        // a set, then a literal
    "[0-9]+\\.[0-9]+",  // numbers with a fraction
    "(foo|bar)baz",     // alternatives in a group
    "x(ab)*y",          // a repeated group
};

// About 1 MB of words, numbers and a few planted matches.
const std::string& corpus() {
    static const std::string text = [] {
        static const char* const words[] = {"the",   "string", "parsing", "value", "foobaz", "barbaz",
                                            "token", "xababy", "running", "needle", "42.17",  "x y",
                                            "table", "7",      "abc",     "during", "ing",    "xy"};
        std::mt19937 rng(2026);
        std::string s;
        s.reserve(1 << 20);
        while (s.size() < (1u << 20)) {
            s += words[rng() % (sizeof words / sizeof words[0])];
            s += (rng() % 10 == 0) ? '\n' : ' ';
        }
        return s;
    }();
    return text;
}

int count_vrk(regexp* r, const std::string& text) {
    int n = 0;
    const char* p = text.c_str();
    const char* end = p + text.size();
    while (p <= end && regexp_exec(r, p)) {
        const char *s, *e;
        regexp_match(r, &s, &e);
        ++n;
        p = e > s ? e : s + 1;
    }
    return n;
}

int count_std(const std::regex& re, const std::string& text) {
    int n = 0;
    for (auto it = std::sregex_iterator(text.begin(), text.end(), re); it != std::sregex_iterator(); ++it) ++n;
    return n;
}

std::map<std::string, int> g_counts;

void bm_vrk(benchmark::State& state, const char* pattern) {
    MTXID mtx = mtx_open("bench/regexp", __LINE__);
    regexp* r = regexp_compile(mtx, pattern);
    if (!r) {
        state.SkipWithError("pattern does not compile");
        return;
    }
    int n = 0;
    for (auto _ : state) benchmark::DoNotOptimize(n = count_vrk(r, corpus()));
    g_counts[std::string("vrk ") + pattern] = n;
    state.counters["matches"] = n;
    mtx_destroy(mtx);
}

void bm_std(benchmark::State& state, const char* pattern) {
    std::regex re(pattern, std::regex::ECMAScript);
    int n = 0;
    for (auto _ : state) benchmark::DoNotOptimize(n = count_std(re, corpus()));
    g_counts[std::string("std ") + pattern] = n;
    state.counters["matches"] = n;
}

// Keeps the console output and remembers each run's time per iteration.
class Collector : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs)
            if (!run.error_occurred) times[run.benchmark_name()] = run.GetAdjustedRealTime();
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> times;  // in the runs' time unit (milliseconds here)
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    corpus();
    for (const char* p : kPatterns) {
        benchmark::RegisterBenchmark((std::string("vrk/") + p).c_str(), bm_vrk, p)
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark((std::string("std/") + p).c_str(), bm_std, p)
            ->Unit(benchmark::kMillisecond);
    }
    Collector reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);

    printf("\n%-18s %8s %12s %12s %8s\n", "pattern", "matches", "vrk ms", "std ms", "std/vrk");
    for (const char* p : kPatterns) {
        auto v = reporter.times.find(std::string("vrk/") + p);
        auto s = reporter.times.find(std::string("std/") + p);
        if (v == reporter.times.end() || s == reporter.times.end()) continue;
        int nv = g_counts[std::string("vrk ") + p], ns = g_counts[std::string("std ") + p];
        printf("%-18s %8d %12.2f %12.2f %8.2f%s\n", p, nv, v->second, s->second, s->second / v->second,
               nv == ns ? "" : "  (match counts differ)");
    }
    benchmark::Shutdown();
    return 0;
}
