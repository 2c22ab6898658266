// Command-line switch parser.
#include "platform/switch.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <vector>

#include "platform/linklist.h"

namespace {

// Takes known switches and their values out of an argument vector and records them for later
// queries. Both Switch_Parse forms turn their input into a vector of descriptions; parse loads
// these into g_raw, matches each word against them and appends hits to g_parsed. Switch_GetFirst
// and Switch_GetNext then walk g_parsed, which keeps growing over several parses, while g_raw
// serves one parse at a time. Failure messages go to g_error, to which the caller's error pointer
// is set.
const char kInternalError[] = "Switch API internal error!";

Linklist_t* g_raw = nullptr;     // descriptions of the running parse
Linklist_t* g_parsed = nullptr;  // every switch parsed in this process, in order
char g_error[128];

// The format must hold exactly one %s; a message too long for g_error is cut.
void set_error(const char* format, const char* name) {
    snprintf(g_error, sizeof g_error, format, name);
}

void internal_error() { snprintf(g_error, sizeof g_error, "%s", kInternalError); }

// Creates only the lists that are not valid yet, so a second parse keeps the records of the first.
int Switch_Init() {
    if (!Linklist_IsValid(g_raw) && !Linklist_Create(&g_raw, "Switch API raw list")) return 0;
    if (!Linklist_IsValid(g_parsed) && !Linklist_Create(&g_parsed, "Switch API parsed list")) return 0;
    return 1;
}

void Switch_RemoveWord(int* argc, char** argv, int index) {
    for (int i = index; i + 1 < *argc; ++i) argv[i] = argv[i + 1];
    --*argc;
    // The freed last slot becomes null, so the vector stays null-terminated: with a count of 4 and
    // index 1, words 2 and 3 move down and slot 3 is cleared.
    argv[*argc] = nullptr;
}

// Both comparison callbacks return 0 for a match, as strcmp does; names are matched with regard to
// case.
int Switch_CompareName(const void* data, const void* key) {
    return strcmp(static_cast<const Switch_Desc_t*>(data)->name, static_cast<const char*>(key));
}

int Switch_CompareId(const void* data, const void* key) {
    return static_cast<const Switch_Parsed_t*>(data)->id == *static_cast<const int*>(key) ? 0 : 1;
}

int Switch_AddParsed(int id, const char* value, int single, const char** value_ptr) {
    Switch_Parsed_t record{};
    record.id = id;
    if (value != nullptr) memcpy(record.value, value, strlen(value) + 1);  // length checked by the caller
    // For a single switch the last occurrence wins: the earlier record with this id is removed and
    // the new one goes to the end of the list.
    if (single && Linklist_FindFrom(g_parsed, Switch_CompareId, &id)) {
        if (!Linklist_Remove(g_parsed)) return 0;
    }
    if (!Linklist_AppendCopy(g_parsed, &record, sizeof record)) return 0;
    // The caller must get the address inside the list's copy, because the local record ends with
    // this call. A switch without a value yields an empty string.
    if (value_ptr != nullptr) *value_ptr = static_cast<const Switch_Parsed_t*>(g_parsed->tail->data)->value;
    return 1;
}

int Switch_GetCurrent(int* id, const char** value) {
    void* data = nullptr;
    if (!Linklist_GetData(g_parsed, &data)) return 0;
    const auto* record = static_cast<const Switch_Parsed_t*>(data);
    if (id != nullptr) *id = record->id;
    if (value != nullptr) *value = record->value;
    return 1;
}

int parse(int* argc, char** argv, const char** error, const std::vector<Switch_Desc_t>& descs, bool names_ok) {
    // Set before anything can fail, so the caller has a valid pointer on every path. The return
    // value, not the text, tells whether the parse failed.
    if (error != nullptr) *error = g_error;
    if (!Switch_Init()) {
        internal_error();
        return 0;
    }
    // A parse that stopped early leaves its descriptions behind; they must not match in this one.
    if (!Linklist_RemoveAll(g_raw)) {
        internal_error();
        return 0;
    }
    if (!names_ok) {
        // A name the record has no room for is refused rather than cut to another name.
        internal_error();
        errno = E2BIG;
        return 0;
    }
    for (const Switch_Desc_t& desc : descs) {
        if (!Linklist_AppendCopy(g_raw, &desc, sizeof desc)) {
            internal_error();
            return 0;
        }
    }

    // Word 0 is left alone as the program name.
    int i = 1;
    while (i < *argc && argv[i] != nullptr) {
        const char* word = argv[i];
        bool prefixed = word[0] == '-' || word[0] == '/';
        // A lone "-" or "/" ends the switches: it is removed itself and everything after it stays
        // for the caller.
        if (prefixed && word[1] == '\0') {
            Switch_RemoveWord(argc, argv, i);
            break;
        }
        const char* name = word + 1;
        if (!prefixed || strlen(name) > SWITCH_NAME_MAX ||
            !Linklist_FindFrom(g_raw, Switch_CompareName, name)) {
            // Ordinary words and unknown switches stay in place. Only here does the index advance,
            // because a removal moves the next word into the current slot.
            ++i;
            continue;
        }
        Switch_Desc_t desc;
        memcpy(&desc, g_raw->current->data, sizeof desc);
        // Removing the switch first brings its value to index i, where the code below expects it.
        // With "prog -x val", "val" is then at 1. If the value is missing or too long, the switch
        // is already gone from the vector.
        Switch_RemoveWord(argc, argv, i);
        const char* value = nullptr;
        if (desc.kind & SWITCH_KIND_VALUE) {
            if (i >= *argc || argv[i] == nullptr) {
                set_error("Switch '%s' requires a value!", desc.name);
                errno = ENOENT;
                return 0;
            }
            // The next word is taken as the value whatever it looks like, even if it starts with
            // "-".
            value = argv[i];
            if (strlen(value) > SWITCH_VALUE_MAX) {
                // Refused rather than cut: a cut value could name another file or directory.
                set_error("Switch '%s' value is too long!", desc.name);
                errno = E2BIG;
                return 0;
            }
        }
        if (!Switch_AddParsed(desc.id, value, (desc.kind & SWITCH_KIND_SINGLE) ? 1 : 0, desc.value)) {
            internal_error();
            return 0;
        }
        if (value != nullptr) Switch_RemoveWord(argc, argv, i);
    }

    if (!Linklist_RemoveAll(g_raw)) {
        internal_error();
        return 0;
    }
    return 1;
}

// Returns false for a null name or one longer than SWITCH_NAME_MAX; parse then refuses the whole
// call before any word is examined.
bool fill_desc(Switch_Desc_t& desc, int id, const char* name, int kind, const char** value) {
    desc = Switch_Desc_t{};
    desc.id = id;
    desc.kind = kind;
    desc.value = value;
    if (name == nullptr) return false;
    size_t len = strnlen(name, sizeof desc.name);
    if (len > SWITCH_NAME_MAX) return false;
    memcpy(desc.name, name, len);
    desc.name[len] = '\0';
    return true;
}

}  // namespace

