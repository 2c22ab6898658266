// Command-line switch parser.
//
// Switch_Parse takes the recognised switches (and their values) out of an argument vector and keeps
// them in a process-wide parsed list that Switch_GetFirst / Switch_GetNext walk. The parsed list
// only grows: every parse of the process adds to it. Words that name no switch are no errors; they
// stay in the vector with the positional words.
#pragma once

#include <cstddef>

inline constexpr size_t SWITCH_NAME_MAX = 32;    // characters of a switch name
inline constexpr size_t SWITCH_VALUE_MAX = 259;  // characters of a switch value

// Kind bits of a description.
inline constexpr int SWITCH_KIND_VALUE = 1;   // takes the next word as its value
inline constexpr int SWITCH_KIND_SINGLE = 2;  // a later occurrence replaces the earlier one

// One switch description. `value`, when not null, receives the address of the stored value text
// after each occurrence.
struct Switch_Desc_t {
    int id;  // any value but -1
    char name[SWITCH_NAME_MAX + 4];
    int kind;
    const char** value;
};

// One parsed switch: its id and value text (empty for a switch without a value).
struct Switch_Parsed_t {
    int id;
    char value[SWITCH_VALUE_MAX + 1];
};

// Descriptions follow as groups of four words (int id, const char* name, int kind,
// const char** value), closed by the id -1. Returns 1, or 0 with *error (when given) pointing at
// the text of the failure: "Switch '%s' requires a value!" (errno 2), "Switch '%s' value is too
// long!" (errno 7) or "Switch API internal error!".
int Switch_Parse(int* argc, char** argv, const char** error, ...);
// The same with an array of `count` descriptions (an id of -1 ends it early).
int Switch_Parse(int* argc, char** argv, const char** error, const Switch_Desc_t* descs, size_t count);

// 1 with the first / next parsed switch; 0 with errno 2 when there is none, errno 17 when no parse
// ever ran. `value` may be null.
int Switch_GetFirst(int* id, const char** value);
int Switch_GetNext(int* id, const char** value);

namespace testhooks {
// Drops both lists, as if no parse had run.
void switch_reset();
}  // namespace testhooks
