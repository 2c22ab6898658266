/*
 * Looks up builtin functions in installed tables and calls them for the executor, translating
 * between value-stack cells and the type code and machine word pairs that bindings take. A first
 * call goes through ccall_resolve, which finds the row by its "module:function" key and stores the
 * binding in the link; ccall_call then works from the link alone. It reads the argument count and
 * result type from the current instruction, converts the arguments, runs the binding, converts its
 * result, and only then pops the arguments and pushes the value. While a binding runs, a chain of
 * call frames lets ccall_text_arg_set find the cells behind its arguments. The tables, that chain,
 * the result cell and the abort flag are plain globals without locking.
 */
#include "tav/ccall.h"

#include <cstring>
#include <string>
#include <vector>

#include "platform/vrk_assert.h"
#include "runtime/estack.h"
#include "runtime/value/bnry.h"
#include "runtime/value/dstr.h"
#include "runtime/value/value_slots.h"
#include "runtime/xstk.h"
#include "tav/exec.h"
#include "tav/obj/omgr.h"
#include "tav/trace.h"
#include "tav/xcon.h"

// Nonzero makes ccall_call fail with 3906 after a binding has returned success. The flag is
// cleared as it is consumed, so one request ends one call.
int ccall_abort_requested = 0;

namespace {
const char kSrc[] = "src/tav/ccalls";

// Sizes the fixed arrays in ccall_call, which must therefore check the count before it fills them.
constexpr int kMaxArgs = 10;
// Builtin calls appear in trace lines under this module text.
const char kTraceModule[] = "C";

// Borrowed, not copied: a list of tables ended by a null pointer, each table ended by a row with a
// null key. Both must outlive their use here.
const builtin_entry* const* g_tables = nullptr;
// Counts lookups, not rows compared; a lookup refused for a null key or missing tables is not
// counted.
long g_searches = 0;

// The converted result; copied onto the stack at once.
dval g_result_cell{};

// The argument cells of the builtin call in progress (calls nest when a builtin runs Tavrin code),
// for the bindings that write a text argument back.
struct call_cells {
    dval* const* cells;     // null for a last argument given as a text
    int count;
    // The frame of the call this one is nested in, put back into g_call when the binding returns.
    const call_cells* outer;
    ccall_given_text* given;
};
// The innermost running call, or null outside any binding. It points at a local of ccall_call, so
// it must be reset before that function returns.
const call_cells* g_call = nullptr;

// Password builtins never appear in the trace; each prefix is compared over its own length.
const char* const kNeverTraced[] = {"Net_Ccall", "Arfc_vrkrc_write_password", "Arfc_vrkrc_read_password"};

struct hidden_pair {
    const char* module;
    const char* function;
};
// Builtins whose result is not traced ("" matches any name).
const hidden_pair kResultHidden[] = {{"tavio", "Tavio_fgetpassword"}};

// Stacks one message and gives 0, so a caller can report and fail in a single return. The text
// list handed to estack_push must end with a null pointer.
int fail(int severity, int line, int id, const char* text = nullptr) {
    if (text != nullptr)
        estack_push(severity, kSrc, line, 0, id, text, nullptr);
    else
        estack_push(severity, kSrc, line, 0, id, nullptr);
    return 0;
}

dval* fail_result(int line, int id, const ccall_result* r) {
    fail(1, line, id, r->name != nullptr ? r->name : "");
    return nullptr;
}

// Builtin lookup for links resolved by the module set.
intptr_t lookup_for_links(const char* key) {
    const builtin_entry* row = ccall_find(key);
    return row != nullptr ? reinterpret_cast<intptr_t>(row->binding) : 0;
}

// Keeps the low 32 bits and reads them as signed, whatever the upper half of the word holds: on a
// 64-bit build 0x00000000FFFFFFFF becomes -1.
inline int32_t word32(intptr_t v) { return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uintptr_t>(v))); }

