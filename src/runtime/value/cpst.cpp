/*
 * Handles record values: a run of cells whose first is an integer count that includes itself,
 * followed by the members. The body is either a block of its own (ABSP) or starts right after the
 * header cell (RELP), so nested records lie flat inside the outer body. Walks over members step
 * across nested bodies with cpst_next, while copying and freeing visit the cells one by one. The
 * text form is "p", the number of cells after the count, then the members, and the reader rebuilds
 * the same flat layout. cpst_register_slots hands these operations to the value dispatchers.
 */
#include "runtime/value/cpst.h"

#include <charconv>
#include <cstring>
#include <string>

#include "platform/vrk_assert.h"
#include "runtime/value/dary.h"
#include "runtime/value/dstr.h"
#include "runtime/value/dval_text.h"
#include "runtime/value/exec_hooks.h"
#include "runtime/value/tabl.h"
#include "runtime/value/value_slots.h"

namespace {

const char kSrc[] = "src/tav/cpst";

// A record header laid inline: the body starts at the next cell.
bool is_inline_header(const dval* d) {
    // RELP is what tells it from a record whose body is a separate block; after such a header the
    // next member is simply the next cell.
    return !dval_is_generic(d) && dval_raw_basetype(d) == BT_COMP && dval_has_relp(d);
}

// Member types whose payload is an object of its own.
bool owns_object(const dval* d) {
    // A generic cell is included whatever type it holds, so cpst_copy leaves it to dval_copy.
    if (dval_is_generic(d)) return true;
    int bt = dval_raw_basetype(d);
    return bt == BT_STRING || bt == BT_ARRAY || bt == BT_TABLE || bt == BT_BINARY;
}

const char* fail(int line) {
    dval_push_error(2, kSrc, line, 4902);
    return nullptr;
}

// A collector with a value is written "e" and its number.
bool starts_with_e(const dval* m) {
    return !dval_is_generic(m) && dval_raw_basetype(m) == BT_COLLECTOR && dval_has_init(m);
}

// Whether the text of the value ends with a float number without an exponent part.
bool ends_in_bare_float(const dval* v) {
    // Each round goes one level down, into the last part of the value, and the guard ends the
    // descent with false after a fixed number of levels.
    for (int guard = 0; guard < DVAL_TEXT_MAX_DEPTH * 4; ++guard) {
        int bt = dval_raw_basetype(v);
        if (bt == BT_FLOAT) {
            if (!dval_has_init(v)) return false;
            // An "e" or "E" means the number has its exponent already, and an "n" rules it out
            // too. "1.5" gives true, "1e+20" false.
            return dval_float_text(dval_get_fval(v)).find_first_of("eEn") == std::string::npos;
        }
        if (dval_is_generic(v) && !dval_has_init(v)) return false;
        if (bt == BT_ARRAY) {
            // An array without value or without elements is followed through its element
            // prototype, a table through its value cell or value prototype.
            if (!dval_has_init(v)) {
                v = dary_get_proto(v);
            } else {
                int n = dary_count(v);
                v = n > 0 ? dary_elem(const_cast<dval*>(v), n - 1, 0) : dary_get_proto(v);
            }
        } else if (bt == BT_TABLE) {
            if (!dval_has_init(v)) {
                v = tabl_value_proto(v);
            } else {
                const tabl* t = static_cast<const tabl*>(dval_get_ptr(v));
                v = &t->values;
            }
        } else if (bt == BT_COMP && dval_has_init(v)) {
            const dval* body = cpst_body(v);
            int n = dval_get_ival(body);
            const dval* last = nullptr;
            // The last member can only be found by walking forward, because the cells do not show
            // from behind where a nested record begins.
            for (const dval* m = body + 1; m < body + n; m = cpst_next(m)) last = m;
            // An empty record ends with its count, not with a float.
            if (!last) return false;
            v = last;
        } else {
            return false;
        }
        if (!v) return false;
    }
    return false;
}

bool write(dval_text_out* out, const dval* cell, int deep) {
    const dval* body = cpst_body(cell);
    int n = dval_get_ival(body);
    VRK_ASSERT_TEXT_AT(kSrc, n > 0 && n < CPST_MAX_TEXT_BODY + 1, "bsize < 9999");
    // Holds the "p" and at most 20 characters of number.
    char* w = out->room(24);
    if (!w) return false;
    *w++ = 'p';
    // The number leaves out the count cell but includes the cells of nested records. An integer
    // followed by a nested record of two plain members takes 1 + 1 + 1 + 1 + 2 = 6 cells and is
    // written with "p5".
    w = std::to_chars(w, w + 20, (long)n - 1).ptr;
    out->done(w);
    const dval* end = body + n;
    const dval* prev = nullptr;
    for (const dval* m = body + 1; m < end; prev = m, m = cpst_next(m)) {
        // "k1.5" followed by "e7" would read back as the float 1.5e7: an explicit exponent ends the
        // number where it ends (and reads the same everywhere).
        if (prev && dval_text_float_joint(prev, m) && !out->put("e0", 2)) return false;
        if (!dval_text_put(out, m, deep)) return false;
    }
    return true;
}

// Reads the body of a record at p (after the type byte) into `body`, which has room for `room`
// cells. Returns the position after the record.
const char* read_body(MTXID mtx, const char* p, const char* end, dval* body, int room, int deep, int depth) {
    if (depth >= DVAL_TEXT_MAX_DEPTH) return fail(__LINE__);
    int64_t cells;
    p = dval_text_count(p, end, CPST_MAX_TEXT_BODY, &cells);
    // The room check matters for a nested record, whose body must fit into what is left of the
    // outer one.
    if (!p || cells + 1 > CPST_MAX_TEXT_BODY || cells + 1 > room) return fail(__LINE__);
    int n = (int)cells + 1;
    dval_set(body, BT_INTEGER, INIT, MTXID_BAD, n);
    int pos = 1;
    while (pos < n) {
        if (p >= end) return fail(__LINE__);
        // The type byte is only looked at here; both readers below start from it themselves.
        dval* m = body + pos;
        if (dutl_lblc2bt((unsigned char)*p) == BT_COMP) {
            // The room is what remains after this header, so a nested count cannot write past the
            // outer body. In a body of 6 with the header at position 2 the room is 3, and a nested
            // "p2" fills it exactly.
            p = cpst_from_ascii_inline(mtx, p, end, m, n - pos - 1, deep, depth + 1);
            if (!p) return nullptr;
            // Skips the header and the nested body, whose size can be read because the inline
            // reader has set the header by now. In that example the position goes from 2 to 2 + 1
            // + 3 = 6, the end.
            pos += 1 + cpst_size(m);
        } else {
            *m = dval{};
            p = dval_text_read(mtx, p, end, m, deep, depth + 1);
            if (!p) return nullptr;
            ++pos;
        }
    }
    return p;
}

}  // namespace

