// Advisory whole-file locks between processes: a lock file beside the object it guards.
//
// A database opened by the engine is guarded by such a file: shared holders may be many, an
// exclusive holder is alone. Locks are never waited for; they end when their descriptor is closed
// (also when the process ends), so a crashed holder never leaves a stale lock behind.
#pragma once

// Opens (creating it when missing) the lock file at a Windows path and takes its lock, shared or
// exclusive, without waiting. The descriptor (close-on-exec) that holds the lock, or -1 with errno:
// EWOULDBLOCK when another holder's lock conflicts, the system's error otherwise.
int host_filelock_acquire(const char* path, bool exclusive);

// Gives the lock up and closes the descriptor; -1 does nothing.
void host_filelock_release(int fd);
