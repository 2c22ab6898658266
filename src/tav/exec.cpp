#include "tav/exec.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

#include "platform/vrk_assert.h"
#include "runtime/estack.h"
#include "runtime/value/dstr.h"
#include "runtime/value/exec_hooks.h"
#include "tav/obj/orec.h"
#include "tav/trace.h"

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

const stack_bounds& thread_stack_bounds() {
    if (EXEC_LIKELY(t_stack.known)) return t_stack;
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

inline bool stack_has_room() {
    const stack_bounds& b = thread_stack_bounds();
    const auto here = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
    return b.low == 0 || (here > b.low && here - b.low > b.margin);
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
    x->sseg->numused -= n;
    return 1;
}

__attribute__((always_inline)) inline int op_push(xcon* x, const inst* in) {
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
    }
    if (!push(x, copy)) return 0;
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
    if (!exec_inst_operand_fast(&od, x, in, 1, write)) return 0;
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
    opdesc od;
    if (!exec_inst_operand(&od, x, in, 1, 1)) return 0;
    if (od.loc != OL_SEGMENT) return fail_text(__LINE__, "cells to push are not in a segment");
    omgr_sinf* si = omgr_get_segment(x->objset, od.module, static_cast<int>(static_cast<uint32_t>(od.index) >> 16));
    if (si == nullptr || si->seg == nullptr) return 0;
    const int first = exec_stkref_index(od.index);
    if (static_cast<int64_t>(first) + n > si->seg->numused)
        return fail_text(__LINE__, "cell count reaches beyond the end of the segment");
    if (n == 0) {
            return 1;
    }
    const MTXID m = context_mtx(x);
    if (m == MTXID_BAD) return 0;
    const dval* src = od.dval;
    for (int32_t i = 0; i < n; ++i) {
        dval c = src[i];
        c.owner = m;
        if (dval_get_basetype(&c) == BT_STRING && dval_has_init(&c) && dval_has_absp(&c) && dval_get_ptr(&c) != nullptr) {
            dstr* s = dstr_dup(m, static_cast<const dstr*>(dval_get_ptr(&c)));
            if (s == nullptr) return fail_msg(2, __LINE__, 4310);
            dval_set_ptr(&c, s);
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
    } else if (!push(x, copy)) {
        return 0;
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

__attribute__((always_inline)) inline int op_arith(xcon* x, const inst* in, int family) {
    opdesc ro;
    const dval* r = exec_operand_cell(x, in, 1, 0, &ro);
    if (r == nullptr) return 0;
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

int op_concat(xcon* x, const inst* in) {
    opdesc ro;
    if (!exec_inst_operand(&ro, x, in, 1, 0)) return 0;
    opdesc lo;
    if (!top_operand(&lo, x)) return 0;
    const dval* l = lo.dval;
    const dval* r = ro.dval;
    if (inst_word_count(in->word) == 1) std::swap(l, r);
    if (dval_get_basetype(l) != BT_STRING || dval_get_basetype(r) != BT_STRING)
        return type_fault(__LINE__, "operands of CONCAT are no strings");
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
    replace_top(x, c);
    return 1;
}

int op_match(xcon* x, const inst* in) {
    opdesc ro;
    if (!exec_inst_operand(&ro, x, in, 1, 0)) return 0;
    opdesc lo;
    if (!top_operand(&lo, x)) return 0;
    const dval* text = lo.dval;
    const dval* pattern = ro.dval;
    if (inst_word_count(in->word) == 1) std::swap(text, pattern);
    if (dval_get_basetype(text) != BT_STRING || dval_get_basetype(pattern) != BT_STRING)
        return type_fault(__LINE__, "operands of MATCH are no strings");
    const int r = dstr_match(string_text(pattern), string_text(text));
    replace_top(x, bool_cell(r != 0));
    return 1;
}

__attribute__((always_inline)) inline int op_compare(xcon* x, const inst* in, int family) {
    opdesc ro;
    const dval* r = exec_operand_cell(x, in, 1, 0, &ro);
    if (r == nullptr) return 0;
    opdesc lo;
    const dval* l = top_value(x, &lo);
    if (l == nullptr) return 0;
    if (inst_word_count(in->word) == 1) std::swap(l, r);
    int c;
    if (EXEC_LIKELY(dval_raw_basetype(l) == BT_INTEGER && dval_raw_basetype(r) == BT_INTEGER &&
                    !dval_is_generic(l) && !dval_is_generic(r))) {
        const int32_t a = dval_get_ival(l);
        const int32_t b = dval_get_ival(r);
        c = a < b ? -1 : a == b ? 0 : 1;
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
    replace_top(x, bool_cell(v));
    return 1;
}

int op_init(xcon* x, const inst* in) {
    opdesc od;
    if (!exec_inst_operand(&od, x, in, 1, 1)) return 0;
    if (!push(x, bool_cell(dval_has_init(od.dval)))) return 0;
    return 1;
}

__attribute__((always_inline)) inline int op_assign(xcon* x, const inst* in, bool passign) {
    {
        // A scalar from an initialised top slot into a plain frame cell of the same type.
        int32_t tref;
        dval* t = exec_operand_quick(x, in, 1, &tref);
        oseg* seg = x->sseg;
        if (t != nullptr && tref != -1 && EXEC_LIKELY(seg->numused > exec_stack_floor(x))) {
            dval* s = static_cast<dval*>(seg->data) + (seg->numused - 1);
            const uint32_t sbt = s->tag >> DVAL_BT_SHIFT;
            if ((s->tag & (DVAL_TAG_INIT | DVAL_TAG_GENERIC)) == DVAL_TAG_INIT && sbt >= BT_INTEGER &&
                sbt <= BT_FLOAT && (t->tag & (DVAL_TAG_BT | DVAL_TAG_GENERIC)) == (sbt << DVAL_BT_SHIFT)) {
                if (t != s) exec_cell_copy(t, s);
                if (passign) seg->numused -= 1;
                return 1;
            }
        }
    }
    opdesc to;
    if (!exec_inst_operand_fast(&to, x, in, 1, 1)) return 0;
    opdesc so;
    if (!top_operand(&so, x)) return 0;
    dval* t = to.dval;
    dval* s = so.dval;
    const int tbt = dval_get_basetype(t);
    if (tbt != dval_get_basetype(s) && tbt != BT_GENERIC) return fail_msg(2, __LINE__, 4309);
    oseg* seg = x->sseg;
    const int32_t topref = exec_stkref_of(seg->numused - 1);
    const bool same = t == s || (to.loc == OL_STACK && so.loc == OL_STACK && to.stkref == so.stkref);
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

int op_cast(xcon* x, const inst* in) {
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

void exec_set_family_handler(int family, exec_family_fn fn) {
    VRK_ASSERT_AT(kSrc, family >= 0 && family <= OPC_LAST);
    g_family[family] = fn;
}

void exec_install_pointer_hooks() {
    if (g_hooks_installed) return;
    g_hooks_installed = true;
    const exec_pointer_hooks hooks{hook_present, hook_relocate, hook_invalidate};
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
        // prototype, which is not the cell's to free.
        if (dval_has_init(c) && dval_has_absp(c) && dval_get_ptr(c) != nullptr) dval_free(c);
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

// Each handler keeps its own dispatch jump: merging the identical tails back into one would undo
// the point of the label table.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC push_options
#pragma GCC optimize("no-crossjumping", "no-gcse")
#endif
// The loop dispatches through a table of label addresses: each handler ends with its own indirect
// jump to the next one, which predicts far better than one shared switch. Profiling and pending
// trace toggles take the slow fetch, which does their work around one instruction.
int exec_run(xcon* x) {
    VRK_NONNIL_AT(kSrc, x);
    VRK_ASSERT_TEXT_AT(kSrc, x->signature == XCON_SIGNATURE, "xcon->signature == XCON_SIGNATURE");
    xcon* const outer = g_running;
    // Too deep by count or by native stack left: one message either way, naming the depth reached.
    if (g_run_depth >= g_depth_limit || EXEC_UNLIKELY(!stack_has_room())) {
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

    static void* const kLabels[256] = {
        &&L_POP, &&L_PUSH, &&L_IPUSH, &&L_FPUSH, &&L_LPUSH, &&L_CPUSH, &&L_SPUSH, &&L_MKCOMP,          // 0-7
        &&L_APUSH, &&L_INC, &&L_PINC, &&L_DEC, &&L_PDEC, &&L_ADD, &&L_NPADD, &&L_SUB,                 // 8-15
        &&L_MUL, &&L_DIV, &&L_MOD, &&L_CONCAT, &&L_NEGATE, &&L_BAD, &&L_MATCH, &&L_LESS,              // 16-23
        &&L_GTR, &&L_LEQ, &&L_GEQ, &&L_EQUAL, &&L_NEQ, &&L_NOT, &&L_AND, &&L_OR,                      // 24-31
        &&L_XOR, &&L_CMPL, &&L_ASSIGN, &&L_PASSIGN, &&L_EXTERNAL, &&L_EXTERNAL, &&L_EXTERNAL,         // 32-38
        &&L_EXTERNAL, &&L_EXTERNAL, &&L_EXTERNAL, &&L_EXTERNAL, &&L_BAD, &&L_BAD, &&L_EXTERNAL,       // 39-45
        &&L_BAD, &&L_CAST, &&L_JUMP, &&L_CALL, &&L_CALL, &&L_EXTERNAL, &&L_EXTERNAL, &&L_FRET,        // 46-53
        &&L_EXTERNAL, &&L_EXTERNAL, &&L_INIT, &&L_2ASC, &&L_FLOAT, &&L_RPUSH, &&L_BAD, &&L_EXTERNAL,  // 54-61
        &&L_PPUSH, &&L_TCAST, &&L_EXTERNAL, &&L_EXTERNAL,                                             // 62-65
        // 66-255: no such family
        &&L_BAD, &&L_BAD, &&L_BAD, &&L_BAD, &&L_BAD, &&L_BAD, &&L_BAD, &&L_BAD, &&L_BAD, &&L_BAD, &&L_BAD, &&L_BAD,
        &&L_BAD, &&L_BAD, &&L_BAD, &&L_BAD, &&L_BAD, &&L_BAD, &&L_BAD, &&L_BAD, &&L_BAD, &&L_BAD, &&L_BAD, &&L_BAD,
        &&L_BAD, &&L_BAD, &&L_BAD, &&L_BAD, &&L_BAD, &&L_BAD, &&L_BAD, &&L_BAD, &&L_BAD, &&L_BAD, &&L_BAD, &&L_BAD,
        &&L_BAD, &&L_BAD, &&L_BAD, &&L_BAD, &&L_BAD, &&L_BAD, &&L_BAD, &&L_BAD, &&L_BAD, &&L_BAD, &&L_BAD, &&L_BAD,
        &&L_BAD, &&L_BAD, &&L_BAD, &&L_BAD, &&L_BAD, &&L_BAD, &&L_BAD, &&L_BAD, &&L_BAD, &&L_BAD, &&L_BAD, &&L_BAD,
        &&L_BAD, &&L_BAD, &&L_BAD, &&L_BAD, &&L_BAD, &&L_BAD, &&L_BAD, &&L_BAD, &&L_BAD, &&L_BAD, &&L_BAD, &&L_BAD,
        &&L_BAD, &&L_BAD, &&L_BAD, &&L_BAD, &&L_BAD, &&L_BAD, &&L_BAD, &&L_BAD, &&L_BAD, &&L_BAD, &&L_BAD, &&L_BAD,
        &&L_BAD, &&L_BAD, &&L_BAD, &&L_BAD, &&L_BAD, &&L_BAD, &&L_BAD, &&L_BAD, &&L_BAD, &&L_BAD, &&L_BAD, &&L_BAD,
        &&L_BAD, &&L_BAD, &&L_BAD, &&L_BAD, &&L_BAD, &&L_BAD, &&L_BAD, &&L_BAD, &&L_BAD, &&L_BAD, &&L_BAD, &&L_BAD,
        &&L_BAD, &&L_BAD, &&L_BAD, &&L_BAD, &&L_BAD, &&L_BAD, &&L_BAD, &&L_BAD, &&L_BAD, &&L_BAD, &&L_BAD, &&L_BAD,
        &&L_BAD, &&L_BAD, &&L_BAD, &&L_BAD, &&L_BAD, &&L_BAD, &&L_BAD, &&L_BAD, &&L_BAD, &&L_BAD, &&L_BAD, &&L_BAD,
        &&L_BAD, &&L_BAD, &&L_BAD, &&L_BAD, &&L_BAD, &&L_BAD, &&L_BAD, &&L_BAD, &&L_BAD, &&L_BAD, &&L_BAD, &&L_BAD,
        &&L_BAD, &&L_BAD, &&L_BAD, &&L_BAD, &&L_BAD, &&L_BAD, &&L_BAD, &&L_BAD, &&L_BAD, &&L_BAD, &&L_BAD, &&L_BAD,
        &&L_BAD, &&L_BAD, &&L_BAD, &&L_BAD, &&L_BAD, &&L_BAD, &&L_BAD, &&L_BAD, &&L_BAD, &&L_BAD, &&L_BAD, &&L_BAD,
        &&L_BAD, &&L_BAD, &&L_BAD, &&L_BAD, &&L_BAD, &&L_BAD, &&L_BAD, &&L_BAD, &&L_BAD, &&L_BAD, &&L_BAD, &&L_BAD,
        &&L_BAD, &&L_BAD, &&L_BAD, &&L_BAD, &&L_BAD, &&L_BAD, &&L_BAD, &&L_BAD, &&L_BAD, &&L_BAD,
    };
    static_assert(sizeof kLabels / sizeof kLabels[0] == 256, "one label per family byte");

    const inst* pc = nullptr;
    const inst* sample_pc = nullptr;
    int32_t saved_line = 0;
    int32_t saved_index = 0;
    bool slow = false;
    int r = 1;

    // The hot shapes (integer and scalar work on frame cells, immediates and the top) run right
    // here on a copy of the stack's used count and data address kept in registers: going through
    // the segment in memory for every instruction puts a store and a load of the count on the path
    // of each one. The copy is written back before anything else runs (SYNC) and read again after
    // (RELOAD); the handlers below the fast paths see the segment as always.
    oseg* const seg = x->sseg;
    dval* base = nullptr;
    int sp = 0;
    int cap = 0;
    const int32_t fb = x->framebase;
    const int floor = exec_stack_floor(x);  // the fast paths consume no cell below it
    const inst* const code = x->code != nullptr ? static_cast<const inst*>(x->code->data) : nullptr;
    const int32_t ncode = x->code != nullptr ? x->code->numused : 0;
#define EXEC_SYNC() (seg->numused = sp)
#define EXEC_RELOAD() (sp = seg->numused, base = static_cast<dval*>(seg->data), cap = seg->capacity)
    // A frame or immediate operand of a scalar; null when the fast path does not apply.
#define EXEC_QUICK_CELL(out, write)                                                                       \
    do {                                                                                                  \
        (out) = nullptr;                                                                                  \
        const uint32_t mb_ = (pc->word >> 8) & 0xffu;                                                     \
        if (mb_ == 0x30u) {                                                                               \
            const uint32_t ref_ = (fb == -1 ? static_cast<uint32_t>(sp) + 0x7FFFFu : static_cast<uint32_t>(fb)) + \
                                  static_cast<uint32_t>(pc->operand);                                     \
            const int ix_ = static_cast<int>(ref_ & 0xffffu);                                             \
            if (ix_ < sp && (ref_ >> 16) == static_cast<uint32_t>(OSID_DVAL)) {                     \
                dval* c_ = base + ix_;                                                                    \
                if ((c_->tag >> DVAL_BT_SHIFT) != BT_POINTER && ((write) || (c_->tag & DVAL_TAG_INIT)))   \
                    (out) = c_;                                                                           \
            }                                                                                             \
        } else if (mb_ == 0x10u && (pc->word & 0xffu) != BT_GENERIC) {                                    \
            exec_cell_set(&exec_immediate, DVAL_TAG_INIT | ((pc->word & 0xffu) << DVAL_BT_SHIFT), MTXID_BAD, \
                          static_cast<int64_t>(pc->operand));                                             \
            (out) = &exec_immediate;                                                                      \
        }                                                                                                 \
    } while (0)
    // A plain initialised integer cell (no generic mark).
#define EXEC_IS_INT(c) \
    (((c)->tag & (DVAL_TAG_BT | DVAL_TAG_GENERIC | DVAL_TAG_INIT)) == ((uint32_t(BT_INTEGER) << DVAL_BT_SHIFT) | DVAL_TAG_INIT))

    // The pc, like the used count, lives in a register. What the handlers below the fast paths
    // read (x->pc, the emptied temporaries, the segment's count) is set up before each of them
    // (EXEC_PREPARE), and before the abort report.
#define EXEC_DISPATCH() goto* kLabels[pc->word >> 24]
#define EXEC_PREPARE()                 \
    do {                               \
        EXEC_SYNC();                   \
        x->pc = const_cast<inst*>(pc); \
        dval_nexttmp = 0;              \
    } while (0)
#define EXEC_FETCH()                                                       \
    do {                                                                   \
        if (EXEC_UNLIKELY(exec_attention)) goto slow_fetch;                \
        EXEC_DISPATCH();                                                   \
    } while (0)
    // Straight-line instructions go on without looking at the attention word: it is looked at
    // after every JUMP, call and method, which is soon enough for a toggle or a profiler.
#define EXEC_FAST_NEXT()                                                   \
    do {                                                                   \
        ++pc;                                                              \
        if (EXEC_UNLIKELY(slow)) {                                         \
            r = 1;                                                         \
            goto after_slow;                                               \
        }                                                                  \
        EXEC_DISPATCH();                                                   \
    } while (0)
#define EXEC_NEXT(call)                                        \
    do {                                                       \
        EXEC_PREPARE();                                        \
        r = (call);                                            \
        EXEC_RELOAD();                                         \
        ++pc;                                                  \
        if (EXEC_UNLIKELY((r == 0) | slow)) goto after_slow;   \
        EXEC_DISPATCH();                                       \
    } while (0)

    g_running = x;
    pc = x->pc;
    EXEC_RELOAD();
    EXEC_FETCH();

slow_fetch:
    g_running = x;
    EXEC_PREPARE();
    sample_pc = nullptr;
    slow = true;
    exec_trace_apply_toggles();
    if (EXEC_UNLIKELY(exec_step_budget >= 0)) {
        exec_attention = 1;  // every instruction comes this way while a budget runs
        if (exec_step_budget == 0) {
            fail_text(__LINE__, "step budget exhausted");
            r = 0;
            goto after_slow;
        }
        --exec_step_budget;
    }
    if (exec_profile_on) {
        if (exec_profile_mode == PROF_EVERY) {
            exec_profile_hit_at(x, pc);
        } else {
            saved_line = exec_profile_last_line;
            saved_index = exec_profile_last_index;
            exec_profile_ticks.store(0, std::memory_order_relaxed);
            sample_pc = pc;
            if (exec_profile_mode == PROF_COUNT) exec_profile_count_instruction();
        }
    }
    dval_nexttmp = 0;
    goto* kLabels[pc->word >> 24];

after_slow:
    // Reached with the pc at the next instruction after a success, or still at the failing one
    // (x->pc set) after a failure.
    EXEC_SYNC();
    if (sample_pc != nullptr) {
        exec_profile_last_line = saved_line;
        exec_profile_last_index = saved_index;
        for (int t = exec_profile_ticks.exchange(0, std::memory_order_relaxed); t > 0; --t)
            exec_profile_hit_at(x, sample_pc);
        sample_pc = nullptr;
    }
    slow = false;
    if (r == 0 || pc == nullptr) {
        if (r != 0) fail_text(__LINE__, "instruction left no program counter");
        exec_abort(x);
        g_running = outer;
        --g_run_depth;
        return 0;
    }
    EXEC_FETCH();

L_IPUSH: {
    dval* c;
    EXEC_QUICK_CELL(c, 1);
    if (c != nullptr && !(c->tag & DVAL_TAG_GENERIC) && (c->tag >> DVAL_BT_SHIFT) >= BT_INTEGER &&
        (c->tag >> DVAL_BT_SHIFT) <= BT_FLOAT && sp < cap && sp < OSEGINX_MAX) {
        exec_cell_copy(base + sp, c);
        ++sp;
        EXEC_FAST_NEXT();
    }
    EXEC_NEXT(op_ipush(x, pc, 1));
}
L_PPUSH: EXEC_NEXT(op_ipush(x, pc, 0));
L_POP: EXEC_NEXT(op_pop(x, pc));
L_PUSH: EXEC_NEXT(op_push(x, pc));
L_FPUSH: EXEC_NEXT(op_fpush(x, pc, false));
L_LPUSH: EXEC_NEXT(op_fpush(x, pc, true));
L_CPUSH: EXEC_NEXT(op_cpush(x, pc));
L_SPUSH: EXEC_NEXT(op_spush(x, pc));
L_MKCOMP: EXEC_NEXT(op_mkcomp(x, pc));
L_APUSH: EXEC_NEXT(op_apush(x, pc, false));
L_RPUSH: EXEC_NEXT(op_apush(x, pc, true));
#define EXEC_INCDEC(sign, pushes)                                                                        \
    do {                                                                                                 \
        if (((pc->word >> 8) & 0xffu) == 0x30u) {                                                        \
            dval* c;                                                                                     \
            EXEC_QUICK_CELL(c, 1);                                                                       \
            if (c != nullptr && (c->tag & (DVAL_TAG_BT | DVAL_TAG_GENERIC)) == (uint32_t(BT_INTEGER) << DVAL_BT_SHIFT) && \
                (!(pushes) || (sp < cap && sp < OSEGINX_MAX))) {                                         \
                const uint32_t amount_ = static_cast<uint32_t>(inst_word_count(pc->word));               \
                dval_set_word(c, (sign) > 0 ? dval_get_word(c) + amount_ : dval_get_word(c) - amount_);  \
                if (pushes) {                                                                            \
                    exec_cell_copy(base + sp, c);                                                        \
                    ++sp;                                                                                \
                }                                                                                        \
                EXEC_FAST_NEXT();                                                                        \
            }                                                                                            \
        }                                                                                                \
        EXEC_NEXT(op_incdec(x, pc, sign, pushes));                                                       \
    } while (0)
L_INC: EXEC_INCDEC(1, true);
L_PINC: EXEC_INCDEC(1, false);
L_DEC: EXEC_INCDEC(-1, true);
L_PDEC: EXEC_INCDEC(-1, false);
#undef EXEC_INCDEC
#define EXEC_INT_ARITH(family, expr)                                                                     \
    do {                                                                                                 \
        dval* rc;                                                                                        \
        EXEC_QUICK_CELL(rc, 0);                                                                          \
        if (rc != nullptr && sp > floor && EXEC_IS_INT(rc) && EXEC_IS_INT(base + sp - 1) &&             \
            inst_word_count(pc->word) == 0) {                                                            \
            const uint32_t a = dval_get_word(base + sp - 1);                                             \
            const uint32_t b = dval_get_word(rc);                                                        \
            exec_cell_set(base + sp - 1, (uint32_t(BT_INTEGER) << DVAL_BT_SHIFT) | DVAL_TAG_INIT, MTXID_BAD, \
                          static_cast<int64_t>(static_cast<int32_t>(expr)));                             \
            EXEC_FAST_NEXT();                                                                            \
        }                                                                                                \
        EXEC_NEXT(op_arith(x, pc, family));                                                              \
    } while (0)
L_ADD: EXEC_INT_ARITH(OPC_ADD, a + b);
L_SUB: EXEC_INT_ARITH(OPC_SUB, a - b);
L_MUL: EXEC_INT_ARITH(OPC_MUL, a * b);
L_AND: EXEC_INT_ARITH(OPC_AND, a & b);
L_OR: EXEC_INT_ARITH(OPC_OR, a | b);
L_XOR: EXEC_INT_ARITH(OPC_XOR, a ^ b);
#undef EXEC_INT_ARITH
L_NPADD: EXEC_NEXT(op_arith(x, pc, OPC_NPADD));
L_DIV: EXEC_NEXT(op_arith(x, pc, OPC_DIV));
L_MOD: EXEC_NEXT(op_arith(x, pc, OPC_MOD));
L_CONCAT: EXEC_NEXT(op_concat(x, pc));
L_NEGATE: EXEC_NEXT(op_unary(x, pc, OPC_NEGATE));
L_CMPL: EXEC_NEXT(op_unary(x, pc, OPC_CMPL));
L_NOT: EXEC_NEXT(op_unary(x, pc, OPC_NOT));
L_MATCH: EXEC_NEXT(op_match(x, pc));
    // Integer comparisons. Outside the slow path a conditional JUMP right after one is taken at
    // once: the boolean would be pushed and popped again, so it is not written at all.
#define EXEC_COMPARE(family, test)                                                                       \
    do {                                                                                                 \
        dval* rc;                                                                                        \
        EXEC_QUICK_CELL(rc, 0);                                                                          \
        if (rc != nullptr && sp > floor && EXEC_IS_INT(rc) && EXEC_IS_INT(base + sp - 1)) {             \
            int32_t a = dval_get_ival(base + sp - 1);                                                    \
            int32_t b = dval_get_ival(rc);                                                               \
            if (inst_word_count(pc->word) == 1) std::swap(a, b);                                         \
            const bool v = (test);                                                                       \
            const inst* nx = pc + 1;                                                                     \
            const uint32_t jw = nx->word & 0xffff0000u;                                                  \
            if (!slow && code != nullptr &&                                                              \
                (jw == ((uint32_t(OPC_JUMP) << 24) | (uint32_t(JC_TRUE) << 16)) ||                        \
                 jw == ((uint32_t(OPC_JUMP) << 24) | (uint32_t(JC_FALSE) << 16)))) {                      \
                const bool take = v == (jw == ((uint32_t(OPC_JUMP) << 24) | (uint32_t(JC_TRUE) << 16))); \
                --sp;                                                                                    \
                if (!take) {                                                                             \
                    pc = nx + 1;                                                                         \
                    EXEC_FETCH();                                                                        \
                }                                                                                        \
                const int64_t t_ = (nx - code) + static_cast<int64_t>(nx->operand);                      \
                if (EXEC_UNLIKELY(t_ < 0 || t_ >= ncode || ((nx->word >> 12) & 0x7u) != AMT_RELATIVE)) { \
                    ++sp;                                                                                \
                    exec_cell_set(base + sp - 1, (uint32_t(BT_BOOLEAN) << DVAL_BT_SHIFT) | DVAL_TAG_INIT, \
                                  MTXID_BAD, v ? 1 : 0);                                                 \
                    pc = nx;                                                                             \
                    EXEC_DISPATCH();                                                                     \
                }                                                                                        \
                pc = code + t_;                                                                          \
                EXEC_FETCH();                                                                            \
            }                                                                                            \
            exec_cell_set(base + sp - 1, (uint32_t(BT_BOOLEAN) << DVAL_BT_SHIFT) | DVAL_TAG_INIT, MTXID_BAD, \
                          v ? 1 : 0);                                                                    \
            EXEC_FAST_NEXT();                                                                            \
        }                                                                                                \
        EXEC_NEXT(op_compare(x, pc, family));                                                            \
    } while (0)
L_LESS: EXEC_COMPARE(OPC_LESS, a < b);
L_GTR: EXEC_COMPARE(OPC_GTR, a > b);
L_LEQ: EXEC_COMPARE(OPC_LEQ, a <= b);
L_GEQ: EXEC_COMPARE(OPC_GEQ, a >= b);
L_EQUAL: EXEC_COMPARE(OPC_EQUAL, a == b);
L_NEQ: EXEC_COMPARE(OPC_NEQ, a != b);
#undef EXEC_COMPARE
#define EXEC_ASSIGN(passign)                                                                             \
    do {                                                                                                 \
        if (((pc->word >> 8) & 0xffu) == 0x30u && sp > floor) {                                          \
            dval* t;                                                                                     \
            EXEC_QUICK_CELL(t, 1);                                                                       \
            dval* src = base + sp - 1;                                                                   \
            const uint32_t sbt = src->tag >> DVAL_BT_SHIFT;                                              \
            if (t != nullptr && (src->tag & (DVAL_TAG_INIT | DVAL_TAG_GENERIC)) == DVAL_TAG_INIT &&       \
                sbt >= BT_INTEGER && sbt <= BT_FLOAT &&                                                  \
                (t->tag & (DVAL_TAG_BT | DVAL_TAG_GENERIC)) == (sbt << DVAL_BT_SHIFT)) {                 \
                if (t != src) exec_cell_copy(t, src);                                                    \
                if (passign) --sp;                                                                       \
                EXEC_FAST_NEXT();                                                                        \
            }                                                                                            \
        }                                                                                                \
        EXEC_NEXT(op_assign(x, pc, passign));                                                            \
    } while (0)
L_ASSIGN: EXEC_ASSIGN(false);
L_PASSIGN: EXEC_ASSIGN(true);
#undef EXEC_ASSIGN
L_CAST: EXEC_NEXT(op_cast(x, pc));
L_TCAST: EXEC_NEXT(op_tcast(x, pc));
L_INIT: EXEC_NEXT(op_init(x, pc));
L_2ASC: EXEC_NEXT(op_2asc(x, pc));
L_FLOAT: EXEC_NEXT(op_float(x, pc));
L_JUMP: {
    const uint32_t w = pc->word;
    const int cond = inst_word_count(w);
    if (EXEC_LIKELY(((w >> 12) & 0x7u) == AMT_RELATIVE && cond <= JC_FALSE && code != nullptr)) {
        bool take = true;
        if (cond != JC_ALWAYS) {
            if (EXEC_UNLIKELY(sp <= floor)) goto jump_generic;
            const dval* t = base + sp - 1;
            if (EXEC_UNLIKELY((t->tag & (DVAL_TAG_BT | DVAL_TAG_GENERIC | DVAL_TAG_INIT)) !=
                              ((uint32_t(BT_BOOLEAN) << DVAL_BT_SHIFT) | DVAL_TAG_INIT)))
                goto jump_generic;
            take = (dval_get_word(t) != 0) == (cond == JC_TRUE);
            --sp;
        }
        if (!take) {
            ++pc;
        } else {
            const int64_t t_ = (pc - code) + static_cast<int64_t>(pc->operand);
            if (EXEC_UNLIKELY(t_ < 0 || t_ >= ncode)) {
                if (cond != JC_ALWAYS) ++sp;  // the condition stays for the report
                EXEC_PREPARE();
                fail_text(__LINE__, "jump target outside the code segment");
                r = 0;
                goto after_slow;
            }
            pc = code + t_;
        }
        if (EXEC_UNLIKELY(slow)) {
            r = 1;
            goto after_slow;
        }
        EXEC_FETCH();
    }
jump_generic:
    EXEC_PREPARE();
    const inst* next = op_jump(x, pc);
    EXEC_RELOAD();
    r = next != nullptr;
    if (EXEC_UNLIKELY(!r)) goto after_slow;
    pc = next;
    if (EXEC_UNLIKELY(slow)) goto after_slow;
    EXEC_FETCH();
}
L_CALL:
    // The calling line counts again once the call returns.
    exec_profile_last_line = -1;
    exec_profile_last_index = -1;
    EXEC_PREPARE();
    r = op_external(x, inst_word_family(pc->word));
    EXEC_RELOAD();
    g_running = x;
    pc = x->pc;
    if (EXEC_UNLIKELY(r == 0 || slow || pc == nullptr)) goto after_slow;
    EXEC_FETCH();
L_EXTERNAL:
    EXEC_PREPARE();
    r = op_external(x, inst_word_family(pc->word));
    EXEC_RELOAD();
    g_running = x;
    pc = x->pc;
    if (EXEC_UNLIKELY(r == 0 || slow || pc == nullptr)) goto after_slow;
    EXEC_FETCH();
L_BAD:
    // Code from a file is checked as it loads; this is code built in memory.
    EXEC_PREPARE();
    fail_text(__LINE__, "no such instruction family");
    r = 0;
    goto after_slow;
L_FRET:
    // The caller takes the result through the operand routines: its temporaries start empty.
    EXEC_PREPARE();
    if (sample_pc != nullptr) {
        exec_profile_last_line = saved_line;
        exec_profile_last_index = saved_index;
    }
    g_running = outer;
    --g_run_depth;
    exec_profile_ticks.store(entry_ticks, std::memory_order_relaxed);
    return 1;
#undef EXEC_NEXT
#undef EXEC_FAST_NEXT
#undef EXEC_FETCH
#undef EXEC_DISPATCH
#undef EXEC_PREPARE
#undef EXEC_IS_INT
#undef EXEC_QUICK_CELL
#undef EXEC_RELOAD
#undef EXEC_SYNC
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC pop_options
#endif

int64_t exec_step_budget = -1;

namespace testhooks {
void exec_set_step_budget(int64_t steps) {
    exec_step_budget = steps < 0 ? -1 : steps;
    exec_attention = exec_step_budget >= 0 || exec_profile_on;
}
void exec_reset() {
    exec_step_budget = -1;
    g_running = nullptr;
    g_saved.clear();
    g_run_depth = 0;
    g_depth_limit = EXEC_MAX_DEPTH;
    for (exec_family_fn& f : g_family) f = nullptr;
    g_hooks_installed = false;
    exec_hooks_install(nullptr);
}
void exec_set_depth_limit(int limit) { g_depth_limit = limit; }
}  // namespace testhooks
