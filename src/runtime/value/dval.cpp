/*
 * Implements the tagged value cell: making, copying, moving, freeing, comparing, converting and
 * printing it. Dispatchers choose by base type, handling scalars here, sending strings, binaries
 * and generics to their modules and arrays, tables and records through a slot table those modules
 * register. A cell holds a tag, an owning context and a payload, so a plain cell copy shares
 * storage while dval_copy duplicates it. Temporaries, the static cell, the conversion result and
 * two text buffers are shared by the whole module, and a later call reuses them. Array prototypes
 * are interned by their text and kept.
 */
#include "runtime/value/dval.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <ctime>
#include <limits>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/vrk_assert.h"
#include "runtime/dtparse.h"
#include "runtime/emi.h"
#include "runtime/estack.h"
#include "runtime/value/bnry.h"
#include "runtime/value/dary.h"
#include "runtime/value/decl.h"
#include "runtime/value/dstr.h"
#include "runtime/value/dval_text.h"
#include "runtime/value/exec_hooks.h"
#include "runtime/value/gnrc.h"
#include "runtime/value/value_slots.h"

namespace {

const char kSrc[] = "src/tav/dutl";
const char kCellSrc[] = "src/tav.obj/dval";

// ---------------------------------------------------------------------------------------------
// Container slots: failing defaults until the array, table and record modules fill them.
// ---------------------------------------------------------------------------------------------
const char* container_name(int bt) {
    return bt == BT_ARRAY ? "array" : bt == BT_TABLE ? "table" : "record";
}

// Indexed by slot_index: array, table, record. The entries are held by value, so a registering
// module need not keep its own table alive.
dval_container_slots g_slots[3];

int slot_index(int bt) {
    switch (bt) {
        case BT_ARRAY: return 0;
        case BT_TABLE: return 1;
        case BT_COMP: return 2;
        default: return -1;
    }
}

void missing(int bt, const char* op) {
    std::string what = std::string("no ") + container_name(bt) + " support for " + op;
    dval_internal_error(kSrc, __LINE__, what.c_str());
}

// The container modules fill their slots on the first use of any slot (an explicit call: nothing
// in a static library may rely on initialisers of objects that nobody references).
bool g_containers_ready = false;
// Registration comes back through dval_set_container_slots, which calls this again; with the flag
// still false that would recurse without end.
void ensure_containers() {
    if (g_containers_ready) return;
    g_containers_ready = true;  // first: registering sets slots through this module
    dval_containers_register();
}

// Null for a type that is not a container. Callers that pass an arbitrary type have to test for
// it.
const dval_container_slots* slots_of(int bt) {
    ensure_containers();
    int i = slot_index(bt);
    return i < 0 ? nullptr : &g_slots[i];
}

// One slot of a container type; none, with the internal error reported, while it is not filled.
template <class F>
F container_op(int bt, F dval_container_slots::*slot, const char* op) {
    F f = slots_of(bt)->*slot;
    if (!f) missing(bt, op);
    return f;
}

// ---------------------------------------------------------------------------------------------
// Temporaries, static cells, registry
// ---------------------------------------------------------------------------------------------
dval g_tmps[MAX_TMP_DVALS];
dval g_static_cell;
dval g_result_cell;
char g_flags_buf[32];
std::string g_type_text;

// The cells are a separate allocation in g_proto_mtx, so pointers given to callers stay valid
// while the vector grows.
struct proto_entry {
    std::string text;
    dval* cells;
};
std::vector<proto_entry> g_protos;
// Text -> entry index: every array copy interns its prototype, so the search must not be linear.
std::unordered_map<std::string, size_t> g_proto_index;
MTXID g_proto_mtx = MTXID_BAD;

dval* tmp_take() {
    // The counter is visible outside this module, so a negative value is refused along with a full
    // pool.
    if (dval_nexttmp >= MAX_TMP_DVALS || dval_nexttmp < 0) {
        // Ten per instruction is the bound; refuse rather than overrun the pool.
        dval_internal_error(kCellSrc, __LINE__, "dval_nexttmp < MAX_TMP_DVALS");
        return nullptr;
    }
    dval* t = &g_tmps[dval_nexttmp++];
    *t = dval{};
    return t;
}

// Generic is a mark on the tag, not a stored type number: a new generic cell is written as void
// with the mark set. The raw base type then tells what is held, while dval_get_basetype reports
// generic.
uint32_t make_tag(int bt, uint32_t flags) {
    uint32_t tag = (flags & DVAL_FLAG_FIELD) << DVAL_FLAG_SHIFT;
    if (bt == BT_GENERIC) tag |= ((uint32_t)BT_VOID << DVAL_BT_SHIFT) | DVAL_TAG_GENERIC;
    else tag |= (uint32_t)(bt & 0xff) << DVAL_BT_SHIFT;
    return tag;
}

// Rewrites the whole cell, including spare tag bits. Types whose payload is a pointer keep its
// full width; the others, generic among them, store a 32-bit word.
void fill(dval* d, int bt, uint32_t flags, MTXID owner, intptr_t payload) {
    d->tag = make_tag(bt, flags);
    d->owner = owner;
    if (bt == BT_STRING || bt == BT_ARRAY || bt == BT_TABLE || bt == BT_COMP || bt == BT_BINARY ||
        bt == BT_POINTER)
        d->payload.ip = payload;
    else
        dval_set_word(d, (uint32_t)payload);  // 32-bit payloads: the whole union is written
}

// Each byte is widened to unsigned before shifting, so a first byte of 0x80 or more does not shift
// into a sign bit. Bytes 01 02 03 04 read as 0x01020304 on a machine of either byte order.
uint32_t be32(const unsigned char* p) {
    return ((uint32_t)p[0] << 24) | ((uint32_t)p[1] << 16) | ((uint32_t)p[2] << 8) | (uint32_t)p[3];
}
void put_be32(unsigned char* p, uint32_t v) {
    p[0] = (unsigned char)(v >> 24);
    p[1] = (unsigned char)(v >> 16);
    p[2] = (unsigned char)(v >> 8);
    p[3] = (unsigned char)v;
}

// decl_bt_name asserts its range, and this is used where a damaged or foreign tag must still be
// printable.
const char* bt_name_safe(int bt) { return (bt >= 0 && bt <= BT_LAST) ? decl_bt_name(bt) : "*bad*"; }

// Text and length of a string cell that has a value (a moved-from cell reads as empty).
const dstr* str_of(const dval* d) { return static_cast<const dstr*>(dval_get_ptr(d)); }
const bnry* bin_of(const dval* d) { return static_cast<const bnry*>(dval_get_ptr(d)); }

}  // namespace

int dval_nexttmp = 0;

// ---------------------------------------------------------------------------------------------
// Errors
// ---------------------------------------------------------------------------------------------
void dval_push_error(int severity, const char* src, int line, int id) {
    estack_push(severity, src, line, 0, id, nullptr);
}

