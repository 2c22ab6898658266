// Callbacks on signals and on the ends of child processes (see callback.h).

#include "tav/callback.h"

#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "host/hostchild.h"
#include "platform/vrk_assert.h"
#include "runtime/estack.h"
#include "runtime/mtx.h"
#include "runtime/value/dval.h"
#include "tav/interp.h"

namespace {

const char kSrc[] = "src/tav/callback";

constexpr int kMsgNoMemory = 15300;

struct ended_entry {
    int pid;  // -1: forgotten
    int status;
};

MTXID g_mtx = MTXID_BAD;
callback_record* g_head = nullptr;
ended_entry g_ended[CALLBACK_ENDED_MAX];
int g_ended_count = 0;
bool g_installed = false;
callback_services g_services{};

MTXID callback_mtx() {
    if (g_mtx == MTXID_BAD) g_mtx = mtx_open(kSrc, __LINE__);
    return g_mtx;
}

callback_record* find(int kind, int id) {
    for (callback_record* r = g_head; r != nullptr; r = r->next)
        if (r->kind == kind && r->id == id) return r;
    return nullptr;
}

int current_privileges() { return g_services.get_privileges != nullptr ? g_services.get_privileges() : 0; }

char* copy_text(const char* text) {
    const MTXID m = callback_mtx();
    if (m == MTXID_BAD) return nullptr;
    const char* t = text != nullptr ? text : "";
    return static_cast<char*>(mtx_copy(m, t, std::strlen(t) + 1));
}

void free_record(callback_record* r) {
    mtx_free(g_mtx, r->module);
    mtx_free(g_mtx, r->function);
    mtx_free(g_mtx, r);
}

// Index of the first live entry of the pid, or -1.
int ended_find(int pid) {
    for (int i = 0; i < g_ended_count; ++i)
        if (g_ended[i].pid == pid) return i;
    return -1;
}

// Empties the stack but for the entries an active wait is for.
void ended_clear() {
    int kept = 0;
    for (int i = 0; i < g_ended_count; ++i) {
        if (g_ended[i].pid > 0 && hostchild_is_waited(g_ended[i].pid)) g_ended[kept++] = g_ended[i];
    }
    g_ended_count = kept;
}

void ended_push(int pid, int status) {
    if (g_ended_count >= CALLBACK_ENDED_MAX) {
        std::fputs("Warning: SIGCHLD stack full, clearing.\n", stderr);
        std::fflush(stderr);
        ended_clear();
        // Only entries of active waits could stay; they never enter the stack while their wait runs.
        if (g_ended_count >= CALLBACK_ENDED_MAX) g_ended_count = 0;
    }
    g_ended[g_ended_count++] = ended_entry{pid, status};
}

// A reaped end that no active wait is for: to its record, else onto the ended stack.
void on_child_end(pid_t pid, int status) {
    if (callback_record* r = find(CALLBACK_CHILD, static_cast<int>(pid))) {
        ++r->pending;
        r->status = status;
        return;
    }
    ended_push(static_cast<int>(pid), status);
}

// A wait for a child whose end came here first: an ended-stack entry is handed over; a record's
// status is shown but the record keeps its delivery.
int reclaim_child_end(pid_t pid, int* status) {
    const int i = ended_find(static_cast<int>(pid));
    if (i >= 0) {
        *status = g_ended[i].status;
        g_ended[i].pid = -1;
        return 1;
    }
    const callback_record* r = find(CALLBACK_CHILD, static_cast<int>(pid));
    if (r != nullptr && r->pending > 0) {
        *status = r->status;
        return 1;
    }
    return 0;
}

const hostchild_consumer kConsumer{on_child_end, reclaim_child_end};

// Counted signal arrivals go to their records; arrivals without a record are dropped.
void take_signals() {
    // Taken before the counts: an arrival meanwhile marks the next pass again.
    if (!hostsig_take_any()) return;
    for (int sig = 1; sig < hostsig_count(); ++sig) {
        if (sig == SIGCHLD) continue;
        const int n = hostsig_take(sig);
        if (n <= 0) continue;
        if (callback_record* r = find(CALLBACK_SIGNAL, sig)) {
            r->pending += n;
            r->status = 0;
        }
    }
}

// Lets the events that arrived be seen: signal counts, then the ended children.
void take_events() {
    take_signals();
    if (g_installed) hostchild_reap();
}

void wait_step(void*) {
    hostchild_sleep(10);
    take_signals();
    if (g_services.poll_while_waiting != nullptr && g_services.poll_while_waiting() != 0 &&
        g_services.wait != nullptr) {
        g_services.wait(nullptr, 0, -1);
    }
}

struct delivery {
    int kind;
    int id;
    int count;
    int status;
    int privileges;
    std::string module;
    std::string function;
};

}  // namespace

void callback_set_services(const callback_services* services) {
    g_services = services != nullptr ? *services : callback_services{};
}

// Replaces a record's name with a copy of text, unless it is the same already. The new copy is
// made before the old one goes: the text may be the record's own. 1, or 0 with the message stacked.
static int replace_text(char** slot, const char* text) {
    if (std::strcmp(*slot, text != nullptr ? text : "") == 0) return 1;
    char* copy = copy_text(text);
    if (copy == nullptr) {
        estack_push(2, kSrc, __LINE__, 0, kMsgNoMemory, nullptr);
        return 0;
    }
    mtx_free(g_mtx, *slot);
    *slot = copy;
    return 1;
}

