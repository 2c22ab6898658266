#include "tav/interp.h"

#include <cstring>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/vrk_assert.h"
#include "runtime/estack.h"
#include "runtime/oseg.h"
#include "runtime/value/dstr.h"
#include "runtime/xstk.h"
#include "tav/methods.h"
#include "tav/call.h"
#include "tav/exec.h"
#include "tav/obj/orec.h"
#include "tav/xcon.h"

// Array access; weak so that calls into Tavrin link before the array module does.
int dary_count(const dval* cell) __attribute__((weak));
dval* dary_elem(dval* cell, int index, int create) __attribute__((weak));

namespace {

const char kSrc[] = "src/tav/interp";

constexpr int kMsgUnknownModule = 3001;
constexpr int kMsgMissingArgs = 3002;
constexpr int kMsgBadConversion = 3003;
constexpr int kMsgExtraArgs = 3004;
constexpr int kMsgNoMemory = 3005;
constexpr int kMsgText = 4301;

unsigned g_call_count = 0;
bool g_installed = false;
// A resolved function link with, once a converting call has walked them, the DVAL references of
// its parameters' prototypes (references, not addresses: they hold as long as the link does).
struct link_entry {
    link_rec rec;
    bool have_params = false;
    std::vector<int32_t> params;
    // The prototypes' cells themselves, as they stood in `protos_set` while omgr_changes() was
    // `protos_changes`: a loaded module's cells never move, and the module stays while no module is
    // removed. Empty until a call has converted a full list.
    std::vector<const dval*> protos;
    oset* protos_set = nullptr;
    uint32_t protos_changes = 0;
};
// Module name ":" function name -> the resolved function link. Keyed by names alone: it serves
// the executor's one module set.
std::unordered_map<std::string, link_entry> g_link_cache;
// The key being looked up; kept so that a lookup does not build a new string each time.
std::string g_key;
// The entry the last lookup found: the request server asks whether a function is known and then
// calls it, a second lookup of the same name. Forgotten whenever entries go.
std::unordered_map<std::string, link_entry>::value_type* g_last_found = nullptr;

// Whether the key text is "module:function".
bool key_names(const std::string& key, const char* module, const char* function) {
    const size_t m = std::strlen(module);
    return key.size() > m && key.compare(0, m, module, m) == 0 && key[m] == ':' &&
           std::strcmp(key.c_str() + m + 1, function) == 0;
}

link_entry* find_link(const char* module, const char* function) {
    if (g_last_found != nullptr && key_names(g_last_found->first, module, function)) return &g_last_found->second;
    g_key.assign(module);
    g_key += ':';
    g_key += function;
    const auto it = g_link_cache.find(g_key);
    if (it == g_link_cache.end()) return nullptr;
    g_last_found = &*it;
    return &it->second;
}
std::string g_rfc_text;

// What a call runs in: a memory context holding the value stack, the execution context and the
// one-instruction program that calls the function, and nothing else (blocks: how many that is).
struct call_frame {
    MTXID mtx;
    xstk* stk;
    xcon* x;
    inst* program;
    size_t blocks;
};
// Frames of finished calls that left nothing behind, reused by the next calls (nested calls take
// one each). A few suffice: only calls that are running at once need frames of their own.
constexpr size_t kSpareFrames = 4;
std::vector<call_frame> g_spare_frames;
std::string g_local_text;

int no_memory(int line) {
    estack_push(2, kSrc, line, 0, kMsgNoMemory, nullptr);
    return 0;
}

int fail_text(int line, const char* text) {
    estack_push(2, kSrc, line, 0, kMsgText, text, nullptr);
    return 0;
}

int init_hook(oset* set, int32_t objid) { return interp_run_init(set, objid, omgr_module_name(set, objid)); }

const exec_call_services& services() { return *exec_get_call_services(); }

// A frame for a call of a function of the module: a spare one when there is one, else a new one.
// 0 (reported) when memory runs out.
int take_frame(int32_t module, call_frame* f) {
    if (!g_spare_frames.empty()) {
        *f = g_spare_frames.back();
        g_spare_frames.pop_back();
        exec_reset_xcon(f->x, module);
        return 1;
    }
    f->mtx = mtx_open(kSrc, __LINE__);
    if (f->mtx == MTXID_BAD) return no_memory(__LINE__);
    f->stk = xstk_create(f->mtx);
    f->x = f->stk != nullptr ? exec_create_xcon(f->mtx, module, f->stk) : nullptr;
    f->program = f->x != nullptr ? static_cast<inst*>(mtx_alloc(f->mtx, sizeof(inst))) : nullptr;
    if (f->program == nullptr) {
        mtx_destroy(f->mtx);
        return 0;
    }
    f->blocks = mtx_blocks_held(f->mtx);
    return 1;
}

// Ends a call's use of its frame. A frame the call left as it found it (no block nor context added
// to its memory context, which is still the execution context's, and no saved pointer into its
// stack) is kept for the next call with its stack emptied: what the stack still holds is owned
// elsewhere or was moved out. Any other frame is destroyed with all it holds.
void give_back(const call_frame& f, bool reusable) {
    if (reusable && g_spare_frames.size() < kSpareFrames && f.x->mtx == f.mtx && f.x->home == f.mtx &&
        mtx_holds_only(f.mtx, f.blocks) && !exec_stack_has_saved(f.stk)) {
        xstk_set_size(f.stk, 0);
        g_spare_frames.push_back(f);
        return;
    }
    mtx_destroy(f.mtx);
}

bool is_generic_array(const dval* cell) {
    return cell != nullptr && dval_get_basetype(cell) == BT_GENERIC && dval_get_gnrcbt(cell) == BT_ARRAY;
}

// The prototype cell of each declared parameter of a function, in order.
struct param_walk {
    oset* set;
    int32_t module;
    int32_t next;  // ILST reference of the next entry; -1 when the function has no list

