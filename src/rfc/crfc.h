// Typed remote calls for native code (the router client, the administration mailbox, the startup
// service and server entries): the layer is started as a client when nothing has started it, the
// native arguments are packed into value cells in their text form behind a call header, the call
// goes through `rfc_call`, and the reply is unpacked into a native result of the requested type.
//
// Argument and result types are checked when the call is compiled: an argument is an integer
// (int32_t), a boolean (bool), a time (crfc_time), a float (double or float), a text (const char*
// or std::string) or an array of texts (crfc_strings or std::vector<std::string>); the result
// pointer names the expected type (see crfc_result_traits below), or nullptr for none. Any other
// type does not compile. The reply's base type must be exactly the one asked for.
//
// Results that are texts or arrays live in the call context: valid until the next crfc_call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <type_traits>
#include <vector>

#include "rfc/rfcconn.h"
#include "runtime/value/dval.h"

// ---------------------------------------------------------------------------------------------
// Argument wrappers and result holders

// A value word of an integer-like base type (time, or a repository object type as a result).
template <int BT>
struct crfc_word {
    static_assert(BT >= BT_INTEGER && BT <= BT_TIME, "integer-like base types only");
    int32_t value = 0;
};
using crfc_time = crfc_word<BT_TIME>;

// Argument: a null-terminated list of texts sent as an array of strings (null: an empty array).
struct crfc_strings {
    const char* const* items = nullptr;
};

// Results: arrays converted to native arrays (null-ended; count without the end mark).
struct crfc_string_array {
    char** items = nullptr;
    int count = 0;
};
struct crfc_words {
    int32_t* items = nullptr;  // ended by 0
    int count = 0;
};
template <int BT>
struct crfc_word_array : crfc_words {
    static_assert(BT >= BT_INTEGER && BT <= BT_TIME, "integer-like element types only");
};
struct crfc_float_array {
    float* items = nullptr;  // ended by 0
    int count = 0;
};
// Result: binary value.
struct crfc_binary {
    const unsigned char* data = nullptr;
    int length = 0;
};

// ---------------------------------------------------------------------------------------------
// The untyped core the templates reduce to

struct crfc_arg {
    int type = 0;  // 1, 2, 10, 11, 12, 13 (array of strings)
    int32_t word = 0;
    double real = 0;
    const char* text = nullptr;
    const char* const* strings = nullptr;
    const std::vector<std::string>* list = nullptr;
};

struct crfc_result {
    int type = BT_VOID;  // 1-13, 17 (none), 19
    int element = 0;     // for 13
    void* out = nullptr;
};

// The call: 1, or 0 when the call failed (the reasons on the error stack) or the reply is not of
// the requested type (nothing pushed). `mode` goes to rfc_call as its time-out argument.
int crfc_call_args(const char* address, const crfc_result& result, const char* module, const char* function,
                   const crfc_arg* args, int count, int mode);

namespace crfc_detail {

template <class T>
inline constexpr bool unsupported = false;

template <class T, class = void>
struct arg_traits {
    static_assert(unsupported<T>, "crfc_call: unsupported argument type");
};
template <>
struct arg_traits<int32_t> {
    static crfc_arg make(int32_t v) { return crfc_arg{BT_INTEGER, v, 0, nullptr, nullptr, nullptr}; }
};
template <>
struct arg_traits<bool> {
    static crfc_arg make(bool v) { return crfc_arg{BT_BOOLEAN, v ? 1 : 0, 0, nullptr, nullptr, nullptr}; }
};
template <>
struct arg_traits<crfc_time> {
    static crfc_arg make(crfc_time v) { return crfc_arg{BT_TIME, v.value, 0, nullptr, nullptr, nullptr}; }
};
template <>
struct arg_traits<double> {
    static crfc_arg make(double v) { return crfc_arg{BT_FLOAT, 0, v, nullptr, nullptr, nullptr}; }
};
template <>
struct arg_traits<float> {
    static crfc_arg make(float v) { return crfc_arg{BT_FLOAT, 0, v, nullptr, nullptr, nullptr}; }
};
template <>
struct arg_traits<const char*> {
    static crfc_arg make(const char* v) { return crfc_arg{BT_STRING, 0, 0, v, nullptr, nullptr}; }
};
template <>
struct arg_traits<char*> {
    static crfc_arg make(const char* v) { return crfc_arg{BT_STRING, 0, 0, v, nullptr, nullptr}; }
};
template <>
struct arg_traits<std::string> {
    static crfc_arg make(const std::string& v) { return crfc_arg{BT_STRING, 0, 0, v.c_str(), nullptr, nullptr}; }
};
template <>
struct arg_traits<crfc_strings> {
    static crfc_arg make(crfc_strings v) { return crfc_arg{BT_ARRAY, 0, 0, nullptr, v.items, nullptr}; }
};
template <>
struct arg_traits<std::vector<std::string>> {
    static crfc_arg make(const std::vector<std::string>& v) {
        return crfc_arg{BT_ARRAY, 0, 0, nullptr, nullptr, &v};
    }
};

template <class T>
crfc_arg make_arg(const T& v) {
    return arg_traits<std::decay_t<T>>::make(v);
}

// Where the core writes a result (an array of words through its common part).
template <class R>
void* result_out(R* r) {
    return r;
}
template <int BT>
void* result_out(crfc_word_array<BT>* r) {
    return static_cast<crfc_words*>(r);
}

}  // namespace crfc_detail