void dval_internal_error(const char* src, int line, const char* what) {
    std::string text = std::string(src) + "(" + std::to_string(line) + "): " + what;
    emi_internal(text.c_str());
}

const dval_container_slots* dval_container_slots_of(int bt) { return slots_of(bt); }

// A null table restores the failing defaults. Registration runs first, so that it cannot later
// overwrite what is set here.
void dval_set_container_slots(int bt, const dval_container_slots* slots) {
    ensure_containers();
    int i = slot_index(bt);
    VRK_ASSERT_AT(kSrc, i >= 0);
    g_slots[i] = slots ? *slots : dval_container_slots{};
}

// ---------------------------------------------------------------------------------------------
// Stored form
// ---------------------------------------------------------------------------------------------
void dval_to_stored(const dval* cell, unsigned char out[DVAL_STORED_SIZE]) {
    put_be32(out, cell->tag);
    put_be32(out + 4, (uint32_t)cell->owner);
    put_be32(out + 8, (uint32_t)(uint64_t)cell->payload.ip);
}

void dval_from_stored(const unsigned char in[DVAL_STORED_SIZE], dval* cell) {
    cell->tag = be32(in);
    cell->owner = (int32_t)be32(in + 4);
    dval_set_word(cell, be32(in + 8));
}

// Converts n cells lying side by side in both buffers, which the caller must size for n. A count
// of zero or less does nothing, and the result is 1 regardless.
int dval_ntoh(const unsigned char* stored, dval* cells, int n) {
    for (int i = 0; i < n; ++i) dval_from_stored(stored + (size_t)i * DVAL_STORED_SIZE, cells + i);
    return 1;
}

int dval_hton(const dval* cells, unsigned char* stored, int n) {
    for (int i = 0; i < n; ++i) dval_to_stored(cells + i, stored + (size_t)i * DVAL_STORED_SIZE);
    return 1;
}

// ---------------------------------------------------------------------------------------------
// Cell helpers
// ---------------------------------------------------------------------------------------------
dval* dval_create(MTXID mtx, int bt, uint32_t flags, MTXID owner, intptr_t payload) {
    dval* d = static_cast<dval*>(mtx_alloc(mtx, sizeof(dval)));
    if (!d) return nullptr;
    fill(d, bt, flags, owner, payload);
    return d;
}

// Returns the same cell on each call, so a second call changes what an earlier caller still points
// to.
dval* dval_make_static(int bt, uint32_t flags, MTXID owner, intptr_t payload) {
    fill(&g_static_cell, bt, flags, owner, payload);
    return &g_static_cell;
}

// An earlier payload is not freed; release it first if the cell owned one.
int dval_set(dval* cell, int bt, uint32_t flags, MTXID owner, intptr_t payload) {
    VRK_NONNIL_AT(kCellSrc, cell);
    fill(cell, bt, flags, owner, payload);
    return 1;
}

// Copies the cell only, so the temporary shares its payload with the original, and freeing both
// would release the same storage twice. Null when the pool is full.
dval* dval_tmp(const dval* cell) {
    VRK_NONNIL_AT(kCellSrc, cell);
    dval copy = *cell;  // the cell may itself be a temporary
    dval* t = tmp_take();
    if (!t) return nullptr;
    *t = copy;
    return t;
}

// Only rewinds the counter. Payloads of the temporaries are not freed here, and pointers to them
// will see new values as the pool is used again.
void dval_tmp_reset() { dval_nexttmp = 0; }

void dval_copy_cell(const dval* src, dval* dst) {
    VRK_ASSERT_TEXT_AT(kCellSrc, src && dst, "!nil(dval1) && !nil(dval2)");
    *dst = *src;
}

// The ranges may overlap, as when cells shift within one segment. As with a single cell, payloads
// are shared and not duplicated.
void dval_copy_cells(const dval* src, dval* dst, int n) {
    VRK_ASSERT_TEXT_AT(kCellSrc, src && dst, "!nil(dval1) && !nil(dval2)");
    if (n > 0) std::memmove(dst, src, (size_t)n * sizeof(dval));
}

// The four words together take 20 characters, so they fit the buffer. The next call overwrites the
// text, which is why the dump functions copy it into a string first.
const char* dval_flags_str(uint32_t flags) {
    char buf[sizeof g_flags_buf] = "";
    if (flags & INIT) std::strcat(buf, "INIT ");
    if (flags & ABSP) std::strcat(buf, "ABSP ");
    if (flags & RELP) std::strcat(buf, "RELP ");
    if (flags & SINX) std::strcat(buf, "SINX ");
    if (!buf[0]) std::strcpy(buf, "(none)");
    std::memcpy(g_flags_buf, buf, sizeof buf);
    return g_flags_buf;
}

namespace {
long owner_record_field(MTXID owner) {
    // The owner's parent context, when the owner is a live context.
    if (owner == MTXID_BAD || !testhooks::mtx_is_live(owner)) return (long)MTXID_BAD;
    return (long)mtx_parent(owner);
}
}  // namespace

void dval_dump(const dval* cell, int indent, FILE* stream) {
    VRK_NONNIL_AT(kCellSrc, cell);
    std::string flags = dval_flags_str(dval_get_flags(cell));
    std::fprintf(stream, "%*s dval(0x%lx): bt = %s%-8s mtx = %ld (%ld) flags = %s", indent * 2, "",
                 (unsigned long)(uintptr_t)cell, dval_is_generic(cell) ? "generic " : "",
                 bt_name_safe(dval_raw_basetype(cell)), (long)cell->owner, owner_record_field(cell->owner),
                 flags.c_str());
    std::fprintf(stream, " ptrval = 0x%lx\n", (unsigned long)(uint64_t)cell->payload.ip);
}

void dval_dump_segment(int segid, const dval* cells, int n, FILE* stream) {
    std::fprintf(stream, "  Dump of DVAL segment (%d):\n", segid);
    for (int i = 0; i < n; ++i) {
        const dval* c = cells + i;
        std::string flags = dval_flags_str(dval_get_flags(c));
        std::fprintf(stream, "    dval(0x%lx): bt = %s%-8s uval = 0x%lx flags = %s", (unsigned long)(uintptr_t)c,
                     dval_is_generic(c) ? "generic " : "", bt_name_safe(dval_raw_basetype(c)),
                     (unsigned long)(uint32_t)c->owner, flags.c_str());
        std::fprintf(stream, " ptrval = 0x%-8lx\n", (unsigned long)(uint64_t)c->payload.ip);
    }
}