    // The next parameter's prototype; null at the end of the list (or after an error, *bad set).
    const dval* next_proto(bool* bad) {
        *bad = false;
        if (next == -1) return nullptr;
        auto* entry = static_cast<const ilst*>(omgr_record_addr(set, module, next, OSID_ILST));
        if (entry == nullptr) {
            *bad = true;
            return nullptr;
        }
        if (entry->ref == -1) return nullptr;
        next = next + 1;
        auto* d = static_cast<const dsym*>(omgr_record_addr(set, module, entry->ref, OSID_DSYM));
        auto* t = d != nullptr ? static_cast<const tspc*>(omgr_record_addr(set, module, d->tspec, OSID_TSPC)) : nullptr;
        auto* proto = t != nullptr ? static_cast<const dval*>(omgr_record_addr(set, module, t->dvalinx, OSID_DVAL)) : nullptr;
        if (proto == nullptr) *bad = true;
        else last_ref = t->dvalinx;
        return proto;
    }
    int32_t last_ref = -1;  // DVAL reference of the prototype next_proto returned last
};

// Converts one argument to its parameter's prototype; 0 with a message when it cannot.
int convert_one(MTXID mtx, dval* arg, const dval* proto) {
    if (dval_is_generic(proto) || dval_raw_basetype(proto) == BT_GENERIC) dval_set_generic(arg, 1);
    if (dval_same_shape(arg, proto)) return 1;
    dval_tmp_reset();
    dval* converted = dval_convert(mtx, arg, proto, 1);
    if (converted == nullptr) {
        estack_push(2, kSrc, __LINE__, 0, kMsgBadConversion, nullptr);
        return 0;
    }
    if (converted != arg) *arg = *converted;
    return 1;
}

// Walks the whole parameter list of the entry's function once and keeps its prototypes'
// references. A list that cannot be walked is not kept: calls then take the walk each time and
// report what it finds.
void learn_params(oset* set, link_entry* entry, const char* fname) {
    const int32_t module = entry->rec.objid;
    const fsym* f = exec_find_function(set, module, fname, 0);
    if (f == nullptr) return;
    param_walk walk{set, module, f->flst};
    std::vector<int32_t> refs;
    for (bool bad = false;;) {
        const dval* proto = walk.next_proto(&bad);
        if (bad) return;
        if (proto == nullptr) break;
        refs.push_back(walk.last_ref);
    }
    entry->params.swap(refs);
    entry->have_params = true;
}

// convert_arguments with the parameter references already known.
int convert_known(MTXID mtx, oset* set, link_entry* entry, tavargs* args) {
    const int declared = static_cast<int>(entry->params.size());
    const uint32_t changes = omgr_changes();
    const bool kept = entry->protos_set == set && entry->protos_changes == changes &&
                      entry->protos.size() == entry->params.size();
    for (int i = 0; i < args->numargs; ++i) {
        if (i == declared) {
            estack_push(2, kSrc, __LINE__, 0, kMsgExtraArgs, nullptr);
            return 0;
        }
        const dval* proto = kept ? entry->protos[static_cast<size_t>(i)]
                                 : static_cast<const dval*>(
                                       omgr_record_addr(set, entry->rec.objid, entry->params[i], OSID_DVAL));
        if (proto == nullptr) return 0;
        if (!kept) {
            if (i == 0) entry->protos.clear();
            entry->protos.push_back(proto);
        }
        if (!convert_one(mtx, &args->cells[i], proto)) return 0;
    }
    if (args->numargs < declared) {
        estack_push(2, kSrc, __LINE__, 0, kMsgMissingArgs, nullptr);
        return 0;
    }
    if (!kept) {
        entry->protos_set = set;
        entry->protos_changes = changes;
    }
    return 1;
}

// Checks the list against the function's parameters, converting arguments to their types.
int convert_arguments(MTXID mtx, oset* set, int32_t module, const char* fname, tavargs* args) {
    const fsym* f = exec_find_function(set, module, fname, 0);
    if (f == nullptr) return fail_text(__LINE__, "function symbol not found for its parameters");
    param_walk walk{set, module, f->flst};
    bool bad = false;
    for (int i = 0; i < args->numargs; ++i) {
        const dval* proto = walk.next_proto(&bad);
        if (bad) return 0;
        if (proto == nullptr) {
            estack_push(2, kSrc, __LINE__, 0, kMsgExtraArgs, nullptr);
            return 0;
        }
        if (!convert_one(mtx, &args->cells[i], proto)) return 0;
    }
    const dval* more = walk.next_proto(&bad);
    if (bad) return 0;
    if (more != nullptr) {
        estack_push(2, kSrc, __LINE__, 0, kMsgMissingArgs, nullptr);
        return 0;
    }
    return 1;
}

int add_cell(tavargs* args, int bt, uint32_t flags, MTXID owner, intptr_t payload, bool generic) {
    dval c{};
    dval_set(&c, bt, flags, owner, payload);
    if (generic) dval_set_generic(&c, 1);
    return interp_add_arg(args, &c);
}

}  // namespace

