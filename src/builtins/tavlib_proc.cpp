// Process and pipe builtins (see tavlib_proc.h).
#include "builtins/tavlib_proc.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include <fcntl.h>
#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

#include "builtins/tavio.h"
#include "builtins/unix.h"
#include "host/hostchild.h"
#include "host/hostpath.h"
#include "host/hostproc.h"
#include "platform/process.h"
#include "rfc/rfcwait.h"
#include "runtime/estack.h"
#include "tav/callback.h"

namespace {

// Runs programs for Tavrin code in three ways: captured (wait, then hand back the text), started
// with redirection files (left running or waited for), and connected through pipes kept in a slot
// table. The exported builtins are thin; start_async, capture, system_run and open_pipe_common do
// the work, and each reports a failed spawn through tavlib_cannot_execute, which reads errno.
// Captured text lives in one buffer per builtin and is overwritten by that builtin's next call. A
// pipe slot is valid from a successful open until Tavlib_close_pipe, after which the same number
// may be given to another child.
const char kSrc[] = "src/builtins/tavlib_proc";
constexpr int kMsgText = 4301;

// One open pipe. An end that was not asked for stays -1, so every user must check the descriptor
// as well as the slot.
struct tavlib_pipe {
    int in_fd = -1;   // to the child's standard input
    int out_fd = -1;  // from its standard output
    int err_fd = -1;  // from its separate standard error
    // Set last, after the spawn has succeeded, so a failed open leaves the slot free without any
    // undoing.
    pid_t pid = 0;    // 0: slot free
    // Becomes 1 when Tavlib_get_pipe reads zero bytes; nothing else sets it, so it stays 0 for a
    // child that has ended but whose end of output has not been read yet.
    int eof = 0;
};

// The index in this table is the slot number handed to Tavrin code.
tavlib_pipe g_pipes[MAX_PIPES];
// Show mode and append choice of the latest start_async call, kept for the test hooks; -1 means no
// start since the last reset.
int g_last_show = -1;
int g_last_append = -1;

// Gate for every slot number from outside: out of range and free slots both give null, so a number
// used after its close is refused until the slot is taken again.
tavlib_pipe* slot_of(int32_t slot) {
    if (slot < 0 || slot >= MAX_PIPES || g_pipes[slot].pid == 0) return nullptr;
    return &g_pipes[slot];
}

// Resets the variable to -1, so closing twice is harmless and cannot hit a descriptor number that
// was reused in between.
void close_fd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

// The command text of a program and its arguments, for messages.
std::string command_text(const char* program, char* const* args) {
    // The arguments are copied only to get a null-terminated list of const pointers; a null args
    // counts as no arguments.
    std::vector<const char*> list;
    if (args != nullptr)
        for (char* const* a = args; *a != nullptr; ++a) list.push_back(*a);
    list.push_back(nullptr);
    char buf[4096];
    const char* line = process_create_command_v(buf, sizeof buf, nullptr, program, list.data());
    // When the line cannot be built, the program name alone is used. The result is a string of its
    // own because the line may lie in the local buffer.
    return line != nullptr ? line : (program != nullptr ? program : "");
}

// Builds the vector for a spawn: the program as argv[0], the arguments, then the terminating null.
// The pointers are borrowed, so program and args must outlive the spawn call.
std::vector<const char*> argv_of(const char* program, char* const* args) {
    std::vector<const char*> argv{program};
    if (args != nullptr)
        for (char* const* a = args; *a != nullptr; ++a) argv.push_back(*a);
    argv.push_back(nullptr);
    return argv;
}

// Exit code of a raw wait status: the code, 128 + the signal, or -1.
int32_t exit_code(int raw) {
    // A negative value is a failed wait, not a status, and must not reach the status macros.
    // Examples for the rest: exit(3) gives 3, an end by SIGTERM (15) gives 143.
    if (raw < 0) return -1;
    if (WIFEXITED(raw)) return WEXITSTATUS(raw);
    if (WIFSIGNALED(raw)) return 128 + WTERMSIG(raw);
    return -1;
}

// Waits for the child with the event loop turning meanwhile.
int32_t wait_serving(pid_t pid) {
    // The setting is shared, so the former value is put back rather than 0; otherwise a wait
    // nested in another one would switch off serving for the outer wait.
    const int previous = rfc_poll_while_waiting();
    rfc_set_poll_while_waiting(1);
    const int raw = callback_wait_child(static_cast<int>(pid));
    rfc_set_poll_while_waiting(previous);
    return exit_code(raw);
}

// Opens a redirection file of an asynchronous start: -1 for none (the engine's stream is
// inherited), -2 when it cannot be opened.
int open_redirection(const char* name, bool append) {
    // The two negative results must stay distinct: -1 is passed on to the spawn as "no
    // redirection", while -2 keeps the caller from spawning at all.
    if (name == nullptr || *name == '\0') return -1;
    const int flags = O_WRONLY | O_CREAT | (append ? O_APPEND : O_TRUNC);
    const int fd = host_open(name, flags, 0666);
    return fd >= 0 ? fd : -2;
}

// The asynchronous start: a program with its arguments, or (args_form false) a command line.
pid_t start_async(const char* builtin, const char* program, char* const* args, bool args_form, const char* out_file,
                  const char* err_file, int32_t word) {
    // Installed before the child exists, so that even a child that ends at once finds the handling
    // in place.
    callback_install_sigchld();
    const bool append = (word & TAVLIB_START_APPEND) != 0;
    g_last_show = tavlib_show_mode(word);
    g_last_append = append ? 1 : 0;
    // For an argument list this is the joined command line, for a command line the text itself; it
    // serves the error report only.
    const std::string what = args_form ? command_text(program, args) : (program != nullptr ? program : "");
    if (program == nullptr || *program == '\0') {
        errno = EINVAL;
        tavlib_cannot_execute(builtin, what.c_str());
        return -1;
    }
    int out = open_redirection(out_file, append);
    // One file named twice takes both streams in turn, not two truncating writers.
    int err = (out >= 0 && err_file != nullptr && out_file != nullptr && std::strcmp(out_file, err_file) == 0)
                  ? out
                  : open_redirection(err_file, append);
    pid_t pid = -1;
    // Either file failing to open cancels the start, and errno from the open is then what the
    // report shows.
    if (out != -2 && err != -2) {
        if (args_form) {
            const std::vector<const char*> argv = argv_of(program, args);
            pid = hostproc_spawn_argv(argv.data(), -1, out, err);
        } else {
            pid = hostproc_spawn(program, -1, out, err);
        }
    }
    // The closes below may change errno, and the report needs the value left by the open or the
    // spawn.
    const int saved = errno;
    // The child has its own copies by now; the engine's are closed on success and failure alike.
    // The second test keeps a descriptor shared by both streams from being closed twice.
    if (out >= 0) ::close(out);
    if (err >= 0 && err != out) ::close(err);
    errno = saved;
    if (pid < 0) {
        tavlib_cannot_execute(builtin, what.c_str());
        return -1;
    }
    // An earlier child of the same number may have left an end behind: it is not this one's.
    callback_forget_child(static_cast<int>(pid));
    return pid;
}

// Returns the pid without waiting, or -1 after the report.
int32_t async_with_word(const char* program, char** args, const char* out_file, const char* err_file,
                        int32_t word) {
    return start_async("Tavlib_exec_async", program, args, true, out_file, err_file, word);
}

// The same start followed by a wait that keeps the event loop turning; the result is the child's
// exit code instead of its pid. A failed start and a failed wait both give -1.
int32_t serial_with_word(const char* program, char** args, const char* out_file, const char* err_file,
                         int32_t word) {
    const pid_t pid = start_async("Tavlib_exec_async", program, args, true, out_file, err_file, word);
    return pid < 0 ? -1 : wait_serving(pid);
}

// Runs and captures standard output and standard error together, waiting without serving. 1 and
// the text, or 0 after the cannot-execute report.
std::string g_cmd_result;
// Separate from the buffer above, so a Tavlib_exec_sync call leaves the text of the last
// Tavlib_exec_cmd intact.
std::string g_sync_result;

// Exactly one of command and argv is used: a non-null argv wins, otherwise the command line is
// spawned. The shown text appears in messages only.
int capture(const char* builtin, const char* shown, const char* command, const char* const* argv,
            std::string& out) {
    callback_install_sigchld();
    out.clear();
    // The output goes to a temporary file instead of a pipe: the engine reads nothing until the
    // child has ended, and a full pipe would block the child forever.
    const int fd = hostproc_temp_fd();
    if (fd < 0) {
        tavlib_cannot_execute(builtin, shown);
        return 0;
    }
    // Both streams get the same descriptor and so share one file position: their texts follow each
    // other in the order written and do not overwrite each other.
    const pid_t pid = argv != nullptr ? hostproc_spawn_argv(argv, -1, fd, fd) : hostproc_spawn(command, -1, fd, fd);
    if (pid < 0) {
        const int saved = errno;
        ::close(fd);
        errno = saved;
        tavlib_cannot_execute(builtin, shown);
        return 0;
    }
    // The exit status is dropped; a command that ran and failed still counts as a successful
    // capture, with whatever it printed.
    hostproc_wait(pid);
    const char* text = nullptr;
    int64_t length = 0;
    // The length is passed explicitly, so zero bytes in the output do not cut the string here;
    // readers of the returned C string still stop at the first one.
    if (tavio_read_whole_fd(fd, shown, &text, &length)) out.assign(text, static_cast<size_t>(length));
    ::close(fd);
    callback_clear_ended();
    return 1;
}

// Puts the failure message in place of the output, so the caller of a capturing builtin gets a
// text in either case. The pointer belongs to out and holds until out is next changed.
const char* cannot_execute_text(std::string& out, const char* builtin, const char* command) {
    out = std::string(builtin) + ": Cannot execute command '" + (command != nullptr ? command : "") + "'\n";
    return out.c_str();
}

// Runs a command line on the engine's own standard streams and waits without turning the event
// loop, so no callbacks are served meanwhile. Returns the code from hostproc_wait, or -1 when the
// spawn failed.
int32_t system_run(const char* command) {
    const pid_t pid = command != nullptr ? hostproc_spawn(command, -1, -1, -1) : -1;
    if (pid < 0) {
        if (command == nullptr) errno = EINVAL;
        tavlib_cannot_execute("Tavlib_exec_system", command);
        return -1;
    }
    return hostproc_wait(pid);
}

// Writes everything, with a broken pipe reported as EPIPE instead of ending the engine.
void write_no_sigpipe(int fd, const char* data, size_t n) {
    sigset_t pipe_set, old;
    sigemptyset(&pipe_set);
    sigaddset(&pipe_set, SIGPIPE);
    sigset_t pending;
    sigemptyset(&pending);
    ::pthread_sigmask(SIG_BLOCK, &pipe_set, &old);
    sigpending(&pending);
    // A SIGPIPE already pending before the write belongs to someone else; remembering it keeps the
    // cleanup below from swallowing it.
    const bool was_pending = sigismember(&pending, SIGPIPE) == 1;
    bool broken = false;
    while (n > 0) {
        const ssize_t w = ::write(fd, data, n);
        // An interrupted write has transferred nothing, so it is simply repeated; a partial write
        // moves data and n on and the loop sends the rest.
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) {
            broken = errno == EPIPE;
            break;
        }
        data += w;
        n -= static_cast<size_t>(w);
    }
    if (broken && !was_pending) {
        // The zero timeout makes this a poll: it takes the pending SIGPIPE without ever waiting.
        // Without it, restoring the mask would deliver the signal and, under the default action,
        // end the engine.
        const timespec zero{0, 0};
        ::sigtimedwait(&pipe_set, nullptr, &zero);
    }
    ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

// Creates the requested pipes, starts the child on their far ends and returns the slot index. Bad
// flags, a full table and a failed pipe2 give -1 silently; a failed spawn gives -1 after a report.
int32_t open_pipe_common(const char* builtin, const char* program, char* const* args, bool args_form,
                         int32_t flags) {
    const bool wants_output = (flags & (TAVLIB_PIPE_STDOUT | TAVLIB_PIPE_STDERR)) != 0;
    // Output pipes need the read flag too: TAVLIB_PIPE_STDOUT alone is refused before a slot or
    // descriptor is taken, while TAVLIB_PIPE_STDIN alone is accepted.
    if (wants_output && (flags & TAVLIB_PIPE_READ) == 0) return -1;
    int index = -1;
    for (int i = 0; i < MAX_PIPES; ++i) {
        if (g_pipes[i].pid == 0) {
            index = i;
            break;
        }
    }
    if (index < 0) return -1;
    callback_install_sigchld();
    g_pipes[index] = tavlib_pipe{};

    // Every end is close-on-exec; the child gets its own ends as its standard streams only.
    int in[2] = {-1, -1}, out[2] = {-1, -1}, err[2] = {-1, -1};
    bool ok = true;
    // After a first failure the short circuit skips the remaining pipe2 calls; their ends stay -1,
    // which close_all passes over.
    if (flags & TAVLIB_PIPE_STDIN) ok = ok && ::pipe2(in, O_CLOEXEC) == 0;
    if (flags & TAVLIB_PIPE_STDOUT) ok = ok && ::pipe2(out, O_CLOEXEC) == 0;
    if (flags & TAVLIB_PIPE_STDERR) ok = ok && ::pipe2(err, O_CLOEXEC) == 0;
    const auto close_all = [&] {
        for (int* p : {in, out, err}) {
            close_fd(p[0]);
            close_fd(p[1]);
        }
    };
    if (!ok) {
        close_all();
        return -1;
    }
    int child_err = err[1];
    // Without its own pipe, standard error joins the standard output pipe unless
    // TAVLIB_PIPE_SEPARATE is set. STDOUT alone gives child_err = out[1]; STDOUT with SEPARATE
    // leaves -1, so the stream is inherited.
    if (child_err < 0 && out[1] >= 0 && (flags & TAVLIB_PIPE_SEPARATE) == 0) child_err = out[1];
    pid_t pid = -1;
    const std::string what = args_form ? command_text(program, args) : (program != nullptr ? program : "");
    if (program != nullptr && *program != '\0') {
        if (args_form) {
            const std::vector<const char*> argv = argv_of(program, args);
            pid = hostproc_spawn_argv(argv.data(), in[0], out[1], child_err);
        } else {
            pid = hostproc_spawn(program, in[0], out[1], child_err);
        }
    } else {
        errno = EINVAL;
    }
    if (pid < 0) {
        const int saved = errno;
        close_all();
        errno = saved;
        tavlib_cannot_execute(builtin, what.c_str());
        return -1;
    }
    // The engine must drop the child's ends. Holding out[1] or err[1] would keep reads from ever
    // reaching end of file, and holding in[0] would hide a vanished reader from the writes.
    close_fd(in[0]);
    close_fd(out[1]);
    close_fd(err[1]);
    tavlib_pipe& p = g_pipes[index];
    p.in_fd = in[1];
    p.out_fd = out[0];
    p.err_fd = err[0];
    p.pid = pid;
    p.eof = 0;
    callback_forget_child(static_cast<int>(pid));
    return index;
}

}  // namespace

