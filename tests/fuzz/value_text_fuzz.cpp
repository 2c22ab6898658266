// Arbitrary bytes as a run of values in the text form (remote-call bodies are network input),
// plain and deep: reading must stop cleanly, never read past the given bytes, and every value read
// must write, read back and write again to the same text. Values read (arrays, tables, records
// nested in any way) are also copied, compared, sized, typed and freed, so that every operation
// on a value that came from the network stays within its storage.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "runtime/estack.h"
#include "runtime/mtx.h"
#include "runtime/value/dary.h"
#include "runtime/value/dstr.h"
#include "runtime/value/dval.h"
#include "runtime/value/tabl.h"

namespace {

bool same_text(const dstr* a, const dstr* b) {
    return a && b && dstr_length(a) == dstr_length(b) &&
           std::memcmp(dstr_text(a), dstr_text(b), (size_t)dstr_length(a)) == 0;
}

dstr* write(MTXID m, const dval* d, int deep) {
    return deep ? dval_serialize_deep(m, nullptr, d) : dval_serialize(m, nullptr, d);
}

const char* read(MTXID m, const char* p, size_t n, dval* d, int deep) {
    return deep ? dval_deserialize_deep(m, p, n, d) : dval_deserialize(m, p, n, d);
}

FILE* sink() {
    static FILE* f = std::fopen("/dev/null", "w");
    return f;
}

// Changes a value the way scripts do: arrays get an element inserted (a copy of one of their
// own), padded and deleted and are sorted; tables get entries looked up, removed, entered again
// and evicted; records are assigned. Every change must leave a value that writes and reads.
void exercise(MTXID m, dval* v, dval* original) {
    if (dval_is_generic(v) || !dval_has_init(v)) return;
    switch (dval_raw_basetype(v)) {
        case BT_ARRAY: {
            int n = dary_count(v);
            if (n > 0) {
                dary_insert(v, 0, dary_elem(v, n - 1, 0));
                dary_delete(m, v, n, nullptr);
                dval out{};
                if (dary_delete(m, v, 0, &out)) dval_free(&out);
            }
            if (dary_elem(v, n + 2, 1) == nullptr) abort();
            if (dary_count(v) != n + 3) abort();
            dary_sort(v);
            break;
        }
        case BT_TABLE: {
            int n = tabl_count(v);
            if (n > 0) {
                dval key{};
                if (!tabl_key_at(m, v, n - 1, &key)) abort();
                if (!tabl_elem(v, &key, 0)) abort();
                tabl_delete(m, v, &key, nullptr);
                if (tabl_count(v) != n - 1) abort();
                if (!tabl_elem(v, &key, 1)) abort();
                tabl_set_max(v, 1);
                dval key0{};
                if (!tabl_key_at(m, v, 0, &key0)) abort();
                if (!tabl_elem(v, &key0, 1)) abort();
                if (!tabl_elem(v, &key, 1)) abort();
            }
            tabl_clear(v);
            break;
        }
        case BT_COMP:
            if (dval_assign(v, original, 1) != 1) abort();
            break;
        default:
            break;
    }
    estack_clear(0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // A private copy of exactly `size` bytes, so that any read beyond them is caught.
    std::vector<char> buf(data, data + size);
    const char* text = size ? buf.data() : nullptr;
    MTXID m = mtx_open("value_text_fuzz", __LINE__);
    for (int deep = 0; deep < 2; ++deep) {
        const char* p = text;
        const char* end = text + size;
        while (p && p < end) {
            dval d{};
            const char* next = read(m, p, (size_t)(end - p), &d, deep);
            if (!next) break;
            if (next <= p || next > end) abort();
            dstr* out = write(m, &d, deep);
            if (out) {
                dval back{};
                const char* e = read(m, dstr_text(out), (size_t)dstr_length(out), &back, deep);
                if (!e || e != dstr_text(out) + dstr_length(out)) abort();
                // Writing what was read back gives the same text again.
                if (!same_text(write(m, &back, deep), out)) abort();

                // A copy in another context prints like a copy of the copy (copies restart a
                // table's eviction cursor, so the first copy may differ from the original).
                MTXID other = mtx_open("value_text_fuzz", __LINE__);
                dval c1{}, c2{};
                if (!dval_copy(other, &back, &c1) || !dval_copy(other, &c1, &c2)) abort();
                if (!same_text(write(m, &c1, deep), write(m, &c2, deep))) abort();
                if (dval_same_shape(&c1, &back) != 1) abort();
                int cmp = dval_compare(&c1, &c2);
                if (cmp < -1 || cmp > 2) abort();
                (void)dval_payload_size(&c1);
                (void)dval_type_text(&c1);
                dval_dump_deep(&c1, 0, sink());
                dval_free(&c2);
                exercise(other, &c1, &back);
                dstr* after = write(m, &c1, deep);
                if (!after) abort();
                dval again{};
                if (read(m, dstr_text(after), (size_t)dstr_length(after), &again, deep) !=
                    dstr_text(after) + dstr_length(after))
                    abort();
                if (!same_text(write(m, &again, deep), after)) abort();
                dval_free(&c1);
                dval_free(&back);
                mtx_destroy(other);
            }
            dval_free(&d);
            dval_tmp_reset();
            p = next;
        }
        estack_clear(0);
    }
    mtx_destroy(m);
    return 0;
}