// ---- argument lists -----------------------------------------------------------------------------
tavargs* interp_args_create(MTXID parent) {
    const MTXID m = mtx_open(kSrc, __LINE__);
    if (m == MTXID_BAD) {
        no_memory(__LINE__);
        return nullptr;
    }
    // A list that cannot hang under its parent would outlive it: none, and no message.
    if (parent != MTXID_BAD && !mtx_attach(parent, m)) {
        mtx_destroy(m);
        return nullptr;
    }
    auto* args = static_cast<tavargs*>(mtx_alloc(m, sizeof(tavargs)));
    if (args == nullptr) {
        mtx_destroy(m);
        no_memory(__LINE__);
        return nullptr;
    }
    args->mtx = m;
    args->numargs = 0;
    return args;
}

int interp_args_free(tavargs* args) {
    VRK_NONNIL_AT(kSrc, args);
    mtx_destroy(args->mtx);
    return 1;
}

MTXID interp_args_mtx(const tavargs* args) { return VRK_NONNIL_AT(kSrc, args)->mtx; }

int interp_add_arg(tavargs* args, const dval* cell) {
    VRK_NONNIL_AT(kSrc, args);
    VRK_NONNIL_AT(kSrc, cell);
    if (args->numargs >= INTERP_MAXARGS) {
        estack_push(2, kSrc, __LINE__, 0, kMsgExtraArgs, nullptr);
        return 0;
    }
    args->cells[args->numargs++] = *cell;
    return 1;
}

