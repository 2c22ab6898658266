// Memory and file streams: one stream interface over ordinary files and named in-memory files.
//
// A name that begins with "$_754_$" denotes a memory file (a growable byte buffer kept by this module);
// any other name is opened as a file through the platform's file-open wrapper (Windows path syntax).
// The object-code writers and readers use these streams so that images can be made and loaded without
// touching the disk.
//
// A stream on a memory file lives in a context below the memory file's context: removing the memory file
// ends its open streams too, and any stream pointer still held then dangles (callers must not keep one).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "runtime/mtx.h"

inline constexpr int32_t MFIL_MEMORY = 0;
inline constexpr int32_t MFIL_FILE = 1;
inline constexpr int32_t MFIL_UNDEF = 2;
inline constexpr uint32_t MFIL_SIGNATURE = 0x18445f;
inline constexpr int32_t MFIL_INITIAL_CAPACITY = 1024;

// A named in-memory file.
struct mfil_memfile {
    MTXID mtx;                // its own context, child of the module's context
    int32_t capacity;         // data bytes available
    int32_t length;           // highest position ever written
    unsigned char* buffer;    // 4-byte header word, then capacity data bytes
    uint32_t signature;       // MFIL_SIGNATURE while the memory file exists, 0 after removal
};

// An open stream.
struct mfil {
    MTXID mtx;                // the stream's own context
    int32_t location;         // MFIL_MEMORY, MFIL_FILE or MFIL_UNDEF (closed)
    FILE* file;               // file streams
    char mode[4];             // memory streams: the open mode
    mfil_memfile* file_info;  // memory streams
    int32_t position;         // memory streams: offset of the next read or write
};

mfil* mfil_open(const char* name, const char* mode);
int mfil_close(mfil* stream);
// Number of whole elements read; a trailing partial element is consumed but not counted.
size_t mfil_read(void* dst, size_t size, size_t count, mfil* stream);
// count on success, 0 on failure.
size_t mfil_write(const void* src, size_t size, size_t count, mfil* stream);
// origin 0 start, 1 current, 2 end; 1 on success, 0 on failure (a target below 0 fails).
int mfil_seek(mfil* stream, long offset, int origin);
long mfil_tell(mfil* stream);
// Memory stream: the memory file's buffer with the data length written big-endian into its header word.
// File stream: null.
unsigned char* mfil_memfile_buffer(mfil* stream);
int mfil_store_memfile(const char* name, const void* bytes, size_t length);
int mfil_remove_memfile(const char* name);
int mfil_remove_all();
const char* mfil_memory_prefix();
int mfil_is_memfile_name(const char* name);

namespace testhooks {
// Forgets the module state (the memory-file table and context) without touching the contexts.
void mfil_reset();
}  // namespace testhooks
