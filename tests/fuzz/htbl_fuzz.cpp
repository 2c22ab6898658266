// Hash table against a std::map model: the input is a program of inserts, deletes, lookups, clears
// and traversals over keys drawn from the input itself.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>

#include "runtime/htbl.h"

namespace {

// Runs the input as a small program on the hash table and on a std::map side by side, and aborts
// as soon as they disagree. Reader supplies operation codes, counts and keys; past the end it
// yields zeros, so an operation cut short still completes. At the end the key counts must agree,
// then the table is destroyed and the test hooks are reset for the next input.
struct Reader {
    const uint8_t* p;
    size_t n;
    uint8_t byte() {
        if (n == 0) return 0;
        --n;
        return *p++;
    }
    // A short key (collisions and shared prefixes are likely), sometimes a long one.
    std::string key() {
        uint8_t len = byte();
        std::string k;
        // A set high bit gives one letter repeated 200 to 454 times, using up no further input.
        if (len & 0x80) {
            k.assign(200 + (len & 0x7f) * 2, char('a' + len % 26));
            return k;
        }
        // Zero to seven letters from a to p, so the empty key occurs too.
        for (int i = 0; i < (len & 7); ++i) {
            char c = char(byte() % 16 + 'a');
            k.push_back(c);
        }
        return k;
    }
};

[[noreturn]] void fail() { std::abort(); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Reader in{data, size};
    testhooks::htbl_set_bucket_limit(in.byte() & 1 ? 1024 : 0);
    HTBLID t = htbl_create(MTXID_BAD);
    if (t == HTBLID_BAD) fail();
    std::map<std::string, uintptr_t> model;
    // Starts at 1 because a lookup returns 0 for a missing key.
    uintptr_t next = 1;
    while (in.n > 0) {
        uint8_t op = in.byte() % 8;
        if (op <= 2) {
            std::string k = in.key();
            if (htbl_insert(t, k.c_str(), next) != 1) fail();
            model[k] = next++;
        } else if (op == 3) {
            // A burst of inserts to push the table through splits.
            uint8_t count = in.byte();
            // At most 255 * 4 = 1020 inserts; key numbers wrap at 2000, so later bursts overwrite
            // earlier keys.
            for (int i = 0; i < count * 4; ++i) {
                std::string k = "burst" + std::to_string(next % 2000);
                if (htbl_insert(t, k.c_str(), next) != 1) fail();
                model[k] = next++;
            }
        } else if (op == 4) {
            std::string k = in.key();
            // Both sides give 1 for a removed key and 0 for an absent one.
            if (htbl_delete(t, k.c_str()) != int(model.erase(k))) fail();
        } else if (op == 5) {
            std::string k = in.key();
            auto it = model.find(k);
            if (htbl_lookup(t, k.c_str()) != (it == model.end() ? 0 : it->second)) fail();
        } else if (op == 6) {
            if (in.byte() % 8 == 0) {
                if (htbl_clear(t) != 1) fail();
                model.clear();
            }
        } else {
            std::map<std::string, uintptr_t> seen;
            htbl_iter* it = htbl_iter_create(t);
            if (it == nullptr) fail();
            const char* key = nullptr;
            uintptr_t value = 0;
            while (htbl_iter_next(it, &key, &value)) {
                // A failed emplace means the traversal returned the same key twice.
                if (!seen.emplace(key, value).second) fail();
            }
            if (seen != model) fail();
        }
    }
    if (testhooks::htbl_get_stats(t).keys != model.size()) fail();
    htbl_destroy(t);
    testhooks::htbl_reset();
    return 0;
}
