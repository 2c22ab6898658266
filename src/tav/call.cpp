#include "tav/call.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "platform/vrk_assert.h"
#include "runtime/estack.h"
#include "runtime/value/dstr.h"
#include "runtime/value/dval.h"
#include "runtime/value/dval_text.h"
#include "tav/ccall.h"
#include "tav/exec.h"
#include "tav/interp.h"
#include "tav/obj/orec.h"
#include "tav/trace.h"
#include "tav/xdec.h"

namespace {

const char kSrc[] = "src/tav/exec";

constexpr int kMsgUninitialized = 4300;
constexpr int kMsgText = 4301;
constexpr int kMsgBadRemoteCall = 4302;
constexpr int kMsgUnknownFunction = 4305;
constexpr int kMsgRemoteFailed = 4306;
constexpr int kMsgNoMemory = 4310;

exec_call_services g_services{};
// The context of a served request that was left empty, kept for the next request: opening and
// destroying one costs more than a small function's whole call.
MTXID g_spare_call_mtx = MTXID_BAD;

MTXID take_call_mtx() {
    const MTXID m = g_spare_call_mtx;
    g_spare_call_mtx = MTXID_BAD;
    return m != MTXID_BAD ? m : mtx_open(kSrc, __LINE__);
}

// Keeps a context that holds nothing and belongs to no other as the spare; destroys any other.
void give_back_call_mtx(MTXID m) {
    if (g_spare_call_mtx == MTXID_BAD && mtx_holds_only(m, 0)) {
        g_spare_call_mtx = m;
        return;
    }
    mtx_destroy(m);
}

int fail_text(int line, const char* text) {
    estack_push(2, kSrc, line, 0, kMsgText, text, nullptr);
    return 0;
}

int fail_msg(int line, int id, const char* a = nullptr, const char* b = nullptr) {
    estack_push(2, kSrc, line, 0, id, a, b, nullptr);
    return 0;
}

dval void_cell() {
    dval c{};
    c.tag = (static_cast<uint32_t>(BT_VOID) << DVAL_BT_SHIFT) | DVAL_TAG_GENERIC | DVAL_TAG_INIT;
    c.owner = MTXID_BAD;
    c.payload.i = 0;
    return c;
}

int advance(xcon* x) {
    x->pc = x->pc + 1;
    return x->pc != nullptr ? 1 : 0;
}

// Names of the function at an INST reference of a module, for the trace lines.
const char* function_name(oset* set, int32_t module, int32_t inst_ref) {
    oseg* fsyms = omgr_lock_segment(set, module, OSID_FSYM);
    if (fsyms == nullptr) return "(unknown)";
    oseg* names = omgr_lock_segment(set, module, OSID_NAMES);
    omgr_unlock_segment(set, module, OSID_FSYM);
    if (names == nullptr) return "(unknown)";
    omgr_unlock_segment(set, module, OSID_NAMES);
    const fsym* f = fsym_find_by_inst(fsyms, inst_ref);
    const char* name = f != nullptr ? orec_name(names, f->name) : nullptr;
    return name != nullptr ? name : "(unknown)";
}

void dump_modified(int number, const dval& before, const dval& after) {
    std::fprintf(stderr, "Error -- argument %d has been modified\n", number);
    std::fprintf(stderr, "DVAL dump (before - after):\n");
    std::fprintf(stderr, "filler: %X %X\n", before.tag & 0xffffu, after.tag & 0xffffu);
    std::fprintf(stderr, "flags: %X %X\n", (before.tag >> 16) & 0x7fu, (after.tag >> 16) & 0x7fu);
    std::fprintf(stderr, "generic: %X %X\n", (before.tag >> 23) & 1u, (after.tag >> 23) & 1u);
    std::fprintf(stderr, "basetype: %X %X\n", before.tag >> 24, after.tag >> 24);
    std::fprintf(stderr, "utlval: %X %X\n", static_cast<unsigned>(before.owner), static_cast<unsigned>(after.owner));
    std::fprintf(stderr, "ptrval: %llX %llX\n", static_cast<unsigned long long>(before.payload.i),
                 static_cast<unsigned long long>(after.payload.i));
}

bool same_words(const dval& a, const dval& b) {
    return a.tag == b.tag && a.owner == b.owner && a.payload.i == b.payload.i;
}

// How the result of a FRET reaches the caller.
enum class handover { words, pointer_stack, pointer_other };

int default_have_module(const char* module) { return omgr_have_module(exec_get_objset(), module); }

int default_have_function(const char* module, const char* function) {
    oset* set = exec_get_objset();
    const int32_t m = omgr_find_module(set, module);
    if (m == OBJID_BAD) return 0;
    return exec_find_function(set, m, function, 0) != nullptr ? 1 : 0;
}

// The cells of a record value: its count cell first; null when the cell is no record. A record laid
// out on the value stack (the count cell `payload` slots above the header) must lie wholly in its
// used part: the offset and the count come with the cells, from object code too.
const dval* record_cells(xcon* x, const dval* cell) {
    if (dval_raw_basetype(cell) != BT_COMP || dval_is_generic(cell)) return nullptr;
    if (!dval_has_relp(cell)) return static_cast<const dval*>(dval_get_ptr(cell));
    const dval* stack = xstk_cells(x->stack);
    const int used = xstk_used(x->stack);
    if (cell < stack || cell >= stack + used) return cell + dval_get_ival(cell);  // laid out in a segment
    const dval* cells = exec_relp_target(x, cell);
    if (cells == nullptr) return nullptr;
    const int32_t n = dval_get_ival(cells);
    if (n < 1 || static_cast<int64_t>(cells - stack) + n > used) return nullptr;
    return cells;
}


// The result of a FRET whose operand is an immediate value or a slot of the value stack holding a
// cell that owns nothing and is no pointer: the words the operand routines would fetch, read here
// without them. 0 when the result needs the operand routines (or the operand is bad: they report).
int plain_result(const xcon* callee, const inst* fret, dval* out) {
    int32_t operand = 0;
    int32_t low = 0;
    const int32_t kind = xdec_fret_kind(fret, &operand, &low);
    if (kind == XF_IMMEDIATE) {
        if (low == BT_POINTER) return 0;
        out->tag = DVAL_TAG_INIT | (static_cast<uint32_t>(low & 0xff) << DVAL_BT_SHIFT);
        out->owner = MTXID_BAD;
        out->payload.i = static_cast<int64_t>(operand);
        return 1;
    }
    xstk* stk = callee->stack;
    const int64_t used = xstk_used(stk);
    int64_t slot;
    if (kind == XF_STACK) {
        slot = used - operand - 1;
    } else if (kind == XF_FRAME && callee->framebase != -1 &&
               (static_cast<uint32_t>(callee->framebase) >> 16) == static_cast<uint32_t>(OSID_DVAL)) {
        slot = static_cast<int64_t>(exec_stkref_index(callee->framebase)) + operand;
        if (slot > 0xffff) return 0;
    } else {
        return 0;
    }
    if (slot < 0 || slot >= used) return 0;
    const dval* c = xstk_cells(stk) + slot;
    if ((c->tag & (DVAL_TAG_INIT | DVAL_TAG_ABSP | DVAL_TAG_RELP)) != DVAL_TAG_INIT || dval_raw_basetype(c) == BT_POINTER)
        return 0;
    *out = *c;
    return 1;
}

}  // namespace