// The cell is cleared first because g_result_cell is reused: no flag, owner or payload of an
// earlier result may survive into the next one.
void set_cell(dval* cell, int bt, uint32_t flags, MTXID owner, intptr_t payload) {
    *cell = dval{};
    dval_set_basetype(cell, bt);
    dval_set_flags(cell, flags);
    cell->owner = owner;
    cell->payload.ip = payload;
}

// Element base type of an array cell (generic elements count as BT_GENERIC); BT_BAD when the
// array code is missing.
int array_element_type(const dval* cell) {
    const dval_container_slots* s = dval_container_slots_of(BT_ARRAY);
    if (s == nullptr || s->elem == nullptr) return BT_BAD;
    const dval* proto = s->elem(cell, -1);
    return proto != nullptr ? dval_get_basetype(proto) : BT_BAD;
}

// Code 12 result: an array of binaries from a list of bnry pointers ended by 0.
int make_binary_array(MTXID mtx, const intptr_t* list, dval* out) {
    const dval_container_slots* s = dval_container_slots_of(BT_ARRAY);
    if (s == nullptr || s->build == nullptr) {
        dval_internal_error(kSrc, __LINE__, "no array support for a binary-array result");
        return 0;
    }
    // The copies live in a context of their own that is destroyed on every path after this point,
    // so nothing in the finished array may point into it.
    MTXID tmp = mtx_open(kSrc, __LINE__);
    if (tmp == MTXID_BAD) return 0;
    std::vector<dval> elems;
    for (size_t i = 0; list[i] != 0; ++i) {
        const bnry* b = reinterpret_cast<const bnry*>(list[i]);
        bnry* copy = bnry_create(tmp, bnry_data(b), bnry_length(b));
        if (copy == nullptr) {
            mtx_destroy(tmp);
            return 0;
        }
        dval e{};
        set_cell(&e, BT_BINARY, INIT | ABSP, tmp, reinterpret_cast<intptr_t>(copy));
        elems.push_back(e);
    }
    // The prototype carries the element type separately, so a list that starts with 0 still builds
    // an array of binaries, with no elements.
    dval proto{};
    set_cell(&proto, BT_BINARY, 0, MTXID_BAD, 0);
    const int ok = s->build(mtx, &proto, elems.data(), static_cast<int>(elems.size()), out);
    mtx_destroy(tmp);
    return ok;
}

// A declared result type is either a plain base type or, with the CC_ARRAY_OF bit set, an array
// whose element type sits in the low seven bits.
bool ccmode_is_array(int rvbt) { return (static_cast<unsigned>(rvbt) & CC_ARRAY_OF) != 0; }
int ccmode_basetype(int rvbt) { return static_cast<int>(static_cast<unsigned>(rvbt) & 0x7fu); }

}  // namespace

void ccall_set_tables(const builtin_entry* const* tables) {
    g_tables = tables;
    // Without tables the link lookup is withdrawn as well, so the module set does not search
    // through a null list.
    omgr_set_builtin_lookup(tables != nullptr ? lookup_for_links : nullptr);
}

const builtin_entry* const* ccall_get_tables() { return g_tables; }

const builtin_entry* ccall_find(const char* key) {
    if (key == nullptr || g_tables == nullptr) return nullptr;
    ++g_searches;
    // Tables are searched in list order and rows in table order; with duplicate keys the first one
    // wins.
    for (const builtin_entry* const* t = g_tables; *t != nullptr; ++t) {
        for (const builtin_entry* row = *t; row->key != nullptr; ++row) {
            if (std::strcmp(row->key, key) == 0) return row;
        }
    }
    return nullptr;
}

int ccall_never_traced(const char* fname) {
    if (fname == nullptr) return 0;
    for (const char* prefix : kNeverTraced) {
        // A prefix match, so a longer name such as "Net_CcallExtra" is kept out of the trace too.
        if (std::strncmp(fname, prefix, std::strlen(prefix)) == 0) return 1;
    }
    return 0;
}