// Each switch takes four arguments in this order: id, name, kind, value pointer; an id of -1 ends
// the list. Types must match exactly, so an unused value pointer has to be passed as a null
// pointer and not as a plain 0.
int Switch_Parse(int* argc, char** argv, const char** error, ...) {
    std::vector<Switch_Desc_t> descs;
    bool names_ok = true;
    va_list args;
    va_start(args, error);
    for (;;) {
        int id = va_arg(args, int);
        if (id == -1) break;
        const char* name = va_arg(args, const char*);
        int kind = va_arg(args, int);
        const char** value = va_arg(args, const char**);
        Switch_Desc_t desc;
        if (!fill_desc(desc, id, name, kind, value)) names_ok = false;
        descs.push_back(desc);
    }
    va_end(args);
    return parse(argc, argv, error, descs, names_ok);
}

int Switch_Parse(int* argc, char** argv, const char** error, const Switch_Desc_t* descs, size_t count) {
    std::vector<Switch_Desc_t> list;
    bool names_ok = true;
    // The list ends at count or at an id of -1, whichever comes first.
    for (size_t i = 0; i < count && descs[i].id != -1; ++i) {
        Switch_Desc_t desc;
        const char* name = descs[i].name;
        // The field may lack a terminator when the caller filled all of it.
        if (strnlen(name, sizeof descs[i].name) >= sizeof descs[i].name) name = nullptr;
        if (!fill_desc(desc, descs[i].id, name, descs[i].kind, descs[i].value)) names_ok = false;
        list.push_back(desc);
    }
    return parse(argc, argv, error, list, names_ok);
}

// The position of the walk is kept in g_parsed itself, so the process has one walk at a time and
// this call restarts it.
int Switch_GetFirst(int* id, const char** value) {
    if (!Linklist_First(g_parsed)) return 0;
    return Switch_GetCurrent(id, value);
}

int Switch_GetNext(int* id, const char** value) {
    if (!Linklist_Next(g_parsed)) return 0;
    return Switch_GetCurrent(id, value);
}

namespace testhooks {
// Also drops the records of earlier parses, which Switch_Parse itself keeps.
void switch_reset() {
    if (Linklist_IsValid(g_raw)) Linklist_Destroy(&g_raw);
    if (Linklist_IsValid(g_parsed)) Linklist_Destroy(&g_parsed);
    g_raw = nullptr;
    g_parsed = nullptr;
    g_error[0] = '\0';
}
}  // namespace testhooks