// Finds the body for both layouts. The relative distance is counted in cells from the header
// itself, so it stays right when header and body are moved together. A cell without value stops at
// the assertion, so callers that may meet one test for a value first.
dval* cpst_body(const dval* cell) {
    VRK_NONNIL_AT(kSrc, cell);
    VRK_ASSERT_TEXT_AT(kSrc, dval_get_gnrcbt(cell) == BT_COMP, "dval_get_gnrcbt(dval) == BT_COMP");
    VRK_ASSERT_TEXT_AT(kSrc, dval_has_init(cell), "is_init(dval)");
    dval* body;
    if (dval_has_relp(cell)) body = const_cast<dval*>(cell) + dval_get_ival(cell);
    else body = static_cast<dval*>(dval_get_ptr(cell));
    VRK_NONNIL_AT(kSrc, body);
    VRK_ASSERT_TEXT_AT(kSrc, dval_get_basetype(body) == BT_INTEGER, "dval_get_basetype(body) == BT_INTEGER");
    return body;
}

// Includes the count cell: three plain members give 4.
int cpst_size(const dval* cell) { return dval_get_ival(cpst_body(cell)); }

// Does not know where the body ends, so the caller compares the result with body + size. A nested
// record whose count is 3 is passed with 1 + 3 cells.
const dval* cpst_next(const dval* member) {
    VRK_NONNIL_AT(kSrc, member);
    if (!is_inline_header(member)) return member + 1;
    VRK_ASSERT_TEXT_AT(kSrc, dval_get_ival(member) == 1, "dval_get_ival(dval) == 1");
    return member + 1 + dval_get_ival(member + 1);
}

dval* cpst_next(dval* member) { return const_cast<dval*>(cpst_next(static_cast<const dval*>(member))); }

