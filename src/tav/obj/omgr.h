// Module sets: the compiled modules the executor can run, and the linking between them.
//
// A module is known by name as soon as its library is added; its image header and each of its
// eleven segments are read from the library file when first asked for, and stay loaded. A module is
// named by its index in the set (objid). LINK records tie a module's code to other modules' data and
// functions, to builtins and to remote functions; each is resolved on its first use and stays so.
#pragma once

#include <cstdint>

#include "runtime/mtx.h"
#include "runtime/ntbl.h"
#include "runtime/oseg.h"
#include "tav/obj/oimg.h"
#include "tav/obj/orec.h"

inline constexpr uint32_t OSET_SIGNATURE = 0x4F534554;  // "OSET"
inline constexpr int32_t OBJID_BAD = -1;
inline constexpr int OSET_INITIAL_SLOTS = 32;

struct omgr_sinf {
    int32_t loaded;
    int32_t lock;       // current users (counted; nothing is ever unloaded)
    MTXID mtx;          // the module's context
    oseg* seg;          // null until loaded
    int32_t lastuse;    // the set's use clock at the latest access
    int32_t usecount;
    void* decoded;      // the executor's decoded form of a code segment (in mtx), once made (see
                        // omgr_set_code_hook)
};

struct omgr_module {
    MTXID mtx;          // child of the set's context; the segments and image live in it
    char* name;
    int32_t loadtime;   // seconds since the epoch when added
    oimg* img;          // null for a library module until its first segment is read
    char* library;      // null for a module added from an image
    int32_t imgpos;     // offset of the image's "OIMG" in the library file
    int32_t inited;     // set once the module's "__INIT__" has been started
    omgr_sinf sinf[OIMG_NSEGS];
    int64_t lib_size;   // the library file as it was when the module was added: segments are read
    int64_t lib_mtime;  // lazily, and a file replaced since then must not be read as this module
};

struct oset {
    MTXID mtx;
    ntbl* names;        // module name -> module record; null while it cannot be rebuilt after an
                        // add that ran out of memory (lookups then walk the slots)
    int32_t clock;      // counts segment accesses
    int32_t capacity;   // slots allocated
    int32_t nextent;    // slots ever used
    omgr_module** modules;
    uint32_t signature;
};

oset* omgr_create(MTXID parent);
// Adds every image of the library; 0 when it cannot be opened, when a module cannot be added, or
// when the walk ended on a damaged member (its message is left on the error stack).
int omgr_add_library(oset* set, const char* path);
// Adds one module, from an image held in memory or (img null) from the library at imgpos; 1 also
// when a module of that name is already in the set, which is then left as it is. An image is the
// set's once the result is 1 (kept with its module, or destroyed when the name was already there),
// and still the caller's when it is 0.
int omgr_add_module(oset* set, oimg* img, const char* library, const char* name, int32_t imgpos, int loadnow);
// Destroys the module and frees its slot for the next module added; links of other modules that
// were resolved into it become unresolved again.
int omgr_remove_module(oset* set, int32_t objid);
int32_t omgr_find_module(oset* set, const char* name);
// Counts the changes to what module names stand for, in every set: a set made, a module added or
// removed. Whoever keeps a module found by name keeps it only while this count stays the same.
uint32_t omgr_changes();
int omgr_have_module(oset* set, const char* name);
int omgr_have_library(oset* set, const char* path);
// Null-ended arrays in mtx: module names in slot order (a name equal to the one before it is not
// repeated), and library paths (modules without one skipped).
char** omgr_get_modules(oset* set, MTXID mtx);
char** omgr_get_libraries(oset* set, MTXID mtx);
const char* omgr_module_name(oset* set, int32_t objid);
const char* omgr_library_name(oset* set, int32_t objid);
int32_t omgr_load_time(oset* set, int32_t objid);
int omgr_get_inited(oset* set, int32_t objid);
int omgr_set_inited(oset* set, int32_t objid, int value);
// Reads one segment of a module from its library (the image header first, when not read yet); the
// library file is opened for this read only. 1, or 0 after a message.
int omgr_load_module(oset* set, int32_t objid, int segid);
omgr_sinf* omgr_get_segment(oset* set, int32_t objid, int segid);
oseg* omgr_lock_segment(oset* set, int32_t objid, int segid);
int omgr_unlock_segment(oset* set, int32_t objid, int segid);
// Address of the element, or null after an error (also for a reference outside the segment).
void* omgr_elem_addr(oset* set, int32_t objid, oseg_ref ref);
// The same for a reference read from object code that must name a record of segment `segid`: a
// reference into another segment is refused like one outside the segment (the record found there
// would be read as the wrong kind).
void* omgr_record_addr(oset* set, int32_t objid, oseg_ref ref, int segid);
MTXID omgr_segment_mtx(oset* set, int32_t objid, int segid);
// Makes the stored constants of a DVAL segment usable; 0 after pushing 1405 for a cell that refers
// outside its module.
int omgr_fix_constants(oseg* dvals, oseg* names, MTXID mtx);

// Link resolution (the executor calls these on a link's first use).
int exec_link_data(oset* set, int32_t objid, link_rec* link);
int exec_link_function(oset* set, int32_t objid, link_rec* link, const char* mname, const char* fname);
int exec_link_rfunc(oset* set, int32_t objid, link_rec* link);
// CFUNC: the builtin "%s:%s" (library name, function name) from the builtin tables; 3902 when unknown.
int exec_link_cfunc(oset* set, int32_t objid, link_rec* link, const char* mname, const char* fname);

// Hooks filled by the layers above: the module initialisation run before a module's data or
// functions are first linked ("__INIT__", once), and the builtin lookup by qualified name (0 when
// there is none). Without a hook, initialisation succeeds and no builtin is found.
using omgr_init_fn = int (*)(oset* set, int32_t objid);
using omgr_builtin_fn = intptr_t (*)(const char* key);
void omgr_set_init_hook(omgr_init_fn fn);
void omgr_set_builtin_lookup(omgr_builtin_fn fn);
// The executor's hook for code segments: called with each INST segment as it loads, once it has
// passed the code check, and with the module's context; what it returns is kept in the segment's
// `decoded` field. Without a hook code is decoded on its first run instead.
using omgr_code_fn = void* (*)(MTXID mtx, const oseg* code);
void omgr_set_code_hook(omgr_code_fn fn);

namespace testhooks {
void omgr_reset();
}
