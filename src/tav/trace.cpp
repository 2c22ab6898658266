/*
 * Prints a line when a traced call starts and when it ends, and counts how often source lines are
 * reached. exec_call_traced decides from a trace-all switch and a table of names; the enter and
 * exit functions share one nesting depth, so they must be called in pairs. The signal handler and
 * the profiler reach the executor through exec_attention, a word that tells it to stop and look.
 * Profile counts live in a memory context of their own, with a growing array per source file that
 * exec_profile_hit_at fills and exec_dump_profile prints. exec_trace_setup has to run before names
 * can be traced, since it makes their table.
 */
#include "tav/trace.h"

#include <signal.h>

#include <chrono>
#include <condition_variable>
#include <exception>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/env.h"
#include "platform/vrk_assert.h"
#include "runtime/estack.h"
#include "runtime/htbl.h"
#include "runtime/value/dary.h"
#include "runtime/value/dstr.h"
#include "runtime/value/tabl.h"
#include "tav/exec.h"
#include "tav/obj/orec.h"
#include "tav/xcon.h"


// Counts SIGUSR1 deliveries. Applying them moves g_toggles_applied up to this value instead of
// clearing it, so a signal that arrives meanwhile is not lost.
volatile std::sig_atomic_t exec_trace_toggles_pending = 0;
// One word shared by three causes: pending toggles, a running profile and a step budget. Whoever
// lowers it has to look at the other causes first.
volatile std::sig_atomic_t exec_attention = 0;
int exec_profile_on = 0;
int exec_profile_mode = PROF_EVERY;
// Atomic because the clock thread adds to it while the interpreter's thread uses it.
std::atomic<int> exec_profile_ticks{0};
// Where the latest hit was; PROF_EVERY uses the pair to tell a line still being executed from one
// entered again.
int32_t exec_profile_last_line = -1;
int32_t exec_profile_last_index = -1;

int exec_trace_all = 0;
// Must equal the number of entries in g_names. While it is 0, exec_call_traced does no lookup at
// all, so a count that is too low would silence names in the table.
int exec_trace_name_count = 0;