int interp_add_array_elements(tavargs* args, const dval* array) {
    VRK_NONNIL_AT(kSrc, args);
    VRK_NONNIL_AT(kSrc, array);
    if (!dval_has_init(array) || dval_get_ptr(array) == nullptr) return 1;
    if (dary_count == nullptr || dary_elem == nullptr) return fail_text(__LINE__, "arrays are not available");
    auto* a = const_cast<dval*>(array);
    const int n = dary_count(a);
    for (int i = 0; i < n; ++i) {
        const dval* e = dary_elem(a, i, 0);
        if (e == nullptr) return 0;
        dval copy = *e;
        dval_set_generic(&copy, 0);
        if (!interp_add_arg(args, &copy)) return 0;
    }
    return 1;
}

int interp_add_integral_arg(tavargs* args, int32_t value, int bt) {
    VRK_ASSERT_TEXT_AT(kSrc, is_integral(bt) || bt == BT_VOID, "is_integral(basetype) || basetype == BT_VOID");
    return add_cell(args, bt, INIT, MTXID_BAD, static_cast<intptr_t>(value), false);
}

int interp_add_generic_integral_arg(tavargs* args, int32_t value, int bt) {
    VRK_ASSERT_TEXT_AT(kSrc, is_integral(bt) || bt == BT_VOID, "is_integral(basetype) || basetype == BT_VOID");
    return add_cell(args, bt, INIT, MTXID_BAD, static_cast<intptr_t>(value), true);
}

int interp_add_float_arg(tavargs* args, float value) {
    uint32_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    return add_cell(args, BT_FLOAT, INIT, MTXID_BAD, static_cast<intptr_t>(static_cast<int32_t>(bits)), false);
}

int interp_add_string_arg(tavargs* args, const char* text) {
    VRK_NONNIL_AT(kSrc, args);
    if (text == nullptr) text = "";
    dstr* s = dstr_create(args->mtx, text, std::strlen(text));
    if (s == nullptr) return 0;
    return add_cell(args, BT_STRING, INIT | ABSP, args->mtx, reinterpret_cast<intptr_t>(s), false);
}

int interp_add_array_arg(tavargs* args, const int32_t* words, int bt) {
    VRK_NONNIL_AT(kSrc, args);
    dval c{};
    if (!dval_make_array(args->mtx, words, bt, &c)) return 0;
    return interp_add_arg(args, &c);
}

int interp_add_float_array_arg(tavargs* args, const uint32_t* bits) {
    VRK_NONNIL_AT(kSrc, args);
    dval c{};
    if (!dval_make_array(args->mtx, reinterpret_cast<const int32_t*>(bits), BT_FLOAT, &c)) return 0;
    return interp_add_arg(args, &c);
}

int interp_add_string_array_arg(tavargs* args, const char* const* texts) {
    VRK_NONNIL_AT(kSrc, args);
    dval c{};
    if (!dval_make_string_array(args->mtx, texts, &c)) return 0;
    return interp_add_arg(args, &c);
}

// ---- calls --------------------------------------------------------------------------------------
void interp_install() {
    if (g_installed) return;
    g_installed = true;
    exec_install_call_handlers();
    exec_install_method_handlers();
    omgr_set_init_hook(init_hook);
}

