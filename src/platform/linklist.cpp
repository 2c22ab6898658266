// Named doubly linked list with one cursor.
#include "platform/linklist.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unordered_set>

#include "platform/vrk_assert.h"

// Keeps doubly linked lists whose operations mostly work through one shared cursor, the current
// node. Public calls check the list against a registry of live lists before touching it, then move
// the cursor, read the node under it, or change the links around it. Additions all pass through
// add_node and link_node, removals through Linklist_Remove, and searches through
// find_from_current, so the cursor rules live in those few places. Searches, visits and copies
// move the cursor as they go, so a caller cannot expect it to stay put across them. Nothing here
// takes a lock.
static const char kSrc[] = "platform/Linklist";

namespace {

// Headers handed out by Linklist_Create and not yet destroyed. A pointer is looked up here before
// its magic word is read, so a garbage or destroyed pointer is refused without touching its memory.
std::unordered_set<const Linklist_t*>& live_lists() {
    // Allocated once and never deleted, so the registry stays usable for lists that are still
    // handled while static objects are destroyed at exit.
    static auto* lists = new std::unordered_set<const Linklist_t*>();
    return *lists;
}

// True means the caller must give up; errno is already set by then. It runs before any field of
// the list is used.
bool bad_list(const Linklist_t* list) {
    if (Linklist_IsValid(list)) return false;
    errno = EEXIST;
    return true;
}

// Links a new node into the list: before `before`, or after the tail when `before` is null.
// An empty list makes the node its current node.
void link_node(Linklist_t* list, Linklist_node_t* node, Linklist_node_t* before) {
    bool was_empty = list->head == nullptr;
    if (before == nullptr) {
        node->prev = list->tail;
        node->next = nullptr;
        if (list->tail != nullptr) list->tail->next = node;
        list->tail = node;
        if (list->head == nullptr) list->head = node;
    } else {
        node->next = before;
        node->prev = before->prev;
        if (before->prev != nullptr) before->prev->next = node;
        else list->head = node;
        before->prev = node;
    }
    // Later insertions go in front of the cursor, which does not move: inserting X, Y and Z into
    // an empty list gives Y, Z, X with X current.
    if (was_empty) list->current = node;
}

// On failure the list is unchanged and the data still belongs to the caller, which is why add_copy
// frees its buffer itself.
int add_node(Linklist_t* list, void* data, int copy, size_t size, bool insert) {
    if (bad_list(list)) return 0;
    auto* node = static_cast<Linklist_node_t*>(calloc(1, sizeof(Linklist_node_t)));
    if (node == nullptr) {
        errno = ENOMEM;
        return 0;
    }
    node->data = data;
    node->copy = copy;
    node->size = size;
    // Inserting with no current node on a non-empty list (after the tail was removed) puts the
    // node at the tail; the cursor stays null.
    link_node(list, node, insert ? list->current : nullptr);
    return 1;
}

int add_copy(Linklist_t* list, const void* data, size_t size, bool insert) {
    if (bad_list(list)) return 0;
    // A size of 0 still asks for one byte, so a null result can only mean that memory ran out. The
    // buffer starts zeroed and stays so when data is null.
    void* copy = calloc(1, size == 0 ? 1 : size);
    if (copy == nullptr) {
        errno = ENOMEM;
        return 0;
    }
    if (size > 0 && data != nullptr) memcpy(copy, data, size);
    if (!add_node(list, copy, 1, size, insert)) {
        int saved = errno;
        free(copy);
        errno = saved;
        return 0;
    }
    return 1;
}

// Tests the current node before moving, so repeating a successful search finds the same node
// again; step on with Linklist_Next to reach a further match. The cursor travels with the search
// and ends on the match, or on the tail when nothing matches.
template <class Match>
int find_from_current(Linklist_t* list, Match match) {
    if (bad_list(list)) return 0;
    if (list->current == nullptr) {
        errno = ENOENT;
        return 0;
    }
    for (;;) {
        if (match(list->current->data)) return 1;
        if (list->current->next == nullptr) break;
        list->current = list->current->next;
    }
    errno = ENOENT;
    return 0;
}

}  // namespace

int Linklist_IsValid(const Linklist_t* list) {
    if (list == nullptr) return 0;
    if (live_lists().count(list) == 0) return 0;
    return list->magic == LINKLIST_MAGIC ? 1 : 0;
}

// Succeeds on an empty list too and leaves the cursor null. The error appears only at the read, so
// Linklist_GetFirst then fails with ENOENT.
int Linklist_First(Linklist_t* list) {
    if (bad_list(list)) return 0;
    list->current = list->head;
    return 1;
}

