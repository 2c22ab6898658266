// The machine registry, kept in one file.
//
// The engine reads and writes registry keys and values as a Windows program does. Here the
// HKEY_LOCAL_MACHINE tree lives in one text file: the file named by VRK_HOST_REGISTRY, else
// "etc/registry.hklm" under VRK_HOME, else "etc/registry.hklm" under the installation home that
// VRK_HOME would default to (the folder above the program's "bin" folder). Nothing is kept in the
// user's home folder. Several engines share it: readers take a shared lock, writers an exclusive one
// on "<file>.lock" (made by the first writer), and every change rewrites the file atomically
// (temporary file, fsync, rename), so a reader sees the old registry or the new one, never a mix. Only this computer has a registry: connecting to any other
// machine fails as an unreachable one does (53).
//
// Keys and value names are found without regard to case and keep the spelling they were created
// with. Every call returns a Windows error code: 0 for success.
#pragma once

#include <cstdint>
#include <string>

// Open key: an opaque handle. The predefined roots are constant handles.
struct hostreg_key;
using HKEY = hostreg_key*;

#define HKEY_CLASSES_ROOT (reinterpret_cast<HKEY>(static_cast<uintptr_t>(0x80000000u)))
#define HKEY_CURRENT_USER (reinterpret_cast<HKEY>(static_cast<uintptr_t>(0x80000001u)))
#define HKEY_LOCAL_MACHINE (reinterpret_cast<HKEY>(static_cast<uintptr_t>(0x80000002u)))
#define HKEY_USERS (reinterpret_cast<HKEY>(static_cast<uintptr_t>(0x80000003u)))

// Value types.
constexpr uint32_t REG_NONE = 0;
constexpr uint32_t REG_SZ = 1;
constexpr uint32_t REG_EXPAND_SZ = 2;
constexpr uint32_t REG_BINARY = 3;
constexpr uint32_t REG_DWORD = 4;
constexpr uint32_t REG_MULTI_SZ = 7;

// Access rights.
constexpr uint32_t KEY_QUERY_VALUE = 0x0001;
constexpr uint32_t KEY_SET_VALUE = 0x0002;
constexpr uint32_t KEY_CREATE_SUB_KEY = 0x0004;
constexpr uint32_t KEY_ENUMERATE_SUB_KEYS = 0x0008;
constexpr uint32_t KEY_NOTIFY = 0x0010;
constexpr uint32_t KEY_CREATE_LINK = 0x0020;
constexpr uint32_t DELETE_ACCESS = 0x00010000;
constexpr uint32_t READ_CONTROL = 0x00020000;
constexpr uint32_t WRITE_DAC = 0x00040000;
constexpr uint32_t WRITE_OWNER = 0x00080000;
constexpr uint32_t KEY_READ = 0x00020019;
constexpr uint32_t KEY_WRITE = 0x00020006;
constexpr uint32_t KEY_ALL_ACCESS = 0x000F003F;

// Creation options and dispositions.
constexpr uint32_t REG_OPTION_NON_VOLATILE = 0;
constexpr uint32_t REG_CREATED_NEW_KEY = 1;
constexpr uint32_t REG_OPENED_EXISTING_KEY = 2;

// Error codes the registry gives.
constexpr int32_t HOSTREG_OK = 0;
constexpr int32_t HOSTREG_NOT_FOUND = 2;       // no such key or value
constexpr int32_t HOSTREG_ACCESS_DENIED = 5;   // right not granted, key has subkeys, file not writable
constexpr int32_t HOSTREG_INVALID_HANDLE = 6;
constexpr int32_t HOSTREG_BAD_NETPATH = 53;    // another machine
constexpr int32_t HOSTREG_INVALID_PARAMETER = 87;
constexpr int32_t HOSTREG_MORE_DATA = 234;     // the buffer is too small; the size needed is reported
constexpr int32_t HOSTREG_NO_MORE_ITEMS = 259; // an enumeration is past its last item
constexpr int32_t HOSTREG_BADDB = 1009;        // the registry file cannot be read as a registry
constexpr int32_t HOSTREG_IO_FAILED = 1016;    // the registry file cannot be written

// Connects to a machine's predefined root. A null or empty machine, or this computer's name (with
// or without a leading "\\", any case), is this computer; only HKEY_LOCAL_MACHINE is kept.
int32_t hostreg_connect(const char* machine, HKEY root, HKEY* out);
// Opens an existing key below `parent` (a root or an open key) with the given access rights.
int32_t hostreg_open_key(HKEY parent, const char* subkey, uint32_t access, HKEY* out);
// Creates a key (and any missing keys above it) with a class, or opens it when it exists;
// disposition (may be null) gets REG_CREATED_NEW_KEY or REG_OPENED_EXISTING_KEY.
int32_t hostreg_create_key(HKEY parent, const char* subkey, const char* key_class, uint32_t access,
                           HKEY* out, uint32_t* disposition);
// Reads a value (null or "" names the key's default value). `type` and `data` may be null; `size`
// (may be null only when data is) gives the buffer size and gets the value's size. A buffer that is
// too small gives HOSTREG_MORE_DATA with the size needed.
int32_t hostreg_query_value(HKEY key, const char* name, uint32_t* type, void* data, uint32_t* size);
// Writes a value of the given type: `size` bytes of `data` (text values include their terminator).
int32_t hostreg_set_value(HKEY key, const char* name, uint32_t type, const void* data, uint32_t size);
// Deletes a key below `parent`; a key that has subkeys is refused (HOSTREG_ACCESS_DENIED).
int32_t hostreg_delete_key(HKEY parent, const char* subkey);
// Deletes one value of a key.
int32_t hostreg_delete_value(HKEY key, const char* name);
// Makes the key's changes durable (every change is already written through).
int32_t hostreg_flush_key(HKEY key);
// Closes a key opened by this module; closing a predefined root does nothing.
int32_t hostreg_close_key(HKEY key);
// The name of the key's subkey number `index` (0, 1, ... in the order of their names without regard
// to case), or of its value number `index` (in the order they were made), for the registry tools;
// HOSTREG_NO_MORE_ITEMS past the last.
int32_t hostreg_enum_key(HKEY key, uint32_t index, std::string& name);
int32_t hostreg_enum_value(HKEY key, uint32_t index, std::string& name);
// The registry file this process uses (see above).
std::string hostreg_file();

namespace testhooks {
// Forgets every cached setting (the registry file is looked up again on the next call).
void hostreg_reset();
// Sees every key opened or created below a root: its full path and the access rights asked for
// (null: nobody).
using hostreg_open_fn = void (*)(const char* path, uint32_t access);
void hostreg_set_open_hook(hostreg_open_fn fn);
// The number of key handles open now.
int hostreg_open_count();
}  // namespace testhooks