namespace {
// The rest of a call once its function's link is known: arguments converted and pushed, the
// one-instruction program run, the result handed over, the frame given back.
int call_entry(MTXID mtx, oset* set, call_frame& frame, link_entry* entry, const char* fname, tavargs* args,
               int convert, dval* result, const exec_callee* found = nullptr) {
    const MTXID cm = frame.mtx;
    auto fail = [&frame]() {
        give_back(frame, false);
        return 0;
    };
    xstk* stk = frame.stk;
    xcon* x = frame.x;
    const link_rec* link = &entry->rec;

    int n = 0;
    if (args != nullptr) {
        n = args->numargs;
        if (convert != INTERP_NO_CONVERT) {
            if (!entry->have_params) learn_params(set, entry, fname);
            const int ok = entry->have_params ? convert_known(cm, set, entry, args)
                                              : convert_arguments(cm, set, link->objid, fname, args);
            if (!ok) return fail();
        }
        if (n > 0 && !xstk_push(stk, args->cells, n)) return fail();
    }

    inst* program = frame.program;
    program->word = inst_make_word(result != nullptr ? OPC_FCALL : OPC_PFCALL, n, 0x50, 0);
    program->operand = link->elem;
    x->module = link->objid;
    exec_xcon_set_pc(x, program);
    // A result that owns nothing comes back in `plain` (marked initialised) instead of on the stack.
    dval plain{};
    dval* out = result != nullptr ? &plain : nullptr;
    if (!(found != nullptr ? exec_call_found(x, found, out) : exec_call(x, 1, out))) return fail();

    if (result != nullptr && dval_has_init(&plain)) {
        *result = plain;
    } else if (result != nullptr) {
        const int used = xstk_used(stk);
        if (used == 0) {
            *result = dval{};
            dval_set(result, BT_VOID, INIT, MTXID_BAD, 0);
        } else {
            dval* top = xstk_cells(stk) + (used - 1);
            if (dval_raw_basetype(top) == BT_POINTER && !dval_is_generic(top)) {
                dval* target = exec_deref(x, top);
                if (target == nullptr || !dval_copy(mtx, target, result)) return fail();
            } else {
                if (!dval_move(mtx, top, result)) return fail();
            }
        }
    }
    give_back(frame, true);
    return 1;
}

// Functions the request server calls by name, each as a call by name found it: its module in the
// set and its link. Kept while no module has been added or removed since (omgr_changes) and no
// link forgotten (which empties the list); otherwise the name is looked up as a call by name does.
struct served_fn {
    std::string module;
    std::string function;
    oset* set = nullptr;
    link_entry* entry = nullptr;  // null: an unused place
    uint32_t changes = 0;
    exec_callee found{};  // its code and first instruction; code null: found at each call
};
constexpr size_t kServedFns = 8;
served_fn g_served[kServedFns];
size_t g_served_next = 0;  // the place the next new name takes

void forget_served() {
    for (served_fn& s : g_served) s.entry = nullptr;
}
}  // namespace

int interp_call(MTXID mtx, oset* set, int32_t module, const char* mname, const char* fname, tavargs* args,
                int convert, dval* result) {
    ++g_call_count;
    interp_install();
    call_frame frame{};
    if (!take_frame(module, &frame)) return 0;
    auto fail = [&frame]() {
        give_back(frame, false);
        return 0;
    };

    if (module == OBJID_BAD) {
        VRK_ASSERT_TEXT_AT(kSrc, mname != nullptr, "!nil(mname)");
        module = omgr_find_module(set, mname);
        if (module == OBJID_BAD) {
            estack_push(2, kSrc, __LINE__, 0, kMsgUnknownModule, mname, nullptr);
            return fail();
        }
    }
    if (mname == nullptr) mname = omgr_module_name(set, module);
    VRK_NONNIL_AT(kSrc, fname);
    frame.x->module = module;

    // A function called before is known by its link. The module is still looked up by name: the
    // set may not be the one the link was made in, and a module it lacks is refused.
    link_entry* entry = find_link(mname, fname);
    if (entry == nullptr) {
        link_rec rec{};
        rec.linktype = LT_FUNC;
        rec.msym = -1;
        rec.lsym = -1;
        rec.linked = 0;
        rec.objid = -1;
        rec.elem = -1;
        if (!exec_link_function(set, OBJID_BAD, &rec, mname, fname)) return fail();
        if (!rec.linked) {
            VRK_ASSERT_TEXT_AT(kSrc, std::strcmp(fname, INIT_FUNC_NAME) == 0, "strcmp(fname, INIT_FUNC_NAME) == 0");
            give_back(frame, true);
            return 1;
        }
        // Linking may run a module's initialisation, which makes calls of its own: the key is
        // built again.
        std::string own = std::string(mname) + ":" + fname;
        link_entry fresh;
        fresh.rec = rec;
        entry = &g_link_cache.emplace(std::move(own), std::move(fresh)).first->second;
    }
    return call_entry(mtx, set, frame, entry, fname, args, convert, result);
}

