/*
 * Takes a process from its command line to one interpreted call and turns the outcome into an exit
 * status. tavintr_main works in a fixed order: process-wide settings, then the memory context, the
 * object set and the interpreter, then the switches, the optional database directory, and the call
 * last. Failures other than that of the socket layer go through fail, which prints the error stack
 * and yields 1. A service left null is skipped, except where a library switch or the DBINFO lookup
 * depends on it; there it counts as a failure. The out-of-memory handler reads its clock, sleep
 * and retry state from file-level variables that the test hooks can replace.
 */
#include "tav/tavintr.h"

#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string>

#include "host/hostfd.h"
#include "platform/env.h"
#include "platform/filesys.h"
#include "platform/path.h"
#include "platform/pathfs.h"
#include "platform/switch.h"
#include "runtime/estack.h"
#include "runtime/mtx.h"
#include "tav/interp.h"
#include "tav/obj/omgr.h"
#include "tav/trace.h"
#include "tav/xcon.h"

namespace {

const char kSrc[] = "src/tav/tavintr";

constexpr int kMsgExecFailed = 2900;
constexpr int kMsgBadCommandLine = 2901;
constexpr int kMsgSetUid = 2909;
constexpr int kMsgNoDbinfo = 2910;
constexpr int kMsgAddName = 2911;
constexpr int kMsgNoDbpath = 2912;
constexpr int kMsgFdLimit = 2913;

// These ids tie the rows of the switch table to the cases of the loop in tavintr_main; -1 is taken
// by the table's closing row.
constexpr int kSwitchLib = 1;
constexpr int kSwitchTrace = 2;
constexpr int kSwitchDbDir = 3;
constexpr int kSwitchSlib = 4;
constexpr int kSwitchEsd = 5;

time_t real_clock() { return std::time(nullptr); }
void real_sleep(unsigned seconds) { ::sleep(seconds); }

time_t (*g_clock)() = real_clock;
void (*g_sleep)(unsigned) = real_sleep;
int (*g_first_try)() = mtx_oom_first_try;
// Outlives a single call of the handler, because mtx_oom_retry is handed its address anew each
// time.
int64_t g_oom_started = 0;

// Pushes the message, prints the whole error stack; the exit status of a failed start.
int fail(int line, int id, const char* a = nullptr, const char* b = nullptr) {
    estack_push(2, kSrc, line, 0, id, a, b, nullptr);
    estack_print(0);
    return 1;
}

// A decimal socket number; false for anything else.
bool parse_socket(const char* text, int* out) {
    // For an empty text strtol gives 0 with end at the terminator, which the test below would
    // accept as descriptor 0.
    if (text == nullptr || *text == '\0') return false;
    char* end = nullptr;
    errno = 0;
    const long v = std::strtol(text, &end, 10);
    // The whole text must be used up: "12" gives 12, "12x" stops at the x and is refused. The
    // upper bound keeps the cast to int in range where long is wider.
    if (errno != 0 || *end != '\0' || v < 0 || v > 0x7fffffffL) return false;
    *out = static_cast<int>(v);
    return true;
}

// Step 13: TEMP, MSFILESOPEN, DBINFO and the Tavrin code's database path. 0 or a failure status.
// The "temp" folder is made only once DBINFO has given the path: a start that fails for a missing
// or wrong directory leaves nothing behind (not even a "temp" at the root for "-d \nowhere").
int use_database_directory(const tavintr_services* s, MTXID main_mtx, const char* dir) {
    const char* parent = Path_RemoveNameLast(dir);
    const char* temp = parent != nullptr ? Path_AddName(parent, "temp") : nullptr;
    if (temp == nullptr) return fail(__LINE__, kMsgAddName, dir, "temp");
    // Copied at once, because Path_AddName is called again before this path is last used.
    const std::string temp_dir = temp;
    Env_Set("TEMP", temp_dir.c_str());
    // A value already in the environment wins over the default.
    if (Env_Get("MSFILESOPEN") == nullptr) Env_Set("MSFILESOPEN", "40");

    const char* info = Path_AddName(dir, "DBINFO");
    if (info == nullptr) return fail(__LINE__, kMsgAddName, dir, "DBINFO");
    const std::string info_path = info;
    FILE* f = FileSys_fopen(info_path.c_str(), "r");
    if (f == nullptr) return fail(__LINE__, kMsgNoDbinfo, info_path.c_str());
    const char* value = s->dbs_file_value != nullptr ? s->dbs_file_value(f, "DBPATH") : nullptr;
    // The value is copied before the stream it came from is closed. The pointer itself is tested
    // afterwards, so a missing key is an error while an empty value goes on.
    std::string dbpath = value != nullptr ? value : "";
    std::fclose(f);
    if (value == nullptr) return fail(__LINE__, kMsgNoDbpath, info_path.c_str());
    // The suffix is added unless it is there already with something before it: "/srv/x" becomes
    // "/srv/x/db", and "/srv/x/db" stays as it is.
    if (!(dbpath.size() > 3 && dbpath.compare(dbpath.size() - 3, 3, "/db") == 0)) dbpath += "/db";
    if (!Path_IsThere(temp_dir.c_str())) Path_Create(temp_dir.c_str(), 0755);

    interp_call_by_name(main_mtx, BT_VOID, 0, nullptr, "repevent", "set_database",
                        {interp_arg::string(dbpath.c_str())});
    // Its outcome is not examined, but what it reported is shown here.
    estack_print(0);
    return 0;
}

}  // namespace

