#include "tav/exec.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <charconv>
#include <cstring>
#include <vector>

#include "platform/vrk_assert.h"
#include "runtime/estack.h"
#include "runtime/value/dary.h"
#include "runtime/value/dstr.h"
#include "runtime/value/exec_hooks.h"
#include "runtime/value/tabl.h"
#include "tav/call.h"
#include "tav/ccall.h"
#include "tav/methods.h"
#include "tav/obj/orec.h"
#include "tav/trace.h"
#include "tav/xdec.h"

#define EXEC_LIKELY(x) __builtin_expect(!!(x), 1)
#define EXEC_UNLIKELY(x) __builtin_expect(!!(x), 0)

namespace {
const char kSrc[] = "src/tav/exec";

struct saved_pointer {
    xstk* stack;
    int32_t stkref;
};

xcon* g_running = nullptr;
std::vector<saved_pointer> g_saved;  // grows past the classic 100 entries
int g_run_depth = 0;
int g_depth_limit = EXEC_MAX_DEPTH;
exec_family_fn g_family[256] = {};
bool g_hooks_installed = false;
// The lowest stack slot that may hold a borrowed string constant (exec_is_borrowed), INT32_MAX when
// none does. It may lie too low (the cell since consumed), never too high.
int g_borrow_low = INT32_MAX;

// Every Tavrin call nests a native exec_run, whose frame is large in instrumented builds, so the
// native stack can run out long before the depth limit. The thread's stack bounds are found once;
// a call is refused while less than the margin is left below the current frame.
struct stack_bounds {
    bool known = false;
    uintptr_t low = 0;     // 0: unknown, no check
    uintptr_t margin = 0;
};
thread_local stack_bounds t_stack;

constexpr uintptr_t kStackMargin = 512 * 1024;

// The first look, out of line: the frame address it asks for would give its caller a frame
// pointer (exec_run: the loop one register fewer).
[[gnu::noinline, gnu::cold]] const stack_bounds& thread_stack_bounds_found() {
    t_stack.known = true;
    const auto here = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
    uintptr_t low = 0;
    uintptr_t size = 0;
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) == 0) {
        void* addr = nullptr;
        size_t bytes = 0;
        if (pthread_attr_getstack(&attr, &addr, &bytes) == 0 && addr != nullptr) {
            low = reinterpret_cast<uintptr_t>(addr);
            size = bytes;
        }
        pthread_attr_destroy(&attr);
    }
    if (low == 0 || low >= here) {
        // Fall back on the stack limit, counted from this first frame.
        rlimit rl{};
        if (getrlimit(RLIMIT_STACK, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY && rl.rlim_cur < here) {
            size = rl.rlim_cur;
            low = here - size;
        } else {
            low = 0;
        }
    }
    t_stack.low = low;
    t_stack.margin = std::min<uintptr_t>(kStackMargin, size / 4);
    return t_stack;
}

inline const stack_bounds& thread_stack_bounds() {
    if (EXEC_LIKELY(t_stack.known)) return t_stack;
    return thread_stack_bounds_found();
}

// `here`: an address in the caller's frame (a local's: asking for the frame's own address would give
// exec_run a frame pointer).
inline bool stack_has_room(const void* here) {
    const stack_bounds& b = thread_stack_bounds();
    const auto at = reinterpret_cast<uintptr_t>(here);
    return b.low == 0 || (at > b.low && at - b.low > b.margin);
}

// ---- helpers ----------------------------------------------------------------------------------
int fail_text(int line, const char* text) {
    estack_push(2, kSrc, line, 0, 4301, text, nullptr);
    return 0;
}

// A value of a type the instruction cannot take. Compiled code never gives one, but code comes from
// files: the call fails rather than the engine.
int type_fault(int line, const char* text) { return fail_text(line, text); }

int fail_msg(int severity, int line, int id) {
    estack_push(severity, kSrc, line, 0, id, nullptr);
    return 0;
}

inline dval make_cell(int bt, uint32_t tagflags, MTXID owner, int64_t payload) {
    dval c;
    exec_cell_set(&c, (static_cast<uint32_t>(bt) << DVAL_BT_SHIFT) | tagflags, owner, payload);
    return c;
}

inline dval int_cell(int bt, int32_t v) { return make_cell(bt, DVAL_TAG_INIT, MTXID_BAD, static_cast<int64_t>(v)); }

inline dval float_cell(float f) {
    return make_cell(BT_FLOAT, DVAL_TAG_INIT, MTXID_BAD,
                     static_cast<int64_t>(static_cast<int32_t>(std::bit_cast<uint32_t>(f))));
}

inline dval bool_cell(bool b) { return make_cell(BT_BOOLEAN, DVAL_TAG_INIT, MTXID_BAD, b ? 1 : 0); }

__attribute__((always_inline)) inline int push(xcon* x, const dval& c) {
    oseg* seg = x->sseg;
    const int n = seg->numused;
    if (EXEC_LIKELY(n < seg->capacity && n < OSEGINX_MAX)) {
        exec_cell_copy(static_cast<dval*>(seg->data) + n, &c);
        seg->numused = n + 1;
        return 1;
    }
    return xstk_push(x->stack, &c, 1);
}

inline dval* top_cell(xcon* x) { return static_cast<dval*>(x->sseg->data) + (x->sseg->numused - 1); }

inline void replace_top(xcon* x, const dval& c) { exec_cell_copy(top_cell(x), &c); }

inline MTXID context_mtx(xcon* x) { return x->mtx != MTXID_BAD ? x->mtx : exec_xcon_mtx(x); }

inline bool is_pointer(const dval* c) { return dval_raw_basetype(c) == BT_POINTER && !dval_is_generic(c); }

// The top cell for reading: the stack top itself when it is an initialised non-pointer cell, else
// through the full resolution into od. Null after an error.
inline dval* top_value(xcon* x, opdesc* od) {
    oseg* seg = x->sseg;
    if (EXEC_UNLIKELY(seg->numused <= exec_stack_floor(x))) {
        fail_text(__LINE__, "value stack holds fewer cells than the instruction uses");
        return nullptr;
    }
    if (EXEC_LIKELY(seg->numused > 0)) {
        dval* c = static_cast<dval*>(seg->data) + (seg->numused - 1);
        if (EXEC_LIKELY(!is_pointer(c) && dval_has_init(c))) return c;
    }
    if (!exec_stack_operand(od, x, 0, 0, 0)) return nullptr;
    return od->dval;
}

// The top operand: the stack top with pointers followed, read access.
inline int top_operand(opdesc* od, xcon* x) {
    oseg* seg = x->sseg;
    if (EXEC_UNLIKELY(seg->numused <= exec_stack_floor(x)))
        return fail_text(__LINE__, "value stack holds fewer cells than the instruction uses");
    if (EXEC_LIKELY(seg->numused > 0)) {
        dval* c = static_cast<dval*>(seg->data) + (seg->numused - 1);
        if (EXEC_LIKELY(!is_pointer(c) && dval_has_init(c))) {
            od->loc = OL_STACK;
            od->dval = c;
            od->module = -1;
            od->index = -1;
            od->stkref = exec_stkref_of(seg->numused - 1);
            return 1;
        }
        // A value pushed by reference: the pointer followed once, as the full resolution follows
        // it, when it designates a slot in use or an element with a value.
        if (is_pointer(c)) {
            dval* t = nullptr;
            int32_t ref = -1;
            if (dval_has_relp(c)) {
                const int64_t slot = static_cast<int64_t>(seg->numused - 1) + dval_get_ival(c);
                if (slot >= 0 && slot < seg->numused) {
                    t = static_cast<dval*>(seg->data) + slot;
                    ref = exec_stkref_of(static_cast<int>(slot));
                }
            } else if (!dval_has_sinx(c) && dval_has_absp(c)) {
                t = static_cast<dval*>(dval_get_ptr(c));
            }
            if (t != nullptr && dval_has_init(t)) {
                od->loc = ref == -1 ? OL_ABSOLUTE : OL_STACK;
                od->dval = t;
                od->module = -1;
                od->index = -1;
                od->stkref = ref;
                return 1;
            }
        }
    }
    return exec_stack_operand(od, x, 0, 0, 0);
}

inline int need_depth(xcon* x, int n) {
    if (EXEC_LIKELY(x->sseg->numused - exec_stack_floor(x) >= n)) return 1;
    return fail_text(__LINE__, "value stack holds fewer cells than the instruction uses");
}

inline bool is_int_class(int bt) { return is_integral(bt); }

// ---- stack and data families --------------------------------------------------------------------
__attribute__((always_inline)) inline int op_pop(xcon* x, const inst* in) {
    const int n = inst_word_count(in->word) + 1;
    if (!need_depth(x, n)) return 0;
    oseg* seg = x->sseg;
    for (int i = 0; i < n; ++i) {
        seg->numused -= 1;
        exec_drop_slot(static_cast<dval*>(seg->data) + seg->numused);
    }
    return 1;
}

// A plain segment operand naming a cell of the current module's data, once the full resolution has
// looked that segment up (it keeps it in the context): the cell, or none (the full resolution then
// runs, and reports whatever is wrong).
inline dval* module_data_cell(xcon* x, const inst* in) {
    if (((in->word >> 8) & 0xffu) != 0x50u || (static_cast<uint32_t>(in->operand) >> 16) != OSID_DVAL) return nullptr;
    const oseg* d = x->dvals;
    if (d == nullptr || x->dvals_module != x->module) return nullptr;
    const int index = static_cast<int>(static_cast<uint32_t>(in->operand) & 0xffffu);
    if (index >= d->numused) return nullptr;
    dval* c = static_cast<dval*>(d->data) + index;
    return is_pointer(c) ? nullptr : c;
}

// A string with a value, not generic.
inline bool is_text_cell(const dval* c) {
    return (c->tag & (DVAL_TAG_BT | DVAL_TAG_GENERIC | DVAL_TAG_INIT | DVAL_TAG_ABSP)) ==
               ((static_cast<uint32_t>(BT_STRING) << DVAL_BT_SHIFT) | DVAL_TAG_INIT | DVAL_TAG_ABSP) &&
           dval_get_ptr(c) != nullptr;
}

// Whether two string cells (is_text_cell) hold the same characters, by length and text (one string
// named twice is rare enough to be compared as two).
[[gnu::always_inline]] inline bool text_cells_equal(const dval* a, const dval* b) {
    return tabl_same_text(static_cast<const dstr*>(dval_get_ptr(a)), static_cast<const dstr*>(dval_get_ptr(b)));
}

// Whether two cells are both strings with a value (is_text_cell), their tags tested together.
[[gnu::always_inline]] inline bool both_text_cells(const dval* a, const dval* b) {
    constexpr uint32_t mask = DVAL_TAG_BT | DVAL_TAG_GENERIC | DVAL_TAG_INIT | DVAL_TAG_ABSP;
    constexpr uint32_t text = (static_cast<uint32_t>(BT_STRING) << DVAL_BT_SHIFT) | DVAL_TAG_INIT | DVAL_TAG_ABSP;
    return (((a->tag & mask) ^ text) | ((b->tag & mask) ^ text)) == 0 && dval_get_ptr(a) != nullptr &&
           dval_get_ptr(b) != nullptr;
}

// Whether two cells are both pointers (is_pointer), their tags tested together.
[[gnu::always_inline]] inline bool both_pointers(const dval* a, const dval* b) {
    constexpr uint32_t mask = DVAL_TAG_BT | DVAL_TAG_GENERIC;
    constexpr uint32_t ptr = static_cast<uint32_t>(BT_POINTER) << DVAL_BT_SHIFT;
    return (((a->tag ^ ptr) | (b->tag ^ ptr)) & mask) == 0;
}

// The cell a pointer on the stack top (slot sp - 1 of cells) designates, as the operand routines
// follow it: a relative pointer to a slot in use, or an absolute one that was not invalidated.
// None for any other (the operand routines then report or follow it).
[[gnu::always_inline]] inline dval* pointed_key(dval* cells, int sp, const dval* p) {
    if (dval_has_relp(p)) {
        const int64_t target = static_cast<int64_t>(sp - 1) + dval_get_payload(p);
        return target >= 0 && target < sp ? cells + target : nullptr;
    }
    if (dval_has_absp(p)) return static_cast<dval*>(dval_get_ptr(p));
    return nullptr;
}

// A copy made for the stack (PUSH, CPUSH) that holds a value of its own: the stack's, which POP
// frees as it frees a call's result, rather than leaving it to the function's return.
inline void mark_owned(dval* c) {
    if ((c->tag & (DVAL_TAG_INIT | DVAL_TAG_ABSP)) == (DVAL_TAG_INIT | DVAL_TAG_ABSP) && dval_get_ptr(c) != nullptr)
        c->tag = (c->tag & ~EXEC_TAG_SHARED) | EXEC_TAG_STACK_OWNS;
}

__attribute__((always_inline)) inline int op_push(xcon* x, const inst* in) {
    if (const dval* k = module_data_cell(x, in); k != nullptr && is_text_cell(k)) {
        // A string constant: its copy made for the stack at once, as dval_copy makes it.
        const MTXID m = context_mtx(x);
        if (m == MTXID_BAD) return 0;
        dstr* s = dstr_dup(m, static_cast<const dstr*>(dval_get_ptr(k)));
        if (s == nullptr) return fail_msg(2, __LINE__, 4310);
        dval c = make_cell(BT_STRING, k->tag & DVAL_TAG_FLAGS, m, 0);
        dval_set_ptr(&c, s);
        if (!push(x, c)) {
            dstr_free(m, s);
            return 0;
        }
        return 1;
    }
    opdesc od;
    const dval* src = exec_operand_cell(x, in, 1, 0, &od);
    if (src == nullptr) return 0;
    dval copy;
    const int bt = dval_get_basetype(src);
    if (EXEC_LIKELY(bt <= BT_FLOAT && bt >= BT_INTEGER)) {
        exec_cell_copy(&copy, src);
    } else {
        const MTXID m = context_mtx(x);
        if (m == MTXID_BAD) return 0;
        copy = dval{};
        if (!dval_copy(m, src, &copy)) return 0;
        mark_owned(&copy);
    }
    if (!push(x, copy)) return 0;
    return 1;
}

// The borrowed constants in slots [g_borrow_low, sp) of x's stack made copies of the context of
// the function whose slot holds them (x's, or a caller's for the arguments of a call run in the
// loop), as the PUSH without a borrow would have made them: before any code but the loop's own
// forms sees the stack, a borrowed cell becomes a value the stack owns. 0 when memory fails (4310
// stacked); with `lenient`, a cell that cannot be copied is left without a value instead (an
// aborted call's stack, which nothing reads any more).
[[gnu::noinline]] int exec_unborrow(xcon* x, int sp, bool lenient) {
    const int low = g_borrow_low;
    g_borrow_low = INT32_MAX;
    if (low >= sp) return 1;
    dval* cells = static_cast<dval*>(x->sseg->data);
    for (int i = low < 0 ? 0 : low; i < sp; ++i) {
        dval* c = cells + i;
        if (!exec_is_borrowed(c) || dval_get_ptr(c) == nullptr) continue;
        xcon* owner = x;
        while (owner->caller != nullptr && i < exec_stack_floor(owner)) owner = owner->caller;
        const MTXID m = context_mtx(owner);
        dstr* d = m != MTXID_BAD ? dstr_dup(m, static_cast<const dstr*>(dval_get_ptr(c))) : nullptr;
        if (d == nullptr) {
            if (!lenient) {
                g_borrow_low = i;
                return fail_msg(2, __LINE__, 4310);
            }
            exec_cell_set(c, static_cast<uint32_t>(BT_STRING) << DVAL_BT_SHIFT, MTXID_BAD, 0);
            continue;
        }
        c->owner = m;
        dval_set_ptr(c, d);
    }
    return 1;
}

// A pointer cell designating the operand's cell, for a push onto the stack.
dval pointer_to(xcon* x, const opdesc& od) {
    if (od.loc == OL_STACK && od.stkref != -1) {
        const int target = exec_stkref_index(od.stkref);
        const int slot = x->sseg->numused;
        return make_cell(BT_POINTER, DVAL_TAG_INIT | DVAL_TAG_RELP, MTXID_BAD, static_cast<int64_t>(target - slot));
    }
    if (od.loc == OL_SEGMENT) {
        return make_cell(BT_POINTER, DVAL_TAG_INIT | DVAL_TAG_SINX, od.module, static_cast<int64_t>(od.index));
    }
    dval c = make_cell(BT_POINTER, DVAL_TAG_INIT | DVAL_TAG_ABSP, MTXID_BAD, 0);
    dval_set_ptr(&c, od.dval);
    return c;
}

// A frame slot without modifiers holding a pointer (an argument passed by reference, as IPUSH
// passes strings and tables): the cell it designates, followed as the full resolution follows it,
// when that is a slot in use (a relative pointer) or a cell at an address (an absolute one, not
// invalidated) holding no pointer itself, and has a value unless `write`. False when the operand is
// not such (the full resolution then runs, and reports).
inline bool frame_pointer_operand(opdesc* od, xcon* x, const inst* in, int write) {
    if (((in->word >> 8) & 0xffu) != 0x30u || x->framebase == -1) return false;
    oseg* seg = x->sseg;
    const uint32_t ref = static_cast<uint32_t>(x->framebase) + static_cast<uint32_t>(in->operand);
    const int index = static_cast<int>(ref & 0xffffu);
    if ((ref >> 16) != static_cast<uint32_t>(OSID_DVAL) || index >= seg->numused) return false;
    dval* cells = static_cast<dval*>(seg->data);
    const dval* p = cells + index;
    if (!is_pointer(p) || dval_has_sinx(p)) return false;
    dval* t;
    int32_t stkref = -1;
    if (dval_has_relp(p)) {
        const int64_t target = static_cast<int64_t>(index) + dval_get_payload(p);
        if (target < 0 || target >= seg->numused) return false;
        t = cells + target;
        stkref = exec_stkref_of(static_cast<int>(target));
    } else if (dval_has_absp(p)) {
        t = static_cast<dval*>(dval_get_ptr(p));
        if (t == nullptr) return false;
    } else {
        return false;
    }
    if (is_pointer(t) || (!write && !dval_has_init(t))) return false;
    od->loc = stkref != -1 ? OL_STACK : OL_ABSOLUTE;
    od->dval = t;
    od->module = -1;
    od->index = -1;
    od->stkref = stkref;
    return true;
}

__attribute__((always_inline)) inline int op_ipush(xcon* x, const inst* in, int write) {
    int32_t ref;
    if (const dval* q = exec_operand_quick(x, in, write, &ref)) {
        const int qbt = dval_get_basetype(q);
        if (!((qbt >= BT_STRING && qbt <= BT_COMP) || qbt == BT_BINARY)) {
            dval qc;
            exec_cell_copy(&qc, q);
            if (!push(x, qc)) return 0;
                    return 1;
        }
    }
    opdesc od;
    if (!frame_pointer_operand(&od, x, in, write) && !exec_inst_operand_fast(&od, x, in, 1, write)) return 0;
    const int bt = dval_get_basetype(od.dval);
    dval c;
    if ((bt >= BT_STRING && bt <= BT_COMP) || bt == BT_BINARY) c = pointer_to(x, od);
    else exec_cell_copy(&c, od.dval);
    if (!push(x, c)) return 0;
    return 1;
}

__attribute__((always_inline)) inline int op_apush(xcon* x, const inst* in, bool saved) {
    opdesc od;
    if (!exec_inst_operand_fast(&od, x, in, 1, 1)) return 0;
    const dval c = pointer_to(x, od);
    if (!push(x, c)) return 0;
    if (saved && dval_has_absp(&c)) g_saved.push_back({x->stack, exec_stkref_of(x->sseg->numused - 1)});
    return 1;
}

int op_fpush(xcon* x, const inst* in, bool from_stack) {
    int32_t n;
    if (from_stack) {
        opdesc cnt;
        if (!exec_stack_operand(&cnt, x, 0, 1, 0)) return 0;
        if (dval_get_basetype(cnt.dval) != BT_INTEGER) return fail_text(__LINE__, "cell count in LPUSH is no integer");
        n = dval_get_ival(cnt.dval);
        if (n < 0) return fail_text(__LINE__, "negative cell count in LPUSH");
    } else {
        n = inst_word_count(in->word) + 1;
    }
    // The cells of the running module's own data (a function's local prototypes, pushed at every
    // call) are found without the full resolution once the segment is at hand.
    const dval* src = module_data_cell(x, in);
    if (src == nullptr && x->dvals == nullptr && x->caller != nullptr && x->caller->dvals != nullptr &&
        x->caller->dvals_module == x->module) {
        // A callee in its caller's module (its locals pushed as it starts): the caller's data
        // segment, found before, is its own.
        x->dvals = x->caller->dvals;
        x->dvals_module = x->module;
        src = module_data_cell(x, in);
    }
    if (src != nullptr) {
        const int first = static_cast<int>(static_cast<uint32_t>(in->operand) & 0xffffu);
        if (static_cast<int64_t>(first) + n > x->dvals->numused)
            return fail_text(__LINE__, "cell count reaches beyond the end of the segment");
    } else {
        opdesc od;
        if (!exec_inst_operand(&od, x, in, 1, 1)) return 0;
        if (od.loc != OL_SEGMENT) return fail_text(__LINE__, "cells to push are not in a segment");
        omgr_sinf* si =
            omgr_get_segment(x->objset, od.module, static_cast<int>(static_cast<uint32_t>(od.index) >> 16));
        if (si == nullptr || si->seg == nullptr) return 0;
        const int first = exec_stkref_index(od.index);
        if (static_cast<int64_t>(first) + n > si->seg->numused)
            return fail_text(__LINE__, "cell count reaches beyond the end of the segment");
        src = od.dval;
    }
    if (n == 0) return 1;
    const MTXID m = context_mtx(x);
    if (m == MTXID_BAD) return 0;
    for (int32_t i = 0; i < n; ++i) {
        dval c = src[i];
        c.owner = m;
        c.tag &= ~(EXEC_TAG_STACK_OWNS | EXEC_TAG_SHARED);
        if (dval_has_init(&c) && dval_has_absp(&c) && dval_get_ptr(&c) != nullptr) {
            const int bt = dval_raw_basetype(&c);
            if (bt == BT_STRING && !dval_is_generic(&c)) {
                dstr* s = dstr_dup(m, static_cast<const dstr*>(dval_get_ptr(&c)));
                if (s == nullptr) return fail_msg(2, __LINE__, 4310);
                dval_set_ptr(&c, s);
            } else if (bt == BT_BINARY && !dval_is_generic(&c)) {
                // A copy of its own too: the stack drops byte strings as it drops strings.
                dval copy{};
                if (!dval_copy(m, &src[i], &copy)) return 0;
                dval_set_ptr(&c, dval_get_ptr(&copy));
            } else {
                // Shared with the module's cell: not the stack's to free.
                c.tag |= EXEC_TAG_SHARED;
            }
        }
        if (!push(x, c)) return 0;
    }
    return 1;
}

int op_cpush(xcon* x, const inst* in) {
    opdesc od;
    if (!exec_inst_operand(&od, x, in, 1, 0)) return 0;
    const MTXID m = context_mtx(x);
    if (m == MTXID_BAD) return 0;
    dval copy{};
    if (!dval_copy(m, od.dval, &copy)) return 0;
    if (dval_get_basetype(&copy) == BT_COMP && dval_has_absp(&copy) && dval_get_ptr(&copy) != nullptr) {
        auto* cells = static_cast<dval*>(dval_get_ptr(&copy));
        const int32_t n = dval_get_ival(&cells[0]);
        if (!push(x, make_cell(BT_COMP, DVAL_TAG_INIT | DVAL_TAG_RELP, m, 1))) return 0;
        for (int32_t i = 0; i < n; ++i)
            if (!push(x, cells[i])) return 0;
        // The member values now belong to the pushed cells; only the array goes.
        mtx_free(copy.owner != MTXID_BAD ? copy.owner : m, cells);
    } else {
        mark_owned(&copy);
        if (!push(x, copy)) return 0;
    }
    return 1;
}

int op_spush(xcon* x, const inst* in) {
    const int32_t n = in->operand;
    if (n < 0) return fail_text(__LINE__, "negative cell count in SPUSH");
    const dval v = make_cell(BT_VOID, 0, MTXID_BAD, 0);
    for (int32_t i = 0; i < n; ++i)
        if (!push(x, v)) return 0;
    return 1;
}

int op_mkcomp(xcon* x, const inst* in) {
    const int32_t n = in->operand;
    if (n < 0 || n >= 9999) return fail_text(__LINE__, "composite size out of range");
    if (n == 0) return fail_text(__LINE__, "composite without its count cell");
    if (!need_depth(x, n + 1)) return 0;
    const MTXID m = context_mtx(x);
    if (m == MTXID_BAD) return 0;
    oseg* seg = x->sseg;
    auto* cells = static_cast<dval*>(seg->data);
    const int used = seg->numused;
    if (inst_word_count(in->word) == 1) {
        const int header = used - (n - 1) - 2;
        cells[header] = make_cell(BT_COMP, DVAL_TAG_INIT | DVAL_TAG_RELP, m, 1);
        cells[header + 1] = int_cell(BT_INTEGER, n);
    } else {
        auto* body = static_cast<dval*>(mtx_alloc(m, static_cast<size_t>(n) * sizeof(dval)));
        if (body == nullptr) return fail_msg(2, __LINE__, 4310);
        body[0] = int_cell(BT_INTEGER, n);
        for (int32_t i = 1; i < n; ++i) body[i] = cells[used - (n - 1) + (i - 1)];
        seg->numused = used - (n + 1);
        dval c = make_cell(BT_COMP, DVAL_TAG_INIT | DVAL_TAG_ABSP, m, 0);
        dval_set_ptr(&c, body);
        if (!push(x, c)) return 0;
    }
    return 1;
}

// ---- arithmetic -------------------------------------------------------------------------------
__attribute__((always_inline)) inline int op_incdec(xcon* x, const inst* in, int sign, bool pushes) {
    opdesc od;
    dval* c = exec_operand_cell(x, in, 1, 1, &od);
    if (c == nullptr) return 0;
    const int bt = dval_get_basetype(c);
    const int amount = inst_word_count(in->word);
    if (EXEC_LIKELY(bt == BT_INTEGER || is_int_class(bt))) {
        const uint32_t v = dval_get_word(c);
        const uint32_t r = sign > 0 ? v + static_cast<uint32_t>(amount) : v - static_cast<uint32_t>(amount);
        dval_set_word(c, r);
    } else {
        if (bt != BT_FLOAT) return type_fault(__LINE__, "operand of an increment is no number");
        const double v = static_cast<double>(dval_get_fval(c)) + sign * static_cast<double>(amount);
        dval_set_fval(c, static_cast<float>(v));
    }
    if (pushes) {
        dval pc;
        exec_cell_copy(&pc, c);
        if (!push(x, pc)) return 0;
    }
    return 1;
}

__attribute__((always_inline)) inline int op_unary(xcon* x, const inst* in, int family) {
    opdesc od;
    if (!exec_inst_operand_fast(&od, x, in, 1, 0)) return 0;
    const dval* c = od.dval;
    const int bt = dval_get_basetype(c);
    dval r;
    if (family == OPC_NOT) {
        if (bt != BT_BOOLEAN) return type_fault(__LINE__, "operand of NOT is no boolean");
        r = bool_cell(dval_get_ival(c) == 0);
    } else if (family == OPC_CMPL) {
        if (!is_int_class(bt)) return type_fault(__LINE__, "operand of a complement is no integer");
        r = int_cell(bt, static_cast<int32_t>(~dval_get_word(c)));
    } else if (bt == BT_FLOAT) {
        r = float_cell(-dval_get_fval(c));
    } else {
        if (!is_int_class(bt)) return type_fault(__LINE__, "operand of a negation is no number");
        r = int_cell(bt, static_cast<int32_t>(0u - dval_get_word(c)));
    }
    if (!push(x, r)) return 0;
    return 1;
}

bool swaps(int family) { return family == OPC_SUB || family == OPC_DIV || family == OPC_MOD; }

// The slot an operand fetch popped (a `$0` operand), given the count before it; -1 when none. Its
// cell stays readable until something is pushed, and is dropped (exec_drop_text) once used.
inline int popped_slot(const xcon* x, int before) { return x->sseg->numused < before ? before - 1 : -1; }
inline void drop_popped(xcon* x, int slot) {
    if (slot >= 0) exec_drop_text(static_cast<dval*>(x->sseg->data) + slot);
}
// Writes c over the top, dropping a string the top held (c never shares it: it is a new value).
inline void replace_top_dropping(xcon* x, const dval& c) {
    exec_drop_text(top_cell(x));
    replace_top(x, c);
}

int arith_apply(xcon* x, const inst* in, int family, const dval* r);

__attribute__((always_inline)) inline int op_arith(xcon* x, const inst* in, int family) {
    opdesc ro;
    const dval* r = exec_operand_cell(x, in, 1, 0, &ro);
    if (r == nullptr) return 0;
    return arith_apply(x, in, family, r);
}

