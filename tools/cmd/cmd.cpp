// cmd: the engine's command interpreter, for the command lines it runs as "cmd /c <line>".
//
// It understands what those lines use: stages joined by "|", redirections "<", ">", "1>" and "2>"
// (file names in Windows form, "nul" included), programs named in Windows form, and the commands
// "echo", "exit" and "type". The text after "/c" follows the usual rule for a quoted line: when it
// begins with a double quote, that quote and the last one are removed, unless the line is exactly
// one quoted program name holding a blank. The exit status is the last stage's.
//
//   cmd /c <line>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>
#include <vector>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "host/hostpath.h"
#include "host/hostproc.h"

namespace {

// Runs one command line and ends with its last stage's status. main rebuilds the line and takes
// off the outer quotes; run_line splits it into stages and parses them all before it starts one,
// so a syntax error opens no file. Stages start from left to right, each handing the read end of
// its pipe to the next, and are waited for only when all have been started. Built-in commands run
// in a forked child, other commands through hostproc_spawn.
const char kNotFound[] = "The system cannot find the file specified.\n";
const char kSyntax[] = "The syntax of the command is incorrect.\n";

bool blank(char c) { return c == ' ' || c == '\t'; }

std::string trim(const std::string& s) {
    size_t a = 0, b = s.size();
    while (a < b && blank(s[a])) ++a;
    while (b > a && blank(s[b - 1])) --b;
    return s.substr(a, b - a);
}

// The quoted-line rule of "/c".
std::string strip_outer_quotes(const std::string& text) {
    if (text.empty() || text[0] != '"') return text;
    size_t last = text.rfind('"');
    // The text's only quote is its first character: there is no closing one to remove.
    if (last == 0) return text.substr(1);
    size_t quotes = 0;
    for (char c : text) quotes += c == '"';
    std::string inner = text.substr(1, last - 1);
    // A line such as "C:\my tools\x.exe" -v keeps its quotes when the quoted part is found as a
    // program; without them the blank would cut the name in two.
    if (quotes == 2 && inner.find_first_of("&<>()@^|") == std::string::npos &&
        inner.find_first_of(" \t") != std::string::npos) {
        std::string program;
        if (hostproc_find_program(inner.c_str(), program) == 0) return text;
    }
    // Text after the last quote stays: ""a b" "c d"" becomes "a b" "c d".
    return text.substr(1, last - 1) + text.substr(last + 1);
}

// Splits at "|" outside double quotes.
std::vector<std::string> split_stages(const std::string& line) {
    std::vector<std::string> out;
    std::string cur;
    bool quoted = false;
    for (char c : line) {
        if (c == '"') quoted = !quoted;
        if (c == '|' && !quoted) {
            out.push_back(cur);
            cur.clear();
        } else {
            cur += c;
        }
    }
    // Pushed even when empty, so there is at least one stage, and a line ending in "|" gets an
    // empty last one, which run_line refuses.
    out.push_back(cur);
    return out;
}

struct Stage {
    std::string command;
    std::string in, out, err;  // redirection targets, empty when none
};

// Takes the redirections out of a stage's text. False on a redirection without a file name.
bool parse_stage(const std::string& text, Stage& st) {
    std::string cmd;
    bool quoted = false;
    size_t i = 0;
    while (i < text.size()) {
        char c = text[i];
        if (c == '"') {
            quoted = !quoted;
            cmd += c;
            ++i;
            continue;
        }
        int target = 0;  // 1 "<", 2 stdout, 3 stderr
        size_t len = 0;
        if (!quoted) {
            // A digit names a stream only at the start of a word: "echo a 2>f" redirects the error
            // stream, while "echo a2>f" writes "a2" to f.
            bool word_start = i == 0 || blank(text[i - 1]);
            if (c == '<') {
                target = 1;
                len = 1;
            } else if (c == '>') {
                target = 2;
                len = 1;
            } else if ((c == '1' || c == '2') && word_start && i + 1 < text.size() && text[i + 1] == '>') {
                target = c == '1' ? 2 : 3;
                len = 2;
            }
        }
        if (!target) {
            cmd += c;
            ++i;
            continue;
        }
        i += len;
        while (i < text.size() && blank(text[i])) ++i;
        std::string name;
        if (i < text.size() && text[i] == '"') {
            size_t close = text.find('"', i + 1);
            // A name without its closing quote runs to the end of the text.
            if (close == std::string::npos) close = text.size();
            name = text.substr(i + 1, close - i - 1);
            i = close < text.size() ? close + 1 : close;
        } else {
            while (i < text.size() && !blank(text[i]) && text[i] != '<' && text[i] != '>') name += text[i++];
        }
        // ">>" ends here as well, since the second ">" stops the name before it has a character.
        // When a stream is redirected twice, the later name replaces the earlier, whose file is
        // never opened.
        if (name.empty()) return false;
        (target == 1 ? st.in : target == 2 ? st.out : st.err) = name;
        // The blank keeps the words on either side apart: a>"f"b leaves "a b".
        cmd += ' ';
    }
    st.command = trim(cmd);
    return true;
}

// The first word of a command and the text after it.
std::string first_word(const std::string& cmd, std::string* rest) {
    size_t i = 0;
    while (i < cmd.size() && !blank(cmd[i])) ++i;
    // Drops just the one blank after the word; callers trim the rest.
    if (rest) *rest = i < cmd.size() ? cmd.substr(i + 1) : "";
    return cmd.substr(0, i);
}

bool is_builtin(const std::string& cmd) {
    std::string w = first_word(cmd, nullptr);
    return !strcasecmp(w.c_str(), "echo") || !strcasecmp(w.c_str(), "exit") || !strcasecmp(w.c_str(), "type");
}

// Runs a built-in command in the current process and gives its exit status.
int run_builtin(const std::string& cmd) {
    std::string rest;
    std::string w = first_word(cmd, &rest);
    if (!strcasecmp(w.c_str(), "echo")) {
        std::string text = trim(rest) + "\n";
        fwrite(text.data(), 1, text.size(), stdout);
        // Needed because the child leaves through _exit, which does not flush stdio.
        fflush(stdout);
        return 0;
    }
    if (!strcasecmp(w.c_str(), "exit")) {
        std::string arg = trim(rest);
        if (!strncasecmp(arg.c_str(), "/b", 2)) arg = trim(arg.substr(2));
        // Keeps the low eight bits, as a process status does: 259 gives 3, -1 gives 255. Text that
        // is no number gives 0.
        return arg.empty() ? 0 : atoi(arg.c_str()) & 0xFF;
    }
    // What is left is "type": run_line asks is_builtin first, so a name added there needs its own
    // branch above.
    std::string name = trim(rest);
    if (name.size() >= 2 && name.front() == '"' && name.back() == '"') name = name.substr(1, name.size() - 2);
    FILE* f = name.empty() ? nullptr : host_fopen(name.c_str(), "rb");
    if (!f) {
        fputs(kNotFound, stderr);
        return 1;
    }
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) fwrite(buf, 1, n, stdout);
    fclose(f);
    fflush(stdout);
    return 0;
}

