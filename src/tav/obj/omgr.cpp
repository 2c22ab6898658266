#include "tav/obj/omgr.h"

#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "platform/filesys.h"
#include "platform/vrk_assert.h"
#include "runtime/estack.h"
#include "runtime/mfil.h"
#include "runtime/value/dstr.h"
#include "runtime/value/dval.h"
#include "tav/obj/olib.h"

static const char kSrc[] = "src/tav/omgr";

namespace {

constexpr int kMsgChanged = 1203;
constexpr int kMsgRead = 1403;
constexpr int kMsgNotLoaded = 1404;
constexpr int kMsgFormat = 1405;
constexpr int kMsgOpen = 2500;
constexpr int kMsgText = 4301;
constexpr int kMsgUnknownModule = 4304;
constexpr int kMsgUnknownFunction = 4305;
constexpr int kMsgUnknownBuiltin = 3902;

omgr_init_fn g_init_hook = nullptr;
omgr_builtin_fn g_builtin_lookup = nullptr;
omgr_code_fn g_code_hook = nullptr;
uint32_t g_changes = 0;  // see omgr_changes

void check(const oset* set) {
    VRK_NONNIL_AT(kSrc, set);
    VRK_ASSERT_TEXT_AT(kSrc, set->signature == OSET_SIGNATURE, "oset->signature == OSET_SIGNATURE");
}

omgr_module* module_at(oset* set, int32_t objid) {
    check(set);
    VRK_ASSERT_TEXT_AT(kSrc, objid >= 0 && objid < set->nextent, "objid >= 0 && objid < oset->nextent");
    omgr_module* m = set->modules[objid];
    VRK_ASSERT_TEXT_AT(kSrc, m != nullptr, "oset->modules[objid] != NULL");
    return m;
}

void push_text(const std::string& text) { estack_push(2, kSrc, __LINE__, 0, kMsgText, text.c_str(), nullptr); }

std::string hex(uint32_t v) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%x", static_cast<unsigned>(v));
    return buf;
}

// File size and modification time of a library; -1 for memory files or when unknown.
void library_stamp(const char* path, int64_t* size, int64_t* mtime) {
    *size = -1;
    *mtime = -1;
    if (mfil_is_memfile_name(path)) return;
    f64_stat_t st;
    if (f64_stat(path, &st) == 0) {
        *size = st.size;
        *mtime = st.mtime;
    }
}

// Code comes from a file: every instruction is checked once, as its segment is loaded, so that the
// executor meets no instruction it cannot run (the counts of the segments that operands name come
// from their stored headers; those segments are not loaded for it). A bad segment gives 1405.
bool code_is_sound(const omgr_module* m, mfil* stream, const oseg* code) {
    int32_t counts[OIMG_NSEGS];
    for (int k = 0; k < OIMG_NSEGS; ++k) counts[k] = 0;
    counts[OSID_INST] = code->numused;
    for (int k : {OSID_DVAL, OSID_LINK}) {
        counts[k] = Oimg_segcount(m->img, stream, k);
        if (counts[k] < 0) counts[k] = 0;  // no such segment: nothing in it can be named
    }
    const char* why = "";
    const int32_t bad = inst_check_code(static_cast<const inst*>(code->data), code->numused, counts, &why);
    if (bad < 0) return true;
    push_text("Bad instruction " + std::to_string(bad) + " in module " + m->name + ": " + why);
    estack_push(2, kSrc, __LINE__, 0, kMsgFormat, nullptr);
    return false;
}

}  // namespace