const interp_fn* interp_served_function(const char* module, const char* function) {
    oset* set = exec_objset_or_null();
    if (set == nullptr || module == nullptr || function == nullptr) return nullptr;
    const uint32_t changes = omgr_changes();
    for (served_fn& s : g_served) {
        if (s.entry != nullptr && s.changes == changes && s.set == set && std::strcmp(s.function.c_str(), function) == 0 &&
            std::strcmp(s.module.c_str(), module) == 0)
            return reinterpret_cast<const interp_fn*>(&s);
    }
    // What a call by name would find: its link, and its module in the set.
    link_entry* entry = find_link(module, function);
    if (entry == nullptr || omgr_find_module(set, module) == OBJID_BAD) return nullptr;
    served_fn& s = g_served[g_served_next];
    g_served_next = (g_served_next + 1) % kServedFns;
    s.module.assign(module);
    s.function.assign(function);
    s.set = set;
    s.entry = entry;
    s.changes = changes;
    // The function's code as a call finds it (a segment of a loaded module stays where it is).
    s.found = exec_callee{};
    const link_rec& rec = entry->rec;
    if (rec.linked && rec.objid >= 0 && rec.elem != -1 &&
        (static_cast<uint32_t>(rec.elem) >> 16) == static_cast<uint32_t>(OSID_INST)) {
        if (oseg* code = omgr_lock_segment(set, rec.objid, OSID_INST)) {
            omgr_unlock_segment(set, rec.objid, OSID_INST);
            auto* target = static_cast<inst*>(orec_at(code, rec.elem));
            if (target != nullptr) s.found = exec_callee{code, target};
        }
    }
    return reinterpret_cast<const interp_fn*>(&s);
}

int interp_call_served(MTXID mtx, const interp_fn* fn, tavargs* args, int convert, dval* result) {
    const auto* s = reinterpret_cast<const served_fn*>(VRK_NONNIL_AT(kSrc, fn));
    ++g_call_count;
    interp_install();
    call_frame frame{};
    if (!take_frame(OBJID_BAD, &frame)) return 0;
    return call_entry(mtx, s->set, frame, s->entry, s->function.c_str(), args, convert, result,
                      s->found.code != nullptr ? &s->found : nullptr);
}

int interp_run_init(oset* set, int32_t module, const char* name) {
    if (omgr_get_inited(set, module)) return 1;
    // Set first: a recursive request returns at once and a failure is not retried.
    omgr_set_inited(set, module, 1);
    const MTXID m = mtx_open(kSrc, __LINE__);
    if (m == MTXID_BAD) return no_memory(__LINE__);
    const int ok = interp_call(m, set, module, name, INIT_FUNC_NAME, nullptr, INTERP_NO_CONVERT, nullptr);
    mtx_destroy(m);
    return ok;
}

unsigned interp_call_count() { return g_call_count; }

void interp_forget_module_links(const char* module) {
    if (module == nullptr) return;
    const std::string prefix = std::string(module) + ":";
    g_last_found = nullptr;
    forget_served();
    for (auto it = g_link_cache.begin(); it != g_link_cache.end();) {
        if (it->first.compare(0, prefix.size(), prefix) == 0) it = g_link_cache.erase(it);
        else ++it;
    }
}

int interp_function_linked(const char* module, const char* function) {
    if (module == nullptr || function == nullptr) return 0;
    return find_link(module, function) != nullptr ? 1 : 0;
}

