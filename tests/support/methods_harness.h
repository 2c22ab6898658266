// Test harness of the type-method dispatchers: runs one method-call instruction in an assembled
// function whose parameters are the receiver and the arguments, given as value text forms, and
// reports the result, the receiver afterwards and the stack depth, all as text forms.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "runtime/estack.h"
#include "runtime/value/dstr.h"
#include "runtime/value/dval.h"
#include "support/exec_harness.h"
#include "tav/exec.h"
#include "tav/methods.h"

struct methods_harness {
    exec_harness h{testing::TempDir()};
    // Module names stay unique in the process: the module set outlives a harness.
    static inline int seq = 0;
    std::map<std::string, std::string> modules;  // instruction and cell count -> module

    methods_harness() {
        exec_install_method_handlers();
        estack_clear(0);
    }

    // A cell from its text form (owned by the harness context).
    dval make(const std::string& text) {
        dval c{};
        const char* end = dval_deserialize(h.mtx, text.c_str(), text.size(), &c);
        EXPECT_NE(nullptr, end) << "bad text form " << text;
        return c;
    }

    std::string text(const dval* c) {
        dstr* s = dval_serialize(h.mtx, nullptr, c);
        if (s == nullptr) return "?";
        return std::string(dstr_text(s), static_cast<size_t>(dstr_length(s)));
    }

    struct outcome {
        int ok = 0;
        std::string result;    // text form of the top cell (when the method pushed a result)
        std::string receiver;  // text form of the receiver afterwards
        int depth = 0;         // cells above the receiver after the call
        int error = 0;         // message id on top of the error stack
        std::string message;
        const void* receiver_payload = nullptr;  // object of the receiver afterwards
        const void* result_payload = nullptr;    // object of the result
    };

    // `inst` is the instruction without operand ("string.substr", "pbinary/161"); `cells` the
    // receiver followed by the arguments.
    outcome call(const std::string& inst, const std::vector<std::string>& cells) {
        outcome o;
        const std::string key = inst + "/" + std::to_string(cells.size());
        auto known = modules.find(key);
        const bool fresh = known == modules.end();
        const std::string module = fresh ? "m" + std::to_string(seq++) : known->second;
        std::string params = "r : generic";
        for (size_t i = 1; i < cells.size(); ++i) params += ", " + std::string(1, static_cast<char>('a' + i - 1)) + " : generic";
        const std::string listing = ".file \"" + module + ".tv\"\n.func t(" + params + ") : generic\n.line 1\n    " + inst +
                                    " %r\n.line 2\n    fret\n.endfunc\n";
        if (fresh) {
            if (h.load(module, listing) < 0) {
                ADD_FAILURE() << h.asm_errors;
                return o;
            }
            modules[key] = module;
        }
        const int base = xstk_used(h.stack);
        for (const std::string& t : cells) {
            dval c = make(t);
            xstk_push(h.stack, &c, 1);
        }
        estack_clear(0);
        xcon* x = nullptr;
        o.ok = h.run(module.c_str(), "t", &x);
        // The abort report of the run lies above the instruction's own message.
        const char* top = estack_top_message(0);
        if (!o.ok && top != nullptr && std::strncmp(top, "Tavrin execution aborted", 24) == 0) estack_pop(0);
        o.error = estack_top_id(0);
        if (o.error != 0) o.message = estack_top_message(0);
        dval* cellsp = xstk_cells(h.stack);
        const int used = xstk_used(h.stack);
        if (used > base) {
            o.receiver = text(&cellsp[base]);
            o.receiver_payload = dval_get_ptr(&cellsp[base]);
        }
        o.depth = used - base - 1;
        if (o.ok && used > base + 1) {
            o.result = text(&cellsp[used - 1]);
            o.result_payload = dval_get_ptr(&cellsp[used - 1]);
        }
        // Leave the stack as it was for the next call.
        exec_pop(h.stack, used - base);
        return o;
    }
};