// ---- function calls -----------------------------------------------------------------------------
int exec_call_begin(xcon* x, int check_arguments, exec_call_frame* f, dval* room, const exec_callee* found) {
    VRK_NONNIL_AT(kSrc, x);
    VRK_ASSERT_TEXT_AT(kSrc, x->signature == XCON_SIGNATURE, "xcon->signature == XCON_SIGNATURE");
    const inst* in = VRK_NONNIL_AT(kSrc, x->pc);
    const int family = inst_family_of(in);
    f->caller = x;
    f->want_result = family == OPC_FCALL;
    f->argc = inst_count_of(in);
    f->kept = nullptr;
    f->kept_owned = false;
    f->nkept = 0;
    f->locked = false;
    f->traced = false;
    f->mname = nullptr;
    f->fname = nullptr;
    f->out = nullptr;
    oset* set = x->objset;
    xstk* stk = x->stack;
    const int used = xstk_used(stk);
    f->used = used;
    const int argc = f->argc;
    if (argc > used - exec_stack_floor(x))
        return fail_text(__LINE__, "value stack holds fewer cells than the call's arguments");

    // A call made by running code (as opposed to the one-instruction program of a call from native
    // code, which has neither a caller nor a code segment) pops its arguments and advances.
    f->from_code = x->caller != nullptr || x->code != nullptr;
    const bool tracing = !exec_calls_untraced();
    // Kept apart from the C stack frame unless the caller has room for them: calls nest thousands
    // deep.
    f->nkept = check_arguments ? std::min(argc, INTERP_MAXARGS) : 0;
    if (f->nkept > 0) {
        f->kept_owned = room == nullptr;
        f->kept = room != nullptr ? room : new dval[static_cast<size_t>(f->nkept)];
        for (int i = 0; i < f->nkept; ++i) f->kept[i] = xstk_cells(stk)[used - argc + i];
    }

    xcon& callee = f->callee;
    callee = *x;
    callee.mtx = MTXID_BAD;
    callee.caller = x;
    callee.framebase = exec_stkref_of(used);
    // (Kept only while the callee runs in the caller's module: see below.)
    const bool caller_data = x->dvals != nullptr && x->dvals_module == x->module;
    callee.dvals = nullptr;
    callee.dvals_module = -1;
    f->inst_ref = -1;
    auto fail_kept = [&](int ok) {
        if (f->kept_owned) delete[] f->kept;
        f->kept = nullptr;
        return ok;
    };

    const int mode = inst_mode_of(in);
    if (mode == AMT_RELATIVE) {
        VRK_NONNIL_AT(kSrc, x->code);
        const inst* code = static_cast<const inst*>(x->code->data);
        const int64_t target = (in - code) + static_cast<int64_t>(in->operand);
        if (target < 0 || target >= x->code->numused)
            return fail_kept(fail_text(__LINE__, "call target outside the code segment"));
        callee.pc = const_cast<inst*>(code) + target;
        f->inst_ref = static_cast<int32_t>((static_cast<uint32_t>(OSID_INST) << 16) | static_cast<uint32_t>(target));
    } else if (mode == AMT_SEGMENT && found != nullptr) {
        // A native caller's function found before: its code needs neither lookup nor lock.
        callee.code = found->code;
        callee.pc = found->target;
        f->inst_ref = in->operand;
    } else if (mode == AMT_SEGMENT) {
        int32_t module = x->module;
        int32_t ref = in->operand;
        if ((static_cast<uint32_t>(ref) >> 16) == static_cast<uint32_t>(OSID_LINK)) {
            auto* link = static_cast<link_rec*>(omgr_elem_addr(set, module, ref));
            if (link == nullptr) return fail_kept(0);
            if (link->linktype != LT_FUNC) return fail_kept(fail_text(__LINE__, "call operand is not a function link"));
            if (!link->linked && !exec_link_function(set, module, link, nullptr, nullptr)) return fail_kept(0);
            if (!link->linked || link->elem == -1) {
                estack_push(2, kSrc, __LINE__, 0, kMsgUnknownFunction, "(unknown)", nullptr);
                // A native caller runs no loop that would report the position.
                if (!f->from_code) exec_abort(x);
                return fail_kept(0);
            }
            module = link->objid;
            ref = link->elem;
        }
        // A call within the running module uses the code segment its caller already holds locked.
        const bool own = module == x->module && x->code != nullptr;
        oseg* code = own ? x->code : omgr_lock_segment(set, module, OSID_INST);
        if (code == nullptr) return fail_kept(0);
        auto* target = static_cast<inst*>(orec_at(code, ref));
        if (target == nullptr) {
            if (!own) omgr_unlock_segment(set, module, OSID_INST);
            return fail_kept(fail_text(__LINE__, "call target outside the code segment"));
        }
        f->locked = !own;
        callee.module = module;
        callee.code = code;
        callee.pc = target;
        f->inst_ref = ref;
    } else {
        return fail_text(__LINE__, "call without a segment or relative operand");
    }

    // The caller's data segment, found before, is the callee's when the module is the same.
    if (caller_data && callee.module == x->module) {
        callee.dvals = x->dvals;
        callee.dvals_module = x->module;
    }
    if (tracing) {
        f->mname = omgr_module_name(set, callee.module);
        f->fname = function_name(set, callee.module, f->inst_ref);
        f->traced = exec_call_traced(f->mname, f->fname) != 0;
        if (f->traced) exec_trace_call_enter(x, f->mname, f->fname, argc);
    }
    return 1;
}

