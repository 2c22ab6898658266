// System builtins (namespace emi): the process-wide error stack for Tavrin code. The integer of
// the one-argument builtins is an error tag: entries at and below its mark are out of reach.
#pragma once

#include <cstdint>

inline constexpr int EMI_TEXT_MAX = 1024;  // bytes of a formatted text, with its NUL

void Emi_push(int32_t severity, const char* file, int32_t line, int32_t code, int32_t message, const char* a,
              const char* b, const char* c);
void Emi_append(int32_t tag, int32_t severity, const char* file, int32_t line, int32_t code, int32_t message,
                const char* a, const char* b, const char* c);
const char* Emi_gettop(int32_t tag);
int32_t Emi_pop(int32_t tag);
int32_t Emi_top(int32_t tag);
int32_t Emi_topsev(int32_t tag);
int32_t Emi_empty(int32_t tag);
void Emi_clear(int32_t tag);
const char* Emi_get(int32_t message, const char* a, const char* b, const char* c);
int32_t Emi_flush(int32_t tag);
