// Array and table methods: the dispatchers of the ARRAY/PARRAY and TABLE/PTABLE families. Both
// work on the receiver cell in place (a variable, an element or a member) through the array and
// table operations; a method without a result pushes nothing.
#include <cstdint>

#include "platform/vrk_assert.h"
#include "runtime/estack.h"
#include "runtime/value/dary.h"
#include "runtime/value/dval.h"
#include "runtime/value/tabl.h"
#include "tav/methods.h"
#include "tav/obj/inst.h"

namespace {

const char kSrc[] = "src/tav/exec";

// The instruction's count byte carries these numbers, so they must stay equal to the numbering in
// method_table, which the compiler shares. Renumbering one here would make compiled calls run
// another method.
enum : int {
    AM_JOIN = 12,
    AM_PUSH = 13,
    AM_POP = 14,
    AM_SIZE = 15,
    AM_MIN = 16,
    AM_MAX = 17,
    AM_INSERT = 18,
    AM_DELETE = 19,
    AM_SHIFT = 20,
    AM_UNSHIFT = 21,
    AM_CLEAR = 22,
    AM_SORT = 23,
    AM_CONCATENATE = 148,
};

// Numbers are told apart by family, not across families: 17 is TM_LAST_SLOT here and AM_MAX for an
// array.
enum : int {
    TM_INDEX = 6,
    TM_LAST_SLOT = 17,
    TM_DELETE = 24,
    TM_EXISTS = 25,
    TM_CLEAR = 26,
    TM_SET_DEFAULT = 27,
    TM_KEYS = 28,
    TM_VALUES = 29,
    TM_SIZE = 30,
    TM_INDEX_KEEP = 146,
    TM_SET_SIZE = 147,
};

// Tells method_begin which methods may run on an array without a value. Join, pop, shift, delete
// and sort need one. An unknown number also gets false, so on such a receiver it fails in
// method_begin before it can reach method_unknown.
bool array_nil_ok(int number) {
    switch (number) {
        case AM_PUSH:
        case AM_SIZE:
        case AM_MIN:
        case AM_MAX:
        case AM_INSERT:
        case AM_UNSHIFT:
        case AM_CLEAR:
        case AM_CONCATENATE: return true;
        default: return false;
    }
}

// The same rule for tables: only the two index methods, delete and unknown numbers require a
// receiver that has a value.
bool table_nil_ok(int number) {
    switch (number) {
        case TM_LAST_SLOT:
        case TM_EXISTS:
        case TM_CLEAR:
        case TM_SET_DEFAULT:
        case TM_KEYS:
        case TM_VALUES:
        case TM_SIZE:
        case TM_SET_SIZE: return true;
        default: return false;
    }
}

// The payload is the number itself, so the cell owns no memory and needs no memory context.
dval int_result(int32_t v) {
    dval c{};
    dval_set(&c, BT_INTEGER, INIT, MTXID_BAD, v);
    return c;
}

// Pushes the result only for the form that keeps results.
int done(method_call* mc, int npop, const dval* result) {
    // A result dropped here is not freed. That suits cells that own nothing; method_finish_made is
    // the variant that frees what a made result owns.
    return method_finish(mc, npop, method_is_p_form(mc->family) ? nullptr : result);
}


}  // namespace

// Each case reads its arguments while they still lie on the stack, works on the receiver cell, and
// calls a finishing step last, because that step pops the arguments and advances the pc. The pop
// count passed to it must match the arguments of the method, or the stack is left out of step.
int exec_op_array(xcon* x) {
    VRK_NONNIL_AT(kSrc, x);
    method_call mc;
    // Read ahead of method_begin because the permission for a receiver without a value depends on
    // the number, and mc is not filled in yet.
    const int number = inst_count_of(x->pc);
    if (!method_begin(&mc, x, BT_ARRAY, "dval_get_basetype(daryop.dval) == BT_ARRAY", array_nil_ok(number) ? 1 : 0,
                      1))
        return 0;
    dval* a = mc.recv.dval;
    // The count is taken before any change, so push can use it as the index of the new element.
    const int n = dary_count(a);
    dval r{};
    switch (mc.number) {
        case AM_JOIN: {
            dval* sep = method_arg_cell(x, 1, 1);
            if (sep == nullptr) return 0;
            // A separator without a value is refused like any text argument of a method.
            if (!dval_has_init(sep)) return method_uninitialized(__LINE__);
            if (!dary_join(mc.mtx, a, sep, &r)) return 0;
            return method_finish_made(&mc, 1, &r);
        }
        case AM_PUSH: {
            dval* e = method_arg_cell(x, 1, 1);
            if (e == nullptr) return 0;
            // The fast append is tried first; a negative return falls back to a general insert at
            // the end. With three elements the new one gets index 3, which is also the result.
            if (dary_fast_append(a, e) < 0 && !dary_insert(a, n, e)) return 0;
            r = int_result(n);
            return done(&mc, 1, &r);
        }
        case AM_POP:
            // The last index is n - 1, subtracted as unsigned so that it cannot overflow as a
            // signed value. An empty array hands -1 to dary_delete.
            if (!dary_delete(mc.mtx, a, static_cast<int>(static_cast<uint32_t>(n) - 1u), &r)) return 0;
            return method_finish_made(&mc, 0, &r);
        case AM_SHIFT:
            if (!dary_delete(mc.mtx, a, 0, &r)) return 0;
            return method_finish_made(&mc, 0, &r);
        case AM_SIZE:
            r = int_result(n);
            return done(&mc, 0, &r);
        case AM_MIN:
            // Indexes start at 0, so the lowest one does not depend on the contents.
            r = int_result(0);
            return done(&mc, 0, &r);
        case AM_MAX:
            // Five elements give 4; an empty array gives -1.
            r = int_result(static_cast<int32_t>(static_cast<uint32_t>(n) - 1u));
            return done(&mc, 0, &r);
        case AM_INSERT: {
            // The index is argument 1 of 2 and so lies at depth 2, below the element at depth 1.
            // Its range is left to dary_insert, and the result is the index as given.
            const int32_t index = method_int_arg(x, 1, 2);
            dval* e = method_arg_cell(x, 2, 2);
            if (e == nullptr || !dary_insert(a, index, e)) return 0;
            r = int_result(index);
            return done(&mc, 2, &r);
        }
        case AM_DELETE:
            if (!dary_delete(mc.mtx, a, method_int_arg(x, 1, 1), &r)) return 0;
            // The P form drops the element; its payload stays in the context's memory context.
            return done(&mc, 1, &r);
        case AM_UNSHIFT: {
            dval* e = method_arg_cell(x, 1, 1);
            if (e == nullptr || !dary_insert(a, 0, e)) return 0;
            r = int_result(0);
            return done(&mc, 1, &r);
        }
        case AM_CLEAR:
            // Clear and sort finish with a null result, so neither the ARRAY nor the PARRAY form
            // pushes anything.
            if (!dary_clear(a)) return 0;
            return method_finish(&mc, 0, nullptr);
        case AM_SORT:
            if (!dary_sort(a)) return 0;
            return method_finish(&mc, 0, nullptr);
        case AM_CONCATENATE: {
            const dval* src = method_arg_cell(x, 1, 1);
            // Here the source comes first and the receiver second, unlike the other array
            // operations; swapping them would append the receiver to the argument.
            if (src == nullptr || !dary_append_dval(src, a)) return 0;
            return method_finish(&mc, 1, nullptr);
        }
        default:
            return method_unknown(mc.number, BT_ARRAY);
    }
}

