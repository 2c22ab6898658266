// Windows command lines and child processes (see hostproc.h).

#include "host/hostproc.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "host/hostchild.h"
#include "host/hostfold.h"
#include "host/hostpath.h"
#include "host/hostsys.h"

// Turns Windows command lines into argument vectors, resolves the program each one names to a
// POSIX executable, starts it with posix_spawn and collects its exit status or output. Both spawn
// entry points end in one routine that wires up the three standard streams; they differ in whether
// the words come from splitting a line or ready-made from the caller. The command interpreter is
// resolved separately from other programs, and its "/c" text is passed on raw. Failures come back
// as -1, with errno telling why a program could not be found or started.
extern char** environ;

namespace {

bool blank(char c) { return c == ' ' || c == '\t'; }

// Splits like hostproc_split() and also records where each word ends in the line.
void split_impl(const char* line, std::vector<std::string>& words, std::vector<size_t>* ends) {
    words.clear();
    if (ends) ends->clear();
    if (!line) return;
    size_t i = 0, n = strlen(line);
    for (;;) {
        while (i < n && blank(line[i])) ++i;
        if (i >= n) break;
        std::string word;
        bool quoted = false;
        while (i < n) {
            char c = line[i];
            if (blank(c) && !quoted) break;
            if (c == '\\') {
                size_t k = i;
                while (k < n && line[k] == '\\') ++k;
                size_t count = k - i;
                if (k < n && line[k] == '"') {
                    word.append(count / 2, '\\');
                    if (count % 2) {
                        word += '"';
                        i = k + 1;
                    } else {
                        // i now rests on the quote itself, so the next pass handles it as an
                        // ordinary, unescaped quote.
                        i = k;  // the quote opens or closes a quoted part
                    }
                } else {
                    word.append(count, '\\');
                    i = k;
                }
            } else if (c == '"') {
                // Inside a quoted part a doubled quote is one literal quote and the part stays
                // open: `"a""b c"` is the single word `a"b c`.
                if (quoted && i + 1 < n && line[i + 1] == '"') {
                    word += '"';
                    i += 2;
                } else {
                    quoted = !quoted;
                    ++i;
                }
            } else {
                word += c;
                ++i;
            }
        }
        words.push_back(word);
        // The offset just past the word, closing quote included; hostproc_spawn() uses it to find
        // the raw text after the program name.
        if (ends) ends->push_back(i);
    }
}

bool is_executable_file(const std::string& p) {
    struct stat st;
    return stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(p.c_str(), X_OK) == 0;
}

bool path_exists(const std::string& p) {
    struct stat st;
    return stat(p.c_str(), &st) == 0;
}

bool ends_with_exe(const std::string& s) {
    // The size must exceed 4, so cutting off the suffix never leaves an empty name.
    return s.size() > 4 && strcasecmp(s.c_str() + s.size() - 4, ".exe") == 0;
}

std::string base_name(const std::string& s) {
    // The colon counts as a separator too, so "C:cmd" is recognised as cmd.
    size_t p = s.find_last_of("\\/:");
    return p == std::string::npos ? s : s.substr(p + 1);
}

bool is_cmd(const std::string& program) {
    std::string b = base_name(program);
    return strcasecmp(b.c_str(), "cmd") == 0 || strcasecmp(b.c_str(), "cmd.exe") == 0;
}

std::string exe_dir() {
    char buf[4096];
    // readlink() does not terminate the text; one byte is held back for the terminator added
    // below.
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return "";
    buf[n] = '\0';
    std::string p = buf;
    size_t s = p.rfind('/');
    return s == std::string::npos ? "" : p.substr(0, s);
}

// A negative descriptor leaves that standard stream as the child inherits it. The caller's
// descriptors stay open here; only the temporary duplicates are closed.
pid_t spawn_posix(const std::string& program, const std::vector<std::string>& args, int in_fd, int out_fd,
                  int err_fd) {
    std::vector<char*> argv;
    argv.reserve(args.size() + 1);
    // The pointers borrow from args, which must stay unchanged until posix_spawn() has returned.
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    // A source that is itself a standard descriptor other than its target is moved out of the way
    // first, so that one duplication cannot overwrite the source of the next.
    int fds[3] = {in_fd, out_fd, err_fd};
    int moved[3] = {-1, -1, -1};
    for (int i = 0; i < 3; ++i) {
        if (fds[i] >= 0 && fds[i] < 3 && fds[i] != i) {
            // The duplicate lands at 3 or above, clear of all three targets. With in_fd 1 and
            // out_fd 0, copying 1 onto 0 directly would destroy the source meant for 1.
            moved[i] = fcntl(fds[i], F_DUPFD_CLOEXEC, 3);
            if (moved[i] < 0) {
                for (int j = 0; j < i; ++j)
                    if (moved[j] >= 0) close(moved[j]);
                return -1;
            }
            fds[i] = moved[i];
        }
    }
    posix_spawn_file_actions_t fa;
    posix_spawnattr_t attr;
    posix_spawn_file_actions_init(&fa);
    posix_spawnattr_init(&attr);
    for (int i = 0; i < 3; ++i)
        if (fds[i] >= 0) posix_spawn_file_actions_adddup2(&fa, fds[i], i);
    // Children get their standard streams and nothing else.
    posix_spawn_file_actions_addclosefrom_np(&fa, 3);
    sigset_t all, none;
    // Ignored signals and the signal mask survive an exec, so both are reset lest the child
    // inherit this process's settings.
    sigfillset(&all);
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    pid_t pid = -1;
    int rc = posix_spawn(&pid, program.c_str(), &fa, &attr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    for (int fd : moved)
        if (fd >= 0) close(fd);
    // posix_spawn() returns its error number instead of setting errno; it is stored after the
    // cleanup calls, which could change errno.
    if (rc != 0) {
        errno = rc;
        return -1;
    }
    return pid;
}

}  // namespace

std::vector<std::string> hostproc_split(const char* line) {
    std::vector<std::string> words;
    split_impl(line, words, nullptr);
    return words;
}

// The inverse of split_impl() for one word: `a b\` becomes `"a b\\"` and `a"b` becomes `a\"b`.
// Null is treated as an empty word and gives `""`, since an unquoted empty word would vanish from
// the line.
std::string hostproc_quote(const char* word) {
    std::string w = word ? word : "";
    bool wrap = w.empty() || w.find_first_of(" \t") != std::string::npos;
    std::string out;
    if (wrap) out += '"';
    size_t backslashes = 0;
    for (char c : w) {
        if (c == '\\') {
            ++backslashes;
            continue;
        }
        if (c == '"') {
            out.append(backslashes * 2 + 1, '\\');
            out += '"';
        } else {
            out.append(backslashes, '\\');
            out += c;
        }
        backslashes = 0;
    }
    // Backslashes before the closing quote are doubled, so the quote stays a closing quote.
    out.append(wrap ? backslashes * 2 : backslashes, '\\');
    if (wrap) out += '"';
    return out;
}

int hostproc_cmd_path(std::string& posix) {
    const char* env = getenv("VRK_HOST_CMD");
    // A non-empty setting is final: if it names no executable file the call fails without trying
    // the directories below. It is used as a POSIX path, untranslated.
    if (env && *env) {
        if (is_executable_file(env)) {
            posix = env;
            return 0;
        }
        errno = ENOENT;
        return -1;
    }
    std::string dir = exe_dir();
    if (!dir.empty()) {
        for (const char* rel : {"/cmd", "/../bin/cmd"}) {
            std::string p = dir + rel;
            if (is_executable_file(p)) {
                posix = p;
                return 0;
            }
        }
    }
    errno = ENOENT;
    return -1;
}

int hostproc_find_program(const char* program, std::string& posix) {
    if (!program || !*program) {
        errno = ENOENT;
        return -1;
    }
    std::string name = program;
    // A name with a separator or drive is translated and never searched for in PATH.
    if (name.find_first_of("\\/:") != std::string::npos) {
        std::string p;
        if (host_to_posix(program, p) != 0) return -1;
        if (!path_exists(p) && hostfold_fallback(p, HOST_PATH_EXEC) != 0) {
            errno = ENOENT;
            return -1;
        }
        if (!is_executable_file(p)) {
            errno = path_exists(p) ? EACCES : ENOENT;
            return -1;
        }
        posix = p;
        return 0;
    }
    const char* path = getenv("PATH");
    std::string list = path ? path : "";
    size_t i = 0;
    // PATH is split at colons, and empty entries are skipped rather than meaning the current
    // directory. For "tool.exe" each directory is tried with the full name, then with "tool",
    // before the next one, so a "tool" in an earlier directory beats a later "tool.exe".
    while (i <= list.size()) {
        size_t j = list.find(':', i);
        if (j == std::string::npos) j = list.size();
        std::string dir = list.substr(i, j - i);
        i = j + 1;
        if (dir.empty()) continue;
        std::string cand = dir + "/" + name;
        if (is_executable_file(cand)) {
            posix = cand;
            return 0;
        }
        if (ends_with_exe(name)) {
            cand = dir + "/" + name.substr(0, name.size() - 4);
            if (is_executable_file(cand)) {
                posix = cand;
                return 0;
            }
        }
    }
    errno = ENOENT;
    return -1;
}

pid_t hostproc_spawn(const char* cmdline, int in_fd, int out_fd, int err_fd) {
    std::vector<std::string> words;
    std::vector<size_t> ends;
    split_impl(cmdline, words, &ends);
    if (words.empty()) {
        errno = EINVAL;
        return -1;
    }
    std::string program;
    // Only the base name is compared, so a directory written before cmd has no influence on which
    // interpreter runs.
    if (is_cmd(words[0])) {
        if (hostproc_cmd_path(program) != 0) return -1;
        // What follows "/c" is the interpreter's own text: it is handed over unsplit.
        const char* rest = cmdline + ends[0];
        while (blank(*rest)) ++rest;
        std::vector<std::string> args{program};
        // `cmd /c echo "a  b"` passes `echo "a  b"` as one argument with quotes and spacing
        // intact. "/c" must end at a blank or the end of the line; anything else, such as "/cdir",
        // takes the split words.
        if ((rest[0] == '/') && (rest[1] == 'c' || rest[1] == 'C') && (rest[2] == '\0' || blank(rest[2]))) {
            rest += 2;
            while (blank(*rest)) ++rest;
            args.push_back("/c");
            args.push_back(rest);
        } else {
            args.insert(args.end(), words.begin() + 1, words.end());
        }
        return spawn_posix(program, args, in_fd, out_fd, err_fd);
    }
    if (hostproc_find_program(words[0].c_str(), program) != 0) return -1;
    return spawn_posix(program, words, in_fd, out_fd, err_fd);
}

// The array must end with a null pointer. Words are passed on exactly as given, with no quoting or
// splitting, and argv[0] stays as the caller wrote it even when another path is run.
pid_t hostproc_spawn_argv(const char* const* argv, int in_fd, int out_fd, int err_fd) {
    if (!argv || !argv[0]) {
        errno = EINVAL;
        return -1;
    }
    std::vector<std::string> args;
    for (const char* const* a = argv; *a; ++a) args.push_back(*a);
    std::string program;
    if (is_cmd(args[0])) {
        if (hostproc_cmd_path(program) != 0) return -1;
    } else if (hostproc_find_program(args[0].c_str(), program) != 0) {
        return -1;
    }
    return spawn_posix(program, args, in_fd, out_fd, err_fd);
}

int hostproc_wait(pid_t pid) {
    // Through the one reaper: a waitpid of our own could take a status another wait expects.
    int status = 0;
    if (hostchild_wait(pid, &status, nullptr, nullptr) != 0) return -1;
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    // Death by a signal is reported as 128 plus its number, so SIGKILL (9) gives 137, the same as
    // an ordinary exit with code 137.
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

int hostproc_temp_fd() {
    std::string win;
    std::string dir;
    if (host_get_temp_path(win) != 0 || host_to_posix(win.c_str(), dir) != 0 || dir.empty()) dir = "/tmp";
    int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd >= 0) return fd;
    // A file system without unnamed files: a named one, removed at once.
    std::string name = dir + "/vrkXXXXXX";
    // mkostemp() writes the chosen name over the X's in place, and the unlink below needs that
    // result. The file's storage lasts until its last descriptor is closed.
    fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0) return -1;
    ::unlink(name.c_str());
    return fd;
}

int hostproc_capture(const char* cmdline, std::string& out, int* status) {
    out.clear();
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return -1;
    pid_t pid = hostproc_spawn(cmdline, -1, fds[1], -1);
    int saved = errno;
    // The parent's write end must be closed before reading, or the loop below would never see end
    // of file.
    close(fds[1]);
    if (pid < 0) {
        close(fds[0]);
        errno = saved;
        return -1;
    }
    char buf[4096];
    for (;;) {
        // Output is drained before waiting, because a child that fills the pipe blocks until
        // someone reads. End of file comes only when every holder of the write end has closed it,
        // including processes the child started.
        ssize_t n = read(fds[0], buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        out.append(buf, static_cast<size_t>(n));
    }
    close(fds[0]);
    int st = hostproc_wait(pid);
    if (st < 0) return -1;
    if (status) *status = st;
    return 0;
}
