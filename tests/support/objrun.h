// Runs every function of an object library under a small step budget, as the byte-flip test of the
// demo library and the library fuzz target do: code from a file must end in a clean error or a
// normal run, never in an abort. Header-only, so that the fuzz targets can use it too.
//
// The only builtin is a stand-in for tavio:Tavio_print that prints nothing, and no remote-call
// service is installed: damaged code that happens to name another builtin or a remote address
// fails its call instead of reaching files or the network.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "runtime/estack.h"
#include "runtime/mtx.h"
#include "tav/ccall.h"
#include "tav/exec.h"
#include "tav/interp.h"
#include "tav/methods.h"
#include "tav/obj/omgr.h"
#include "tav/obj/orec.h"
#include "tav/trace.h"
#include "tav/xcon.h"

namespace objrun {

inline int print_stand_in(ccall_result* result, int argc, const int* types, const intptr_t*) {
    result->name = "Tavio_print";
    if (argc != 1) {
        estack_push(2, "tests/objrun", __LINE__, 0, 3900, "Tavio_print", nullptr);
        return 0;
    }
    if (types[0] != CCT_STRING) {
        estack_push(2, "tests/objrun", __LINE__, 0, 3901, "Tavio_print", nullptr);
        return 0;
    }
    return 1;
}

inline const builtin_entry kBuiltins[] = {{"tavio:Tavio_print", print_stand_in}, {nullptr, nullptr}};
inline const builtin_entry* const kTables[] = {kBuiltins, nullptr};

// The text at a names-segment reference, when the reference and a terminating NUL lie inside the
// segment; "" otherwise.
inline std::string name_at(const oseg* names, int32_t ref) {
    if (names == nullptr || names->data == nullptr || names->elmtsize <= 0) return "";
    if (static_cast<uint32_t>(ref) >> 16 != static_cast<uint32_t>(OSID_NAMES)) return "";
    const int64_t size = static_cast<int64_t>(names->numused) * names->elmtsize;
    const int64_t at = static_cast<int64_t>(ref & 0xffff) * names->elmtsize;
    if (at >= size) return "";
    const char* p = static_cast<const char*>(names->data) + at;
    const void* nul = std::memchr(p, '\0', static_cast<size_t>(size - at));
    return nul != nullptr ? std::string(p) : std::string();
}

// Number of entries of a reference list before its -1, when the list lies inside the segment
// (at most INTERP_MAXARGS); 0 otherwise.
inline int list_length(const oseg* lists, int32_t ref) {
    if (lists == nullptr || lists->data == nullptr) return 0;
    if (static_cast<uint32_t>(ref) >> 16 != static_cast<uint32_t>(OSID_ILST)) return 0;
    const auto* entries = static_cast<const int32_t*>(lists->data);
    int n = 0;
    for (int i = ref & 0xffff; i < lists->numused && n < INTERP_MAXARGS; ++i, ++n)
        if (entries[i] == -1) return n;
    return 0;
}

// Loads the library (an engine path or a memory file name) into a fresh module set and calls every
// global function of every module with as many arguments as it declares, each the text "1" (the
// call converts it to the declared type, or fails), allowing `budget` instructions per call.
// Returns the number of calls that returned normally. The executor's state is reset afterwards.
inline int run_library(const char* path, int64_t budget) {
    testhooks::exec_reset();
    testhooks::xcon_reset();
    testhooks::trace_reset();
    testhooks::interp_reset();
    testhooks::methods_reset();
    estack_clear(0);
    ccall_set_tables(kTables);
    const MTXID mtx = mtx_open("tests/objrun", __LINE__);
    oset* set = omgr_create(mtx);
    int completed = 0;
    if (set != nullptr && exec_set_objset(set) && omgr_add_library(set, path)) {
        // Names first: running code may add to or change the set.
        struct target {
            int32_t module;
            std::string function;
            int argc;
        };
        std::vector<target> targets;
        for (int32_t id = 0; id < set->nextent && id < 16; ++id) {
            omgr_sinf* fsyms = omgr_get_segment(set, id, OSID_FSYM);
            omgr_sinf* names = omgr_get_segment(set, id, OSID_NAMES);
            omgr_sinf* lists = omgr_get_segment(set, id, OSID_ILST);
            if (fsyms == nullptr || names == nullptr || fsyms->seg->data == nullptr) continue;
            const auto* f = static_cast<const fsym*>(fsyms->seg->data);
            for (int i = 0; i < fsyms->seg->numused && i < 32; ++i) {
                const std::string name = name_at(names->seg, f[i].name);
                if (name.empty()) continue;
                targets.push_back({id, name, list_length(lists != nullptr ? lists->seg : nullptr, f[i].flst)});
            }
        }
        estack_clear(0);
        for (const target& t : targets) {
            tavargs* args = interp_args_create(mtx);
            if (args == nullptr) break;
            for (int a = 0; a < t.argc; ++a) interp_add_string_arg(args, "1");
            // Once instruction by instruction under the step budget, once on the loop's fast path
            // (decoded forms, calls in the same loop) under a budget of branches.
            testhooks::exec_set_step_budget(budget);
            dval result{};
            if (interp_call(mtx, set, t.module, nullptr, t.function.c_str(), args, INTERP_CONVERT, &result)) ++completed;
            testhooks::exec_set_step_budget(-1);
            interp_args_free(args);
            estack_clear(0);
            // (fresh arguments: the first call may have assigned into its own)
            args = interp_args_create(mtx);
            if (args == nullptr) break;
            for (int a = 0; a < t.argc; ++a) interp_add_string_arg(args, "1");
            testhooks::exec_set_branch_budget(budget / 4);
            dval fast{};
            interp_call(mtx, set, t.module, nullptr, t.function.c_str(), args, INTERP_CONVERT, &fast);
            testhooks::exec_set_branch_budget(-1);
            interp_args_free(args);
            estack_clear(0);
        }
    }
    testhooks::exec_reset();
    testhooks::xcon_reset();
    testhooks::trace_reset();
    testhooks::interp_reset();
    testhooks::methods_reset();
    ccall_set_tables(nullptr);
    estack_clear(0);
    mtx_destroy(mtx);
    return completed;
}

}  // namespace objrun
