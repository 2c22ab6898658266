// Named doubly linked list of data pointers with one built-in cursor (the current node).
//
// A node either refers to data the caller owns, or owns a private copy of a given number of bytes
// that it frees with itself. Every operation returns 1 on success and 0 on failure; a failure sets
// errno to 2 (no current node, not found, moved past an end), 12 (out of memory) or 17 (the list
// argument is not a valid list, or Linklist_Create was handed a pointer that still holds one).
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>

inline constexpr uint32_t LINKLIST_MAGIC = 12345;
inline constexpr size_t LINKLIST_NAME_MAX = 32;

struct Linklist_node_t {
    void* data;
    int copy;  // 1: the node owns `data` (size bytes) and frees it with itself
    size_t size;
    Linklist_node_t* next;
    Linklist_node_t* prev;
};

struct Linklist_t {
    uint32_t magic;
    char name[LINKLIST_NAME_MAX + 1];
    Linklist_node_t* current;
    Linklist_node_t* head;
    Linklist_node_t* tail;
};

// Comparator of the searches: called as (node data, key); 0 reports a match.
typedef int (*Linklist_Compare_t)(const void* data, const void* key);
typedef int (*Linklist_Visit_t)(void* data);
typedef int (*Linklist_VisitArgs_t)(void* data, va_list args);
typedef void (*Linklist_NodePrinter_t)(int index, void* data, int copy, int current);

int Linklist_IsValid(const Linklist_t* list);

// Cursor and access.
int Linklist_First(Linklist_t* list);
int Linklist_Last(Linklist_t* list);
int Linklist_Next(Linklist_t* list);
int Linklist_Prev(Linklist_t* list);
int Linklist_GetData(Linklist_t* list, void** data);
int Linklist_GetDataCopy(Linklist_t* list, void* buffer, size_t size);
int Linklist_GetFirst(Linklist_t* list, void** data);
int Linklist_GetLast(Linklist_t* list, void** data);
int Linklist_GetNext(Linklist_t* list, void** data);
int Linklist_GetPrev(Linklist_t* list, void** data);
int Linklist_GotoNth(Linklist_t* list, int n);
int Linklist_GetNth(Linklist_t* list, int n, void** data);
int Linklist_Count(const Linklist_t* list);
int Linklist_IsCopy(Linklist_t* list, size_t* size);

// Construction and changes.
int Linklist_Create(Linklist_t** out, const char* name);
int Linklist_Destroy(Linklist_t** list);
int Linklist_Append(Linklist_t* list, void* data);
int Linklist_AppendCopy(Linklist_t* list, const void* data, size_t size);
int Linklist_AddCopy(Linklist_t* list, const void* data, size_t size);
int Linklist_Insert(Linklist_t* list, void* data);
int Linklist_InsertCopy(Linklist_t* list, const void* data, size_t size);
int Linklist_Remove(Linklist_t* list);
int Linklist_RemoveAll(Linklist_t* list);
// Hands out the tail's data pointer and removes the tail. The tail must refer to the caller's data:
// an owned copy is freed by the removal, so lists of copies use Linklist_PopLastCopy.
int Linklist_PopLast(Linklist_t* list, void** data);
int Linklist_PopLastCopy(Linklist_t* list, void* buffer, size_t size);
int Linklist_CopyCurrent(Linklist_t* source, Linklist_t* target);
int Linklist_MoveCurrent(Linklist_t* source, Linklist_t* target);
int Linklist_CopyAll(Linklist_t* source, Linklist_t* target);

// Searching: from the current node towards the tail; the "From" forms start at the head.
int Linklist_Find(Linklist_t* list, Linklist_Compare_t compare, const void* key);
int Linklist_FindString(Linklist_t* list, const char* key);
int Linklist_FindBytes(Linklist_t* list, const void* key, size_t size);
int Linklist_FindPointer(Linklist_t* list, const void* pointer);
int Linklist_FindFrom(Linklist_t* list, Linklist_Compare_t compare, const void* key);
int Linklist_FindStringFrom(Linklist_t* list, const char* key);
int Linklist_FindBytesFrom(Linklist_t* list, const void* key, size_t size);
int Linklist_FindPointerFrom(Linklist_t* list, const void* pointer);
int Linklist_ComparePointer(const void* a, const void* b);

// Visiting and dumping.
int Linklist_ForEach(Linklist_t* list, Linklist_Visit_t function);
int Linklist_ForEachArgs(Linklist_t* list, Linklist_VisitArgs_t function, ...);
void Linklist_Dump(Linklist_t* list, Linklist_NodePrinter_t printer);
void Linklist_DumpNode(int index, void* data, int copy, int current);