int ccall_result_hidden(const char* mname, const char* fname) {
    for (const hidden_pair& p : kResultHidden) {
        // A null name matches only an empty pattern. Both halves must match before the result is
        // hidden.
        const bool mod = p.module[0] == '\0' || (mname != nullptr && std::strcmp(p.module, mname) == 0);
        const bool fun = p.function[0] == '\0' || (fname != nullptr && std::strcmp(p.function, fname) == 0);
        if (mod && fun) return 1;
    }
    return 0;
}

// Only stores the word. ccall_convert_result reads it after the binding has returned, so a pointer
// given here must not refer to the binding's own locals.
void ccall_set_result(ccall_result* result, int type, intptr_t value) {
    VRK_NONNIL_AT(kSrc, result);
    result->type = type;
    result->value = value;
}

// Lets a running binding replace the text of one of its arguments. The index selects the cell of
// the innermost call and the text pointer must be the one that call was given; 1 when the text was
// replaced, 0 when nothing was written.
int ccall_text_arg_set(ccall_text_arg arg, const char* text) {
    if (g_call == nullptr || arg.index < 0 || arg.index >= g_call->count || text == nullptr) return 0;
    dval* cell = g_call->cells[arg.index];
    if (cell == nullptr) {
        // A constant the executor passed as its text: as with the copy a PUSH makes, which goes
        // with the call, the text written back stays only while a failed call leaves its
        // arguments on the stack.
        if (g_call->given == nullptr || arg.text != g_call->given->text) return 0;
        g_call->given->rewritten = true;
        g_call->given->now.assign(text);
        return 1;
    }
    if (dval_get_basetype(cell) != BT_STRING) return 0;
    auto* s = static_cast<dstr*>(dval_get_ptr(cell));
    const size_t len = std::strlen(text);
    if (s == nullptr) {
        // A string without storage gets its own, in the context its cell names.
        if (dval_get_mtx(cell) == MTXID_BAD) return 0;
        dstr* made = dstr_create(dval_get_mtx(cell), text, len);
        if (made == nullptr) return 0;
        dval_set_ptr(cell, made);
        return 1;
    }
    // Only the text the builtin was given: a binding never reaches another cell through this.
    if (dstr_text(s) != arg.text) return 0;
    // The capacity counts the terminating zero: with capacity 8, seven characters fit. A longer
    // text needs new storage, which is impossible when the cell names no context.
    if (len + 1 > s->capacity && dval_get_mtx(cell) == MTXID_BAD) return 0;
    dstr* set = dstr_set(dval_get_mtx(cell), s, text, len);
    if (set == nullptr) return 0;
    // The set may hand back a different string object, so the cell must be pointed at it. If the
    // text has moved, the old argument pointer no longer matches and a second write through it is
    // refused.
    dval_set_ptr(cell, set);
    return 1;
}

// Gives 0 like the type error below, so a binding can return it directly and thereby fail its
// call.
int ccall_argcount_error(const char* name) { return fail(1, __LINE__, 3900, name != nullptr ? name : ""); }

int ccall_argtype_error(const char* name) { return fail(1, __LINE__, 3901, name != nullptr ? name : ""); }