// ---- start words ----------------------------------------------------------------------------------

int32_t tavlib_start_word(char* const* words) {
    static const struct {
        const char* word;
        int32_t bit;
    } kWords[] = {
        {"inherit", TAVLIB_START_INHERIT}, {"append", TAVLIB_START_APPEND}, {"show", TAVLIB_START_SHOW},
        {"hide", TAVLIB_START_HIDE},       {"daemon", TAVLIB_START_DAEMON},
    };
    int32_t word = 0;
    if (words == nullptr) return 0;
    for (char* const* w = words; *w != nullptr; ++w) {
        for (const auto& k : kWords)
            if (std::strcmp(*w, k.word) == 0) word |= k.bit;
    }
    return word;
}

// Show outranks hide, and inherit is added on top: hide alone gives 0, show with hide 5, no bits
// 5, hide with inherit 0x1000, show with inherit 0x1005.
int tavlib_show_mode(int32_t word) {
    int mode = 5;
    if ((word & TAVLIB_START_SHOW) == 0 && (word & TAVLIB_START_HIDE) != 0) mode = 0;
    if (word & TAVLIB_START_INHERIT) mode |= 0x1000;
    return mode;
}

void tavlib_cannot_execute(const char* builtin, const char* command) {
    // Printing can change errno, so it is saved for the message and restored for callers that look
    // at it afterwards.
    const int saved = errno;
    std::fprintf(stderr, "%s: Cannot execute command '%s': %s\n", builtin, command != nullptr ? command : "",
                 std::strerror(saved));
    std::fflush(stderr);
    errno = saved;
}

