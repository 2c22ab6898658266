// Builtin tables and the one binding pattern.
//
// Every builtin is declared by one row: namespace, bare name, result code, worker and argument
// codes. `builtin_row` turns a row into its binding, checking at compile time that the worker's
// signature agrees with the codes, and each namespace table is a list of such rows. The binding
// made for a row always takes the same five steps:
//   1. store the bare name in the result record;
//   2. argument count differs from the row's: 3900 with the bare name, fail;
//   3. first argument whose type code differs from the row's: 3901 with the bare name, fail;
//   4. call the worker with the words as native values;
//   5. store the worker's result with its code (a void builtin stores nothing); succeed.
//
// Native types by code: 1 int32_t, 2 float, 3 const char* (or ccall_text_arg for a text the
// worker rewrites), 4 bnry*, 8 int32_t* (ended by 0), 9 const ccall_float_array*, 10 char** (ended
// by null), 11 dval*, 12 intptr_t* (bnry pointers ended by 0). Results: 0 void, 1 int32_t, 2 float,
// 3 const char* (or char*), 4 const bnry*, 8 const int32_t*, 9 const uint32_t* (float bit patterns
// ended by 0), 10 char* const*, 12 const intptr_t*. Results that are texts or lists stay the
// worker's (a static buffer or a context it empties on its next call); the dispatcher copies them
// at once.
#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <tuple>
#include <type_traits>
#include <utility>

#include "tav/ccall.h"

struct bnry;

namespace builtins_detail {

// A text usable as a template argument.
template <size_t N>
struct fixed_text {
    char value[N]{};
    constexpr fixed_text(const char (&s)[N]) { std::copy_n(s, N, value); }
};

// "ns:name" from two fixed texts.
template <fixed_text Ns, fixed_text Name>
struct joined_key {
    static constexpr size_t ns_len = sizeof(Ns.value) - 1;
    static constexpr size_t name_len = sizeof(Name.value) - 1;
    static constexpr auto make() {
        std::array<char, ns_len + 1 + name_len + 1> out{};
        for (size_t i = 0; i < ns_len; ++i) out[i] = Ns.value[i];
        out[ns_len] = ':';
        for (size_t i = 0; i < name_len; ++i) out[ns_len + 1 + i] = Name.value[i];
        out[ns_len + 1 + name_len] = '\0';
        return out;
    }
    static constexpr auto text = make();
};

// Argument codes: the native type a worker takes, and the word's conversion to it.
template <int Code>
struct arg_code;
template <>
struct arg_code<CCT_INT> {
    using type = int32_t;
    static type from(intptr_t w) { return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uintptr_t>(w))); }
};
template <>
struct arg_code<CCT_FLOAT> {
    using type = float;
    static type from(intptr_t w) { return std::bit_cast<float>(static_cast<uint32_t>(static_cast<uintptr_t>(w))); }
};
template <>
struct arg_code<CCT_STRING> {
    using type = const char*;
    static type from(intptr_t w) { return reinterpret_cast<const char*>(w); }
};
template <>
struct arg_code<CCT_BINARY> {
    using type = bnry*;
    static type from(intptr_t w) { return reinterpret_cast<bnry*>(w); }
};
template <>
struct arg_code<CCT_INT_ARRAY> {
    using type = int32_t*;
    static type from(intptr_t w) { return reinterpret_cast<int32_t*>(w); }
};
template <>
struct arg_code<CCT_FLOAT_ARRAY> {
    using type = const ccall_float_array*;
    static type from(intptr_t w) { return reinterpret_cast<const ccall_float_array*>(w); }
};
template <>
struct arg_code<CCT_STRING_ARRAY> {
    using type = char**;
    static type from(intptr_t w) { return reinterpret_cast<char**>(w); }
};
template <>
struct arg_code<CCT_VALUE> {
    using type = dval*;
    static type from(intptr_t w) { return reinterpret_cast<dval*>(w); }
};
template <>
struct arg_code<CCT_BINARY_ARRAY> {
    using type = intptr_t*;
    static type from(intptr_t w) { return reinterpret_cast<intptr_t*>(w); }
};

// Result codes: the type a worker returns, and its conversion to the result word.
template <int Code>
struct result_code;
template <>
struct result_code<CCT_NONE> {
    using type = void;
};
template <>
struct result_code<CCT_INT> {
    using type = int32_t;
    static intptr_t word(type v) { return static_cast<intptr_t>(v); }
};
template <>
struct result_code<CCT_FLOAT> {
    using type = float;
    static intptr_t word(type v) { return static_cast<intptr_t>(std::bit_cast<uint32_t>(v)); }
};
template <int Code, class T>
struct pointer_result {
    using type = T;
    static intptr_t word(type v) { return reinterpret_cast<intptr_t>(v); }
};
template <>
struct result_code<CCT_STRING> : pointer_result<CCT_STRING, const char*> {};
template <>
struct result_code<CCT_BINARY> : pointer_result<CCT_BINARY, const bnry*> {};
template <>
struct result_code<CCT_INT_ARRAY> : pointer_result<CCT_INT_ARRAY, const int32_t*> {};
template <>
struct result_code<CCT_FLOAT_ARRAY> : pointer_result<CCT_FLOAT_ARRAY, const uint32_t*> {};
template <>
struct result_code<CCT_STRING_ARRAY> : pointer_result<CCT_STRING_ARRAY, char* const*> {};
template <>
struct result_code<CCT_BINARY_ARRAY> : pointer_result<CCT_BINARY_ARRAY, const intptr_t*> {};