int interp_call_by_name(MTXID mtx, int rvbt, int elem_bt, void* out, const char* module, const char* function,
                        std::initializer_list<interp_arg> groups) {
    const MTXID tm = mtx_open(kSrc, __LINE__);
    if (tm == MTXID_BAD) return no_memory(__LINE__);
    auto done = [tm](int ok) {
        mtx_destroy(tm);
        return ok;
    };
    tavargs* args = interp_args_create(tm);
    if (args == nullptr) return done(0);
    for (const interp_arg& g : groups) {
        int ok = 0;
        if (is_integral(g.bt)) {
            ok = interp_add_integral_arg(args, g.ival, g.bt);
        } else if (g.bt == BT_FLOAT) {
            ok = interp_add_float_arg(args, static_cast<float>(g.fval));
        } else if (g.bt == BT_STRING) {
            ok = interp_add_string_arg(args, g.text);
        } else if (g.bt == BT_ARRAY) {
            if (is_integral(g.elem_bt)) ok = interp_add_array_arg(args, static_cast<const int32_t*>(g.array), g.elem_bt);
            else if (g.elem_bt == BT_FLOAT) ok = interp_add_float_array_arg(args, static_cast<const uint32_t*>(g.array));
            else if (g.elem_bt == BT_STRING) ok = interp_add_string_array_arg(args, static_cast<const char* const*>(g.array));
            else VRK_ASSERT_TEXT_AT(kSrc, false, "FALSE");
        } else if (g.bt == BT_GENERIC) {
            ok = interp_add_arg(args, VRK_NONNIL_AT(kSrc, g.cell));
        } else {
            VRK_ASSERT_TEXT_AT(kSrc, false, "FALSE");
        }
        if (!ok) return done(0);
    }
    dval result{};
    const bool want = rvbt != BT_VOID;
    if (!interp_call(tm, exec_get_objset(), OBJID_BAD, module, function, args, INTERP_NO_CONVERT,
                     want ? &result : nullptr))
        return done(0);
    if (!want) return done(1);
    VRK_NONNIL_AT(kSrc, out);
    // A result of another type is a plain "no": the caller decides whether that is an error.
    if (dval_get_basetype(&result) != rvbt) return done(0);
    if (is_integral(rvbt)) {
        *static_cast<int32_t*>(out) = dval_get_ival(&result);
    } else if (rvbt == BT_FLOAT) {
        *static_cast<float*>(out) = dval_get_fval(&result);
    } else if (rvbt == BT_STRING) {
        const char* text = dval_has_init(&result) && dval_get_ptr(&result) != nullptr ? dval_get_str(&result) : "";
        char* copy = static_cast<char*>(mtx_copy(mtx, text, std::strlen(text) + 1));
        if (copy == nullptr) return done(0);
        *static_cast<char**>(out) = copy;
    } else if (rvbt == BT_ARRAY) {
        int count = 0;
        if (is_integral(elem_bt)) {
            int32_t* a = dval_get_integral_array(mtx, &result, &count);
            if (a == nullptr) return done(0);
            *static_cast<int32_t**>(out) = a;
        } else if (elem_bt == BT_FLOAT) {
            float* a = dval_get_float_array(mtx, &result, &count);
            if (a == nullptr) return done(0);
            *static_cast<float**>(out) = a;
        } else if (elem_bt == BT_STRING) {
            char** a = dval_get_string_array(mtx, &result, &count);
            if (a == nullptr) return done(0);
            *static_cast<char***>(out) = a;
        } else {
            VRK_ASSERT_TEXT_AT(kSrc, false, "FALSE");
        }
    } else {
        VRK_ASSERT_TEXT_AT(kSrc, false, "FALSE");
    }
    return done(1);
}

// ---- remote calls by name -----------------------------------------------------------------------
int interp_rfc_call_by_name(const char* address, const char* module, const char* function, const dval* first,
                            const dval* second) {
    const exec_call_services& s = services();
    if (s.rfc_call == nullptr || s.rfc_make_call_header == nullptr) return fail_text(__LINE__, "remote calls are not available");
    const MTXID tm = mtx_open(kSrc, __LINE__);
    if (tm == MTXID_BAD) return no_memory(__LINE__);
    const char* header = s.rfc_make_call_header(1, BT_VOID, module, function);
    dstr* text = dstr_create(tm, header, std::strlen(header));
    if (text != nullptr && first != nullptr) text = dval_serialize(tm, text, first);
    if (text != nullptr && second != nullptr) text = dval_serialize(tm, text, second);
    if (text == nullptr) {
        mtx_destroy(tm);
        return 0;
    }
    char* reply = nullptr;
    int reply_length = 0;
    const int ok = s.rfc_call(tm, address, -1, dstr_text(text), dstr_length(text), &reply, &reply_length);
    mtx_destroy(tm);
    return ok;
}