// Fills in the code and word for one argument; extra storage comes from mtx. The code is set
// before any step that can fail, because ccall_call tells the failures apart by it: 0 with
// CCT_NONE means the type is not supported and earns message 3901, while 0 with another code means
// a conversion step failed and adds no message.
int ccall_convert_args(MTXID mtx, dval* cell, int* type, intptr_t* value) {
    VRK_NONNIL_AT(kSrc, cell);
    VRK_NONNIL_AT(kSrc, type);
    VRK_NONNIL_AT(kSrc, value);
    const int bt = dval_get_basetype(cell);
    if (is_integral(bt)) {
        *type = CCT_INT;
        *value = static_cast<intptr_t>(dval_get_ival(cell));
        return 1;
    }
    switch (bt) {
        // The float's word is passed as it stands; no conversion to an integer value takes place.
        case BT_FLOAT:
            *type = CCT_FLOAT;
            *value = static_cast<intptr_t>(dval_get_word(cell));
            return 1;
        case BT_STRING: {
            const dstr* s = static_cast<const dstr*>(dval_get_ptr(cell));
            *type = CCT_STRING;
            *value = reinterpret_cast<intptr_t>(s != nullptr ? dstr_text(s) : "");
            return 1;
        }
        case BT_BINARY: {
            bnry* b = static_cast<bnry*>(dval_get_ptr(cell));
            *type = CCT_BINARY;
            if (b == nullptr) {
                // A binary without storage reaches the builtin as an empty one.
                b = bnry_create(mtx, nullptr, 0);
                if (b == nullptr) return 0;
            }
            *value = reinterpret_cast<intptr_t>(b);
            return 1;
        }
        // The binding gets the address of the live cell, not a copy, so what it changes there is
        // changed in the caller's value.
        case BT_TABLE:
        case BT_GENERIC:
        case BT_COMP:
            *type = CCT_VALUE;
            *value = reinterpret_cast<intptr_t>(cell);
            return 1;
        case BT_ARRAY: {
            const int et = array_element_type(cell);
            if (is_integral(et)) {
                *type = CCT_INT_ARRAY;
                int32_t* words = dval_get_integral_array(mtx, cell, nullptr);
                if (words == nullptr) return 0;
                *value = reinterpret_cast<intptr_t>(words);
                return 1;
            }
            if (et == BT_FLOAT) {
                *type = CCT_FLOAT_ARRAY;
                // As an argument, a float array travels as a small struct with its count. A result
                // with the same code is instead read as a plain word list by ccall_convert_result.
                auto* fa = static_cast<ccall_float_array*>(mtx_alloc(mtx, sizeof(ccall_float_array)));
                if (fa == nullptr) return 0;
                int count = 0;
                float* values = dval_get_float_array(mtx, cell, &count);
                if (values == nullptr) return 0;
                fa->count = count;
                fa->values = values;
                *value = reinterpret_cast<intptr_t>(fa);
                return 1;
            }
            if (et == BT_STRING) {
                *type = CCT_STRING_ARRAY;
                char** texts = dval_get_string_array(mtx, cell, nullptr);
                if (texts == nullptr) return 0;
                *value = reinterpret_cast<intptr_t>(texts);
                return 1;
            }
            if (et == BT_BINARY) {
                *type = CCT_BINARY_ARRAY;
                intptr_t* list = dval_get_payload_array(mtx, cell, nullptr);
                if (list == nullptr) return 0;
                *value = reinterpret_cast<intptr_t>(list);
                return 1;
            }
            // Other element types, including BT_BAD from an array cell without array support,
            // leave the switch and end as CCT_NONE.
            break;
        }
        default:
            break;
    }
    // No code carries this kind (void, pointer, arrays of composite elements): the caller refuses
    // the call.
    *type = CCT_NONE;
    *value = 0;
    return 0;
}