// Copies into a new block when body is null, otherwise into the cells given; a body at dst + 1
// makes an inline record. When body is already the source's body, only the header is written.
int cpst_copy(MTXID mtx, const dval* src, dval* dst, dval* body) {
    VRK_NONNIL_AT(kSrc, src);
    VRK_NONNIL_AT(kSrc, dst);
    const dval* from = cpst_body(src);
    int n = dval_get_ival(from);
    VRK_ASSERT_TEXT_AT(kSrc, n > 0 && n < CPST_MAX_BODY, "size > 0 && size < 9999");
    bool inline_body = body && body == dst + 1;
    if (body != from) {
        if (!body) {
            body = static_cast<dval*>(mtx_alloc(mtx, sizeof(dval) * (size_t)n));
            if (!body) return 0;
        }
        // First copies all the cells bit by bit, then replaces the payloads. Nested headers need
        // no correction, since their distance is relative.
        std::memmove(static_cast<void*>(body), from, sizeof(dval) * (size_t)n);
        for (int i = 1; i < n; ++i) {
            dval* d = body + i;
            // After the bitwise copy both records point at the same objects, so each such member
            // gets one of its own from the source cell. If that fails, the cells further on still
            // hold the source's pointers, and the unfinished body must not go to cpst_free.
            if (owns_object(d)) {
                if (!dval_copy(mtx, from + i, d)) return 0;
            } else if (dval_raw_basetype(d) == BT_COMP) {
                VRK_ASSERT_TEXT_AT(kSrc, !dval_has_absp(d), "!is_absp(tmpdval)");
                d->owner = mtx;
            }
        }
    }
    // The filler bits belong to the destination cell, so they are taken out before dval_set and
    // put back after it.
    uint32_t filler = dst->tag & DVAL_TAG_FILLER;
    if (inline_body) {
        dval_set(dst, BT_COMP, INIT | RELP, mtx, 1);
    } else {
        dval_set(dst, BT_COMP, INIT | ABSP, mtx, 0);
        dval_set_ptr(dst, body);
    }
    dst->tag |= filler;
    return 1;
}

void cpst_invalidate(const dval* cell) {
    VRK_NONNIL_AT(kSrc, cell);
    // Without someone watching there is nothing to report and the walk is skipped.
    if (!dval_has_init(cell) || !exec_watching()) return;
    dval* body = cpst_body(cell);
    int n = dval_get_ival(body);
    // The second address is the last cell itself, not one past it. The loop below then passes on
    // each member cell for the storage it refers to.
    exec_invalidate_pointers(body, body + n - 1);
    for (int i = 1; i < n; ++i) dval_relocate_hook(body + i);
}

// With free_body 0 the members are released but the cells stay, so that cpst_assign_dval can fill
// them again.
int cpst_free(dval* cell, int free_body) {
    VRK_NONNIL_AT(kSrc, cell);
    if (!dval_has_init(cell)) return 1;
    dval* body = cpst_body(cell);
    int n = dval_get_ival(body);
    VRK_ASSERT_TEXT_AT(kSrc, n > 0 && n < CPST_MAX_BODY, "size > 0 && size < 9999");
    // Has to come before the members are freed, because it still reads them.
    cpst_invalidate(cell);
    for (int i = 1; i < n; ++i) {
        dval* m = body + i;
        // The loop is flat: a nested inline header has no ABSP and is passed over, and its members
        // come up as later cells, so each is freed once.
        if (dval_has_absp(m) && dval_has_init(m)) dval_free(m);
    }
    // An inline body is part of the surrounding cells and cannot be freed alone; its header keeps
    // INIT.
    if (free_body && dval_has_absp(cell)) {
        mtx_free(cell->owner, body);
        dval_clear_flags(cell, INIT);
        dval_set_ptr(cell, nullptr);
    }
    return 1;
}

int cpst_assign_dval(dval* dst, dval* src, int copy) {
    (void)copy;  // records are always copied
    VRK_NONNIL_AT(kSrc, dst);
    VRK_NONNIL_AT(kSrc, src);
    if (dst == src) return 1;
    if (!dval_has_init(src)) {
        dval_internal_error(kSrc, __LINE__, "assignment from a record without value");
        return 0;
    }
    dval* from = cpst_body(src);
    // Two headers may share one body. It already holds the value, and freeing the old members
    // would destroy the source.
    if (dval_has_init(dst) && cpst_body(dst) == from) return 1;
    MTXID owner = dst->owner;
    if (owner == MTXID_BAD) {
        dval_internal_error(kSrc, __LINE__, "record cell without context");
        return 0;
    }
    // The copy is made aside first: the source may live inside the destination (a member, or
    // a generic member's record), and freeing the destination's members would free it.
    dval fresh{};
    if (!cpst_copy(owner, src, &fresh, nullptr)) return 0;
    dval* nb = static_cast<dval*>(dval_get_ptr(&fresh));
    int n = dval_get_ival(nb);
    // With equal sizes the body stays at its address, which also makes this the way to assign to
    // an inline record. The new members pass to the old cells by plain copy, so afterwards only
    // the block nb is freed, not its members.
    if (dval_has_init(dst) && cpst_size(dst) == n) {
        dval* body = cpst_body(dst);
        cpst_free(dst, 0);
        std::memcpy(static_cast<void*>(body), nb, sizeof(dval) * (size_t)n);
        mtx_free(owner, nb);
        return 1;
    }
    if (dval_has_relp(dst)) {
        // An inline body cannot change its size (the cells after it belong to others).
        cpst_free(&fresh, 1);
        dval_internal_error(kSrc, __LINE__, "assignment of a record of another size");
        return 0;
    }
    // Only a record with a body of its own, or one without value, gets here: it gives up the old
    // body and takes over the new one. Going from 4 cells to 6 ends this way.
    if (dval_has_init(dst)) cpst_free(dst, 1);
    uint32_t filler = dst->tag & DVAL_TAG_FILLER;
    *dst = fresh;
    dst->tag |= filler;
    return 1;
}