int exec_call_end(exec_call_frame* f, int ran) {
    xcon* x = f->caller;
    xcon& callee = f->callee;
    oset* set = x->objset;
    xstk* stk = x->stack;
    const int argc = f->argc;
    const int used = f->used;
    const bool want_result = f->want_result;
    std::unique_ptr<dval[]> owned(f->kept_owned ? f->kept : nullptr);
    const dval* kept = f->kept;
    f->kept = nullptr;

    auto finish = [&](int ok) {
        if (f->locked) omgr_unlock_segment(set, callee.module, OSID_INST);
        if (callee.mtx != MTXID_BAD) mtx_destroy(callee.mtx);
        return ok;
    };

    if (!ran) return finish(0);

    // The result, taken from the FRET operand before the callee's frame goes.
    dval result = void_cell();
    handover how = handover::words;
    int32_t pointer_slot = -1;  // with pointer_stack: the designated slot
    int32_t result_slot = -1;   // the slot a RELP result came from
    const int caller_base = x->framebase == -1 ? 0 : exec_stkref_index(x->framebase);
    const int callee_base = used;
    if (want_result) {
        const inst* fret = callee.pc;
        const int fmode = inst_mode_of(fret);
        if (fmode == AMT_UNKNOWN || (fmode == AMT_IMMEDIATE && inst_low_byte(fret) == 0)) {
        } else if (plain_result(&callee, fret, &result)) {
            // The callee's temporaries are no longer in use.
            dval_tmp_reset();
        } else {
            // A fetch of the caller's own instruction: the callee's temporaries are no longer in use.
            dval_tmp_reset();
            opdesc od;
            if (!exec_inst_operand(&od, &callee, fret, 0, 0)) {
                exec_abort(&callee);
                return finish(0);
            }
            dval* cell = od.dval;
            const bool owning = dval_has_absp(cell) || dval_has_relp(cell);
            if (!owning) {
                result = *cell;
                if (od.loc == OL_STACK) result_slot = exec_stkref_index(od.stkref);
            } else if (od.loc == OL_STACK) {
                const int slot = exec_stkref_index(od.stkref);
                if (slot >= caller_base && slot < callee_base) {
                    const MTXID m = exec_xcon_mtx(x);
                    if (m == MTXID_BAD || !dval_copy(m, cell, &result)) return finish(0);
                    result_slot = slot;
                } else if (slot >= callee_base) {
                    // A value of the callee's own is moved; a module's value the callee pushed
                    // with FPUSH (shared with the module's cell) is the module's still: copied.
                    const MTXID m = exec_xcon_mtx(x);
                    const bool shared = (cell->tag & EXEC_TAG_SHARED) != 0;
                    if (m == MTXID_BAD || !(shared ? dval_copy(m, cell, &result) : dval_move(m, cell, &result)))
                        return finish(0);
                    result_slot = slot;
                } else {
                    how = handover::pointer_stack;
                    pointer_slot = slot;
                }
            } else if (od.loc == OL_SEGMENT) {
                how = handover::pointer_other;
                result = dval{};
                result.tag = (static_cast<uint32_t>(BT_POINTER) << DVAL_BT_SHIFT) | DVAL_TAG_INIT | DVAL_TAG_SINX;
                result.owner = od.module;
                dval_set_payload(&result, od.index);
            } else if (callee.mtx != MTXID_BAD && cell->owner == callee.mtx) {
                // An element of one of the callee's own values: it goes with the callee's context.
                const MTXID m = exec_xcon_mtx(x);
                if (m == MTXID_BAD || !dval_copy(m, cell, &result)) return finish(0);
            } else {
                how = handover::pointer_other;
                result = dval{};
                result.tag = (static_cast<uint32_t>(BT_POINTER) << DVAL_BT_SHIFT) | DVAL_TAG_INIT | DVAL_TAG_ABSP;
                result.owner = MTXID_BAD;
                dval_set_ptr(&result, cell);
            }
        }
    }

    // Drop the callee's frame; the arguments stay.
    xstk_set_size(stk, callee_base);

    const int nkept = f->nkept;
    if (nkept > 0) {
        bool reported = false;
        for (int i = 0; i < nkept; ++i) {
            const dval& now = xstk_cells(stk)[used - argc + i];
            if (!same_words(kept[i], now) && dval_has_init(&kept[i])) {
                dump_modified(i + 1, kept[i], now);
                reported = true;
            }
        }
        if (reported) {
            exec_abort(&callee);
            estack_print(0);
        }
    }

    // The return line lists the arguments again: written before the pop frees them.
    if (f->traced) {
        const dval* shown = want_result ? &result : nullptr;
        if (want_result && how == handover::pointer_stack) {
            shown = xstk_cells(stk) + pointer_slot;
        } else if (want_result && dval_has_relp(&result) && dval_raw_basetype(&result) == BT_POINTER &&
                   result_slot >= 0) {
            const int64_t target = result_slot + dval_get_payload(&result);
            if (target >= 0 && target < xstk_used(stk)) shown = xstk_cells(stk) + target;
        }
        exec_trace_call_exit(x, f->mname, f->fname, argc, shown);
    }

    if (f->from_code) exec_pop(stk, argc);

    if (want_result) {
        const int new_slot = xstk_used(stk);
        if (how == handover::pointer_stack) {
            result = dval{};
            result.tag = (static_cast<uint32_t>(BT_POINTER) << DVAL_BT_SHIFT) | DVAL_TAG_INIT | DVAL_TAG_RELP;
            result.owner = MTXID_BAD;
            dval_set_payload(&result, static_cast<intptr_t>(pointer_slot - new_slot));
        } else if (dval_has_relp(&result) && dval_raw_basetype(&result) == BT_POINTER && result_slot >= 0) {
            // A relative pointer keeps its target from its new slot.
            const int64_t target = result_slot + dval_get_payload(&result);
            dval_set_payload(&result, static_cast<intptr_t>(target - new_slot));
        }
        result.tag &= ~EXEC_TAG_STACK_OWNS;
        if (f->out != nullptr && how == handover::words &&
            (result.tag & (DVAL_TAG_INIT | DVAL_TAG_ABSP | DVAL_TAG_RELP)) == DVAL_TAG_INIT &&
            !(dval_raw_basetype(&result) == BT_POINTER && !dval_is_generic(&result))) {
            *f->out = result;
        } else {
            // A value the caller's context received (copied or moved) is the stack's: POP frees it.
            if (how == handover::words && (result.tag & (DVAL_TAG_INIT | DVAL_TAG_ABSP)) == (DVAL_TAG_INIT | DVAL_TAG_ABSP))
                result.tag |= EXEC_TAG_STACK_OWNS;
            if (!xstk_push(stk, &result, 1)) return finish(0);
        }
    }

    finish(1);
    if (f->from_code) return advance(x);
    return 1;
}