// Checks the binding's result against the declared type and builds the cell for it. The returned
// pointer is always to the one shared cell, so it must be used before the next conversion; null
// means failure. 3903 reports a missing result and 3904 one of the wrong type.
dval* ccall_convert_result(ccall_result* r, int rvbt) {
    VRK_NONNIL_AT(kSrc, r);
    dval* cell = &g_result_cell;
    // A worker that failed hands back a null text or list: that is a missing result.
    const bool pointer_code = r->type == CCT_STRING || r->type == CCT_BINARY || r->type == CCT_INT_ARRAY ||
                              r->type == CCT_FLOAT_ARRAY || r->type == CCT_STRING_ARRAY ||
                              r->type == CCT_BINARY_ARRAY;
    if (pointer_code && r->value == 0) return fail_result(__LINE__, 3903, r);
    switch (r->type) {
        case CCT_NONE:
            // CCT_NONE is also what remains when a binding never set a result, which is acceptable
            // only for a void declaration.
            if (rvbt == BT_VOID) {
                set_cell(cell, BT_VOID, 0, MTXID_BAD, 0);
                return cell;
            }
            return fail_result(__LINE__, 3903, r);
        case CCT_INT:
            if (!is_integral(rvbt)) return fail_result(__LINE__, 3904, r);
            // The cell takes the declared integral type rather than a fixed integer type, since
            // CCT_INT stands for all of them.
            set_cell(cell, rvbt, INIT, MTXID_BAD, static_cast<intptr_t>(word32(r->value)));
            return cell;
        case CCT_FLOAT:
            if (rvbt != BT_FLOAT) return fail_result(__LINE__, 3904, r);
            set_cell(cell, BT_FLOAT, INIT, MTXID_BAD, static_cast<intptr_t>(word32(r->value)));
            return cell;
        case CCT_STRING: {
            if (rvbt != BT_STRING) return fail_result(__LINE__, 3904, r);
            dstr* s = dstr_create_carved(r->mtx, reinterpret_cast<const char*>(r->value), 0);
            if (s == nullptr) return nullptr;
            set_cell(cell, BT_STRING, INIT | ABSP, r->mtx, reinterpret_cast<intptr_t>(s));
            return cell;
        }
        case CCT_BINARY: {
            if (rvbt != BT_BINARY) return fail_result(__LINE__, 3904, r);
            const bnry* b = reinterpret_cast<const bnry*>(r->value);
            // Copied into the call's context, so the cell does not depend on how long the
            // binding's own binary lives.
            bnry* copy = bnry_create(r->mtx, bnry_data(b), bnry_length(b));
            if (copy == nullptr) return nullptr;
            set_cell(cell, BT_BINARY, INIT | ABSP, r->mtx, reinterpret_cast<intptr_t>(copy));
            return cell;
        }
        case CCT_INT_ARRAY: {
            // Plain BT_ARRAY says nothing about the elements, so the result code decides: integers
            // here, and floats, strings or binaries in the cases below. With the array bit set,
            // the declared element type has to agree.
            int et = 0;
            if (rvbt == BT_ARRAY)
                et = BT_INTEGER;
            else if (ccmode_is_array(rvbt))
                et = ccmode_basetype(rvbt);
            if (!is_integral(et)) return fail_result(__LINE__, 3904, r);
            if (!dval_make_array(r->mtx, reinterpret_cast<const int32_t*>(r->value), et, cell)) return nullptr;
            return cell;
        }
        case CCT_FLOAT_ARRAY:
            if (!(rvbt == BT_ARRAY || (ccmode_is_array(rvbt) && ccmode_basetype(rvbt) == BT_FLOAT)))
                return fail_result(__LINE__, 3904, r);
            if (!dval_make_array(r->mtx, reinterpret_cast<const int32_t*>(r->value), BT_FLOAT, cell)) return nullptr;
            return cell;
        case CCT_STRING_ARRAY:
            if (!(rvbt == BT_ARRAY || (ccmode_is_array(rvbt) && ccmode_basetype(rvbt) == BT_STRING)))
                return fail_result(__LINE__, 3904, r);
            if (!dval_make_string_array(r->mtx, reinterpret_cast<const char* const*>(r->value), cell)) return nullptr;
            return cell;
        case CCT_BINARY_ARRAY:
            if (!(rvbt == BT_ARRAY || (ccmode_is_array(rvbt) && ccmode_basetype(rvbt) == BT_BINARY)))
                return fail_result(__LINE__, 3904, r);
            if (!make_binary_array(r->mtx, reinterpret_cast<const intptr_t*>(r->value), cell)) return nullptr;
            return cell;
        default:
            // Code 11 and unused codes are no result a builtin may give.
            return fail_result(__LINE__, 3904, r);
    }
}