// ---- captured runs ----------------------------------------------------------------------------

const char* Tavlib_exec_cmd(const char* command) {
    static const char kRefused[] = "echo $HOME/";
    // The length leaves out the terminating zero, so this is a prefix test: every command
    // beginning with these 11 characters is refused, as is a null command.
    if (command == nullptr || std::strncmp(command, kRefused, sizeof kRefused - 1) == 0) {
        errno = EINVAL;
        tavlib_cannot_execute("Tavlib_exec_cmd", command);
        return cannot_execute_text(g_cmd_result, "Tavlib_exec_cmd", command);
    }
    if (!capture("Tavlib_exec_cmd", command, command, nullptr, g_cmd_result))
        return cannot_execute_text(g_cmd_result, "Tavlib_exec_cmd", command);
    return g_cmd_result.c_str();
}

// Like Tavlib_exec_cmd, but with an argument list instead of a command line. On failure the error
// stream shows the whole command text, the returned message only the program.
const char* Tavlib_exec_sync(const char* program, char** args) {
    const std::string shown = command_text(program, args);
    if (program == nullptr || *program == '\0') {
        errno = EINVAL;
        tavlib_cannot_execute("Tavlib_exec_sync", shown.c_str());
        return cannot_execute_text(g_sync_result, "Tavlib_exec_sync", program);
    }
    const std::vector<const char*> argv = argv_of(program, args);
    if (!capture("Tavlib_exec_sync", shown.c_str(), nullptr, argv.data(), g_sync_result))
        return cannot_execute_text(g_sync_result, "Tavlib_exec_sync", program);
    return g_sync_result.c_str();
}

