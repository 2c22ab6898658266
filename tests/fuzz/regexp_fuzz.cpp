// Fuzz target: arbitrary bytes as a pattern, compiled and matched against arbitrary bytes.
//
// Input: the pattern, a NUL byte, the subject (which ends at its own first NUL). Without a NUL the
// first half is the pattern and the whole input the subject.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "runtime/emi.h"
#include "runtime/estack.h"
#include "runtime/mtx.h"
#include "runtime/regexp.h"

namespace {

int quiet(int, int, const char*) { return 0; }

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    for (int sev = 0; sev < 5; ++sev) emi_push_handler(sev, 0, 0, quiet, nullptr, nullptr);
    // Patterns such as "(a|a)*b" backtrack exponentially; keep every input short.
    testhooks::regexp_set_step_limit(200000);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const char* bytes = reinterpret_cast<const char*>(data);
    const void* nul = memchr(data, 0, size);
    std::string pattern, subject;
    if (nul) {
        size_t split = static_cast<size_t>(static_cast<const uint8_t*>(nul) - data);
        pattern.assign(bytes, split);
        subject.assign(bytes + split + 1, size - split - 1);
    } else {
        pattern.assign(bytes, size / 2);
        subject.assign(bytes, size);
    }

    MTXID mtx = mtx_open("tests/fuzz/regexp_fuzz", __LINE__);
    if (mtx == MTXID_BAD) return 0;
    if (regexp* r = regexp_compile(mtx, pattern.c_str())) {
        for (int anchored = 0; anchored < 2; ++anchored) {
            const char* text = subject.c_str();
            int matched = anchored ? regexp_exec_anchored(r, text) : regexp_exec(r, text);
            const char *s = nullptr, *e = nullptr;
            int len = regexp_match(r, &s, &e);
            if (matched) {
                // The whole match lies inside the subject, and so does every group.
                if (len < 0 || s < text || e < s || e > text + strlen(text)) __builtin_trap();
                for (int i = 0; i < NSUBEXP - 1; ++i) {
                    const char *gs = nullptr, *ge = nullptr;
                    if (regexp_submatch(r, i, &gs, &ge) >= 0 &&
                        (gs < text || ge < gs || ge > text + strlen(text)))
                        __builtin_trap();
                }
                regexp_nmatched(r);
            }
        }
    }
    estack_clear(0);
    mtx_destroy(mtx);
    return 0;
}