// The arithmetic of the top with a fetched right operand.
int arith_apply(xcon* x, const inst* in, int family, const dval* r) {
    opdesc lo;
    const dval* l = top_value(x, &lo);
    if (l == nullptr) return 0;
    if (swaps(family) && inst_word_count(in->word) == 1) std::swap(l, r);
    const int lbt = dval_get_basetype(l);
    const int rbt = dval_get_basetype(r);
    dval res;
    if (EXEC_LIKELY(is_int_class(lbt))) {
        if (!is_int_class(rbt)) return type_fault(__LINE__, "operands of an arithmetic instruction differ in type");
        const uint32_t a = dval_get_word(l);
        const uint32_t b = dval_get_word(r);
        uint32_t v = 0;
        switch (family) {
            case OPC_ADD:
            case OPC_NPADD: v = a + b; break;
            case OPC_SUB: v = a - b; break;
            case OPC_MUL: v = a * b; break;
            case OPC_DIV:
            case OPC_MOD: {
                const auto sa = static_cast<int32_t>(a);
                const auto sb = static_cast<int32_t>(b);
                if (sb == 0 || (sa == INT32_MIN && sb == -1)) return fail_text(__LINE__, "division by zero");
                v = static_cast<uint32_t>(family == OPC_DIV ? sa / sb : sa % sb);
                break;
            }
            case OPC_AND: v = a & b; break;
            case OPC_OR: v = a | b; break;
            case OPC_XOR: v = a ^ b; break;
            default: VRK_ASSERT_FAIL_AT(kSrc);
        }
        res = int_cell(lbt, static_cast<int32_t>(v));
    } else {
        if (lbt != BT_FLOAT || rbt != BT_FLOAT)
            return type_fault(__LINE__, "operands of an arithmetic instruction differ in type");
        const double a = dval_get_fval(l);
        const double b = dval_get_fval(r);
        double v = 0;
        switch (family) {
            case OPC_ADD:
            case OPC_NPADD: v = a + b; break;
            case OPC_SUB: v = a - b; break;
            case OPC_MUL: v = a * b; break;
            case OPC_DIV: v = a / b; break;
            default: return type_fault(__LINE__, "float operands of an integer operation");
        }
        res = float_cell(static_cast<float>(v));
    }
    if (family == OPC_NPADD) {
        if (!push(x, res)) return 0;
    } else {
        replace_top(x, res);
    }
    return 1;
}

const char* string_text(const dval* c) {
    const auto* s = static_cast<const dstr*>(dval_get_ptr(c));
    return s != nullptr ? dstr_text(s) : "";
}
size_t string_length(const dval* c) {
    const auto* s = static_cast<const dstr*>(dval_get_ptr(c));
    return s != nullptr ? static_cast<size_t>(dstr_length(s)) : 0;
}

// A string of the stack's own on the top (a value made for the stack: a result, a PUSH, a cast; not
// a pointer to a variable) takes the other text in place, behind it or, with the order flag, in
// front of it: its block grows only when the text does not fit, and no new string is made for the
// result. A top that shares its block with the other side, or that no context holds, is left to
// the general join. False when nothing was done.
bool join_in_place(xcon* x, dval* top, const dval* other, bool in_front) {
    constexpr uint32_t kShape = DVAL_TAG_BT | DVAL_TAG_GENERIC | DVAL_TAG_INIT | DVAL_TAG_ABSP;
    if (top != top_cell(x) ||
        (top->tag & kShape) != ((static_cast<uint32_t>(BT_STRING) << DVAL_BT_SHIFT) | DVAL_TAG_INIT | DVAL_TAG_ABSP))
        return false;
    auto* s = static_cast<dstr*>(dval_get_ptr(top));
    const MTXID owner = dval_get_mtx(top);
    const auto* o = static_cast<const dstr*>(dval_get_ptr(other));
    if (s == nullptr || owner == MTXID_BAD || o == s) return false;
    const size_t ol = o != nullptr ? static_cast<size_t>(dstr_length(o)) : 0;
    if (ol == 0) return true;
    const size_t tl = static_cast<size_t>(dstr_length(s));
    dstr* g = dstr_reserve(owner, s, tl + ol + 1);
    if (g == nullptr) return false;  // the general join reports it
    char* t = dstr_text(g);
    if (in_front) {
        std::memmove(t + ol, t, tl + 1);
        std::memcpy(t, dstr_text(o), ol);
    } else {
        std::memcpy(t + tl, dstr_text(o), ol);
        t[tl + ol] = '\0';
    }
    g->length = static_cast<uint32_t>(tl + ol + 1);
    dstr_touch(g);
    dval_set_ptr(top, g);
    return true;
}

int op_concat(xcon* x, const inst* in) {
    opdesc ro;
    const int before = x->sseg->numused;
    if (((in->word >> 8) & 0xffu) == 0x20u && in->operand == 0 && before - exec_stack_floor(x) >= 2 &&
        !is_pointer(top_cell(x)) && dval_has_init(top_cell(x))) {
        // `$0`: the top itself, taken off the stack; its cell stays readable until dropped.
        ro.dval = top_cell(x);
        x->sseg->numused = before - 1;
    } else if (!exec_inst_operand(&ro, x, in, 1, 0)) {
        return 0;
    }
    const int popped = popped_slot(x, before);
    opdesc lo;
    if (!top_operand(&lo, x)) return 0;
    const dval* l = lo.dval;
    const dval* r = ro.dval;
    if (inst_word_count(in->word) == 1) std::swap(l, r);
    if (dval_get_basetype(l) != BT_STRING || dval_get_basetype(r) != BT_STRING)
        return type_fault(__LINE__, "operands of CONCAT are no strings");
    if (join_in_place(x, lo.dval, ro.dval, l != lo.dval)) {
        drop_popped(x, popped);
        return 1;
    }
    const MTXID m = context_mtx(x);
    if (m == MTXID_BAD) return 0;
    const size_t ll = string_length(l);
    const size_t rl = string_length(r);
    dstr* s = dstr_create(m, nullptr, ll + rl);
    if (s == nullptr) return fail_msg(2, __LINE__, 4310);
    if (ll > 0) s = dstr_append(m, s, string_text(l), ll);
    if (s != nullptr && rl > 0) s = dstr_append(m, s, string_text(r), rl);
    if (s == nullptr) return fail_msg(2, __LINE__, 4310);
    dval c = make_cell(BT_STRING, DVAL_TAG_INIT | DVAL_TAG_ABSP, m, 0);
    dval_set_ptr(&c, s);
    replace_top_dropping(x, c);
    drop_popped(x, popped);
    return 1;
}

int op_match(xcon* x, const inst* in) {
    opdesc ro;
    const int before = x->sseg->numused;
    if (!exec_inst_operand(&ro, x, in, 1, 0)) return 0;
    const int popped = popped_slot(x, before);
    opdesc lo;
    if (!top_operand(&lo, x)) return 0;
    const dval* text = lo.dval;
    const dval* pattern = ro.dval;
    if (inst_word_count(in->word) == 1) std::swap(text, pattern);
    if (dval_get_basetype(text) != BT_STRING || dval_get_basetype(pattern) != BT_STRING)
        return type_fault(__LINE__, "operands of MATCH are no strings");
    const int r = dstr_match(string_text(pattern), string_text(text));
    replace_top_dropping(x, bool_cell(r != 0));
    drop_popped(x, popped);
    return 1;
}

__attribute__((always_inline)) inline int op_compare(xcon* x, const inst* in, int family) {
    opdesc ro;
    const int before = x->sseg->numused;
    const dval* r = nullptr;
    if (((in->word >> 8) & 0xffu) == 0x20u && in->operand == 0 && before - exec_stack_floor(x) >= 2) {
        // `$0`: the top (a value pushed by reference followed), taken off the stack; its cell stays
        // readable until dropped.
        dval* t = top_cell(x);
        const dval* q = is_pointer(t) ? pointed_key(static_cast<dval*>(x->sseg->data), before, t) : t;
        if (q != nullptr && !is_pointer(q) && dval_has_init(q)) {
            r = q;
            x->sseg->numused = before - 1;
        }
    }
    if (r == nullptr) r = exec_operand_cell(x, in, 1, 0, &ro);
    if (r == nullptr) return 0;
    const int popped = popped_slot(x, before);
    opdesc lo;
    // (a value pushed by reference, a string variable's or element's, is followed at once)
    if (!top_operand(&lo, x)) return 0;
    const dval* l = lo.dval;
    if (inst_word_count(in->word) == 1) std::swap(l, r);
    int c;
    if (EXEC_LIKELY(dval_raw_basetype(l) == BT_INTEGER && dval_raw_basetype(r) == BT_INTEGER &&
                    !dval_is_generic(l) && !dval_is_generic(r))) {
        const int32_t a = dval_get_ival(l);
        const int32_t b = dval_get_ival(r);
        c = a < b ? -1 : a == b ? 0 : 1;
    } else if ((family == OPC_EQUAL || family == OPC_NEQ) && is_text_cell(l) && is_text_cell(r)) {
        // Equality of two strings: only whether they differ counts.
        c = tabl_same_text(static_cast<const dstr*>(dval_get_ptr(l)), static_cast<const dstr*>(dval_get_ptr(r))) ? 0 : 1;
    } else {
        if (dval_get_basetype(l) != dval_get_basetype(r))
            return type_fault(__LINE__, "operands of a comparison differ in type");
        c = dval_compare(l, r);
    }
    bool v = false;
    switch (family) {
        case OPC_LESS: v = c == -1; break;
        case OPC_GTR: v = c == 1; break;
        case OPC_LEQ: v = c == -1 || c == 0; break;
        case OPC_GEQ: v = c == 1 || c == 0; break;
        case OPC_EQUAL: v = c == 0; break;
        default: v = c != 0; break;
    }
    replace_top_dropping(x, bool_cell(v));
    drop_popped(x, popped);
    return 1;
}

int op_init(xcon* x, const inst* in) {
    opdesc od;
    if (!exec_inst_operand(&od, x, in, 1, 1)) return 0;
    if (!push(x, bool_cell(dval_has_init(od.dval)))) return 0;
    return 1;
}

// The top assigned to the resolved target, as ASSIGN and PASSIGN do once their operand is
// resolved (an index it took popped): a scalar copied, a string or other object the stack owns
// (the top itself, popped by PASSIGN) handed over, any other copied into the target's own.
int assign_top(xcon* x, const opdesc* to, bool passign) {
    opdesc so;
    if (!top_operand(&so, x)) return 0;
    dval* t = to->dval;
    dval* s = so.dval;
    const int tbt = dval_get_basetype(t);
    if (tbt != dval_get_basetype(s) && tbt != BT_GENERIC) return fail_msg(2, __LINE__, 4309);
    oseg* seg = x->sseg;
    const int32_t topref = exec_stkref_of(seg->numused - 1);
    const bool same = t == s || (to->loc == OL_STACK && so.loc == OL_STACK && to->stkref == so.stkref);
    if (!same) {
        if (EXEC_LIKELY(tbt >= BT_INTEGER && tbt <= BT_FLOAT)) {
            exec_cell_copy(t, s);
        } else {
            const bool from_top = passign && so.loc == OL_STACK && so.stkref == topref;
            if (!dval_assign(t, s, from_top ? 0 : 1)) return 0;
        }
    }
    if (passign) seg->numused -= 1;
    return 1;
}

// The longest string (its length word) of the stack's own that an assignment to a variable copies
// rather than takes: below it a copy into the variable's block costs less than freeing that block.
constexpr uint32_t kAssignCopyMax = 256;

// The n bytes of one string's text (its NUL counted) copied into another's block that has room for
// them: up to eight as one word (every string's block has room for eight: see dstr::capacity),
// the short texts of keys and values in two overlapping moves, without a call.
[[gnu::always_inline]] inline void copy_chars(char* to, const char* from, uint32_t n) {
    if (n <= 8) {
        uint64_t w;
        std::memcpy(&w, from, 8);
        std::memcpy(to, &w, 8);
    } else if (n <= 16) {
        dstr_copy_short(to, from, n);
    } else {
        std::memcpy(to, from, n);
    }
}

// The characters of a string copied into a string element's own block, as the assignment copies
// them, when the element has a value and its block has room for them; false when not (nothing
// changed). A string is never copied into its own block.
[[gnu::always_inline]] inline bool copy_text_into(dval* e, const dstr* from) {
    if (!is_text_cell(e)) return false;
    auto* d = static_cast<dstr*>(dval_get_ptr(e));
    if (from == d || from->length > d->capacity) return false;
    copy_chars(dstr_text(d), dstr_text(from), from->length);
    d->length = from->length;
    d->hash = from->hash;
    e->tag = (e->tag & ~DVAL_TAG_FLAGS) | DVAL_TAG_INIT | DVAL_TAG_ABSP;
    return true;
}

// The string on the top of the n cells, or the one a pointer there designates; nullptr for
// anything else.
[[gnu::always_inline]] inline const dval* top_text(dval* cells, int n) {
    const dval* top = cells + (n - 1);
    const dval* src = is_pointer(top) ? pointed_key(cells, n, top) : top;
    return src != nullptr && is_text_cell(src) ? src : nullptr;
}

// A string on the top, or one a pointer on the top designates, stored into a string element that
// has a value, as the assignment stores it: the characters written into the element's own block
// when they fit (nothing is allocated, and no block of the table's context is looked for); a string
// the top owns is then dropped. False when that does not apply (nothing changed).
inline bool store_text_in_place(xcon* x, dval* e) {
    oseg* seg = x->sseg;
    const int n = seg->numused;
    if (n <= exec_stack_floor(x)) return false;
    dval* cells = static_cast<dval*>(seg->data);
    dval* top = cells + (n - 1);
    const dval* src = top_text(cells, n);
    if (src == nullptr || src == e || !copy_text_into(e, static_cast<const dstr*>(dval_get_ptr(src))))
        return false;
    exec_drop_text(top);
    seg->numused = n - 1;
    return true;
}

// A string on the top (a constant, one the top owns, or one a pointer there designates) assigned to
// a string variable that has a value, as the assignment copies it: the characters written into the
// variable's own block when they fit, and a string the top owns dropped when PASSIGN pops it. False
// when that does not apply (nothing changed): a long string the top owns is handed over whole by
// the family's way rather than copied. A frame cell that holds a borrowed constant (a slot above
// the locals that a PUSH filled) is the module's string: never written into.
[[gnu::always_inline]] inline bool exec_assign_text(dval* cells, int sp, dval* t, bool passign) {
    if (t->owner == MTXID_BAD) return false;
    dval* top = cells + (sp - 1);
    const dval* from = top;
    if (is_pointer(top)) {
        from = pointed_key(cells, sp, top);
        if (from == nullptr) return false;
    } else if (!exec_is_borrowed(top) && passign && is_text_cell(top) &&
               static_cast<const dstr*>(dval_get_ptr(top))->length > kAssignCopyMax) {
        return false;
    }
    if (from == t || !is_text_cell(from) || !copy_text_into(t, static_cast<const dstr*>(dval_get_ptr(from))))
        return false;
    if (passign) exec_drop_text(top);
    return true;
}

// PASSIGN of the top into an element found for it (its index gone): assign_top, out of line for
// the forms that found the element.
[[gnu::noinline]] int passign_elem(xcon* x, dval* e) {
    if (store_text_in_place(x, e)) return 1;
    const opdesc to{OL_ABSOLUTE, e, -1, -1, -1};
    return assign_top(x, &to, true);
}

__attribute__((always_inline)) inline int op_assign(xcon* x, const inst* in, bool passign) {
    {
        // A scalar from an initialised top slot into a plain frame cell of the same type.
        int32_t tref;
        dval* t = exec_operand_quick(x, in, 1, &tref);
        oseg* seg = x->sseg;
        if (t != nullptr && tref >= 0 && EXEC_LIKELY(seg->numused > exec_stack_floor(x))) {
            dval* s = static_cast<dval*>(seg->data) + (seg->numused - 1);
            const uint32_t sbt = s->tag >> DVAL_BT_SHIFT;
            if ((s->tag & (DVAL_TAG_INIT | DVAL_TAG_GENERIC)) == DVAL_TAG_INIT && sbt >= BT_INTEGER &&
                sbt <= BT_FLOAT && (t->tag & (DVAL_TAG_BT | DVAL_TAG_GENERIC)) == (sbt << DVAL_BT_SHIFT)) {
                if (t != s) exec_cell_copy(t, s);
                if (passign) seg->numused -= 1;
                return 1;
            }
            // A string of the stack's own (a result, say) stored into a string variable of the same
            // context: the variable takes the block and lets its old one go, as the move of
            // dval_assign does.
            if (passign && t != s && is_text_cell(s) && (t->tag & (DVAL_TAG_BT | DVAL_TAG_GENERIC | DVAL_TAG_INIT)) ==
                                                          ((uint32_t(BT_STRING) << DVAL_BT_SHIFT) | DVAL_TAG_INIT) &&
                s->owner == t->owner && s->owner != MTXID_BAD) {
                if (void* old = dval_get_ptr(t); old != nullptr && old != dval_get_ptr(s))
                    dstr_free(t->owner, static_cast<dstr*>(old));
                t->tag = (t->tag & ~DVAL_TAG_FLAGS) | DVAL_TAG_INIT | DVAL_TAG_ABSP;
                dval_set_ptr(t, dval_get_ptr(s));
                seg->numused -= 1;
                return 1;
            }
        }
    }
    opdesc to;
    if (!exec_inst_operand_fast(&to, x, in, 1, 1)) return 0;
    return assign_top(x, &to, passign);
}

int op_cast(xcon* x, const inst* in) {
    if (const dval* t = module_data_cell(x, in); t != nullptr && dval_raw_basetype(t) == BT_STRING &&
                                                 !dval_is_generic(t) && x->sseg->numused > exec_stack_floor(x)) {
        dval* top = top_cell(x);
        if ((top->tag & (DVAL_TAG_BT | DVAL_TAG_GENERIC | DVAL_TAG_INIT)) ==
            ((static_cast<uint32_t>(BT_INTEGER) << DVAL_BT_SHIFT) | DVAL_TAG_INIT)) {
            // An integer on the top made a string, as the conversion writes it: its digits go
            // straight into the new string.
            const MTXID m = context_mtx(x);
            if (m == MTXID_BAD) return 0;
            char digits[16];
            const auto r = std::to_chars(digits, digits + sizeof digits, dval_get_ival(top));
            dstr* s = dstr_create(m, digits, static_cast<size_t>(r.ptr - digits));
            if (s == nullptr) return fail_msg(2, __LINE__, 4310);
            dval c = make_cell(BT_STRING, DVAL_TAG_INIT | DVAL_TAG_ABSP, m, 0);
            dval_set_ptr(&c, s);
            replace_top(x, c);
            return 1;
        }
    }
    opdesc tmpl;
    if (!exec_inst_operand(&tmpl, x, in, 1, 1)) return 0;
    opdesc so;
    if (!top_operand(&so, x)) return 0;
    const MTXID m = context_mtx(x);
    if (m == MTXID_BAD) return 0;
    const int32_t topref = exec_stkref_of(x->sseg->numused - 1);
    const bool from_top = so.loc == OL_STACK && so.stkref == topref;
    dval* r = dval_convert(m, so.dval, tmpl.dval, from_top ? 0 : 1);
    if (r == nullptr) return 0;
    // A conversion of the top into a new value (a string read as a number, say) drops the top's
    // string; one that keeps it (the same type, a generic mark) does not.
    dval* top = top_cell(x);
    if (from_top && r != top && dval_get_ptr(r) != dval_get_ptr(top)) exec_drop_text(top);
    replace_top(x, *r);
    return 1;
}

int op_tcast(xcon* x, const inst* in) {
    opdesc tmpl;
    if (!exec_inst_operand(&tmpl, x, in, 1, 1)) return 0;
    if (!need_depth(x, 1)) return 0;
    dval* top = exec_deref(x, top_cell(x));
    if (top == nullptr) return 0;
    dval_set_generic(top, 0);
    const int same = dval_same_shape(top, tmpl.dval);
    dval_set_generic(top, 1);
    if (!same) return fail_msg(2, __LINE__, 5001);
    return 1;
}

int op_2asc(xcon* x, const inst* in) {
    opdesc od;
    if (!exec_inst_operand(&od, x, in, 1, 0)) return 0;
    const MTXID m = context_mtx(x);
    if (m == MTXID_BAD) return 0;
    dstr* s = dval_serialize(m, nullptr, od.dval);
    if (s == nullptr) return 0;
    dval c = make_cell(BT_STRING, DVAL_TAG_INIT | DVAL_TAG_ABSP, m, 0);
    dval_set_ptr(&c, s);
    if (!push(x, c)) return 0;
    return 1;
}

int op_float(xcon* x, const inst* in) {
    opdesc od;
    if (!exec_inst_operand(&od, x, in, 1, 0)) return 0;
    if (dval_get_basetype(od.dval) != BT_FLOAT) return type_fault(__LINE__, "operand of FLOAT is no float");
    const double v = dval_get_fval(od.dval);
    double r = 0;
    switch (inst_word_count(in->word)) {
        case FF_SIN: r = std::sin(v); break;
        case FF_COS: r = std::cos(v); break;
        case FF_TAN: r = std::sin(v) / std::cos(v); break;
        case FF_ASIN: r = std::asin(v); break;
        case FF_ACOS: r = std::acos(v); break;
        case FF_ATAN: r = std::atan(v); break;
        case FF_LOG: r = std::log(v); break;
        case FF_EXP: r = std::exp(v); break;
        case FF_SQRT: r = std::sqrt(v); break;
        case FF_ABS: r = std::fabs(v); break;
        default: return fail_text(__LINE__, "no such float function");
    }
    if (!push(x, float_cell(static_cast<float>(r)))) return 0;
    return 1;
}

// ---- JUMP ---------------------------------------------------------------------------------------
inline const dval* stack_value(xcon* x, int depth) {
    dval* c = static_cast<dval*>(x->sseg->data) + (x->sseg->numused - 1 - depth);
    if (EXEC_UNLIKELY(is_pointer(c))) {
        if (dval_has_relp(c)) return exec_relp_target(x, c);
        return exec_deref(x, c);
    }
    return c;
}

// False when the top is no boolean (reported) or lies outside the stack.
inline bool top_boolean(xcon* x, const dval** out) {
    const dval* t = stack_value(x, 0);
    if (t == nullptr) {
        fail_text(__LINE__, "jump condition outside the value stack");
        return false;
    }
    if (dval_get_basetype(t) != BT_BOOLEAN) {
        type_fault(__LINE__, "jump condition is no boolean");
        return false;
    }
    *out = t;
    return true;
}

__attribute__((always_inline)) inline // Returns the next instruction, or null after a failure.
const inst* op_jump(xcon* x, const inst* in) {
    if (inst_word_mode(in->word) != AMT_RELATIVE) {
        fail_text(__LINE__, "jump without a relative operand");
        return nullptr;
    }
    oseg* seg = x->sseg;
    bool jump = false;
    const int cond = inst_word_count(in->word);
    if (EXEC_LIKELY((cond == JC_TRUE || cond == JC_FALSE) && seg->numused > exec_stack_floor(x))) {
        // A plain boolean on the top: taken and popped.
        const dval* t = static_cast<dval*>(seg->data) + (seg->numused - 1);
        if (EXEC_LIKELY((t->tag & (DVAL_TAG_BT | DVAL_TAG_GENERIC | DVAL_TAG_INIT)) ==
                        ((static_cast<uint32_t>(BT_BOOLEAN) << DVAL_BT_SHIFT) | DVAL_TAG_INIT))) {
            seg->numused -= 1;
            jump = (dval_get_word(t) != 0) == (cond == JC_TRUE);
            goto decided;
        }
    }
    switch (cond) {
        case JC_ALWAYS: jump = true; break;
        case JC_TRUE:
        case JC_FALSE:
        case JC_TRUE_KEEP:
        case JC_FALSE_KEEP: {
            if (!need_depth(x, 1)) return nullptr;
            const dval* t;
            if (!top_boolean(x, &t)) return nullptr;
            const bool v = dval_get_ival(t) != 0;
            jump = (cond == JC_TRUE || cond == JC_TRUE_KEEP) ? v : !v;
            if (cond <= JC_FALSE || !jump) seg->numused -= 1;
            break;
        }
        case JC_EQ:
        case JC_NE: {
            if (!need_depth(x, 2)) return nullptr;
            const dval* a = stack_value(x, 0);
            const dval* b = stack_value(x, 1);
            if (a == nullptr || b == nullptr) {
                fail_text(__LINE__, "jump operand outside the value stack");
                return nullptr;
            }
            const int c = dval_compare(a, b);
            jump = cond == JC_EQ ? c == 0 : c != 0;
            seg->numused -= 1;
            exec_drop_text(static_cast<dval*>(seg->data) + seg->numused);
            break;
        }
        case JC_LOOP: {
            if (!need_depth(x, 3)) return nullptr;
            const dval* counter = stack_value(x, 0);
            const dval* step = stack_value(x, 1);
            const dval* limit = stack_value(x, 2);
            if (counter == nullptr || step == nullptr || limit == nullptr) {
                fail_text(__LINE__, "loop operand outside the value stack");
                return nullptr;
            }
            bool positive;
            if (dval_get_basetype(step) == BT_FLOAT) positive = dval_get_fval(step) > 0.0f;
            else positive = dval_get_ival(step) >= 1;
            int c;
            if (dval_raw_basetype(counter) == BT_INTEGER && dval_raw_basetype(limit) == BT_INTEGER) {
                const int32_t a = dval_get_ival(counter);
                const int32_t b = dval_get_ival(limit);
                c = a < b ? -1 : a == b ? 0 : 1;
            } else {
                c = dval_compare(counter, limit);
            }
            jump = positive ? c != 1 : c != -1;
            break;
        }
        default:
            fail_text(__LINE__, "no such jump condition");
            return nullptr;
    }
decided:
    if (!jump) return in + 1;
    if (x->code == nullptr) {
        fail_text(__LINE__, "jump target outside the code segment");
        return nullptr;
    }
    const inst* code = static_cast<const inst*>(x->code->data);
    const int64_t target = (in - code) + static_cast<int64_t>(in->operand);
    if (EXEC_UNLIKELY(target < 0 || target >= x->code->numused)) {
        fail_text(__LINE__, "jump target outside the code segment");
        return nullptr;
    }
    return code + target;
}

// ---- families served elsewhere ------------------------------------------------------------------
int op_external(xcon* x, int family) {
    exec_family_fn fn = g_family[family];
    if (fn != nullptr) return fn(x);
    char buf[128];
    if (family >= OPC_FCALL && family <= OPC_PCCALL)
        std::snprintf(buf, sizeof buf, "instruction %s cannot be run here", inst_family_name(family));
    else
        std::snprintf(buf, sizeof buf, "unknown method %d of %s", inst_word_count(x->pc->word), inst_family_name(family));
    return fail_text(__LINE__, buf);
}

// Whether pc lies in the code segment and the segment's last instruction never falls through.
bool code_is_closed(const oseg* code, const inst* pc) {
    const auto* first = static_cast<const inst*>(code->data);
    const int32_t n = code->numused;
    if (first == nullptr || n <= 0 || pc < first || pc >= first + n) return false;
    const uint32_t last = first[n - 1].word;
    const int family = inst_word_family(last);
    return family == OPC_FRET || (family == OPC_JUMP && inst_word_count(last) == JC_ALWAYS);
}

// ---- pointer hooks ------------------------------------------------------------------------------
dval* saved_cell(const saved_pointer& e) {
    oseg* seg = e.stack->seg;
    const int index = exec_stkref_index(e.stkref);
    if (e.stack->signature != XSTK_SIGNATURE || index >= seg->numused) return nullptr;
    dval* c = static_cast<dval*>(seg->data) + index;
    if (dval_raw_basetype(c) != BT_POINTER || !dval_has_absp(c)) return nullptr;
    return c;
}

int hook_present() { return 1; }

// Removals can only clear saved pointers (hook_invalidate): with none, storage that goes away is
// not walked for them.
int hook_watching() { return g_saved.empty() ? 0 : 1; }

int hook_relocate(dval* old_low, dval* old_high, dval* new_base) {
    if (old_low == new_base) return 1;
    xstk* running = g_running != nullptr ? g_running->stack : nullptr;
    if (running != nullptr) xstk_rebase_refs(running, old_low, old_high, new_base);
    const auto lo = reinterpret_cast<uintptr_t>(old_low);
    const auto hi = reinterpret_cast<uintptr_t>(old_high);
    for (const saved_pointer& e : g_saved) {
        if (e.stack == running) continue;
        dval* c = saved_cell(e);
        if (c == nullptr) continue;
        const auto p = reinterpret_cast<uintptr_t>(dval_get_ptr(c));
        if (p >= lo && p <= hi) dval_set_ptr(c, reinterpret_cast<unsigned char*>(new_base) + (p - lo));
    }
    return 1;
}