namespace {
// A checked call comes from native code (never thousands deep): its argument copies stay on the C
// stack. Kept out of exec_call, whose frame traced calls nest.
__attribute__((noinline)) int call_checked(xcon* x, dval* out, const exec_callee* found = nullptr) {
    dval room[INTERP_MAXARGS];
    exec_call_frame f;
    if (!exec_call_begin(x, 1, &f, room, found)) return 0;
    if (!f.from_code) f.out = out;
    return exec_call_end(&f, exec_run(&f.callee));
}
}  // namespace

int exec_call(xcon* x, int check_arguments, dval* out) {
    if (check_arguments) return call_checked(x, out);
    exec_call_frame f;
    if (!exec_call_begin(x, 0, &f)) return 0;
    if (!f.from_code) f.out = out;
    return exec_call_end(&f, exec_run(&f.callee));
}

int exec_call_found(xcon* x, const exec_callee* found, dval* out) {
    return call_checked(x, out, VRK_NONNIL_AT(kSrc, found));
}

int exec_fcall(xcon* x) { return exec_call(x, 0); }

// ---- builtin calls ------------------------------------------------------------------------------
namespace {
int ccall_link(xcon* x, link_rec* link) {
    const char* mname = nullptr;
    const char* fname = nullptr;
    if (!link->linked) {
        oseg* names = omgr_lock_segment(x->objset, x->module, OSID_NAMES);
        if (names == nullptr) return 0;
        omgr_unlock_segment(x->objset, x->module, OSID_NAMES);
        mname = orec_name(names, link->msym);
        fname = orec_name(names, link->lsym);
        if (mname == nullptr || fname == nullptr) return fail_text(__LINE__, "bad builtin reference");
    }
    if (!ccall_resolve(x, link, mname, fname)) return 0;
    return advance(x);
}

link_rec* ccall_link_of(xcon* x) {
    const inst* in = VRK_NONNIL_AT(kSrc, x->pc);
    if (inst_mode_of(in) != AMT_SEGMENT) {
        fail_text(__LINE__, "builtin call without a segment operand");
        return nullptr;
    }
    auto* link = static_cast<link_rec*>(omgr_record_addr(x->objset, x->module, in->operand, OSID_LINK));
    if (link == nullptr) return nullptr;
    if (link->linktype != LT_CFUNC) {
        fail_text(__LINE__, "builtin call operand is not a builtin link");
        return nullptr;
    }
    return link;
}
}  // namespace