// ---------------------------------------------------------------------------------------------
// Dispatchers
// ---------------------------------------------------------------------------------------------
int dval_compare(const dval* a, const dval* b) {
    VRK_NONNIL_AT(kSrc, a);
    VRK_NONNIL_AT(kSrc, b);
    bool ia = dval_has_init(a), ib = dval_has_init(b);
    if (!ia || !ib) return (!ia && !ib) ? 0 : 2;
    int bt = dval_get_basetype(a);
    switch (bt) {
        case BT_INTEGER: case BT_ENUM: case BT_BSITE: case BT_COLLECTOR: case BT_CONNECTOR: case BT_CV:
        case BT_PROCESSOR: case BT_PRODUCT: case BT_TIME: {
            int32_t x = dval_get_ival(a), y = dval_get_ival(b);
            return x < y ? -1 : x == y ? 0 : 1;
        }
        case BT_BOOLEAN:
            return dval_get_ival(a) == dval_get_ival(b) ? 0 : 2;
        case BT_FLOAT: {
            float x = dval_get_fval(a), y = dval_get_fval(b);
            // Written as a negation so that a NaN on either side ends here with -1 instead of
            // falling through to the later tests.
            if (!(x >= y)) return -1;
            return x == y ? 0 : 1;
        }
        case BT_STRING: {
            const dstr* x = str_of(a);
            const dstr* y = str_of(b);
            size_t lx = x ? x->length - 1 : 0, ly = y ? y->length - 1 : 0;
            // Bytes decide first, over the shorter length; only a tie looks at the lengths. "ab"
            // against "abc" ties on two bytes and gives -1, and "b" against "abc" gives 1.
            int c = std::memcmp(x ? dstr_text(x) : "", y ? dstr_text(y) : "", lx < ly ? lx : ly);
            if (c != 0) return c < 0 ? -1 : 1;
            return lx < ly ? -1 : lx == ly ? 0 : 1;
        }
        // Tables with a value are not compared: the answer is 2 even for a table against itself.
        case BT_TABLE:
            return 2;
        case BT_GENERIC: {
            if (dval_raw_basetype(a) != dval_raw_basetype(b)) return 2;
            // The generic mark comes off local copies, so the second call dispatches on the held
            // type and the caller's cells keep their mark. Payloads are shared for the comparison
            // and not freed.
            dval x = *a, y = *b;
            dval_set_generic(&x, 0);
            dval_set_generic(&y, 0);
            return dval_compare(&x, &y);
        }
        case BT_ARRAY:
        case BT_COMP: {
            auto fn = container_op(bt, &dval_container_slots::compare, "compare");
            return fn ? fn(a, b) : 2;
        }
        case BT_VOID:
            return 0;
        case BT_BINARY: {
            const bnry* x = bin_of(a);
            const bnry* y = bin_of(b);
            // Lengths are compared first, since binaries have no order here, and two empty ones
            // are equal without looking at data that may be absent.
            uint32_t lx = x ? x->length : 0, ly = y ? y->length : 0;
            if (lx != ly) return 2;
            if (lx == 0) return 0;
            return std::memcmp(bnry_data(x), bnry_data(y), lx) == 0 ? 0 : 2;
        }
        default:
            return 2;
    }
}

// Makes dst a value of its own in mtx. What dst held before is not freed, so it should be an empty
// cell. Returns 0 when an allocation or a container copy fails.
int dval_copy(MTXID mtx, const dval* src, dval* dst) {
    VRK_NONNIL_AT(kSrc, src);
    VRK_NONNIL_AT(kSrc, dst);
    int bt = dval_get_basetype(src);
    switch (bt) {
        case BT_STRING:
        case BT_BINARY: {
            if (!dval_has_init(src)) {
                *dst = *src;
                // A string type without a value still takes the new context, which a later
                // assignment will need as the owner of its storage.
                dst->owner = mtx;
                return 1;
            }
            void* copy = nullptr;
            // A moved-from source has a null payload and is copied as such; only a failed
            // duplicate is an error.
            if (dval_get_ptr(src)) {
                copy = bt == BT_STRING ? (void*)dstr_dup(mtx, str_of(src)) : (void*)bnry_copy_dval(mtx, bin_of(src));
                if (!copy) return 0;
            }
            uint32_t flags = src->tag & DVAL_TAG_FLAGS;
            // The spare bits of the destination's tag stay as they were; flags and type come from
            // the source.
            dst->tag = (dst->tag & DVAL_TAG_FILLER) | flags | ((uint32_t)bt << DVAL_BT_SHIFT);
            dst->owner = mtx;
            dval_set_ptr(dst, copy);
            return 1;
        }
        case BT_GENERIC:
            return gnrc_copy_dval(mtx, src, dst);
        case BT_ARRAY:
        case BT_TABLE:
        case BT_COMP: {
            auto fn = container_op(bt, &dval_container_slots::copy, "copy");
            return fn ? fn(mtx, src, dst) : 0;
        }
        default:
            *dst = *src;
            return 1;
    }
}

// The destination's type picks the routine, so a source of another type has to go through
// dval_convert first. Where copy is zero, the object types may take over the source's storage
// instead of duplicating it.
int dval_assign(dval* dst, dval* src, int copy) {
    VRK_NONNIL_AT(kSrc, dst);
    VRK_NONNIL_AT(kSrc, src);
    int bt = dval_get_basetype(dst);
    switch (bt) {
        case BT_STRING: return dstr_assign_dval(dst, src, copy);
        case BT_BINARY: return bnry_assign_dval(dst, src, copy);
        case BT_GENERIC: return gnrc_assign_dval(dst, src, copy);
        case BT_ARRAY:
        case BT_TABLE:
        case BT_COMP: {
            auto fn = container_op(bt, &dval_container_slots::assign, "assign");
            return fn ? fn(dst, src, copy) : 0;
        }
        default:
            if (dst != src) *dst = *src;
            return 1;
    }
}

// Shared assignment for object types, with the type's own copy, move and free functions passed in.
// The order is build, replace, free: if building fails, the destination has not been changed.
int dval_assign_object(dval* dst, dval* from, int copy, int (*copy_fn)(MTXID, const dval*, dval*),
                       int (*move_fn)(MTXID, dval*, dval*), int (*free_fn)(dval*), const char* src,
                       const char* no_context) {
    VRK_NONNIL_AT(src, dst);
    VRK_NONNIL_AT(src, from);
    if (dst == from) return 1;
    // Both cells already refer to one object; going on would end by freeing the object that the
    // other cell still names.
    if (dval_has_init(dst) && dval_has_init(from) && dval_get_ptr(dst) == dval_get_ptr(from)) return 1;
    // The new object has to live in the destination's context, not the source's, so a destination
    // without one cannot receive it.
    MTXID owner = dst->owner;
    if (owner == MTXID_BAD) {
        dval_internal_error(src, __LINE__, no_context);
        return 0;
    }
    // The new value is made first: the source may live inside the destination's old object.
    dval fresh{};
    if (copy) {
        if (!copy_fn(owner, from, &fresh)) return 0;
    } else {
        if (!move_fn(owner, from, &fresh)) return 0;
        // The object now belongs to fresh; clearing the source keeps two cells from freeing it.
        if (dval_has_init(from)) dval_set_ptr(from, nullptr);
    }
    dval old = *dst;
    uint32_t filler = dst->tag & DVAL_TAG_FILLER;
    *dst = fresh;
    dst->tag = (dst->tag & ~DVAL_TAG_FILLER) | filler;
    if (dval_has_init(&old)) free_fn(&old);
    return 1;
}