// Starts nothing: each call pushes an error entry and returns an empty text.
const char* Tavlib_exec_cmd_input(const char* command, const char* input) {
    (void)input;
    estack_push(1, kSrc, __LINE__, 0, kMsgText, "Tavlib_exec_cmd_input: not available on this platform", nullptr);
    (void)command;
    return "";
}

int32_t Tavlib_exec_pipe(const char* first, const char* second) {
    (void)first;
    (void)second;
    estack_push(1, kSrc, __LINE__, 0, kMsgText, "Tavlib_exec_pipe: not available on this platform", nullptr);
    return -1;
}

// ---- pipes ------------------------------------------------------------------------------------

int32_t Tavlib_open_pipe(const char* command, int32_t flags) {
    return open_pipe_common("Tavlib_open_pipe", command, nullptr, false, flags);
}

int32_t Tavlib_open_pipev(const char* program, char** args, int32_t flags) {
    return open_pipe_common("Tavlib_open_pipe", program, args, true, flags);
}

int32_t Tavlib_pipe_get_pid(int32_t slot) {
    const tavlib_pipe* p = slot_of(slot);
    return p != nullptr ? static_cast<int32_t>(p->pid) : -1;
}

// Writes the text without its terminating zero. A bad slot, a null text or a slot opened without a
// standard input pipe is ignored, and a broken pipe is not reported to the caller.
void Tavlib_put_pipe(const char* text, int32_t slot) {
    const tavlib_pipe* p = slot_of(slot);
    if (p == nullptr || p->in_fd < 0 || text == nullptr) return;
    write_no_sigpipe(p->in_fd, text, std::strlen(text));
}

