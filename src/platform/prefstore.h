// Preference store: named sections of named text entries in memory, and the sectioned text file
// they are read from and written to.
//
// Every entry carries a persist flag; only flagged entries are written back, so a written file
// holds what the user set and not the defaults or system-wide settings merged into the store.
// Section and entry names are compared without regard to case; the first match in list order
// counts. Comments are entries named "#Comment" whose value is the whole comment line.
//
// Results: 1 for success, 0 for failure with errno 12 (out of memory), 2 (not found), 7 (a name
// longer than PREF_NAME_MAX, or a text that does not fit its buffer or an entry that does not fit
// a line of the file) or 22 (bad argument, a name or value holding a line end).
//
// File format: "[section]" header lines, "name = value" (or "name: value") entry lines, comment
// lines beginning with ";", "!" or "#", and indented lines that continue the line before. What the
// reader takes from a file the writer writes so that it reads back the same.
#pragma once

#include <cstddef>

#include "platform/linklist.h"

// Longest section or entry name.
inline constexpr size_t PREF_NAME_MAX = 1024;
// Longest line of a preference file, continuation lines included (without the terminator).
inline constexpr size_t PREF_LINE_MAX = 4096;
// Size of the shared buffer of pref_get_nth_entry_text.
inline constexpr size_t PREF_TEXT_BUFFER = 4097;

// Name of the comment entries.
inline constexpr const char PREF_COMMENT[] = "#Comment";

struct PrefEntry {
    char* name;
    char* value;
    int persist;  // 1: written by pref_write_file
};

struct PrefSection {
    char* name;
    Linklist_t* entries;  // of PrefEntry*, in order
};

struct PrefStore {
    Linklist_t* sections;  // "Pref", of PrefSection*, in order of creation
};

// Creates a store and sets the (section, name, value) text triples, ended by a null section, with
// mode 0. 1, or 0 with errno 12 (or the list's failure); *store is then null.
int pref_create(PrefStore** store, ...);
// The same with the triples in a null-ended array (section, name, value, ..., null).
int pref_create_from(PrefStore** store, const char* const* triples);

PrefSection* pref_find_section(PrefStore* store, const char* section);
// Finds the section or appends a new, empty one; null with errno 12 (7 for an over-long name).
PrefSection* pref_get_section(PrefStore* store, const char* section);
// Leaves the section's entry cursor on the match.
PrefEntry* pref_find_entry(PrefSection* section, const char* name);
// 0 when the record's name equals the key without regard to case (list comparators).
int pref_name_compare(const void* section_record, const void* name);
int pref_entry_name_compare(const void* entry_record, const void* name);

// Sets an entry: an existing one (other than a comment) takes the new value and moves to the end of
// the section; "#Comment" always appends a new entry. Modes: 0 clear the persist flag, 1 set it,
// 2 set it when an existing entry's value changed (otherwise leave it), other values leave it. A
// name or value with a line end in it is refused (errno 22), and so is an entry whose line would
// be longer than PREF_LINE_MAX - 1 characters (errno 7). On failure the section is unchanged.
int pref_set_entry(PrefSection* section, const char* name, const char* value, int mode);
// Unlinks and frees the entry; 1 also when there is none.
int pref_remove_entry(PrefSection* section, const char* name);

// Typed access. Returned texts belong to the store and stay valid until the entry is set again.
const char* pref_get_string(PrefStore* store, const char* section, const char* name);
const char* pref_get_string_default(PrefStore* store, const char* section, const char* name, const char* def);
int pref_get_integer(PrefStore* store, const char* section, const char* name);
int pref_get_integer_default(PrefStore* store, const char* section, const char* name, int def);
double pref_get_float(PrefStore* store, const char* section, const char* name);
double pref_get_float_default(PrefStore* store, const char* section, const char* name, double def);
int pref_get_boolean(PrefStore* store, const char* section, const char* name, int def);
int pref_get_boolean_or_false(PrefStore* store, const char* section, const char* name);
// A null value only creates the section.
int pref_set_string(PrefStore* store, const char* section, const char* name, const char* value, int mode);
int pref_set_integer(PrefStore* store, const char* section, const char* name, int value, int mode);
int pref_set_float(PrefStore* store, const char* section, const char* name, double value, int mode);
int pref_set_boolean(PrefStore* store, const char* section, const char* name, int flag, int mode);
int pref_has_section(PrefStore* store, const char* section);
int pref_has_entry(PrefStore* store, const char* section, const char* name);
int pref_count_entries(PrefStore* store, const char* section);  // comments included
const char* pref_get_nth_name(PrefStore* store, const char* section, int n);
const char* pref_get_nth_value(PrefStore* store, const char* section, int n);
// "name=value" of entry n in one process-wide buffer, overwritten by the next call; null when the
// section or entry is missing, or with errno 7 when the text does not fit PREF_TEXT_BUFFER.
const char* pref_get_nth_entry_text(PrefStore* store, const char* section, int n);

// Type codes of pref_get_type.
inline constexpr int PREF_TYPE_MISSING = 0;
inline constexpr int PREF_TYPE_TEXT = 1;
inline constexpr int PREF_TYPE_BOOLEAN = 2;
inline constexpr int PREF_TYPE_INTEGER = 3;  // never produced by the classification
inline constexpr int PREF_TYPE_NUMBER = 4;
int pref_get_type(PrefStore* store, const char* section, const char* name);

// A new null-ended array of new "name=value" texts, one per entry (comments included); an empty
// array for a missing section; null when the array cannot be allocated; a text that cannot be
// allocated leaves its slot null (pref_free stops there). Free with pref_free.
char** pref_get_pairs(PrefStore* store, const char* section);
int pref_free(char** pairs);

// Sets every flagged entry of the source into the destination with mode 1.
int pref_merge(PrefStore* destination, PrefStore* source);

// Reads a preference file (a Windows path) into the store; lines before any section go to the
// default section when one is given, else they are dropped. 0 with the system's errno when the
// file cannot be opened.
int pref_read_file(PrefStore* store, const char* path, const char* default_section, int mode);
// Writes the flagged entries; the file is replaced only once the whole text is written.
int pref_write_file(PrefStore* store, const char* path);

namespace testhooks {
// Replaces the allocation of entry records, names and values, and of the arrays and texts of
// pref_get_pairs (null restores malloc).
using prefstore_alloc_fn = void* (*)(size_t size);
void prefstore_set_alloc(prefstore_alloc_fn fn);
// Restores the allocation.
void prefstore_reset();
}  // namespace testhooks
