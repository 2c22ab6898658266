// System builtins of namespace clib (see clib.h).
#include "builtins/clib.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>

#include "host/hostpath.h"
#include "host/hostproc.h"
#include "host/hostsys.h"
#include "platform/env.h"
#include "platform/path.h"
#include "runtime/textutil.h"

void Clib_exit(int32_t status) {
    // The flush has to come first: std::_Exit runs no exit handlers or static destructors and need
    // not write buffered output, so text still in a stream could be lost. A null argument flushes
    // every open output stream.
    std::fflush(nullptr);
    std::_Exit(status);
}

const char* Clib_getcwd() { return automnt_fix_path(Path_GetCurrent()); }

const char* Clib_getenv(const char* name) {
    // A null name and a name for which Env_Get has nothing both read as "", so the caller never
    // gets null. Clib_inenv tests for that null itself and can tell the two cases apart.
    const char* v = name != nullptr ? Env_Get(name) : nullptr;
    return v != nullptr ? v : "";
}

int32_t Clib_inenv(const char* name) { return name != nullptr && Env_Get(name) != nullptr ? 1 : 0; }

void Clib_putenv(const char* text) {
    if (text != nullptr) Env_SetTraditional(text);
}

const char* Clib_getlogin() { return Env_GetUserName(); }

const char* Clib_getosuser() {
    // Static, so the returned pointer stays valid after the return; the next call overwrites the
    // text.
    static std::string name;
    if (!host_user_name(name)) name.clear();
    return name.c_str();
}

const char* Clib_getpw(int32_t uid) {
    static std::string text;
    text.clear();
    host_pwent pw;
    if (!host_pwent_by_uid(static_cast<uid_t>(uid), pw)) return text.c_str();
    std::string home;
    // A home directory that cannot be converted to its Windows form is given in its host form
    // rather than failing the whole entry.
    if (host_to_windows(pw.dir.c_str(), home) != 0) home = pw.dir;
    char ids[32];
    std::snprintf(ids, sizeof ids, "%d:%d", static_cast<int>(pw.uid), static_cast<int>(pw.gid));
    text = pw.name + ":" + pw.passwd + ":" + ids + ":" + pw.gecos + ":" + home + ":" + pw.shell + "\n";
    return text.c_str();
}

const char* Clib_mktemp(const char* path_template) {
    static std::string name;
    name = path_template != nullptr ? path_template : "";
    // Counts the X characters at the end only: "logXaXXX" gives 3, so the earlier X stays and
    // characters 5 to 7 are replaced.
    size_t xs = 0;
    while (xs < name.size() && name[name.size() - 1 - xs] == 'X') ++xs;
    if (xs == 0) {
        errno = EINVAL;
        name.clear();
        return name.c_str();
    }
    static const char kChars[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    // Seeded once, on the first call that gets this far, from the process id and the clock; later
    // calls continue the same sequence.
    static std::mt19937 rng(static_cast<unsigned>(::getpid()) ^
                            static_cast<unsigned>(std::chrono::steady_clock::now().time_since_epoch().count()));
    const size_t at = name.size() - xs;
    for (int attempt = 0; attempt < 100; ++attempt) {
        // sizeof counts the closing NUL, so one is taken off to draw from the 36 visible
        // characters. Each attempt rewrites the whole X run.
        for (size_t i = at; i < name.size(); ++i) name[i] = kChars[rng() % (sizeof kChars - 1)];
        struct stat st {};
        // Only ENOENT accepts the name; any other lookup error counts as a used attempt. Nothing
        // is created here, so the name is not reserved for the caller.
        if (host_lstat(name.c_str(), &st) != 0 && errno == ENOENT) return name.c_str();
    }
    // Reached after 100 rejected names, with EEXIST set whatever the last lookup reported.
    errno = EEXIST;
    name.clear();
    return name.c_str();
}

void Clib_sleep(int32_t seconds) {
    if (seconds > 0) std::this_thread::sleep_for(std::chrono::seconds(seconds));
}

int32_t Clib_system(const char* command) {
    if (command == nullptr) return -1;
    // The command interpreter's child is awaited through the engine's one reaper, so a child-end
    // callback never takes its status.
    const std::string line = std::string("cmd /c ") + command;
    const pid_t pid = hostproc_spawn(line.c_str(), -1, -1, -1);
    if (pid < 0) return -1;
    return hostproc_wait(pid);
}