// Hands the payload over to dst under context mtx without duplicating it. The raw type is used, so
// a generic cell moves as the value it holds, mark included.
int dval_move(MTXID mtx, dval* src, dval* dst) {
    VRK_NONNIL_AT(kSrc, src);
    VRK_NONNIL_AT(kSrc, dst);
    VRK_ASSERT_TEXT_AT(kSrc, src != dst, "dval != movedval");
    int bt = dval_raw_basetype(src);
    bool absp = dval_has_absp(src);
    switch (bt) {
        case BT_STRING:
        case BT_BINARY: {
            *dst = *src;
            void* blk = dval_get_ptr(src);
            if (dval_has_init(src) && absp && blk) {
                // A block already in the target context needs no transfer. If the transfer fails,
                // the return comes before the source is cleared, so the source keeps its block.
                if (src->owner != mtx && !mtx_move(mtx, src->owner, blk)) return 0;
                dst->owner = mtx;
            }
            break;
        }
        case BT_ARRAY:
        case BT_TABLE:
        case BT_COMP: {
            auto fn = container_op(bt, &dval_container_slots::move, "move");
            if (!fn || !fn(mtx, src, dst)) return 0;
            break;
        }
        default:
            *dst = *src;
            break;
    }
    // A cell whose payload is a pointer ends up empty, so freeing it later does not touch the
    // moved block. Scalars keep their value, which makes moving them a copy.
    if (absp) dval_set_payload(src, 0);
    return 1;
}

// Frees only payloads marked ABSP, in the context the cell names as owner, so that field must be
// right. The cell itself is not released.
int dval_free(dval* cell) {
    VRK_NONNIL_AT(kSrc, cell);
    if (!dval_has_init(cell)) return 1;
    int bt = dval_get_basetype(cell);
    switch (bt) {
        case BT_STRING:
            if (dval_has_absp(cell)) {
                dstr_free(cell->owner, static_cast<dstr*>(dval_get_ptr(cell)));
                // The INIT flag stays set, so a null payload is what tells later readers that the
                // string is gone. They treat it as empty.
                dval_set_ptr(cell, nullptr);
            }
            return 1;
        case BT_BINARY:
            if (dval_has_absp(cell)) {
                bnry_free_dval(cell->owner, static_cast<bnry*>(dval_get_ptr(cell)));
                dval_set_ptr(cell, nullptr);
            }
            return 1;
        case BT_GENERIC:
            return gnrc_free_dval(cell);
        case BT_ARRAY:
        case BT_TABLE:
        case BT_COMP: {
            auto fn = container_op(bt, &dval_container_slots::free, "free");
            return fn ? fn(cell) : 0;
        }
        default:
            return 1;
    }
}

// Measures by the raw type, so a generic cell reports the size of what it holds. Scalars, and
// containers whose slot is not filled, report the nominal size.
int dval_payload_size(const dval* cell) {
    VRK_NONNIL_AT(kSrc, cell);
    int bt = dval_raw_basetype(cell);
    switch (bt) {
        case BT_STRING: return dstr_size(cell);
        case BT_BINARY: return bnry_data_size(cell);
        case BT_ARRAY:
        case BT_TABLE:
        case BT_COMP: {
            auto fn = container_op(bt, &dval_container_slots::payload_size, "size");
            return fn ? fn(cell) : DVAL_NOMINAL_SIZE;
        }
        default:
            return DVAL_NOMINAL_SIZE;
    }
}

// Prints the cell's own line first and then its contents one indent step deeper. Scalars have no
// second part.
int dval_dump_deep(const dval* cell, int indent, FILE* stream) {
    VRK_NONNIL_AT(kSrc, cell);
    dval_dump(cell, indent, stream);
    int bt = dval_raw_basetype(cell);
    switch (bt) {
        case BT_STRING: return dstr_dump(cell, indent + 1, stream);
        case BT_BINARY: return bnry_dump(cell, indent + 1, stream);
        case BT_ARRAY:
        case BT_TABLE:
        case BT_COMP: {
            auto fn = container_op(bt, &dval_container_slots::dump, "dump");
            return fn ? fn(cell, indent + 1, stream) : 0;
        }
        default:
            return 1;
    }
}

// Types that are not containers have no shape beyond their base type, so agreement there is
// enough; containers ask their module.
int dval_same_container_shape(const dval* a, const dval* b) {
    VRK_NONNIL_AT(kSrc, a);
    VRK_NONNIL_AT(kSrc, b);
    int bt = dval_get_basetype(a);
    if (bt != dval_get_basetype(b)) return 0;
    switch (bt) {
        case BT_ARRAY:
        case BT_TABLE:
        case BT_COMP: {
            auto fn = container_op(bt, &dval_container_slots::same_shape, "shape");
            return fn ? fn(a, b) : 0;
        }
        default:
            return 1;
    }
}

// The subtype matters for two types only: the held type of a generic and the element type of an
// array. For the others it is ignored.
int dval_is_type(const dval* cell, int bt, int subtype) {
    VRK_NONNIL_AT(kSrc, cell);
    int have = dval_get_basetype(cell);
    if (have != bt) return 0;
    if (bt == BT_GENERIC) return dval_raw_basetype(cell) == subtype;
    if (bt == BT_ARRAY) {
        auto fn = container_op(BT_ARRAY, &dval_container_slots::elem, "element types");
        if (!fn) return 0;
        // Index -1 asks for the element prototype, which gives the element type even when the
        // array has no elements.
        const dval* proto = fn(cell, -1);
        return proto && dval_get_basetype(proto) == subtype;
    }
    return 1;
}

// Appends rather than replaces, so container modules can call it for their parts. At the outermost
// level a generic is named by what it holds; nested, it is just "generic", since its content is
// not part of the enclosing type.
void dval_type_text_append(const dval* cell, int outermost, std::string* out) {
    int bt = dval_get_basetype(cell);
    if (bt == BT_GENERIC) {
        if (!outermost) {
            out->append("generic");
            return;
        }
        bt = dval_raw_basetype(cell);
    }
    out->append(bt_name_safe(bt));
    const dval_container_slots* s = slots_of(bt);
    if (s && s->type_text) {
        if (dval_is_generic(cell)) {
            // The module expects a cell without the generic mark. It comes off a copy, because the
            // caller's cell is const.
            dval held = *cell;
            dval_set_generic(&held, 0);
            s->type_text(&held, out);
        } else {
            s->type_text(cell, out);  // in place: an inline record's body follows the cell
        }
    }
}