// One read, not a line or the whole output: it blocks until something arrives and returns what is
// there. The static buffer is overwritten by the next call for any slot.
const char* Tavlib_get_pipe(int32_t slot, int32_t max) {
    static char buf[4096];
    buf[0] = '\0';
    tavlib_pipe* p = slot_of(slot);
    if (p == nullptr || p->eof) return buf;
    // Leaves room for the terminating zero: max 10 reads up to 10 bytes, while 0, negative values
    // and 4096 or more read up to 4095.
    const size_t want = (max <= 0 || max >= 4096) ? 4095 : static_cast<size_t>(max);
    ssize_t n = -1;
    do {
        n = ::read(p->out_fd, buf, want);
    } while (n < 0 && errno == EINTR);
    // Zero bytes means every writer has closed its end. The mark makes later calls return at once,
    // and it is what Tavlib_pipe_eof reports.
    if (n == 0) p->eof = 1;
    if (n <= 0) {
        buf[0] = '\0';
        return buf;
    }
    buf[n] = '\0';
    return buf;
}

// Offers the child's output as a stream handle, or 0 on failure. Stream and slot draw from the
// same pipe, so bytes taken by one, including those the stream has buffered, are gone for the
// other.
int32_t Tavlib_pipe_out_stream(int32_t slot, const char* mode) {
    const tavlib_pipe* p = slot_of(slot);
    if (p == nullptr || p->out_fd < 0) return 0;
    // Its own descriptor: closing the stream and closing the pipe each close only their own.
    const int fd = ::fcntl(p->out_fd, F_DUPFD_CLOEXEC, 0);
    if (fd < 0) return 0;
    // Only a 'b' in the mode matters; the stream is opened for reading whatever else is asked.
    FILE* fp = ::fdopen(fd, mode != nullptr && std::strchr(mode, 'b') != nullptr ? "rb" : "r");
    if (fp == nullptr) {
        ::close(fd);
        return 0;
    }
    const int32_t h = tavio_stream_add(fp);
    // No handle was given out, so the stream is closed here; that closes the duplicate and leaves
    // the slot's descriptor open.
    if (h == 0) std::fclose(fp);
    return h;
}

