// Environment: the engine's one door to environment variables.
//
// The module keeps its own "Environment" list of every variable it has set or read, so a value
// once read stays the same for the life of the process, and writes every change through to the
// process environment so child processes inherit it. Names are compared without regard to case.
// It also handles ";"-separated list values, expands variable references (%NAME%, then $NAME and
// ${NAME}) and reports the operating system as a platform code.
//
// Texts returned from module buffers are overwritten by the next call of the same operation.
#pragma once

// A variable's name, "=" and value together may have at most this many characters.
constexpr int ENV_MAX_TEXT = 4096;

int Env_Set(const char* name, const char* value);      // 1, or 0 with errno 7
int Env_SetTraditional(const char* text);               // "NAME=value": 1, or 0 with errno 7
const char* Env_Get(const char* name);                  // value, or null with errno 2 or 7
const char* Env_GetTraditional(const char* name);       // the list's "NAME=value" text, or null
int Env_Unset(const char* name);                        // 1, or 0 when the process had no such variable
const char* Env_GetFirst();                             // first "NAME=value" of the process, or null (errno 2)
const char* Env_GetNext();                              // next one, or null (errno 2) after the last

const char* Env_PrependPath(const char* list, const char* element);   // element;list, or null (errno 7)
const char* Env_PostpendPath(const char* list, const char* element);  // list;element, or null (errno 7)
const char* Env_GetPathFirst(const char* list);  // first element, or null (errno 2 empty, 7 too long)
const char* Env_GetPathNext();                   // next element, or null (errno 2) at an empty one or the end

int Env_GetOsSpecific();  // platform code (102 for "WindowsNT"), or 0 with errno 2
int Env_GetOs();          // family: 100 Windows, 200 UNIX, else 0
void Env_GetOsVersion(int* major, int* minor);  // either may be null
int Env_GetOsVersionMajor();
int Env_GetOsVersionMinor();

const char* Env_Expand(const char* text);  // expanded text, or null (errno 7 too long, 2 unclosed "${")
const char* Env_GetUserName();             // login name, or "" when unknown

namespace testhooks {
// Destroys the "Environment" list and resets the iteration positions and buffers; the process
// environment itself is left as it is.
void env_reset();
}  // namespace testhooks
