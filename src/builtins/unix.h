// System builtins (namespace unix).
#pragma once

#include <cstdint>

// Raises the process's soft limit of open files to at least `limit`, within the hard limit; never
// lowers it. 1 when the soft limit is then at least `limit`, else 0 (errno tells why).
int32_t Unix_set_fd_limit(int32_t limit);

// Tavrin code numbers signals in the Unix manner; the platform's number of such a signal, or -1
// for one the platform does not have and for numbers outside 1 to 31.
int unix_signal_map(int unix_sig);
