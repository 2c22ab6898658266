// Process runner (see process.h).

#include "platform/process.h"

#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "host/hostchild.h"
#include "host/hostpath.h"
#include "host/hostproc.h"
#include "host/hostsys.h"
#include "platform/path.h"

namespace {

// process_start returns a pointer into this single string, so a later successful run replaces the
// text that an earlier caller still points at.
std::string& last_output() {
    static std::string text;
    return text;
}

int open_output(const char* name) {
    return host_open(name, O_WRONLY | O_CREAT | O_TRUNC, 0666);
}

// A pipeline that cannot start completely is taken down again: no stage is left behind unreaped.
void stop_and_reap(const std::vector<int>& pids, int* handles) {
    // All stages are signalled before the first wait, so they end side by side instead of one
    // after another.
    for (int pid : pids) kill(pid, SIGTERM);
    for (int pid : pids) hostproc_wait(pid);
    // A terminator in the first slot makes the list read as empty, whatever ids were stored behind
    // it.
    if (handles) handles[0] = -1;
}

}  // namespace

char* process_create_command_v(char* buffer, size_t size, const char* directory, const char* program,
                               const char* const* args) {
    std::string prog = program ? program : "";
    if (directory) {
        const char* joined = Path_AddName(directory, prog.c_str());
        if (!joined) {
            errno = 2;
            return nullptr;
        }
        prog = joined;
    }
    // Built apart and copied at the end: an argument may be the buffer itself.
    std::string line = hostproc_quote(prog.c_str());
    // The extra 1 is the terminator: a quoted program of 5 characters needs a size of at least 6.
    if (!buffer || line.size() + 1 > size) {
        errno = 3;
        return nullptr;
    }
    for (const char* const* a = args; a && *a; ++a) {
        std::string q = hostproc_quote(*a);
        // Counts the separating blank, the quoted argument and the terminator: a line of 5
        // characters plus the argument - needs 5 + 1 + 1 + 1 = 8 bytes.
        if (line.size() + 1 + q.size() + 1 > size) {
            errno = 3;
            return nullptr;
        }
        line += ' ';
        line += q;
    }
    // Reached only when every element fits, so a failed call leaves the caller's buffer as it was.
    memcpy(buffer, line.c_str(), line.size() + 1);
    errno = 0;
    return buffer;
}

char* process_create_command(char* buffer, size_t size, const char* directory, const char* program, ...) {
    std::vector<const char*> args;
    va_list ap;
    va_start(ap, program);
    while (const char* a = va_arg(ap, const char*)) args.push_back(a);
    va_end(ap);
    args.push_back(nullptr);
    return process_create_command_v(buffer, size, directory, program, args.data());
}

char* process_start(const char* command_line) {
    std::string out;
    int status = 0;
    // Only the capture's own result decides between text and null; the exit status is not passed
    // on to the caller.
    if (!command_line || hostproc_capture(command_line, out, &status) != 0) {
        errno = 1;
        return nullptr;
    }
    // Assigned after a successful capture only, so a failed run leaves the previous text in place.
    last_output() = out;
    return last_output().data();
}

int process_wait(const char* const* argv) {
    // A -1 for a stream means no redirection: the child uses the engine's own.
    pid_t pid = hostproc_spawn_argv(argv, -1, -1, -1);
    int status = pid < 0 ? -1 : hostproc_wait(pid);
    if (status < 0) errno = 1;
    return status;
}

int process_wait_any(const char* command_line) {
    pid_t pid = command_line ? hostproc_spawn(command_line, -1, -1, -1) : -1;
    int status = pid < 0 ? -1 : hostproc_wait(pid);
    if (status < 0) errno = 1;
    return status;
}

int process_run_args(const char* command_line, const char* stdout_file, const char* stderr_file) {
    int out = -1, err = -1;
    bool ok = command_line != nullptr;
    // Each step runs only if the one before succeeded. When the error file cannot be opened, the
    // output file has already been created or emptied.
    if (ok && stdout_file) ok = (out = open_output(stdout_file)) >= 0;
    if (ok && stderr_file) ok = (err = open_output(stderr_file)) >= 0;
    pid_t pid = ok ? hostproc_spawn(command_line, -1, out, err) : -1;
    // Our copies are closed whether or not the spawn worked; a started child has its own.
    if (out >= 0) close(out);
    if (err >= 0) close(err);
    int status = pid < 0 ? -1 : hostproc_wait(pid);
    if (status < 0) errno = 1;
    return status;
}