int tavintr_out_of_memory() {
    // The pause handed over is ten seconds long. The lambda captures nothing and reads g_sleep
    // when it runs, so a replacement set by a test takes effect.
    return mtx_oom_retry(g_first_try(), g_clock(), &g_oom_started, "Out of memory, re-trying...\n", "Re-trying...\n",
                         [] { g_sleep(10); });
}

int tavintr_main(int argc, char** argv, const tavintr_services* s) {
    // Static, so that the address of its call member, given to the executor below, stays good for
    // the life of the process.
    static const tavintr_services none{};
    if (s == nullptr) s = &none;

    // When the effective user is root, setuid sets the real and saved ids too, so the process goes
    // on under a single identity.
    if (setuid(geteuid()) != 0) return fail(__LINE__, kMsgSetUid);
    if (!etc_InitWinsock()) {
        std::fputs("winsock failed\n", stderr);
        return -1;
    }
    // Without this, a background process could be stopped for writing to its terminal or changing
    // the terminal's settings.
    std::signal(SIGTTOU, SIG_IGN);
    if (s->set_fd_limit != nullptr && !s->set_fd_limit(256)) return fail(__LINE__, kMsgFdLimit, "256");
    estack_print(0);
    // Installed ahead of the first mtx_open here, so that memory requests of the start-up itself
    // are covered.
    mtx_set_oom_handler(tavintr_out_of_memory);

    const MTXID main_mtx = mtx_open(kSrc, __LINE__);
    if (main_mtx == MTXID_BAD) return fail(__LINE__, kMsgExecFailed);
    oset* set = omgr_create(main_mtx);
    if (set == nullptr) return fail(__LINE__, kMsgExecFailed);
    exec_set_objset(set);
    exec_set_call_services(&s->call);
    if (s->install_builtins != nullptr) s->install_builtins();
    interp_install();

    // "d" and "esd" combine two kinds and may arrive with a null value; the loop turns that into
    // an empty directory name for the one and a refusal by parse_socket for the other.
    static const Switch_Desc_t switches[] = {
        {kSwitchSlib, "ls", SWITCH_KIND_VALUE, nullptr},
        {kSwitchLib, "l", SWITCH_KIND_VALUE, nullptr},
        {kSwitchTrace, "t", SWITCH_KIND_SINGLE, nullptr},
        {kSwitchDbDir, "d", SWITCH_KIND_VALUE | SWITCH_KIND_SINGLE, nullptr},
        {kSwitchEsd, "esd", SWITCH_KIND_VALUE | SWITCH_KIND_SINGLE, nullptr},
        {-1, "", 0, nullptr},
    };
    const char* error = nullptr;
    if (!Switch_Parse(&argc, argv, &error, switches, sizeof switches / sizeof switches[0])) {
        if (error != nullptr) std::fprintf(stderr, "%s\n", error);
        return fail(__LINE__, kMsgBadCommandLine);
    }

    std::string dbdir;
    bool have_dbdir = false;
    int id = 0;
    const char* value = nullptr;
    // Libraries are added at once, in the order given, but a directory is only noted here.
    // Interpreted code therefore runs with all libraries added, even those named after "-d"; of
    // several "-d" switches the last one counts.
    for (int more = Switch_GetFirst(&id, &value); more; more = Switch_GetNext(&id, &value)) {
        switch (id) {
            case kSwitchLib:
            case kSwitchSlib: {
                auto add = id == kSwitchLib ? s->add_tvlib : s->add_slib;
                if (add == nullptr || !add(value)) return fail(__LINE__, kMsgBadCommandLine);
                break;
            }
            case kSwitchTrace: exec_set_startup_trace(1); break;
            case kSwitchDbDir:
                dbdir = value != nullptr ? value : "";
                have_dbdir = true;
                break;
            case kSwitchEsd: {
                int sock = 0;
                // A text that is no number would hand standard input to the remote-call layer.
                if (!parse_socket(value, &sock)) return fail(__LINE__, kMsgBadCommandLine);
                // The daemon hands over a connected socket; any other descriptor would be read and
                // written as one.
                if (!host_fd_is_socket(sock)) {
                    std::fprintf(stderr, "Switch 'esd': descriptor %d is not a socket\n", sock);
                    return fail(__LINE__, kMsgBadCommandLine);
                }
                if (s->set_daemon_sock != nullptr) s->set_daemon_sock(sock);
                break;
            }
            default: break;
        }
    }

    // Both registrations come before the interpreted calls below, the one to set_database
    // included.
    if (s->set_request_handler != nullptr) s->set_request_handler(exec_rfc_serve);
    if (s->set_poll_hook != nullptr) s->set_poll_hook(s->poll_hook);

    if (have_dbdir) {
        const int status = use_database_directory(s, main_mtx, dbdir.c_str());
        if (status != 0) return status;
    }

    tavargs* args = interp_args_create(main_mtx);
    if (args == nullptr) return fail(__LINE__, kMsgExecFailed);
    // Program name, module and function make three words. The test stands after the database step,
    // so that step runs even when no function is named.
    if (argc < 3) return fail(__LINE__, kMsgBadCommandLine);
    const char* module = argv[1];
    const char* function = argv[2];
    for (int i = 3; i < argc; ++i) {
        if (!interp_add_string_arg(args, argv[i])) return fail(__LINE__, kMsgExecFailed);
    }

    dval result{};
    if (!interp_call(main_mtx, set, OBJID_BAD, module, function, args, INTERP_CONVERT, &result)) {
        if (s->dbs_close != nullptr) s->dbs_close();
        return fail(__LINE__, kMsgExecFailed);
    }
    // Reached on success; the failure branch above closes too, before it reports. The start-up
    // failures further up return without closing.
    if (s->dbs_close != nullptr) s->dbs_close();
    // A result of another type, or a generic one, ends the process with 0. A waiting parent
    // normally sees just the low eight bits, so 256 looks like 0 to it.
    if (dval_raw_basetype(&result) == BT_INTEGER && !dval_is_generic(&result)) return dval_get_ival(&result);
    return 0;
}

namespace testhooks {
void tavintr_reset() {
    g_clock = real_clock;
    g_sleep = real_sleep;
    g_first_try = mtx_oom_first_try;
    g_oom_started = 0;
    // The start-up installed it for the process: a case after it sees requests fail at once.
    mtx_set_oom_handler(nullptr);
}
void tavintr_set_oom_seams(time_t (*clock)(), void (*sleep_seconds)(unsigned), int (*first_try)()) {
    g_clock = clock != nullptr ? clock : real_clock;
    g_sleep = sleep_seconds != nullptr ? sleep_seconds : real_sleep;
    g_first_try = first_try != nullptr ? first_try : mtx_oom_first_try;
}
}  // namespace testhooks
