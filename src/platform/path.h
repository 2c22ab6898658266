// Local Windows path names: normalising, joining, splitting, making absolute, form tests, the
// process-wide path case mode and the 8.3 name rules.
//
// A path is a text of at most VRK_MAXPATHLEN characters; the separator is "\" and "/" is accepted on
// input. Forms: UNC ("\\server\share\..."), drive-absolute ("D:\..."), drive-relative ("D:x"),
// rooted on the current drive ("\x"), relative (anything else).
//
// Every operation that returns a path returns a buffer of its own (VRK_MAXPATHLEN + 1 characters)
// that the next call of the same operation overwrites. Arguments may be any operation's buffer,
// this one's included: Path_AddName(Path_AddName(a, b), c) is fine.
//
// Nothing is ever cut: input or a result longer than VRK_MAXPATHLEN is refused with errno 7 (E2BIG)
// and the operation's failure (null for the operations that return a whole path, the empty text for
// the splitting operations, 0 for the tests).
#pragma once

#include <cstddef>

// Longest path text (without its terminator). Named apart from the C library's MAXPATHLEN, which is
// the host's much larger limit.
inline constexpr size_t VRK_MAXPATHLEN = 512;

// Normalised copy: "/" turned into "\", runs of separators collapsed (not the UNC pair), a leading
// "~" or "~user" replaced by the home directory, a trailing separator dropped (not a root's), then
// the case mode applied. A "~user" whose home directory is unknown is left as it is.
char* Path_Normalize(const char* path);
// Absolute normalised form with "." and ".." resolved (never above a root); null when the current
// directory (of the drive) cannot be read.
char* Path_MakeAbsolute(const char* path);
// Normalised and lower case, whatever the case mode: the form paths are compared in.
char* Path_MakeLcd(const char* path);
// Environment references expanded (Env_Expand), then normalised; null when the expansion fails.
char* Path_Expand(const char* path);
// Path_Join of the two, normalised.
char* Path_AddName(const char* path, const char* name);
// The two joined with one "\" between them, not normalised. An absolute name is reported on the
// standard error stream ("Warning: Cannot add absolute path %s to %s !!!\n", name first); a UNC
// name then replaces the result and a drive-absolute name is added without its drive root.
char* Path_Join(const char* path, const char* name);

// Splitting, on the normalised path.
char* Path_RemoveNameLast(const char* path);   // the parent; a root unchanged
char* Path_RemoveNameFirst(const char* path);  // without root and first component; "" and errno 2 when nothing is left
char* Path_GetNameLast(const char* path);      // the last component ("" for a drive root)
char* Path_GetNameFirst(const char* path);     // the root and the first component
char* Path_GetSubpath(const char* base, const char* path);  // path below base, or ""

// The current directory in Windows form, neither normalised nor case-converted; "" when it cannot
// be read.
char* Path_GetCurrent();
// Home directory (Windows form) of the named user, or of the current user for a null or empty
// name; null with errno 2 when there is no such user. Overwritten by the next call.
char* Path_GetHome(const char* user);

int Path_IsAbsolute(const char* path);   // UNC or drive-absolute
int Path_IsUNC(const char* path);        // begins with two separators
int Path_IsRoot(const char* path);       // "\", "D:\", "\\srv\share", "\\srv\share\"
int Path_IsSeparated(const char* path);  // the normalised path holds a separator
int Path_IsSubpath(const char* base, const char* path);  // path equals base or lies under it
int Path_IsIdentical(const char* a, const char* b);      // equal Path_MakeLcd forms
int Path_IsEquivalent(const char* a, const char* b);     // identical Path_MakeAbsolute forms

const char* Path_GetSeparator();  // "\"
const char* Path_GetNull();       // "NUL"

// Case mode: 1 leave the case alone (initial), 2 lower case, 3 upper case. Other values: 0.
int Path_SetCaseMode(int mode);
int Path_GetCaseMode();

// Name rules "<base>.<extension>" (for example "8.3"), or null / "NONE" for no rule.
int Path_CheckNameRule(const char* rule);
int Path_CheckName(const char* path, const char* rule);

// In-place helpers, also used by the file-system half of the path module.
void Path_ToBackslashes(char* text);                     // "/" -> "\", runs collapsed
void Path_StripLeadingSeparators(char* text, size_t pos);  // removes the run of "\" at pos
int Path_AppendSeparator(char* text, size_t size);       // adds a "\" unless empty or already there; 0 with errno 7 when it does not fit
void Path_StripTrailingSeparators(char* text);           // never touches a root
int Path_NormalizeInPlace(char* path, size_t size);      // 1, or 0 with errno 7 when the result does not fit
void Path_ApplyCaseMode(char* text);

namespace testhooks {
// Back to case mode 1.
void path_reset();
}  // namespace testhooks
