// Small text tools of the platform library: bounded copy and append, comparison and case
// conversion by process-wide modes, trimming, and scanners that walk a text with an index and cut
// tokens at the characters of a delimiter set.
//
// A delimiter set is a text whose characters are its members. The white-space set of the "Space"
// variants is blank, tab and newline. Scanners, trimmers and cutters return a result buffer of
// their own of STRING_BUFFER_SIZE characters, overwritten by the next call of the same operation;
// arguments may point into any of these buffers.
#pragma once

#include <cstddef>

inline constexpr size_t STRING_BUFFER_SIZE = 4096;

// Bounded copies; size is the destination buffer's size in bytes, terminator included.
char* String_Copy(char* dest, const char* src, size_t size);
char* String_Append(char* dest, const char* src, size_t size);

// Compare mode: 1 ignore case, 2 exact (initial). Case-conversion mode: 1 none (initial), 2 lower,
// 3 upper.
void String_SetCompareMode(int mode);
int String_GetCompareMode();
int String_IsEqual(const char* a, const char* b, int mode);
int String_IsEqualCurrent(const char* a, const char* b);
int String_ToUpper(char* text);
int String_ToLower(char* text);
int String_SetCaseConvertMode(int mode);
int String_GetCaseConvertMode();
int String_ConvertCaseBy(char* text, int mode);
int String_ConvertCase(char* text);
int String_ConvertCaseSelect(char* text, int selector);
int String_Trim(char* text);
char String_LastChar(const char* text);

// Scanners (index in, index out).
int String_ScanTo(const char* text, size_t* index, const char* set);
int String_ScanToSpace(const char* text, size_t* index);
int String_SkipSet(const char* text, size_t* index, const char* set);
int String_SkipSpace(const char* text, size_t* index);
char* String_GetTokenTo(const char* text, size_t* index, const char* set);
char* String_GetTokenToSpace(const char* text, size_t* index);
// The name the upper layers use for String_GetTokenToSpace.
char* String_ScanPastSpace(const char* text, size_t* index);
char* String_GetSpan(const char* text, size_t* index, const char* set);
char* String_GetSpaceSpan(const char* text, size_t* index);
char* String_GetToken(const char* text, size_t* index);
char* String_GetWord(const char* text, size_t* index);

// Trimmers and cutters: a text of more than 4095 characters gives null with errno 7.
char* String_TrimLeftSet(const char* text, const char* set);
char* String_TrimLeft(const char* text);
char* String_TrimRightSet(const char* text, const char* set);
char* String_TrimRight(const char* text);
char* String_CutAfterLast(const char* text, const char* set);
char* String_CutAfterLastSpace(const char* text);
char* String_FindFirstOf(const char* text, const char* set);
char* String_FindFirstSpace(const char* text);

// Fields: every single delimiter separates two fields; fields are counted from 1. On failure the
// buffer is left unchanged and errno is not set.
size_t String_FieldLength(const char* text, const char* set);
int String_GetField(const char* text, const char* set, int n, char* buffer, size_t size);
int String_GetFields(const char* text, const char* set, int first, int last, char* buffer, size_t size);

namespace testhooks {
// Back to the initial compare and case-conversion modes.
void strtok_reset();
}  // namespace testhooks
