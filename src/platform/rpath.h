// Remote path syntax: the questions of the local path module asked of a path that belongs to
// another host, without touching any file system.
//
// Every operation takes the host's platform code first. Code 1 means Windows rules ("\" and "/"
// separate, drive letters, UNC names "\\server\share\..."); every other code means UNIX rules ("/"
// alone separates, "\" is an ordinary character). Callers holding an Env_GetOs family code must
// pass 1 for a Windows host.
//
// The name part of a path is what follows its root: the leading separators; with code 1 also a
// drive letter and colon (paths of three or more characters) or a UNC server and share with their
// separators.
//
// Operations that return a position return a pointer into their argument. Operations that return
// a path return a buffer of their own (VRK_MAXPATHLEN + 1 characters) that the next call of the
// same operation overwrites; an argument may be any such buffer. Nothing is ever cut: an argument
// or a result longer than VRK_MAXPATHLEN gives null with errno 7 (E2BIG).
//
// A null path or text is treated as having no name part (results null or 0).
#pragma once

int RPath_IsSeparator(int code, int c);
int RPath_IsUNC(int code, const char* path);
int RPath_IsAbsolute(int code, const char* path);  // a rooted name without a drive counts
int RPath_IsRoot(int code, const char* path);      // absolute with no name part ("\\srv" too)

// These ask the local path module; the code is not used.
int RPath_IsSeparated(int code, const char* path);
int RPath_IsEquivalent(int code, const char* a, const char* b);
int RPath_IsSubpath(int code, const char* base, const char* path);
char* RPath_GetSubpath(int code, const char* base, const char* path);

const char* RPath_SkipRoot(int code, const char* path);         // start of the name part, or null
const char* RPath_FindSeparator(int code, const char* text);    // first separator, or null
const char* RPath_SkipSeparators(int code, const char* text);   // first non-separator, or null
const char* RPath_FindNameLast(int code, const char* path);     // start of the last component, or null
// Walking back from text[index], the last character that is not a separator; null when the walk
// passes the start (an index of -1 included). An index at or past the end starts at the last
// character.
const char* RPath_TrimSeparatorsBack(int code, const char* text, int index);

char* RPath_GetNameLast(int code, const char* path);            // last component, no trailing separators
char* RPath_AddName(int code, const char* path, const char* name);  // null for an absolute name
char* RPath_RemoveNameFirst(int code, const char* path);        // without the first component
char* RPath_RemoveNameLast(int code, const char* path);         // the parent