int omgr_load_module(oset* set, int32_t objid, int segid) {
    omgr_module* m = module_at(set, objid);
    VRK_ASSERT_AT(kSrc, segid >= OSID_MIN && segid <= OSID_MAX);
    omgr_sinf& si = m->sinf[segid];
    if (m->img != nullptr && si.loaded) return 1;
    if (m->library == nullptr) {
        estack_push(2, kSrc, __LINE__, 0, kMsgNotLoaded, nullptr);
        return 0;
    }
    if (m->lib_size >= 0) {
        int64_t size = 0, mtime = 0;
        library_stamp(m->library, &size, &mtime);
        if (size != m->lib_size || mtime != m->lib_mtime) {
            // The library was replaced since the module was added: its offsets mean nothing now.
            estack_push(0, kSrc, __LINE__, 0, kMsgChanged, nullptr);
            return 0;
        }
    }
    mfil* s = mfil_open(m->library, "rb");
    if (s == nullptr) {
        estack_push(2, kSrc, __LINE__, 0, kMsgOpen, m->library, nullptr);
        return 0;
    }
    if (m->img == nullptr) {
        oimg* img = nullptr;
        if (mfil_seek(s, m->imgpos, 0)) {
            img = Oimg_read(m->mtx, s, 0);
        } else {
            estack_push(2, kSrc, __LINE__, 0, kMsgRead, nullptr);
        }
        if (img == nullptr) {
            mfil_close(s);
            return 0;
        }
        m->img = img;
    }
    if (m->img->segs[segid].segid != segid) {
        // The image has no such segment; say so rather than fail silently.
        mfil_close(s);
        estack_push(2, kSrc, __LINE__, 0, kMsgNotLoaded, nullptr);
        return 0;
    }
    oseg* seg = Oimg_readseg(m->mtx, m->img, s, segid);
    if (seg != nullptr && segid == OSID_INST && !code_is_sound(m, s, seg)) {
        // Refused now and again on the next request: the image forgets the segment.
        m->img->segs[segid].loaded = 0;
        m->img->segs[segid].seg = nullptr;
        oseg_destroy(seg);
        seg = nullptr;
    }
    mfil_close(s);
    if (seg == nullptr) return 0;
    if (segid == OSID_DVAL) {
        // The cells count as loaded only once their constants are usable: a refused segment is
        // refused again on the next request rather than handed out with raw segment indexes.
        omgr_sinf* names = omgr_get_segment(set, objid, OSID_NAMES);
        if (names == nullptr || !omgr_fix_constants(seg, names->seg, m->mtx)) return 0;
    }
    si.loaded = 1;
    si.lock = 0;
    si.seg = seg;
    // Checked code: the executor's decoded form of it, made once now.
    if (segid == OSID_INST && g_code_hook != nullptr) si.decoded = g_code_hook(m->mtx, seg);
    return 1;
}

