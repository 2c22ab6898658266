// Always-on assertions and the per-file nil-pointer check.
//
// Assertions stay in the product: they guard what compiled code and callers guarantee (operand
// types, addressing modes, signatures), never ordinary input. A failure prints its text on the
// standard error stream and aborts the process.
#pragma once

namespace vrk {

// Prints "Assertion failed: <expr>, file <file>, line <line>\n" (or, with a null expression,
// "Assertion failed: file <file>, line <line>\n") and aborts.
[[noreturn]] void assert_fail(const char* expr, const char* file, int line);

// Prints "Illegal nil pointer: file <file>, line <line>\n" and aborts.
[[noreturn]] void nil_fail(const char* file, int line);

template <class T>
inline T* nonnil(T* p, const char* file, int line) {
    if (p == nullptr) nil_fail(file, line);
    return p;
}

}  // namespace vrk

// Source names are data (they appear in messages): a module may pass its own name with the _AT forms.
#define VRK_ASSERT_AT(file, e) ((e) ? (void)0 : ::vrk::assert_fail(#e, (file), __LINE__))
#define VRK_ASSERT(e) VRK_ASSERT_AT(__FILE__, e)
// An assertion whose message is a fixed text rather than the expression.
#define VRK_ASSERT_TEXT_AT(file, e, text) ((e) ? (void)0 : ::vrk::assert_fail((text), (file), __LINE__))
// The plain "Assertion failed: file %s, line %d" form.
#define VRK_ASSERT_FAIL_AT(file) ::vrk::assert_fail(nullptr, (file), __LINE__)
#define VRK_NONNIL_AT(file, p) ::vrk::nonnil((p), (file), __LINE__)
#define VRK_NONNIL(p) VRK_NONNIL_AT(__FILE__, p)