namespace {
const char kSrc[] = "src/tav/exec";
constexpr size_t kNameMax = 256;

struct never_traced {
    const char* module;
    const char* function;
};
// These stay untraced even when everything is traced. A trace line shows the result, so what such
// a function has read would otherwise end up in the trace output.
const never_traced kNeverTraced[] = {
    {"vrkutil", "quiet_readline"},
    {"ciutil", "quiet_readline"},
    {"ciutil", "quiet_read_password"},
    {"vrkutil", "quiet_read_password"},
};
// Accepted as a whole name, or before the colon with a method name after it.
const char* const kTypeNames[] = {"compver", "bindsite", "array", "table"};

bool g_setup_done = false;
std::sig_atomic_t g_toggles_applied = 0;
int g_startup_trace = 0;
MTXID g_trace_mtx = MTXID_BAD;
HTBLID g_names = HTBLID_BAD;
int g_length = 3;
int g_depth = 0;
exec_log_stream_fn g_log_fn = nullptr;
exec_method_known_fn g_method_fn = nullptr;

MTXID g_prof_mtx = MTXID_BAD;
HTBLID g_prof_tbl = HTBLID_BAD;
int g_count_period = 1;
int g_count_left = 1;
std::atomic<bool> g_clock_run{false};
// Wakes the clock thread when profiling stops, so that stopping never waits out a long period.
std::mutex g_clock_lock;
std::condition_variable g_clock_wake;
// Never destroyed: a profiler still on at exit must not end the process from a destructor.
std::thread* g_clock = nullptr;

void on_sigusr1(int) {
    // Only recorded here; the executor applies it at its next fetch.
    exec_trace_toggles_pending = exec_trace_toggles_pending + 1;
    exec_attention = 1;
}

bool is_type_name(const char* s) {
    for (const char* t : kTypeNames)
        if (std::strcmp(s, t) == 0) return true;
    return false;
}

oset* objset_or_null() { return exec_objset_or_null(); }

bool module_has_function(oset* set, int32_t objid, const char* fname) {
    return exec_find_function(set, objid, fname, 1) != nullptr;
}

bool any_module_has_function(const char* fname) {
    oset* set = objset_or_null();
    if (set == nullptr) return false;
    for (int32_t i = 0; i < set->nextent; ++i) {
        if (set->modules[i] == nullptr) continue;
        // A miss can leave messages on the error stack. The mark limits the clearing to those, so
        // what the caller had there survives.
        const etag_key mark = etag_add();
        const bool found = module_has_function(set, i, fname);
        estack_clear(mark);
        etag_remove_key(mark);
        if (found) return true;
    }
    return false;
}

// A bare word may be a type, a module or a function of some loaded module. With a colon, the left
// part must be a known module holding that function, or a type whose method g_method_fn confirms;
// "table:x" is therefore invalid while no method lookup is set. The first colon is the one that
// splits. Without an object set, type names alone can pass.
bool name_is_valid(const char* name) {
    const char* colon = std::strchr(name, ':');
    oset* set = objset_or_null();
    if (colon == nullptr) {
        if (is_type_name(name)) return true;
        if (set != nullptr && omgr_have_module(set, name)) return true;
        return any_module_has_function(name);
    }
    const std::string left(name, static_cast<size_t>(colon - name));
    const char* right = colon + 1;
    if (is_type_name(left.c_str())) return g_method_fn != nullptr && g_method_fn(left.c_str(), right) != 0;
    if (set == nullptr) return false;
    const int32_t objid = omgr_find_module(set, left.c_str());
    if (objid == OBJID_BAD) return false;
    const etag_key mark = etag_add();
    const bool found = module_has_function(set, objid, right);
    estack_clear(mark);
    etag_remove_key(mark);
    return found;
}

// An empty field in a row matches anything, so a row could cover a whole module or a function name
// in every module.
bool never(const char* module, const char* function) {
    for (const never_traced& n : kNeverTraced) {
        if (n.module[0] != '\0' && std::strcmp(n.module, module) != 0) continue;
        if (n.function[0] != '\0' && std::strcmp(n.function, function) != 0) continue;
        return true;
    }
    return false;
}

// The width applies to a one-character string, so at least one space comes out: depths 0 and 1
// both give one, depth 3 gives three.
void indent(FILE* out) { std::fprintf(out, "%*s", g_depth, " "); }

void prefix(FILE* out) {
    char ts[64];
    std::fprintf(out, "%s ", exec_trace_timestamp(ts, sizeof ts));
    indent(out);
}

// The cell a pointer designates, for printing. A relative pointer counts from its own slot, so it
// is followed only when it lies in the used part of the stack and so does its target; a copy held
// elsewhere is printed as the pointer it is.
dval* follow(xcon* x, const dval* cell) {
    auto* c = const_cast<dval*>(cell);
    if (x != nullptr && dval_raw_basetype(c) == BT_POINTER && !dval_is_generic(c)) {
        if (dval_has_relp(c)) {
            dval* t = exec_relp_target(x, c);
            return t != nullptr ? t : c;
        }
        dval* t = exec_deref(x, c);
        if (t != nullptr) return t;
    }
    return c;
}

// The arguments are the top argc cells of the stack, the first one lowest: with 10 cells used and
// argc 3 they are slots 7, 8 and 9. Slots below 0 are skipped when the stack holds fewer than argc
// cells.
void print_args(FILE* out, xcon* x, int argc) {
    if (x == nullptr || argc <= 0) return;
    dval* cells = xstk_cells(x->stack);
    const int used = xstk_used(x->stack);
    for (int k = 0; k < argc; ++k) {
        const int slot = used - argc + k;
        if (slot < 0) continue;
        if (k > 0) std::fputs(", ", out);
        exec_print_value(out, x, follow(x, &cells[slot]));
    }
}

// Reads a cell's value only if it is marked as initialised, and shows "?" for an unset scalar or
// string. The base type is passed in separately so that the content of a generic cell can be
// printed the same way. Elements of arrays and tables go back through exec_print_value, so nested
// values are printed in full form too.
void print_held(FILE* out, xcon* x, const dval* c, int bt) {
    const bool init = dval_has_init(c);
    switch (bt) {
        case BT_INTEGER:
        case BT_ENUM:
        case BT_BSITE:
        case BT_CV:
        case BT_TIME: {
            const char* name = bt == BT_INTEGER ? "int" : bt == BT_ENUM ? "enum" : bt == BT_BSITE ? "bsite"
                                                       : bt == BT_CV  ? "cv"
                                                                      : "time";
            if (init) std::fprintf(out, "%s(%d)", name, dval_get_ival(c));
            else std::fprintf(out, "%s(?)", name);
            break;
        }
        case BT_BOOLEAN:
            if (init) std::fprintf(out, "bool(%s)", dval_get_ival(c) ? "TRUE" : "FALSE");
            else std::fputs("bool(?)", out);
            break;
        case BT_FLOAT:
            if (init) std::fprintf(out, "float(%f)", static_cast<double>(dval_get_fval(c)));
            else std::fputs("float(?)", out);
            break;
        case BT_STRING:
            // The text is read only through an absolute, non-null pointer, and at most 256
            // characters of it are printed.
            if (init && dval_has_absp(c) && dval_get_ptr(c) != nullptr)
                std::fprintf(out, "string(%.256s)", dstr_text(static_cast<const dstr*>(dval_get_ptr(c))));
            else std::fputs("string(?)", out);
            break;
        case BT_ARRAY: {
            std::fputs("array[", out);
            if (init) {
                auto* a = const_cast<dval*>(c);
                const int n = dary_count(a);
                for (int i = 0; i < n; ++i) {
                    // With a length of 3, five elements print as three and then "...". The test on
                    // i lets the first element through even when the length is 0 or negative.
                    if (i > 0 && i >= g_length) {
                        std::fputs(", ...", out);
                        break;
                    }
                    if (i > 0) std::fputs(", ", out);
                    const dval* e = dary_elem(a, i, 0);
                    if (e != nullptr) exec_print_value(out, x, e);
                }
            }
            std::fputs("]", out);
            break;
        }
        case BT_TABLE: {
            std::fputs("table[", out);
            if (init) {
                auto* t = const_cast<dval*>(c);
                const int n = tabl_count(t);
                for (int i = 0; i < n; ++i) {
                    if (i > 0 && i >= g_length) {
                        std::fputs(", ...", out);
                        break;
                    }
                    if (i > 0) std::fputs(", ", out);
                    dval key{};
                    // The key is fetched into a local cell with g_trace_mtx as its context and
                    // released after its value is printed. If the fetch fails the listing ends
                    // early, but the closing bracket still follows.
                    if (!tabl_key_at(g_trace_mtx, t, i, &key)) break;
                    exec_print_value(out, x, &key);
                    std::fputs(" -> ", out);
                    dval* v = tabl_elem(t, &key, 0);
                    if (v != nullptr) exec_print_value(out, x, v);
                    dval_free(&key);
                }
            }
            std::fputs("]", out);
            break;
        }
        case BT_COMP: std::fputs("composite", out); break;
        case BT_BINARY: std::fputs("binary", out); break;
        case BT_VOID: std::fputs("void", out); break;
        default: std::fputs(dval_type_text(c), out); break;
    }
}
}  // namespace