int Linklist_Last(Linklist_t* list) {
    if (bad_list(list)) return 0;
    list->current = list->tail;
    return 1;
}

int Linklist_Next(Linklist_t* list) {
    if (bad_list(list)) return 0;
    // A failed step leaves the cursor where it was: after a walk to the end, the tail is still
    // current.
    if (list->current == nullptr || list->current->next == nullptr) {
        errno = ENOENT;
        return 0;
    }
    list->current = list->current->next;
    return 1;
}

int Linklist_Prev(Linklist_t* list) {
    if (bad_list(list)) return 0;
    if (list->current == nullptr || list->current->prev == nullptr) {
        errno = ENOENT;
        return 0;
    }
    list->current = list->current->prev;
    return 1;
}

int Linklist_GetData(Linklist_t* list, void** data) {
    if (bad_list(list)) return 0;
    if (list->current == nullptr) {
        errno = ENOENT;
        return 0;
    }
    if (data != nullptr) *data = list->current->data;
    return 1;
}

int Linklist_GetDataCopy(Linklist_t* list, void* buffer, size_t size) {
    void* data = nullptr;
    if (!Linklist_GetData(list, &data)) return 0;
    // The node's recorded size is not consulted, so both the buffer and the node's data must hold
    // at least size bytes. With size 0 nothing is copied and neither pointer is looked at.
    if (size > 0) memcpy(VRK_NONNIL_AT(kSrc, buffer), VRK_NONNIL_AT(kSrc, data), size);
    return 1;
}

int Linklist_GetFirst(Linklist_t* list, void** data) {
    return Linklist_First(list) && Linklist_GetData(list, data);
}

int Linklist_GetLast(Linklist_t* list, void** data) {
    return Linklist_Last(list) && Linklist_GetData(list, data);
}

int Linklist_GetNext(Linklist_t* list, void** data) {
    return Linklist_Next(list) && Linklist_GetData(list, data);
}

int Linklist_GetPrev(Linklist_t* list, void** data) {
    return Linklist_Prev(list) && Linklist_GetData(list, data);
}

int Linklist_GotoNth(Linklist_t* list, int n) {
    if (bad_list(list)) return 0;
    if (n < 0) {
        errno = ENOENT;
        return 0;
    }
    Linklist_node_t* node = list->head;
    // Positions count from 0: in a list A, B, C, n = 2 stops at C and n = 3 runs off the end to
    // null. The cursor is changed only once a node has been found.
    for (int i = 0; node != nullptr && i < n; ++i) node = node->next;
    if (node == nullptr) {
        errno = ENOENT;
        return 0;
    }
    list->current = node;
    return 1;
}

int Linklist_GetNth(Linklist_t* list, int n, void** data) {
    return Linklist_GotoNth(list, n) && Linklist_GetData(list, data);
}

int Linklist_Count(const Linklist_t* list) {
    if (bad_list(list)) return -1;
    int count = 0;
    for (const Linklist_node_t* node = list->head; node != nullptr; node = node->next) ++count;
    return count;
}

// An answer of 0 means either a node that refers to the caller's data or a failure. In the first
// case size becomes 0 and errno is not touched; in the second errno is set and size is not
// touched.
int Linklist_IsCopy(Linklist_t* list, size_t* size) {
    if (bad_list(list)) return 0;
    if (list->current == nullptr) {
        errno = ENOENT;
        return 0;
    }
    if (list->current->copy) {
        if (size != nullptr) *size = list->current->size;
        return 1;
    }
    if (size != nullptr) *size = 0;
    return 0;
}

int Linklist_Create(Linklist_t** out, const char* name) {
    VRK_NONNIL_AT(kSrc, out);
    // The old value of *out is read here, so the caller must initialise it, normally to null. A
    // list that is still live is refused, since overwriting its pointer could lose it.
    if (Linklist_IsValid(*out)) {
        errno = EEXIST;
        return 0;
    }
    auto* list = static_cast<Linklist_t*>(calloc(1, sizeof(Linklist_t)));
    if (list == nullptr) {
        *out = nullptr;
        errno = ENOMEM;
        return 0;
    }
    list->magic = LINKLIST_MAGIC;
    if (name != nullptr) {
        // The name only labels the dump: a longer one is cut after 32 characters.
        size_t n = strnlen(name, LINKLIST_NAME_MAX);
        memcpy(list->name, name, n);
        list->name[n] = '\0';
    }
    try {
        // The insertion may throw when memory runs out. An unregistered list would be refused
        // everywhere, even by Linklist_Destroy, so it is freed at once.
        live_lists().insert(list);
    } catch (...) {
        free(list);
        *out = nullptr;
        errno = ENOMEM;
        return 0;
    }
    *out = list;
    return 1;
}

