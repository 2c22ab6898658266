// Arbitrary bytes as a run of values in the text form (remote-call bodies are network input):
// reading must stop cleanly, never read past the given bytes, and every value read must write,
// read back and write again to the same text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "runtime/estack.h"
#include "runtime/mtx.h"
#include "runtime/value/dstr.h"
#include "runtime/value/dval.h"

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
            const char* next = deep ? dval_deserialize_deep(m, p, (size_t)(end - p), &d)
                                    : dval_deserialize(m, p, (size_t)(end - p), &d);
            if (!next) break;
            if (next <= p || next > end) abort();
            dstr* out = deep ? dval_serialize_deep(m, nullptr, &d) : dval_serialize(m, nullptr, &d);
            if (out) {
                dval back{};
                const char* e = deep ? dval_deserialize_deep(m, dstr_text(out), (size_t)dstr_length(out), &back)
                                     : dval_deserialize(m, dstr_text(out), (size_t)dstr_length(out), &back);
                if (!e || e != dstr_text(out) + dstr_length(out)) abort();
                // Writing what was read back gives the same text again.
                dstr* again = deep ? dval_serialize_deep(m, nullptr, &back) : dval_serialize(m, nullptr, &back);
                if (!again || dstr_length(again) != dstr_length(out) ||
                    std::memcmp(dstr_text(again), dstr_text(out), (size_t)dstr_length(out)) != 0)
                    abort();
            }
            dval_tmp_reset();
            p = next;
        }
        estack_clear(0);
    }
    mtx_destroy(m);
    return 0;
}