// ---- set-up -----------------------------------------------------------------------------------
void exec_set_startup_trace(int on) { g_startup_trace = on; }
void exec_set_log_stream_source(exec_log_stream_fn fn) { g_log_fn = fn; }
void exec_set_method_lookup(exec_method_known_fn fn) { g_method_fn = fn; }

// The source is asked again for each use, so the output can move to another stream between two
// lines. Without a source, or when it gives null, stderr is used.
FILE* exec_trace_stream() {
    FILE* f = g_log_fn != nullptr ? g_log_fn() : nullptr;
    return f != nullptr ? f : stderr;
}

// Local time goes to stderr, GMT with its suffix to a log stream. With a four-digit year the
// longer form needs 24 bytes; if the buffer is too small the result is an empty string, since
// strftime then leaves the contents undefined.
char* exec_trace_timestamp(char* buf, size_t size) {
    const std::time_t now = std::time(nullptr);
    std::tm tmv{};
    const bool local = exec_trace_stream() == stderr;
    if (local) localtime_r(&now, &tmv);
    else gmtime_r(&now, &tmv);
    if (std::strftime(buf, size, local ? "%m/%d/%Y %H:%M:%S" : "%m/%d/%Y %H:%M:%S GMT", &tmv) == 0 && size > 0)
        buf[0] = '\0';
    return buf;
}