int hook_invalidate(dval* low, dval* high) {
    const auto lo = reinterpret_cast<uintptr_t>(low);
    const auto hi = reinterpret_cast<uintptr_t>(high);
    for (const saved_pointer& e : g_saved) {
        dval* c = saved_cell(e);
        if (c == nullptr) continue;
        const auto p = reinterpret_cast<uintptr_t>(dval_get_ptr(c));
        if (p != 0 && p >= lo && p <= hi) {
            dval_set_ptr(c, nullptr);
            std::fputs("exec: invalidating pointer due to global data modification\n", stdout);
        }
    }
    return 1;
}
}  // namespace

// ---- public -------------------------------------------------------------------------------------
xcon* exec_running_xcon() { return g_running; }
int exec_run_depth() { return g_run_depth; }
int exec_saved_pointer_count() { return static_cast<int>(g_saved.size()); }

int exec_stack_has_saved(const xstk* stk) {
    for (const saved_pointer& e : g_saved) {
        if (e.stack == stk) return 1;
    }
    return 0;
}

void exec_set_family_handler(int family, exec_family_fn fn) {
    VRK_ASSERT_AT(kSrc, family >= 0 && family <= OPC_LAST);
    g_family[family] = fn;
}

void exec_install_pointer_hooks() {
    if (g_hooks_installed) return;
    g_hooks_installed = true;
    const exec_pointer_hooks hooks{hook_present, hook_relocate, hook_invalidate, hook_watching};
    exec_hooks_install(&hooks);
}

int exec_pop(xstk* stk, int n) {
    VRK_NONNIL_AT(kSrc, stk);
    oseg* seg = stk->seg;
    VRK_ASSERT_TEXT_AT(kSrc, n >= 0 && n <= seg->numused, "stksize >= count && count >= 0");
    auto* cells = static_cast<dval*>(seg->data);
    for (int i = 0; i < n; ++i) {
        const int index = seg->numused - 1;
        dval* c = &cells[index];
        // Only a cell with a value owns its payload: a nil array or table cell points at its
        // prototype, which is not the cell's to free; nor is a module's value pushed by FPUSH.
        if (dval_has_init(c) && dval_has_absp(c) && dval_get_ptr(c) != nullptr && !exec_is_borrowed(c) &&
            (c->tag & EXEC_TAG_SHARED) == 0)
            dval_free(c);
        if (!g_saved.empty() && g_saved.back().stack == stk && exec_stkref_index(g_saved.back().stkref) == index)
            g_saved.pop_back();
        seg->numused = index;
    }
    return 1;
}

int exec_abort(xcon* x) {
    VRK_NONNIL_AT(kSrc, x);
    // A descriptor must be free for the report; standard input is never given up for it.
    const int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (fd >= 0) close(fd);

    const char* module = "(unknown)";
    const char* file = "(unknown)";
    int line = 0;
    oset* set = x->objset;
    if (set != nullptr) {
        const etag_key mark = etag_add();
        const char* mname = omgr_module_name(set, x->module);
        if (mname != nullptr) module = mname;
        omgr_sinf* si = omgr_get_segment(set, x->module, OSID_SREF);
        omgr_sinf* ni = omgr_get_segment(set, x->module, OSID_NAMES);
        if (x->code != nullptr && x->pc != nullptr && si != nullptr && si->seg != nullptr && si->seg->numused > 0) {
            const sref* s = sref_find(si->seg, inst_index(x->code, x->pc));
            if (s != nullptr) {
                line = s->line;
                const char* f = ni != nullptr && ni->seg != nullptr ? orec_name(ni->seg, s->file) : nullptr;
                if (f != nullptr) file = f;
            }
        }
        estack_clear(mark);
        etag_remove_key(mark);
    }
    char text[1200];
    std::snprintf(text, sizeof text, "Tavrin execution aborted in module %s, file %s, line %d", module, file, line);
    FILE* out = exec_trace_stream();
    if (out != stderr) {
        char ts[64];
        std::fprintf(out, "%s %s\n", exec_trace_timestamp(ts, sizeof ts), text);
        std::fflush(out);
    } else {
        estack_push(4, kSrc, __LINE__, 0, 4301, text, nullptr);
    }
    return 1;
}

// ---- calls run in the loop --------------------------------------------------------------------
namespace {

// A call the loop runs itself: the call's frame and the caller's loop state, kept while the callee
// runs. The frames stand in one block that never moves (the contexts in them are pointed at while
// they run); the pool bounds the depth of such calls, as the native stack bounds nested loops.
struct loop_frame {
    exec_call_frame call;
    const xdec_code* decoded;  // the caller's decoded code
    const xdec_op* ops;        // the caller's loop state, as it goes on after the call
    const xdec_op* op;         // (the call's entry)
    const inst* code;
    int32_t ncode;
    int fbs;
    int floor;
    int entry_ticks;           // the profiler's tick count when the callee started
};

constexpr int kMaxLoopFrames = 16384;
// One block for the pool, taken from the heap on first use: its pages are only made as deep calls
// reach them.
loop_frame* g_frame_pool = nullptr;
int g_frames = 0;  // frames in use

// A frame on top of the pool, or none when the pool is full or cannot be had.
inline loop_frame* frame_push() {
    if (EXEC_UNLIKELY(g_frame_pool == nullptr)) {
        g_frame_pool = static_cast<loop_frame*>(std::calloc(kMaxLoopFrames + 1, sizeof(loop_frame)));
        if (g_frame_pool == nullptr) return nullptr;
    }
    if (g_frames > kMaxLoopFrames) return nullptr;
    return &g_frame_pool[g_frames++];
}

inline loop_frame* frame_top() { return &g_frame_pool[g_frames - 1]; }

// The slot of the context's frame base, or a value that puts every frame operand out of range
// (no frame base: operands count from the top, which only the full resolution does).
constexpr int kNoFrame = -(1 << 20);
inline int frame_slot(const xcon* x) {
    const auto fb = static_cast<uint32_t>(x->framebase);
    return (fb >> 16) == static_cast<uint32_t>(OSID_DVAL) ? static_cast<int>(fb & 0xffffu) : kNoFrame;
}

// A plain initialised integer cell (no generic mark).
inline bool is_int_cell(const dval* c) {
    return (c->tag & (DVAL_TAG_BT | DVAL_TAG_GENERIC | DVAL_TAG_INIT)) ==
           ((static_cast<uint32_t>(BT_INTEGER) << DVAL_BT_SHIFT) | DVAL_TAG_INIT);
}

// Whether two cells hold the same value when both are strings with a value (by their characters)
// or both plain integers: 1 or 0; -1 for any other pair, which the comparison family decides.
[[gnu::always_inline]] inline int cells_equal(const dval* a, const dval* b) {
    if (both_text_cells(a, b)) return text_cells_equal(a, b) ? 1 : 0;
    if (is_int_cell(a) && is_int_cell(b)) return dval_get_ival(a) == dval_get_ival(b) ? 1 : 0;
    return -1;
}

// The element of a table or array that the forms taking their index from a frame cell reach
// without a call: an integral key (a plain cell with a value) of a table as tabl_fast_elem finds
// or enters it, an existing element of an array at an integer key; none otherwise.
[[gnu::always_inline]] inline dval* fused_elem(dval* container, const dval* key, int create) {
    const uint32_t kind = container->tag & (DVAL_TAG_BT | DVAL_TAG_GENERIC);
    if (EXEC_LIKELY(kind == static_cast<uint32_t>(BT_TABLE) << DVAL_BT_SHIFT))
        return tabl_fast_elem(container, key, create);
    if (kind != static_cast<uint32_t>(BT_ARRAY) << DVAL_BT_SHIFT || dval_raw_basetype(key) != BT_INTEGER)
        return nullptr;
    return dary_fast_elem(container, dval_get_ival(key));
}

// The element already there at an integer key (a plain cell with a value) of a table or array cell
// with a value: what tabl_elem or dary_elem would find, reached without a call; none when it is
// not there or not that simple.
__attribute__((noinline)) dval* int_key_elem(dval* container, const dval* key) {
    const uint32_t kind = container->tag & (DVAL_TAG_BT | DVAL_TAG_GENERIC | DVAL_TAG_INIT);
    if (EXEC_LIKELY(kind == ((static_cast<uint32_t>(BT_TABLE) << DVAL_BT_SHIFT) | DVAL_TAG_INIT))) {
        if (dval* v = tabl_run_elem(container, dval_get_word(key), BT_INTEGER)) return v;
        return tabl_fast_elem(container, key, 0);
    }
    if (kind == ((static_cast<uint32_t>(BT_ARRAY) << DVAL_BT_SHIFT) | DVAL_TAG_INIT))
        return dary_fast_elem(container, dval_get_ival(key));
    return nullptr;
}

// A string cell with a value and its text (no generic mark): a table key the index finds by its
// characters.
inline bool is_text_key(const dval* c) {
    return (c->tag & (DVAL_TAG_BT | DVAL_TAG_GENERIC | DVAL_TAG_INIT)) ==
               ((static_cast<uint32_t>(BT_STRING) << DVAL_BT_SHIFT) | DVAL_TAG_INIT) &&
           dval_get_ptr(c) != nullptr;
}

// A string key looked up through the index (the table's last place missed): the value cell, with
// the place noted, or none.
__attribute__((noinline)) dval* string_key_by_hash(tabl* t, const dstr* key) {
    int32_t slot = -1;
    dval* v = tabl_find_string_key(t, key, &slot, nullptr);
    if (v != nullptr) t->string_slot = slot;
    return v;
}

// The value cell of a string key of a cell (is_text_key) present in a table, or none (tabl_elem
// decides): tried first where the table last gave a string key (the next instruction often looks
// up the same key again). The place holds as long as the table is not rearranged; a wrong one only
// misses. (The loop's keys often run through many strings in turn: a place kept per string would
// cost each of them more than it saves.)
__attribute__((noinline)) dval* string_key_elem(dval* table, const dval* key) {
    tabl* t = tabl_of_cell(table);
    if (t == nullptr) return nullptr;
    const dstr* d = static_cast<const dstr*>(dval_get_ptr(key));
    if (dval* v = tabl_string_at(t, t->string_slot, d)) return v;
    return string_key_by_hash(t, d);
}

// The string key that an instruction whose cache missed found last, in any table: by its layout
// as an instruction's cache holds it. The next instruction often looks up the same key in the same
// table (a read and the store of the same element of a table of tables): it misses its own cache
// too, having seen another table there last time, and finds it here. Only ever a guess by the
// layout, as the instructions' caches are (layouts are never given out twice).
xdec_key_cache g_last_key{};

// Fills an instruction's cache, and the loop's last key, with a key found in a table of this layout
// (its string d as the table holds it, its value cell v).
[[gnu::always_inline]] inline dval* string_key_noted(uint64_t layout, const dstr* d, dval* v, xdec_key_cache* cache) {
    cache->layout = layout;
    cache->key = d;
    cache->cell = v;
    g_last_key.layout = layout;
    g_last_key.key = d;
    g_last_key.cell = v;
    return v;
}

// string_key_noted for the key tabl_string_at has just found at a slot (its value cell v).
[[gnu::always_inline]] inline dval* string_key_found(tabl* t, int64_t slot, dval* v, xdec_key_cache* cache) {
    return string_key_noted(t->layout, tabl_string_of(t, slot), v, cache);
}

// A string key without its hash (made afresh) looked up at the slot where the instruction found its
// key last, then through the index: the value cell, with the cache filled, or none. The guess is
// tried only while it pays: an instruction whose key changes each time round (keys taken in turn
// from a list) misses it every time, so after a miss it goes to the index at once (cache->slot
// holds the complement of the slot) until a key is found at the slot it would have guessed again.
// (Where the loop found a key last has been tried: string_key_last.)
__attribute__((noinline)) dval* string_key_refill(tabl* t, const dstr* key, xdec_key_cache* cache) {
    const int32_t kept = cache->slot;
    int32_t slot = kept;
    dval* v = kept >= 0 ? tabl_string_at(t, kept, key) : nullptr;
    if (v == nullptr) {
        v = tabl_find_string_key(t, key, &slot, nullptr);
        if (v == nullptr) return nullptr;
        t->string_slot = slot;
        cache->slot = kept < 0 && slot == ~kept ? slot : ~slot;
    }
    return string_key_found(t, slot, v, cache);
}

// A string key looked up by an instruction whose cache missed (another table than last time, as the
// inner tables of a table of tables are, or another key), any key string_key_missed leaves: where
// the loop found a key last (g_last_key), at the slot the instruction found its key at while that
// guess pays (tables made alike hold their keys at the same slots), then through the index by the
// hash the key keeps. None when it is not there (the table's own lookup then decides, and enters
// it; a kept hash gone stale finds it there), at once for an empty table. A key without its hash
// goes to string_key_refill.
__attribute__((noinline)) dval* string_key_sought(tabl* t, const dstr* k, xdec_key_cache* cache) {
    const dstr* last = g_last_key.key;
    if (g_last_key.layout == t->layout && tabl_same_text(last, k)) {
        cache->layout = g_last_key.layout;
        cache->key = last;
        cache->cell = g_last_key.cell;
        return g_last_key.cell;
    }
    if (t->count == 0) return nullptr;
    const uint32_t h = k->hash;
    if (h == 0) return string_key_refill(t, k, cache);
    const int32_t kept = cache->slot;
    int32_t slot = kept;
    dval* v = kept >= 0 ? tabl_string_at(t, kept, k) : nullptr;
    if (v == nullptr) {
        if ((v = tabl_find_string(t, k, h, &slot)) == nullptr) return nullptr;
        t->string_slot = slot;
        // guessing stops after a miss, and starts again once the key is where it would have guessed
        cache->slot = kept < 0 && slot == ~kept ? slot : ~slot;
    }
    return string_key_found(t, slot, v, cache);
}

// A string key of a cell longer than sixteen characters looked up as string_key_cached looks (its
// characters compared by memcmp, a call string_key_cached keeps off its own path).
__attribute__((noinline)) dval* string_key_general(tabl* t, const dstr* k, xdec_key_cache* cache) {
    if (cache->layout == t->layout && tabl_same_text(cache->key, k)) return cache->cell;
    return string_key_sought(t, k, cache);
}

template <bool kGuessed = false>
dval* string_key_missed(tabl* t, const dstr* k, xdec_key_cache* cache);

// The value cell of a string key of at most sixteen characters (length word len) at the slot where
// the instruction found its key last, while that guess pays (tables made alike hold their keys at
// the same slots; cache->slot holds the complement of the slot while it does not, kept by
// string_key_missed<true>), with the cache filled; none otherwise.
[[gnu::always_inline]] inline dval* string_key_guessed(tabl* t, const dstr* k, uint32_t len, xdec_key_cache* cache) {
    const uint32_t slot = static_cast<uint32_t>(cache->slot);
    if (slot >= static_cast<uint32_t>(t->count) || t->view_layout != t->layout) return nullptr;
    constexpr uint32_t kShape = DVAL_TAG_BT | DVAL_TAG_GENERIC | DVAL_TAG_INIT;
    const dval* kc = t->view_keys + slot;
    if ((kc->tag & kShape) != ((static_cast<uint32_t>(BT_STRING) << DVAL_BT_SHIFT) | DVAL_TAG_INIT)) return nullptr;
    const auto* d = static_cast<const dstr*>(dval_get_ptr(kc));
    if (d == nullptr || d->length != len || !tabl_same_text_of_length<false>(d, k)) return nullptr;
    t->string_slot = static_cast<int32_t>(slot);
    return string_key_noted(t->layout, d, t->view_values + static_cast<int64_t>(slot) * t->view_stride, cache);
}

// A string key made afresh (without its hash: a key built for the lookup) that no cache holds:
// none at once from an empty table (tabl_elem enters it), else string_key_refill or, in a table not
// checked for its layout, string_key_sought. (Kept off string_key_missed, whose probe needs
// registers saved.)
[[gnu::noinline]] dval* string_key_fresh(tabl* t, const dstr* k, xdec_key_cache* cache) {
    if (t->count == 0) return nullptr;
    if (t->view_layout == t->layout) return string_key_refill(t, k, cache);
    return string_key_sought(t, k, cache);
}

// A string key of at most sixteen characters that the instruction's cache missed, found where the
// loop found a key last (g_last_key: the next instruction often looks up the same key in the same
// table, a read and the store of one element); else string_key_missed looks (string_key_fresh for a
// key made afresh). (Out of line: inlined, its registers were saved by every lookup that its cache
// serves.)
[[gnu::noinline]] dval* string_key_last(tabl* t, const dstr* k, xdec_key_cache* cache) {
    const uint64_t layout = t->layout;
    const dstr* last = g_last_key.key;
    const uint32_t len = k->length;
    if (g_last_key.layout == layout && last->length == len && tabl_same_text_of_length<false>(last, k)) {
        cache->layout = layout;
        cache->key = last;
        cache->cell = g_last_key.cell;
        return g_last_key.cell;
    }
    if (k->hash == 0) return string_key_fresh(t, k, cache);
    return string_key_missed(t, k, cache);
}

// A string key of at most sixteen characters found where the instruction found its key last (its
// cache) while the table keeps the layout it had then; else string_key_last looks.
[[gnu::always_inline]] inline dval* string_key_seen(tabl* t, const dstr* k, uint32_t len, xdec_key_cache* cache) {
    if (EXEC_LIKELY(cache->layout == t->layout)) {
        const dstr* c = cache->key;
        if (c->length == len && tabl_same_text_of_length<false>(c, k)) return cache->cell;
    }
    return string_key_last(t, k, cache);
}

// A string key of a cell (is_text_key) looked up by an instruction that keeps where it found its
// key last (its cache): while the table keeps the layout it had then, a key of the same characters
// has the same value cell (instructions of a loop each tend to look up one key again and again);
// see string_key_seen. A wrong guess only misses. Neither saves a register: what needs more goes
// on by a jump (tail call) to the function that does it. Kept out of the loop: inlined
// into each indexed form it took the loop's registers (the instruction pointer went to memory, and
// every instruction paid for it).
__attribute__((noinline)) dval* string_key_cached(dval* table, const dval* key, xdec_key_cache* cache) {
    tabl* t = tabl_of_cell(table);
    if (t == nullptr) return nullptr;
    const auto* k = static_cast<const dstr*>(dval_get_ptr(key));
    const uint32_t len = k->length;
    if (EXEC_UNLIKELY(len > 17)) return string_key_general(t, k, cache);
    return string_key_seen(t, k, len, cache);
}

// The rest of string_key_missed when the entry of the key's hash it met holds another key (keys of
// one hash are rare): on through the index from that place (`at`), the cache filled when found.
[[gnu::noinline, gnu::cold]] dval* string_key_past(tabl* t, const dstr* k, uint32_t at, xdec_key_cache* cache) {
    int32_t slot = -1;
    dval* v = tabl_find_string_past(t, k, k->hash, at, &slot);
    if (v == nullptr) return nullptr;
    t->string_slot = slot;
    return string_key_found(t, slot, v, cache);
}

// The miss of an instruction's cache and of the loop's last key: in an indexed table whose arrays
// are checked for its layout (see tabl::view_layout), a key that keeps its hash straight through
// the index. Anything else to string_key_sought, a key without its hash to string_key_refill; none
// at once from an empty table. With kGuessed the caller has tried string_key_guessed, whose guess
// is kept up here: stopped after a miss, started again once the key is where it would have
// guessed. Without, nothing else is kept (the keys of the other paths often change every time,
// where the guess's upkeep cost more than it saved).
template <bool kGuessed>
__attribute__((noinline)) dval* string_key_missed(tabl* t, const dstr* k, xdec_key_cache* cache) {
    const uint64_t layout = t->layout;
    const uint32_t len = k->length;
    const uint32_t h = k->hash;
    if (EXEC_UNLIKELY(t->view_layout != layout || t->hashed != 1 || t->index == nullptr || h == 0)) {
        if (t->count == 0) return nullptr;  // (tabl_elem enters it)
        if (h == 0 && t->view_layout == layout) return string_key_refill(t, k, cache);  // (made afresh)
        return string_key_sought(t, k, cache);
    }
    const uint64_t* index = t->index;
    const uint32_t mask = t->index_mask;
    uint32_t i = h & mask;
    uint64_t e;
    while ((e = index[i]) >> 32 != h) {
        if (e == 0) {
            // (noted as the table's own lookup notes it: a store that follows enters the key
            // without looking again)
            tabl_note_absent(t, h);
            return nullptr;
        }
        i = (i + 1) & mask;
    }
    const uint32_t slot = static_cast<uint32_t>(e) - 1;
    constexpr uint32_t kShape = DVAL_TAG_BT | DVAL_TAG_GENERIC | DVAL_TAG_INIT;
    constexpr uint32_t kString = (static_cast<uint32_t>(BT_STRING) << DVAL_BT_SHIFT) | DVAL_TAG_INIT;
    const dval* kc = t->view_keys + slot;
    const dstr* d;
    if (EXEC_UNLIKELY(slot >= static_cast<uint32_t>(t->count) || (kc->tag & kShape) != kString ||
                      (d = static_cast<const dstr*>(dval_get_ptr(kc))) == nullptr || d->length != len ||
                      !tabl_same_text_of_length<false>(d, k)))
        return string_key_past(t, k, i, cache);
    if constexpr (kGuessed) {
        // The guess at the slot (string_key_guessed, tried before) stops after a miss, and starts
        // again once the key is where it would have guessed.
        const int32_t kept = cache->slot;
        cache->slot = kept < 0 && static_cast<int32_t>(slot) == ~kept ? static_cast<int32_t>(slot)
                                                                       : ~static_cast<int32_t>(slot);
    }
    t->string_slot = static_cast<int32_t>(slot);
    return string_key_noted(layout, d, t->view_values + static_cast<int64_t>(slot) * t->view_stride, cache);
}

// A string constant's key looked up through the index (its cache missed): the value cell, with
// the cache filled, or none.
__attribute__((noinline)) dval* constant_key_by_hash(tabl* t, const dstr* key, xdec_key_cache* cache) {
    int32_t slot = -1;
    dval* v = tabl_find_string_key(t, key, &slot, nullptr);
    if (v == nullptr) return nullptr;
    // (tabl_find_string found it in a key cell that holds a string)
    cache->layout = t->layout;
    cache->key = static_cast<const dstr*>(dval_get_ptr(dary_cells(static_cast<dary*>(dval_get_ptr(&t->keys))) + slot + 1));
    cache->cell = v;
    return v;
}

// A string constant's key in a table cell with a value (none when the key is not in it, which
// tabl_elem decides): where this instruction found it last while the table is as it was then.
__attribute__((always_inline)) inline dval* constant_key_elem(dval* table, const dstr* key, xdec_key_cache* cache) {
    tabl* t = static_cast<tabl*>(dval_get_ptr(table));
    if (EXEC_UNLIKELY(t == nullptr || t->signature != TABL_SIGNATURE)) return nullptr;
    if (EXEC_LIKELY(cache->layout == t->layout) && tabl_same_text(cache->key, key)) return cache->cell;
    return constant_key_by_hash(t, key, cache);
}

// The element of a frame table cell xc at the string constant of this module's data that ref names
// (a PUSH's operand), found where the instruction found it last (cache) while the table is as it
// was then: none when the constant or the cell is not that, or the key is not in the table (the
// PUSH then runs alone). Out of the loop, which keeps its registers.
[[gnu::noinline]] const dval* constant_method_elem(const xcon* x, dval* base, int sp, int fbs, const xdec_op* op,
                                                   xdec_key_cache* keys) {
    const int xi = fbs + op[1].a;
    if (static_cast<unsigned>(xi) >= static_cast<unsigned>(sp)) return nullptr;
    dval* xc = base + xi;
    const int32_t ref = op->a;
    xdec_key_cache* cache = keys + op[1].c;
    const oseg* ds = x->dvals;
    const int ci = static_cast<int>(static_cast<uint32_t>(ref) & 0xffffu);
    if (ds == nullptr || x->dvals_module != x->module || ci >= ds->numused) return nullptr;
    const dval* kc = static_cast<const dval*>(ds->data) + ci;
    constexpr uint32_t kShape =
        DVAL_TAG_BT | DVAL_TAG_GENERIC | DVAL_TAG_INIT | DVAL_TAG_ABSP | DVAL_TAG_RELP | DVAL_TAG_SINX;
    if ((kc->tag & kShape) != ((uint32_t(BT_STRING) << DVAL_BT_SHIFT) | DVAL_TAG_INIT | DVAL_TAG_ABSP) ||
        dval_get_ptr(kc) == nullptr ||
        (xc->tag & (DVAL_TAG_BT | DVAL_TAG_GENERIC | DVAL_TAG_INIT)) != ((uint32_t(BT_TABLE) << DVAL_BT_SHIFT) | DVAL_TAG_INIT))
        return nullptr;
    return constant_key_elem(xc, static_cast<const dstr*>(dval_get_ptr(kc)), cache);
}

// The cell a pointer in slot `slot` of the used stack (sp cells) designates, as the operand
// routines follow it: a relative pointer to a slot in use, or an absolute one (not to a segment
// element) that was not invalidated. None for any other (the operand routines then report or
// follow it).
[[gnu::always_inline]] inline dval* pointed_at(dval* cells, int sp, int slot, const dval* p) {
    if (dval_has_relp(p)) {
        const int64_t target = static_cast<int64_t>(slot) + dval_get_payload(p);
        return target >= 0 && target < sp ? cells + target : nullptr;
    }
    if (dval_has_absp(p) && !dval_has_sinx(p)) return static_cast<dval*>(dval_get_ptr(p));
    return nullptr;
}

// The element a read finds in a table or array cell at a key read where it stands (a cell with a
// value, no pointer): an integral or string key of a table, an integer index of an array, found
// without a call. None when it is not there or the lookup is not that simple (the array or table
// code then decides, and reports what is wrong).
inline dval* found_elem(dval* container, const dval* key, xdec_key_cache* cache) {
    const uint32_t kind = container->tag & (DVAL_TAG_BT | DVAL_TAG_GENERIC);
    // (a string key of a table first: the usual lookup goes on at once)
    if (kind == static_cast<uint32_t>(BT_TABLE) << DVAL_BT_SHIFT && is_text_key(key))
        return string_key_cached(container, key, cache);
    if (!dval_has_init(key) || dval_is_generic(key)) return nullptr;
    const int kbt = dval_raw_basetype(key);
    if (kind == static_cast<uint32_t>(BT_TABLE) << DVAL_BT_SHIFT)
        return is_integral(kbt) ? tabl_fast_elem(container, key, 0) : nullptr;
    if (kind == static_cast<uint32_t>(BT_ARRAY) << DVAL_BT_SHIFT && kbt == BT_INTEGER)
        return dary_fast_elem(container, dval_get_ival(key));
    return nullptr;
}

// The pair's store of a string (on the top, or pushed by reference) under a string key read where
// it stands (frame cell op->a) into an element of the frame table op->b already there that holds a
// string with room for its characters: copied in place, a string the top owns dropped. All the
// checks and the lookup made at once out of the loop; false when anything does not apply (nothing
// changed), the general form then doing it its way (and reporting what it reports).
__attribute__((noinline)) bool exec_store_text_kx(dval* base, int sp, int fbs, int floor, const xdec_op* op,
                                                  xdec_key_cache* cache) {
    const unsigned used = static_cast<unsigned>(sp);
    const int ti = fbs + op->b;
    const int ki = fbs + op->a;
    if (static_cast<unsigned>(ti) >= used || static_cast<unsigned>(ki) >= used || sp - 1 < floor) return false;
    dval* xc = base + ti;
    const dval* xk = base + ki;
    if ((xc->tag & (DVAL_TAG_BT | DVAL_TAG_GENERIC)) != (static_cast<uint32_t>(BT_TABLE) << DVAL_BT_SHIFT) ||
        !is_text_key(xk))
        return false;
    dval* top = base + sp - 1;
    const dval* from = top_text(base, sp);
    if (from == nullptr) return false;
    // (string_key_cached's lookup, without its call)
    tabl* t = tabl_of_cell(xc);
    if (t == nullptr) return false;
    const auto* k = static_cast<const dstr*>(dval_get_ptr(xk));
    const uint32_t len = k->length;
    dval* e = EXEC_UNLIKELY(len > 17) ? string_key_general(t, k, cache) : string_key_seen(t, k, len, cache);
    if (e == nullptr || e == from || !copy_text_into(e, static_cast<const dstr*>(dval_get_ptr(from)))) return false;
    // (a borrowed constant, or a pointer, has no context: nothing to drop)
    if (top->owner != MTXID_BAD) exec_drop_text(top);
    return true;
}

// The IPUSH of a string frame cell (op->a) and the PASSIGN pair after it that stores it under a
// string key read where it stands (frame cell op->b) into an element of the frame table op->c
// already there that holds a string with room for its characters: copied in place, nothing pushed
// (room for the two pushes is asked all the same). False when anything does not apply (nothing
// changed): the three instructions then run as they run alone.
__attribute__((noinline)) bool exec_store_text_vkx(dval* base, int sp, int fbs, int room, const xdec_op* op,
                                                   xdec_key_cache* cache) {
    const unsigned used = static_cast<unsigned>(sp);
    const int vi = fbs + op->a;
    const int ki = fbs + op->b;
    const int ti = fbs + op->c;
    if (static_cast<unsigned>(vi) >= used || static_cast<unsigned>(ki) >= used ||
        static_cast<unsigned>(ti) >= used || sp + 1 >= room)
        return false;
    const dval* from = base + vi;
    dval* xc = base + ti;
    const dval* xk = base + ki;
    if (!is_text_cell(from) || !is_text_key(xk) ||
        (xc->tag & (DVAL_TAG_BT | DVAL_TAG_GENERIC)) != (static_cast<uint32_t>(BT_TABLE) << DVAL_BT_SHIFT))
        return false;
    tabl* t = tabl_of_cell(xc);
    if (t == nullptr) return false;
    const auto* k = static_cast<const dstr*>(dval_get_ptr(xk));
    const uint32_t len = k->length;
    dval* e = EXEC_UNLIKELY(len > 17) ? string_key_general(t, k, cache) : string_key_seen(t, k, len, cache);
    return e != nullptr && e != from && copy_text_into(e, static_cast<const dstr*>(dval_get_ptr(from)));
}

// The IPUSH or PPUSH pair of a string key read where it stands (frame cell op->a) and an element
// of the frame table op->b: the element there with a value pushed into slot sp (below room), as
// the pair pushes it: a scalar copied, a string or other object by a pointer to the element. False
// when anything does not apply (nothing changed): the pair then runs its general way.
__attribute__((noinline)) bool exec_push_text_key_elem(dval* base, int sp, int fbs, int room, const xdec_op* op,
                                                       xdec_key_cache* cache) {
    const unsigned used = static_cast<unsigned>(sp);
    const int ki = fbs + op->a;
    const int ti = fbs + op->b;
    if (static_cast<unsigned>(ki) >= used || static_cast<unsigned>(ti) >= used || sp >= room) return false;
    const dval* xk = base + ki;
    dval* xc = base + ti;
    if (!is_text_key(xk) || (xc->tag & (DVAL_TAG_BT | DVAL_TAG_GENERIC | DVAL_TAG_INIT)) !=
                                ((static_cast<uint32_t>(BT_TABLE) << DVAL_BT_SHIFT) | DVAL_TAG_INIT))
        return false;
    tabl* t = tabl_of_cell(xc);
    if (t == nullptr) return false;
    const auto* k = static_cast<const dstr*>(dval_get_ptr(xk));
    const uint32_t len = k->length;
    const dval* e = EXEC_UNLIKELY(len > 17) ? string_key_general(t, k, cache) : string_key_seen(t, k, len, cache);
    if (e == nullptr) return false;
    const uint32_t tag = e->tag;
    if ((tag & (DVAL_TAG_INIT | DVAL_TAG_GENERIC)) != DVAL_TAG_INIT) return false;
    const uint32_t bt = tag >> DVAL_BT_SHIFT;
    if (bt - 1u <= BT_FLOAT - 1u) {
        exec_cell_copy(base + sp, e);
    } else if ((bt >= BT_STRING && bt <= BT_COMP) || bt == BT_BINARY) {
        exec_cell_set(base + sp, (uint32_t(BT_POINTER) << DVAL_BT_SHIFT) | DVAL_TAG_INIT | DVAL_TAG_ABSP, MTXID_BAD,
                      static_cast<int64_t>(reinterpret_cast<intptr_t>(e)));
    } else {
        return false;
    }
    return true;
}

// The element that the SX form `span` - 1 entries after op finds when its key is read where it
// stands, not pushed: a frame cell (op->a), or with `elem` the element of a frame array (index
// op->a, array op->b); the container is the cell `$a` of the SX entry below where the key would
// have been (or the one a pointer there designates), of the cells in use up to sp (frame base
// fbs). None when any of it is not so, or found_elem does not find the element. Out of the loop,
// which keeps its registers.
[[gnu::always_inline]] inline dval* stack_keyed_lookup(dval* base, int sp, int fbs, const xdec_op* op, int span, bool elem,
                                                       xdec_key_cache* keys) {
    const int ki = fbs + op->a;
    if (static_cast<unsigned>(ki) >= static_cast<unsigned>(sp)) return nullptr;
    const dval* kc = base + ki;
    if (elem) {
        const int ai = fbs + op->b;
        if (static_cast<unsigned>(ai) >= static_cast<unsigned>(sp) || !is_int_cell(kc)) return nullptr;
        dval* ac = base + ai;
        if ((ac->tag & (DVAL_TAG_BT | DVAL_TAG_GENERIC)) != static_cast<uint32_t>(BT_ARRAY) << DVAL_BT_SHIFT)
            return nullptr;
        kc = dary_fast_elem(ac, dval_get_ival(kc));
        if (kc == nullptr) return nullptr;
    }
    const xdec_op* xop = op + span - 1;
    const int s = sp - xop->a;
    if (s < 0) return nullptr;
    dval* xc = base + s;
    constexpr uint32_t kPointerShape = DVAL_TAG_BT | DVAL_TAG_GENERIC | DVAL_TAG_RELP | DVAL_TAG_ABSP | DVAL_TAG_SINX;
    const uint32_t xt = xc->tag;
    constexpr uint32_t kRelShape = DVAL_TAG_BT | DVAL_TAG_GENERIC | DVAL_TAG_RELP;
    if ((xt & kPointerShape) == ((static_cast<uint32_t>(BT_POINTER) << DVAL_BT_SHIFT) | DVAL_TAG_ABSP)) {
        // (the pointer an element's push leaves: how an inner table of a table of tables is reached)
        xc = static_cast<dval*>(dval_get_ptr(xc));
        if (xc == nullptr) return nullptr;
    } else if ((xt & kRelShape) == ((static_cast<uint32_t>(BT_POINTER) << DVAL_BT_SHIFT) | DVAL_TAG_RELP)) {
        // (the pointer an IPUSH of a local table leaves), followed as pointed_at follows it
        const int64_t target = static_cast<int64_t>(s) + dval_get_payload(xc);
        if (static_cast<uint64_t>(target) >= static_cast<uint64_t>(sp)) return nullptr;
        xc = base + target;
    } else if (is_pointer(xc) && (xc = pointed_at(base, sp, s, xc)) == nullptr) {
        return nullptr;
    }
    xdec_key_cache* cache = keys + xop->c;
    constexpr uint32_t kShape = DVAL_TAG_BT | DVAL_TAG_GENERIC | DVAL_TAG_INIT;
    if ((xc->tag & kShape) == ((static_cast<uint32_t>(BT_TABLE) << DVAL_BT_SHIFT) | DVAL_TAG_INIT) &&
        (kc->tag & kShape) == ((static_cast<uint32_t>(BT_STRING) << DVAL_BT_SHIFT) | DVAL_TAG_INIT)) {
        // string_key_cached without its call
        tabl* t = static_cast<tabl*>(dval_get_ptr(xc));
        const auto* k = static_cast<const dstr*>(dval_get_ptr(kc));
        if (t == nullptr || k == nullptr || t->signature != TABL_SIGNATURE) return nullptr;
        const uint32_t len = k->length;
        if (EXEC_UNLIKELY(len > 17)) return string_key_general(t, k, cache);
        const uint64_t layout = t->layout;
        if (EXEC_LIKELY(cache->layout == layout)) {
            const dstr* c = cache->key;
            if (c->length == len && tabl_same_text_of_length<false>(c, k)) return cache->cell;
        }
        // string_key_last without its call (this function saves registers anyway)
        const dstr* last = g_last_key.key;
        if (g_last_key.layout == layout && last->length == len && tabl_same_text_of_length<false>(last, k)) {
            cache->layout = layout;
            cache->key = last;
            cache->cell = g_last_key.cell;
            return g_last_key.cell;
        }
        // (the keys of tables of tables, each read and stored in turn: one key in tables made alike)
        if (dval* v = string_key_guessed(t, k, len, cache)) return v;
        return string_key_missed<true>(t, k, cache);
    }
    return found_elem(xc, kc, cache);
}

// (six arguments, all passed in registers: the span follows from elem)
__attribute__((noinline)) dval* stack_keyed_elem(dval* base, int sp, int fbs, const xdec_op* op, bool elem,
                                                 xdec_key_cache* keys) {
    return stack_keyed_lookup(base, sp, fbs, op, elem ? 3 : 2, elem, keys);
}

// The table a pointer at stack slot s designates (a relative pointer to a slot below sp, or an
// absolute one) and the key cell of an SX entry whose key is read where it stands (a frame cell,
// or a frame array's element), as the quick paths of the stack-keyed read and store take them:
// 1 when they are a table and a string with values; 0 when either is not there; -1 for another
// kind of pointer, container or key (the general path's to judge).
template <bool elem>
[[gnu::always_inline]] inline int ksx_table_and_key(dval* base, int sp, int s, int fbs, const xdec_op* op,
                                                    dval** table, const dval** key) {
    dval* xc = base + s;
    const uint32_t xt = xc->tag;
    constexpr uint32_t kRelShape = DVAL_TAG_BT | DVAL_TAG_GENERIC | DVAL_TAG_RELP;
    constexpr uint32_t kPointerShape = kRelShape | DVAL_TAG_ABSP | DVAL_TAG_SINX;
    if ((xt & kRelShape) == ((static_cast<uint32_t>(BT_POINTER) << DVAL_BT_SHIFT) | DVAL_TAG_RELP)) {
        const uint64_t target = static_cast<uint64_t>(static_cast<int64_t>(s) + dval_get_payload(xc));
        if (target >= static_cast<uint64_t>(sp)) return 0;
        xc = base + target;
    } else if ((xt & kPointerShape) == ((static_cast<uint32_t>(BT_POINTER) << DVAL_BT_SHIFT) | DVAL_TAG_ABSP)) {
        xc = static_cast<dval*>(dval_get_ptr(xc));
        if (xc == nullptr) return 0;
    } else {
        return -1;
    }
    const int ki = fbs + op->a;
    if (static_cast<unsigned>(ki) >= static_cast<unsigned>(sp)) return 0;
    const dval* kc = base + ki;
    if (elem) {
        const int ai = fbs + op->b;
        if (static_cast<unsigned>(ai) >= static_cast<unsigned>(sp) || !is_int_cell(kc)) return 0;
        dval* ac = base + ai;
        if ((ac->tag & (DVAL_TAG_BT | DVAL_TAG_GENERIC)) != static_cast<uint32_t>(BT_ARRAY) << DVAL_BT_SHIFT)
            return 0;
        kc = dary_fast_elem(ac, dval_get_ival(kc));
        if (kc == nullptr) return 0;
    }
    constexpr uint32_t kShape = DVAL_TAG_BT | DVAL_TAG_GENERIC | DVAL_TAG_INIT;
    if ((xc->tag & kShape) != ((static_cast<uint32_t>(BT_TABLE) << DVAL_BT_SHIFT) | DVAL_TAG_INIT) ||
        (kc->tag & kShape) != ((static_cast<uint32_t>(BT_STRING) << DVAL_BT_SHIFT) | DVAL_TAG_INIT))
        return -1;
    *table = xc;
    *key = kc;
    return 1;
}

// The IPUSH or PPUSH of an SX form whose key is read where it stands (see stack_keyed_elem), while
// its key cache holds the key in the table the stack designates: the element pushed into slot sp
// (below room), a scalar copied, an object by a pointer to the element. No call, so that it needs
// none of the registers a callee saves. False when anything else is met (nothing changed): the pair
// then runs its general way; a key the cache, filled, does not hold (another table, another key)
// turns the entry back into that pair for good, which looks keys up in more ways.
template <bool elem>
__attribute__((noinline)) bool exec_push_ksx(dval* base, int sp, int fbs, int room, const xdec_op* op,
                                             const xdec_key_cache* keys) {
    constexpr int span = elem ? 3 : 2;
    const xdec_op* xop = op + (span - 1);
    const int s = sp - xop->a;
    if (EXEC_UNLIKELY(sp >= room || s < 0)) return false;
    dval* xc;
    const dval* kc;
    if (ksx_table_and_key<elem>(base, sp, s, fbs, op, &xc, &kc) <= 0) return false;
    const tabl* t = static_cast<const tabl*>(dval_get_ptr(xc));
    const auto* k = static_cast<const dstr*>(dval_get_ptr(kc));
    if (t == nullptr || k == nullptr || t->signature != TABL_SIGNATURE) return false;
    const xdec_key_cache* cache = keys + xop->c;
    const uint32_t len = k->length;
    if (len > 17) return false;
    const dstr* c = cache->key;
    if (cache->layout != t->layout || c->length != len || !tabl_same_text_of_length<false>(c, k)) {
        // (an empty cache is filled by the pair's lookup)
        if (cache->layout != 0) const_cast<xdec_op*>(op)->handler = elem ? XH_IPUSH_ESX : XH_IPUSH_FSX;
        return false;
    }
    const dval* e = cache->cell;
    if (e == nullptr) return false;
    const uint32_t tag = e->tag;
    if ((tag & (DVAL_TAG_INIT | DVAL_TAG_GENERIC)) != DVAL_TAG_INIT) return false;
    const uint32_t bt = tag >> DVAL_BT_SHIFT;
    if (bt - 1u <= BT_FLOAT - 1u) {
        exec_cell_copy(base + sp, e);
        return true;
    }
    if (!((bt >= BT_STRING && bt <= BT_COMP) || bt == BT_BINARY)) return false;
    exec_cell_set(base + sp, (uint32_t(BT_POINTER) << DVAL_BT_SHIFT) | DVAL_TAG_INIT | DVAL_TAG_ABSP, MTXID_BAD,
                  static_cast<int64_t>(reinterpret_cast<intptr_t>(e)));
    return true;
}


// The SX pair's store of a string (on the top, or pushed by reference) under a key read where it
// stands (see stack_keyed_elem) into an element already there of a table reached through the
// stack that holds a string with room for its characters: copied in place, a string the top owns
// dropped. All of it at once out of the loop; false when anything does not apply (nothing
// changed), the pair then storing its way (and reporting what it reports).
template <bool elem>
[[gnu::always_inline]] inline bool store_text_ksx(dval* base, int sp, int fbs, int floor, const xdec_op* op,
                                                  xdec_key_cache* keys) {
    constexpr int span = elem ? 3 : 2;
    // (the value below the key is never the container itself)
    if (sp - 1 < floor || (op + span - 1)->a <= 1) return false;
    const dval* from = top_text(base, sp);
    if (from == nullptr) return false;
    dval* e = stack_keyed_lookup(base, sp, fbs, op, span, elem, keys);
    if (e == nullptr || e == from || !copy_text_into(e, static_cast<const dstr*>(dval_get_ptr(from)))) return false;
    // (a borrowed constant, or a pointer, has no context: nothing to drop)
    dval* top = base + sp - 1;
    if (top->owner != MTXID_BAD) exec_drop_text(top);
    return true;
}

// store_text_ksx for everything the quick one below leaves before its lookup (its floor already
// checked).
template <bool elem>
[[gnu::noinline, gnu::cold]] bool store_text_ksx_rest(dval* base, int sp, int fbs, const xdec_op* op,
                                                      xdec_key_cache* keys) {
    return store_text_ksx<elem>(base, sp, fbs, sp - 1, op, keys);
}

// The top's string, copied in place, dropped when the top owns it.
[[gnu::noinline, gnu::cold]] bool store_text_ksx_drop(dval* top) {
    exec_drop_text(top);
    return true;
}

// The quick store's end: the string from copied into the element e, the top dropped when it owns it.
[[gnu::noinline]] bool store_text_ksx_copy(dval* e, const dstr* from, dval* top) {
    if (!copy_text_into(e, from)) return false;
    if (top->owner != MTXID_BAD) exec_drop_text(top);
    return true;
}

// The quick store's end for a key its cache does not hold (or a long one): the lookup
// stack_keyed_lookup makes, then the copy of the string from, and the top's drop.
[[gnu::noinline]] bool store_text_ksx_missed(tabl* t, const dstr* k, xdec_key_cache* cache, const dstr* from,
                                             dval* top) {
    const uint32_t len = k->length;
    dval* e;
    const dstr* last = g_last_key.key;
    if (len > 17)
        e = string_key_general(t, k, cache);
    else if (g_last_key.layout == t->layout && last->length == len && tabl_same_text_of_length<false>(last, k)) {
        cache->layout = t->layout;
        cache->key = last;
        cache->cell = e = g_last_key.cell;
    } else if ((e = string_key_guessed(t, k, len, cache)) == nullptr) {
        e = string_key_missed<true>(t, k, cache);
    }
    return e != nullptr && store_text_ksx_copy(e, from, top);
}

// store_text_ksx as the pairs run it: a constant or a string pushed by a relative pointer, a table
// reached through a pointer, a string key. No call but tail calls, so that it needs none of the
// registers a callee saves; the rest is left to store_text_ksx_rest (which starts over: nothing is
// changed before the copy) or store_text_ksx_missed.
template <bool elem>
__attribute__((noinline)) bool exec_store_text_ksx(dval* base, int sp, int fbs, int floor, const xdec_op* op,
                                                   xdec_key_cache* keys) {
    constexpr int span = elem ? 3 : 2;
    const xdec_op* xop = op + (span - 1);
    const int below = xop->a;
    // (the value below the key is never the container itself)
    if (EXEC_UNLIKELY(sp - 1 < floor || below < 2 || below > sp)) return false;
    const dval* from = base + (sp - 1);
    constexpr uint32_t kRelShape = DVAL_TAG_BT | DVAL_TAG_GENERIC | DVAL_TAG_RELP;
    constexpr uint32_t kRelPointer = (static_cast<uint32_t>(BT_POINTER) << DVAL_BT_SHIFT) | DVAL_TAG_RELP;
    if (dval_raw_basetype(from) == BT_POINTER) {
        if ((from->tag & kRelShape) != kRelPointer) return store_text_ksx_rest<elem>(base, sp, fbs, op, keys);
        const uint64_t target = static_cast<uint64_t>(static_cast<int64_t>(sp - 1) + dval_get_payload(from));
        if (target >= static_cast<uint64_t>(sp)) return false;
        from = base + target;
    }
    if (!is_text_cell(from)) return false;
    // (an element that is the source itself is its own string: copy_text_into refuses it)
    const auto* text = static_cast<const dstr*>(dval_get_ptr(from));
    dval* xc;
    const dval* kc;
    const int found = ksx_table_and_key<elem>(base, sp, sp - below, fbs, op, &xc, &kc);
    if (found < 0) return store_text_ksx_rest<elem>(base, sp, fbs, op, keys);
    if (found == 0) return false;
    tabl* t = static_cast<tabl*>(dval_get_ptr(xc));
    const auto* k = static_cast<const dstr*>(dval_get_ptr(kc));
    if (t == nullptr || k == nullptr || t->signature != TABL_SIGNATURE) return false;
    xdec_key_cache* cache = keys + xop->c;
    dval* top = base + (sp - 1);
    // (the key its cache holds; any other, and a long one, store_text_ksx_missed's)
    const uint32_t len = k->length;
    if (len > 17 || cache->layout != t->layout) return store_text_ksx_missed(t, k, cache, text, top);
    const dstr* c = cache->key;
    if (c->length != len || !tabl_same_text_of_length<false>(c, k))
        return store_text_ksx_missed(t, k, cache, text, top);
    dval* e = cache->cell;
    if (e == nullptr) return false;
    // (a longer string's copy takes more than a word: there, not here)
    if (text->length > 8) return store_text_ksx_copy(e, text, top);
    if (!copy_text_into(e, text)) return false;
    // (a borrowed constant, or a pointer, has no context: nothing to drop)
    if (top->owner != MTXID_BAD) return store_text_ksx_drop(top);
    return true;
}

// Whether the arguments in slots [low, used) own nothing the return must free (a module's value
// pushed by FPUSH is not the stack's: it owns nothing here).
inline bool args_own_nothing(const dval* base, int low, int used) {
    for (int i = low; i < used; ++i) {
        const dval* a = base + i;
        if (dval_has_init(a) && dval_has_absp(a) && dval_get_ptr(a) != nullptr && (a->tag & EXEC_TAG_SHARED) == 0)
            return false;
    }
    return true;
}

// The result of a call this loop runs (exec_call_frame c, the stack seg's cells in use up to sp)
// when it is a value the callee made in its own frame (slot) and the arguments (from low) own
// nothing: moved into the caller's context as the caller's stack value (see EXEC_TAG_STACK_OWNS),
// as exec_call_end hands it over. False, nothing changed, when it is not that or the move fails
// (exec_call_end then tries again, and reports).
[[gnu::noinline]] bool take_callee_value(exec_call_frame& c, oseg* seg, int sp, int slot, int low, dval* out) {
    dval* base = static_cast<dval*>(seg->data);
    dval* rc = base + slot;
    if (slot < c.used || slot >= sp || c.callee.mtx == MTXID_BAD || rc->owner != c.callee.mtx ||
        (rc->tag & (DVAL_TAG_INIT | DVAL_TAG_ABSP | DVAL_TAG_RELP | EXEC_TAG_SHARED)) != (DVAL_TAG_INIT | DVAL_TAG_ABSP) ||
        is_pointer(rc) || dval_get_ptr(rc) == nullptr || !args_own_nothing(base, low, c.used))
        return false;
    if (!g_saved.empty() && g_saved.back().stack == c.caller->stack && exec_stkref_index(g_saved.back().stkref) >= low)
        return false;
    seg->numused = sp;
    const MTXID m = context_mtx(c.caller);
    if (m == MTXID_BAD || !dval_move(m, rc, out)) return false;
    out->tag = (out->tag & ~EXEC_TAG_SHARED) | EXEC_TAG_STACK_OWNS;
    return true;
}

// Whether IPUSH and PPUSH push a cell of this tag as a pointer to it (a string, array, table,
// generic, record or byte string), not as a copy.
inline bool pushed_by_pointer(uint32_t tag) {
    const uint32_t bt = tag >> DVAL_BT_SHIFT;
    return (tag & DVAL_TAG_GENERIC) != 0 || (bt >= BT_STRING && bt <= BT_COMP) || bt == BT_BINARY;
}

// Leaves a pair's key frame cell on the stack at sp as its IPUSH or PPUSH would have pushed it (a
// string by a pointer to its cell, a scalar copied), for an indexed form that failed. Out of line:
// the failure path of each keyed form, inlined, took the loop's registers.
[[gnu::noinline, gnu::cold]] void key_left_pushed(dval* base, int sp, const dval* xk) {
    if (pushed_by_pointer(xk->tag))
        exec_cell_set(base + sp, (uint32_t(BT_POINTER) << DVAL_BT_SHIFT) | DVAL_TAG_INIT | DVAL_TAG_RELP, MTXID_BAD,
                      static_cast<int64_t>((xk - base) - sp));
    else
        exec_cell_copy(base + sp, xk);
}

// The slot a frame cell holding a relative pointer designates (an argument passed by reference),
// when it is a slot in use that holds a value IPUSH pushes (an object, pushed by pointer, or a
// scalar, copied); none otherwise (the operand routines then follow it, and report what is wrong).
[[gnu::always_inline]] inline dval* relp_arg(dval* cells, int sp, const dval* p) {
    if ((p->tag & (DVAL_TAG_BT | DVAL_TAG_GENERIC | DVAL_TAG_RELP)) !=
        ((static_cast<uint32_t>(BT_POINTER) << DVAL_BT_SHIFT) | DVAL_TAG_RELP))
        return nullptr;
    const int64_t target = static_cast<int64_t>(p - cells) + dval_get_payload(p);
    if (target < 0 || target >= sp) return nullptr;
    dval* t = cells + target;
    const uint32_t tag = t->tag;
    if (pushed_by_pointer(tag) || (tag >> DVAL_BT_SHIFT) - 1u <= BT_FLOAT - 1u) return t;
    return nullptr;
}

}  // namespace