namespace {

// Builds the name table again from the modules in the slots. An add to the table that cannot
// allocate destroys it, and the set must then not touch the freed table. False (no table) when this
// cannot allocate either; lookups then walk the slots.
bool rebuild_names(oset* set) {
    set->names = nullptr;
    ntbl* t = ntbl_create(set->mtx);
    if (t == nullptr) return false;
    for (int32_t i = 0; i < set->nextent; ++i) {
        const omgr_module* m = set->modules[i];
        if (m != nullptr && ntbl_add(t, m->name, reinterpret_cast<uintptr_t>(m)) == 0) return false;  // t is gone
    }
    set->names = t;
    return true;
}

// Records a module's name; the module must already stand in its slot.
bool add_name(oset* set, omgr_module* m) {
    if (set->names != nullptr && ntbl_add(set->names, m->name, reinterpret_cast<uintptr_t>(m)) != 0) return true;
    return rebuild_names(set);
}

void drop_module(oset* set, int32_t slot) {
    omgr_module* m = set->modules[slot];
    if (m == nullptr) return;
    if (set->names != nullptr && m->name != nullptr &&
        ntbl_get(set->names, m->name) == reinterpret_cast<uintptr_t>(m)) {
        ntbl_remove(set->names, m->name);
    }
    set->modules[slot] = nullptr;
    mtx_destroy(m->mtx);
}

// Data and function links of the remaining modules that lead into a removed module go back to
// unresolved. The next module added takes the freed slot, and a link that kept the slot number (and
// an element reference into the removed module) would reach into that module instead. Their next
// use resolves them by name again, or fails with 4304 while no module of that name is in the set.
// Only loaded LINK segments can hold resolved links; the walk costs removal, never a call.
void unresolve_links_into(oset* set, int32_t removed) {
    for (int32_t i = 0; i < set->nextent; ++i) {
        const omgr_module* m = set->modules[i];
        if (m == nullptr || i == removed) continue;
        const omgr_sinf& si = m->sinf[OSID_LINK];
        const oseg* seg = si.seg;
        // Links are where the executor finds them: every elmtsize bytes (always a link record's
        // size in a segment read from a library).
        if (!si.loaded || seg == nullptr || seg->data == nullptr ||
            seg->elmtsize < static_cast<int32_t>(sizeof(link_rec))) {
            continue;
        }
        for (int32_t k = 0; k < seg->numused; ++k) {
            link_rec& l = *reinterpret_cast<link_rec*>(static_cast<unsigned char*>(seg->data) +
                                                       static_cast<size_t>(k) * static_cast<size_t>(seg->elmtsize));
            if ((l.linktype == LT_DATA || l.linktype == LT_FUNC) && l.objid == removed) {
                l.linked = 0;
                l.objid = OBJID_BAD;
                l.elem = -1;
            }
        }
    }
}

int run_init(oset* set, int32_t objid) { return g_init_hook == nullptr ? 1 : g_init_hook(set, objid); }

// The module a DATA or FUNC link leads to, its initialisation run; OBJID_BAD after a message.
int32_t link_target(oset* set, const char* mname) {
    const int32_t target = omgr_find_module(set, mname);
    if (target == OBJID_BAD) {
        estack_push(2, kSrc, __LINE__, 0, kMsgUnknownModule, mname, nullptr);
        return OBJID_BAD;
    }
    return run_init(set, target) ? target : OBJID_BAD;
}

// Runs `find` over a symbol segment of the target and its names, both locked meanwhile. *found is
// the record found or null; false when a segment cannot be had (its message is on the stack).
template <class T, class Find>
bool find_symbol(oset* set, int32_t target, int segid, Find find, const T** found) {
    oseg* syms = omgr_lock_segment(set, target, segid);
    if (syms == nullptr) return false;
    oseg* names = omgr_lock_segment(set, target, OSID_NAMES);
    if (names == nullptr) {
        omgr_unlock_segment(set, target, segid);
        return false;
    }
    *found = find(syms, names);
    omgr_unlock_segment(set, target, segid);
    omgr_unlock_segment(set, target, OSID_NAMES);
    return true;
}

// Name text of the record of `kind` at `ref` in a module (its `name` word), or null after a message.
template <class T>
const char* record_name(oset* set, int32_t objid, int segid, oseg_ref ref) {
    oseg* seg = omgr_lock_segment(set, objid, segid);
    if (seg == nullptr) return nullptr;
    oseg* names = omgr_lock_segment(set, objid, OSID_NAMES);
    omgr_unlock_segment(set, objid, segid);
    if (names == nullptr) return nullptr;
    omgr_unlock_segment(set, objid, OSID_NAMES);
    const T* rec = static_cast<const T*>(orec_at(seg, ref));
    const char* text = rec != nullptr ? orec_name(names, rec->name) : nullptr;
    if (text == nullptr) {
        push_text("Bad symbol reference " + hex(static_cast<uint32_t>(ref)) + " in module " +
                  omgr_module_name(set, objid));
    }
    return text;
}

}  // namespace

void omgr_set_init_hook(omgr_init_fn fn) { g_init_hook = fn; }
void omgr_set_builtin_lookup(omgr_builtin_fn fn) { g_builtin_lookup = fn; }
void omgr_set_code_hook(omgr_code_fn fn) { g_code_hook = fn; }