void exec_trace_setup() {
    if (g_setup_done) return;
    // Set before the work, so a set-up that fails is reported once and not tried again on the next
    // call.
    g_setup_done = true;
    g_trace_mtx = mtx_open(kSrc, __LINE__);
    if (g_trace_mtx != MTXID_BAD) g_names = htbl_create(g_trace_mtx);
    // Not fatal: tracing every call still works without the table, while exec_start_ftrace refuses
    // names with 4310.
    if (g_names == HTBLID_BAD) {
        estack_push(2, kSrc, __LINE__, 0, 4310, nullptr);
        estack_print(0);
    }
    // The start-up switch takes no name: it asks for every call.
    if (g_startup_trace) exec_start_trace();
    g_length = 3;
    const char* env = Env_Get("VRK_TRACE");
    if (env != nullptr) {
        // An empty value, or "all" in any case, traces everything; other text is a list of names
        // separated by spaces.
        if (env[0] == '\0' || strcasecmp(env, "all") == 0) {
            exec_start_trace();
        } else {
            // Only the first 255 characters count; a name that crosses this limit is judged by the
            // part that is left.
            std::string text(env, strnlen(env, 255));
            size_t i = 0;
            while (i < text.size()) {
                while (i < text.size() && text[i] == ' ') ++i;
                size_t j = i;
                while (j < text.size() && text[j] != ' ') ++j;
                if (j > i) {
                    const std::string word = text.substr(i, j - i);
                    // A bad name is reported at once and its messages dropped, and the remaining
                    // names are still tried.
                    const etag_key mark = etag_add();
                    if (!exec_start_ftrace(word.c_str())) estack_print(mark);
                    estack_clear(mark);
                    etag_remove_key(mark);
                }
                i = j;
            }
        }
    }
    struct sigaction sa {};
    sa.sa_handler = on_sigusr1;
    sigemptyset(&sa.sa_mask);
    // With SA_RESTART, restartable system calls interrupted by the signal resume instead of
    // failing with EINTR.
    sa.sa_flags = SA_RESTART;
    sigaction(SIGUSR1, &sa, nullptr);
}

// Each delivery flips the switch once. Two deliveries with tracing off turn it on and off again,
// and the off step also forgets the traced names, because exec_stop_trace clears them.
void exec_trace_apply_toggles() {
    while (g_toggles_applied != exec_trace_toggles_pending) {
        ++g_toggles_applied;
        if (exec_trace_all) exec_stop_trace();
        else exec_start_trace();
    }
    // Recomputed rather than cleared, since a running profile or a step budget of 0 or more still
    // needs the executor's attention.
    exec_attention = exec_profile_on || exec_step_budget >= 0;
    // A delivery between the loop and the line above has set the word again; one just after the
    // loop is caught here.
    if (g_toggles_applied != exec_trace_toggles_pending) exec_attention = 1;
}

// ---- switches ---------------------------------------------------------------------------------
int exec_start_trace() {
    exec_trace_all = 1;
    return 1;
}

// Ends tracing by name as well as tracing of everything, so a later exec_start_ftrace begins with
// an empty table.
int exec_stop_trace() {
    exec_trace_all = 0;
    if (g_names != HTBLID_BAD && exec_trace_name_count > 0) {
        // If clearing fails, a new table takes over. Should that fail too, g_names becomes
        // HTBLID_BAD, which its users test for.
        if (!htbl_clear(g_names)) g_names = htbl_create(g_trace_mtx);
        exec_trace_name_count = 0;
    }
    return 1;
}

int exec_trace_is_set() { return exec_trace_all; }

int exec_start_ftrace(const char* name) {
    VRK_NONNIL_AT(kSrc, name);
    // A name is looked at in a buffer of kNameMax characters: a longer one is no name of anything.
    if (std::strlen(name) > kNameMax || !name_is_valid(name)) {
        estack_push(2, kSrc, __LINE__, 0, 4303, name, nullptr);
        return 0;
    }
    if (g_names == HTBLID_BAD) {
        estack_push(2, kSrc, __LINE__, 0, 4310, nullptr);
        return 0;
    }
    // Naming the same thing twice must not raise the count twice, because exec_stop_ftrace removes
    // it with a single decrement. The stored 1 only has to differ from the 0 that lookup gives for
    // an absent name.
    if (htbl_lookup(g_names, name) == 0) {
        if (!htbl_insert(g_names, name, 1)) {
            estack_push(2, kSrc, __LINE__, 0, 4310, nullptr);
            return 0;
        }
        ++exec_trace_name_count;
    }
    return 1;
}

