// The signed-message builtins (see tavlib_sign.h).
#include "builtins/tavlib_sign.h"

#include "rfc/crypter.h"

namespace {
// The result buffer of both builtins; the dispatcher copies a result at once.
char g_result[4096];
}  // namespace

const char* Tavlib_create_signed_message(const char* message, const char* key) {
    if (!crypter_mac_compute(message, key, g_result, sizeof g_result)) g_result[0] = '\0';
    return g_result;
}

const char* Tavlib_read_signed_message(const char* signed_text, const char* key, int32_t number) {
    // The helper reads an unsigned decimal; a negative number keeps its 32 bits.
    const unsigned long n = static_cast<uint32_t>(number);
    if (!crypter_mac_verify(signed_text, key, g_result, sizeof g_result, n)) g_result[0] = '\0';
    return g_result;
}