oset* omgr_create(MTXID parent) {
    MTXID m = mtx_open(kSrc, __LINE__);
    if (m == MTXID_BAD) return nullptr;
    if (parent != MTXID_BAD) mtx_attach(parent, m);
    auto* set = static_cast<oset*>(mtx_alloc(m, sizeof(oset)));
    ntbl* names = ntbl_create(m);
    auto* slots = static_cast<omgr_module**>(mtx_alloc(m, sizeof(omgr_module*) * OSET_INITIAL_SLOTS));
    if (set == nullptr || names == nullptr || slots == nullptr) {
        mtx_destroy(m);
        return nullptr;
    }
    std::memset(slots, 0, sizeof(omgr_module*) * OSET_INITIAL_SLOTS);
    ++g_changes;  // a new set may stand where a destroyed one was
    *set = oset{m, names, 0, OSET_INITIAL_SLOTS, 0, slots, OSET_SIGNATURE};
    return set;
}

int omgr_add_library(oset* set, const char* path) {
    check(set);
    VRK_NONNIL_AT(kSrc, path);
    olib* lib = olib_open(set->mtx, path);
    if (lib == nullptr) return 0;
    // A damaged member ends the library as its end does: the modules before it stay, and the
    // walk's message stays on the error stack for whoever reports next.
    mfil* stream = nullptr;
    for (;;) {
        const char* name = olib_find_image(lib, &stream);
        if (name == nullptr) return 1;
        const long pos = mfil_tell(stream);
        if (pos < 0 || pos > INT32_MAX || !omgr_add_module(set, nullptr, path, name, static_cast<int32_t>(pos), 0)) {
            std::fprintf(stderr, "Failed to add module: %s.\n", name);
            olib_close(lib);
            return 0;
        }
    }
}

int omgr_add_module(oset* set, oimg* img, const char* library, const char* name, int32_t imgpos, int loadnow) {
    check(set);
    if (name == nullptr) name = oimg_name(VRK_NONNIL_AT(kSrc, img));
    const int32_t present = omgr_find_module(set, name);
    if (present != OBJID_BAD) {
        // The first module of a name wins and the set is left as it is. A given image is taken over
        // all the same, as a kept one is, so that 1 always tells the caller the image is no longer
        // its own: it is destroyed, unless it is the very image that module already holds.
        if (img != nullptr && set->modules[present]->img != img) oimg_destroy(img);
        return 1;
    }
    if (img == nullptr) VRK_NONNIL_AT(kSrc, library);
    ++g_changes;

    int32_t slot = -1;
    for (int32_t i = 0; i < set->nextent; ++i) {
        if (set->modules[i] == nullptr) {
            slot = i;
            break;
        }
    }
    if (slot < 0) {
        if (set->nextent == set->capacity) {
            const int32_t cap = set->capacity + set->capacity / 2;
            auto* grown = static_cast<omgr_module**>(
                mtx_realloc(set->mtx, set->modules, sizeof(omgr_module*) * static_cast<size_t>(cap)));
            if (grown == nullptr) return 0;
            std::memset(grown + set->capacity, 0, sizeof(omgr_module*) * static_cast<size_t>(cap - set->capacity));
            set->modules = grown;
            set->capacity = cap;
        }
        slot = set->nextent++;
    }
    MTXID mm = mtx_open(kSrc, __LINE__);
    if (mm == MTXID_BAD) return 0;
    mtx_attach(set->mtx, mm);
    auto* m = static_cast<omgr_module*>(mtx_alloc(mm, sizeof(omgr_module)));
    if (m == nullptr) {
        mtx_destroy(mm);
        return 0;
    }
    std::memset(m, 0, sizeof *m);
    m->mtx = mm;
    m->imgpos = imgpos;
    m->lib_size = -1;
    m->lib_mtime = -1;
    set->modules[slot] = m;
    m->name = static_cast<char*>(mtx_copy(mm, name, std::strlen(name) + 1));
    m->loadtime = static_cast<int32_t>(std::time(nullptr));
    if (m->name == nullptr || !add_name(set, m)) {
        drop_module(set, slot);
        return 0;
    }
    if (library != nullptr) {
        // A module whose library name could not be kept would be lost to omgr_have_library.
        m->library = static_cast<char*>(mtx_copy(mm, library, std::strlen(library) + 1));
        if (m->library == nullptr) {
            drop_module(set, slot);
            return 0;
        }
    }
    if (img == nullptr) {
        library_stamp(library, &m->lib_size, &m->lib_mtime);
    } else {
        m->img = img;
    }
    for (int k = OSID_MIN; k <= OSID_MAX; ++k) {
        omgr_sinf& si = m->sinf[k];
        si = omgr_sinf{0, 0, mm, nullptr, 0, 0, nullptr};
        if (img != nullptr) {
            si.loaded = 1;
            si.lock = 1;
            // The image must hold every segment in memory.
            if (img->segs[k].segid != k) estack_push(2, kSrc, __LINE__, 0, kMsgNotLoaded, nullptr);
            si.seg = img->segs[k].segid == k ? Oimg_readseg(MTXID_BAD, img, nullptr, k) : nullptr;
            if (si.seg == nullptr) {
                drop_module(set, slot);
                return 0;
            }
        } else if (loadnow && !omgr_load_module(set, slot, k)) {
            drop_module(set, slot);
            return 0;
        }
    }
    if (img != nullptr) {
        if (!code_is_sound(m, nullptr, m->sinf[OSID_INST].seg) ||
            !omgr_fix_constants(m->sinf[OSID_DVAL].seg, m->sinf[OSID_NAMES].seg, mm)) {
            drop_module(set, slot);
            return 0;
        }
        // Only a module that is kept takes the image over: a refused image is still its caller's,
        // who may use or destroy it (destroying it with the refused module would leave the caller
        // holding a freed image).
        mtx_attach(mm, img->mtx);
        if (g_code_hook != nullptr) m->sinf[OSID_INST].decoded = g_code_hook(mm, m->sinf[OSID_INST].seg);
    }
    return 1;
}