// Each handler keeps its own dispatch jump: merging the identical tails back into one would undo
// the point of the label table.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC push_options
#pragma GCC optimize("no-crossjumping", "no-gcse")
#endif
// The loop runs decoded code (tav/xdec): it dispatches on each entry's handler through a table of
// label addresses, each handler ending with its own indirect jump to the next. The hot state (the
// entry, the stack's count and cells, the frame base) lives in registers and is written back
// before anything else runs. Tavrin calls made by running code run in this same loop: the callee
// gets a frame of the pool, its FRET hands the result over and the caller goes on. Profiling and
// pending trace toggles swap in a table whose every entry leads to the slow fetch, which does their
// work around one instruction at a time and runs each instruction in its family's own form.
int exec_run(xcon* x) {
    VRK_NONNIL_AT(kSrc, x);
    VRK_ASSERT_TEXT_AT(kSrc, x->signature == XCON_SIGNATURE, "xcon->signature == XCON_SIGNATURE");
    xcon* const outer = g_running;
    // Too deep by count or by native stack left: one message either way, naming the depth reached.
    const char frame_mark = 0;
    if (g_run_depth >= g_depth_limit || EXEC_UNLIKELY(!stack_has_room(&frame_mark))) {
        char buf[96];
        std::snprintf(buf, sizeof buf, "Tavrin calls nested deeper than %d levels", g_run_depth);
        fail_text(__LINE__, buf);
        exec_abort(x);
        return 0;
    }
    // The code comes from a file: the pc must lie in the code segment, and the segment must end in
    // an instruction that never falls through (FRET or an unconditional JUMP), so that stepping
    // from one instruction to the next can never leave it. Jump targets are checked as they come.
    if (x->pc == nullptr || (x->code != nullptr && !code_is_closed(x->code, x->pc))) {
        fail_text(__LINE__, "function runs past the end of the code segment");
        exec_abort(x);
        return 0;
    }
    ++g_run_depth;
    const int entry_ticks = exec_profile_ticks.load(std::memory_order_relaxed);
    const int frame_base = g_frames;

#define EXEC_FAMILY_LABELS                                                                              \
    &&L_POP, &&L_PUSH, &&L_IPUSH, &&L_FPUSH, &&L_LPUSH, &&L_CPUSH, &&L_SPUSH, &&L_MKCOMP,              \
        &&L_APUSH, &&L_INC, &&L_PINC, &&L_DEC, &&L_PDEC, &&L_ADD, &&L_NPADD, &&L_SUB,                  \
        &&L_MUL, &&L_DIV, &&L_MOD, &&L_CONCAT, &&L_NEGATE, &&L_BAD, &&L_MATCH, &&L_LESS,               \
        &&L_GTR, &&L_LEQ, &&L_GEQ, &&L_EQUAL, &&L_NEQ, &&L_NOT, &&L_AND, &&L_OR,                       \
        &&L_XOR, &&L_CMPL, &&L_ASSIGN, &&L_PASSIGN, &&L_EXTERNAL, &&L_EXTERNAL, &&L_EXTERNAL,          \
        &&L_EXTERNAL, &&L_EXTERNAL, &&L_EXTERNAL, &&L_EXTERNAL, &&L_BAD, &&L_BAD, &&L_EXTERNAL,        \
        &&L_BAD, &&L_CAST, &&L_JUMP, &&L_CALL, &&L_CALL, &&L_EXTERNAL, &&L_EXTERNAL, &&L_FRET,         \
        &&L_EXTERNAL, &&L_EXTERNAL, &&L_INIT, &&L_2ASC, &&L_FLOAT, &&L_RPUSH, &&L_BAD, &&L_EXTERNAL,   \
        &&L_PPUSH, &&L_TCAST, &&L_EXTERNAL, &&L_EXTERNAL, &&L_BAD
    // By handler kind: the families, the decoded forms, and the entry that asks for the next
    // undecoded instruction.
    static void* const kFast[XH_COUNT + 1] = {
        EXEC_FAMILY_LABELS,
        &&L_IPUSH_F, &&L_IPUSH_I, &&L_INC_F, &&L_PINC_F, &&L_DEC_F, &&L_PDEC_F,
        &&L_ADD_F, &&L_ADD_I, &&L_SUB_F, &&L_SUB_I, &&L_MUL_F, &&L_MUL_I,
        &&L_AND_F, &&L_AND_I, &&L_OR_F, &&L_OR_I, &&L_XOR_F, &&L_XOR_I,
        &&L_LT_F, &&L_LT_I, &&L_GT_F, &&L_GT_I, &&L_LE_F, &&L_LE_I,
        &&L_GE_F, &&L_GE_I, &&L_EQ_F, &&L_EQ_I, &&L_NE_F, &&L_NE_I,
        &&L_ASSIGN_F, &&L_PASSIGN_F,
        &&L_IPUSH_X, &&L_PASSIGN_X, &&L_ADD_X, &&L_SUB_X, &&L_MUL_X, &&L_AND_X, &&L_OR_X, &&L_XOR_X,
        &&L_IPUSH_KX, &&L_PASSIGN_KX, &&L_ADD_KX, &&L_SUB_KX, &&L_MUL_KX, &&L_AND_KX, &&L_OR_KX, &&L_XOR_KX,
        &&L_IPUSH2_F,
        &&L_JUMP_A, &&L_JUMP_T, &&L_JUMP_F,
        &&L_CMPJ_LT_F, &&L_CMPJ_LT_I, &&L_CMPJ_GT_F, &&L_CMPJ_GT_I, &&L_CMPJ_LE_F, &&L_CMPJ_LE_I,
        &&L_CMPJ_GE_F, &&L_CMPJ_GE_I, &&L_CMPJ_EQ_F, &&L_CMPJ_EQ_I, &&L_CMPJ_NE_F, &&L_CMPJ_NE_I,
        &&L_OP3_ADD_F, &&L_OP3_ADD_I, &&L_OP3_SUB_F, &&L_OP3_SUB_I, &&L_OP3_MUL_F, &&L_OP3_MUL_I,
        &&L_OP3_AND_F, &&L_OP3_AND_I, &&L_OP3_OR_F, &&L_OP3_OR_I, &&L_OP3_XOR_F, &&L_OP3_XOR_I,
        &&L_FCALL, &&L_CCALL, &&L_PUSHC_CCALL,
        &&L_PASSIGN_VKX, &&L_ACC_ADD_KX, &&L_ACC_SUB_KX, &&L_ACC_MUL_KX, &&L_ACC_AND_KX, &&L_ACC_OR_KX, &&L_ACC_XOR_KX,
        &&L_FRET_D,
        &&L_OP2_ADD_F, &&L_OP2_ADD_I, &&L_OP2_SUB_F, &&L_OP2_SUB_I, &&L_OP2_MUL_F, &&L_OP2_MUL_I,
        &&L_OP2_AND_F, &&L_OP2_AND_I, &&L_OP2_OR_F, &&L_OP2_OR_I, &&L_OP2_XOR_F, &&L_OP2_XOR_I,
        &&L_ADD_S, &&L_SUB_S, &&L_MUL_S, &&L_AND_S, &&L_OR_S, &&L_XOR_S,
        &&L_ARRAY_PUSH_F, &&L_STRING_LEN_F,
        &&L_IPUSH_CX, &&L_PASSIGN_CX, &&L_ADD_CX, &&L_SUB_CX, &&L_MUL_CX, &&L_AND_CX, &&L_OR_CX, &&L_XOR_CX,
        &&L_PASSIGN_VCX,
        &&L_IPUSH_EX, &&L_PASSIGN_EX, &&L_ADD_EX, &&L_SUB_EX, &&L_MUL_EX, &&L_AND_EX, &&L_OR_EX, &&L_XOR_EX,
        &&L_PASSIGN_VEX,
        &&L_ADD_FCX, &&L_SUB_FCX, &&L_MUL_FCX, &&L_AND_FCX, &&L_OR_FCX, &&L_XOR_FCX,
        &&L_ADD_CXP, &&L_SUB_CXP, &&L_MUL_CXP, &&L_AND_CXP, &&L_OR_CXP, &&L_XOR_CXP,
        &&L_MOD_F, &&L_MOD_I, &&L_MOD_S,
        &&L_STRING_F, &&L_STRING_S,
        &&L_IPUSH_SX, &&L_PASSIGN_SX, &&L_ADD_SX, &&L_SUB_SX, &&L_MUL_SX, &&L_AND_SX, &&L_OR_SX, &&L_XOR_SX,
        &&L_PPUSH_F, &&L_STRING_X, &&L_EQ_S, &&L_NE_S, &&L_PUSH_D,
        &&L_IPUSH_FSXQ, &&L_IPUSH_KSX, &&L_PASSIGN_KSX, &&L_IPUSH_KSX, &&L_PASSIGN_KSX, &&L_IPUSH_ESXQ,
        &&L_STRING_KX, &&L_STRING_CX,
        &&L_PASSIGN_KXS,
        &&L_PASSIGN_FSXS, &&L_PASSIGN_ESXS,
        &&L_PASSIGN_VKXS, &&L_IPUSH_KXS,
        &&L_RESEEK,
    };
    static_assert(sizeof kFast / sizeof kFast[0] == XH_COUNT + 1, "one label per handler kind");
    // The families' own handlers, by an entry's plain handler.
    static void* const kPlain[XH_BAD + 1] = {EXEC_FAMILY_LABELS};
#undef EXEC_FAMILY_LABELS
    // Every entry to the slow fetch.
    static void* kSlow[XH_COUNT + 1];
    static bool slow_ready = false;
    if (!slow_ready) {
        for (void*& l : kSlow) l = &&L_SLOW;
        kSlow[XH_COUNT] = &&L_RESEEK;
        slow_ready = true;
    }

    const inst* sample_pc = nullptr;
    int32_t saved_line = 0;
    int32_t saved_index = 0;
    bool in_slow = false;  // the instruction running was fetched by the slow fetch
    const dval* string_receiver = nullptr;  // the receiver of a quick string method
    const xdec_op* string_op = nullptr;      // its method's entry
    int string_key_cells = 0;                // 1: the receiver was found by the key on the top
    int r = 1;
    int32_t fret_kind = XF_OTHER;  // where a FRET's result comes from (see xdec_fret)
    int32_t fret_operand = 0;
    int32_t fret_low = 0;

    // The loop state. The stack's used count, cells and room are copies (SYNC writes the count
    // back, RELOAD reads all three again); the code is the current function's.
    oseg* const seg = x->sseg;
    dval* base = nullptr;
    int sp = 0;
    int room = 0;  // pushes below this need no growth
    int fbs = frame_slot(x);
    int floor = exec_stack_floor(x);  // the fast forms consume no cell below it
    const xdec_code* decoded = x->code != nullptr ? xdec_get(x->objset, x->module, x->code) : nullptr;
    const inst* code = nullptr;  // the instruction of ops[0]
    const xdec_op* ops = nullptr;
    const xdec_op* op = nullptr;
    int32_t ncode = 0;
    // Undecoded code is run one instruction at a time through a scratch entry of its family's form;
    // the entry after it asks for the next instruction.
    xdec_op scratch[2];
    scratch[1].handler = XH_COUNT;
    scratch[1].plain = XH_COUNT;
    void* const* disp = kFast;

#define EXEC_PC() (code + (op - ops))
#define EXEC_SYNC() (seg->numused = sp)
#define EXEC_RELOAD()                                                               \
    do {                                                                            \
        sp = seg->numused;                                                          \
        base = static_cast<dval*>(seg->data);                                       \
        room = seg->capacity < OSEGINX_MAX ? seg->capacity : OSEGINX_MAX;           \
    } while (0)
#define EXEC_DISPATCH() goto* disp[op->handler]
    // The attention word is looked at after every JUMP, return, method and call made out of the
    // loop, which is soon enough for a toggle or a profiler (a call run in the loop is followed by
    // its callee's jumps or its return); straight-line instructions go on without it.
    // A branch budget (tests and fuzzing) counts these points and fails the call past its end.
    // Either goes to L_ATTENTION, the one place that spends the budget and asks for the slow
    // fetch, which then dispatches (every check is followed by the dispatch). Only the slow fetch
    // goes back to the fast table (while an instruction it fetched runs, the table is the slow
    // one): here the table is left as it is unless attention is asked for.
#define EXEC_FETCH_CHECK()                                                                         \
    do {                                                                                           \
        if (EXEC_UNLIKELY(exec_attention != 0 || exec_branch_budget >= 0)) goto L_ATTENTION;       \
    } while (0)
    // What the families' handlers read: the count, the pc, the emptied temporaries.
#define EXEC_PREPARE()                                                 \
    do {                                                               \
        EXEC_SYNC();                                                   \
        x->pc = const_cast<inst*>(EXEC_PC());                          \
        dval_nexttmp = 0;                                              \
        if (EXEC_UNLIKELY(g_borrow_low < sp) && !exec_unborrow(x, sp, false)) { \
            r = 0;                                                     \
            goto L_FAIL;                                               \
        }                                                              \
    } while (0)
#define EXEC_NEXT(call)                            \
    do {                                           \
        EXEC_PREPARE();                            \
        r = (call);                                \
        EXEC_RELOAD();                             \
        if (EXEC_UNLIKELY(!r)) goto L_FAIL;        \
        ++op;                                      \
        EXEC_DISPATCH();                           \
    } while (0)
    // Sets the entry for an instruction address of the current code.
#define EXEC_SEEK(target)                                                                          \
    do {                                                                                           \
        const inst* t_ = (target);                                                                 \
        if (decoded == nullptr) {                                                                  \
            xdec_plain(t_, &scratch[0]);                                                           \
            code = t_;                                                                             \
            ops = scratch;                                                                         \
            op = scratch;                                                                          \
        } else {                                                                                   \
            const ptrdiff_t i_ = t_ - code;                                                        \
            if (EXEC_UNLIKELY(i_ < 0 || i_ >= ncode)) {                                            \
                fail_text(__LINE__, "function runs past the end of the code segment");            \
                r = 0;                                                                             \
                goto L_FAIL;                                                                       \
            }                                                                                      \
            op = ops + i_;                                                                         \
        }                                                                                          \
    } while (0)
    // The loop state for the context x (its code, decoded or not, and its frame base).
#define EXEC_ENTER(dec)                                                                            \
    do {                                                                                           \
        decoded = (dec);                                                                           \
        fbs = frame_slot(x);                                                                       \
        floor = exec_stack_floor(x);                                                               \
        if (decoded != nullptr) {                                                                  \
            code = static_cast<const inst*>(x->code->data);                                        \
            ncode = x->code->numused;                                                              \
            ops = decoded->ops;                                                                    \
        }                                                                                          \
        EXEC_SEEK(x->pc);                                                                          \
    } while (0)
    // The cell of a frame operand; to `fallback` when the slot is not in the used stack.
#define EXEC_FRAME_CELL(out, offset, fallback)                                                     \
    do {                                                                                           \
        const int i_ = fbs + (offset);                                                             \
        if (EXEC_UNLIKELY(static_cast<unsigned>(i_) >= static_cast<unsigned>(sp))) goto fallback;  \
        (out) = base + i_;                                                                         \
    } while (0)

    g_running = x;
    EXEC_RELOAD();
    EXEC_ENTER(decoded);
    EXEC_FETCH_CHECK();
    EXEC_DISPATCH();

L_RESEEK:
    // Undecoded code: the next instruction in its family's form.
    EXEC_SEEK(EXEC_PC());
    EXEC_DISPATCH();

L_SLOW:
    // The instruction before, fetched here too, is done: the profiler's share of it.
    if (in_slow) {
        EXEC_SYNC();
        if (sample_pc != nullptr) {
            exec_profile_last_line = saved_line;
            exec_profile_last_index = saved_index;
            for (int t = exec_profile_ticks.exchange(0, std::memory_order_relaxed); t > 0; --t)
                exec_profile_hit_at(x, sample_pc);
            sample_pc = nullptr;
        }
        in_slow = false;
    }
    if (!exec_attention) {
        disp = kFast;
        EXEC_DISPATCH();
    }
    g_running = x;
    EXEC_PREPARE();
    in_slow = true;
    disp = kSlow;
    exec_trace_apply_toggles();
    if (EXEC_UNLIKELY(exec_step_budget >= 0)) {
        exec_attention = 1;  // every instruction comes this way while a budget runs
        if (exec_step_budget == 0) {
            fail_text(__LINE__, "step budget exhausted");
            r = 0;
            goto L_FAIL;
        }
        --exec_step_budget;
    }
    if (exec_profile_on) {
        if (exec_profile_mode == PROF_EVERY) {
            exec_profile_hit_at(x, EXEC_PC());
        } else {
            saved_line = exec_profile_last_line;
            saved_index = exec_profile_last_index;
            exec_profile_ticks.store(0, std::memory_order_relaxed);
            sample_pc = EXEC_PC();
            if (exec_profile_mode == PROF_COUNT) exec_profile_count_instruction();
        }
    }
    dval_nexttmp = 0;
    goto* kPlain[op->plain];

L_ATTENTION:
    // (see EXEC_FETCH_CHECK)
    if (exec_branch_budget >= 0 && exec_branch_budget-- == 0) {
        exec_branch_budget = 0;
        goto L_BRANCH_BUDGET;
    }
    if (exec_attention) disp = kSlow;
    EXEC_DISPATCH();

L_BRANCH_BUDGET:
    EXEC_PREPARE();
    fail_text(__LINE__, "step budget exhausted");
    r = 0;
    goto L_FAIL;

L_FAIL:
    // A failure, with x->pc at the failing instruction: the profiler's share of it, the abort
    // report, and the same for every call this loop runs, innermost first.
    EXEC_SYNC();
    if (g_borrow_low < sp) exec_unborrow(x, sp, true);
    if (in_slow) {
        if (sample_pc != nullptr) {
            exec_profile_last_line = saved_line;
            exec_profile_last_index = saved_index;
            for (int t = exec_profile_ticks.exchange(0, std::memory_order_relaxed); t > 0; --t)
                exec_profile_hit_at(x, sample_pc);
            sample_pc = nullptr;
        }
        in_slow = false;
    }
    exec_abort(x);
    while (g_frames > frame_base) {
        loop_frame* f = frame_top();
        g_running = f->call.caller;
        --g_run_depth;
        exec_call_end(&f->call, 0);
        x = f->call.caller;
        --g_frames;
        exec_abort(x);
    }
    g_running = outer;
    --g_run_depth;
    return 0;

    // ---- the families' own handlers --------------------------------------------------------------
L_IPUSH: EXEC_NEXT(op_ipush(x, EXEC_PC(), 1));
L_PPUSH: EXEC_NEXT(op_ipush(x, EXEC_PC(), 0));
L_POP: {
    // The cells dropped here, as op_pop drops them, when the stack holds them.
    const int n = static_cast<int>(inst_word_count(EXEC_PC()->word)) + 1;
    if (EXEC_LIKELY(sp - floor >= n)) {
        // One cell that holds nothing to free (a scalar, a pointer: the usual POP) goes at once;
        // the loop below is kept off that path (its calls made it save the loop's registers).
        constexpr uint32_t kShape = DVAL_TAG_BT | DVAL_TAG_GENERIC | DVAL_TAG_INIT | DVAL_TAG_ABSP;
        const uint32_t tag = base[sp - 1].tag;
        if (EXEC_LIKELY(n == 1 && (tag & EXEC_TAG_STACK_OWNS) == 0 &&
                        (tag & kShape) != ((uint32_t(BT_STRING) << DVAL_BT_SHIFT) | DVAL_TAG_INIT | DVAL_TAG_ABSP) &&
                        (tag & kShape) != ((uint32_t(BT_BINARY) << DVAL_BT_SHIFT) | DVAL_TAG_INIT | DVAL_TAG_ABSP))) {
            --sp;
            ++op;
            EXEC_DISPATCH();
        }
        for (int i = 0; i < n; ++i) exec_drop_slot(base + --sp);
        ++op;
        EXEC_DISPATCH();
    }
    EXEC_NEXT(op_pop(x, EXEC_PC()));
}
L_PUSH: {
    // A string constant of this module's data: the stack cell borrows the module's string (see
    // exec_is_borrowed); copied only when something else is to see it.
    const inst* in = EXEC_PC();
    const oseg* ds = x->dvals;
    const auto ci = static_cast<uint32_t>(in->operand);
    if (((in->word >> 8) & 0xffu) == 0x50u && (ci >> 16) == static_cast<uint32_t>(OSID_DVAL) && ds != nullptr &&
        x->dvals_module == x->module && static_cast<int>(ci & 0xffffu) < ds->numused && sp < room) {
        const dval* k = static_cast<const dval*>(ds->data) + (ci & 0xffffu);
        constexpr uint32_t kShape =
            DVAL_TAG_BT | DVAL_TAG_GENERIC | DVAL_TAG_INIT | DVAL_TAG_ABSP | DVAL_TAG_RELP | DVAL_TAG_SINX;
        if ((k->tag & kShape) == ((uint32_t(BT_STRING) << DVAL_BT_SHIFT) | DVAL_TAG_INIT | DVAL_TAG_ABSP) &&
            dval_get_ptr(k) != nullptr) {
            exec_cell_set(base + sp, (uint32_t(BT_STRING) << DVAL_BT_SHIFT) | DVAL_TAG_INIT | DVAL_TAG_ABSP, MTXID_BAD,
                          static_cast<int64_t>(reinterpret_cast<intptr_t>(dval_get_ptr(k))));
            if (sp < g_borrow_low) g_borrow_low = sp;
            ++sp;
            ++op;
            EXEC_DISPATCH();
        }
    }
    EXEC_NEXT(op_push(x, in));
}
L_FPUSH: EXEC_NEXT(op_fpush(x, EXEC_PC(), false));
L_LPUSH: EXEC_NEXT(op_fpush(x, EXEC_PC(), true));
L_CPUSH: EXEC_NEXT(op_cpush(x, EXEC_PC()));
L_SPUSH: EXEC_NEXT(op_spush(x, EXEC_PC()));
L_MKCOMP: EXEC_NEXT(op_mkcomp(x, EXEC_PC()));
L_APUSH: EXEC_NEXT(op_apush(x, EXEC_PC(), false));
L_RPUSH: EXEC_NEXT(op_apush(x, EXEC_PC(), true));
L_INC: EXEC_NEXT(op_incdec(x, EXEC_PC(), 1, true));
L_PINC: EXEC_NEXT(op_incdec(x, EXEC_PC(), 1, false));
L_DEC: EXEC_NEXT(op_incdec(x, EXEC_PC(), -1, true));
L_PDEC: EXEC_NEXT(op_incdec(x, EXEC_PC(), -1, false));
L_ADD: EXEC_NEXT(op_arith(x, EXEC_PC(), OPC_ADD));
L_SUB: EXEC_NEXT(op_arith(x, EXEC_PC(), OPC_SUB));
L_MUL: EXEC_NEXT(op_arith(x, EXEC_PC(), OPC_MUL));
L_AND: EXEC_NEXT(op_arith(x, EXEC_PC(), OPC_AND));
L_OR: EXEC_NEXT(op_arith(x, EXEC_PC(), OPC_OR));
L_XOR: EXEC_NEXT(op_arith(x, EXEC_PC(), OPC_XOR));
L_NPADD: EXEC_NEXT(op_arith(x, EXEC_PC(), OPC_NPADD));
L_DIV: EXEC_NEXT(op_arith(x, EXEC_PC(), OPC_DIV));
L_MOD: EXEC_NEXT(op_arith(x, EXEC_PC(), OPC_MOD));
L_CONCAT: EXEC_NEXT(op_concat(x, EXEC_PC()));
L_NEGATE: EXEC_NEXT(op_unary(x, EXEC_PC(), OPC_NEGATE));
L_CMPL: EXEC_NEXT(op_unary(x, EXEC_PC(), OPC_CMPL));
L_NOT: EXEC_NEXT(op_unary(x, EXEC_PC(), OPC_NOT));
L_MATCH: EXEC_NEXT(op_match(x, EXEC_PC()));
L_LESS: EXEC_NEXT(op_compare(x, EXEC_PC(), OPC_LESS));
L_GTR: EXEC_NEXT(op_compare(x, EXEC_PC(), OPC_GTR));
L_LEQ: EXEC_NEXT(op_compare(x, EXEC_PC(), OPC_LEQ));
L_GEQ: EXEC_NEXT(op_compare(x, EXEC_PC(), OPC_GEQ));
L_EQUAL: EXEC_NEXT(op_compare(x, EXEC_PC(), OPC_EQUAL));
L_NEQ: EXEC_NEXT(op_compare(x, EXEC_PC(), OPC_NEQ));
L_ASSIGN: EXEC_NEXT(op_assign(x, EXEC_PC(), false));
L_PASSIGN: EXEC_NEXT(op_assign(x, EXEC_PC(), true));
L_CAST: EXEC_NEXT(op_cast(x, EXEC_PC()));
L_TCAST: EXEC_NEXT(op_tcast(x, EXEC_PC()));
L_INIT: EXEC_NEXT(op_init(x, EXEC_PC()));
L_2ASC: EXEC_NEXT(op_2asc(x, EXEC_PC()));
L_FLOAT: EXEC_NEXT(op_float(x, EXEC_PC()));
L_JUMP: {
    EXEC_PREPARE();
    const inst* next = op_jump(x, EXEC_PC());
    EXEC_RELOAD();
    if (EXEC_UNLIKELY(next == nullptr)) {
        r = 0;
        goto L_FAIL;
    }
    EXEC_SEEK(next);
    EXEC_FETCH_CHECK();
    EXEC_DISPATCH();
}
L_CALL:
    // The calling line counts again once the call returns.
    exec_profile_last_line = -1;
    exec_profile_last_index = -1;
    goto L_EXTERNAL;
L_EXTERNAL:
    EXEC_PREPARE();
    r = op_external(x, op->plain);
    EXEC_RELOAD();
    g_running = x;
    if (EXEC_UNLIKELY(r == 0)) goto L_FAIL;
    if (EXEC_UNLIKELY(x->pc == nullptr)) {
        fail_text(__LINE__, "instruction left no program counter");
        r = 0;
        goto L_FAIL;
    }
    EXEC_SEEK(x->pc);
    EXEC_FETCH_CHECK();
    EXEC_DISPATCH();
L_BAD:
    // Code from a file is checked as it loads; this is code built in memory.
    EXEC_PREPARE();
    fail_text(__LINE__, "no such instruction family");
    r = 0;
    goto L_FAIL;
L_FRET:
    // Undecoded: where the result comes from, read from the instruction.
    fret_kind = xdec_fret_kind(EXEC_PC(), &fret_operand, &fret_low);
    goto L_FRET_RUN;
L_FRET_D:
    fret_kind = op->a;
    fret_operand = op->b;
    fret_low = op->c;
    // The common return of a call this loop runs: the result (if any) in `result`, in place of the
    // arguments; the caller goes on where it called.
#define EXEC_FRET_RETURN()                                                                 \
    do {                                                                                   \
        sample_pc = nullptr;                                                               \
        in_slow = false;                                                                   \
        --g_run_depth;                                                                     \
        exec_profile_ticks.store(f->entry_ticks, std::memory_order_relaxed);               \
        sp = low;                                                                          \
        if (c.want_result) exec_cell_copy(base + sp++, &result);                           \
        EXEC_SYNC();                                                                       \
        x = c.caller;                                                                      \
        g_running = x;                                                                     \
        if (c.locked) omgr_unlock_segment(x->objset, c.callee.module, OSID_INST);          \
        if (c.callee.mtx != MTXID_BAD) {                                                   \
            mtx_destroy(c.callee.mtx);                                                     \
            EXEC_RELOAD();                                                                 \
        }                                                                                  \
        x->pc += 1;                                                                        \
        decoded = f->decoded;                                                              \
        ops = f->ops;                                                                      \
        op = f->op + 1;                                                                    \
        code = f->code;                                                                    \
        ncode = f->ncode;                                                                  \
        fbs = f->fbs;                                                                      \
        floor = f->floor;                                                                  \
        --g_frames;                                                                        \
        EXEC_FETCH_CHECK();                                                                \
        EXEC_DISPATCH();                                                                   \
    } while (0)
L_FRET_RUN:
    if (sample_pc != nullptr) {
        exec_profile_last_line = saved_line;
        exec_profile_last_index = saved_index;
    }
    if (g_frames > frame_base) {
        // A call this loop runs: the caller goes on where it called.
        loop_frame* f = frame_top();
        exec_call_frame& c = f->call;
        // The common return at once: a result that owns nothing (or none), arguments that own
        // nothing, no saved pointer among them, room for the result. Anything else is
        // exec_call_end's.
        dval result;
        bool quick = true;
        if (!c.want_result) {
        } else if (fret_kind == XF_VOID) {
            result = make_cell(BT_VOID, DVAL_TAG_GENERIC | DVAL_TAG_INIT, MTXID_BAD, 0);
        } else if (fret_kind == XF_IMMEDIATE) {
            result = make_cell(fret_low, DVAL_TAG_INIT, MTXID_BAD, static_cast<int64_t>(fret_operand));
        } else {
            const int slot = fret_kind == XF_FRAME ? fbs + fret_operand : fret_kind == XF_STACK ? sp - fret_operand - 1 : -1;
            const dval* rc = base + slot;
            quick = slot >= 0 && slot < sp && (rc->tag & (DVAL_TAG_INIT | DVAL_TAG_ABSP | DVAL_TAG_RELP)) == DVAL_TAG_INIT &&
                    dval_raw_basetype(rc) != BT_POINTER;
            if (quick) result = *rc;
        }
        const int low = c.used - c.argc;
        if (quick) {
            quick = (!c.want_result || low < room) &&
                    (g_saved.empty() || g_saved.back().stack != x->stack || exec_stkref_index(g_saved.back().stkref) < low);
            quick = args_own_nothing(base, low, c.used);
        }
        if (quick) {
            EXEC_FRET_RETURN();
        }
        // A value the callee made in its own frame (a local table or string it built), the
        // arguments owning nothing: moved into the caller's context, as exec_call_end moves it.
        if (c.want_result && (fret_kind == XF_FRAME || fret_kind == XF_STACK)) {
            dval moved;
            const int slot = fret_kind == XF_FRAME ? fbs + fret_operand : sp - fret_operand - 1;
            if (low < room && take_callee_value(c, seg, sp, slot, low, &moved)) {
                EXEC_RELOAD();
                result = moved;
                EXEC_FRET_RETURN();
            }
        }
        // The caller takes the result through the operand routines: its temporaries start empty.
        EXEC_PREPARE();
        sample_pc = nullptr;
        in_slow = false;
        g_running = f->call.caller;
        --g_run_depth;
        exec_profile_ticks.store(f->entry_ticks, std::memory_order_relaxed);
        r = exec_call_end(&f->call, 1);
        x = f->call.caller;
        const xdec_code* back = f->decoded;
        --g_frames;
        EXEC_RELOAD();
        g_running = x;
        if (EXEC_UNLIKELY(r == 0)) goto L_FAIL;
        EXEC_ENTER(back);
        EXEC_FETCH_CHECK();
        EXEC_DISPATCH();
    }
    EXEC_PREPARE();
    g_running = outer;
    --g_run_depth;
    exec_profile_ticks.store(entry_ticks, std::memory_order_relaxed);
    return 1;

    // ---- decoded forms ---------------------------------------------------------------------------
L_IPUSH_F: {
    dval* c;
    EXEC_FRAME_CELL(c, op->a, L_IPUSH);
    const uint32_t tag = c->tag;
    const uint32_t bt = tag >> DVAL_BT_SHIFT;
    if (EXEC_UNLIKELY((tag & DVAL_TAG_GENERIC) || bt - 1u > BT_FLOAT - 1u || sp >= room)) {
        if (sp >= room) goto L_IPUSH;
        if (EXEC_UNLIKELY(!pushed_by_pointer(tag))) {
            // An argument passed by reference (a relative pointer to a slot in use): what it
            // designates pushed as the operand routines push it.
            c = relp_arg(base, sp, c);
            if (c == nullptr) goto L_IPUSH;
            if (!pushed_by_pointer(c->tag)) {
                exec_cell_copy(base + sp, c);
                ++sp;
                ++op;
                EXEC_DISPATCH();
            }
        }
        // A string or other object: a relative pointer to its slot, as pointer_to makes it.
        exec_cell_set(base + sp, (uint32_t(BT_POINTER) << DVAL_BT_SHIFT) | DVAL_TAG_INIT | DVAL_TAG_RELP, MTXID_BAD,
                      static_cast<int64_t>((c - base) - sp));
        ++sp;
        ++op;
        EXEC_DISPATCH();
    }
    exec_cell_copy(base + sp, c);
    ++sp;
    ++op;
    EXEC_DISPATCH();
}
L_PPUSH_F: {
    // As IPUSH, but the cell must have a value.
    dval* c;
    EXEC_FRAME_CELL(c, op->a, L_PPUSH);
    const uint32_t tag = c->tag;
    const uint32_t bt = tag >> DVAL_BT_SHIFT;
    if (EXEC_UNLIKELY(!(tag & DVAL_TAG_INIT) || sp >= room)) goto L_PPUSH;
    if ((tag & DVAL_TAG_GENERIC) || bt - 1u > BT_FLOAT - 1u) {
        if (EXEC_UNLIKELY(!pushed_by_pointer(tag))) goto L_PPUSH;
        exec_cell_set(base + sp, (uint32_t(BT_POINTER) << DVAL_BT_SHIFT) | DVAL_TAG_INIT | DVAL_TAG_RELP, MTXID_BAD,
                      static_cast<int64_t>((c - base) - sp));
    } else {
        exec_cell_copy(base + sp, c);
    }
    ++sp;
    ++op;
    EXEC_DISPATCH();
}
L_PUSH_D: {
    // A scalar of this module's data copied; a string constant lent, as the family's label lends
    // it; anything else as the family pushes it.
    const oseg* ds = x->dvals;
    if (EXEC_UNLIKELY(ds == nullptr || x->dvals_module != x->module || op->a >= ds->numused || sp >= room))
        goto L_PUSH;
    const dval* k = static_cast<const dval*>(ds->data) + op->a;
    const uint32_t tag = k->tag;
    constexpr uint32_t kShape =
        DVAL_TAG_BT | DVAL_TAG_GENERIC | DVAL_TAG_INIT | DVAL_TAG_ABSP | DVAL_TAG_RELP | DVAL_TAG_SINX;
    if ((tag & kShape) == ((uint32_t(BT_STRING) << DVAL_BT_SHIFT) | DVAL_TAG_INIT | DVAL_TAG_ABSP) &&
        dval_get_ptr(k) != nullptr) {
        exec_cell_set(base + sp, (uint32_t(BT_STRING) << DVAL_BT_SHIFT) | DVAL_TAG_INIT | DVAL_TAG_ABSP, MTXID_BAD,
                      static_cast<int64_t>(reinterpret_cast<intptr_t>(dval_get_ptr(k))));
        if (sp < g_borrow_low) g_borrow_low = sp;
    } else if ((tag & (DVAL_TAG_INIT | DVAL_TAG_GENERIC)) == DVAL_TAG_INIT && (tag >> DVAL_BT_SHIFT) - 1u <= BT_FLOAT - 1u) {
        exec_cell_copy(base + sp, k);
    } else {
        goto L_PUSH;
    }
    ++sp;
    ++op;
    EXEC_DISPATCH();
}
L_IPUSH_I:
    if (EXEC_UNLIKELY(sp >= room)) goto L_IPUSH;
    exec_cell_set(base + sp, static_cast<uint32_t>(op->b), MTXID_BAD, static_cast<int64_t>(op->a));
    ++sp;
    ++op;
    EXEC_DISPATCH();
#define EXEC_INCDEC(label, generic, sign, pushes)                                                        \
    label : {                                                                                            \
        dval* c;                                                                                         \
        EXEC_FRAME_CELL(c, op->a, generic);                                                              \
        if (EXEC_UNLIKELY((c->tag & (DVAL_TAG_BT | DVAL_TAG_GENERIC)) !=                                 \
                              (static_cast<uint32_t>(BT_INTEGER) << DVAL_BT_SHIFT) ||                    \
                          ((pushes) && sp >= room)))                                                     \
            goto generic;                                                                                \
        const uint32_t amount_ = static_cast<uint32_t>(op->b);                                           \
        dval_set_word(c, (sign) > 0 ? dval_get_word(c) + amount_ : dval_get_word(c) - amount_);          \
        if (pushes) {                                                                                    \
            exec_cell_copy(base + sp, c);                                                                \
            ++sp;                                                                                        \
        }                                                                                                \
        ++op;                                                                                            \
        EXEC_DISPATCH();                                                                                 \
    }
    EXEC_INCDEC(L_INC_F, L_INC, 1, true)
    EXEC_INCDEC(L_PINC_F, L_PINC, 1, false)
    EXEC_INCDEC(L_DEC_F, L_DEC, -1, true)
    EXEC_INCDEC(L_PDEC_F, L_PDEC, -1, false)
#undef EXEC_INCDEC
    // The six integer operators, by name and by what they compute of a and b: each family of
    // arithmetic forms below is made for all six through an adapter M(name, expression).
#define EXEC_ARITH_OPS(M) M(ADD, a + b) M(SUB, a - b) M(MUL, a * b) M(AND, a & b) M(OR, a | b) M(XOR, a ^ b)
    // Integer arithmetic of the top with a frame (F) or immediate (I) operand.
#define EXEC_ARITH(label_f, label_i, generic, expr)                                                      \
    label_f : {                                                                                          \
        dval* rc;                                                                                        \
        EXEC_FRAME_CELL(rc, op->a, generic);                                                             \
        if (EXEC_UNLIKELY(!is_int_cell(rc))) goto generic;                                               \
        const uint32_t b = dval_get_word(rc);                                                            \
        if (EXEC_UNLIKELY(sp <= floor || !is_int_cell(base + sp - 1))) goto generic;                     \
        const uint32_t a = dval_get_word(base + sp - 1);                                                 \
        exec_cell_set(base + sp - 1, (uint32_t(BT_INTEGER) << DVAL_BT_SHIFT) | DVAL_TAG_INIT, MTXID_BAD, \
                      static_cast<int64_t>(static_cast<int32_t>(expr)));                                 \
        ++op;                                                                                            \
        EXEC_DISPATCH();                                                                                 \
    }                                                                                                    \
    label_i : {                                                                                          \
        if (EXEC_UNLIKELY(sp <= floor || !is_int_cell(base + sp - 1))) goto generic;                     \
        const uint32_t a = dval_get_word(base + sp - 1);                                                 \
        const uint32_t b = static_cast<uint32_t>(op->a);                                                 \
        exec_cell_set(base + sp - 1, (uint32_t(BT_INTEGER) << DVAL_BT_SHIFT) | DVAL_TAG_INIT, MTXID_BAD, \
                      static_cast<int64_t>(static_cast<int32_t>(expr)));                                 \
        ++op;                                                                                            \
        EXEC_DISPATCH();                                                                                 \
    }
#define EXEC_ARITH_OF(o, e) EXEC_ARITH(L_##o##_F, L_##o##_I, L_##o, e)
    EXEC_ARITH_OPS(EXEC_ARITH_OF)
#undef EXEC_ARITH_OF
#undef EXEC_ARITH
    // Integer comparison of the top with the operand, the boolean replacing the top. A JUMP on true
    // or false right after it is taken at once (the boolean would be pushed and popped again).
#define EXEC_COMPARE_TAIL(test)                                                                          \
    const bool v = (test);                                                                               \
    const uint16_t nh = op[1].handler;                                                                   \
    if (nh == XH_JUMP_T || nh == XH_JUMP_F) {                                                            \
        --sp;                                                                                            \
        op = v == (nh == XH_JUMP_T) ? op + 1 + op[1].c : op + 2;                                         \
        EXEC_FETCH_CHECK();                                                                              \
        EXEC_DISPATCH();                                                                                 \
    }                                                                                                    \
    exec_cell_set(base + sp - 1, (uint32_t(BT_BOOLEAN) << DVAL_BT_SHIFT) | DVAL_TAG_INIT, MTXID_BAD,      \
                  v ? 1 : 0);                                                                            \
    ++op;                                                                                                \
    EXEC_DISPATCH();
#define EXEC_COMPARE(label_f, label_i, generic, generic_f, test)                                         \
    label_f : {                                                                                          \
        dval* rc;                                                                                        \
        EXEC_FRAME_CELL(rc, op->a, generic);                                                             \
        if (EXEC_UNLIKELY(!is_int_cell(rc) || sp <= floor || !is_int_cell(base + sp - 1))) goto generic_f; \
        const int32_t a = dval_get_ival(base + sp - 1);                                                  \
        const int32_t b = dval_get_ival(rc);                                                             \
        EXEC_COMPARE_TAIL(test)                                                                          \
    }                                                                                                    \
    label_i : {                                                                                          \
        if (EXEC_UNLIKELY(sp <= floor || !is_int_cell(base + sp - 1))) goto generic;                     \
        const int32_t a = dval_get_ival(base + sp - 1);                                                  \
        const int32_t b = op->a;                                                                         \
        EXEC_COMPARE_TAIL(test)                                                                          \
    }
    // The generic handler of a comparison is its family's: the decoded kind may be the mirrored one,
    // but the family's handler reads the instruction itself.
    EXEC_COMPARE(L_LT_F, L_LT_I, L_CMP_GENERIC, L_CMP_GENERIC, a < b)
    EXEC_COMPARE(L_GT_F, L_GT_I, L_CMP_GENERIC, L_CMP_GENERIC, a > b)
    EXEC_COMPARE(L_LE_F, L_LE_I, L_CMP_GENERIC, L_CMP_GENERIC, a <= b)
    EXEC_COMPARE(L_GE_F, L_GE_I, L_CMP_GENERIC, L_CMP_GENERIC, a >= b)
    // (an equality with a frame cell that holds no integer: the strings' form)
    EXEC_COMPARE(L_EQ_F, L_EQ_I, L_CMP_GENERIC, L_EQS_FRAME, a == b)
    EXEC_COMPARE(L_NE_F, L_NE_I, L_CMP_GENERIC, L_EQS_FRAME, a != b)
#undef EXEC_COMPARE
L_CMP_GENERIC:
    goto* kPlain[op->plain];
L_KEY_FIRST:
    // The head of a pair whose index is a frame cell or a constant (the KX, KSX, STRING_KX and
    // STRING_CX forms), run alone: its IPUSH, PPUSH or PUSH, then the indexed form after it.
    if (op->plain == OPC_PPUSH) goto L_PPUSH_F;
    if (op->plain == OPC_PUSH) goto L_PUSH;
    goto L_IPUSH_F;
    // Equality of the top with `$0`, a frame cell or a cell of the module's data: two strings by
    // their characters (either read through the pointer that pushed it by reference), two plain
    // integers by value, anything else as the family compares. The right operand (`$0`, a frame
    // cell, data) is found first, then the left one below it, before anything changes.
#define EXEC_EQS(label, kind)                                                                            \
    label : {                                                                                            \
        const int32_t k_ = (kind);                                                                       \
        if (EXEC_UNLIKELY(sp - floor < (k_ == 0 ? 2 : 1))) goto L_CMP_GENERIC;                           \
        if (k_ == 0 && both_pointers(base + sp - 2, base + sp - 1)) {                                    \
            /* the frequent shape: each pointer followed once, and nothing to drop (a pointer owns  */   \
            /* nothing) */                                                                               \
            const dval* r = pointed_key(base, sp, base + sp - 1);                                        \
            const dval* l = pointed_key(base, sp - 1, base + sp - 2);                                    \
            if (EXEC_UNLIKELY(r == nullptr || l == nullptr)) goto L_CMP_GENERIC;                         \
            const int same = cells_equal(l, r);                                                          \
            if (EXEC_UNLIKELY(same < 0)) goto L_CMP_GENERIC;                                             \
            --sp;                                                                                        \
            EXEC_COMPARE_TAIL((same != 0) == (op->plain == OPC_EQUAL))                                   \
        }                                                                                                \
        const dval* rc;                                                                                  \
        int lsp = sp; /* the cells up to the left operand */                                            \
        if (k_ == 0) {                                                                                   \
            rc = base + sp - 1;                                                                          \
            if (is_pointer(rc)) rc = pointed_key(base, sp, rc);                                          \
            lsp = sp - 1;                                                                                \
        } else if (k_ == 1) {                                                                            \
            dval* fc;                                                                                    \
            EXEC_FRAME_CELL(fc, op->a, L_CMP_GENERIC);                                                   \
            rc = fc;                                                                                     \
        } else {                                                                                         \
            const oseg* ds = x->dvals;                                                                   \
            const int ci = static_cast<int>(static_cast<uint32_t>(op->a) & 0xffffu);                     \
            if (EXEC_UNLIKELY(ds == nullptr || x->dvals_module != x->module || ci >= ds->numused))       \
                goto L_CMP_GENERIC;                                                                      \
            rc = static_cast<const dval*>(ds->data) + ci;                                                \
        }                                                                                                \
        dval* lt = base + lsp - 1;                                                                       \
        const dval* lc = is_pointer(lt) ? pointed_key(base, lsp, lt) : lt;                               \
        if (EXEC_UNLIKELY(rc == nullptr || lc == nullptr)) goto L_CMP_GENERIC;                           \
        const int same = cells_equal(lc, rc);                                                            \
        if (EXEC_UNLIKELY(same < 0)) goto L_CMP_GENERIC;                                                 \
        /* committed: a string the stack owns in either slot goes as the boolean takes their place */   \
        if (lsp != sp) exec_drop_text(base + sp - 1);                                                    \
        exec_drop_text(lt);                                                                              \
        sp = lsp;                                                                                        \
        EXEC_COMPARE_TAIL((same != 0) == (op->plain == OPC_EQUAL))                                       \
    }
L_EQ_S:
L_NE_S:
    if (op->b == 0) goto L_EQS_TOP;
    goto L_EQS_DATA;
    EXEC_EQS(L_EQS_TOP, 0)
    EXEC_EQS(L_EQS_FRAME, 1)
    EXEC_EQS(L_EQS_DATA, 2)
#undef EXEC_EQS
#undef EXEC_COMPARE_TAIL
    // A scalar from an initialised top slot into a plain frame cell of the same type.
#define EXEC_ASSIGN(label, generic, passign)                                                             \
    label : {                                                                                            \
        dval* t;                                                                                         \
        EXEC_FRAME_CELL(t, op->a, generic);                                                              \
        if (EXEC_UNLIKELY(sp <= floor)) goto generic;                                                    \
        dval* src = base + sp - 1;                                                                       \
        const uint32_t sbt = src->tag >> DVAL_BT_SHIFT;                                                  \
        if (EXEC_UNLIKELY((src->tag & (DVAL_TAG_INIT | DVAL_TAG_GENERIC)) != DVAL_TAG_INIT ||            \
                          sbt - 1u > BT_FLOAT - 1u ||                                                    \
                          (t->tag & (DVAL_TAG_BT | DVAL_TAG_GENERIC)) != (sbt << DVAL_BT_SHIFT))) {      \
            if (!exec_assign_text(base, sp, t, passign)) goto generic;                                  \
            if (passign) --sp;                                                                           \
            ++op;                                                                                        \
            EXEC_DISPATCH();                                                                             \
        }                                                                                                \
        if (t != src) exec_cell_copy(t, src);                                                            \
        if (passign) --sp;                                                                               \
        ++op;                                                                                            \
        EXEC_DISPATCH();                                                                                 \
    }
    EXEC_ASSIGN(L_ASSIGN_F, L_ASSIGN, false)
    EXEC_ASSIGN(L_PASSIGN_F, L_PASSIGN, true)
#undef EXEC_ASSIGN
    // An element of a frame array or table indexed by the stack top (X), or by a frame cell whose
    // IPUSH came right before (K: the pair runs as one, the index is never pushed). The container
    // and the index are checked before anything changes (what the checks do not cover runs as the
    // family does it), then the element is looked up or made as exec_get_operand does it, and the
    // index popped. `keyed` is the pair's form; `first` where a refusal goes.
#define EXEC_INDEXED_CHECK(keyed, first, stacked, quick)                                                 \
    dval* xc;                                                                                            \
    const dval* xk;                                                                                      \
    if (stacked) {                                                                                       \
        /* $a[]: the cell a slots below the index, or the one a pointer there designates */             \
        const int s_ = sp - 1 - op->a;                                                                   \
        if (EXEC_UNLIKELY(s_ < 0)) goto first;                                                           \
        xc = base + s_;                                                                                  \
        if (is_pointer(xc)) {                                                                            \
            xc = pointed_at(base, sp, s_, xc);                                                           \
            if (EXEC_UNLIKELY(xc == nullptr)) goto first;                                                \
        } else if (EXEC_UNLIKELY(!dval_has_init(xc))) {                                                  \
            goto first; /* a nil container there is made on a copy: the family's way */                 \
        }                                                                                                \
    } else {                                                                                             \
        EXEC_FRAME_CELL(xc, (keyed) ? op->b : op->a, first);                                             \
    }                                                                                                    \
    if (keyed) {                                                                                         \
        dval* k_;                                                                                        \
        EXEC_FRAME_CELL(k_, op->a, first);                                                               \
        /* the pair's IPUSH or PPUSH: a plain scalar or a string with its text, and room for it */      \
        if (EXEC_UNLIKELY(sp >= room || (((k_->tag & DVAL_TAG_GENERIC) ||                                \
                                           (k_->tag >> DVAL_BT_SHIFT) - 1u > BT_FLOAT - 1u) &&           \
                                          !is_text_key(k_))))                                             \
            goto first;                                                                                  \
        xk = k_;                                                                                         \
    } else {                                                                                             \
        if (EXEC_UNLIKELY(sp - 1 < floor)) goto first;                                                  \
        xk = base + sp - 1;                                                                              \
        /* a pointer to the key (an IPUSH of a string variable or element) is followed once */          \
        if (is_pointer(xk)) {                                                                            \
            xk = pointed_key(base, sp, xk);                                                              \
            if (EXEC_UNLIKELY(xk == nullptr)) goto first;                                                \
        }                                                                                                \
    }                                                                                                    \
    quick                                                                                                \
    const int xbt = dval_raw_basetype(xc);                                                               \
    if (EXEC_UNLIKELY(dval_is_generic(xc) || (xbt != BT_ARRAY && xbt != BT_TABLE) || is_pointer(xk) ||  \
                      !dval_has_init(xk) ||                                                              \
                      (xbt == BT_ARRAY && (xk->tag & (DVAL_TAG_BT | DVAL_TAG_GENERIC)) !=                \
                                              (static_cast<uint32_t>(BT_INTEGER) << DVAL_BT_SHIFT))))    \
        goto first;                                                                                      \
    const int xbelow = (keyed) ? sp : sp - 1; /* cells under the index */
    // A value the quick store does not take (a string, a pointer to one) assigned to the element e
    // as PASSIGN assigns it, then on to the next instruction.
#define EXEC_PASSIGN_ELEM(span, stored)                                                                  \
    {                                                                                                    \
        /* a string on the top, or one pushed by reference, copied into the element's block when */    \
        /* it has room (a string the top owns then dropped) */                                          \
        if (sp - 1 >= floor) {                                                                           \
            dval* top_ = base + sp - 1;                                                                  \
            const dval* from_ = is_pointer(top_) ? pointed_key(base, sp, top_) : top_;                  \
            if (from_ != nullptr && from_ != e && is_text_cell(from_) &&                                 \
                copy_text_into(e, static_cast<const dstr*>(dval_get_ptr(from_)))) {                     \
                stored;                                                                                  \
                /* (a borrowed constant, or a pointer, has no context: nothing to drop) */              \
                if (top_->owner != MTXID_BAD) exec_drop_text(top_);                                      \
                --sp;                                                                                    \
                op += (span);                                                                            \
                EXEC_DISPATCH();                                                                         \
            }                                                                                            \
        }                                                                                                \
        op += (span) - 1;                                                                                \
        EXEC_PREPARE();                                                                                  \
        r = passign_elem(x, e);                                                                          \
        EXEC_RELOAD();                                                                                   \
        if (EXEC_UNLIKELY(!r)) goto L_FAIL;                                                              \
        ++op;                                                                                            \
        EXEC_DISPATCH();                                                                                 \
    }
    // The element: an integral key of a run table or of an indexed one at once, anything else
    // through the array or table code (which may grow storage, report, call the pointer hooks: the
    // loop state is written back, with the index pushed when it was not). On success the index is
    // gone.
#define EXEC_INDEXED_ELEM(out, write, keyed)                                                             \
    (out) = nullptr;                                                                                     \
    if (xbt == BT_TABLE && !dval_is_generic(xk) && is_integral(dval_raw_basetype(xk)))                   \
        (out) = tabl_fast_elem(xc, xk, (write));                                                        \
    else if (xbt == BT_TABLE && is_text_key(xk)) {                                                       \
        (out) = string_key_cached(xc, xk, decoded->keys + op->c);                                       \
        if ((out) != nullptr && !(keyed)) exec_drop_text(base + xbelow); /* a pushed key, its own copy */ \
    } else if (xbt == BT_ARRAY) {                                                                        \
        (out) = dary_fast_elem(xc, dval_get_ival(xk));                                                   \
    }                                                                                                    \
    if ((out) == nullptr) {                                                                              \
        /* The key of a pair is read where it stands (a frame cell, not the table's storage); */        \
        /* the stack gets it only when the lookup fails, as the IPUSH would have left it. */             \
        op += (keyed) ? 1 : 0;                                                                           \
        EXEC_PREPARE();                                                                                  \
        (out) = xbt == BT_ARRAY ? dary_elem(xc, dval_get_ival(xk), (write)) : tabl_elem(xc, xk, (write)); \
        EXEC_RELOAD();                                                                                   \
        if (EXEC_UNLIKELY((out) == nullptr)) {                                                           \
            if (keyed) {                                                                                 \
                key_left_pushed(base, sp, xk);                                                           \
                ++sp;                                                                                    \
                EXEC_SYNC();                                                                             \
            }                                                                                            \
            r = 0;                                                                                       \
            goto L_FAIL;                                                                                 \
        }                                                                                                \
        op -= (keyed) ? 1 : 0;                                                                           \
        if (!(keyed)) exec_drop_text(base + xbelow); /* a pushed key, entered by copy */                 \
    }                                                                                                    \
    sp = xbelow;
    // An element already there at an integer key (a plain cell) of a table or array found at once,
    // before the checks of every other kind of key and container (which would find the same
    // element): on to `found` with e set and the index popped, when `ok` holds too (what the form
    // checks besides). Anything else goes on to them.
#define EXEC_INT_KEY_QUICK(keyed, found, ok)                                                             \
    if (EXEC_LIKELY(is_int_cell(xk) && (ok))) {                                                          \
        e = int_key_elem(xc, xk);                                                                        \
        if (EXEC_LIKELY(e != nullptr)) {                                                                 \
            sp -= (keyed) ? 0 : 1;                                                                       \
            goto found;                                                                                  \
        }                                                                                                \
    }
    // IPUSH: write access; a scalar element is pushed as it is (into the index's slot, or, for the
    // pair, the slot the index would have had).
#define EXEC_IPUSH_X(label, keyed, first, span, stacked)                                                 \
    label : {                                                                                            \
        dval* e;                                                                                         \
        {                                                                                                \
            EXEC_INDEXED_CHECK(keyed, first, stacked, EXEC_INT_KEY_QUICK(keyed, label##_found, true))    \
            EXEC_INDEXED_ELEM(e, (op + (span) - 1)->plain == OPC_IPUSH, keyed)                           \
            /* a pair that has found a string key: that lookup out of the loop from now on */           \
            if ((keyed) && op->handler == XH_IPUSH_KX && is_text_key(xk))                                \
                const_cast<xdec_op*>(op)->handler = XH_IPUSH_KXS;                                        \
        }                                                                                                \
        label##_found:                                                                                   \
        /* a PPUSH reads: an element must be there, with a value */                                     \
        const int w_ = (op + (span) - 1)->plain == OPC_IPUSH;                                            \
        if (EXEC_UNLIKELY(!w_ && !dval_has_init(e))) {                                                   \
            op += (span) - 1;                                                                            \
            EXEC_PREPARE();                                                                              \
            fail_msg(2, __LINE__, 4300);                                                                 \
            r = 0;                                                                                       \
            goto L_FAIL;                                                                                 \
        }                                                                                                \
        const int ebt = dval_get_basetype(e);                                                            \
        if (EXEC_UNLIKELY((ebt >= BT_STRING && ebt <= BT_COMP) || ebt == BT_BINARY)) {                   \
            /* a pointer to the element, as pointer_to makes it */                                       \
            if (EXEC_LIKELY(sp < room)) {                                                                \
                exec_cell_set(base + sp, (uint32_t(BT_POINTER) << DVAL_BT_SHIFT) | DVAL_TAG_INIT | DVAL_TAG_ABSP, \
                              MTXID_BAD, static_cast<int64_t>(reinterpret_cast<intptr_t>(e)));          \
                ++sp;                                                                                    \
                op += (span);                                                                            \
                EXEC_DISPATCH();                                                                         \
            }                                                                                            \
            opdesc od{OL_ABSOLUTE, e, -1, -1, -1};                                                       \
            EXEC_SYNC();                                                                                 \
            op += (span) - 1;                                                                            \
            x->pc = const_cast<inst*>(EXEC_PC());                                                        \
            if (!push(x, pointer_to(x, od))) {                                                           \
                EXEC_RELOAD();                                                                           \
                r = 0;                                                                                   \
                goto L_FAIL;                                                                             \
            }                                                                                            \
            EXEC_RELOAD();                                                                               \
            ++op;                                                                                        \
            EXEC_DISPATCH();                                                                             \
        }                                                                                                \
        exec_cell_copy(base + sp, e);                                                                    \
        ++sp;                                                                                            \
        op += (span);                                                                                    \
        EXEC_DISPATCH();                                                                                 \
    }
    EXEC_IPUSH_X(L_IPUSH_X, false, L_CMP_GENERIC, 1, false)
    EXEC_IPUSH_X(L_IPUSH_SX, false, L_CMP_GENERIC, 1, true)
    EXEC_IPUSH_X(L_IPUSH_KX, true, L_KEY_FIRST, 2, false)
#undef EXEC_IPUSH_X
    // PASSIGN: a scalar from the cell below the index into the element, as the family assigns: the
    // same scalar type word for word, a generic element through the value code (taking the top
    // over), any other type refused.
#define EXEC_PASSIGN_X(label, keyed, first, span, stacked)                                               \
    label : {                                                                                            \
        EXEC_INDEXED_CHECK(keyed, first, stacked, )                                                      \
        if (EXEC_UNLIKELY(xbelow - 1 < floor)) goto first;                                               \
        const dval* src = base + xbelow - 1;                                                             \
        const uint32_t sbt = src->tag >> DVAL_BT_SHIFT;                                                  \
        const bool scalar = (src->tag & (DVAL_TAG_INIT | DVAL_TAG_GENERIC)) == DVAL_TAG_INIT &&          \
                            sbt - 1u <= BT_FLOAT - 1u;                                                   \
        dval* e;                                                                                         \
        EXEC_INDEXED_ELEM(e, 1, keyed)                                                                   \
        const int ebt = dval_get_basetype(e);                                                            \
        if (!scalar) {                                                                                   \
            /* any other value (a string, a pointer to one) as the family assigns it; a pair that */   \
            /* stores strings tries their store in place first from now on */                          \
            if (keyed) const_cast<xdec_op*>(op)->handler = XH_PASSIGN_KXS;                               \
            EXEC_PASSIGN_ELEM(span, (void)0)                                                             \
        }                                                                                                \
        if (EXEC_LIKELY(ebt == static_cast<int>(sbt))) {                                                 \
            exec_cell_copy(e, base + sp - 1);                                                            \
        } else if (ebt != BT_GENERIC) {                                                                  \
            op += (span) - 1;                                                                            \
            EXEC_PREPARE();                                                                              \
            fail_msg(2, __LINE__, 4309);                                                                 \
            r = 0;                                                                                       \
            goto L_FAIL;                                                                                 \
        } else {                                                                                         \
            op += (span) - 1;                                                                            \
            EXEC_PREPARE();                                                                              \
            const int ok_ = dval_assign(e, base + sp - 1, 0);                                            \
            EXEC_RELOAD();                                                                               \
            if (!ok_) {                                                                                  \
                r = 0;                                                                                   \
                goto L_FAIL;                                                                             \
            }                                                                                            \
            op -= (span) - 1;                                                                            \
        }                                                                                                \
        --sp;                                                                                            \
        op += (span);                                                                                    \
        EXEC_DISPATCH();                                                                                 \
    }
    EXEC_PASSIGN_X(L_PASSIGN_X, false, L_PASSIGN, 1, false)
    EXEC_PASSIGN_X(L_PASSIGN_SX, false, L_PASSIGN, 1, true)
    EXEC_PASSIGN_X(L_PASSIGN_KX, true, L_KEY_FIRST, 2, false)
#undef EXEC_PASSIGN_X
L_IPUSH_KXS:
    if (EXEC_LIKELY(exec_push_text_key_elem(base, sp, fbs, room, op, decoded->keys + op->c))) {
        ++sp;
        op += 2;
        EXEC_DISPATCH();
    }
    goto L_IPUSH_KX;
    // An IPUSH or PPUSH of a key read where it stands and the SX form after it (FSX, ESX), while
    // their key cache holds their key: exec_push_ksx's; anything else as the pairs run.
L_IPUSH_FSXQ:
    if (EXEC_LIKELY(exec_push_ksx<false>(base, sp, fbs, room, op, decoded->keys))) {
        ++sp;
        op += 2;
        EXEC_DISPATCH();
    }
    goto L_IPUSH_KSX;
L_IPUSH_ESXQ:
    if (EXEC_LIKELY(exec_push_ksx<true>(base, sp, fbs, room, op, decoded->keys))) {
        ++sp;
        op += 3;
        EXEC_DISPATCH();
    }
    goto L_IPUSH_KSX;
L_PASSIGN_KXS:
    if (EXEC_LIKELY(exec_store_text_kx(base, sp, fbs, floor, op, decoded->keys + op->c))) {
        --sp;
        op += 2;
        EXEC_DISPATCH();
    }
    goto L_PASSIGN_KX;
    // Integer arithmetic of the cell below the index with the element (one already at an integer key
    // found first).
#define EXEC_ARITH_X(label, keyed, first, span, family, expr, stacked)                                   \
    label : {                                                                                            \
        dval* e;                                                                                         \
        {                                                                                                \
            /* (the quick path checks the integer below the index as the form does) */                  \
            EXEC_INDEXED_CHECK(keyed, first, stacked,                                                    \
                               EXEC_INT_KEY_QUICK(keyed, label##_found,                                  \
                                                  ((keyed) ? sp : sp - 1) - 1 >= floor &&                \
                                                      is_int_cell(base + ((keyed) ? sp : sp - 1) - 1)))  \
            if (EXEC_UNLIKELY(xbelow - 1 < floor || !is_int_cell(base + xbelow - 1))) goto first;        \
            EXEC_INDEXED_ELEM(e, 0, keyed)                                                               \
        }                                                                                                \
        label##_found:                                                                                   \
        if (EXEC_UNLIKELY(!dval_has_init(e))) {                                                          \
            op += (span) - 1;                                                                            \
            EXEC_PREPARE();                                                                              \
            fail_msg(2, __LINE__, 4300);                                                                 \
            r = 0;                                                                                       \
            goto L_FAIL;                                                                                 \
        }                                                                                                \
        if (EXEC_UNLIKELY(!is_int_cell(e))) {                                                            \
            op += (span) - 1;                                                                            \
            EXEC_PREPARE();                                                                              \
            r = arith_apply(x, EXEC_PC(), (family), e);                                                  \
            EXEC_RELOAD();                                                                               \
            if (EXEC_UNLIKELY(!r)) goto L_FAIL;                                                          \
            ++op;                                                                                        \
            EXEC_DISPATCH();                                                                             \
        }                                                                                                \
        const uint32_t a = dval_get_word(base + sp - 1);                                                 \
        const uint32_t b = dval_get_word(e);                                                             \
        exec_cell_set(base + sp - 1, (uint32_t(BT_INTEGER) << DVAL_BT_SHIFT) | DVAL_TAG_INIT, MTXID_BAD, \
                      static_cast<int64_t>(static_cast<int32_t>(expr)));                                 \
        op += (span);                                                                                    \
        EXEC_DISPATCH();                                                                                 \
    }
#define EXEC_ARITH_X_OF(o, e) EXEC_ARITH_X(L_##o##_X, false, L_CMP_GENERIC, 1, OPC_##o, e, false)
    EXEC_ARITH_OPS(EXEC_ARITH_X_OF)
#undef EXEC_ARITH_X_OF
#define EXEC_ARITH_SX_OF(o, e) EXEC_ARITH_X(L_##o##_SX, false, L_CMP_GENERIC, 1, OPC_##o, e, true)
    EXEC_ARITH_OPS(EXEC_ARITH_SX_OF)
#undef EXEC_ARITH_SX_OF
#define EXEC_ARITH_KX_OF(o, e) EXEC_ARITH_X(L_##o##_KX, true, L_KEY_FIRST, 2, OPC_##o, e, false)
    EXEC_ARITH_OPS(EXEC_ARITH_KX_OF)
#undef EXEC_ARITH_KX_OF
#undef EXEC_ARITH_X
    // The forms that take the value from a frame cell too (value a, index b, container c): a table
    // whose integral key the fast path finds, or (storing) enters, or an existing element of an
    // array, and scalar values of the element's type; anything else runs the instructions one by
    // one from the first. The checks are those of the instructions the forms stand for.
#define EXEC_TABLE_VKX_CHECK(vc, kc, xc, value_ok, refused)                                             \
    dval* vc;                                                                                            \
    dval* kc;                                                                                            \
    dval* xc;                                                                                            \
    EXEC_FRAME_CELL(vc, op->a, L_IPUSH_F);                                                               \
    EXEC_FRAME_CELL(kc, op->b, L_IPUSH_F);                                                               \
    EXEC_FRAME_CELL(xc, op->c, L_IPUSH_F);                                                               \
    if (EXEC_UNLIKELY(!(value_ok) || (kc->tag & (DVAL_TAG_GENERIC | DVAL_TAG_INIT)) != DVAL_TAG_INIT ||  \
                      (kc->tag >> DVAL_BT_SHIFT) - 1u > BT_TIME - 1u))                                   \
        goto refused;
L_PASSIGN_VKXS:
    // A store that has met a string value: its store in place first (anything it does not take
    // runs as the instructions run alone).
    if (EXEC_LIKELY(exec_store_text_vkx(base, sp, fbs, room, op, decoded->keys + op[1].c))) {
        op += 3;
        EXEC_DISPATCH();
    }
    goto L_IPUSH_F;
L_VKX_REFUSED:
    // (the three cells are in use) A string key never takes this form's way: a string value is
    // stored in place from now on, any other runs as the instructions run alone.
    if (op->handler == XH_PASSIGN_VKX && is_text_key(base + fbs + op->b))
        const_cast<xdec_op*>(op)->handler = is_text_cell(base + fbs + op->a) ? XH_PASSIGN_VKXS : XH_IPUSH_F;
    goto L_IPUSH_F;
L_PASSIGN_VKX: {
    EXEC_TABLE_VKX_CHECK(vc, kc, xc,
                         (vc->tag & (DVAL_TAG_INIT | DVAL_TAG_GENERIC)) == DVAL_TAG_INIT &&
                             (vc->tag >> DVAL_BT_SHIFT) - 1u <= BT_FLOAT - 1u, L_VKX_REFUSED)
    dval* e = fused_elem(xc, kc, 1);
    // (An entry just made is found again by the instructions, should they run.)
    if (EXEC_UNLIKELY(e == nullptr || dval_get_basetype(e) != dval_raw_basetype(vc))) goto L_IPUSH_F;
    exec_cell_copy(e, vc);
    op += 3;
    EXEC_DISPATCH();
}
#define EXEC_ACC_KX(label, expr)                                                                         \
    label : {                                                                                            \
        EXEC_TABLE_VKX_CHECK(ac, kc, xc, is_int_cell(ac), L_IPUSH_F)                                     \
        const dval* e = fused_elem(xc, kc, 0);                                                           \
        if (EXEC_UNLIKELY(e == nullptr || !is_int_cell(e))) goto L_IPUSH_F;                              \
        const uint32_t a = dval_get_word(ac);                                                            \
        const uint32_t b = dval_get_word(e);                                                             \
        exec_cell_set(ac, (uint32_t(BT_INTEGER) << DVAL_BT_SHIFT) | DVAL_TAG_INIT, MTXID_BAD,            \
                      static_cast<int64_t>(static_cast<int32_t>(expr)));                                 \
        op += 4;                                                                                         \
        EXEC_DISPATCH();                                                                                 \
    }
#define EXEC_ACC_KX_OF(o, e) EXEC_ACC_KX(L_ACC_##o##_KX, e)
    EXEC_ARITH_OPS(EXEC_ACC_KX_OF)
#undef EXEC_ACC_KX_OF
#undef EXEC_ACC_KX
#undef EXEC_TABLE_VKX_CHECK
    // The forms below find an element e of a frame table by a key read where it stands (a string
    // constant of this module's data, or a string element of a frame array), then do with it what
    // the instructions they stand for do: `span` entries run as one. Anything else (a key not yet
    // in the table, a value or element of another type, no room) goes to `first`, which runs the
    // instructions as they run alone, doing and reporting what the families do.
    // A scalar element pushed.
#define EXEC_KEYED_IPUSH(span, first)                                                                    \
    {                                                                                                    \
        const uint32_t et = e->tag >> DVAL_BT_SHIFT;                                                     \
        if (EXEC_UNLIKELY(sp >= room)) goto first;                                                       \
        /* a PPUSH of an element without value reports it */                                            \
        if (EXEC_UNLIKELY(!dval_has_init(e) && (op + (span) - 1)->plain != OPC_IPUSH)) goto first;        \
        if (EXEC_UNLIKELY((e->tag & DVAL_TAG_GENERIC) || et - 1u > BT_FLOAT - 1u)) {                     \
            /* an object (or a generic value) by a pointer to the element, as pointer_to makes it */    \
            const int ebt = dval_get_basetype(e);                                                        \
            if (!((ebt >= BT_STRING && ebt <= BT_COMP) || ebt == BT_BINARY)) goto first;                 \
            exec_cell_set(base + sp, (uint32_t(BT_POINTER) << DVAL_BT_SHIFT) | DVAL_TAG_INIT | DVAL_TAG_ABSP, \
                          MTXID_BAD, static_cast<int64_t>(reinterpret_cast<intptr_t>(e)));              \
            ++sp;                                                                                        \
            op += (span);                                                                                \
            EXEC_DISPATCH();                                                                             \
        }                                                                                                \
        exec_cell_copy(base + sp, e);                                                                    \
        ++sp;                                                                                            \
        op += (span);                                                                                    \
        EXEC_DISPATCH();                                                                                 \
    }                                                                                                    \
    }
    // A value (a scalar of the element's type) stored; `pops` cells it leaves the stack.
#define EXEC_KEYED_STORE(value, pops, span, first, stored)                                               \
    {                                                                                                    \
        const dval* src = (value);                                                                       \
        const uint32_t sbt = src->tag >> DVAL_BT_SHIFT;                                                  \
        if (EXEC_UNLIKELY((src->tag & (DVAL_TAG_INIT | DVAL_TAG_GENERIC)) != DVAL_TAG_INIT ||            \
                          sbt - 1u > BT_FLOAT - 1u ||                                                    \
                          (e->tag & (DVAL_TAG_BT | DVAL_TAG_GENERIC)) != (sbt << DVAL_BT_SHIFT))) {      \
            if ((pops) != 1 || ((src->tag & (DVAL_TAG_INIT | DVAL_TAG_GENERIC)) == DVAL_TAG_INIT &&       \
                                sbt - 1u <= BT_FLOAT - 1u))                                              \
                goto first;                                                                              \
            /* any other value on the top (a string, a pointer to one) as PASSIGN assigns it */         \
            EXEC_PASSIGN_ELEM(span, stored)                                                              \
        }                                                                                                \
        exec_cell_copy(e, src);                                                                          \
        sp -= (pops);                                                                                    \
        op += (span);                                                                                    \
        EXEC_DISPATCH();                                                                                 \
    }                                                                                                    \
    }
    // Integer arithmetic of the top with the element, the result in the top.
#define EXEC_KEYED_ARITH(expr, span, first)                                                              \
    {                                                                                                    \
        if (EXEC_UNLIKELY(sp - 1 < floor || !is_int_cell(base + sp - 1) || !is_int_cell(e))) goto first; \
        const uint32_t a = dval_get_word(base + sp - 1);                                                 \
        const uint32_t b = dval_get_word(e);                                                             \
        exec_cell_set(base + sp - 1, (uint32_t(BT_INTEGER) << DVAL_BT_SHIFT) | DVAL_TAG_INIT, MTXID_BAD, \
                      static_cast<int64_t>(static_cast<int32_t>(expr)));                                 \
        op += (span);                                                                                    \
        EXEC_DISPATCH();                                                                                 \
    }                                                                                                    \
    }
    // A string constant's key (constant kop->a, table kop->b): read where it stands, found at once
    // where this instruction found it last while the table is as it was (its cache, kop->c).