// The result type and element type a result pointer asks for.
template <class R>
struct crfc_result_traits {
    static_assert(crfc_detail::unsupported<R>, "crfc_call: unsupported result type");
};
template <>
struct crfc_result_traits<int32_t> {
    static constexpr int type = BT_INTEGER, element = 0;
};
template <>
struct crfc_result_traits<bool> {
    static constexpr int type = BT_BOOLEAN, element = 0;
};
template <int BT>
struct crfc_result_traits<crfc_word<BT>> {
    static constexpr int type = BT, element = 0;
};
template <>
struct crfc_result_traits<double> {
    static constexpr int type = BT_FLOAT, element = 0;
};
template <>
struct crfc_result_traits<const char*> {
    static constexpr int type = BT_STRING, element = 0;
};
template <>
struct crfc_result_traits<crfc_string_array> {
    static constexpr int type = BT_ARRAY, element = BT_STRING;
};
template <int BT>
struct crfc_result_traits<crfc_word_array<BT>> {
    static constexpr int type = BT_ARRAY, element = BT;
};
template <>
struct crfc_result_traits<crfc_float_array> {
    static constexpr int type = BT_ARRAY, element = BT_FLOAT;
};
template <>
struct crfc_result_traits<crfc_binary> {
    static constexpr int type = BT_BINARY, element = 0;
};

// ---------------------------------------------------------------------------------------------
// Calls

// Calls module:function at the address with the arguments; the result goes to *result.
template <class R, class... A>
int crfc_call_mode(const char* address, int mode, R* result, const char* module, const char* function,
                   const A&... args) {
    const crfc_arg packed[sizeof...(A) + 1] = {crfc_detail::make_arg(args)..., crfc_arg{}};
    const crfc_result r{crfc_result_traits<R>::type, crfc_result_traits<R>::element, crfc_detail::result_out(result)};
    return crfc_call_args(address, r, module, function, packed, static_cast<int>(sizeof...(A)), mode);
}
// The same without a result.
template <class... A>
int crfc_call_mode(const char* address, int mode, std::nullptr_t, const char* module, const char* function,
                   const A&... args) {
    const crfc_arg packed[sizeof...(A) + 1] = {crfc_detail::make_arg(args)..., crfc_arg{}};
    return crfc_call_args(address, crfc_result{}, module, function, packed, static_cast<int>(sizeof...(A)), mode);
}
// Every caller of this system waits for the reply without a limit (mode 0).
template <class R, class... A>
int crfc_call(const char* address, R* result, const char* module, const char* function, const A&... args) {
    return crfc_call_mode(address, 0, result, module, function, args...);
}
template <class... A>
int crfc_call(const char* address, std::nullptr_t, const char* module, const char* function, const A&... args) {
    return crfc_call_mode(address, 0, nullptr, module, function, args...);
}

// ---------------------------------------------------------------------------------------------
// Set-up and wrappers

// Once per process: registers crfc_out_of_memory with the memory contexts and, when the layer has
// no own address yet, initialises it as a client (any free port, 20 connections) with a request
// handler that refuses every request and a poll hook that does nothing. A process whose layer is
// running keeps its handler and hook. 1, or 0 when the initialisation failed (tried again by the
// next call).
int crfc_init();
// The local host's first IPv4 address in dotted form (a module buffer), "" when a lookup fails.
const char* crfc_host_address();
// Connects to an address (Rfc_connect: the callback hears the connection's events), after
// crfc_init: 1 or 0.
int crfc_connect(const char* address, rfc_conn_fn fn = nullptr, void* arg = nullptr);
// 1 when a connection to the address exists.
int crfc_connected(const char* address);
// Frees the connection to the address (free_conn).
int crfc_free_conn(const char* address);
// Shuts the layer's sockets and connections down (rfc_shutdown): 1.
int crfc_free_all_conns();
int crfc_get_dump();
void crfc_set_dump(int flag);
const char* crfc_own_address();
// One wait of the event loop for any socket activity, at most `seconds` (0: no limit; -1: polling
// passes until nothing is ready): rfc_wait's result.
int crfc_poll(int seconds);

// The out-of-memory policy: on the first failure of a series note the time, say "Out of Memory,
// retrying...", sleep 10 seconds and retry; later, give up ("Aborting...") once more than 300
// seconds have passed, else "Retrying...", sleep and retry. 1 to retry, 0 to give up.
int crfc_out_of_memory();

namespace testhooks {
// Forgets the initialisation (and takes its out-of-memory handler away) and the call context.
void crfc_reset();
// Replaces the sleep and the wall clock of the out-of-memory policy (null: the real ones).
void crfc_set_oom_clock(void (*sleep_seconds)(int), int64_t (*now)());
}  // namespace testhooks