int omgr_remove_module(oset* set, int32_t objid) {
    module_at(set, objid);
    ++g_changes;
    drop_module(set, objid);
    unresolve_links_into(set, objid);
    return 1;
}

int32_t omgr_find_module(oset* set, const char* name) {
    check(set);
    VRK_NONNIL_AT(kSrc, name);
    if (set->names == nullptr && !rebuild_names(set)) {
        for (int32_t i = 0; i < set->nextent; ++i) {
            if (set->modules[i] != nullptr && std::strcmp(set->modules[i]->name, name) == 0) return i;
        }
        return OBJID_BAD;
    }
    auto* m = reinterpret_cast<omgr_module*>(ntbl_get(set->names, name));
    if (m == nullptr) return OBJID_BAD;
    for (int32_t i = 0; i < set->nextent; ++i) {
        if (set->modules[i] == m) return i;
    }
    return OBJID_BAD;
}

uint32_t omgr_changes() { return g_changes; }

int omgr_have_module(oset* set, const char* name) { return omgr_find_module(set, name) != OBJID_BAD ? 1 : 0; }

int omgr_have_library(oset* set, const char* path) {
    check(set);
    VRK_NONNIL_AT(kSrc, path);
    for (int32_t i = 0; i < set->nextent; ++i) {
        const omgr_module* m = set->modules[i];
        if (m != nullptr && m->library != nullptr && std::strcmp(m->library, path) == 0) return 1;
    }
    return 0;
}

namespace {
char** collect(oset* set, MTXID mtx, bool libraries) {
    check(set);
    auto* out = static_cast<char**>(mtx_alloc(mtx, sizeof(char*) * (static_cast<size_t>(set->nextent) + 1)));
    if (out == nullptr) return nullptr;
    int n = 0;
    for (int32_t i = 0; i < set->nextent; ++i) {
        const omgr_module* m = set->modules[i];
        if (m == nullptr) continue;
        const char* text = libraries ? m->library : m->name;
        if (text == nullptr) continue;
        if (n > 0 && std::strcmp(out[n - 1], text) == 0) continue;
        out[n] = static_cast<char*>(mtx_copy(mtx, text, std::strlen(text) + 1));
        if (out[n] == nullptr) return nullptr;
        ++n;
    }
    out[n] = nullptr;
    return out;
}
}  // namespace