// A name that was not traced is no error; the count drops only when an entry was really deleted.
int exec_stop_ftrace(const char* name) {
    if (g_names != HTBLID_BAD && name != nullptr && htbl_delete(g_names, name)) --exec_trace_name_count;
    return 1;
}

int exec_ftrace_is_set(const char* name) {
    return g_names != HTBLID_BAD && name != nullptr && htbl_lookup(g_names, name) != 0 ? 1 : 0;
}

// Returns an array ended by a null pointer, with the array and the strings allocated from the
// caller's context. The names are gathered first so that the array can be sized; with none traced
// it holds just the null. On failure the result is null, and pieces already allocated stay with
// the context.
char** exec_traced_funcs(MTXID mtx) {
    std::vector<std::string> names;
    if (g_names != HTBLID_BAD && exec_trace_name_count > 0) {
        htbl_iter* it = htbl_iter_create(g_names);
        const char* key = nullptr;
        while (it != nullptr && htbl_iter_next(it, &key, nullptr)) names.emplace_back(key);
    }
    auto** out = static_cast<char**>(mtx_alloc(mtx, (names.size() + 1) * sizeof(char*)));
    if (out == nullptr) {
        estack_push(2, kSrc, __LINE__, 0, 4310, nullptr);
        return nullptr;
    }
    for (size_t i = 0; i < names.size(); ++i) {
        out[i] = static_cast<char*>(mtx_copy(mtx, names[i].c_str(), names[i].size() + 1));
        if (out[i] == nullptr) {
            estack_push(2, kSrc, __LINE__, 0, 4310, nullptr);
            return nullptr;
        }
    }
    out[names.size()] = nullptr;
    return out;
}

int exec_any_ftrace() { return exec_trace_name_count > 0 ? 1 : 0; }
int exec_get_trace_length() { return g_length; }
int exec_set_trace_length(int n) {
    g_length = n;
    return 1;
}
int exec_start_dump() { return 1; }
int exec_stop_dump() { return 1; }
int exec_dump_is_set() { return 0; }

// ---- trace lines ------------------------------------------------------------------------------
int exec_call_traced(const char* module, const char* function) {
    bool traced = exec_trace_all != 0;
    if (!traced && exec_trace_name_count > 0) {
        traced = exec_ftrace_is_set(function) || exec_ftrace_is_set(module);
        // With the colon the joined name is at most 256 characters, the longest that
        // exec_start_ftrace accepts. A longer one cannot be in the table, so it is not built.
        if (!traced && std::strlen(module) + std::strlen(function) < kNameMax) {
            std::string both = std::string(module) + ":" + function;
            traced = exec_ftrace_is_set(both.c_str());
        }
    }
    return traced && !never(module, function) ? 1 : 0;
}

// The depth goes up before the line is printed and comes down after the exit line, so both lines
// of a call have the same indentation. The flush gets the line out before the call runs, even if
// the call never returns.
void exec_trace_call_enter(xcon* x, const char* module, const char* function, int argc) {
    FILE* out = exec_trace_stream();
    ++g_depth;
    prefix(out);
    std::fprintf(out, "calling %s:%s(", module, function);
    print_args(out, x, argc);
    std::fputs(")\n", out);
    std::fflush(out);
}

// Reads the arguments from the stack again, so it must run while they are still the top argc
// cells. Pointers are followed anew and show what the call left in their targets.
void exec_trace_call_exit(xcon* x, const char* module, const char* function, int argc, const dval* result) {
    FILE* out = exec_trace_stream();
    prefix(out);
    std::fprintf(out, "return from %s:%s(", module, function);
    print_args(out, x, argc);
    std::fputs(")", out);
    if (result != nullptr) {
        std::fputs(": ", out);
        exec_print_value(out, x, follow(x, result));
    }
    std::fputs("\n", out);
    std::fflush(out);
    --g_depth;
}

void exec_trace_ccall_enter(xcon* x, const char* module, const char* name, int argc) {
    exec_trace_call_enter(x, module, name, argc);
}

// Without a result this ends the line and lowers the depth. With one, the line stays open and
// exec_trace_ccall_result must follow to finish it.
void exec_trace_ccall_exit(xcon* /*x*/, const char* module, const char* name, int with_result) {
    FILE* out = exec_trace_stream();
    prefix(out);
    std::fprintf(out, "return from %s:%s()", module, name);
    if (!with_result) {
        std::fputs("\n", out);
        std::fflush(out);
        --g_depth;
    }
}