#define EXEC_CONST_KEY(label) EXEC_CONST_KEY_AT(label, op, L_PUSH, false)
#define EXEC_CONST_KEY_AT(label, kop, first, create)                                                     \
    label : {                                                                                            \
        dval* xc;                                                                                        \
        EXEC_FRAME_CELL(xc, (kop)->b, first);                                                            \
        const oseg* ds = x->dvals;                                                                       \
        const int ci = static_cast<int>(static_cast<uint32_t>((kop)->a) & 0xffffu);                      \
        if (EXEC_UNLIKELY(ds == nullptr || x->dvals_module != x->module || ci >= ds->numused)) goto first; \
        const dval* kc = static_cast<const dval*>(ds->data) + ci;                                        \
        constexpr uint32_t kShape = DVAL_TAG_BT | DVAL_TAG_GENERIC | DVAL_TAG_INIT | DVAL_TAG_ABSP |     \
                                    DVAL_TAG_RELP | DVAL_TAG_SINX;                                       \
        if (EXEC_UNLIKELY((kc->tag & kShape) !=                                                          \
                              ((uint32_t(BT_STRING) << DVAL_BT_SHIFT) | DVAL_TAG_INIT | DVAL_TAG_ABSP) || \
                          dval_get_ptr(kc) == nullptr))                                                  \
            goto first;                                                                                  \
        dval* e = nullptr;                                                                               \
        if (EXEC_LIKELY((xc->tag & (DVAL_TAG_BT | DVAL_TAG_GENERIC | DVAL_TAG_INIT)) ==                  \
                        ((uint32_t(BT_TABLE) << DVAL_BT_SHIFT) | DVAL_TAG_INIT)))                        \
            e = constant_key_elem(xc, static_cast<const dstr*>(dval_get_ptr(kc)), decoded->keys + (kop)->c); \
        else if (!(create) || (xc->tag & (DVAL_TAG_BT | DVAL_TAG_GENERIC)) != (uint32_t(BT_TABLE) << DVAL_BT_SHIFT)) \
            goto first;                                                                                  \
        if (EXEC_UNLIKELY(e == nullptr)) {                                                               \
            if (!(create) || sp - 1 < floor) goto first;                                                 \
            /* a key not yet in the table (or a table without value): entered as the PASSIGN after */  \
            /* the constant's PUSH enters it, the constant copied in, never pushed */                   \
            ++op;                                                                                        \
            EXEC_PREPARE();                                                                              \
            e = tabl_elem(xc, kc, 1);                                                                    \
            EXEC_RELOAD();                                                                               \
            if (EXEC_UNLIKELY(e == nullptr)) {                                                           \
                r = 0;                                                                                   \
                goto L_FAIL;                                                                             \
            }                                                                                            \
            --op;                                                                                        \
        }
    // A string element of a frame array (index kop->a, array kop->b) as the key of the table of
    // the indexed form two entries on (kop[2].a).
#define EXEC_ELEM_KEY(label, kop, first)                                                                 \
    label : {                                                                                            \
        dval* jc;                                                                                        \
        dval* ac;                                                                                        \
        dval* xc;                                                                                        \
        EXEC_FRAME_CELL(jc, (kop)->a, first);                                                            \
        EXEC_FRAME_CELL(ac, (kop)->b, first);                                                            \
        EXEC_FRAME_CELL(xc, ((kop) + 2)->a, first);                                                      \
        if (EXEC_UNLIKELY(!is_int_cell(jc) ||                                                            \
                          (ac->tag & (DVAL_TAG_BT | DVAL_TAG_GENERIC)) != (uint32_t(BT_ARRAY) << DVAL_BT_SHIFT) || \
                          (xc->tag & (DVAL_TAG_BT | DVAL_TAG_GENERIC)) != (uint32_t(BT_TABLE) << DVAL_BT_SHIFT))) \
            goto first;                                                                                  \
        const dval* kc = dary_fast_elem(ac, dval_get_ival(jc));                                           \
        if (EXEC_UNLIKELY(kc == nullptr || !is_text_key(kc))) goto first;                                \
        dval* e = string_key_elem(xc, kc);                                                               \
        if (EXEC_UNLIKELY(e == nullptr)) goto first;
    // PUSH of the constant and the indexed form after it.
    EXEC_CONST_KEY(L_IPUSH_CX)
    EXEC_KEYED_IPUSH(2, L_PUSH)
    EXEC_CONST_KEY_AT(L_PASSIGN_CX, op, L_PUSH, true)
    if (EXEC_UNLIKELY(sp - 1 < floor)) goto L_PUSH;
    EXEC_KEYED_STORE(base + sp - 1, 1, 2, L_PUSH, (void)0)
#define EXEC_ARITH_CX(label, expr) EXEC_CONST_KEY(label) EXEC_KEYED_ARITH(expr, 2, L_PUSH)
#define EXEC_ARITH_CX_OF(o, e) EXEC_ARITH_CX(L_##o##_CX, e)
    EXEC_ARITH_OPS(EXEC_ARITH_CX_OF)
#undef EXEC_ARITH_CX_OF
#undef EXEC_ARITH_CX
    // The same, the result assigned to the frame cell of the PASSIGN after the pair (a plain
    // integer cell, or one without value) and the top popped.
#define EXEC_ARITH_CXP(label, expr)                                                                      \
    EXEC_CONST_KEY(label)                                                                                \
    {                                                                                                    \
        dval* tc;                                                                                        \
        EXEC_FRAME_CELL(tc, (op + 2)->a, L_PUSH);                                                        \
        if (EXEC_UNLIKELY(sp - 1 < floor || !is_int_cell(base + sp - 1) || !is_int_cell(e) ||            \
                          (tc->tag & (DVAL_TAG_BT | DVAL_TAG_GENERIC)) != (uint32_t(BT_INTEGER) << DVAL_BT_SHIFT))) \
            goto L_PUSH;                                                                                 \
        const uint32_t a = dval_get_word(base + sp - 1);                                                 \
        const uint32_t b = dval_get_word(e);                                                             \
        exec_cell_set(tc, (uint32_t(BT_INTEGER) << DVAL_BT_SHIFT) | DVAL_TAG_INIT, MTXID_BAD,            \
                      static_cast<int64_t>(static_cast<int32_t>(expr)));                                 \
        --sp;                                                                                            \
        op += 3;                                                                                         \
        EXEC_DISPATCH();                                                                                 \
    }                                                                                                    \
    }
#define EXEC_ARITH_CXP_OF(o, e) EXEC_ARITH_CXP(L_##o##_CXP, e)
    EXEC_ARITH_OPS(EXEC_ARITH_CXP_OF)
#undef EXEC_ARITH_CXP_OF
#undef EXEC_ARITH_CXP
    // A frame cell (a) operated on with the element the arithmetic CX pair after it finds, the
    // result pushed.
#define EXEC_ARITH_FCX(label, expr)                                                                      \
    EXEC_CONST_KEY_AT(label, op + 1, L_IPUSH_F, false)                                                          \
    {                                                                                                    \
        const dval* lc;                                                                                  \
        EXEC_FRAME_CELL(lc, op->a, L_IPUSH_F);                                                           \
        if (EXEC_UNLIKELY(sp >= room || !is_int_cell(lc) || !is_int_cell(e))) goto L_IPUSH_F;            \
        const uint32_t a = dval_get_word(lc);                                                            \
        const uint32_t b = dval_get_word(e);                                                             \
        exec_cell_set(base + sp, (uint32_t(BT_INTEGER) << DVAL_BT_SHIFT) | DVAL_TAG_INIT, MTXID_BAD,     \
                      static_cast<int64_t>(static_cast<int32_t>(expr)));                                 \
        ++sp;                                                                                            \
        op += 3;                                                                                         \
        EXEC_DISPATCH();                                                                                 \
    }                                                                                                    \
    }