template <class F>
struct worker_traits;
template <class R, class... A>
struct worker_traits<R (*)(A...)> {
    using result = R;
    using args = std::tuple<A...>;
    static constexpr size_t arity = sizeof...(A);
};

// The result type a worker may have for a code: the code's own, or `char*` for a text (the
// platform library's path operations hand out their buffers so).
template <int Code, class R>
constexpr bool result_accepts() {
    if constexpr (Code == CCT_STRING) {
        return std::is_same_v<R, const char*> || std::is_same_v<R, char*>;
    } else {
        return std::is_same_v<R, typename result_code<Code>::type>;
    }
}

// The parameter type a worker may have for a code: the code's own, or `ccall_text_arg` for a text
// that the worker rewrites.
template <int Code, class P>
constexpr bool arg_accepts() {
    if constexpr (Code == CCT_STRING) {
        return std::is_same_v<P, const char*> || std::is_same_v<P, ccall_text_arg>;
    } else {
        return std::is_same_v<P, typename arg_code<Code>::type>;
    }
}

template <class Params, class Codes, class Index>
struct args_agree;
template <class Params, int... Codes, size_t... I>
struct args_agree<Params, std::integer_sequence<int, Codes...>, std::index_sequence<I...>> {
    static constexpr bool value = (arg_accepts<Codes, std::tuple_element_t<I, Params>>() && ...);
};

// The word of argument `index` as the worker's parameter type.
template <int Code, class P>
P arg_of(intptr_t word, int index) {
    if constexpr (std::is_same_v<P, ccall_text_arg>) {
        return ccall_text_arg{arg_code<Code>::from(word), index};
    } else {
        return arg_code<Code>::from(word);
    }
}

// True when the worker's signature is (result, arguments) of the row's codes.
template <auto Worker, int Result, int... Args>
constexpr bool signature_agrees() {
    using W = worker_traits<decltype(Worker)>;
    if constexpr (W::arity != sizeof...(Args)) {
        return false;
    } else {
        return result_accepts<Result, typename W::result>() &&
               args_agree<typename W::args, std::integer_sequence<int, Args...>,
                          std::make_index_sequence<sizeof...(Args)>>::value;
    }
}

template <fixed_text Name, auto Worker, int Result, int... Args>
int binding(ccall_result* r, int argc, const int* types, const intptr_t* values) {
    // A template parameter object has static storage: the name outlives the call.
    const char* const bare = Name.value;
    r->name = bare;
    if (argc != static_cast<int>(sizeof...(Args))) return ccall_argcount_error(bare);
    if constexpr (sizeof...(Args) > 0) {
        constexpr int codes[] = {Args...};
        for (size_t i = 0; i < sizeof...(Args); ++i) {
            if (types[i] != codes[i]) return ccall_argtype_error(bare);
        }
    }
    using params = typename worker_traits<decltype(Worker)>::args;
    auto call = [&]<size_t... I>(std::index_sequence<I...>) {
        return Worker(arg_of<Args, std::tuple_element_t<I, params>>(values[I], static_cast<int>(I))...);
    };
    if constexpr (Result == CCT_NONE) {
        call(std::make_index_sequence<sizeof...(Args)>{});
    } else {
        ccall_set_result(r, Result, result_code<Result>::word(call(std::make_index_sequence<sizeof...(Args)>{})));
    }
    return 1;
}

// The key and the bare name of a row, with static storage.
template <fixed_text Ns, fixed_text Name>
struct row_names {
    static constexpr auto key = joined_key<Ns, Name>::text;
    static constexpr auto ns = Ns;
    static constexpr auto bare = Name;
};

}  // namespace builtins_detail

// One declared builtin: its table row and what the table walk checks.
struct builtin_decl {
    const char* ns;
    const char* name;    // bare name
    const char* key;     // "ns:name"
    int result;          // result code
    int argc;
    int args[10];        // argument codes
    ccall_binding binding;
};

// A row: namespace, bare name, result code, worker, argument codes.
template <builtins_detail::fixed_text Ns, builtins_detail::fixed_text Name, int Result, auto Worker, int... Args>
constexpr builtin_decl builtin_row() {
    static_assert(sizeof...(Args) <= 10, "a builtin takes at most ten arguments");
    static_assert(builtins_detail::signature_agrees<Worker, Result, Args...>(),
                  "the worker's signature does not agree with its row's codes");
    using names = builtins_detail::row_names<Ns, Name>;
    return builtin_decl{names::ns.value,
                        names::bare.value,
                        names::key.data(),
                        Result,
                        static_cast<int>(sizeof...(Args)),
                        {Args...},
                        &builtins_detail::binding<Name, Worker, Result, Args...>};
}

// The declared builtins of one namespace.
struct builtin_namespace {
    const char* ns;
    const builtin_decl* rows;
    int count;
    const builtin_entry* table;  // the dispatcher's rows, ended by a null key
};

// The 18 namespaces in search order.
inline constexpr int BUILTIN_NAMESPACES = 18;
const builtin_namespace* builtins_namespaces();
// The master list of tables in search order, ended by null.
const builtin_entry* const* builtins_tables();

// Installs the builtin tables in the dispatcher and the personal log as the trace stream's
// source; the program's start-up calls it once.
void builtins_init();