// Completes the line with the top cell of the stack, so the result must have been pushed by then.
// It lowers the depth itself; calling it after an exit without result would lower the depth twice.
void exec_trace_ccall_result(xcon* x, const char* /*module*/, int with_result) {
    FILE* out = exec_trace_stream();
    if (with_result && x != nullptr && xstk_used(x->stack) > 0) {
        std::fputs(": ", out);
        exec_print_value(out, x, follow(x, xstk_cells(x->stack) + xstk_used(x->stack) - 1));
    }
    std::fputs("\n", out);
    std::fflush(out);
    --g_depth;
}

// Remote calls leave the depth alone, so their lines appear at the indentation of the call that
// makes them.
void exec_trace_rcall_enter(xcon* x, const char* module, const char* function, int argc) {
    FILE* out = exec_trace_stream();
    prefix(out);
    std::fprintf(out, "calling remote %s:%s(", module, function);
    print_args(out, x, argc);
    std::fputs(")\n", out);
    std::fflush(out);
}

void exec_trace_rcall_exit(xcon* x, const char* function, const dval* result) {
    FILE* out = exec_trace_stream();
    prefix(out);
    std::fprintf(out, "return from %s", function);
    if (result != nullptr) {
        std::fputs(": ", out);
        exec_print_value(out, x, follow(x, result));
    }
    std::fputs("\n", out);
    std::fflush(out);
}

// A generic cell is wrapped around what it holds, so an integer 5 in one prints as
// "generic(int(5))".
void exec_print_value(FILE* out, xcon* x, const dval* cell) {
    const dval* c = follow(x, cell);
    if (dval_is_generic(c)) {
        std::fputs("generic(", out);
        print_held(out, x, c, dval_raw_basetype(c));
        std::fputs(")", out);
        return;
    }
    print_held(out, x, c, dval_raw_basetype(c));
}

// ---- profiler ---------------------------------------------------------------------------------
namespace {
// Adds a tick for each period that passes in full. A spurious wake-up adds none, because wait_for
// goes back to waiting while the flag is set. The lock is held except during the wait.
void clock_main(int period_ms) {
    std::unique_lock<std::mutex> lock(g_clock_lock);
    while (g_clock_run.load(std::memory_order_relaxed)) {
        if (g_clock_wake.wait_for(lock, std::chrono::milliseconds(period_ms),
                                  [] { return !g_clock_run.load(std::memory_order_relaxed); }))
            break;
        exec_profile_ticks.fetch_add(1, std::memory_order_relaxed);
    }
}

void stop_clock() {
    {
        // The flag changes under the lock; otherwise the thread could test it, miss the
        // notification and then sleep for a whole period.
        std::lock_guard<std::mutex> lock(g_clock_lock);
        g_clock_run.store(false);
    }
    g_clock_wake.notify_all();
    // The lock has been released by now, which join depends on: the thread must take it again to
    // leave its wait.
    if (g_clock != nullptr) {
        g_clock->join();
        delete g_clock;
        g_clock = nullptr;
    }
}

// 4310, printed at once; the other messages on the error stack stay where they are.
void report_oom() {
    const etag_key mark = etag_add();
    estack_push(2, kSrc, __LINE__, 0, 4310, nullptr);
    estack_print(mark);
    estack_clear(mark);
    etag_remove_key(mark);
}
}  // namespace

// The sign of n picks the mode: 0 counts each entry into a line, 5 samples every 5 instructions,
// -10 samples every 10 milliseconds. An earlier clock is stopped first, so two never tick
// together.
int exec_start_profile(int n) {
    stop_clock();
    exec_profile_ticks.store(0);
    if (n == 0) {
        exec_profile_mode = PROF_EVERY;
    } else if (n > 0) {
        // Sample every n instructions.
        exec_profile_mode = PROF_COUNT;
        g_count_period = n;
        g_count_left = n;
    } else {
        exec_profile_mode = PROF_TIME;
        g_clock_run.store(true);
        // Negating INT32_MIN would overflow, so the longest period stands in for it.
        const int period = n == INT32_MIN ? INT32_MAX : -n;
        try {
            g_clock = new std::thread(clock_main, period);
        } catch (const std::exception&) {
            // No clock thread: the profile stays off, and the caller hears why.
            g_clock_run.store(false);
            g_clock = nullptr;
            estack_push(2, kSrc, __LINE__, 0, 4310, nullptr);
            return 0;
        }
    }
    exec_profile_on = 1;
    exec_attention = 1;
    return 1;
}