char** omgr_get_modules(oset* set, MTXID mtx) { return collect(set, mtx, false); }
char** omgr_get_libraries(oset* set, MTXID mtx) { return collect(set, mtx, true); }

const char* omgr_module_name(oset* set, int32_t objid) { return module_at(set, objid)->name; }
const char* omgr_library_name(oset* set, int32_t objid) { return module_at(set, objid)->library; }
int32_t omgr_load_time(oset* set, int32_t objid) { return module_at(set, objid)->loadtime; }
int omgr_get_inited(oset* set, int32_t objid) { return module_at(set, objid)->inited; }
int omgr_set_inited(oset* set, int32_t objid, int value) {
    module_at(set, objid)->inited = value;
    return 1;
}

omgr_sinf* omgr_get_segment(oset* set, int32_t objid, int segid) {
    omgr_module* m = module_at(set, objid);
    VRK_ASSERT_AT(kSrc, segid >= OSID_MIN && segid <= OSID_MAX);
    omgr_sinf& si = m->sinf[segid];
    // A loaded segment (the common case: every call and access asks) needs no loader's checks.
    if (!(m->img != nullptr && si.loaded) && !omgr_load_module(set, objid, segid)) return nullptr;
    ++si.usecount;
    si.lastuse = set->clock;
    set->clock = static_cast<int32_t>(static_cast<uint32_t>(set->clock) + 1u);
    return &si;
}

oseg* omgr_lock_segment(oset* set, int32_t objid, int segid) {
    omgr_sinf* si = omgr_get_segment(set, objid, segid);
    if (si == nullptr) return nullptr;
    ++si->lock;
    return si->seg;
}

int omgr_unlock_segment(oset* set, int32_t objid, int segid) {
    omgr_sinf* si = omgr_get_segment(set, objid, segid);
    if (si == nullptr) return 0;
    VRK_ASSERT_TEXT_AT(kSrc, si->lock > 0, "sinf->lock > 0");
    --si->lock;
    return 1;
}

void* omgr_elem_addr(oset* set, int32_t objid, oseg_ref ref) {
    const int segid = static_cast<int>(static_cast<uint32_t>(ref) >> 16);
    void* p = nullptr;
    if (segid >= OSID_MIN && segid <= OSID_MAX) {
        omgr_sinf* si = omgr_get_segment(set, objid, segid);
        if (si == nullptr) return nullptr;
        p = orec_at(si->seg, ref);
    }
    if (p == nullptr) {
        push_text("Bad element reference " + hex(static_cast<uint32_t>(ref)) + " in module " +
                  omgr_module_name(set, objid));
    }
    return p;
}

void* omgr_record_addr(oset* set, int32_t objid, oseg_ref ref, int segid) {
    if (static_cast<int>(static_cast<uint32_t>(ref) >> 16) != segid) {
        push_text("Bad element reference " + hex(static_cast<uint32_t>(ref)) + " in module " +
                  omgr_module_name(set, objid));
        return nullptr;
    }
    return omgr_elem_addr(set, objid, ref);
}

MTXID omgr_segment_mtx(oset* set, int32_t objid, int segid) {
    omgr_module* m = module_at(set, objid);
    if (segid < OSID_MIN || segid > OSID_MAX) return MTXID_BAD;
    return m->sinf[segid].mtx;
}