int exec_ccall(xcon* x) {
    VRK_NONNIL_AT(kSrc, x);
    link_rec* link = ccall_link_of(x);
    return link != nullptr ? ccall_link(x, link) : 0;
}

int exec_ccall_kept(xcon* x, void** kept) {
    auto* link = static_cast<link_rec*>(*kept);
    if (link == nullptr) {
        link = ccall_link_of(x);
        if (link == nullptr) return 0;
        *kept = link;
    }
    if (!link->linked) return ccall_link(x, link);
    if (!ccall_call(x, link, nullptr)) return 0;
    return advance(x);
}

// ---- remote calls -------------------------------------------------------------------------------
int exec_rfcall(xcon* x) {
    VRK_NONNIL_AT(kSrc, x);
    const inst* in = VRK_NONNIL_AT(kSrc, x->pc);
    const bool want_result = inst_family_of(in) == OPC_RFCALL;
    const int argc = inst_count_of(in);
    xstk* stk = x->stack;
    const MTXID caller_mtx = exec_xcon_mtx(x);
    if (caller_mtx == MTXID_BAD) return 0;
    const MTXID m = mtx_open(kSrc, __LINE__);
    if (m == MTXID_BAD) return fail_msg(__LINE__, kMsgNoMemory);
    mtx_attach(caller_mtx, m);
    auto done = [&](int ok) {
        mtx_destroy(m);
        return ok;
    };

    auto* link = static_cast<link_rec*>(omgr_record_addr(x->objset, x->module, in->operand, OSID_LINK));
    if (link == nullptr) return done(0);
    if (link->linktype != LT_RFUNC) return done(fail_text(__LINE__, "remote call operand is not a remote function link"));
    if (!link->linked) {
        if (!exec_link_rfunc(x->objset, x->module, link)) return done(0);
        link->linked = 1;
    }
    const char* mname = link->mname;
    const char* fname = link->fname;

    if (xstk_used(stk) - exec_stack_floor(x) < argc + 1)
        return done(fail_text(__LINE__, "value stack holds fewer cells than the remote call uses"));
    const bool traced = exec_call_traced(mname, fname) != 0;
    if (traced) exec_trace_rcall_enter(x, mname, fname, argc);

    if (g_services.rfc_make_call_header == nullptr || g_services.rfc_call == nullptr)
        return done(fail_text(__LINE__, "remote calls are not available"));
    const char* header = g_services.rfc_make_call_header(want_result ? 0 : 1, inst_low_byte(in), mname, fname);
    dstr* text = dstr_create(m, header, std::strlen(header));
    if (text == nullptr) return done(0);
    const int used = xstk_used(stk);
    for (int i = 0; i < argc; ++i) {
        dval* arg = exec_deref(x, xstk_cells(stk) + (used - argc + i));
        if (arg == nullptr) return done(0);
        text = dval_serialize_deep(m, text, arg);
        if (text == nullptr) return done(0);
    }

    dval* slot = xstk_cells(stk) + (used - argc - 1);
    const dval* dest = exec_deref(x, slot);
    if (dest == nullptr) return done(0);
    if (!dval_has_init(dest)) return done(fail_msg(__LINE__, kMsgUninitialized));
    std::string address;
    int timeout = 0;
    if (dval_get_basetype(dest) == BT_STRING) {
        address = dval_get_str(dest);
    } else {
        const dval* cells = record_cells(x, dest);
        if (cells == nullptr) return done(fail_msg(__LINE__, kMsgBadRemoteCall));
        const int n = dval_get_ival(&cells[0]);
        if (n < 3 || n > 5 || dval_get_basetype(&cells[1]) != BT_STRING || !dval_has_init(&cells[1]))
            return done(fail_msg(__LINE__, kMsgBadRemoteCall));
        for (int i = 2; i < n; ++i) {
            if (dval_get_basetype(&cells[i]) != BT_INTEGER) return done(fail_msg(__LINE__, kMsgBadRemoteCall));
        }
        if (n != 3) return done(fail_msg(__LINE__, kMsgBadRemoteCall));
        address = dval_get_str(&cells[1]);
        timeout = dval_get_ival(&cells[2]);
    }

    char* reply = nullptr;
    int reply_length = 0;
    if (!g_services.rfc_call(m, address.c_str(), timeout, dstr_text(text), dstr_length(text), &reply, &reply_length))
        return done(0);

    dval result = void_cell();
    if (want_result && reply != nullptr) {
        if (reply_length == 0 || reply[0] == '\0') return done(fail_msg(__LINE__, kMsgRemoteFailed, mname, fname));
        if (dval_deserialize_deep(caller_mtx, reply, static_cast<size_t>(reply_length), &result) == nullptr)
            return done(0);
        dval_set_generic(&result, 1);
    }

    exec_pop(stk, argc + 1);
    if (want_result && !xstk_push(stk, &result, 1)) return done(0);
    if (traced) exec_trace_rcall_exit(x, fname, want_result ? &result : nullptr);
    if (!advance(x)) return done(0);
    return done(1);
}