// The counts gathered so far are kept for exec_dump_profile; exec_clear_profile is what discards
// them. Attention stays raised if toggles or a step budget still need it.
int exec_stop_profile() {
    exec_profile_on = 0;
    exec_attention = g_toggles_applied != exec_trace_toggles_pending || exec_step_budget >= 0;
    stop_clock();
    return 1;
}

// The table and its arrays all belong to the one context, so destroying it frees them together.
// The next hit opens a new one.
int exec_clear_profile() {
    if (g_prof_mtx != MTXID_BAD) mtx_destroy(g_prof_mtx);
    g_prof_mtx = MTXID_BAD;
    g_prof_tbl = HTBLID_BAD;
    exec_profile_last_line = -1;
    exec_profile_last_index = -1;
    return 1;
}

// With a period of 3, the third, sixth and ninth instructions each add a tick.
void exec_profile_count_instruction() {
    if (--g_count_left <= 0) {
        g_count_left = g_count_period;
        exec_profile_ticks.fetch_add(1, std::memory_order_relaxed);
    }
}

int exec_profile_hit(xcon* x) { return exec_profile_hit_at(x, x->pc); }

// Returns 1 whatever happens: a missing segment, an unknown line or a lack of memory loses a count
// but does not stop the running program.
int exec_profile_hit_at(xcon* x, const inst* pc) {
    if (x == nullptr || x->code == nullptr || pc == nullptr) return 1;
    const int32_t index = inst_index(x->code, pc);
    // A module without source references has no lines to count; what the lookup reports is
    // dropped, and only that: the running program's own messages stay.
    const etag_key mark = etag_add();
    omgr_sinf* si = omgr_get_segment(x->objset, x->module, OSID_SREF);
    omgr_sinf* ni = omgr_get_segment(x->objset, x->module, OSID_NAMES);
    estack_clear(mark);
    etag_remove_key(mark);
    if (si == nullptr || si->seg == nullptr || ni == nullptr || ni->seg == nullptr) return 1;
    if (si->seg->numused == 0) return 1;
    const sref* s = sref_find(si->seg, index);
    if (s == nullptr) return 1;
    const int32_t line = s->line;
    if (exec_profile_mode == PROF_EVERY) {
        if (line == exec_profile_last_line && index >= exec_profile_last_index) {
            exec_profile_last_index = index;
            return 1;
        }
    }
    exec_profile_last_line = line;
    exec_profile_last_index = index;
    if (line < 0) return 1;
    const char* file = orec_name(ni->seg, s->file);
    if (file == nullptr) file = "(unknown)";

    if (g_prof_mtx == MTXID_BAD) {
        g_prof_mtx = mtx_open(kSrc, __LINE__);
        if (g_prof_mtx == MTXID_BAD) {
            report_oom();
            return 1;
        }
        g_prof_tbl = htbl_create(g_prof_mtx);
        // The context is closed again if the table cannot be made, so the next hit starts over
        // instead of finding a context without a table.
        if (g_prof_tbl == HTBLID_BAD) {
            mtx_destroy(g_prof_mtx);
            g_prof_mtx = MTXID_BAD;
            report_oom();
            return 1;
        }
    }
    auto* counts = reinterpret_cast<int32_t*>(htbl_lookup(g_prof_tbl, file));
    if (counts == nullptr) {
        counts = static_cast<int32_t*>(mtx_alloc(g_prof_mtx, 100 * sizeof(int32_t)));
        if (counts == nullptr) {
            report_oom();
            return 1;
        }
        std::memset(counts, 0, 100 * sizeof(int32_t));
        // Word 0 holds the array's size in words and word n the hits of line n. exec_dump_profile
        // takes its loop bound from word 0.
        counts[0] = 100;
        if (!htbl_insert(g_prof_tbl, file, reinterpret_cast<uintptr_t>(counts))) {
            report_oom();
            return 1;
        }
    }
    if (line > counts[0] - 2) {
        // Grown by steps of 100 words until the line fits, in one move (the line number comes
        // from the object file and may be large).
        const int64_t cap = counts[0];
        const int64_t want = cap + ((static_cast<int64_t>(line) + 2 - cap + 99) / 100) * 100;
        auto* grown = want > INT32_MAX ? nullptr
                                       : static_cast<int32_t*>(mtx_realloc(g_prof_mtx, counts,
                                                                           static_cast<size_t>(want) * sizeof(int32_t)));
        if (grown == nullptr) {
            report_oom();
            return 1;
        }
        // Only the new part is cleared; the counts before it must survive the growth.
        std::memset(grown + cap, 0, static_cast<size_t>(want - cap) * sizeof(int32_t));
        grown[0] = static_cast<int32_t>(want);
        counts = grown;
        // The array may have moved, so the table must be given the new address before the next
        // lookup.
        htbl_insert(g_prof_tbl, file, reinterpret_cast<uintptr_t>(counts));
    }
    // Added as unsigned because signed overflow is undefined; past 2147483647 the count wraps to a
    // negative number.
    counts[line] = static_cast<int32_t>(static_cast<uint32_t>(counts[line]) + 1u);
    return 1;
}