int process_run_pipeline(const char* const* commands, const char* output_file, int* handles) {
    // Set before anything can fail, so an empty command list also leaves a terminated list and
    // returns 1.
    if (handles) handles[0] = -1;
    std::vector<int> started;
    int in = -1;  // the first stage reads our standard input
    for (size_t i = 0; commands && commands[i]; ++i) {
        bool last = commands[i + 1] == nullptr;
        int pipefd[2] = {-1, -1};
        int out;
        if (!last) {
            // Close-on-exec keeps other children from holding stray pipe ends. A stray write end
            // would keep the reading stage from ever seeing end of file.
            if (pipe2(pipefd, O_CLOEXEC) != 0) {
                fprintf(stderr, "ERROR: CreatePipe failed (%d).\n", static_cast<int>(host_win32_error(errno)));
                fflush(stderr);
                if (in >= 0) close(in);
                stop_and_reap(started, handles);
                return 0;
            }
            out = pipefd[1];
        } else {
            // The last stage needs a real file here: a null name takes the same error path as a
            // file that cannot be opened.
            out = output_file ? host_open(output_file, O_RDWR | O_CREAT | O_TRUNC, 0666) : -1;
            if (out < 0) {
                fprintf(stderr, "ERROR: Can not create output file %s.\n", output_file ? output_file : "(null)");
                fflush(stderr);
                if (in >= 0) close(in);
                stop_and_reap(started, handles);
                return 0;
            }
        }
        pid_t pid = hostproc_spawn(commands[i], in, out, -1);
        // The parent drops both ends once the child has them. If it kept the write end, the next
        // stage would wait for input forever.
        if (in >= 0) close(in);
        close(out);
        if (pid < 0) {
            // The read end meant for the next stage has no owner yet; for the last stage it is -1.
            if (pipefd[0] >= 0) close(pipefd[0]);
            stop_and_reap(started, handles);
            return 0;
        }
        // The caller waits for the stages later: their ends stay for it.
        hostchild_keep(pid);
        started.push_back(pid);
        if (handles) {
            // The list stays terminated after each start: two stages give {p1, -1}, then {p1, p2,
            // -1}. The caller's array needs one slot more than there are commands.
            handles[i] = pid;
            handles[i + 1] = -1;
        }
        in = pipefd[0];
    }
    if (in >= 0) close(in);
    return 1;
}

int process_run_stages(const char* const* commands, const char* input_file, int* statuses) {
    std::vector<int> started;
    int in = -1;
    if (input_file && (in = host_open(input_file, O_RDONLY)) < 0) {
        errno = 1;
        return 0;
    }
    for (size_t i = 0; commands && commands[i]; ++i) {
        int pipefd[2] = {-1, -1};
        // The last stage gets no pipe, so pipefd[1] stays -1 and it writes to the engine's
        // standard output.
        if (commands[i + 1] && pipe2(pipefd, O_CLOEXEC) != 0) {
            if (in >= 0) close(in);
            stop_and_reap(started, nullptr);
            errno = 1;
            return 0;
        }
        const pid_t pid = hostproc_spawn(commands[i], in, pipefd[1], -1);
        if (in >= 0) close(in);
        if (pipefd[1] >= 0) close(pipefd[1]);
        in = pipefd[0];
        if (pid < 0) {
            // By now this is the read end of the failed stage's own pipe, or -1 for the last
            // stage.
            if (in >= 0) close(in);
            stop_and_reap(started, nullptr);
            errno = 1;
            return 0;
        }
        // The stage is waited for only after the loop, so its process id has to stay available
        // until then.
        hostchild_keep(pid);
        started.push_back(pid);
    }
    // Matters when there are no commands: the input file is then still open here.
    if (in >= 0) close(in);
    // Waiting starts once all stages run, because a stage that fills its pipe blocks until the
    // next one reads. The array needs one slot per command and is untouched on failure.
    for (size_t i = 0; i < started.size(); ++i) statuses[i] = hostproc_wait(started[i]);
    return 1;
}