// The pointer is valid until the next call, which replaces the kept text.
const char* dval_type_text(const dval* cell) {
    VRK_NONNIL_AT(kSrc, cell);
    // Built whole, then kept: deep types arriving from the network have no length bound.
    std::string text;
    dval_type_text_append(cell, 1, &text);
    g_type_text.swap(text);
    return g_type_text.c_str();
}

// ---------------------------------------------------------------------------------------------
// Conversion
// ---------------------------------------------------------------------------------------------
namespace {

// Prepares the one shared result cell, so a second conversion overwrites the first result; copy
// the cell to keep both. Any storage it referred to is not freed here but stays with its context.
dval* result_cell(int bt, MTXID owner) {
    uint32_t flags = DVAL_TAG_INIT;
    if (bt == BT_STRING || bt == BT_BINARY) flags |= DVAL_TAG_ABSP;
    g_result_cell.tag = (g_result_cell.tag & DVAL_TAG_FILLER) | flags | ((uint32_t)bt << DVAL_BT_SHIFT);
    g_result_cell.owner = owner;
    g_result_cell.payload.i = 0;
    return &g_result_cell;
}

dval* result_int(int bt, int32_t v) {
    dval* r = result_cell(bt, MTXID_BAD);
    dval_set_ival(r, v);
    return r;
}

dval* result_float(float f) {
    dval* r = result_cell(BT_FLOAT, MTXID_BAD);
    dval_set_fval(r, f);
    return r;
}

dval* result_string(MTXID mtx, const char* text, size_t len) {
    // The string is completed before the shared cell is rewritten, because text may come from that
    // very cell when one result is converted again. Failure also leaves the earlier result alone.
    dstr* s = dstr_create(mtx, nullptr, len);
    if (!s) return nullptr;
    if (len) {
        std::memcpy(dstr_text(s), text, len);
        dstr_text(s)[len] = '\0';
        s->length = (uint32_t)(len + 1);
    }
    dval* r = result_cell(BT_STRING, mtx);
    dval_set_ptr(r, s);
    return r;
}

dval* result_binary(MTXID mtx, const void* bytes, int len) {
    bnry* b = bnry_create(mtx, bytes, len);
    if (!b) return nullptr;
    dval* r = result_cell(BT_BINARY, mtx);
    dval_set_ptr(r, b);
    return r;
}

// A binary of the four bytes of w, least significant first.
dval* result_word_binary(MTXID mtx, uint32_t w) {
    // Shifting fixes the byte order whatever the machine: 10000 is 0x2710 and gives the bytes 10
    // 27 00 00.
    unsigned char b[4] = {(unsigned char)w, (unsigned char)(w >> 8), (unsigned char)(w >> 16),
                          (unsigned char)(w >> 24)};
    return result_binary(mtx, b, 4);
}

// First four bytes, least significant first; missing bytes read as zero.
uint32_t binary_word(const dval* src) {
    const bnry* b = dval_has_init(src) ? bin_of(src) : nullptr;
    uint32_t w = 0;
    if (!b) return 0;
    for (uint32_t i = 0; i < 4 && i < b->length; ++i) w |= (uint32_t)bnry_data(b)[i] << (8 * i);
    return w;
}

// Strings with no value, or moved from, read as "" with length 0, so conversions need no case of
// their own for them. The text is borrowed from the source.
const char* source_text(const dval* src, size_t* len) {
    const dstr* s = dval_has_init(src) ? str_of(src) : nullptr;
    if (!s) {
        *len = 0;
        return "";
    }
    *len = s->length - 1;
    return dstr_text(s);
}

}  // namespace

int32_t dval_float_to_int(float f) {
    // Truncation toward zero; NaN and values beyond the 32-bit range give INT32_MIN.
    if (std::isnan(f)) return std::numeric_limits<int32_t>::min();
    // The test is done in double, where both 32-bit limits are exact; the cast below would be
    // undefined outside them. 2.9 gives 2, -2.9 gives -2 and 3e9 gives INT32_MIN.
    double t = std::trunc((double)f);
    if (t < -2147483648.0 || t > 2147483647.0) return std::numeric_limits<int32_t>::min();
    return (int32_t)t;
}