// Goes over the counts twice: the bars need the largest count and the percentages the total, both
// taken over all files together. With nothing gathered it prints nothing and still returns 1.
int exec_dump_profile(FILE* stream) {
    if (g_prof_mtx == MTXID_BAD || g_prof_tbl == HTBLID_BAD) return 1;
    struct file_counts {
        std::string name;
        // Borrowed from the profile's context, so it is valid only until a later hit moves the
        // array or the profile is cleared.
        const int32_t* counts;
    };
    std::vector<file_counts> files;
    htbl_iter* it = htbl_iter_create(g_prof_tbl);
    const char* key = nullptr;
    uintptr_t data = 0;
    while (it != nullptr && htbl_iter_next(it, &key, &data)) files.push_back({key, reinterpret_cast<const int32_t*>(data)});
    int64_t total = 0;
    int32_t max = 0;
    for (const file_counts& f : files) {
        for (int32_t n = 1; n < f.counts[0]; ++n) {
            total += f.counts[n];
            if (f.counts[n] > max) max = f.counts[n];
        }
    }
    for (const file_counts& f : files) {
        std::fprintf(stream, "Source file: %s\n", f.name.c_str());
        for (int32_t n = 1; n < f.counts[0]; ++n) {
            const int32_t h = f.counts[n];
            if (h == 0) continue;
            std::fprintf(stream, " %4d: ", n);
            // The largest count gets 80 stars and the others a share rounded down: 30 against a
            // maximum of 120 gives 20. A small count may get no star, but its line is still
            // printed.
            const int64_t stars = max > 0 ? static_cast<int64_t>(h) * 80 / max : 0;
            // Whole tens first, then the rest: 37 stars are three groups and seven single ones.
            for (int64_t s = 0; s < stars / 10; ++s) std::fputs("**********", stream);
            for (int64_t s = 0; s < stars % 10; ++s) std::fputc('*', stream);
            const auto pct = static_cast<float>(static_cast<double>(h) * 100.0 / static_cast<double>(total) + 0.005);
            std::fprintf(stream, " (%d: %3.2f)\n", h, static_cast<double>(pct));
        }
    }
    std::fflush(stream);
    return 1;
}

namespace testhooks {
void trace_reset() {
    // The clock thread has to be gone before the tick counter is reset, or it could add a tick
    // afterwards.
    stop_clock();
    exec_profile_on = 0;
    exec_profile_mode = PROF_EVERY;
    exec_profile_ticks.store(0);
    exec_profile_last_line = -1;
    exec_profile_last_index = -1;
    if (g_prof_mtx != MTXID_BAD) mtx_destroy(g_prof_mtx);
    g_prof_mtx = MTXID_BAD;
    g_prof_tbl = HTBLID_BAD;
    if (g_trace_mtx != MTXID_BAD) mtx_destroy(g_trace_mtx);
    g_trace_mtx = MTXID_BAD;
    g_names = HTBLID_BAD;
    exec_trace_name_count = 0;
    g_setup_done = false;
    g_startup_trace = 0;
    exec_trace_all = 0;
    g_length = 3;
    g_depth = 0;
    g_log_fn = nullptr;
    g_method_fn = nullptr;
    exec_trace_toggles_pending = 0;
    g_toggles_applied = 0;
    exec_attention = 0;
    // The default action of SIGUSR1 ends the process, so none should be sent until
    // exec_trace_setup has installed the handler again.
    signal(SIGUSR1, SIG_DFL);
}
}  // namespace testhooks