// ---- the request server -------------------------------------------------------------------------
namespace {
// The reply's body: the result's text in the room the remote-call layer lends for it when it fits,
// else in a block of the reply's context. A number's text is short and written straight into its
// place; any other is written into the writer's kept buffer, then copied once.
int reply_text(MTXID mtx, const dval* result, char** reply, int* reply_length) {
    const int bt = dval_get_basetype(result);
    size_t room_size = 0;
    char* const room = g_services.rfc_reply_room != nullptr ? g_services.rfc_reply_room(&room_size) : nullptr;
    if (is_integral(bt) || bt == BT_VOID) {
        auto* block = room != nullptr && room_size > DVAL_TEXT_INTEGRAL_ROOM
                          ? room
                          : static_cast<char*>(mtx_alloc(mtx, DVAL_TEXT_INTEGRAL_ROOM + 1));
        if (block == nullptr) return fail_msg(__LINE__, kMsgNoMemory);
        char* end = dval_text_put_integral(block, result);
        *end = '\0';
        *reply = block;
        *reply_length = static_cast<int>(end - block);
        return 1;
    }
    dval_text_out text;
    const bool written = dval_text_put(&text, result, 1);
    char* copy = !written                                    ? nullptr
                 : room != nullptr && text.size() < room_size ? room
                                                              : static_cast<char*>(mtx_alloc(mtx, text.size() + 1));
    if (copy == nullptr) return fail_msg(__LINE__, kMsgNoMemory);
    if (text.size() > 0) std::memcpy(copy, text.data(), text.size());
    copy[text.size()] = '\0';
    *reply = copy;
    *reply_length = static_cast<int>(text.size());
    return 1;
}
}  // namespace

