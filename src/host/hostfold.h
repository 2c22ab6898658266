// Windows name lookup on a case-sensitive file system.
//
// Windows finds "C:\Tmp\Report.TXT" when the file is "/tmp/report.txt", and runs "vnstat.exe" when
// the program is "vnstat". hostfold_fallback() gives the path translation that second chance: it
// is the lookup fallback of host_set_path_fallback(), tried after the exact translated path was
// not found.
//   - Each component is looked up in its directory: an exact match wins, else the one entry that
//     matches without regard to (ASCII) case; no match or several matches leave the path not found.
//   - When creating, the directories above resolve this way and an existing case variant of the
//     last component is reused, so "Data" and "data" never come to exist side by side.
//   - For a lookup or a program, a last component ending in ".exe" (any case) is tried without it;
//     never for an entry that is about to be written, removed or changed (HOST_PATH_CHANGE), which
//     would otherwise reach another file.
// Limits: a lookup that misses costs one directory scan per component that does not match exactly.
#pragma once

#include <string>

#include "host/hostpath.h"

// 0 after replacing `posix` with the path that exists (or, when creating, the path to create),
// or -1 when there is nothing better to try (errno ENOENT).
int hostfold_fallback(std::string& posix, host_path_use use);
