// Remote calls of MODULE:FUNCTION with string arguments, as rfc:Arfc_call_by_name2 makes them, for
// the benchmarks that drive an engine: the call's body (made once, outside the timed part), the
// call, and the integer or text its reply holds. A call that fails ends the program with
// "PROGRAM: a remote call failed".
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <string>

#include "rfc/rfc.h"
#include "runtime/mtx.h"
#include "runtime/value/dstr.h"
#include "runtime/value/dval.h"

class RfcCaller {
public:
    // `program` names the benchmark in its failure line; `timeout` is each call's, in seconds.
    RfcCaller(const char* program, const char* address, int timeout)
        : program_(program), address_(address), timeout_(timeout), mtx_(mtx_open(program, __LINE__)) {}

    std::string body(const char* module, const char* function, std::initializer_list<std::string> args) const {
        std::string b = rfc_make_call_header(0, BT_GENERIC, module, function);
        for (const std::string& a : args) {
            dstr* s = dstr_create(mtx_, a.data(), a.size());
            dval c{};
            dval_set(&c, BT_STRING, INIT | ABSP, mtx_, reinterpret_cast<intptr_t>(s));
            dstr* text = dval_serialize_deep(mtx_, nullptr, &c);
            b += dstr_text(text);
            mtx_free(mtx_, text);
            mtx_free(mtx_, s);
        }
        return b;
    }
    // The reply's text (a value in deep text form).
    std::string call(const std::string& b) const {
        char* reply = nullptr;
        int length = 0;
        if (!rfc_call(mtx_, address_, timeout_, b.data(), static_cast<int>(b.size()), &reply, &length) ||
            reply == nullptr) {
            std::fprintf(stderr, "%s: a remote call failed\n", program_);
            std::exit(1);
        }
        std::string r(reply, static_cast<size_t>(length));
        mtx_free(mtx_, reply);
        return r;
    }
    // The integer a reply holds (0 when it holds none).
    int32_t integer(const std::string& reply) const {
        dval c{};
        if (dval_deserialize_deep(mtx_, reply.data(), reply.size(), &c) == nullptr || !dval_has_init(&c)) return 0;
        return dval_raw_basetype(&c) == BT_INTEGER ? dval_get_ival(&c) : 0;
    }
    // The string a reply holds ("" when it holds none).
    std::string text(const std::string& reply) const {
        dval c{};
        if (dval_deserialize_deep(mtx_, reply.data(), reply.size(), &c) == nullptr || !dval_has_init(&c) ||
            dval_raw_basetype(&c) != BT_STRING)
            return "";
        const dstr* s = static_cast<const dstr*>(dval_get_ptr(&c));
        std::string r(dstr_text(s), static_cast<size_t>(dstr_length(s)));
        dval_free(&c);
        return r;
    }

private:
    const char* program_;
    const char* address_;
    int timeout_;
    MTXID mtx_;
};