#define EXEC_ARITH_FCX_OF(o, e) EXEC_ARITH_FCX(L_##o##_FCX, e)
    EXEC_ARITH_OPS(EXEC_ARITH_FCX_OF)
#undef EXEC_ARITH_FCX_OF
#undef EXEC_ARITH_FCX
    // The value from a frame cell (a), stored by the PASSIGN_CX pair after it.
    EXEC_CONST_KEY_AT(L_PASSIGN_VCX, op + 1, L_IPUSH_F, false)
    const dval* vc;
    EXEC_FRAME_CELL(vc, op->a, L_IPUSH_F);
    EXEC_KEYED_STORE(vc, 0, 3, L_IPUSH_F, (void)0)
    // The IPUSH pair of an array's element and the indexed form after it.
    EXEC_ELEM_KEY(L_IPUSH_EX, op, L_IPUSH_KX)
    EXEC_KEYED_IPUSH(3, L_IPUSH_KX)
    EXEC_ELEM_KEY(L_PASSIGN_EX, op, L_IPUSH_KX)
    if (EXEC_UNLIKELY(sp - 1 < floor)) goto L_IPUSH_KX;
    EXEC_KEYED_STORE(base + sp - 1, 1, 3, L_IPUSH_KX, (void)0)
#define EXEC_ARITH_EX(label, expr) EXEC_ELEM_KEY(label, op, L_IPUSH_KX) EXEC_KEYED_ARITH(expr, 3, L_IPUSH_KX)
#define EXEC_ARITH_EX_OF(o, e) EXEC_ARITH_EX(L_##o##_EX, e)
    EXEC_ARITH_OPS(EXEC_ARITH_EX_OF)