// Binds the link on first use and makes the call. A failed lookup leaves the link unlinked, so the
// next call searches again; once linked, the names passed in are ignored.
int ccall_resolve(xcon* x, link_rec* link, const char* mname, const char* fname) {
    VRK_NONNIL_AT(kSrc, x);
    VRK_NONNIL_AT(kSrc, link);
    VRK_NONNIL_AT(kSrc, exec_xcon_pc(x));
    VRK_ASSERT_TEXT_AT(kSrc, mname != nullptr || link->linked, "!nil(mname) || link_is_linked(link)");
    if (!link->linked) {
        VRK_ASSERT_TEXT_AT(kSrc, fname != nullptr, "!nil(fname)");
        // For example, "tavio" and "Tavio_fgetpassword" give the key "tavio:Tavio_fgetpassword".
        std::string key = std::string(mname) + ":" + fname;
        const builtin_entry* row = ccall_find(key.c_str());
        if (row == nullptr) return fail(1, __LINE__, 3902, key.c_str());
        link->linked = 1;
        link->cfunc = reinterpret_cast<intptr_t>(row->binding);
        // The name pointers are kept, not copied, so both texts must live as long as the link.
        link->mname = mname;
        link->fname = fname;
    }
    return ccall_call(x, link, nullptr);
}