namespace {

// Base type a stored cell counts as while its constants are fixed.
int fix_basetype(const dval* c) { return dval_is_generic(c) ? BT_GENERIC : dval_raw_basetype(c); }

// Whether a stored segment reference of a cell can be made valid: a string's text must be in the
// names segment, an array's prototype cell (a table's key/value pair) in the cells.
bool sinx_fits(const dval* c, oseg* dvals, oseg* names) {
    const uint32_t index = dval_get_word(c) & 0xffffu;
    switch (fix_basetype(c)) {
        case BT_STRING:
            return orec_name(names, static_cast<oseg_ref>((static_cast<uint32_t>(OSID_NAMES) << 16) | index)) != nullptr;
        case BT_ARRAY: return index + 1 <= static_cast<uint32_t>(dvals->numused);
        case BT_TABLE: return index + 2 <= static_cast<uint32_t>(dvals->numused);
        default: return false;
    }
}

// Whether a stored cell can be used as it is read: a base type that exists, and a payload that is no
// address (only the segment references above become addresses, once checked). A composite's RELP
// payload is a distance in cells, checked where it is used; a pointer cell has no meaning in a file.
bool stored_cell_is_sound(const dval* c) {
    const int bt = dval_raw_basetype(c);
    // A generic cell carries the generic mark over the type it holds (void when it holds none).
    if (bt < BT_BAD || bt > BT_LAST || bt == BT_POINTER || bt == BT_GENERIC || dval_has_absp(c)) return false;
    if (dval_has_relp(c)) return bt == BT_COMP && !dval_is_generic(c);
    if (dval_has_sinx(c)) return true;  // checked by sinx_fits
    switch (bt) {
        case BT_STRING: case BT_ARRAY: case BT_TABLE: case BT_COMP: case BT_BINARY:
            // Without a segment reference such a cell holds no value yet.
            return !dval_has_init(c) && dval_get_word(c) == 0;
        default:
            return true;
    }
}

}  // namespace

int omgr_fix_constants(oseg* dvals, oseg* names, MTXID mtx) {
    VRK_NONNIL_AT(kSrc, dvals);
    if (dvals->numused > 0) VRK_ASSERT_AT(kSrc, dvals->elmtsize == static_cast<int>(sizeof(dval)));
    auto* cells = static_cast<dval*>(dvals->data);
    // Every reference is checked before any cell changes, so a refused segment is left as it was read.
    for (int i = 0; i < dvals->numused; ++i) {
        if (!stored_cell_is_sound(&cells[i]) || (dval_has_sinx(&cells[i]) && !sinx_fits(&cells[i], dvals, names))) {
            estack_push(2, kSrc, __LINE__, 0, kMsgFormat, nullptr);
            return 0;
        }
    }
    for (int i = 0; i < dvals->numused; ++i) {
        dval* c = &cells[i];
        const int bt = fix_basetype(c);
        if (bt == BT_STRING || bt == BT_ARRAY || bt == BT_TABLE || bt == BT_GENERIC || bt == BT_COMP ||
            bt == BT_BINARY) {
            c->owner = mtx;
        }
        if (!dval_has_sinx(c)) continue;
        const uint32_t index = dval_get_word(c) & 0xffffu;
        if (bt == BT_STRING) {
            const char* text = orec_name(names, static_cast<oseg_ref>((static_cast<uint32_t>(OSID_NAMES) << 16) | index));
            dstr* s = dstr_create(mtx, text, std::strlen(text));
            if (s == nullptr) return 0;
            dval_set_ptr(c, s);
            c->tag &= ~(0x7cu << DVAL_FLAG_SHIFT);  // bits 18-22
            dval_add_flags(c, INIT | ABSP);
        } else {
            // An array or a table: the prototype cell (a table's key/value pair) of the same segment.
            dval_set_ptr(c, &cells[index]);
            c->tag &= ~(0x7du << DVAL_FLAG_SHIFT);  // bits 16 and 18-22
            dval_add_flags(c, ABSP);
        }
    }
    return 1;
}

int exec_link_data(oset* set, int32_t objid, link_rec* link) {
    VRK_NONNIL_AT(kSrc, link);
    VRK_ASSERT_TEXT_AT(kSrc, link_get_linktype(link) == LT_DATA, "link_get_linktype(link) == LT_DATA");
    const char* mname = record_name<msym>(set, objid, OSID_MSYM, link->msym);
    if (mname == nullptr) return 0;
    const int32_t target = link_target(set, mname);
    if (target == OBJID_BAD) return 0;
    const char* dname = record_name<dsym>(set, objid, OSID_DSYM, link->lsym);
    if (dname == nullptr) return 0;
    const dsym* d = nullptr;
    auto find = [dname](oseg* syms, oseg* names) { return dsym_find(syms, names, dname); };
    if (!find_symbol(set, target, OSID_DSYM, find, &d)) return 0;
    if (d == nullptr) {
        push_text(std::string("Unknown data name (") + dname + ") in module " + mname);
        return 0;
    }
    link->objid = target;
    link->elem = d->loc;
    link->linked = 1;
    return 1;
}