int Linklist_Destroy(Linklist_t** list) {
    if (list == nullptr || bad_list(*list)) {
        errno = EEXIST;
        return 0;
    }
    // The nodes must go first, because Linklist_RemoveAll refuses a list that is no longer
    // registered. The registry entry goes before the memory, so a freed address does not count as
    // valid.
    Linklist_RemoveAll(*list);
    live_lists().erase(*list);
    (*list)->magic = 0;
    free(*list);
    *list = nullptr;
    return 1;
}

int Linklist_Append(Linklist_t* list, void* data) { return add_node(list, data, 0, 0, false); }

int Linklist_AppendCopy(Linklist_t* list, const void* data, size_t size) {
    return add_copy(list, data, size, false);
}

int Linklist_AddCopy(Linklist_t* list, const void* data, size_t size) {
    return add_copy(list, data, size, false);
}

int Linklist_Insert(Linklist_t* list, void* data) { return add_node(list, data, 0, 0, true); }

int Linklist_InsertCopy(Linklist_t* list, const void* data, size_t size) {
    return add_copy(list, data, size, true);
}

int Linklist_Remove(Linklist_t* list) {
    if (bad_list(list)) return 0;
    Linklist_node_t* node = list->current;
    if (node == nullptr) {
        errno = ENOENT;
        return 0;
    }
    if (node->prev != nullptr) node->prev->next = node->next;
    else list->head = node->next;
    if (node->next != nullptr) node->next->prev = node->prev;
    else list->tail = node->prev;
    // The cursor moves to the following node and becomes null when the tail goes, even if earlier
    // nodes remain: removing C from A, B, C leaves B as the tail and no current node.
    list->current = node->next;
    if (node->copy) free(node->data);
    free(node);
    return 1;
}

int Linklist_RemoveAll(Linklist_t* list) {
    if (bad_list(list)) return 0;
    // Starting at the head matters, because each removal steps the cursor towards the tail; nodes
    // before the starting point would be left behind.
    list->current = list->head;
    while (list->current != nullptr) Linklist_Remove(list);
    return 1;
}

int Linklist_PopLast(Linklist_t* list, void** data) {
    if (!Linklist_Last(list)) return 0;
    if (list->current != nullptr) {
        // The removal frees an owned copy: handing its address out would give the caller freed memory.
        VRK_ASSERT_TEXT_AT(kSrc, !list->current->copy, "Linklist_PopLast on a node that owns a copy");
    }
    if (!Linklist_GetData(list, data)) return 0;
    return Linklist_Remove(list);
}

int Linklist_PopLastCopy(Linklist_t* list, void* buffer, size_t size) {
    if (!Linklist_Last(list)) return 0;
    // The bytes are copied out before the removal frees them. If the read fails, the removal is
    // skipped.
    if (!Linklist_GetDataCopy(list, buffer, size)) return 0;
    return Linklist_Remove(list);
}

int Linklist_CopyCurrent(Linklist_t* source, Linklist_t* target) {
    void* data = nullptr;
    if (!Linklist_GetData(source, &data)) return 0;
    // The new node keeps the kind of the old one: an owned copy is duplicated into its own buffer,
    // while a reference shares the pointer, so both lists then refer to the same caller data.
    if (source->current->copy) return Linklist_AppendCopy(target, data, source->current->size);
    return Linklist_Append(target, data);
}

int Linklist_MoveCurrent(Linklist_t* source, Linklist_t* target) {
    // Copying comes before removing, so a failed append leaves the source node in place.
    // Afterwards the source cursor is on the node that followed, or null.
    if (!Linklist_CopyCurrent(source, target)) return 0;
    return Linklist_Remove(source);
}

int Linklist_CopyAll(Linklist_t* source, Linklist_t* target) {
    if (bad_list(source)) return 0;
    if (source->head == nullptr) {
        errno = ENOENT;
        return 0;
    }
    source->current = source->head;
    for (;;) {
        // A failure stops the copy partway: nodes already appended stay in the target, and the
        // source cursor stays on the node that failed. On success it ends on the source's tail.
        if (!Linklist_CopyCurrent(source, target)) return 0;
        if (source->current->next == nullptr) break;
        source->current = source->current->next;
    }
    return 1;
}