// Works like exec_op_array: arguments are read in place, the table operation runs, and the
// finishing step comes last.
int exec_op_table(xcon* x) {
    VRK_NONNIL_AT(kSrc, x);
    method_call mc;
    const int number = inst_count_of(x->pc);
    if (!method_begin(&mc, x, BT_TABLE, "dval_get_basetype(tablop.dval) == BT_TABLE", table_nil_ok(number) ? 1 : 0,
                      1))
        return 0;
    dval* t = mc.recv.dval;
    const bool p_form = method_is_p_form(mc.family);
    dval r{};
    switch (mc.number) {
        case TM_INDEX:
        case TM_INDEX_KEEP: {
            // TM_INDEX pops its index, while TM_INDEX_KEEP leaves it on the stack, below the key
            // that is pushed.
            const int npop = mc.number == TM_INDEX ? 1 : 0;
            // The P form would drop the key, so it skips the lookup.
            if (p_form) return method_finish(&mc, npop, nullptr);
            if (!tabl_key_at(mc.mtx, t, method_int_arg(x, 1, 1), &r)) return 0;
            return method_finish(&mc, npop, &r);
        }
        case TM_LAST_SLOT:
            // Three entries give 2, and a count of 0 gives -1.
            r = int_result(static_cast<int32_t>(static_cast<uint32_t>(tabl_count(t)) - 1u));
            return done(&mc, 0, &r);
        case TM_DELETE: {
            const dval* key = method_arg_cell(x, 1, 1);
            if (key == nullptr) return 0;
            // An absent key gives a value of the table's value type without a value.
            const dval* vproto = tabl_value_proto(t);
            // The copy takes the type from the prototype, then loses INIT so that it does not pass
            // for a real value. The generic mark is set again from the prototype. tabl_delete
            // receives this cell as its output, so it must be prepared before the call.
            if (vproto != nullptr) {
                r = *vproto;
                dval_clear_flags(&r, INIT);
                dval_set_generic(&r, dval_is_generic(vproto));
            }
            // A null output tells tabl_delete that the removed value is not wanted.
            if (!tabl_delete(mc.mtx, t, key, p_form ? nullptr : &r)) return 0;
            return done(&mc, 1, &r);
        }
        case TM_EXISTS: {
            const dval* key = method_arg_cell(x, 1, 1);
            if (key == nullptr) return 0;
            // A table without a value holds no keys, so the answer is 0 without a lookup.
            dval_set(&r, BT_BOOLEAN, INIT, MTXID_BAD, dval_has_init(t) ? tabl_lookup_key(t, key) : 0);
            return done(&mc, 1, &r);
        }
        case TM_CLEAR:
            if (!tabl_clear(t)) return 0;
            return method_finish(&mc, 0, nullptr);
        case TM_SET_DEFAULT: {
            const dval* v = method_arg_cell(x, 1, 1);
            if (v == nullptr || !tabl_set_default(t, v)) return 0;
            return method_finish(&mc, 1, nullptr);
        }
        case TM_KEYS:
        case TM_VALUES:
            // The first argument selects the list: 1 for keys, 0 for values. The array is made in
            // the memory context, so it goes through method_finish_made, which frees it in the P
            // form.
            if (!tabl_copy_list(mc.number == TM_KEYS ? 1 : 0, mc.mtx, t, &r)) return 0;
            return method_finish_made(&mc, 0, &r);
        case TM_SIZE:
            r = int_result(tabl_count(t));
            return done(&mc, 0, &r);
        case TM_SET_SIZE:
            if (!tabl_set_max(t, method_int_arg(x, 1, 1))) return 0;
            return method_finish(&mc, 1, nullptr);
        default:
            return method_unknown(mc.number, BT_TABLE);
    }
}
