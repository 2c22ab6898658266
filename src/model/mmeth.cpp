// The methods of compver and bindsite values: each method calls one operation of the object model
// and turns its answer into the instruction's result.
#include "model/mmeth.h"

#include <cstring>

#include "model/acs.h"
#include "model/am.h"
#include "model/bsm.h"
#include "model/cvm.h"
#include "runtime/estack.h"
#include "runtime/value/dstr.h"
#include "tav/exec.h"
#include "tav/methods.h"

namespace {

constexpr const char* kSrc = "mmeth";

// ---- results ---------------------------------------------------------------------------------

dval flag_cell(int v) {
    // The cell holds exactly 0 or 1, so an operation that answers 5 or -1 gives the same true as
    // one that answers 1.
    dval r{};
    dval_set(&r, BT_BOOLEAN, INIT, MTXID_BAD, v ? 1 : 0);
    return r;
}

// One builder for integers, times and object ids. It does not check v: a negative id would become
// an ordinary value, which is why object() tests the id first.
dval word_cell(int bt, int32_t v) {
    dval r{};
    dval_set(&r, bt, INIT, MTXID_BAD, v);
    return r;
}

// A null text becomes an empty string, so a caller for which null means failure has to test for it
// beforehand, as the bindsite methods 39 and 40 do. *r is written only once the string exists.
int text_cell(MTXID mtx, const char* text, dval* r) {
    dstr* s = dstr_create(mtx, text ? text : "", text ? std::strlen(text) : 0);
    if (!s) return method_no_memory(__LINE__);
    dval_set(r, BT_STRING, INIT | ABSP, mtx, reinterpret_cast<intptr_t>(s));
    return 1;
}

// The shapes. Each finishes the call: pops `pop` cells, pushes the result.
int flag(method_call& mc, int pop, int v) {
    // A 0 from the operation becomes a false result, not a failed instruction: the arguments are
    // still popped, and the program has to look at the answer.
    dval r = flag_cell(v);
    return method_finish(&mc, pop, &r);
}

int number(method_call& mc, int pop, int32_t v) {
    dval r = word_cell(BT_INTEGER, v);
    return method_finish(&mc, pop, &r);
}

// Only a negative id fails the instruction, and then nothing is popped or pushed here. Id 7 gives
// a cell with 7, and 0 gives a cell with 0, meaning no object; -1 returns 0 once the error stack
// is known to hold a message.
int object(method_call& mc, int pop, int32_t id, int bt = BT_CV) {
    if (id < 0) {
        // The operation reported why; a -1 from it leaves no message only on a broken layer.
        if (estack_is_empty(0)) estack_push(2, kSrc, __LINE__, 0, 4301, "the object model answered a failure", nullptr);
        return 0;
    }
    dval r = word_cell(bt, id);
    return method_finish(&mc, pop, &r);
}

// A null array is the operation's failure, so an empty answer has to arrive as a non-null array.
// No count is passed along, so the array must mark its own end.
int list(method_call& mc, int pop, const int32_t* ids, int bt) {
    if (!ids) return 0;
    dval r{};
    if (!dval_make_array(mc.mtx, ids, bt, &r)) return method_no_memory(__LINE__);
    // Results built in mc.mtx finish through method_finish_made, plain word cells through
    // method_finish; a new shape has to pick the matching one.
    return method_finish_made(&mc, pop, &r);
}

int texts(method_call& mc, int pop, char** strings) {
    if (!strings) return 0;
    dval r{};
    if (!dval_make_string_array(mc.mtx, strings, &r)) return method_no_memory(__LINE__);
    return method_finish_made(&mc, pop, &r);
}

// Unlike generic_value(), this turns an ok of 0 into a failed instruction and leaves *r unused.
int cell(method_call& mc, int pop, int ok, dval* r) {
    if (!ok) return 0;
    return method_finish_made(&mc, pop, r);
}

// A generic value read by the operation; nothing read (0) gives an empty generic, not a failure.
int generic_value(method_call& mc, int pop, int ok, dval* r) {
    // The cell is rewritten as void in case the failed read left something in it. The generic mark
    // is set on both paths, so the program gets a generic value either way.
    if (!ok) dval_set(r, BT_VOID, 0, MTXID_BAD, 0);
    dval_set_generic(r, 1);
    return method_finish_made(&mc, pop, r);
}

int text(method_call& mc, int pop, const char* t) {
    dval r{};
    if (!text_cell(mc.mtx, t, &r)) return 0;
    return method_finish_made(&mc, pop, &r);
}

// A cell the operation may leave unset: it starts as the empty string.
int text_result(method_call& mc, int pop, int (*op)(int32_t, const char*, MTXID, dval*), int32_t recv,
                const char* name) {
    dval r{};
    if (!text_cell(mc.mtx, "", &r)) return 0;
    // The answer of op is dropped: if it fails without writing the cell, the program receives the
    // empty string made above.
    op(recv, name, mc.mtx, &r);
    return method_finish_made(&mc, pop, &r);
}

// The receiver shape: the receiver becomes the id, the result whether it is not 0.
int receiver(method_call& mc, int pop, int32_t id, int bt) {
    // Tested before the receiver is written, so a failure leaves the receiver as it was.
    if (id < 0) return object(mc, pop, -1);
    // With id 120 the receiver becomes 120 and the result is true; with id 0 the receiver becomes
    // 0 and the result is false, so the program can branch on the result alone.
    dval_set(mc.recv.dval, bt, INIT, MTXID_BAD, id);
    return flag(mc, pop, id != 0);
}

// ---- arguments -------------------------------------------------------------------------------

struct Args {
    method_call& mc;
    // The parameter count that exec_method_info reports. The accessors pass it next to the
    // position k, which counts from 1.
    int n;
    // Text argument k; null (4300 pushed) when it has no value.
    const char* text(int k) {
        const dstr* s = nullptr;
        if (!method_text_arg(mc.x, k, n, &s)) return nullptr;
        return dstr_text(s);
    }
    int32_t word(int k) { return method_int_arg(mc.x, k, n); }
    dval* cell(int k) { return method_arg_cell(mc.x, k, n); }
};

// ---- compver ---------------------------------------------------------------------------------

bool nil_allowed_cv(int num) {
    // These methods give the receiver its value without using the old one, so they may start from
    // an unset receiver. Method 63 also writes the receiver but is not listed, so it needs one
    // that already has a value.
    switch (num) {
    case 35: case 175: case 51: case 65: case 133: case 88: case 90: return true;
    default: return false;
    }
}

// Runs one compver method: the number comes from the instruction, method_begin checks the
// receiver, and the chosen case reads its arguments, calls its operation and hands the answer to a
// shape. The pop count given to the shape must equal the number of arguments the method takes,
// whether or not the case reads them all; otherwise the stack is left out of step.
int exec_op_cv(xcon* x) {
    method_call mc;
    const int num = inst_count_of(x->pc);
    if (!method_begin(&mc, x, BT_CV, "receiver is not a compver", nil_allowed_cv(num), 1)) return 0;
    int params = 0;
    exec_method_info(BT_CV, mc.number, nullptr, nullptr, &params);
    Args a{mc, params};
    const dval* rc = mc.recv.dval;
    // An id may be read only from a receiver that has a value. For the methods excused here recv
    // means nothing, and their cases must not use it.
    if (!nil_allowed_cv(num) && !dval_has_init(rc)) return method_uninitialized(__LINE__);
    const int32_t recv = dval_get_ival(rc);
    const MTXID mtx = mc.mtx;
    dval r{};
// Leaves the enclosing function with 0 when argument k has no text, so an operation runs only once
// its texts are present. It expects an Args named a. Because it declares a variable, a case using
// it needs its own braces: a jump to a later label may not cross an initialisation. exec_op_bsite
// uses it too, hence the late #undef.
#define TEXT(k, var)                    \
    const char* var = a.text(k);        \
    if (!var) return 0
    switch (num) {
    case 25: { TEXT(1, n); return flag(mc, 2, am_attr_exists(recv, n, a.word(2))); }
    case 35: {
        TEXT(1, s); TEXT(2, c); TEXT(3, n); TEXT(4, v);
        return receiver(mc, 4, cvm_identify(s, c, n, v), BT_CV);
    }
    // The 1 and the 0 are the inherit and eval arguments: an inherited value counts, and a method
    // attribute is not run. If the operation answers 0, the result is an empty generic.
    case 36: { TEXT(1, n); return generic_value(mc, 1, am_attr_get_value(recv, n, mtx, 1, 0, &r), &r); }
    case 37: return object(mc, 0, cvm_asm_root(recv));
    case 38: return object(mc, 0, cvm_type(recv));
    case 44: return list(mc, 1, cvm_children(mtx, recv, a.word(1)), BT_CV);
    case 45: return list(mc, 1, cvm_parents(mtx, recv, a.word(1)), BT_CV);
    case 46: return list(mc, 0, cvm_asm_parents(mtx, recv), BT_CV);
    case 49: return list(mc, 0, cvm_binding_sites(mtx, recv), BT_BSITE);
    case 50: { TEXT(1, n); dval* v = a.cell(2); if (!v) return 0; return flag(mc, 2, am_attr_set_value(recv, n, mtx, v)); }
    case 82: { TEXT(1, n); dval* v = a.cell(2); if (!v) return 0; return flag(mc, 2, am_dflt_attr_set_value(recv, n, mtx, v, 0)); }
    case 51:
    case 88: {
        TEXT(1, s); TEXT(2, c); TEXT(3, n); TEXT(4, v);
        const int32_t model = a.word(5);
        return receiver(mc, 5, num == 51 ? cvm_create(s, c, n, v, model) : cvm_create_builtin(s, c, n, v, model), BT_CV);
    }
    case 52: return flag(mc, 0, cvm_delete(recv));
    case 53: return texts(mc, 1, am_attr_list(recv, mtx, 0, a.word(1)));
    case 54: { TEXT(1, l); return list(mc, 1, cvm_model_types(mtx, recv, l), BT_CV); }
    case 56: { TEXT(1, n); return object(mc, 1, am_attr_type(recv, n, 1)); }
    case 57: { TEXT(1, n); return flag(mc, 2, am_attr_edit(recv, n, a.word(2), mtx)); }
    // One step of the traversal begun by method 133, whose handle is argument 1. The receiver
    // moves to the next id, and the result is true until the operation answers 0.
    case 63: return receiver(mc, 1, cvm_traverse_next(a.word(1)), BT_CV);
    case 64: return object(mc, 0, cvm_model(recv));
    case 65:
    case 90: {
        // The texts sit at 3 to 6, between the words at 1, 2 and 7. They are read first, so a
        // missing one ends the call before anything is derived.
        TEXT(3, s); TEXT(4, c); TEXT(5, n); TEXT(6, v);
        const int32_t src = a.word(1), model = a.word(2), succ = a.word(7);
        return receiver(mc, 7,
                        num == 65 ? cvm_derive(src, model, s, c, n, v, succ)
                                     : cvm_derive_builtin(src, model, s, c, n, v, succ),
                        BT_CV);
    }
    case 66: return flag(mc, 1, cvm_add_predecessor(recv, a.word(1)));
    case 67: return flag(mc, 1, cvm_delete_predecessor(recv, a.word(1)));
    case 69: return list(mc, 0, cvm_predecessors(mtx, recv), BT_CV);
    case 70: return list(mc, 0, cvm_successors(mtx, recv), BT_CV);
    case 71: { TEXT(1, n); return flag(mc, 2, am_attr_create_plain(recv, n, mtx, a.word(2))); }
    case 83: { TEXT(1, n); return flag(mc, 2, am_dflt_attr_create_plain(recv, n, mtx, a.word(2))); }
    case 72: { TEXT(1, n); return flag(mc, 1, am_attr_delete(recv, n, mtx)); }
    case 84: { TEXT(1, n); return flag(mc, 1, am_delete_attr_record(recv, n)); }
    case 73: { TEXT(1, n); return number(mc, 1, am_attr_edit_type(recv, n)); }
    case 85: { TEXT(1, n); return flag(mc, 2, am_dflt_attr_edit(recv, n, a.word(2), mtx)); }
    // The generic mark is set only on success; a 0 fails the instruction here instead of giving an
    // empty generic.
    case 76: {
        const int ok = cvm_ui_info(mtx, recv, &r);
        if (ok) dval_set_generic(&r, 1);
        return cell(mc, 0, ok, &r);
    }
    case 77: { dval* v = a.cell(1); if (!v) return 0; return flag(mc, 1, cvm_set_ui_info(recv, v)); }
    case 78: {
        TEXT(1, n);
        dval* list_arg = a.cell(2);
        if (!list_arg) return 0;
        return generic_value(mc, 2, am_attr_eval(recv, n, mtx, list_arg, &r), &r);
    }
    case 79: return list(mc, 0, cvm_ordered_bsites(mtx, recv), BT_BSITE);
    case 80: { TEXT(1, n); return cell(mc, 1, am_attr_modify_time(recv, n, mtx, &r), &r); }
    case 87: { TEXT(1, n); return cell(mc, 1, am_attr_mod_time(recv, n, mtx, &r), &r); }
    case 81: { TEXT(1, n); return generic_value(mc, 1, am_dflt_attr_value(recv, n, mtx, 1, 0, &r), &r); }
    case 86: {
        TEXT(1, n); TEXT(2, o); TEXT(3, w);
        return flag(mc, 3, am_dflt_attr_change_status(recv, n, o, w));
    }
    case 89: return flag(mc, 0, cvm_delete_builtin(recv));
    case 92: { TEXT(1, s); return flag(mc, 1, cvm_set_status_builtin(recv, s)); }
    case 112: return list(mc, 0, cvm_asm_members(mtx, recv), BT_CV);
    case 114: { TEXT(1, n); return text_result(mc, 1, am_attr_file, recv, n); }
    case 115: { TEXT(1, n); return text_result(mc, 1, am_dflt_attr_file, recv, n); }
    case 116: { TEXT(1, n); TEXT(2, f); return flag(mc, 2, am_attr_delete_file(recv, n, f)); }
    // The operation's answer is dropped, so the result is true whenever both texts are present;
    // method 116 does report its answer.
    case 117: { TEXT(1, n); TEXT(2, f); am_dflt_attr_delete_file(recv, n, f); return flag(mc, 2, 1); }
    case 118: { TEXT(1, n); return flag(mc, 1, am_is_dependency(recv, n)); }
    case 119: { TEXT(1, n); return flag(mc, 1, am_attr_is_protected(recv, n)); }
    case 120: { TEXT(1, n); return flag(mc, 2, am_attr_compile(recv, n, a.word(2))); }
    case 122: { TEXT(1, n); return object(mc, 1, am_attr_owner(recv, n)); }
    // Begins a traversal and takes its first step at once. With handle 3 and first id 120 the
    // receiver becomes 120 and the result is 3, which the program passes to method 63 for the
    // following ids. A first id of 0 is no failure: the receiver becomes 0 and the handle is still
    // returned.
    case 133: {
        TEXT(1, s); TEXT(2, c); TEXT(3, n); TEXT(4, v);
        const int handle = cvm_traverse(s, c, n, v);
        if (handle < 0) return object(mc, 4, -1);
        const int32_t first = cvm_traverse_next(handle);
        if (first < 0) return object(mc, 4, -1);
        dval_set(mc.recv.dval, BT_CV, INIT, MTXID_BAD, first);
        return number(mc, 4, handle);
    }
    case 135: { TEXT(1, n); TEXT(2, w); return flag(mc, 2, am_attr_set_name(recv, n, w, mtx)); }
    case 156: { TEXT(1, n); TEXT(2, w); return flag(mc, 2, am_set_name(recv, n, w)); }
    // The names are unpacked into a memory context of their own, which must stay open until the
    // operation has read them and be closed on each path out. The result is made in mtx, so it
    // outlives that context.
    case 136:
    case 167: {
        const MTXID tmp = mtx_open(kSrc, __LINE__);
        if (tmp == MTXID_BAD) return method_no_memory(__LINE__);
        dval* names_arg = a.cell(2);
        int count = 0;
        char** names = names_arg ? dval_get_string_array(tmp, names_arg, &count) : nullptr;
        if (!names) {
            mtx_destroy(tmp);
            // A missing argument cell just fails the call; a cell that yields no array is reported
            // as lack of memory.
            return names_arg ? method_no_memory(__LINE__) : 0;
        }
        int done;
        if (num == 136) {
            const int ok = am_attr_copy(a.word(1), names, mtx, recv);
            done = flag(mc, 2, ok);
        } else {
            const int ok = cvm_cache_attrvals(mtx, recv, a.word(1), names, &r);
            done = cell(mc, 2, ok, &r);
        }
        mtx_destroy(tmp);
        return done;
    }
    case 137: { TEXT(1, n); return cell(mc, 1, am_attr_string(recv, n, mtx, nullptr, &r), &r); }
    case 138: { TEXT(1, n); return cell(mc, 1, am_convert_value(recv, n, mtx, nullptr, &r), &r); }
    case 139: return texts(mc, 0, acs_legal_states(recv, mtx));
    case 141: { TEXT(1, l); TEXT(2, t); return object(mc, 2, cvm_find_type(recv, l, t)); }
    // A null name is pushed as an empty string here, because text_cell() maps it so.
    case 149: return text(mc, 0, cvm_fullname(recv));
    case 152: return list(mc, 0, cvm_asm_children(mtx, recv), BT_CV);
    case 153: { TEXT(1, t); return list(mc, 1, cvm_tagged_bsites(mtx, recv, t), BT_BSITE); }
    case 155: return flag(mc, 3, cvm_copy_parts(recv, a.word(1), a.word(3)));
    case 157: { TEXT(1, n); return flag(mc, 2, am_attr_set_modify_time(recv, n, a.word(2), mtx)); }
    case 158: { TEXT(1, n); return flag(mc, 2, am_set_modtime(recv, n, a.word(2))); }
    case 162: { TEXT(1, n); return flag(mc, 2, cvm_relate(recv, n, a.word(2))); }
    case 163: { TEXT(1, n); return flag(mc, 2, cvm_unrelate(recv, n, a.word(2))); }
    case 164: { TEXT(1, n); return list(mc, 2, cvm_related(recv, n, a.word(2), mtx), BT_CV); }
    case 165: return texts(mc, 0, cvm_relationship_names(recv, mtx));
    case 166: return object(mc, 0, cvm_super_type(recv));
    case 172: return flag(mc, 0, cvm_exists(recv));
    // These functions take no name, so text_result() does not fit and its steps are repeated: the
    // cell starts as the empty string and stays so if nothing is written.
    case 173:
    case 176: {
        if (!text_cell(mtx, "", &r)) return 0;
        (num == 173 ? cvm_objectname : cvm_displayname)(recv, mtx, &r);
        return method_finish_made(&mc, 0, &r);
    }
    // The defaults answer the defaults (the full name): the type's own method may call them.
    case 174: return text(mc, 0, cvm_objectname_default(recv));
    case 177: return text(mc, 0, cvm_displayname_default(recv));
    case 175: { TEXT(1, f); return receiver(mc, 1, cvm_identify_fullname(f), BT_CV); }
    case 178: return text_result(mc, 0, am_attr_file_name, recv, "source");
    case 179: { TEXT(1, n); return text_result(mc, 1, am_attr_file_name, recv, n); }
    case 180: { TEXT(1, n); return text_result(mc, 1, am_dflt_attr_file_name, recv, n); }
    case 185: { TEXT(1, n); dval* v = a.cell(3); if (!v) return 0; return flag(mc, 3, am_attr_create_value(recv, n, mtx, a.word(2), v)); }
    case 186: { TEXT(1, n); dval* v = a.cell(3); if (!v) return 0; return flag(mc, 3, am_dflt_attr_create_value(recv, n, mtx, a.word(2), v)); }
    case 187: return list(mc, 1, cvm_bound_bsites(mtx, recv, a.word(1)), BT_BSITE);
    case 188: return list(mc, 0, cvm_all_predecessors(mtx, recv), BT_CV);
    case 189: return list(mc, 0, cvm_all_successors(mtx, recv), BT_CV);
    case 190: return flag(mc, 1, cvm_is_predecessor_of(mtx, recv, a.word(1)));
    case 193: return flag(mc, 1, cvm_set_wa_time(recv, a.word(1)));
    case 194: return flag(mc, 1, cvm_set_sync_time(recv, a.word(1)));
    case 195: { TEXT(1, n); return flag(mc, 2, cvm_store_relation(recv, n, a.word(2))); }
    case 196: { TEXT(1, n); return flag(mc, 2, cvm_store_unrelate(recv, n, a.word(2))); }
    case 197: { TEXT(1, n); return flag(mc, 2, cvm_relate_nomodtime(recv, n, a.word(2))); }
    case 198: { TEXT(1, n); return flag(mc, 2, cvm_unrelate_nomodtime(recv, n, a.word(2))); }
    case 199: {
        TEXT(1, n);
        // If the operation answers 0, the result is a time of 0, not a failure. The whole cell is
        // replaced, so nothing the operation wrote remains.
        if (!cvm_relation_create_time(recv, n, a.word(2), &r)) r = word_cell(BT_TIME, 0);
        return method_finish(&mc, 2, &r);
    }
    case 200: { TEXT(1, n); return flag(mc, 3, cvm_set_relation_create_time(recv, n, a.word(2), a.word(3))); }
    default: return method_unknown(num, BT_CV);
    }
}

// ---- bindsite ---------------------------------------------------------------------------------

int exec_op_bsite(xcon* x) {
    // Follows the same course as exec_op_cv but with its own numbering: 122 asks for an
    // attribute's owner there and for the bindsite's owner here.
    method_call mc;
    const int num = inst_count_of(x->pc);
    // Only 51, which creates the bindsite, may start from an unset receiver; 32 and 134 replace
    // the receiver too but need one that has a value.
    if (!method_begin(&mc, x, BT_BSITE, "receiver is not a bindsite", num == 51, 1)) return 0;
    int params = 0;
    exec_method_info(BT_BSITE, mc.number, nullptr, nullptr, &params);
    Args a{mc, params};
    const dval* rc = mc.recv.dval;
    if (num != 51 && !dval_has_init(rc)) return method_uninitialized(__LINE__);
    const int32_t recv = dval_get_ival(rc);
    const MTXID mtx = mc.mtx;
    dval r{};
    switch (num) {
    case 32: return receiver(mc, 1, bsm_last(a.word(1)), BT_BSITE);
    case 38: return object(mc, 0, bsm_type_cv(recv));
    case 39:
    case 40: {
        const char* t = num == 39 ? bsm_tag(recv) : bsm_descriptor_of(recv);
        // Null is a failure for these two, so it is caught before text() would turn it into an
        // empty string.
        if (!t) return object(mc, 0, -1);
        return text(mc, 0, t);
    }
    case 41: return flag(mc, 1, bsm_is_bound(recv, a.word(1)));
    case 42: return object(mc, 1, bsm_bound_child(recv, a.word(1)));
    case 51: {
        TEXT(1, tag); TEXT(4, d);
        return receiver(mc, 5, bsm_create(tag, a.word(2), a.word(3), d, a.word(5)), BT_BSITE);
    }
    case 52: return flag(mc, 0, bsm_delete(recv));
    case 58: { TEXT(1, t); return flag(mc, 1, bsm_set_tag(recv, t)); }
    case 59: { TEXT(1, d); return flag(mc, 1, bsm_set_descriptor(recv, d)); }
    case 60: return flag(mc, 2, bsm_bind(recv, a.word(1), a.word(2)));
    case 62: return flag(mc, 1, bsm_move(recv, a.word(1)));
    case 63: {
        // The id is pushed as it comes: unlike in object(), a negative answer becomes the result.
        // The receiver stays where it is, whereas 134 moves it.
        dval n = word_cell(BT_BSITE, bsm_next(recv));
        return method_finish(&mc, 0, &n);
    }
    case 74: return cell(mc, 0, bsm_candidates(mtx, recv, &r), &r);
    case 75: return cell(mc, 0, bsm_labels(mtx, recv, &r), &r);
    case 76: {
        const int ok = bsm_ui_info(mtx, recv, &r);
        if (ok) dval_set_generic(&r, 1);
        return cell(mc, 0, ok, &r);
    }
    case 77: { dval* v = a.cell(1); if (!v) return 0; return flag(mc, 1, bsm_set_ui_info(recv, v)); }
    case 91: return cell(mc, 0, bsm_candidate_query(mtx, recv, &r), &r);
    case 94: return flag(mc, 2, bsm_unbind_orphans(recv, a.word(1), a.word(2)));
    case 95: { TEXT(1, d); return flag(mc, 1, bsm_dflt_set_descriptor(recv, d)); }
    case 122: return object(mc, 0, bsm_owner(recv));
    case 134: return receiver(mc, 0, bsm_prev(recv), BT_BSITE);
    case 168: return flag(mc, 2, bsm_rebind_value(recv, a.word(1), a.word(2)));
    case 169: return flag(mc, 2, bsm_update_project(recv, a.word(1), a.word(2)));
    case 181: return cell(mc, 1, bsm_get_bind_time(recv, a.word(1), &r), &r);
    case 182: return flag(mc, 2, bsm_set_bind_time(recv, a.word(1), a.word(2)));
    case 183: return cell(mc, 1, bsm_get_sync_time(recv, a.word(1), &r), &r);
    case 184: return flag(mc, 2, bsm_set_sync_time(recv, a.word(1), a.word(2)));
    // Both arguments are taken as cells so that an uninitialised one is reported before
    // dval_get_ival reads it; 192 does the same for its one argument.
    case 191: {
        const dval* p = a.cell(1);
        const dval* t = a.cell(2);
        if (!p || !t) return 0;
        if (!dval_has_init(p) || !dval_has_init(t)) return method_uninitialized(__LINE__);
        return flag(mc, 2, bsm_set_wa_time(recv, dval_get_ival(p), dval_get_ival(t)));
    }
    case 192: {
        const dval* p = a.cell(1);
        if (!p) return 0;
        if (!dval_has_init(p)) return method_uninitialized(__LINE__);
        return cell(mc, 1, bsm_get_wa_time(recv, dval_get_ival(p), &r), &r);
    }
    // Pushed as an integer, not a flag, so the program sees the exact number.
    case 204: return number(mc, 2, bsm_rebind(recv, a.word(1), a.word(2)));
    default: return method_unknown(num, BT_BSITE);
    }
#undef TEXT
}

}  // namespace

// Called from mseam_install. Afterwards compver and bindsite instructions go to the two
// dispatchers above.
void mmeth_install() {
    // The plain dispatchers first: installing them later would put the unknown-method handler back.
    exec_install_method_handlers();
    exec_set_family_handler(OPC_CV, exec_op_cv);
    exec_set_family_handler(OPC_BSITE, exec_op_bsite);
}
