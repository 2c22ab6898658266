// Name table: a small ordered set of names, each with a one-word value and a numeric id.
//
// Ids are 1, 2, 3, ... in order of first insertion and never reused: a name keeps its id while it
// is present, and a removed name that is added again gets a new one. Lookups are linear; the table
// is meant for the few names of a module set or a source-input stack.
//
// Entries sit in an array in insertion order until a name is removed: the last entry then moves
// into the hole. All memory lives in the table's own context (names in a child of it), so the table
// disappears with the context it was created under.
//
// Every operation checks the signature of its table (and iterator) and stops the program with an
// assertion when it is wrong; a null table or name stops it with "Illegal nil pointer".
#pragma once

#include <cstdint>

#include "runtime/mtx.h"

struct ntbl;
struct ntbl_iter;

// Last word of a valid table header and iterator: the characters "NTBL"; 0 once destroyed.
inline constexpr uint32_t NTBL_SIGNATURE = 0x4E54424C;

// New empty table (capacity 10) whose context hangs under parent (MTXID_BAD: under none). Null on
// failure (partial allocations are released).
ntbl* ntbl_create(MTXID parent);

// Adds the name when absent and sets its value either way. Returns the name's id, or 0 when out of
// memory, in which case the table has been destroyed and must not be used again.
int ntbl_add(ntbl* table, const char* name, uintptr_t value);

// Removes the name. 1 when removed, 0 when absent.
int ntbl_remove(ntbl* table, const char* name);

// The name's value, or 0 when absent.
uintptr_t ntbl_get(ntbl* table, const char* name);

// Stores the name and value of the entry with the id into the slots given (either may be null).
// 1, or 0 when no entry has the id.
int ntbl_entry(ntbl* table, int id, const char** name, uintptr_t* value);

// Index of the name's entry, or the entry count when absent.
int ntbl_find(ntbl* table, const char* name);

// Removes every name; capacity and the next id stay. 1, or 0 when the new string context cannot be
// made, in which case the table has been destroyed.
int ntbl_clear(ntbl* table);

// Invalidates the table and releases all its memory. Returns 1.
int ntbl_destroy(ntbl* table);

// New iterator at the first entry, or null when out of memory. An iterator ends when
// ntbl_iter_next returns 0 or with the table's context.
ntbl_iter* ntbl_iter_create(ntbl* table);

// Stores the next entry's name and value into the slots given (either may be null) and returns its
// id. At the end returns 0, and the iterator has then been freed.
int ntbl_iter_next(ntbl_iter* iter, const char** name, uintptr_t* value);

namespace testhooks {

// Number of entry slots and of entries in use.
int ntbl_capacity(ntbl* table);
int ntbl_count(ntbl* table);
// Sets the id the next new name receives (to reach the end of the id range quickly).
void ntbl_set_next_id(ntbl* table, int next_id);

}  // namespace testhooks
