#include "builtins/bindings.h"

#include "builtins/tavio.h"
#include "builtins/tavlib.h"
#include "builtins/unix.h"
#include "tav/trace.h"

namespace {

// ---- the declarations, one row per builtin: namespace, name, result code, worker, argument codes

constexpr auto kTavio = std::to_array<builtin_decl>({
    builtin_row<"tavio", "Tavio_print", CCT_NONE, Tavio_print, CCT_STRING>(),
});

constexpr auto kTavlib = std::to_array<builtin_decl>({
    builtin_row<"tavlib", "Tavlib_add_slib", CCT_INT, Tavlib_add_slib, CCT_STRING>(),
    builtin_row<"tavlib", "Tavlib_add_tvlib", CCT_INT, Tavlib_add_tvlib, CCT_STRING>(),
    builtin_row<"tavlib", "Tavlib_set_verbose", CCT_NONE, Tavlib_set_verbose, CCT_INT>(),
    builtin_row<"tavlib", "Tavlib_have_module", CCT_INT, Tavlib_have_module, CCT_STRING>(),
    builtin_row<"tavlib", "Tavlib_have_function", CCT_INT, Tavlib_have_function, CCT_STRING, CCT_STRING>(),
});

constexpr std::array<builtin_decl, 0> kClib{};
constexpr std::array<builtin_decl, 0> kEmi{};
constexpr std::array<builtin_decl, 0> kRfc{};

constexpr auto kUnix = std::to_array<builtin_decl>({
    builtin_row<"unix", "Unix_set_fd_limit", CCT_INT, Unix_set_fd_limit, CCT_INT>(),
});

constexpr std::array<builtin_decl, 0> kOptions{};
constexpr std::array<builtin_decl, 0> kFileSys{};
constexpr std::array<builtin_decl, 0> kPath{};
constexpr std::array<builtin_decl, 0> kRPath{};
constexpr std::array<builtin_decl, 0> kEnv{};
constexpr std::array<builtin_decl, 0> kNet{};
constexpr std::array<builtin_decl, 0> kPref{};
constexpr std::array<builtin_decl, 0> kProd{};
constexpr std::array<builtin_decl, 0> kRes{};
constexpr std::array<builtin_decl, 0> kDbutils{};
constexpr std::array<builtin_decl, 0> kDbi{};
constexpr std::array<builtin_decl, 0> kAcs{};

// ---- the dispatcher's tables, made from the declarations

template <size_t N>
constexpr std::array<builtin_entry, N + 1> entries_of(const std::array<builtin_decl, N>& rows) {
    std::array<builtin_entry, N + 1> out{};
    for (size_t i = 0; i < N; ++i) out[i] = builtin_entry{rows[i].key, rows[i].binding};
    out[N] = builtin_entry{nullptr, nullptr};
    return out;
}

constexpr auto kTavioTable = entries_of(kTavio);
constexpr auto kTavlibTable = entries_of(kTavlib);
constexpr auto kClibTable = entries_of(kClib);
constexpr auto kEmiTable = entries_of(kEmi);
constexpr auto kRfcTable = entries_of(kRfc);
constexpr auto kUnixTable = entries_of(kUnix);
constexpr auto kOptionsTable = entries_of(kOptions);
constexpr auto kFileSysTable = entries_of(kFileSys);
constexpr auto kPathTable = entries_of(kPath);
constexpr auto kRPathTable = entries_of(kRPath);
constexpr auto kEnvTable = entries_of(kEnv);
constexpr auto kNetTable = entries_of(kNet);
constexpr auto kPrefTable = entries_of(kPref);
constexpr auto kProdTable = entries_of(kProd);
constexpr auto kResTable = entries_of(kRes);
constexpr auto kDbutilsTable = entries_of(kDbutils);
constexpr auto kDbiTable = entries_of(kDbi);
constexpr auto kAcsTable = entries_of(kAcs);

template <size_t N>
constexpr builtin_namespace ns_of(const char* ns, const std::array<builtin_decl, N>& rows,
                                  const std::array<builtin_entry, N + 1>& table) {
    return builtin_namespace{ns, rows.data(), static_cast<int>(N), table.data()};
}

// Search order.
const builtin_namespace kNamespaces[BUILTIN_NAMESPACES] = {
    ns_of("tavio", kTavio, kTavioTable),       ns_of("tavlib", kTavlib, kTavlibTable),
    ns_of("clib", kClib, kClibTable),          ns_of("emi", kEmi, kEmiTable),
    ns_of("rfc", kRfc, kRfcTable),             ns_of("unix", kUnix, kUnixTable),
    ns_of("options", kOptions, kOptionsTable), ns_of("FileSys", kFileSys, kFileSysTable),
    ns_of("Path", kPath, kPathTable),          ns_of("RPath", kRPath, kRPathTable),
    ns_of("Env", kEnv, kEnvTable),             ns_of("Net", kNet, kNetTable),
    ns_of("pref", kPref, kPrefTable),          ns_of("prod", kProd, kProdTable),
    ns_of("res", kRes, kResTable),             ns_of("dbutils", kDbutils, kDbutilsTable),
    ns_of("dbi", kDbi, kDbiTable),             ns_of("acs", kAcs, kAcsTable),
};

const builtin_entry* const kMasterList[BUILTIN_NAMESPACES + 1] = {
    kTavioTable.data(),   kTavlibTable.data(),  kClibTable.data(),  kEmiTable.data(),     kRfcTable.data(),
    kUnixTable.data(),    kOptionsTable.data(), kFileSysTable.data(), kPathTable.data(),  kRPathTable.data(),
    kEnvTable.data(),     kNetTable.data(),     kPrefTable.data(),  kProdTable.data(),    kResTable.data(),
    kDbutilsTable.data(), kDbiTable.data(),     kAcsTable.data(),   nullptr,
};

}  // namespace

const builtin_namespace* builtins_namespaces() { return kNamespaces; }

const builtin_entry* const* builtins_tables() { return kMasterList; }

namespace {
// Trace lines follow the personal log like every other output meant for the error stream.
FILE* trace_stream() { return tavio_log_stream(stderr); }
}  // namespace

void builtins_init() {
    ccall_set_tables(kMasterList);
    exec_set_log_stream_source(trace_stream);
}