int32_t Tavlib_pipe_eof(int32_t slot) {
    const tavlib_pipe* p = slot_of(slot);
    return p != nullptr ? p->eof : -1;
}

// Does not wait for the child. Closing in_fd lets it see end of input, and the slot is free at
// once, so its number must not be used again.
void Tavlib_close_pipe(int32_t slot) {
    tavlib_pipe* p = slot_of(slot);
    if (p == nullptr) return;
    close_fd(p->in_fd);
    close_fd(p->out_fd);
    close_fd(p->err_fd);
    *p = tavlib_pipe{};
    // A child that has ended is reaped now (no zombie); one still running is reaped when it ends.
    hostchild_reap();
}

// ---- runs and starts ----------------------------------------------------------------------------

int32_t Tavlib_exec_system(const char* command) { return system_run(command); }

int32_t Tavlib_exec_system_hide(const char* command) { return system_run(command); }

// Differs from Tavlib_exec_system in the wait: the event loop keeps turning while the command
// runs.
int32_t Tavlib_exec_system2(const char* command) {
    callback_install_sigchld();
    const pid_t pid = command != nullptr ? hostproc_spawn(command, -1, -1, -1) : -1;
    if (pid < 0) {
        if (command == nullptr) errno = EINVAL;
        tavlib_cannot_execute("Tavlib_exec_system2", command);
        return -1;
    }
    return wait_serving(pid);
}

