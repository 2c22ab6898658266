// The signed-message builtins of "tavlib": a message authentication through the password helper's
// two long-lived signing processes (rfc/crypter.h).
#pragma once

#include <cstdint>

// The signed form of the message under the key (at most 4,095 characters); "" on failure.
const char* Tavlib_create_signed_message(const char* message, const char* key);
// The message a signed text carries when it verifies under the key; "" when it does not or on
// failure. The number is handed to the helper (its meaning is the helper's: the stand-in takes it
// as the largest age in seconds, 0 for any).
const char* Tavlib_read_signed_message(const char* signed_text, const char* key, int32_t number);