namespace {
// The start of a number in text: white space, then one sign. Moves *i past them; true for '-'.
bool skip_space_and_sign(const char* text, size_t len, size_t* i) {
    auto space = [](unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
    while (*i < len && space((unsigned char)text[*i])) ++*i;
    if (*i < len && (text[*i] == '+' || text[*i] == '-')) return text[(*i)++] == '-';
    return false;
}
}  // namespace

// Reads as many digits as fit the base and ignores the rest, so "12abc" in base 10 is 12 and text
// without digits is 0. Out-of-range numbers are clamped: "3000000000" gives INT32_MAX, with a
// minus sign INT32_MIN.
int32_t dval_text_to_int(const char* text, size_t len, int base) {
    size_t i = 0;
    bool neg = skip_space_and_sign(text, len, &i);
    auto hexval = [](unsigned char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        // Larger than the bases used here, so a character that is not a digit ends the number.
        return 99;
    };
    if (base == 0) {
        base = 10;
        if (i < len && text[i] == '0') {
            // The prefix counts only with a hex digit behind it: "0x1F" is 31, while "0xg" falls
            // to base 8, reads the 0 and stops at the x. "017" is 15.
            if (i + 2 < len && (text[i + 1] == 'x' || text[i + 1] == 'X') && hexval((unsigned char)text[i + 2]) < 16) {
                base = 16;
                i += 2;
            } else {
                base = 8;
            }
        }
    }
    int64_t v = 0;
    bool big = false;
    for (; i < len; ++i) {
        int d = hexval((unsigned char)text[i]);
        if (d >= base) break;
        if (!big) {
            v = v * base + d;
            // Once past 2^32 the result is certain to be clamped, so further digits are skipped
            // and v cannot overflow its 64 bits.
            if (v > (int64_t)1 << 32) big = true;
        }
    }
    if (neg) v = -v;
    if (big || v > INT32_MAX) return neg ? INT32_MIN : INT32_MAX;
    if (v < INT32_MIN) return INT32_MIN;
    return (int32_t)v;
}

// White space and a plus sign are taken off first because std::from_chars accepts neither. It also
// ignores the locale, so the decimal separator is a point. Text after the number is ignored, and
// no number at all gives 0.
float dval_text_to_float(const char* text, size_t len) {
    size_t i = 0;
    bool neg = skip_space_and_sign(text, len, &i);
    if (i < len && (text[i] == '+' || text[i] == '-')) return 0.0f;  // one sign only
    double v = 0.0;
    auto r = std::from_chars(text + i, text + len, v, std::chars_format::general);
    if (r.ec == std::errc::invalid_argument) return 0.0f;
    // from_chars does not store a value when the number is out of range, so the exponent's sign
    // decides: 1e-400 becomes 0 and 1e400 infinity. The sign taken off earlier is applied
    // afterwards.
    if (r.ec == std::errc::result_out_of_range) {
        // Too large gives infinity, too small zero, as the C library reader does.
        bool tiny = false;
        for (const char* p = text + i; p < r.ptr; ++p) {
            if ((*p == 'e' || *p == 'E') && p + 1 < r.ptr && p[1] == '-') tiny = true;
        }
        v = tiny ? 0.0 : std::numeric_limits<double>::infinity();
    }
    if (neg) v = -v;
    return (float)v;
}

// Matches whole words exactly as listed: "True", "on" or " yes" with a leading space all give 0.
int dval_text_to_bool(const char* text) {
    static const char* const kTrue[] = {"TRUE", "true", "T", "t", "YES", "yes", "Y", "y", "1"};
    for (const char* w : kTrue) {
        if (std::strcmp(text, w) == 0) return 1;
    }
    return 0;
}

// Uses the local time zone, with fixed English names so the locale plays no part. Time 0 in UTC
// reads "Thu Jan 01 00:00:00 1970". A time that cannot be broken down gives an empty string.
std::string dval_time_text(int32_t t) {
    static const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    time_t tt = (time_t)t;
    struct tm tm;
    if (!localtime_r(&tt, &tm)) return std::string();
    if (tm.tm_wday < 0 || tm.tm_wday > 6 || tm.tm_mon < 0 || tm.tm_mon > 11) return std::string();
    char buf[64];
    std::snprintf(buf, sizeof buf, "%s %s %02d %02d:%02d:%02d %d", kDays[tm.tm_wday], kMonths[tm.tm_mon], tm.tm_mday,
                  tm.tm_hour, tm.tm_min, tm.tm_sec, tm.tm_year + 1900);
    return buf;
}

// The extra digits of the widening show: 0.5 stays "0.5", while 0.1 prints as
// "0.1000000014901161".
std::string dval_float_text(float f) {
    // "%.16g" of the value widened to double, without the locale.
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, (double)f, std::chars_format::general, 16);
    return std::string(buf, r.ptr);
}

// The result may be src itself, a pool temporary or the shared result cell, so the caller must not
// assume it owns a new cell. Null means failure. The order of the tests matters: equal types,
// generics and records are settled before the switch on scalar, string and binary sources.
dval* dval_convert(MTXID mtx, dval* src, const dval* target, int copy) {
    VRK_NONNIL_AT(kSrc, src);
    VRK_NONNIL_AT(kSrc, target);
    int S = dval_get_basetype(src);
    int T = dval_get_basetype(target);

    // Records are left out even when both sides are records, since they go through from_record
    // below. For other types the shape must agree too, as equal base types do not make two arrays
    // interchangeable.
    if (S == T && S != BT_COMP) {
        if (!dval_same_shape(src, target)) return nullptr;
        if (!copy) return src;
        dval* t = tmp_take();
        if (!t) return nullptr;
        if (!dval_copy(mtx, src, t)) return nullptr;
        return t;
    }
    if (T == BT_GENERIC) {
        if (S == BT_VOID || S == BT_POINTER || S == BT_BAD) {
            dval_internal_error(kSrc, __LINE__, "dval_convert: no conversion to generic");
            return nullptr;
        }
        dval* r = src;
        if (copy) {
            r = tmp_take();
            if (!r) return nullptr;
            if (!dval_copy(mtx, src, r)) return nullptr;
        }
        // Without copy the mark is set on the caller's own cell, which is therefore generic after
        // the call.
        dval_set_generic(r, 1);
        return r;
    }
    if (S == BT_GENERIC) {
        if ((T >= BT_INTEGER && T <= BT_TABLE) || T == BT_COMP || T == BT_BINARY) return gnrc_convert(mtx, src, target, copy);
    }
    if (S == BT_COMP && (T == BT_ARRAY || T == BT_TABLE || T == BT_COMP)) {
        // The slot is taken from the target's type, so each container module builds its own kind
        // from a record.
        auto fn = container_op(T, &dval_container_slots::from_record, "record conversion");
        return fn ? fn(mtx, src, target, copy) : nullptr;
    }

    int32_t iv = dval_get_ival(src);
    switch (S) {
        case BT_INTEGER:
            if (T == BT_BOOLEAN) return result_int(T, iv != 0 ? 1 : 0);
            // Relies on the base types from enum to time having consecutive numbers.
            if (T >= BT_ENUM && T <= BT_TIME) return result_int(T, iv);
            if (T == BT_FLOAT) return result_float((float)iv);
            if (T == BT_STRING) {
                std::string t = std::to_string(iv);
                return result_string(mtx, t.data(), t.size());
            }
            if (T == BT_BINARY) return result_word_binary(mtx, (uint32_t)iv);
            break;
        // These share the integer payload, so going to integer only changes the type. Besides
        // that, just boolean and time have a text form here; an enum to a string ends in the error
        // below.
        case BT_BOOLEAN: case BT_ENUM: case BT_BSITE: case BT_COLLECTOR: case BT_CONNECTOR: case BT_CV:
        case BT_PROCESSOR: case BT_PRODUCT: case BT_TIME:
            if (T == BT_INTEGER) return result_int(T, iv);
            if (S == BT_BOOLEAN && T == BT_STRING) return iv ? result_string(mtx, "TRUE", 4) : result_string(mtx, "FALSE", 5);
            if (S == BT_TIME && T == BT_STRING) {
                std::string t = dval_time_text(iv);
                return result_string(mtx, t.data(), t.size());
            }
            break;
        case BT_FLOAT: {
            float f = dval_get_fval(src);
            if (T == BT_INTEGER) return result_int(T, dval_float_to_int(f));
            if (T == BT_STRING) {
                std::string t = dval_float_text(f);
                return result_string(mtx, t.data(), t.size());
            }
            // Takes the bits of the float, not its rounded value, so converting the binary back to
            // float restores the same number.
            if (T == BT_BINARY) return result_word_binary(mtx, dval_get_word(src));
            break;
        }
        case BT_STRING: {
            size_t len;
            const char* text = source_text(src, &len);
            if (T == BT_INTEGER) return result_int(T, dval_text_to_int(text, len));
            if (T == BT_BOOLEAN) return result_int(T, dval_text_to_bool(text));
            if (T == BT_TIME) {
                // Seconds since 1970 in the 32-bit payload (wraps beyond 2038 as the cell always has).
                int64_t t = (int64_t)dtparse(text);
                return result_int(T, (int32_t)(uint32_t)(uint64_t)t);
            }
            if (T == BT_FLOAT) return result_float(dval_text_to_float(text, len));
            // The length excludes the terminating NUL, so the binary holds the characters alone.
            if (T == BT_BINARY) return result_binary(mtx, text, (int)len);
            break;
        }
        case BT_BINARY: {
            if (T == BT_INTEGER) return result_int(T, (int32_t)binary_word(src));
            if (T == BT_FLOAT) {
                dval* r = result_cell(BT_FLOAT, MTXID_BAD);
                dval_set_word(r, binary_word(src));
                return r;
            }
            if (T == BT_STRING) {
                const bnry* b = dval_has_init(src) ? bin_of(src) : nullptr;
                if (!b) return result_string(mtx, "", 0);
                return result_string(mtx, reinterpret_cast<const char*>(bnry_data(b)), b->length);
            }
            break;
        }
        default:
            break;
    }
    // Pairs that no case above returned for arrive here, such as float to boolean. They count as
    // an internal error, not as a user's mistake.
    std::string what = std::string("dval_convert: no conversion from ") + bt_name_safe(S) + " to " + bt_name_safe(T);
    dval_internal_error(kSrc, __LINE__, what.c_str());
    return nullptr;
}