#undef EXEC_ARITH_EX_OF
#undef EXEC_ARITH_EX
    // The value from a frame cell (a), stored by the PASSIGN_EX after it.
    EXEC_ELEM_KEY(L_PASSIGN_VEX, op + 1, L_IPUSH_F)
    const dval* vc;
    EXEC_FRAME_CELL(vc, op->a, L_IPUSH_F);
    EXEC_KEYED_STORE(vc, 0, 4, L_IPUSH_F, (void)0)
    // A key read where it stands (a frame cell, or a frame array's element: the entry's kind says
    // which) for the SX form after it: found by stack_keyed_elem, nothing pushed for the key.
    // Anything else runs the key's IPUSH or PPUSH alone (a PPUSH reports a key or index without
    // value) and the rest one by one.
#define EXEC_STACK_KEY(label)                                                                            \
    label : {                                                                                            \
        const bool elem_ = op->handler >= XH_IPUSH_ESX;                                                  \
        const int span = elem_ ? 3 : 2;                                                                  \
        dval* e = stack_keyed_elem(base, sp, fbs, op, elem_, decoded->keys);                             \
        if (EXEC_UNLIKELY(e == nullptr)) goto L_KEY_FIRST;
    EXEC_STACK_KEY(L_IPUSH_KSX)
    EXEC_KEYED_IPUSH(span, L_KEY_FIRST)
    // (the value below the key is never the container itself)
    EXEC_STACK_KEY(L_PASSIGN_KSX)
    if (EXEC_UNLIKELY(sp - 1 < floor || sp - (op + span - 1)->a >= sp - 1)) goto L_KEY_FIRST;
    EXEC_KEYED_STORE(base + sp - 1, 1, span, L_KEY_FIRST,
                     const_cast<xdec_op*>(op)->handler =
                         op->handler == XH_PASSIGN_ESX ? XH_PASSIGN_ESXS : XH_PASSIGN_FSXS)
#undef EXEC_STACK_KEY
    // A PASSIGN_FSX or _ESX that stores strings: their store in place tried first; anything it does
    // not take runs as the pair (which turns into this form again when it stores a string in place).
#define EXEC_STORE_TEXT_KSX(label, elem_, plain)                                          \
    label : {                                                                             \
        if (EXEC_LIKELY(exec_store_text_ksx<elem_>(base, sp, fbs, floor, op, decoded->keys))) { \
            --sp;                                                                         \
            op += (elem_) ? 3 : 2;                                                        \
            EXEC_DISPATCH();                                                              \
        }                                                                                 \
        const_cast<xdec_op*>(op)->handler = plain;                                        \
        goto L_PASSIGN_KSX;                                                               \
    }
    EXEC_STORE_TEXT_KSX(L_PASSIGN_FSXS, false, XH_PASSIGN_FSX)
    EXEC_STORE_TEXT_KSX(L_PASSIGN_ESXS, true, XH_PASSIGN_ESX)
#undef EXEC_STORE_TEXT_KSX
#undef EXEC_ELEM_KEY
#undef EXEC_CONST_KEY_AT
#undef EXEC_CONST_KEY
#undef EXEC_KEYED_ARITH
#undef EXEC_KEYED_STORE
#undef EXEC_KEYED_IPUSH
#undef EXEC_INDEXED_ELEM
#undef EXEC_PASSIGN_ELEM
#undef EXEC_INDEXED_CHECK
#undef EXEC_INT_KEY_QUICK
L_IPUSH2_F: {
    // Two IPUSHes of frame scalars.
    dval* c1;
    dval* c2;
    EXEC_FRAME_CELL(c1, op->a, L_IPUSH_F);
    EXEC_FRAME_CELL(c2, op->b, L_IPUSH_F);
    const uint32_t t1 = c1->tag;
    const uint32_t t2 = c2->tag;
    if (EXEC_UNLIKELY(((t1 | t2) & DVAL_TAG_GENERIC) || (t1 >> DVAL_BT_SHIFT) - 1u > BT_FLOAT - 1u ||
                      (t2 >> DVAL_BT_SHIFT) - 1u > BT_FLOAT - 1u || sp + 1 >= room))
        goto L_IPUSH_F;
    exec_cell_copy(base + sp, c1);
    exec_cell_copy(base + sp + 1, c2);
    sp += 2;
    op += 2;
    EXEC_DISPATCH();
}
L_JUMP_A:
    op += op->c;
    EXEC_FETCH_CHECK();
    EXEC_DISPATCH();
L_JUMP_T:
L_JUMP_F: {
    // A plain boolean on the top: taken and popped.
    if (EXEC_UNLIKELY(sp <= floor)) goto L_JUMP;
    const dval* t = base + sp - 1;
    if (EXEC_UNLIKELY((t->tag & (DVAL_TAG_BT | DVAL_TAG_GENERIC | DVAL_TAG_INIT)) !=
                      ((uint32_t(BT_BOOLEAN) << DVAL_BT_SHIFT) | DVAL_TAG_INIT)))
        goto L_JUMP;
    --sp;
    op = (dval_get_word(t) != 0) == (op->handler == XH_JUMP_T) ? op + op->c : op + 1;
    EXEC_FETCH_CHECK();
    EXEC_DISPATCH();
}
    // IPUSH of a frame integer, a comparison with a frame or immediate integer, a JUMP on its
    // outcome (the jump's condition folded into the comparison at decoding). The push needs room
    // as the instructions would; anything else runs them one by one.
#define EXEC_CMPJ(label_f, label_i, test)                                                                \
    label_f : {                                                                                          \
        dval* lc;                                                                                        \
        dval* rc;                                                                                        \
        EXEC_FRAME_CELL(lc, op->a, L_IPUSH_F);                                                           \
        EXEC_FRAME_CELL(rc, op->b, L_IPUSH_F);                                                           \
        if (EXEC_UNLIKELY(!is_int_cell(lc) || !is_int_cell(rc) || sp >= room)) goto L_IPUSH_F;           \
        const int32_t a = dval_get_ival(lc);                                                             \
        const int32_t b = dval_get_ival(rc);                                                             \
        op = (test) ? op + op->c : op + 3;                                                               \
        EXEC_FETCH_CHECK();                                                                              \
        EXEC_DISPATCH();                                                                                 \
    }                                                                                                    \
    label_i : {                                                                                          \
        dval* lc;                                                                                        \
        EXEC_FRAME_CELL(lc, op->a, L_IPUSH_F);                                                           \
        if (EXEC_UNLIKELY(!is_int_cell(lc) || sp >= room)) goto L_IPUSH_F;                               \
        const int32_t a = dval_get_ival(lc);                                                             \
        const int32_t b = op->b;                                                                         \
        op = (test) ? op + op->c : op + 3;                                                               \
        EXEC_FETCH_CHECK();                                                                              \
        EXEC_DISPATCH();                                                                                 \
    }
    EXEC_CMPJ(L_CMPJ_LT_F, L_CMPJ_LT_I, a < b)
    EXEC_CMPJ(L_CMPJ_GT_F, L_CMPJ_GT_I, a > b)
    EXEC_CMPJ(L_CMPJ_LE_F, L_CMPJ_LE_I, a <= b)
    EXEC_CMPJ(L_CMPJ_GE_F, L_CMPJ_GE_I, a >= b)
    EXEC_CMPJ(L_CMPJ_EQ_F, L_CMPJ_EQ_I, a == b)
    EXEC_CMPJ(L_CMPJ_NE_F, L_CMPJ_NE_I, a != b)
#undef EXEC_CMPJ
    // IPUSH of a frame integer, arithmetic with a frame or immediate integer, PASSIGN of the result
    // into a frame integer: the target slot must lie below the pushed one, as it does for locals.
#define EXEC_OP3(label_f, label_i, expr)                                                                 \
    label_f : {                                                                                          \
        dval* lc;                                                                                        \
        dval* rc;                                                                                        \
        dval* tc;                                                                                        \
        EXEC_FRAME_CELL(lc, op->a, L_IPUSH_F);                                                           \
        EXEC_FRAME_CELL(rc, op->b, L_IPUSH_F);                                                           \
        EXEC_FRAME_CELL(tc, op->c, L_IPUSH_F);                                                           \
        if (EXEC_UNLIKELY(!is_int_cell(lc) || !is_int_cell(rc) || sp >= room ||                          \
                          (tc->tag & (DVAL_TAG_BT | DVAL_TAG_GENERIC)) !=                                \
                              (static_cast<uint32_t>(BT_INTEGER) << DVAL_BT_SHIFT)))                     \
            goto L_IPUSH_F;                                                                              \
        const uint32_t a = dval_get_word(lc);                                                            \
        const uint32_t b = dval_get_word(rc);                                                            \
        exec_cell_set(tc, (uint32_t(BT_INTEGER) << DVAL_BT_SHIFT) | DVAL_TAG_INIT, MTXID_BAD,            \
                      static_cast<int64_t>(static_cast<int32_t>(expr)));                                 \
        op += 3;                                                                                         \
        EXEC_DISPATCH();                                                                                 \
    }                                                                                                    \
    label_i : {                                                                                          \
        dval* lc;                                                                                        \
        dval* tc;                                                                                        \
        EXEC_FRAME_CELL(lc, op->a, L_IPUSH_F);                                                           \
        EXEC_FRAME_CELL(tc, op->c, L_IPUSH_F);                                                           \
        if (EXEC_UNLIKELY(!is_int_cell(lc) || sp >= room ||                                              \
                          (tc->tag & (DVAL_TAG_BT | DVAL_TAG_GENERIC)) !=                                \
                              (static_cast<uint32_t>(BT_INTEGER) << DVAL_BT_SHIFT)))                     \
            goto L_IPUSH_F;                                                                              \
        const uint32_t a = dval_get_word(lc);                                                            \
        const uint32_t b = static_cast<uint32_t>(op->b);                                                 \
        exec_cell_set(tc, (uint32_t(BT_INTEGER) << DVAL_BT_SHIFT) | DVAL_TAG_INIT, MTXID_BAD,            \
                      static_cast<int64_t>(static_cast<int32_t>(expr)));                                 \
        op += 3;                                                                                         \
        EXEC_DISPATCH();                                                                                 \
    }
#define EXEC_OP3_OF(o, e) EXEC_OP3(L_OP3_##o##_F, L_OP3_##o##_I, e)
    EXEC_ARITH_OPS(EXEC_OP3_OF)
#undef EXEC_OP3_OF
#undef EXEC_OP3
    // IPUSH of a frame integer, arithmetic with a frame or immediate integer, the result pushed.
#define EXEC_OP2(label_f, label_i, expr)                                                                 \
    label_f : {                                                                                          \
        dval* lc;                                                                                        \
        dval* rc;                                                                                        \
        EXEC_FRAME_CELL(lc, op->a, L_IPUSH_F);                                                           \
        EXEC_FRAME_CELL(rc, op->b, L_IPUSH_F);                                                           \
        if (EXEC_UNLIKELY(!is_int_cell(lc) || !is_int_cell(rc) || sp >= room)) goto L_IPUSH_F;           \
        const uint32_t a = dval_get_word(lc);                                                            \
        const uint32_t b = dval_get_word(rc);                                                            \
        exec_cell_set(base + sp, (uint32_t(BT_INTEGER) << DVAL_BT_SHIFT) | DVAL_TAG_INIT, MTXID_BAD,     \
                      static_cast<int64_t>(static_cast<int32_t>(expr)));                                 \
        ++sp;                                                                                            \
        op += 2;                                                                                         \
        EXEC_DISPATCH();                                                                                 \
    }                                                                                                    \
    label_i : {                                                                                          \
        dval* lc;                                                                                        \
        EXEC_FRAME_CELL(lc, op->a, L_IPUSH_F);                                                           \
        if (EXEC_UNLIKELY(!is_int_cell(lc) || sp >= room)) goto L_IPUSH_F;                               \
        const uint32_t a = dval_get_word(lc);                                                            \
        const uint32_t b = static_cast<uint32_t>(op->b);                                                 \
        exec_cell_set(base + sp, (uint32_t(BT_INTEGER) << DVAL_BT_SHIFT) | DVAL_TAG_INIT, MTXID_BAD,     \
                      static_cast<int64_t>(static_cast<int32_t>(expr)));                                 \
        ++sp;                                                                                            \
        op += 2;                                                                                         \
        EXEC_DISPATCH();                                                                                 \
    }
#define EXEC_OP2_OF(o, e) EXEC_OP2(L_OP2_##o##_F, L_OP2_##o##_I, e)
    EXEC_ARITH_OPS(EXEC_OP2_OF)
#undef EXEC_OP2_OF
#undef EXEC_OP2
    // The receiver of a method in a frame cell: the cell, or the stack cell that a relative pointer
    // there designates (an argument passed by reference), as the operand routines follow it.
#define EXEC_RECEIVER(out, offset, fallback)                                                             \
    do {                                                                                                 \
        EXEC_FRAME_CELL(out, offset, fallback);                                                          \
        if (((out)->tag & (DVAL_TAG_BT | DVAL_TAG_GENERIC | DVAL_TAG_RELP)) ==                            \
            ((static_cast<uint32_t>(BT_POINTER) << DVAL_BT_SHIFT) | DVAL_TAG_RELP)) {                     \
            const int64_t t_ = ((out) - base) + static_cast<int64_t>(dval_get_ival(out));                 \
            if (EXEC_UNLIKELY(t_ < 0 || t_ >= sp)) goto fallback;                                        \
            (out) = base + t_;                                                                           \
        }                                                                                                \
    } while (0)
    // Integer arithmetic of the cell below the top with the top ($0), which is popped.
#define EXEC_ARITH_S(label, generic, expr)                                                               \
    label : {                                                                                            \
        if (EXEC_UNLIKELY(sp - floor < 2 || !is_int_cell(base + sp - 1) || !is_int_cell(base + sp - 2)))  \
            goto generic;                                                                                \
        const uint32_t a = dval_get_word(base + sp - 2);                                                 \
        const uint32_t b = dval_get_word(base + sp - 1);                                                 \
        exec_cell_set(base + sp - 2, (uint32_t(BT_INTEGER) << DVAL_BT_SHIFT) | DVAL_TAG_INIT, MTXID_BAD, \
                      static_cast<int64_t>(static_cast<int32_t>(expr)));                                 \
        --sp;                                                                                            \
        ++op;                                                                                            \
        EXEC_DISPATCH();                                                                                 \
    }
#define EXEC_ARITH_S_OF(o, e) EXEC_ARITH_S(L_##o##_S, L_##o, e)
    EXEC_ARITH_OPS(EXEC_ARITH_S_OF)
#undef EXEC_ARITH_S_OF
#undef EXEC_ARITH_S
#undef EXEC_ARITH_OPS
    // Integer MOD (the remainder takes the dividend's sign) of the top by a frame cell, an immediate,
    // or the popped top ($0, the cell below it the dividend). A divisor of 0 or -1 goes to the
    // family's handler: it reports the one and the smallest integer's case of the other.
#define EXEC_MOD(label, get_b, pops)                                                                     \
    label : {                                                                                            \
        int32_t b;                                                                                       \
        get_b;                                                                                           \
        if (EXEC_UNLIKELY(sp - floor < 1 + (pops) || !is_int_cell(base + sp - 1 - (pops)) ||             \
                          static_cast<uint32_t>(b) + 1u <= 1u))                                          \
            goto L_MOD;                                                                                  \
        dval* l_ = base + sp - 1 - (pops);                                                               \
        exec_cell_set(l_, (uint32_t(BT_INTEGER) << DVAL_BT_SHIFT) | DVAL_TAG_INIT, MTXID_BAD,             \
                      static_cast<int64_t>(dval_get_ival(l_) % b));                                      \
        sp -= (pops);                                                                                    \
        ++op;                                                                                            \
        EXEC_DISPATCH();                                                                                 \
    }
    EXEC_MOD(L_MOD_F, dval* rc; EXEC_FRAME_CELL(rc, op->a, L_MOD);
             if (EXEC_UNLIKELY(!is_int_cell(rc))) goto L_MOD; b = dval_get_ival(rc), 0)
    EXEC_MOD(L_MOD_I, b = op->a, 0)
    EXEC_MOD(L_MOD_S, if (EXEC_UNLIKELY(sp - floor < 2 || !is_int_cell(base + sp - 1))) goto L_MOD;
             b = dval_get_ival(base + sp - 1), 1)
#undef EXEC_MOD
L_ARRAY_PUSH_F: {
    // A plain scalar on the top appended to a frame array that has room for it, untraced (see
    // dary_fast_append); the ARRAY form leaves the new element's index in the argument's place.
    // Anything else is the dispatcher's, as is a top cell that a saved pointer names.
    dval* rc;
    EXEC_RECEIVER(rc, op->a, L_EXTERNAL);
    if (EXEC_UNLIKELY(in_slow || g_family[op->plain] != exec_op_array || !exec_calls_untraced() || sp - floor < 1 ||
                      (!g_saved.empty() && g_saved.back().stack == x->stack &&
                       exec_stkref_index(g_saved.back().stkref) == sp - 1)))
        goto L_EXTERNAL;
    dval* v = base + sp - 1;
    const int32_t index = dary_fast_append(rc, v);
    if (EXEC_UNLIKELY(index < 0)) goto L_EXTERNAL;
    if (op->plain == OPC_ARRAY)
        exec_cell_set(v, (uint32_t(BT_INTEGER) << DVAL_BT_SHIFT) | DVAL_TAG_INIT, MTXID_BAD, index);
    else
        --sp;
    ++op;
    EXEC_DISPATCH();
}
L_STRING_S: {
    // The receiver `$a`, followed when it is a pointer (a relative one as EXEC_RECEIVER follows
    // one, an absolute one to an element that PPUSH left).
    if (EXEC_UNLIKELY(op->a >= sp)) goto L_EXTERNAL;
    dval* rc = base + (sp - 1 - op->a);
    if (is_pointer(rc)) {
        rc = pointed_key(base, sp - op->a, rc);
        if (EXEC_UNLIKELY(rc == nullptr)) goto L_EXTERNAL;
    }
    string_receiver = rc;
    string_op = op;
    string_key_cells = 0;
    goto L_STRING_RUN;
}
L_STRING_F: {
    dval* rc;
    EXEC_RECEIVER(rc, op->a, L_EXTERNAL);
    string_receiver = rc;
    string_op = op;
    string_key_cells = 0;
    goto L_STRING_RUN;
}
L_STRING_X: {
    // The receiver an element of a frame table or array, its key (or index) on the top: found
    // without a call when it is there, else the dispatcher's, which reports what is wrong.
    dval* xc;
    if ((op->b & 0x100) == 0) {
        EXEC_FRAME_CELL(xc, op->a, L_EXTERNAL);
    } else {
        // `$a[]`: the cell at that depth (the key counted), followed when it is a pointer
        if (EXEC_UNLIKELY(op->a >= sp - floor)) goto L_EXTERNAL;
        xc = base + (sp - 1 - op->a);
        if (is_pointer(xc)) {
            // (pointed_key reads a pointer on the top: this one lies op->a cells deeper)
            xc = pointed_key(base, sp - op->a, xc);
            if (EXEC_UNLIKELY(xc == nullptr)) goto L_EXTERNAL;
        }
    }
    if (EXEC_UNLIKELY(sp - 1 < floor)) goto L_EXTERNAL;
    const dval* xk = base + sp - 1;
    if (is_pointer(xk)) {
        xk = pointed_key(base, sp, xk);
        if (EXEC_UNLIKELY(xk == nullptr || is_pointer(xk))) goto L_EXTERNAL;
    }
    const dval* e = found_elem(xc, xk, decoded->keys + op->c);
    if (EXEC_UNLIKELY(e == nullptr)) goto L_EXTERNAL;
    string_receiver = e;
    string_op = op;
    string_key_cells = 1;
    goto L_STRING_RUN;
}
L_STRING_KX: {
    // STRING_X (the entry after this one) with its key the frame cell that this IPUSH or PPUSH
    // would push, read where it stands: the two run as one when the element is found, else alone.
    const xdec_op* sx = op + 1;
    dval* xc;
    if ((sx->b & 0x100) == 0) {
        EXEC_FRAME_CELL(xc, sx->a, L_KEY_FIRST);
    } else {
        // `$a[]` counts the key that is not pushed: the container lies a cells below the top
        if (EXEC_UNLIKELY(sx->a < 1 || sx->a > sp - floor)) goto L_KEY_FIRST;
        const int s_ = sp - sx->a;
        xc = base + s_;
        if (is_pointer(xc)) {
            xc = pointed_at(base, sp, s_, xc);
            if (EXEC_UNLIKELY(xc == nullptr)) goto L_KEY_FIRST;
        }
    }
    const dval* kc;
    EXEC_FRAME_CELL(kc, op->a, L_KEY_FIRST);
    const dval* e = found_elem(xc, kc, decoded->keys + sx->c);
    if (EXEC_UNLIKELY(e == nullptr)) goto L_KEY_FIRST;
    string_receiver = e;
    string_op = sx;
    string_key_cells = 0;
    goto L_STRING_ELEM;
}
L_STRING_CX: {
    // STRING_X (the entry after this one) with its key the string constant this PUSH would push,
    // read where it stands: the two run as one when the element is found, else the PUSH alone.
    string_receiver = constant_method_elem(x, base, sp, fbs, op, decoded->keys);
    if (EXEC_UNLIKELY(string_receiver == nullptr)) goto L_PUSH;
    string_op = op + 1;
    string_key_cells = 0;
    goto L_STRING_ELEM;
}
L_STRING_LEN_F: {
    // The length of a frame string with a value; the STRING form pushes it.
    dval* rc;
    EXEC_RECEIVER(rc, op->a, L_EXTERNAL);
    constexpr uint32_t kShape = DVAL_TAG_BT | DVAL_TAG_GENERIC | DVAL_TAG_INIT | DVAL_TAG_ABSP;
    if (EXEC_UNLIKELY(in_slow || g_family[op->plain] != exec_op_string ||
                      (rc->tag & kShape) != ((uint32_t(BT_STRING) << DVAL_BT_SHIFT) | DVAL_TAG_INIT | DVAL_TAG_ABSP) ||
                      dval_get_ptr(rc) == nullptr))
        goto L_EXTERNAL;
    if (op->plain == OPC_STRING) {
        if (EXEC_UNLIKELY(sp >= room)) goto L_EXTERNAL;
        exec_cell_set(base + sp, (uint32_t(BT_INTEGER) << DVAL_BT_SHIFT) | DVAL_TAG_INIT, MTXID_BAD,
                      static_cast<int64_t>(dstr_length(static_cast<const dstr*>(dval_get_ptr(rc)))));
        ++sp;
    }
    ++op;
    EXEC_DISPATCH();
}
L_STRING_ELEM: {
    // A method on an element found by a key read where it stands (nothing pushed for the key): the
    // length kept, the usual case, pushed at once; anything else as L_STRING_RUN runs it.
    const dval* rc = string_receiver;
    const xdec_op* const sop = string_op;
    if ((sop->b & 0xff) == 0 && sop->plain == OPC_STRING && EXEC_LIKELY(!in_slow) && sp >= floor && sp < room &&
        g_family[OPC_STRING] == exec_op_string && is_text_cell(rc)) {
        exec_cell_set(base + sp, (uint32_t(BT_INTEGER) << DVAL_BT_SHIFT) | DVAL_TAG_INIT, MTXID_BAD,
                      static_cast<int64_t>(dstr_length(static_cast<const dstr*>(dval_get_ptr(rc)))));
        ++sp;
        op = sop + 1;
        EXEC_DISPATCH();
    }
    goto L_STRING_RUN;
}
L_STRING_RUN: {
    // The string methods that cut rows, run here on a string with a value: the arguments are read
    // where they stand (text arguments through a relative pointer), the result takes their place
    // (the STRING form) and a substring is made only when the STRING form keeps it. Everything is
    // checked before anything changes: anything else (a nil or generic receiver, arguments of
    // another shape, a saved pointer among the argument slots) is the dispatcher's, which reports
    // whatever is wrong. A receiver found by a key on the top (string_key_cells) has the key
    // dropped as the operand routines drop it.
    const dval* rc = string_receiver;
    const xdec_op* const sop = string_op;
    const int number = sop->b & 0xff;
    const int nargs = number == 0 ? 0 : number == 1 ? 2 : 1;
    const int top = sp - string_key_cells;  // the cells up to the last argument
    const bool keep = sop->plain == OPC_STRING;
    if (EXEC_UNLIKELY(in_slow || g_family[sop->plain] != exec_op_string || !is_text_cell(rc) ||
                      top - floor < nargs || (keep && nargs == 0 && top >= room) ||
                      (nargs + string_key_cells > 0 && !g_saved.empty() && g_saved.back().stack == x->stack &&
                       exec_stkref_index(g_saved.back().stkref) >= top - nargs)))
        goto L_STRING_REFUSED;
    const auto* s = static_cast<const dstr*>(dval_get_ptr(rc));
    dval* first = base + (top - nargs);  // the first argument's slot, where the result goes
    const dstr* needle = nullptr;        // index, rindex: the text looked for
    if (number == 6 || number == 7) {
        dval* a = first;
        if ((a->tag & (DVAL_TAG_BT | DVAL_TAG_GENERIC | DVAL_TAG_RELP)) ==
            ((static_cast<uint32_t>(BT_POINTER) << DVAL_BT_SHIFT) | DVAL_TAG_RELP)) {
            const int64_t t_ = (a - base) + static_cast<int64_t>(dval_get_ival(a));
            if (EXEC_UNLIKELY(t_ < 0 || t_ >= top)) goto L_STRING_REFUSED;
            a = base + t_;
        }
        // A generic holding a string serves as well, as the dispatcher takes it; one on the stack
        // itself is left to the dispatcher, whose pop frees it.
        if (EXEC_UNLIKELY((a->tag & (DVAL_TAG_BT | DVAL_TAG_INIT)) !=
                              ((static_cast<uint32_t>(BT_STRING) << DVAL_BT_SHIFT) | DVAL_TAG_INIT) ||
                          dval_get_ptr(a) == nullptr || (a == first && dval_is_generic(a))))
            goto L_STRING_REFUSED;
        needle = static_cast<const dstr*>(dval_get_ptr(a));
    } else if (number != 0) {
        // substr (start, length) and rest (start): integer arguments.
        if (EXEC_UNLIKELY(!is_int_cell(first) || (number == 1 && !is_int_cell(first + 1)))) goto L_STRING_REFUSED;
        if (EXEC_UNLIKELY(keep && x->mtx == MTXID_BAD)) goto L_STRING_REFUSED;
    }
    // Committed. The key the receiver was found by goes first: it lies above the arguments and is
    // neither the receiver nor one of them.
    // (a borrowed constant, or a pointer, has no context: nothing to drop)
    if (string_key_cells != 0 && base[--sp].owner != MTXID_BAD) exec_drop_text(base + sp);
    op = sop;
    if (number == 0) {
        if (keep) {
            exec_cell_set(base + sp, (uint32_t(BT_INTEGER) << DVAL_BT_SHIFT) | DVAL_TAG_INIT, MTXID_BAD,
                          static_cast<int64_t>(dstr_length(s)));
            ++sp;
        }
        ++op;
        EXEC_DISPATCH();
    }
    if (needle != nullptr) {
        dval hit{};
        dstr_index(MTXID_BAD, s, dstr_text(needle), &hit, number == 7);
        exec_drop_text(first);
        if (keep) {
            exec_cell_set(first, (uint32_t(BT_INTEGER) << DVAL_BT_SHIFT) | DVAL_TAG_INIT, MTXID_BAD,
                          static_cast<int64_t>(dval_get_ival(&hit)));
        } else {
            --sp;
        }
        ++op;
        EXEC_DISPATCH();
    }
    if (keep) {
        const MTXID m = x->mtx;
        dstr* sub = dstr_substr(m, s, dval_get_ival(first), number == 1 ? dval_get_ival(first + 1) : -1);
        if (EXEC_UNLIKELY(sub == nullptr)) {
            EXEC_PREPARE();
            fail_msg(2, __LINE__, 4310);
            r = 0;
            goto L_FAIL;
        }
        exec_cell_set(first, (uint32_t(BT_STRING) << DVAL_BT_SHIFT) | DVAL_TAG_INIT | DVAL_TAG_ABSP, m, 0);
        dval_set_ptr(first, sub);
        sp = static_cast<int>(first - base) + 1;
    } else {
        sp -= nargs;
    }
    ++op;
    EXEC_DISPATCH();
}
L_STRING_REFUSED:
    // The method as its family runs it (the head of a STRING_KX pair first, alone).
    if (op != string_op) goto L_KEY_FIRST;
    goto L_EXTERNAL;
L_FCALL: {
    // A Tavrin call: set up as exec_call does, then the callee runs in this loop. Tracing, a
    // handler of the tests' own, or a callee without decoded code take the nested run.
    if (EXEC_UNLIKELY(in_slow || g_family[op->plain] != exec_fcall || !exec_calls_untraced())) goto L_CALL;
    exec_profile_last_line = -1;
    exec_profile_last_index = -1;
    if (EXEC_LIKELY(op->c >= 0 && decoded != nullptr && op->b <= sp - floor && g_run_depth < g_depth_limit &&
                    g_frames < kMaxLoopFrames && g_frame_pool != nullptr)) {
        // A function of this code segment: the context exec_call_begin would make, made here. The
        // stack's count stays in its register (whatever runs out of the loop writes it first).
        // (Borrowed arguments stay borrowed: exec_unborrow copies them into this caller's context.)
        x->pc = const_cast<inst*>(EXEC_PC());
        loop_frame* f = &g_frame_pool[g_frames++];
        exec_call_frame& c = f->call;
        c.caller = x;
        c.argc = op->b;
        c.used = sp;
        c.inst_ref = static_cast<int32_t>((static_cast<uint32_t>(OSID_INST) << 16) | static_cast<uint32_t>(op->c));
        c.nkept = 0;
        c.kept = nullptr;
        c.mname = nullptr;
        c.fname = nullptr;
        c.want_result = op->plain == OPC_FCALL;
        c.from_code = true;
        c.locked = false;
        c.traced = false;
        c.out = nullptr;
        xcon& ce = c.callee;
        ce.objset = x->objset;
        ce.module = x->module;
        ce.stack = x->stack;
        ce.framebase = exec_stkref_of(sp);
        ce.code = x->code;
        ce.pc = const_cast<inst*>(code) + op->c;
        ce.mtx = MTXID_BAD;
        ce.caller = x;
        ce.signature = x->signature;
        ce.dvals = nullptr;
        ce.dvals_module = -1;
        ce.sseg = x->sseg;
        ce.home = x->home;
        f->decoded = decoded;
        f->ops = ops;
        f->op = op;
        f->code = code;
        f->ncode = ncode;
        f->fbs = fbs;
        f->floor = floor;
        f->entry_ticks = exec_profile_ticks.load(std::memory_order_relaxed);
        ++g_run_depth;
        x = &ce;
        g_running = x;
        fbs = sp;
        floor = sp;
        op = ops + op->c;
        // (The attention word waits for the callee's first jump or its return.)
        EXEC_DISPATCH();
    }
    EXEC_PREPARE();
    loop_frame* f = frame_push();
    if (EXEC_UNLIKELY(f == nullptr)) goto L_CALL;
    if (!exec_call_begin(x, 0, &f->call)) {
        --g_frames;
        EXEC_RELOAD();
        r = 0;
        goto L_FAIL;
    }
    xcon* callee = &f->call.callee;
    const xdec_code* cd = callee->code == x->code && decoded != nullptr
                              ? decoded
                              : (callee->code != nullptr ? xdec_get(callee->objset, callee->module, callee->code)
                                                         : nullptr);
    if (EXEC_UNLIKELY(cd == nullptr)) {
        r = exec_call_end(&f->call, exec_run(callee));
        --g_frames;
        EXEC_RELOAD();
        g_running = x;
        if (EXEC_UNLIKELY(r == 0)) goto L_FAIL;
        EXEC_SEEK(x->pc);
        EXEC_FETCH_CHECK();
        EXEC_DISPATCH();
    }
    // What exec_run checks before a function starts.
    const char* refused = nullptr;
    char depth_text[96];
    if (g_run_depth >= g_depth_limit || g_frames > kMaxLoopFrames) {
        std::snprintf(depth_text, sizeof depth_text, "Tavrin calls nested deeper than %d levels", g_run_depth);
        refused = depth_text;
    } else if (callee->pc == nullptr || !cd->closed || callee->pc < callee->code->data ||
               callee->pc >= static_cast<const inst*>(callee->code->data) + callee->code->numused) {
        refused = "function runs past the end of the code segment";
    }
    if (EXEC_UNLIKELY(refused != nullptr)) {
        fail_text(__LINE__, refused);
        exec_abort(callee);
        exec_call_end(&f->call, 0);
        --g_frames;
        EXEC_RELOAD();
        r = 0;
        goto L_FAIL;
    }
    f->decoded = decoded;
    f->ops = ops;
    f->op = op;
    f->code = code;
    f->ncode = ncode;
    f->fbs = fbs;
    f->floor = floor;
    f->entry_ticks = exec_profile_ticks.load(std::memory_order_relaxed);
    ++g_run_depth;
    x = callee;
    g_running = x;
    EXEC_RELOAD();
    EXEC_ENTER(cd);
    EXEC_FETCH_CHECK();
    EXEC_DISPATCH();
}
L_CCALL:
    // A builtin call through the link kept in the entry after its first run.
    if (EXEC_UNLIKELY(in_slow || g_family[op->plain] != exec_ccall)) goto L_EXTERNAL;
    EXEC_PREPARE();
    r = exec_ccall_kept(x, &const_cast<xdec_op*>(op)->p);
    EXEC_RELOAD();
    g_running = x;
    if (EXEC_UNLIKELY(r == 0)) goto L_FAIL;
    ++op;
    EXEC_FETCH_CHECK();
    EXEC_DISPATCH();
L_PUSHC_CCALL: {
    // The constant is copied to a buffer here, not to the heap: the builtin gets that text as its
    // last argument and the PUSH is not made. When the call fails, the copy the PUSH would have
    // made is pushed after all, so that the stack stands as it would.
    const xdec_op* call = op + 1;
    if (EXEC_UNLIKELY(in_slow || g_family[call->plain] != exec_ccall || !exec_calls_untraced() || sp >= room ||
                      call->p == nullptr || x->dvals == nullptr || x->dvals_module != x->module))
        goto L_PUSH;
    auto* link = static_cast<link_rec*>(call->p);
    const int index = static_cast<int>(static_cast<uint32_t>(op->a) & 0xffffu);
    if (EXEC_UNLIKELY(!link->linked || index >= x->dvals->numused)) goto L_PUSH;
    const dval* cell = static_cast<const dval*>(x->dvals->data) + index;
    constexpr uint32_t kShape = DVAL_TAG_BT | DVAL_TAG_GENERIC | DVAL_TAG_INIT | DVAL_TAG_ABSP | DVAL_TAG_RELP | DVAL_TAG_SINX;
    if (EXEC_UNLIKELY((cell->tag & kShape) != ((uint32_t(BT_STRING) << DVAL_BT_SHIFT) | DVAL_TAG_INIT | DVAL_TAG_ABSP) ||
                      dval_get_ptr(cell) == nullptr))
        goto L_PUSH;
    const auto* str = static_cast<const dstr*>(dval_get_ptr(cell));
    const size_t len = static_cast<size_t>(dstr_length(str));
    char text[256];
    if (EXEC_UNLIKELY(len >= sizeof text)) goto L_PUSH;
    std::memcpy(text, dstr_text(str), len + 1);
    const uint32_t flags = cell->tag & DVAL_TAG_FLAGS;
    op = call;
    EXEC_PREPARE();
    {
        // In a block of its own: the text a builtin writes back lives in a std::string, which must
        // be gone before the next dispatch leaves this scope.
        ccall_given_text given{text, false, std::string()};
        r = ccall_call(x, link, &given);
        EXEC_RELOAD();
        g_running = x;
        if (EXEC_UNLIKELY(r == 0)) {
            const MTXID m = context_mtx(x);
            const char* now = given.rewritten ? given.now.c_str() : text;
            dstr* copy = m != MTXID_BAD ? dstr_create(m, now, std::strlen(now)) : nullptr;
            if (copy != nullptr) {
                dval c = make_cell(BT_STRING, flags, m, 0);
                dval_set_ptr(&c, copy);
                push(x, c);
            }
            EXEC_RELOAD();
        }
    }
    if (EXEC_UNLIKELY(r == 0)) goto L_FAIL;
    x->pc += 1;
    ++op;
    EXEC_FETCH_CHECK();
    EXEC_DISPATCH();
}

#undef EXEC_RECEIVER
#undef EXEC_FRET_RETURN
#undef EXEC_FRAME_CELL
#undef EXEC_ENTER
#undef EXEC_SEEK
#undef EXEC_NEXT
#undef EXEC_PREPARE
#undef EXEC_FETCH_CHECK
#undef EXEC_DISPATCH
#undef EXEC_RELOAD
#undef EXEC_SYNC
#undef EXEC_PC
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC pop_options
#endif

int64_t exec_step_budget = -1;
int64_t exec_branch_budget = -1;

namespace testhooks {
void exec_set_step_budget(int64_t steps) {
    exec_step_budget = steps < 0 ? -1 : steps;
    exec_attention = exec_step_budget >= 0 || exec_profile_on;
}
void exec_set_branch_budget(int64_t branches) { exec_branch_budget = branches < 0 ? -1 : branches; }
void exec_reset() {
    exec_step_budget = -1;
    exec_branch_budget = -1;
    g_running = nullptr;
    g_frames = 0;
    g_borrow_low = INT32_MAX;
    g_saved.clear();
    g_run_depth = 0;
    g_depth_limit = EXEC_MAX_DEPTH;
    for (exec_family_fn& f : g_family) f = nullptr;
    g_hooks_installed = false;
    exec_hooks_install(nullptr);
}
void exec_set_depth_limit(int limit) { g_depth_limit = limit; }
}  // namespace testhooks