int exec_rfc_serve(MTXID mtx, char* body, int length, char** reply, int* reply_length) {
    *reply = nullptr;
    *reply_length = 0;
    if (g_services.rfc_parse_call_header == nullptr) return fail_text(__LINE__, "remote calls are not available");
    int kind = 0;
    int rvbt = 0;
    char* module = nullptr;
    char* function = nullptr;
    char* spare = nullptr;
    char* user = nullptr;
    char* args = nullptr;
    int args_length = 0;
    if (!g_services.rfc_parse_call_header(body, length, &kind, &rvbt, &module, &function, &spare, &user, &args,
                                          &args_length))
        return 0;

    auto have_module = g_services.have_module != nullptr ? g_services.have_module : default_have_module;
    auto have_function = g_services.have_function != nullptr ? g_services.have_function : default_have_function;
    auto set_verbose = [](int flag) {
        if (g_services.set_verbose != nullptr) g_services.set_verbose(flag);
    };

    // A function served before is there still (removing a module forgets its links): the two
    // lookups by name are for the first request, and later ones call it as it was found.
    // Peers can ask for unknown names at will: these lines are limited.
    const auto say = [](const char* kind) { return g_services.peer_line == nullptr || g_services.peer_line(kind); };
    const interp_fn* served = interp_served_function(module, function);
    if (served == nullptr && !interp_function_linked(module, function)) {
        const int known = have_module(module);
        set_verbose(1);
        if (!known) {
            if (say("Module not found")) {
                std::fprintf(stderr, "Module not found: %s.\n", module);
                std::fflush(stderr);
            }
            return 1;
        }
        if (!have_function(module, function)) {
            if (say("Function not found")) {
                std::fprintf(stderr, "Function not found: %s:%s.\n", module, function);
                std::fflush(stderr);
            }
            return 1;
        }
    }
    set_verbose(0);

    const MTXID call_mtx = take_call_mtx();
    if (call_mtx == MTXID_BAD) return fail_msg(__LINE__, kMsgNoMemory);
    // The list lives here and its cells in the call's context, which goes with the request.
    tavargs args_list;
    args_list.mtx = call_mtx;
    args_list.numargs = 0;
    tavargs* list = &args_list;
    // The length counts the body's NUL: the arguments end at a NUL type byte as well.
    const char* p = args;
    int remaining = args_length;
    while (remaining > 0 && *p != '\0') {
        // A 21st argument is refused by the list itself (3004).
        dval cell{};
        const char* next = dval_deserialize_deep(list->mtx, p, static_cast<size_t>(remaining), &cell);
        if (next == nullptr || !interp_add_arg(list, &cell)) {
            give_back_call_mtx(call_mtx);
            return 0;
        }
        remaining -= static_cast<int>(next - p);
        p = next;
    }

    const bool want_result = kind == 0 && rvbt != BT_VOID;
    const etag_key mark = etag_add();
    // The arguments come from the network: they are converted to the declared parameter types
    // (and their count checked) like a native caller's, so no mistyped cell reaches the function.
    // Passing them on unconverted, as they come, would trust the peer with the callee's types; a
    // request whose arguments do not fit is refused instead.
    dval result{};
    int ok = served != nullptr ? interp_call_served(call_mtx, served, list, INTERP_CONVERT, want_result ? &result : nullptr)
                               : interp_call(call_mtx, exec_get_objset(), -1, module, function, list, INTERP_CONVERT,
                                             want_result ? &result : nullptr);
    if (ok && want_result) {
        const int bt = dval_get_basetype(&result);
        if (rvbt != BT_GENERIC && bt != rvbt) {
            char text[160];
            std::snprintf(text, sizeof text, "result of %s:%s has base type %d where %d was requested", module,
                          function, bt, rvbt);
            ok = fail_text(__LINE__, text);
        } else {
            const bool was_generic = dval_is_generic(&result);
            if (rvbt == BT_GENERIC) dval_set_generic(&result, 1);
            ok = reply_text(mtx, &result, reply, reply_length);
            dval_set_generic(&result, was_generic ? 1 : 0);
        }
    }
    // What the call reported, limited by its kind (the newest message's number): a peer may repeat
    // a failing request at will.
    if (!estack_is_empty(mark)) {
        const std::string kind = "Errors of a request (message " + std::to_string(estack_top_id(mark)) + ")";
        if (say(kind.c_str())) {
            estack_print(mark);
        } else {
            estack_clear(mark);
        }
    }
    etag_remove_key(mark);
    if (g_services.rfc_timeout_set != nullptr && g_services.rfc_timeout_set() && g_services.rfc_set_last_activity != nullptr)
        g_services.rfc_set_last_activity(std::time(nullptr));
    give_back_call_mtx(call_mtx);
    return ok;
}

void exec_install_call_handlers() {
    exec_set_family_handler(OPC_FCALL, exec_fcall);
    exec_set_family_handler(OPC_PFCALL, exec_fcall);
    exec_set_family_handler(OPC_RFCALL, exec_rfcall);
    exec_set_family_handler(OPC_PRFCALL, exec_rfcall);
    exec_set_family_handler(OPC_CCALL, exec_ccall);
    exec_set_family_handler(OPC_PCCALL, exec_ccall);
}

void exec_set_call_services(const exec_call_services* services) {
    g_services = services != nullptr ? *services : exec_call_services{};
}

const exec_call_services* exec_get_call_services() { return &g_services; }

namespace testhooks {
void call_reset() {
    g_services = exec_call_services{};
    g_spare_call_mtx = MTXID_BAD;  // forgotten, not destroyed: the contexts may have been reset first
}
}  // namespace testhooks