dval* cpst_cast_check(MTXID mtx, dval* src, const dval* target, int copy) {
    VRK_NONNIL_AT(kSrc, src);
    VRK_NONNIL_AT(kSrc, target);
    const dval* a = cpst_body(src);
    const dval* b = cpst_body(target);
    int n = dval_get_ival(a);
    if (n != dval_get_ival(b)) {
        dval_push_error(2, kSrc, __LINE__, 4900);
        return nullptr;
    }
    // Compares the base types of all cells in flat order, so members of nested records are checked
    // without recursion.
    for (int i = 0; i < n; ++i) {
        if (dval_get_basetype(a + i) != dval_get_basetype(b + i)) {
            dval_push_error(2, kSrc, __LINE__, 4901);
            return nullptr;
        }
    }
    // Without copy the caller gets src itself, not a new value.
    if (!copy) return src;
    dval local{};
    if (!cpst_copy(mtx, src, &local, nullptr)) return nullptr;
    return dval_tmp(&local);
}

// Tells equal (0) from different (2) and gives no order. Both cells must hold a value, as
// cpst_body insists on it.
int cpst_compare(const dval* a, const dval* b) {
    const dval* x = cpst_body(a);
    const dval* y = cpst_body(b);
    int n = dval_get_ival(x);
    if (n != dval_get_ival(y)) return 2;
    const dval* xe = x + n;
    const dval* ye = y + n;
    for (const dval *p = x + 1, *q = y + 1; p < xe && q < ye; p = cpst_next(p), q = cpst_next(q)) {
        // Members of different types are different (and never compared as one type).
        if (dval_get_basetype(p) != dval_get_basetype(q) || dval_compare(p, q) != 0) return 2;
    }
    return 0;
}

int cpst_same_shape(const dval* a, const dval* b) {
    // Two records without value have the same shape; one with and one without do not.
    if (!dval_has_init(a) || !dval_has_init(b)) return dval_has_init(a) == dval_has_init(b);
    const dval* x = cpst_body(a);
    const dval* y = cpst_body(b);
    int n = dval_get_ival(x);
    if (n != dval_get_ival(y)) return 0;
    const dval* xe = x + n;
    const dval* ye = y + n;
    const dval *p = x + 1, *q = y + 1;
    for (; p < xe && q < ye; p = cpst_next(p), q = cpst_next(q)) {
        if (!dval_same_shape(p, q)) return 0;
    }
    // Both walks must reach their ends together for the members to correspond.
    return p == xe && q == ye;
}

int cpst_dump(const dval* cell, int indent, FILE* stream) {
    if (!dval_has_init(cell)) return 1;
    const dval* body = cpst_body(cell);
    int n = dval_get_ival(body);
    dval_dump(body, indent, stream);
    for (const dval* m = body + 1; m < body + n; m = cpst_next(m)) dval_dump_deep(m, indent, stream);
    return 1;
}

int cpst_data_size(const dval* cell) {
    if (!dval_has_init(cell)) return DVAL_NOMINAL_SIZE;
    const dval* body = cpst_body(cell);
    int n = dval_get_ival(body);
    // One nominal size for the header and one for the count cell; the members' payload sizes are
    // added to these.
    int size = DVAL_NOMINAL_SIZE + DVAL_NOMINAL_SIZE;
    for (const dval* m = body + 1; m < body + n; m = cpst_next(m)) size += dval_payload_size(m);
    return size;
}

dstr* cpst_serialize(MTXID mtx, dstr* out, const dval* cell) { return dval_text_write_with(mtx, out, write, cell, 0); }
dstr* cpst_serialize_deep(MTXID mtx, dstr* out, const dval* cell) { return dval_text_write_with(mtx, out, write, cell, 1); }

