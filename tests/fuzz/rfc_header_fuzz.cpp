// Request bodies arrive from the network: splitting a call header must never read or write past
// the body, whatever it holds.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "rfc/rfc.h"
#include "runtime/estack.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 1 << 16) return 0;
    // Exactly the body's bytes: any read beyond them is caught.
    std::vector<char> body(data, data + size);
    int kind = 0, rvbt = 0, args_length = 0;
    char *module = nullptr, *function = nullptr, *spare = nullptr, *user = nullptr, *args = nullptr;
    if (rfc_parse_call_header(body.data(), static_cast<int>(size), &kind, &rvbt, &module, &function, &spare, &user,
                              &args, &args_length)) {
        // The argument text lies inside the body and its length reaches one past its end at most.
        const char* end = body.data() + size;
        if (args < body.data() || args > end || args + args_length > end + 1) __builtin_trap();
        if (std::memchr(module, '\0', static_cast<size_t>(end - module)) == nullptr) __builtin_trap();
    }
    estack_clear(0);
    return 0;
}