int32_t Tavlib_exec_async(const char* program, char** args, const char* out_file, const char* err_file) {
    return async_with_word(program, args, out_file, err_file, TAVLIB_START_SHOW);
}

int32_t Tavlib_exec_async_daemon(const char* program, char** args, const char* out_file, const char* err_file) {
    return async_with_word(program, args, out_file, err_file, TAVLIB_START_DAEMON | TAVLIB_START_SHOW);
}

int32_t Tavlib_exec_async_append(const char* program, char** args, const char* out_file, const char* err_file) {
    return async_with_word(program, args, out_file, err_file, TAVLIB_START_SHOW | TAVLIB_START_APPEND);
}

int32_t Tavlib_exec_async_hide(const char* program, char** args, const char* out_file, const char* err_file) {
    return async_with_word(program, args, out_file, err_file, TAVLIB_START_HIDE);
}

int32_t Tavlib_exec_async_ex(const char* program, char** args, const char* out_file, const char* err_file,
                             char** words) {
    return async_with_word(program, args, out_file, err_file, tavlib_start_word(words));
}

// Takes a whole command line, which goes to hostproc_spawn unsplit, instead of a program and
// argument list.
int32_t Tavlib_exec_async_str(const char* command, const char* out_file, const char* err_file) {
    return start_async("Tavlib_exec_async", command, nullptr, false, out_file, err_file, TAVLIB_START_SHOW);
}

int32_t Tavlib_exec_serial(const char* program, char** args, const char* out_file, const char* err_file) {
    return serial_with_word(program, args, out_file, err_file, TAVLIB_START_SHOW);
}

int32_t Tavlib_exec_serial_append(const char* program, char** args, const char* out_file, const char* err_file) {
    return serial_with_word(program, args, out_file, err_file, TAVLIB_START_SHOW | TAVLIB_START_APPEND);
}

// ---- notifications ------------------------------------------------------------------------------

void Tavlib_signal_notify(int32_t sig, const char* module, const char* function) {
    // Two steps: the caller's number is mapped to a platform signal and that to the host's number;
    // a negative result means there is no counterpart and nothing is registered.
    const int host = hostsig_of_platform(unix_signal_map(sig));
    // The child-end signal has its own notification; a fault signal's handler would return into
    // the faulting instruction again and again.
    if (host < 0 || host == SIGCHLD || host == SIGSEGV || host == SIGILL || host == SIGFPE) return;
    callback_register_signal(host, module != nullptr ? module : "", function != nullptr ? function : "");
}

void Tavlib_process_notify(int32_t pid, const char* module, const char* function) {
    callback_register_process(pid, module != nullptr ? module : "", function != nullptr ? function : "");
}

namespace testhooks {
// Closes the descriptors of all slots and frees them without waiting for or ending the children.
void tavlib_proc_reset() {
    for (tavlib_pipe& p : g_pipes) {
        close_fd(p.in_fd);
        close_fd(p.out_fd);
        close_fd(p.err_fd);
        p = tavlib_pipe{};
    }
    g_last_show = -1;
    g_last_append = -1;
}
int tavlib_last_show_mode() { return g_last_show; }
int tavlib_last_append() { return g_last_append; }
}  // namespace testhooks