// ---------------------------------------------------------------------------------------------
// Text form dispatchers
// ---------------------------------------------------------------------------------------------
dstr* dval_serialize(MTXID mtx, dstr* out, const dval* cell) { return dval_text_write(mtx, out, cell, 0); }
dstr* dval_serialize_deep(MTXID mtx, dstr* out, const dval* cell) { return dval_text_write(mtx, out, cell, 1); }

namespace {
// Null and empty text are refused here with a pushed error, before the reader sees them. The four
// public forms differ only in depth and in whether the length is given.
const char* deserialize(MTXID mtx, const char* text, size_t len, dval* cell, int deep) {
    VRK_NONNIL_AT(kSrc, cell);
    if (!text || len == 0) {
        dval_push_error(2, kSrc, __LINE__, 5300);
        return nullptr;
    }
    return dval_text_read(mtx, text, text + len, cell, deep, 0);
}
}  // namespace

const char* dval_deserialize(MTXID mtx, const char* text, size_t len, dval* cell) {
    return deserialize(mtx, text, len, cell, 0);
}

const char* dval_deserialize_deep(MTXID mtx, const char* text, size_t len, dval* cell) {
    return deserialize(mtx, text, len, cell, 1);
}

const char* dval_deserialize(MTXID mtx, const char* text, dval* cell) {
    // Null text becomes length 0 and so reaches the common error instead of strlen.
    return dval_deserialize(mtx, text, text ? std::strlen(text) : 0, cell);
}

const char* dval_deserialize_deep(MTXID mtx, const char* text, dval* cell) {
    return dval_deserialize_deep(mtx, text, text ? std::strlen(text) : 0, cell);
}

// ---------------------------------------------------------------------------------------------
// Prototype registry
// ---------------------------------------------------------------------------------------------
dval* dutl_intern_proto(const dval* cell, const dval* second) {
    VRK_NONNIL_AT(kSrc, cell);
    // The context is opened on first use and kept, because the interned cells live in it.
    if (g_proto_mtx == MTXID_BAD) {
        g_proto_mtx = mtx_open(kSrc, __LINE__);
        if (g_proto_mtx == MTXID_BAD) return nullptr;
    }
    dstr* scratch = dval_serialize(g_proto_mtx, nullptr, cell);
    // The second cell's text is added behind the first's in the same scratch string.
    if (scratch && second) scratch = dval_serialize(g_proto_mtx, scratch, second);
    if (!scratch) return nullptr;
    std::string text(dstr_text(scratch), (size_t)dstr_length(scratch));
    dstr_free(g_proto_mtx, scratch);
    // Keyed with the number of cells too: the text of a pair can equal that of one cell (a float
    // "k1" and a collector "e5" print as the float "k1e5"), and a pair must never be one cell.
    std::string key = (second ? "2" : "1") + text;
    auto hit = g_proto_index.find(key);
    if (hit != g_proto_index.end()) return g_protos[hit->second].cells;
    int n = second ? 2 : 1;
    dval* cells = static_cast<dval*>(mtx_alloc(g_proto_mtx, sizeof(dval) * (size_t)n));
    if (!cells) return nullptr;
    // dval_copy keeps the destination's spare tag bits, so the cells must start as zero and not as
    // whatever the allocation held.
    std::memset(static_cast<void*>(cells), 0, sizeof(dval) * (size_t)n);
    if (!dval_copy(g_proto_mtx, cell, &cells[0])) return nullptr;
    if (second && !dval_copy(g_proto_mtx, second, &cells[1])) return nullptr;
    // The size before the push is the new entry's position, so the index has to be written first.
    // Both steps come after the copies, so a failed copy leaves no entry behind.
    g_proto_index.emplace(std::move(key), g_protos.size());
    g_protos.push_back(proto_entry{std::move(text), cells});
    return cells;
}

// Tells the container module that a cell's storage is going away, and does so only while
// exec_watching reports true. Types without that slot are passed over.
void dval_relocate_hook(const dval* cell) {
    VRK_NONNIL_AT(kSrc, cell);
    // A cell moved from (payload 0) has no storage left to report.
    if (!dval_has_absp(cell) || !dval_has_init(cell) || !dval_get_ptr(cell) || !exec_watching()) return;
    int bt = dval_raw_basetype(cell);
    const dval_container_slots* s = slots_of(bt);
    if (s && s->storage_gone) s->storage_gone(cell);
}

// ---------------------------------------------------------------------------------------------
// Native arrays
// ---------------------------------------------------------------------------------------------
namespace {

// Asks for the three slots that building and reading need together, so the functions below can
// call them without testing each one.
const dval_container_slots* array_slots(const char* op) {
    const dval_container_slots* s = slots_of(BT_ARRAY);
    if (!s->build || !s->count || !s->elem) {
        missing(BT_ARRAY, op);
        return nullptr;
    }
    return s;
}

}  // namespace

// The list ends at its null pointer; a null list gives an array without elements. The elements are
// made in the scratch context, and only the build slot is given mtx.
int dval_make_string_array(MTXID mtx, const char* const* strings, dval* cell) {
    VRK_NONNIL_AT(kSrc, cell);
    const dval_container_slots* s = array_slots("building");
    if (!s) return 0;
    dval_scratch_ctx tmp(kSrc, __LINE__);
    if (tmp.id == MTXID_BAD) return 0;
    std::vector<dval> elems;
    for (size_t i = 0; strings && strings[i]; ++i) {
        dstr* d = dstr_create(tmp.id, strings[i], 0);
        if (!d) return 0;
        dval e{};
        fill(&e, BT_STRING, INIT | ABSP, tmp.id, (intptr_t)d);
        elems.push_back(e);
    }
    // A string type without a value: it tells the build slot the element type, also when there are
    // no elements.
    dval proto{};
    fill(&proto, BT_STRING, 0, MTXID_BAD, 0);
    return s->build(mtx, &proto, elems.data(), (int)elems.size(), cell);
}

