// Test and benchmark harness of the executor: assembles listings with tavasm, loads them into the
// executor's module set and runs one function to its FRET on a fresh value stack. Header-only so
// that the executor benchmark can use it too.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "runtime/estack.h"
#include "runtime/mtx.h"
#include "runtime/xstk.h"
#include "support/build_paths.h"
#include "tav/exec.h"
#include "tav/interp.h"
#include "tav/obj/omgr.h"
#include "tav/obj/orec.h"
#include "tav/xcon.h"
#include "test_files.h"

struct exec_harness {
    std::string dir;
    MTXID mtx = MTXID_BAD;
    oset* set = nullptr;
    xstk* stack = nullptr;
    std::string asm_errors;
    bool own_set = false;

    remove_on_exit cleanup;  // the directory made here, with the listings and objects in it

    explicit exec_harness(const std::string& tmp_root) {
        std::string templ = tmp_root + "/exec_XXXXXX";
        char* made = mkdtemp(templ.data());
        dir = made != nullptr ? made : tmp_root;
        if (made != nullptr) cleanup.reset(dir);
        mtx = mtx_open("tests/exec_harness", __LINE__);
        set = exec_objset_or_null();
        if (set == nullptr) {
            set = omgr_create(mtx);
            exec_set_objset(set);
            own_set = true;
        }
        stack = xstk_create(mtx);
    }
    // The module set made here is the executor's, for the whole process: it goes with the harness,
    // so that the next test case does not find the modules of this one (their files removed), and
    // so do the call links into it, which are known by name alone (the next set's modules of the
    // same names would be called through them, their initialisations never run).
    ~exec_harness() {
        if (own_set && exec_objset_or_null() == set) {
            testhooks::xcon_reset();
            testhooks::interp_reset();
        }
    }
    exec_harness(const exec_harness&) = delete;
    exec_harness& operator=(const exec_harness&) = delete;

    static std::string engine_path(const std::string& host) {
        std::string out = "C:" + host;
        for (char& c : out)
            if (c == '/') c = '\\';
        return out;
    }

    // Assembles and loads a listing; the module's index, or -1 (assembler errors in asm_errors).
    int32_t load(const std::string& module, const std::string& listing) {
        const std::string src = dir + "/" + module + ".tas";
        const std::string obj = dir + "/" + module + ".to";
        const std::string err = dir + "/" + module + ".err";
        {
            std::ofstream out(src);
            out << ".module " << module << "\n" << listing;
        }
        const std::string cmd = std::string(VRK_BIN_DIR) + "/tavasm -o " + obj + " " + src + " 2>" + err;
        if (std::system(cmd.c_str()) != 0) {
            asm_errors = read_file(err);
            return -1;
        }
        if (!omgr_add_library(set, engine_path(obj).c_str())) return -1;
        return omgr_find_module(set, module.c_str());
    }

    // A top-level context for module:function with its frame base at the current top.
    xcon* context(const char* module, const char* function) {
        const int32_t objid = omgr_find_module(set, module);
        if (objid == OBJID_BAD) return nullptr;
        oseg* fsyms = omgr_lock_segment(set, objid, OSID_FSYM);
        oseg* names = omgr_lock_segment(set, objid, OSID_NAMES);
        if (fsyms == nullptr || names == nullptr) return nullptr;
        fsym* f = fsym_find(fsyms, names, function, 1);
        if (f == nullptr) return nullptr;
        oseg* code = omgr_lock_segment(set, objid, OSID_INST);
        if (code == nullptr) return nullptr;
        xcon* x = exec_create_xcon(mtx, objid, stack);
        if (x == nullptr) return nullptr;
        x->code = code;
        x->pc = static_cast<inst*>(code->data) + (static_cast<uint32_t>(f->inst) & 0xffffu);
        x->framebase = xstk_next_ref(stack);
        return x;
    }

    // Runs module:function; 1 when it reached its FRET.
    int run(const char* module, const char* function, xcon** out = nullptr) {
        xcon* x = context(module, function);
        if (x == nullptr) return 0;
        if (out != nullptr) *out = x;
        return exec_run(x);
    }

    // The FRET operand of a context that returned (read access).
    int result(xcon* x, dval* out) {
        if (inst_word_mode(x->pc->word) == AMT_UNKNOWN) return 0;
        opdesc od;
        if (!exec_inst_operand(&od, x, x->pc, 0, 0)) return 0;
        *out = *od.dval;
        return 1;
    }

    void push_int(int32_t v) {
        dval c{};
        c.tag = (static_cast<uint32_t>(BT_INTEGER) << 24) | 0x10000u;
        c.owner = MTXID_BAD;
        c.payload.i = v;
        xstk_push(stack, &c, 1);
    }
};
