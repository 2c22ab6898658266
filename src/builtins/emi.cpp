// System builtins of namespace emi (see emi.h).
#include "builtins/emi.h"

#include <string>

#include "runtime/estack.h"

void Emi_push(int32_t severity, const char* file, int32_t line, int32_t code, int32_t message, const char* a,
              const char* b, const char* c) {
    // The closing null ends the variable argument list and must stay last when a text is added.
    estack_push(severity, file, line, code, message, a, b, c, nullptr);
}

void Emi_append(int32_t tag, int32_t severity, const char* file, int32_t line, int32_t code, int32_t message,
                const char* a, const char* b, const char* c) {
    estack_push_under(tag, severity, file, line, code, message, a, b, c, nullptr);
}

const char* Emi_gettop(int32_t tag) {
    // Keeps the text alive after the return until the next call. Emi_get has its own buffer, so
    // neither result overwrites the other.
    static std::string text;
    text = estack_top_message(tag);
    return text.c_str();
}

int32_t Emi_pop(int32_t tag) { return estack_pop(tag); }
int32_t Emi_top(int32_t tag) { return estack_top_id(tag); }
int32_t Emi_topsev(int32_t tag) { return estack_top_severity(tag); }
int32_t Emi_empty(int32_t tag) { return estack_is_empty(tag); }
void Emi_clear(int32_t tag) { estack_clear(tag); }

const char* Emi_get(int32_t message, const char* a, const char* b, const char* c) {
    static std::string text;
    const std::optional<std::string> t = estack_format_message(message, {a, b, c});
    // A message that cannot be formatted reads as "", so the caller never gets null.
    text = t.has_value() ? *t : "";
    // Leaves room for the NUL within EMI_TEXT_MAX: a text of 1500 bytes is cut to 1023. The limit
    // counts bytes, not characters.
    if (text.size() > EMI_TEXT_MAX - 1) text.resize(EMI_TEXT_MAX - 1);
    return text.c_str();
}

int32_t Emi_flush(int32_t tag) { return estack_print(tag); }
