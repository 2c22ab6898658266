// Scheduler trampolines (see tavlib_sched.h).
#include "builtins/tavlib_sched.h"

#include <cstring>
#include <map>
#include <vector>

#include "runtime/mtx.h"
#include "runtime/value/bnry.h"
#include "tav/interp.h"

namespace {

const char kSrc[] = "src/builtins/tavlib_sched";
const char kModule[] = "scheduler";

// Declared ahead because the monitor table below names it in its starting contents.
void copy_monitor(int32_t job, dval* result, const unsigned char* data, int length);

// Slot 0 stays null because id 0 means failure, and slot 1 must be the copy monitor to agree with
// SCHED_COPY_MONITOR. The first monitor registered later therefore gets id 2.
std::vector<sched_monitor_fn> g_monitors{nullptr, copy_monitor};
constexpr size_t kMaxMonitors = 256;

// Destination cells of the waits in progress, by handle.
std::map<int32_t, dval*> g_dests;
int32_t g_next_dest = 1;

// Gives the cell a handle above 0. Handles count up and go from INT32_MAX back to 1, passing over
// those still in use; 0 means that no free one turned up within 1,048,576 tries.
int32_t add_dest(dval* cell) {
    for (int tries = 0; tries < 1 << 20; ++tries) {
        const int32_t h = g_next_dest;
        g_next_dest = g_next_dest == INT32_MAX ? 1 : g_next_dest + 1;
        if (g_dests.count(h) == 0) {
            g_dests[h] = cell;
            return h;
        }
    }
    return 0;
}

// A handle that is no longer in the table is ignored, so a job that ends after its wait has
// returned writes to no cell.
void copy_monitor(int32_t job, dval* result, const unsigned char* data, int length) {
    (void)job;
    if (result == nullptr || length < 4) return;
    int32_t handle = 0;
    std::memcpy(&handle, data, 4);
    const auto it = g_dests.find(handle);
    if (it == g_dests.end()) return;
    dval_copy_cell(result, it->second);
}

// A call into the scheduler in a context of its own.
int call(int rvbt, void* out, const char* function, std::initializer_list<interp_arg> args) {
    const MTXID m = mtx_open(kSrc, __LINE__);
    if (m == MTXID_BAD) return 0;
    const int ok = interp_call_by_name(m, rvbt, 0, out, kModule, function, args);
    mtx_destroy(m);
    return ok ? 1 : 0;
}

// Waits for the jobs, each with the copy monitor into its destination.
int wait_into(const int32_t* jobs, dval* const* dests, int count) {
    // Holds the handles actually given out, so that the clean-up below also covers a loop that
    // stopped halfway.
    std::vector<int32_t> handles;
    int ok = 1;
    for (int i = 0; i < count && ok; ++i) {
        const int32_t h = add_dest(dests[i]);
        if (h == 0) {
            ok = 0;
            break;
        }
        handles.push_back(h);
        // The monitor is set before wait_all is called, so that a job's end finds its destination
        // already in place.
        ok = sched_set_monitor(jobs[i], SCHED_COPY_MONITOR, &h, 4);
    }
    if (ok) {
        // The jobs are copied to add the closing 0, which the single job of sched_wait_job does
        // not have.
        std::vector<int32_t> list(jobs, jobs + count);
        list.push_back(0);
        ok = call(BT_VOID, nullptr, "wait_all", {interp_arg::array_of(BT_INTEGER, list.data())});
    }
    // Runs on failure as well: the cells belong to the caller and may be gone once this returns.
    for (int32_t h : handles) g_dests.erase(h);
    return ok;
}

}  // namespace

int32_t sched_register_monitor(sched_monitor_fn fn) {
    if (fn == nullptr || g_monitors.size() >= kMaxMonitors) return 0;
    g_monitors.push_back(fn);
    return static_cast<int32_t>(g_monitors.size() - 1);
}

int32_t sched_create_pseudo_job() {
    int32_t job = 0;
    return call(BT_INTEGER, &job, "create_pseudo_job", {}) ? job : 0;
}

// Opens its context here instead of going through call(), because the binary has to exist before
// the call and live until it is over.
int sched_set_monitor(int32_t job, int32_t monitor, const void* data, int size) {
    if (size < 0 || (size > 0 && data == nullptr)) return 0;
    const MTXID m = mtx_open(kSrc, __LINE__);
    if (m == MTXID_BAD) return 0;
    std::vector<unsigned char> bytes(4 + static_cast<size_t>(size));
    std::memcpy(bytes.data(), &monitor, 4);
    if (size > 0) std::memcpy(bytes.data() + 4, data, static_cast<size_t>(size));
    bnry* b = bnry_create(m, bytes.data(), static_cast<int>(bytes.size()));
    int ok = 0;
    if (b != nullptr) {
        dval value{};
        dval_set(&value, BT_BINARY, INIT | ABSP, m, reinterpret_cast<intptr_t>(b));
        dval_set_generic(&value, 1);
        const int32_t jobs[] = {job, 0};
        ok = interp_call_by_name(m, BT_VOID, 0, nullptr, kModule, "set_monitor",
                                 {interp_arg::array_of(BT_INTEGER, jobs), interp_arg::string("C"),
                                  interp_arg::value(&value)})
                 ? 1
                 : 0;
    }
    mtx_destroy(m);
    return ok;
}

int sched_set_result(int32_t job, dval* cell) {
    if (cell == nullptr) return 0;
    const bool was_generic = dval_is_generic(cell);
    dval_set_generic(cell, 1);
    const int ok = call(BT_VOID, nullptr, "set_result",
                        {interp_arg::integral(BT_INTEGER, job), interp_arg::value(cell)});
    dval_set_generic(cell, was_generic ? 1 : 0);
    return ok;
}

int sched_wait_job(int32_t job, dval* dest) {
    if (dest == nullptr) return 0;
    dval* dests[] = {dest};
    return wait_into(&job, dests, 1);
}

int sched_wait_all(const int32_t* jobs, dval* dests) {
    if (jobs == nullptr || dests == nullptr) return 0;
    int count = 0;
    while (jobs[count] != 0) ++count;
    // Cell i takes the result of job i. An empty list still calls wait_all, with the closing 0
    // alone.
    std::vector<dval*> cells;
    for (int i = 0; i < count; ++i) cells.push_back(&dests[i]);
    return wait_into(jobs, cells.data(), count);
}

void Tavlib_C_job_monitor(int32_t job, dval* result, dval* monitor) {
    if (monitor == nullptr || dval_raw_basetype(monitor) != BT_BINARY || !dval_has_init(monitor)) return;
    const auto* b = static_cast<const bnry*>(dval_get_ptr(monitor));
    if (b == nullptr || bnry_length(b) < 4) return;
    // A binary of 8 bytes with id 1, for example, runs copy_monitor with the last 4 bytes as its
    // data.
    int32_t id = 0;
    std::memcpy(&id, bnry_data(b), 4);
    // Id 0 and negative ids are refused before the cast to size_t, which would turn a negative id
    // into a huge index.
    if (id <= 0 || static_cast<size_t>(id) >= g_monitors.size() || g_monitors[static_cast<size_t>(id)] == nullptr)
        return;
    g_monitors[static_cast<size_t>(id)](job, result, bnry_data(b) + 4, bnry_length(b) - 4);
}

namespace testhooks {
void tavlib_sched_reset() {
    g_monitors.assign({nullptr, copy_monitor});
    g_dests.clear();
    g_next_dest = 1;
}
}  // namespace testhooks