int open_target(const std::string& name, bool for_write) {
    int fd = for_write ? host_open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666)
                       : host_open(name.c_str(), O_RDONLY);
    if (fd < 0) fputs(kNotFound, stderr);
    return fd;
}

int run_line(const std::string& line) {
    std::vector<std::string> texts = split_stages(line);
    std::vector<Stage> stages(texts.size());
    for (size_t i = 0; i < texts.size(); ++i) {
        // An empty command is allowed only when it is the whole line: ">f" just makes the file,
        // but "a | | b" is an error.
        if (!parse_stage(texts[i], stages[i]) || (stages[i].command.empty() && texts.size() > 1)) {
            fputs(kSyntax, stderr);
            return 1;
        }
    }
    std::vector<pid_t> pids(stages.size(), -1);
    // Starts as failure, so a stage that could not open its files or start its program counts as
    // 1.
    std::vector<int> status(stages.size(), 1);
    int prev_read = -1;
    for (size_t i = 0; i < stages.size(); ++i) {
        const Stage& st = stages[i];
        int pipefd[2] = {-1, -1};
        // Close-on-exec keeps stray copies of the pipe out of the started programs; a write end
        // held open would keep the reader from seeing the end of its input.
        if (i + 1 < stages.size() && pipe2(pipefd, O_CLOEXEC) != 0) {
            perror("cmd: pipe");
            return 1;
        }
        // The pipe ends are the defaults, and a file redirection below takes their place; -1
        // leaves the stream as inherited.
        int in = prev_read, out = pipefd[1], err = -1;
        bool ok = true;
        if (!st.in.empty()) ok = (in = open_target(st.in, false)) >= 0 && ok;
        // Opened only if the input was, so a missing input file does not empty the output file.
        if (ok && !st.out.empty()) ok = (out = open_target(st.out, true)) >= 0;
        if (ok && !st.err.empty()) ok = (err = open_target(st.err, true)) >= 0;
        if (ok && !st.command.empty()) {
            if (is_builtin(st.command)) {
                // Text still buffered at the fork would be written by both processes.
                fflush(nullptr);
                // Forked even when it is the only stage: a "type" of a long file run in this
                // process would block on a full pipe before its reader was started.
                pid_t pid = fork();
                if (pid == 0) {
                    if (in >= 0) dup2(in, 0);
                    if (out >= 0) dup2(out, 1);
                    if (err >= 0) dup2(err, 2);
                    _exit(run_builtin(st.command));
                }
                pids[i] = pid;
            } else {
                pids[i] = hostproc_spawn(st.command.c_str(), in, out, err);
                // The message goes out and the loop carries on, so the other stages still run.
                if (pids[i] < 0) {
                    std::string name = first_word(st.command, nullptr);
                    fprintf(stderr,
                            "'%s' is not recognized as an internal or external command,\n"
                            "operable program or batch file.\n",
                            name.c_str());
                }
            }
        } else if (ok) {
            status[i] = 0;
        }
        // The parent must give up its copies, or a reader would wait forever for the end of its
        // input.
        for (int fd : {in, out, err})
            if (fd >= 0) close(fd);
        // A redirection put a file in the pipe's place, or failed to, so the pipe end was not
        // closed above.
        if (prev_read >= 0 && prev_read != in) close(prev_read);
        if (pipefd[1] >= 0 && pipefd[1] != out) close(pipefd[1]);
        prev_read = pipefd[0];
    }
    if (prev_read >= 0) close(prev_read);
    // Waiting any earlier could hang on a stage whose output nobody reads yet.
    for (size_t i = 0; i < stages.size(); ++i)
        if (pids[i] > 0) status[i] = hostproc_wait(pids[i]);
    int last = status.back();
    return last < 0 ? 1 : last;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2 || strcasecmp(argv[1], "/c") != 0) {
        fputs("usage: cmd /c <command line>\n", stderr);
        return 1;
    }
    std::string line;
    for (int i = 2; i < argc; ++i) {
        if (i > 2) line += ' ';
        line += argv[i];
    }
    // The first trim brings an opening quote to the front, where strip_outer_quotes looks for it;
    // the second removes blanks that stood inside the quotes. An empty line ends with status 0.
    return run_line(trim(strip_outer_quotes(trim(line))));
}