int callback_register(int kind, int id, const char* module, const char* function) {
    if (callback_record* r = find(kind, id)) {
        return replace_text(&r->module, module) && replace_text(&r->function, function);
    }
    const MTXID m = callback_mtx();
    auto* r = m != MTXID_BAD ? static_cast<callback_record*>(mtx_alloc(m, sizeof(callback_record))) : nullptr;
    char* mod = r != nullptr ? copy_text(module) : nullptr;
    char* fn = mod != nullptr ? copy_text(function) : nullptr;
    if (fn == nullptr) {
        if (mod != nullptr) mtx_free(m, mod);
        if (r != nullptr) mtx_free(m, r);
        estack_push(2, kSrc, __LINE__, 0, kMsgNoMemory, nullptr);
        return 0;
    }
    *r = callback_record{kind, id, mod, fn, 0, 0, current_privileges(), g_head};
    g_head = r;
    return 1;
}

int callback_unregister(int kind, int id) {
    for (callback_record** link = &g_head; *link != nullptr; link = &(*link)->next) {
        callback_record* r = *link;
        if (r->kind == kind && r->id == id) {
            *link = r->next;
            free_record(r);
            return 1;
        }
    }
    return 0;
}

int callback_register_signal(int sig, const char* module, const char* function) {
    VRK_ASSERT_TEXT_AT(kSrc, sig != SIGCHLD, "sig != SIGCHLD");
    // Arrivals counted so far belong to the registrations as they were: a new record must not
    // receive signals that came before it, and a removed one takes its own along.
    take_signals();
    if (module != nullptr && *module != '\0') {
        // A failure stays on the error stack; the handler is installed all the same.
        callback_register(CALLBACK_SIGNAL, sig, module, function);
    } else {
        while (callback_unregister(CALLBACK_SIGNAL, sig)) {
        }
    }
    hostsig_catch(sig);
    return 1;
}

int callback_register_process(int pid, const char* module, const char* function) {
    int result = 1;
    if (module != nullptr && *module != '\0') {
        if (!callback_register(CALLBACK_CHILD, pid, module, function)) {
            result = 0;
        } else {
            const int i = ended_find(pid);
            if (i >= 0) {
                callback_record* r = find(CALLBACK_CHILD, pid);
                if (r == nullptr) {
                    result = 0;
                } else {
                    ++r->pending;
                    r->status = g_ended[i].status;
                }
            }
        }
    } else {
        while (callback_unregister(CALLBACK_CHILD, pid)) {
        }
    }
    callback_clear_ended();
    callback_install_sigchld();
    return result;
}

int callback_install_sigchld() {
    hostchild_set_consumer(&kConsumer);
    g_installed = true;
    return hostchild_install();
}

void callback_forget_child(int pid) {
    for (int i = 0; i < g_ended_count; ++i)
        if (g_ended[i].pid == pid) g_ended[i].pid = -1;
}

void callback_clear_ended() { ended_clear(); }

int callback_wait_child(int pid) {
    const int i = ended_find(pid);
    if (i >= 0) {
        const int status = g_ended[i].status;
        g_ended[i].pid = -1;
        ended_clear();
        return status;
    }
    // The reaper keeps this child's end for this wait alone, whatever is served meanwhile.
    callback_install_sigchld();
    int status = 0;
    const int rc = hostchild_wait(static_cast<pid_t>(pid), &status, wait_step, nullptr);
    ended_clear();
    return rc == 0 ? status : -1;
}

int callback_run_pending() {
    take_events();
    // Everything due is taken off the records first and delivered afterwards: a delivery runs
    // Tavrin code, which may register, remove or wait, and no record is held across it.
    std::vector<delivery> due;
    for (callback_record** link = &g_head; *link != nullptr;) {
        callback_record* r = *link;
        if (r->pending > 0) {
            due.push_back(delivery{r->kind, r->id, r->pending, r->status, r->privileges, r->module, r->function});
            r->pending = 0;
            if (r->kind == CALLBACK_CHILD) {
                *link = r->next;
                free_record(r);
                continue;
            }
        }
        link = &r->next;
    }
    for (const delivery& d : due) {
        const char* own = g_services.get_own_address != nullptr ? g_services.get_own_address() : nullptr;
        // Before the remote-call layer knows its address, "self" still reaches the request server.
        const std::string address = own != nullptr && *own != '\0' ? own : "self";
        for (int k = 0; k < d.count; ++k) {
            dval first{};
            dval second{};
            dval_set(&first, BT_INTEGER, INIT, MTXID_BAD, d.id);
            dval_set(&second, BT_INTEGER, INIT, MTXID_BAD, d.kind == CALLBACK_CHILD ? d.status : d.id);
            const int saved = current_privileges();
            if (g_services.set_privileges != nullptr) g_services.set_privileges(d.privileges);
            interp_rfc_call_by_name(address.c_str(), d.module.c_str(), d.function.c_str(), &first, &second);
            if (g_services.set_privileges != nullptr) g_services.set_privileges(saved);
        }
    }
    return 1;
}

namespace testhooks {
void callback_reset() {
    g_mtx = MTXID_BAD;
    g_head = nullptr;
    g_ended_count = 0;
    g_installed = false;
    g_services = callback_services{};
    hostchild_set_consumer(nullptr);
}
const callback_record* callback_find(int kind, int id) { return find(kind, id); }
int callback_ended_count() { return g_ended_count; }
int callback_ended_status(int pid) {
    const int i = ended_find(pid);
    return i >= 0 ? g_ended[i].status : -1;
}
}  // namespace testhooks