int Linklist_Find(Linklist_t* list, Linklist_Compare_t compare, const void* key) {
    VRK_NONNIL_AT(kSrc, compare);
    return find_from_current(list, [&](const void* data) { return compare(data, key) == 0; });
}

int Linklist_FindString(Linklist_t* list, const char* key) {
    return find_from_current(list, [&](const void* data) {
        return data != nullptr && key != nullptr && strcmp(static_cast<const char*>(data), key) == 0;
    });
}

int Linklist_FindBytes(Linklist_t* list, const void* key, size_t size) {
    return find_from_current(list, [&](const void* data) {
        // A size of 0 matches nothing. Node sizes are not consulted, so the data of each node
        // visited must have at least size readable bytes.
        return size > 0 && data != nullptr && key != nullptr && memcmp(data, key, size) == 0;
    });
}

int Linklist_FindPointer(Linklist_t* list, const void* pointer) {
    return Linklist_Find(list, Linklist_ComparePointer, pointer);
}

int Linklist_FindFrom(Linklist_t* list, Linklist_Compare_t compare, const void* key) {
    return Linklist_First(list) && Linklist_Find(list, compare, key);
}

int Linklist_FindStringFrom(Linklist_t* list, const char* key) {
    return Linklist_First(list) && Linklist_FindString(list, key);
}

int Linklist_FindBytesFrom(Linklist_t* list, const void* key, size_t size) {
    return Linklist_First(list) && Linklist_FindBytes(list, key, size);
}

int Linklist_FindPointerFrom(Linklist_t* list, const void* pointer) {
    return Linklist_First(list) && Linklist_FindPointer(list, pointer);
}

int Linklist_ComparePointer(const void* a, const void* b) { return a == b ? 0 : 1; }

int Linklist_ForEach(Linklist_t* list, Linklist_Visit_t function) {
    if (bad_list(list)) return -1;
    if (list->head == nullptr) {
        errno = ENOENT;
        return -1;
    }
    VRK_NONNIL_AT(kSrc, function);
    // Counts the calls that returned 0, not the nodes visited: three nodes answering 0, 1, 0 give
    // 2. An empty list gives -1, which keeps it apart from a count of 0.
    int zeros = 0;
    list->current = list->head;
    for (;;) {
        if (function(list->current->data) == 0) ++zeros;
        // The callback can change the cursor through the list, so it is read afresh here, and a
        // null cursor ends the walk.
        if (list->current == nullptr || list->current->next == nullptr) break;
        list->current = list->current->next;
    }
    return zeros;
}

int Linklist_ForEachArgs(Linklist_t* list, Linklist_VisitArgs_t function, ...) {
    if (bad_list(list)) return -1;
    if (list->head == nullptr) {
        errno = ENOENT;
        return -1;
    }
    VRK_NONNIL_AT(kSrc, function);
    va_list args;
    va_start(args, function);
    int zeros = 0;
    list->current = list->head;
    for (;;) {
        // Each call reads the further arguments from their start.
        va_list copy;
        va_copy(copy, args);
        int rc = function(list->current->data, copy);
        va_end(copy);
        if (rc == 0) ++zeros;
        // As in Linklist_ForEach, the cursor is read again after the callback, and null ends the
        // walk.
        if (list->current == nullptr || list->current->next == nullptr) break;
        list->current = list->current->next;
    }
    va_end(args);
    return zeros;
}

void Linklist_Dump(Linklist_t* list, Linklist_NodePrinter_t printer) {
    if (!Linklist_IsValid(list)) {
        fputs("*** Dump failed, bad Linklist_t!\n", stdout);
        return;
    }
    if (printer == nullptr) printer = Linklist_DumpNode;
    printf("*** Dump for Linklist_t \"%s\"\n", list->name);
    int index = 0;
    // Walks with its own pointer, so dumping does not move the cursor and can tell the printer
    // which node is current.
    for (Linklist_node_t* node = list->head; node != nullptr; node = node->next, ++index) {
        printer(index, node->data, node->copy, node == list->current ? 1 : 0);
    }
    printf("*** Dump for Linklist_t \"%s\" done\n", list->name);
}

void Linklist_DumpNode(int index, void* data, int copy, int current) {
    printf("    Node: %03d (Data: %p Copy? %s)", index, data, copy ? " TRUE" : "FALSE");
    if (current) fputs(" *", stdout);
    fputs("\n", stdout);
}