int exec_link_function(oset* set, int32_t objid, link_rec* link, const char* mname, const char* fname) {
    VRK_NONNIL_AT(kSrc, link);
    VRK_ASSERT_TEXT_AT(kSrc, link_get_linktype(link) == LT_FUNC, "link_get_linktype(link) == LT_FUNC");
    if (mname == nullptr) mname = record_name<msym>(set, objid, OSID_MSYM, link->msym);
    if (mname == nullptr) return 0;
    if (fname == nullptr) fname = record_name<fsym>(set, objid, OSID_FSYM, link->lsym);
    if (fname == nullptr) return 0;
    const int32_t target = link_target(set, mname);
    if (target == OBJID_BAD) return 0;
    const fsym* f = nullptr;
    auto find = [fname](oseg* syms, oseg* names) { return fsym_find(syms, names, fname, 0); };
    if (!find_symbol(set, target, OSID_FSYM, find, &f)) return 0;
    if (f != nullptr) {
        link->objid = target;
        link->elem = f->inst;
        link->linked = 1;
        return 1;
    }
    // A module need not have an initialisation function.
    if (std::strcmp(fname, "__INIT__") == 0) return 1;
    estack_push(2, kSrc, __LINE__, 0, kMsgUnknownFunction, fname, nullptr);
    return 0;
}

int exec_link_rfunc(oset* set, int32_t objid, link_rec* link) {
    VRK_NONNIL_AT(kSrc, link);
    VRK_ASSERT_TEXT_AT(kSrc, link_get_linktype(link) == LT_RFUNC, "link_get_linktype(link) == LT_RFUNC");
    const char* mname = record_name<msym>(set, objid, OSID_MSYM, link->msym);
    if (mname == nullptr) return 0;
    const char* fname = record_name<fsym>(set, objid, OSID_FSYM, link->lsym);
    if (fname == nullptr) return 0;
    link->mname = mname;
    link->fname = fname;
    return 1;
}

int exec_link_cfunc(oset* set, int32_t objid, link_rec* link, const char* mname, const char* fname) {
    VRK_NONNIL_AT(kSrc, link);
    VRK_ASSERT_TEXT_AT(kSrc, link_get_linktype(link) == LT_CFUNC, "link_get_linktype(link) == LT_CFUNC");
    if (link->linked) return 1;
    if (mname == nullptr || fname == nullptr) {
        oseg* names = omgr_lock_segment(set, objid, OSID_NAMES);
        if (names == nullptr) return 0;
        omgr_unlock_segment(set, objid, OSID_NAMES);
        if (mname == nullptr) mname = orec_name(names, link->msym);
        if (fname == nullptr) fname = orec_name(names, link->lsym);
        if (mname == nullptr || fname == nullptr) {
            push_text(std::string("Bad builtin reference in module ") + omgr_module_name(set, objid));
            return 0;
        }
    }
    const std::string key = std::string(mname) + ":" + fname;
    const intptr_t fn = g_builtin_lookup != nullptr ? g_builtin_lookup(key.c_str()) : 0;
    if (fn == 0) {
        estack_push(1, kSrc, __LINE__, 0, kMsgUnknownBuiltin, key.c_str(), nullptr);
        return 0;
    }
    link->cfunc = fn;
    link->mname = mname;
    link->fname = fname;
    link->linked = 1;
    return 1;
}

namespace testhooks {
void omgr_reset() {
    g_init_hook = nullptr;
    g_builtin_lookup = nullptr;
    g_code_hook = nullptr;
}
}  // namespace testhooks