const char* interp_rfc_call_by_name_args(const char* address, const char* module, const char* function,
                                         const dval* args, int timeout) {
    const exec_call_services& s = services();
    const bool self = address == nullptr || *address == '\0' ||
                      (s.rfc_addrs_equal != nullptr ? s.rfc_addrs_equal(address, "self") != 0
                                                    : std::strcmp(address, "self") == 0);
    if (timeout == 0 && self) return interp_call_local_text(module, function, args);
    // The argument comes from Tavrin code: anything but a generic array is refused.
    if (!is_generic_array(args)) {
        fail_text(__LINE__, "remote call arguments must be a generic array");
        return nullptr;
    }
    if (s.rfc_call == nullptr || s.rfc_make_call_header == nullptr) {
        fail_text(__LINE__, "remote calls are not available");
        return nullptr;
    }
    const MTXID tm = mtx_open(kSrc, __LINE__);
    if (tm == MTXID_BAD) {
        no_memory(__LINE__);
        return nullptr;
    }
    const char* header = s.rfc_make_call_header(0, BT_GENERIC, module, function);
    dstr* text = dstr_create(tm, header, std::strlen(header));
    if (text != nullptr && dval_has_init(args) && dval_get_ptr(args) != nullptr) {
        if (dary_count == nullptr || dary_elem == nullptr) {
            text = nullptr;
            fail_text(__LINE__, "arrays are not available");
        } else {
            auto* a = const_cast<dval*>(args);
            const int n = dary_count(a);
            for (int i = 0; i < n && text != nullptr; ++i) {
                const dval* e = dary_elem(a, i, 0);
                if (e == nullptr) {
                    text = nullptr;
                    break;
                }
                dval copy = *e;
                dval_set_generic(&copy, 0);
                text = dval_serialize_deep(tm, text, &copy);
            }
        }
    }
    char* reply = nullptr;
    int reply_length = 0;
    std::string answer;
    if (text != nullptr) {
        s.rfc_call(tm, address, timeout, dstr_text(text), dstr_length(text), &reply, &reply_length);
        if (reply != nullptr) answer.assign(reply, static_cast<size_t>(reply_length));
    }
    mtx_destroy(tm);
    g_rfc_text.swap(answer);
    return g_rfc_text.c_str();
}

const char* interp_call_local_text(const char* module, const char* function, const dval* args) {
    if (!is_generic_array(args)) {
        fail_text(__LINE__, "call arguments must be a generic array");
        return nullptr;
    }
    const MTXID tm = mtx_open(kSrc, __LINE__);
    if (tm == MTXID_BAD) {
        no_memory(__LINE__);
        return nullptr;
    }
    tavargs* list = interp_args_create(tm);
    dval result{};
    if (list == nullptr || !interp_add_array_elements(list, args) ||
        !interp_call(tm, exec_get_objset(), OBJID_BAD, module, function, list, INTERP_CONVERT, &result)) {
        mtx_destroy(tm);
        return nullptr;
    }
    dstr* text = dval_serialize(tm, nullptr, &result);
    std::string answer = text != nullptr ? std::string(dstr_text(text), static_cast<size_t>(dstr_length(text))) : "";
    mtx_destroy(tm);
    g_local_text.swap(answer);
    return g_local_text.c_str();
}

namespace testhooks {
void interp_reset() {
    g_call_count = 0;
    g_installed = false;
    g_link_cache.clear();
    g_last_found = nullptr;
    forget_served();
    g_served_next = 0;
    g_spare_frames.clear();  // forgotten, not destroyed: the contexts may have been reset first
    g_rfc_text.clear();
    g_local_text.clear();
}
int interp_link_cache_size() { return static_cast<int>(g_link_cache.size()); }
int interp_spare_frame_count() { return static_cast<int>(g_spare_frames.size()); }
}  // namespace testhooks