// Runs a linked builtin for the instruction at x->pc. With a given text the last argument is not
// on the stack, so the instruction must then count at least one argument. On success the arguments
// are gone and a wanted value is on top; a failure before the pop leaves the arguments where they
// were.
int ccall_call(xcon* x, link_rec* link, ccall_given_text* given) {
    const char* last_text = given != nullptr ? given->text : nullptr;
    const inst* in = x->pc;
    const int rvbt = inst_low_byte(in);
    const int argc = inst_count_of(in);
    const bool procedure = inst_family_of(in) == OPC_PCCALL;
    const char* mname = link->mname;
    const auto binding = reinterpret_cast<ccall_binding>(link->cfunc);
    VRK_ASSERT_TEXT_AT(kSrc, binding != nullptr, "!nil(cfunc)");
    const char* fname = link->fname;

    if (argc > kMaxArgs) return fail(1, __LINE__, 3905);

    xstk* stk = x->stack;
    // The arguments on the stack: all of them, or all but the last when it is given as a text.
    const int on_stack = last_text != nullptr ? argc - 1 : argc;
    // Only cells above the floor belong to this call: with 7 cells used, a floor of 5 and 3
    // arguments, 3 exceeds 2 and the call fails with 4301.
    const int used = xstk_used(stk);
    // The count comes from the instruction: a stack holding fewer cells fails the call.
    if (on_stack > used - exec_stack_floor(x))
        return fail(2, __LINE__, 4301, "value stack holds fewer cells than the builtin call's arguments");

    // Converted arguments and the result's storage are both taken from this context.
    const MTXID mtx = x->mtx != MTXID_BAD ? x->mtx : exec_xcon_mtx(x);
    if (mtx == MTXID_BAD) return 0;

    const bool traced = !exec_calls_untraced() && exec_call_traced(mname, fname) && !ccall_never_traced(fname);
    // Written before the arguments are converted, so a call that fails later has an enter line but
    // no exit line.
    if (traced) exec_trace_ccall_enter(x, kTraceModule, fname, argc);

    // Filled for the argc arguments only: a binding reads no further.
    int types[kMaxArgs];
    intptr_t values[kMaxArgs];
    dval* cells[kMaxArgs];
    dval* stack_cells = xstk_cells(stk);
    for (int i = 0; i < on_stack; ++i) {
        // The first argument lies deepest: with 7 cells used and 3 arguments on the stack, they
        // are cells 4, 5 and 6.
        const int index = used - on_stack + i;
        dval* cell = stack_cells + index;
        if (dval_raw_basetype(cell) == BT_POINTER && !dval_is_generic(cell)) {
            // A local passed by reference, the common pointer, is followed here; exec_deref takes
            // the others and reports one that leads nowhere.
            const int64_t target = dval_has_relp(cell) ? int64_t{index} + dval_get_ival(cell) : -1;
            // A relative pointer counts from its own cell: at index 6 with value -4 it leads to
            // cell 2. A target outside the used cells is left to exec_deref. The sum is formed in
            // 64 bits so that it cannot wrap before the range check.
            cell = target >= 0 && target < used ? stack_cells + target : exec_deref(x, cell);
            if (cell == nullptr) return 0;
        }
        cells[i] = cell;
        if (!dval_has_init(cell)) return fail(2, __LINE__, 3907);
        // Integers and strings, the common arguments, are converted here; the rest by the converter.
        const uint32_t tag = cell->tag;
        const int bt = static_cast<int>(tag >> DVAL_BT_SHIFT);
        // These two branches must give the same codes and words as ccall_convert_args, since a
        // binding cannot tell which path converted its argument.
        if ((tag & DVAL_TAG_GENERIC) == 0 && is_integral(bt)) {
            types[i] = CCT_INT;
            values[i] = static_cast<intptr_t>(dval_get_ival(cell));
        } else if ((tag & DVAL_TAG_GENERIC) == 0 && bt == BT_STRING) {
            const dstr* s = static_cast<const dstr*>(dval_get_ptr(cell));
            types[i] = CCT_STRING;
            values[i] = reinterpret_cast<intptr_t>(s != nullptr ? dstr_text(s) : "");
        } else if (!ccall_convert_args(mtx, cell, &types[i], &values[i])) {
            if (types[i] == CCT_NONE) return fail(1, __LINE__, 3901, fname);
            return 0;
        }
    }
    if (last_text != nullptr) {
        types[argc - 1] = CCT_STRING;
        values[argc - 1] = reinterpret_cast<intptr_t>(last_text);
        // The null cell is the mark by which ccall_text_arg_set knows that this argument came as a
        // text and has to be written back through the given record.
        cells[argc - 1] = nullptr;
    }

    // Starts as "no result", so a binding that sets nothing is caught when a value is wanted.
    ccall_result result{nullptr, CCT_NONE, 0, mtx};
    const call_cells frame{cells, argc, g_call, given};
    g_call = &frame;
    const int bound = binding(&result, argc, types, values);
    // Restored before the outcome is looked at: an early return must not leave g_call pointing at
    // this dead frame.
    g_call = frame.outer;
    if (!bound) return 0;

    if (ccall_abort_requested) {
        ccall_abort_requested = 0;
        return fail(0, __LINE__, 3906);
    }

    // A procedure call drops whatever the binding returned, even if the instruction names a result
    // type; the result is then not checked either.
    const bool want_value = rvbt != BT_VOID && !procedure;
    dval* cell = nullptr;
    if (want_value) {
        // Converted while the arguments are still on the stack, because the result may point into
        // one of them, as when a builtin returns its own text argument.
        cell = ccall_convert_result(&result, rvbt);
        if (cell == nullptr) return 0;
    }
    // Only the cells really on the stack are popped; a last argument given as a text was never
    // pushed.
    if (on_stack > 0 && !exec_pop(stk, on_stack)) return 0;
    if (want_value && !xstk_push_one(stk, cell)) return 0;

    if (traced) {
        // The return line is ended by the result part, unless the result is hidden.
        const bool hidden = ccall_result_hidden(mname, fname) != 0;
        exec_trace_ccall_exit(x, kTraceModule, fname, hidden ? 0 : 1);
        if (!hidden) exec_trace_ccall_result(x, kTraceModule, want_value ? 1 : 0);
    }
    return 1;
}

namespace testhooks {
// Forgets the tables without freeing them, since they are borrowed, and drops the result cell
// without releasing storage it refers to.
void ccall_reset() {
    g_tables = nullptr;
    g_searches = 0;
    g_result_cell = dval{};
    ccall_abort_requested = 0;
    omgr_set_builtin_lookup(nullptr);
}
long ccall_search_count() { return g_searches; }
}  // namespace testhooks
