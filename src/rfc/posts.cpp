#include "rfc/posts.h"

#include <cstdint>
#include <cstring>

#include "rfc/crfc.h"
#include "rfc/tavrfc.h"

namespace {

constexpr char kModule[] = "router";

// Runs one mailbox call against the router with a connection for its duration: the call's
// result, 0 when the router cannot be reached.
template <class F>
int with_router(F call) {
    if (!tavrfc_init(nullptr)) return 0;
    if (tavrfc_router_address() == nullptr) return 0;
    bool made = false;
    if (!tavrfc_router_connected()) {
        if (!tavrfc_register(nullptr)) return 0;
        made = true;
    }
    // tavrfc_register reads the address again: take it after.
    const char* address = tavrfc_router_address();
    const int result = address != nullptr ? call(address) : 0;
    if (made) tavrfc_router_disconnect();
    return result;
}

}  // namespace

int posts_PostMessage(const char* name, const char* value, int flag) {
    return with_router([&](const char* address) {
        bool answer = false;
        return crfc_call(address, &answer, kModule, "post_message", name != nullptr ? name : "",
                         value != nullptr ? value : "", static_cast<int32_t>(flag)) &&
                       answer
                   ? 1
                   : 0;
    });
}

int posts_GetMessage(const char* name, char* buffer, int* size, int flag) {
    if (size == nullptr) return 0;
    return with_router([&](const char* address) {
        const char* text = nullptr;
        if (!crfc_call(address, &text, kModule, "get_message", name != nullptr ? name : "",
                       static_cast<int32_t>(flag)))
            return 0;
        const size_t length = std::strlen(text);
        const int given = *size;
        // A text past what an int can count cannot be handed out in this form.
        if (length >= static_cast<size_t>(INT32_MAX)) return 0;
        *size = static_cast<int>(length) + 1;
        if (buffer == nullptr || given <= 0 || static_cast<size_t>(given) <= length) return 0;
        std::memcpy(buffer, text, length + 1);
        return 1;
    });
}

int posts_DelMessage(const char* name, int flag) {
    return with_router([&](const char* address) {
        bool answer = false;
        return crfc_call(address, &answer, kModule, "del_message", name != nullptr ? name : "",
                         static_cast<int32_t>(flag)) &&
                       answer
                   ? 1
                   : 0;
    });
}