const char* cpst_from_ascii(MTXID mtx, const char* p, const char* end, dval* cell, int deep, int depth) {
    VRK_NONNIL_AT(kSrc, cell);
    // The count is read twice (here for the size, in read_body for the cells): the body is
    // allocated once at its size.
    int64_t cells;
    // p stands on the type byte, so the count begins one character later.
    const char* q = dval_text_count(p + 1, end, CPST_MAX_TEXT_BODY, &cells);
    if (!q || cells + 1 > CPST_MAX_TEXT_BODY) return fail(__LINE__);
    int n = (int)cells + 1;
    // Each body cell takes at least one character (the count cell its first digit): a body the
    // text cannot hold is refused before it is allocated, and it counts against the cells of the
    // whole read like an array's.
    if (n > end - p || !dval_text_claim_cells(n)) return fail(__LINE__);
    dval* body = static_cast<dval*>(mtx_alloc(mtx, sizeof(dval) * (size_t)n));
    if (!body) return nullptr;
    // Gives the cells a known state before reading, as read_body resets plain members but not the
    // headers of nested records.
    std::memset(static_cast<void*>(body), 0, sizeof(dval) * (size_t)n);
    q = read_body(mtx, p + 1, end, body, n, deep, depth);
    if (!q) return nullptr;
    // The cell is written only after the whole body was read, so a failed read leaves it as it
    // was.
    dval_set(cell, BT_COMP, INIT | ABSP, mtx, 0);
    dval_set_ptr(cell, body);
    return q;
}

const char* cpst_from_ascii_inline(MTXID mtx, const char* p, const char* end, dval* cell, int room, int deep,
                                   int depth) {
    VRK_NONNIL_AT(kSrc, cell);
    if (p >= end || dutl_lblc2bt((unsigned char)*p) != BT_COMP) return fail(__LINE__);
    if (room < 1) return fail(__LINE__);
    // The body goes into the cells right after the header, and room says how many of them the
    // caller owns there.
    const char* q = read_body(mtx, p + 1, end, cell + 1, room, deep, depth);
    if (!q) return nullptr;
    dval_set(cell, BT_COMP, INIT | RELP, mtx, 1);
    return q;
}

int dval_text_float_joint(const dval* before, const dval* after) {
    return starts_with_e(after) && ends_in_bare_float(before);
}

namespace {
// The record slots of the value dispatchers.
int free_slot(dval* cell) { return cpst_free(cell, 1); }
int move_slot(MTXID mtx, dval* src, dval* dst) {
    if (!dval_has_init(src)) {
        *dst = *src;
        return 1;
    }
    // Copies first, then frees the source and writes dst last. A failed copy therefore leaves both
    // cells unchanged, and src and dst may be the same cell.
    dval local{};
    if (!cpst_copy(mtx, src, &local, nullptr)) return 0;
    cpst_free(src, 1);
    *dst = local;
    return 1;
}
int type_text(const dval* cell, std::string* out) {
    // Without value there is no body to describe, so nothing is appended; an empty record gives
    // "()".
    if (!dval_has_init(cell)) return 1;
    const dval* body = cpst_body(cell);
    int n = dval_get_ival(body);
    out->push_back('(');
    for (const dval* m = body + 1; m < body + n; m = cpst_next(m)) {
        if (m != body + 1) out->push_back(',');
        dval_type_text_append(m, 0, out);
    }
    out->push_back(')');
    return 1;
}
const char* deserialize_slot(MTXID mtx, const char* p, const char* end, dval* cell, int deep, int depth) {
    return cpst_from_ascii(mtx, p, end, cell, deep, depth);
}
void storage_gone(const dval* cell) { cpst_invalidate(cell); }
}  // namespace

void cpst_register_slots() {
    dval_container_slots s{};
    s.compare = cpst_compare;
    s.copy = [](MTXID mtx, const dval* src, dval* dst) {
        // cpst_copy needs a body, so a cell without value is copied as it stands and only its
        // owner changes.
        if (!dval_has_init(src)) {
            *dst = *src;
            dst->owner = mtx;
            return 1;
        }
        return cpst_copy(mtx, src, dst, nullptr);
    };
    s.assign = cpst_assign_dval;
    s.move = move_slot;
    s.free = free_slot;
    s.payload_size = cpst_data_size;
    s.dump = cpst_dump;
    s.same_shape = cpst_same_shape;
    s.type_text = type_text;
    s.serialize = write;
    s.deserialize = deserialize_slot;
    s.from_record = cpst_cast_check;
    s.storage_gone = storage_gone;
    dval_set_container_slots(BT_COMP, &s);
}