// The words end at the first 0, so 0 cannot be an element: {5, 7, 0} makes an array of two. Suits
// types with a 32-bit payload.
int dval_make_array(MTXID mtx, const int32_t* words, int bt, dval* cell) {
    VRK_NONNIL_AT(kSrc, cell);
    const dval_container_slots* s = array_slots("building");
    if (!s) return 0;
    std::vector<dval> elems;
    for (size_t i = 0; words && words[i] != 0; ++i) {
        dval e{};
        fill(&e, bt, INIT, MTXID_BAD, (intptr_t)words[i]);
        elems.push_back(e);
    }
    dval proto{};
    fill(&proto, bt, 0, MTXID_BAD, 0);
    return s->build(mtx, &proto, elems.data(), (int)elems.size(), cell);
}

// Takes an explicit count, so a null entry can stand for a void element instead of ending the
// list. The other entries are values in text form, and one that cannot be read makes the whole
// call return 0.
int dval_make_generic_array(MTXID mtx, const char* const* texts, int count, dval* cell) {
    VRK_NONNIL_AT(kSrc, cell);
    const dval_container_slots* s = array_slots("building");
    if (!s) return 0;
    dval_scratch_ctx tmp(kSrc, __LINE__);
    if (tmp.id == MTXID_BAD) return 0;
    std::vector<dval> elems((size_t)(count > 0 ? count : 0));
    for (int i = 0; i < count; ++i) {
        dval& e = elems[(size_t)i];
        if (!texts || !texts[i]) {
            fill(&e, BT_VOID, INIT, MTXID_BAD, 0);
        } else if (!dval_deserialize(tmp.id, texts[i], &e)) {
            return 0;
        }
        // Set last, since filling or reading the cell writes its tag; the mark then lies over the
        // held type.
        dval_set_generic(&e, 1);
    }
    dval proto{};
    fill(&proto, BT_GENERIC, 0, MTXID_BAD, 0);
    return s->build(mtx, &proto, elems.data(), count, cell);
}

namespace {

const dval_container_slots* reading(const dval* array) {
    VRK_NONNIL_AT(kSrc, array);
    VRK_ASSERT_TEXT_AT(kSrc, dval_get_basetype(array) == BT_ARRAY, "dval_get_basetype(dval) == BT_ARRAY");
    return array_slots("reading");
}

// The count slot is asked only for an array that has a value.
int elem_count(const dval_container_slots* s, const dval* array) {
    return dval_has_init(array) ? s->count(array) : 0;
}

// The elements as n + 1 values in mtx, each taken from its cell by `get` (0 for a missing cell),
// the last one 0.
template <class T, class Get>
T* native_values(MTXID mtx, const dval_container_slots* s, const dval* array, int* count, Get get) {
    int n = elem_count(s, array);
    T* out = static_cast<T*>(mtx_alloc(mtx, sizeof(T) * ((size_t)n + 1)));
    if (!out) return nullptr;
    for (int i = 0; i < n; ++i) {
        const dval* e = s->elem(array, i);
        out[i] = e ? get(e) : T{};
    }
    out[n] = T{};
    if (count) *count = n;
    return out;
}

}  // namespace

// Copies the array and each text into mtx, so the result does not depend on the source array. The
// list ends with a null pointer, which the count leaves out.
char** dval_get_string_array(MTXID mtx, const dval* array, int* count) {
    const dval_container_slots* s = reading(array);
    if (!s) return nullptr;
    int n = elem_count(s, array);
    char** out = static_cast<char**>(mtx_alloc(mtx, sizeof(char*) * ((size_t)n + 1)));
    if (!out) return nullptr;
    for (int i = 0; i < n; ++i) {
        const dval* e = s->elem(array, i);
        size_t len = 0;
        const char* text = "";
        // The raw type lets a string held in a generic through. Missing elements and those of
        // other types become "", so positions still match the array.
        if (e && dval_has_init(e) && dval_raw_basetype(e) == BT_STRING) text = source_text(e, &len);
        char* c = static_cast<char*>(mtx_alloc(mtx, len + 1));
        if (!c) return nullptr;
        std::memcpy(c, text, len);
        c[len] = '\0';
        out[i] = c;
    }
    out[n] = nullptr;
    if (count) *count = n;
    return out;
}

// Payloads are taken as they are: for elements that own storage these are pointers still belonging
// to the array, so they must not be freed and last no longer than it does.
intptr_t* dval_get_payload_array(MTXID mtx, const dval* array, int* count) {
    const dval_container_slots* s = reading(array);
    if (!s) return nullptr;
    return native_values<intptr_t>(mtx, s, array, count, [](const dval* e) { return e->payload.ip; });
}

float* dval_get_float_array(MTXID mtx, const dval* array, int* count) {
    const dval_container_slots* s = reading(array);
    if (!s) return nullptr;
    // The element type comes from the prototype, so the check works for an empty array too; a
    // missing prototype counts as bad and fails it.
    const dval* proto = s->elem(array, -1);
    int btype = proto ? dval_get_basetype(proto) : BT_BAD;
    VRK_ASSERT_TEXT_AT(kSrc, btype == BT_FLOAT, "btype == BT_FLOAT");
    return native_values<float>(mtx, s, array, count, dval_get_fval);
}

// Accepts element types for which is_scalar holds and reads their payload as a 32-bit integer.
int32_t* dval_get_integral_array(MTXID mtx, const dval* array, int* count) {
    const dval_container_slots* s = reading(array);
    if (!s) return nullptr;
    const dval* proto = s->elem(array, -1);
    int btype = proto ? dval_get_basetype(proto) : BT_BAD;
    VRK_ASSERT_TEXT_AT(kSrc, is_scalar(btype), "is_scalar(btype)");
    return native_values<int32_t>(mtx, s, array, count, dval_get_ival);
}

namespace testhooks {
// Returns the module's shared cells and the prototype registry to their starting state. Container
// slots stay registered.
void dval_reset() {
    dval_nexttmp = 0;
    for (dval& t : g_tmps) t = dval{};
    g_static_cell = dval{};
    g_result_cell = dval{};
    g_type_text.clear();
    g_protos.clear();
    // Holds positions in g_protos, so the two must be cleared together.
    g_proto_index.clear();
    // Makes the next interning open a new context; the old one is forgotten here, not destroyed.
    g_proto_mtx = MTXID_BAD;
}
}  // namespace testhooks
