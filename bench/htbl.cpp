// Hash table speed beside std::unordered_map<std::string, uintptr_t>.
//
// Inserting N fresh keys into a new table, and looking keys up (up to 100,000 of the N, in shuffled
// order) in a full one, for N = 1K, 100K and 1M. Three tables run: htbl as it is (its directory
// grows with the table), htbl held to the classic 1,024 buckets (32 segments of 32; chains only
// grow past that), and std::unordered_map. Each run is repeated three times (once for the classic
// table at 1M keys, which takes about a minute) and after the usual benchmark output a table gives
// the median nanoseconds per key and each htbl's ratio to std::unordered_map.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "runtime/htbl.h"
#include "runtime/mtx.h"

namespace {

enum Impl { kHtbl, kHtblCapped, kUnorderedMap, kImplCount };
enum Op { kInsert, kLookup, kOpCount };
const char* const kImplNames[] = {"htbl", "htbl_capped1024", "unordered_map"};
const char* const kOpNames[] = {"insert", "lookup"};
const int kSizes[] = {1000, 100000, 1000000};

// Keys of 12 to 20 characters, unique, in a fixed pseudo-random order.
const std::vector<std::string>& keys(int n) {
    static std::map<int, std::unique_ptr<std::vector<std::string>>> cache;
    auto& slot = cache[n];
    if (!slot) {
        slot = std::make_unique<std::vector<std::string>>();
        std::mt19937_64 rng(12345);
        for (int i = 0; i < n; ++i) {
            slot->push_back("obj_" + std::to_string(i) + "_" + std::to_string(rng() % 100000000));
        }
    }
    return *slot;
}

// Keys to look up: the keys in another order, at most kLookups of them.
constexpr size_t kLookups = 100000;
std::vector<const std::string*> lookup_order(const std::vector<std::string>& ks) {
    std::vector<const std::string*> order;
    for (const std::string& k : ks) order.push_back(&k);
    std::shuffle(order.begin(), order.end(), std::mt19937_64(54321));
    if (order.size() > kLookups) order.resize(kLookups);
    return order;
}

void set_limit(Impl impl) { testhooks::htbl_set_bucket_limit(impl == kHtblCapped ? 1024 : 0); }

HTBLID fill_htbl(const std::vector<std::string>& ks) {
    HTBLID t = htbl_create(MTXID_BAD);
    for (size_t i = 0; i < ks.size(); ++i) htbl_insert(t, ks[i].c_str(), i + 1);
    return t;
}

void insert_bench(benchmark::State& state, Impl impl, int n) {
    const std::vector<std::string>& ks = keys(n);
    set_limit(impl);
    for (auto _ : state) {
        if (impl == kUnorderedMap) {
            auto m = std::make_unique<std::unordered_map<std::string, uintptr_t>>();
            for (size_t i = 0; i < ks.size(); ++i) (*m)[ks[i]] = i + 1;
            benchmark::DoNotOptimize(m->size());
            state.PauseTiming();
            m.reset();
            state.ResumeTiming();
        } else {
            HTBLID t = fill_htbl(ks);
            benchmark::DoNotOptimize(t);
            state.PauseTiming();
            htbl_destroy(t);
            state.ResumeTiming();
        }
    }
    state.SetItemsProcessed(state.iterations() * n);
}

void lookup_bench(benchmark::State& state, Impl impl, int n) {
    const std::vector<std::string>& ks = keys(n);
    std::vector<const std::string*> order = lookup_order(ks);
    set_limit(impl);
    uintptr_t sum = 0;
    if (impl == kUnorderedMap) {
        std::unordered_map<std::string, uintptr_t> m;
        for (size_t i = 0; i < ks.size(); ++i) m[ks[i]] = i + 1;
        for (auto _ : state) {
            for (const std::string* k : order) sum += m.find(*k)->second;
        }
    } else {
        HTBLID t = fill_htbl(ks);
        for (auto _ : state) {
            for (const std::string* k : order) sum += htbl_lookup(t, k->c_str());
        }
        htbl_destroy(t);
    }
    benchmark::DoNotOptimize(sum);
    state.SetItemsProcessed(state.iterations() * order.size());
}

struct Spec {
    Op op;
    Impl impl;
    int n;
    size_t per_iteration;  // keys inserted or looked up per iteration
};
std::map<std::string, Spec> g_specs;
double g_ns_per_key[kOpCount][kImplCount][3] = {};

// Console output as usual, and each run's time per key kept for the ratio table.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& r : runs) {
            auto it = g_specs.find(r.run_name.function_name);
            if (it == g_specs.end() || r.error_occurred) continue;
            // The median stands for the run; each repetition counts until it comes (and for runs
            // made only once).
            bool median = r.run_type == Run::RT_Aggregate && r.aggregate_name == "median";
            if (r.run_type == Run::RT_Aggregate && !median) continue;
            const Spec& s = it->second;
            int size_index = int(std::find(std::begin(kSizes), std::end(kSizes), s.n) - std::begin(kSizes));
            double ns = r.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(r.time_unit) * 1e9 /
                        double(s.per_iteration);
            g_ns_per_key[s.op][s.impl][size_index] = ns;
        }
    }
};

void print_ratios() {
    std::printf("\n%-7s %9s %12s %12s %12s %10s %10s\n", "op", "keys", "htbl ns", "capped ns", "umap ns",
                "htbl/umap", "capped/umap");
    for (int op = 0; op < kOpCount; ++op) {
        for (int si = 0; si < 3; ++si) {
            double v[kImplCount];
            for (int i = 0; i < kImplCount; ++i) v[i] = g_ns_per_key[op][i][si];
            if (v[kUnorderedMap] <= 0) continue;
            std::printf("%-7s %9d %12.1f %12.1f %12.1f %10.2f %10.2f\n", kOpNames[op], kSizes[si], v[kHtbl],
                        v[kHtblCapped], v[kUnorderedMap], v[kHtbl] / v[kUnorderedMap],
                        v[kHtblCapped] / v[kUnorderedMap]);
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    // Freed memory stays in the process, so that a repetition measures the tables rather than the
    // kernel's page faults on memory that the allocator handed back after the one before.
    mallopt(M_TRIM_THRESHOLD, 1 << 30);
    mallopt(M_MMAP_THRESHOLD, 32 << 20);
    for (int op = 0; op < kOpCount; ++op) {
        for (int n : kSizes) {
            for (int impl = 0; impl < kImplCount; ++impl) {
                std::string name = std::string(kOpNames[op]) + "/" + kImplNames[impl] + "/" + std::to_string(n);
                size_t per_iteration = op == kInsert ? size_t(n) : std::min(size_t(n), kLookups);
                g_specs[name] = Spec{Op(op), Impl(impl), n, per_iteration};
                auto* b = benchmark::RegisterBenchmark(name.c_str(), op == kInsert ? insert_bench : lookup_bench,
                                                       Impl(impl), n);
                b->Unit(benchmark::kMillisecond);
                b->Repetitions(impl == kHtblCapped && n == 1000000 ? 1 : 3);
            }
        }
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    print_ratios();
    testhooks::htbl_reset();
    return 0;
}
