// Input and output builtins (see tavio.h).
#include "builtins/tavio.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <map>
#include <new>
#include <string>
#include <vector>

#include <unistd.h>

#include "host/hostcon.h"
#include "platform/filesys.h"
#include "platform/path.h"
#include "platform/pathfs.h"
#include "rfc/rfcwait.h"
#include "runtime/mtx.h"
#include "runtime/value/bnry.h"
#include "tav/ccall.h"

namespace {

// Resolves small integer handles to C streams and runs reads, writes, line input, logging and byte
// sums on them. A builtin passes its handle to tavio_stream, which knows the three standard
// streams and the table filled by tavio_stream_add. Tavio_fread and Tavio_fgets on standard input,
// and line input from a pipe, share one pending buffer, so bytes left over by one read go to the
// next. Results sit in reused buffers or in one reused context, so a later call of the same kind
// replaces them. Tavio_print and Tavio_log_message may be diverted to the personal log.
const char kSrc[] = "src/builtins/tavio";

// ---- handles ----------------------------------------------------------------------------------

std::map<int32_t, FILE*> g_streams;
// Runs ahead instead of going back to closed numbers: open, close and open again gives 4 and then
// 5, so a stale handle does not soon name another file.
int32_t g_next_handle = 4;

FILE* standard_stream(int32_t handle) {
    switch (handle) {
        case TAVIO_STDIN: return stdin;
        case TAVIO_STDOUT: return stdout;
        case TAVIO_STDERR: return stderr;
        default: return nullptr;
    }
}

// ---- results ------------------------------------------------------------------------------------

std::string g_read;      // Tavio_fread, Tavio_fgets
std::string g_whole;     // whole-file reads
MTXID g_bin_mtx = MTXID_BAD;

// The context of binary results, emptied for each new result; MTXID_BAD when none can be had.
MTXID bin_mtx() {
    // Clearing ends the life of the previous binary result, so at most one is valid at a time.
    if (g_bin_mtx != MTXID_BAD) {
        mtx_clear(g_bin_mtx);
    } else {
        g_bin_mtx = mtx_open(kSrc, __LINE__);
    }
    return g_bin_mtx;
}

// bnry_create takes an int length, so a longer block is refused before the cast could turn it
// negative. The context is emptied before that test: even a refused result ends the previous one.
const bnry* make_binary(const void* bytes, size_t length) {
    const MTXID m = bin_mtx();
    if (m == MTXID_BAD || length > static_cast<size_t>(INT32_MAX)) return nullptr;
    return bnry_create(m, bytes, static_cast<int>(length));
}

// ---- personal log -----------------------------------------------------------------------------

std::string g_log_name;  // empty: no personal log
// Not in g_streams, so no handle names it and Tavio_fclose cannot close it;
// Tavio_set_personal_logfile does.
FILE* g_log = nullptr;   // opened on first use

// ---- standard input -------------------------------------------------------------------------------
// Bytes read from descriptor 0 beyond what a read returned stay here for the next read of the
// standard-input handle, so line input and the stream builtins see one sequence of bytes.

std::string g_stdin_pending;
// Set by Tavio_interrupt_fgetsnb and tested before each round of the waiting loops. line_input
// clears it on entry, so a request made while nothing waits does not end the next input.
volatile int g_interrupt = 0;
int g_echo_off = 0;

// Reads one chunk into the pending bytes: its size, 0 at the end, -1 on an error.
long stdin_fill() {
    char buf[4096];
    const long n = hostcon_stdin_read(buf, sizeof buf);
    // Appending behind what is already pending keeps the input in order; a result of 0 or less
    // leaves the buffer as it was.
    if (n > 0) g_stdin_pending.append(buf, static_cast<size_t>(n));
    return n;
}

// Takes up to `max` pending bytes, ending after the first line break when `line` is set.
std::string stdin_take(size_t max, bool line) {
    // With "ab\ncd" pending, a line take of up to 10 gives "ab\n" and leaves "cd". With a max of 2
    // it gives "ab", and the line break opens the next take.
    size_t n = std::min(max, g_stdin_pending.size());
    if (line) {
        const size_t lf = g_stdin_pending.find('\n');
        if (lf != std::string::npos && lf + 1 < n) n = lf + 1;
    }
    std::string out = g_stdin_pending.substr(0, n);
    g_stdin_pending.erase(0, n);
    return out;
}

// A full max of bytes without a line break is ready too, so a long line goes out in pieces. The
// break must lie below index max for the line to fit with it: with max 4, "abc\n" has its break at
// 3.
bool pending_line_ready(size_t max) {
    const size_t lf = g_stdin_pending.find('\n');
    return (lf != std::string::npos && lf < max) || g_stdin_pending.size() >= max;
}

// Blocking reads of the standard-input handle.
std::string stdin_read_line(size_t max) {
    while (!pending_line_ready(max)) {
        if (stdin_fill() <= 0) break;
    }
    return stdin_take(max, true);
}

// Blocks until n bytes are there; fewer come back only after the end of input or an error.
std::string stdin_read_bytes(size_t n) {
    while (g_stdin_pending.size() < n) {
        if (stdin_fill() <= 0) break;
    }
    return stdin_take(n, false);
}

void echo(const char* text) {
    // The flush below is needed because terminal output may be held until a line break, and single
    // keys would then show late.
    if (g_echo_off) return;
    std::fputs(text, stdout);
    std::fflush(stdout);
}

void rfc_poll() { rfc_wait(nullptr, 0, -1); }

// Line input from a console: keys without echo, edited here. The typed line and a line break, or
// the empty text (interrupted, Ctrl-D, end of input).
std::string console_line() {
    std::string line;
    bool complete = false;
    // The result decides whether hostcon_keys_end is due. The loop is left by break or by its
    // condition, not by return, so that line is always reached.
    const bool keys = hostcon_keys_begin() != 0;
    while (!g_interrupt) {
        // The wait has a limit, so with no key pressed the loop still comes round to rfc_poll and
        // the interrupt test.
        const int ready = hostcon_stdin_wait(10);
        if (ready < 0) break;
        if (ready > 0) {
            char c = 0;
            if (hostcon_stdin_read(&c, 1) != 1) break;  // end of input
            if (c == 4) {
                echo("\n");
                break;
            }
            if (c == '\r' || c == '\n') {
                complete = true;
            } else if (c == 8 || c == 127) {
                // On an empty line the key is swallowed, so the echo cannot rub out what stood
                // before the input. The echoed text steps back, blanks the character and steps
                // back again.
                if (!line.empty()) {
                    echo("\b \b");
                    line.pop_back();
                }
            } else {
                const char key[2] = {c, '\0'};
                echo(key);
                line += c;
                // A line completes itself at 1022 bytes; with the break added at the end it has at
                // most 1023, the same as TAVIO_LINE_MAX.
                if (line.size() >= static_cast<size_t>(TAVIO_KEYS_MAX)) complete = true;
            }
        }
        if (complete) break;
        rfc_poll();
    }
    if (keys) hostcon_keys_end();
    // An unfinished line is dropped whole: "abc" followed by an interrupt gives the empty text,
    // while a bare Enter gives "\n".
    if (!complete) return std::string();
    echo("\n");
    return line + "\n";
}

// Line input from a pipe or a file: one line with its line break, the last line of the input
// without one, or the empty text (interrupted, end of input).
std::string stream_line() {
    std::string line;
    while (!g_interrupt) {
        // Tested before waiting, because one fill may have brought several lines: the chunk
        // "a\nb\n" serves two calls, and the second needs no new input.
        if (pending_line_ready(TAVIO_LINE_MAX)) return stdin_take(TAVIO_LINE_MAX, true);
        const int ready = hostcon_stdin_wait(10);
        if (ready > 0) {
            const long n = stdin_fill();
            // The unfinished last line goes out here; with nothing pending, this is the empty text
            // that marks the end of input.
            if (n == 0) return stdin_take(TAVIO_LINE_MAX, true);
            if (n < 0) {
                std::fprintf(stderr, "read error: %s\n", std::strerror(errno));
                return stdin_take(TAVIO_LINE_MAX, true);
            }
            if (pending_line_ready(TAVIO_LINE_MAX)) return stdin_take(TAVIO_LINE_MAX, true);
        } else if (ready < 0) {
            return std::string();
        }
        rfc_poll();
    }
    return std::string();
}

// A buffer each for Tavio_fgetsnb and Tavio_fgetpassword, so their results overwrite neither one
// another nor the text in g_read.
std::string g_line_nb;
std::string g_line_pw;

const char* line_input(int32_t stream, std::string& out) {
    out.clear();
    // Only standard input has a waiting line input; any other stream gives the empty text.
    if (stream != TAVIO_STDIN) return out.c_str();
    // Cleared before the first poll, not after it, so an interrupt raised during that poll counts
    // and the input is not started.
    g_interrupt = 0;
    const bool console = hostcon_stdin_is_console() != 0;
    rfc_poll();
    if (!g_interrupt) out = console ? console_line() : stream_line();
    // An interrupt that arrives just as the line completes still wins.
    if (g_interrupt) out.clear();
    return out.c_str();
}

int write_all(FILE* fp, const void* data, size_t n) {
    if (fp == nullptr) return 0;
    // Zero bytes count as written: an empty text gives 1 on an open stream, but 0 on an unknown
    // handle because of the null test above.
    if (n == 0) return 1;
    return std::fwrite(data, 1, n, fp) == n ? 1 : 0;
}

int write_file(const char* name, const char* mode, const void* data, size_t n) {
    if (name == nullptr) return 0;
    FILE* fp = FileSys_fopen(name, mode);
    if (fp == nullptr) return 0;
    const int ok = write_all(fp, data, n);
    // fclose stands first in the test so that the file is closed even after a failed write. Its
    // result counts because buffered bytes may reach the disk only now, and a full disk shows
    // here.
    return (std::fclose(fp) == 0 && ok) ? 1 : 0;
}

int g_stdout_mode = 0x4000;  // text; binary is 0x8000

}  // namespace

// ---- handles ----------------------------------------------------------------------------------

FILE* tavio_stream(int32_t handle) {
    // Standard handles are answered before the table is searched, so g_streams holds no entries
    // for them and tavio_open_streams does not count them.
    if (FILE* s = standard_stream(handle)) return s;
    const auto it = g_streams.find(handle);
    if (it == g_streams.end()) {
        errno = EBADF;
        return nullptr;
    }
    return it->second;
}

int32_t tavio_stream_add(FILE* stream) {
    if (stream == nullptr) return 0;
    // The next number not in use; after INT32_MAX the numbers start again at 4.
    for (int32_t tries = 0; tries < 1 << 20; ++tries) {
        const int32_t h = g_next_handle;
        // Stepping before the test lets the next round skip a number found in use. Adding one to
        // INT32_MAX would overflow, hence the restart.
        g_next_handle = g_next_handle == INT32_MAX ? 4 : g_next_handle + 1;
        if (g_streams.count(h) == 0) {
            g_streams[h] = stream;
            return h;
        }
    }
    // Reached after 1048576 numbers in a row were in use. The stream is still open, and
    // Tavio_fopen closes it itself.
    errno = EMFILE;
    return 0;
}

// ---- streams ----------------------------------------------------------------------------------

void Tavio_print(const char* text) {
    FILE* out = tavio_log_stream(stdout);
    // A null text prints nothing but still flushes what is buffered.
    if (text != nullptr) std::fputs(text, out);
    std::fflush(out);
}

int32_t Tavio_fopen(const char* name, const char* mode) {
    if (name == nullptr || mode == nullptr) return 0;
    FILE* fp = FileSys_fopen(name, mode);
    if (fp == nullptr) return 0;
    const int32_t h = tavio_stream_add(fp);
    if (h == 0) std::fclose(fp);
    return h;
}

const char* Tavio_fread(int32_t stream, int32_t n) {
    g_read.clear();
    FILE* fp = tavio_stream(stream);
    // An unknown handle and an n below 1 give the empty text, just as the end of the file does;
    // running out of memory gives null instead.
    if (fp == nullptr || n <= 0) return g_read.c_str();
    try {
        if (stream == TAVIO_STDIN) {
            g_read = stdin_read_bytes(static_cast<size_t>(n));
        } else {
            // Grown by what arrives, not by what is asked: a large n on a small file costs nothing.
            char chunk[65536];
            size_t want = static_cast<size_t>(n);
            while (want > 0) {
                // For n = 100000 on a large file the rounds ask for 65536 and then 34464 bytes.
                const size_t got = std::fread(chunk, 1, std::min(want, sizeof chunk), fp);
                g_read.append(chunk, got);
                want -= got;
                if (got == 0) break;
            }
        }
    } catch (const std::bad_alloc&) {
        g_read.clear();
        return nullptr;
    }
    return g_read.c_str();
}

const bnry* Tavio_fread_bin(int32_t stream, int32_t n) {
    FILE* fp = tavio_stream(stream);
    // Collecting in a local string leaves g_read alone. An unknown handle is answered with an
    // empty binary, while null means no memory or no context.
    if (fp == nullptr || n < 1) return make_binary("", 0);
    std::string bytes;
    try {
        if (stream == TAVIO_STDIN) {
            bytes = stdin_read_bytes(static_cast<size_t>(n));
        } else {
            char chunk[65536];
            size_t want = static_cast<size_t>(n);
            while (want > 0) {
                const size_t got = std::fread(chunk, 1, std::min(want, sizeof chunk), fp);
                bytes.append(chunk, got);
                want -= got;
                if (got == 0) break;
            }
        }
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
    return make_binary(bytes.data(), bytes.size());
}

int32_t Tavio_set_NTFS_modtime(const char* path, int32_t flags, int32_t time) {
    (void)flags;  // the Windows call's attribute word: nothing to hand it to here
    if (path == nullptr) return 0;
    return Path_SetTime(path, time, time) ? 1 : 0;
}

// Acts on console_line through echo, including the line break after the typed line, and stays in
// force until the next call changes it.
void Tavio_echo_off(int32_t flag) { g_echo_off = flag != 0 ? 1 : 0; }

const char* Tavio_fgets(int32_t stream) {
    g_read.clear();
    FILE* fp = tavio_stream(stream);
    if (fp == nullptr) return g_read.c_str();
    if (stream == TAVIO_STDIN) {
        g_read = stdin_read_line(TAVIO_FGETS_MAX);
        return g_read.c_str();
    }
    // One byte above the limit, because std::fgets reserves a place for the terminator: 1999 bytes
    // hold 1998 characters.
    char buf[TAVIO_FGETS_MAX + 1];
    if (std::fgets(buf, sizeof buf, fp) != nullptr) g_read = buf;
    return g_read.c_str();
}

const char* Tavio_fgetsnb(int32_t stream) { return line_input(stream, g_line_nb); }

// Works as Tavio_fgetsnb does, with its own buffer; keys are shown unless Tavio_echo_off was
// called before.
const char* Tavio_fgetpassword(int32_t stream) { return line_input(stream, g_line_pw); }

void Tavio_interrupt_fgetsnb() { g_interrupt = 1; }

int32_t Tavio_fwrite(int32_t stream, const char* text) {
    if (text == nullptr) return 0;
    // The length ends at the first zero byte; data that holds zeros goes through Tavio_fwrite_bin.
    return write_all(tavio_stream(stream), text, std::strlen(text));
}

int32_t Tavio_fputs(int32_t stream, const char* text) { return Tavio_fwrite(stream, text); }

int32_t Tavio_fwrite_bin(int32_t stream, bnry* data) {
    if (data == nullptr) return 0;
    return write_all(tavio_stream(stream), bnry_data(data), static_cast<size_t>(bnry_length(data)));
}

int32_t Tavio_fclose(int32_t stream) {
    // The engine's own standard streams stay open: closing their handle only flushes.
    if (FILE* s = standard_stream(stream)) return std::fflush(s);
    const auto it = g_streams.find(stream);
    if (it == g_streams.end()) {
        errno = EBADF;
        return EOF;
    }
    FILE* fp = it->second;
    // Removed before the close, so the handle is gone even when fclose fails: the stream may not
    // be used after fclose whatever its result.
    g_streams.erase(it);
    return std::fclose(fp);
}

int32_t Tavio_flush(int32_t stream) {
    FILE* fp = tavio_stream(stream);
    return fp != nullptr ? std::fflush(fp) : EOF;
}

int32_t Tavio_stdin() { return TAVIO_STDIN; }
int32_t Tavio_stdout() { return TAVIO_STDOUT; }
int32_t Tavio_stderr() { return TAVIO_STDERR; }

// ---- whole files ------------------------------------------------------------------------------

int tavio_read_whole_fd(int fd, const char* name, const char** text, int64_t* length) {
    g_whole.clear();
    *text = g_whole.c_str();
    *length = 0;
    // The size comes from seeking to the end, so a pipe, which cannot seek, gives 0.
    const off_t size = ::lseek(fd, 0, SEEK_END);
    if (size < 0 || ::lseek(fd, 0, SEEK_SET) != 0) return 0;
    if (size >= TAVIO_READ_FILE_LIMIT) {
        std::fprintf(stderr, "File '%s' is too big (%lld) to be read into memory\n", name != nullptr ? name : "",
                     static_cast<long long>(size));
        return 0;
    }
    try {
        g_whole.reserve(static_cast<size_t>(size) + 1);
        char chunk[65536];
        // No more than the size found: a file that grows meanwhile stays within the limit.
        size_t want = static_cast<size_t>(size);
        while (want > 0) {
            const ssize_t n = ::read(fd, chunk, std::min(want, sizeof chunk));
            // A signal that breaks into the read is no failure; the same bytes are asked for
            // again.
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            g_whole.append(chunk, static_cast<size_t>(n));
            want -= static_cast<size_t>(n);
        }
    } catch (const std::bad_alloc&) {
        g_whole.clear();
        *text = g_whole.c_str();
        return 0;
    }
    *text = g_whole.c_str();
    *length = static_cast<int64_t>(g_whole.size());
    return 1;
}

int tavio_read_whole(const char* name, const char** text, int64_t* length) {
    g_whole.clear();
    *text = g_whole.c_str();
    *length = 0;
    if (name == nullptr) return 0;
    // Checked by name first, so a file over the limit is refused unopened. tavio_read_whole_fd
    // checks again, as the file may have grown since.
    const int64_t size = f64_filesize(name);
    if (size < 0) return 0;
    if (size >= TAVIO_READ_FILE_LIMIT) {
        std::fprintf(stderr, "File '%s' is too big (%lld) to be read into memory\n", name,
                     static_cast<long long>(size));
        return 0;
    }
    FILE* fp = FileSys_fopen(name, "rb");
    if (fp == nullptr) return 0;
    // Nothing has been read through fp, so its buffer holds no bytes the descriptor would miss.
    // The fclose below closes both.
    const int ok = tavio_read_whole_fd(::fileno(fp), name, text, length);
    std::fclose(fp);
    return ok;
}

const char* Tavio_read_file(const char* name) {
    const char* text = nullptr;
    int64_t length = 0;
    // The result can be ignored because text points to an empty buffer after a failure; a missing
    // and an empty file look alike here.
    tavio_read_whole(name, &text, &length);
    return text;
}

const bnry* Tavio_read_file_bin(const char* name) {
    const char* bytes = nullptr;
    int64_t length = 0;
    if (!tavio_read_whole(name, &bytes, &length)) return make_binary("", 0);
    return make_binary(bytes, static_cast<size_t>(length));
}

int32_t Tavio_write_file(const char* name, const char* text) {
    if (text == nullptr) return 0;
    return write_file(name, "w", text, std::strlen(text));
}

int32_t Tavio_write_file_bin(const char* name, bnry* data) {
    if (data == nullptr) return 0;
    return write_file(name, "wb", bnry_data(data), static_cast<size_t>(bnry_length(data)));
}

// ---- values -----------------------------------------------------------------------------------

void Tavio_dump_data(dval* value, int32_t stream) {
    FILE* fp = tavio_stream(stream);
    if (fp == nullptr || value == nullptr) return;
    // A failed dump asks for an abort through the same flag that Tavlib_trace_abort sets.
    if (!dval_dump_deep(value, 0, fp)) ccall_abort_requested = 1;
}

int32_t Tavio_data_size(dval* value) { return value != nullptr ? dval_payload_size(value) : 0; }

// ---- log --------------------------------------------------------------------------------------

FILE* tavio_log_stream(FILE* stream) {
    if (g_log_name.empty() || (stream != stdout && stream != stderr)) return stream;
    // A failed opening leaves g_log null, so this output goes to the given stream and the next
    // call tries again.
    if (g_log == nullptr) g_log = FileSys_fopen(g_log_name.c_str(), "a");
    return g_log != nullptr ? g_log : stream;
}

const char* tavio_timestamp(int local) {
    static char buf[64];
    const time_t now = std::time(nullptr);
    struct tm tm {};
    buf[0] = '\0';
    if ((local ? localtime_r(&now, &tm) : gmtime_r(&now, &tm)) == nullptr) return buf;
    std::strftime(buf, sizeof buf, local ? "%m/%d/%Y %H:%M:%S " : "%m/%d/%Y %H:%M:%S GMT ", &tm);
    return buf;
}

void Tavio_log_message(int32_t stream, const char* text) {
    FILE* given = tavio_stream(stream);
    if (given == nullptr) return;
    FILE* fp = tavio_log_stream(given);
    if (text != nullptr && *text != '\0') {
        // A changed pointer means the text goes to the personal log, which gets universal time;
        // streams written directly get local time.
        const int local = fp == given ? 1 : 0;
        bool at_line_start = true;
        for (const char* p = text; *p != '\0'; ++p) {
            // "a\nb\n" gets two stamps, as the loop ends before a third is due. Each call starts
            // at a line start, so a line built by two calls carries two stamps.
            if (at_line_start) std::fputs(tavio_timestamp(local), fp);
            std::fputc(*p, fp);
            at_line_start = *p == '\n';
        }
    }
    std::fflush(fp);
}

void Tavio_set_personal_logfile(const char* name) {
    // Closing makes the new name take effect, since tavio_log_stream opens a file only while g_log
    // is null.
    if (g_log != nullptr) {
        std::fclose(g_log);
        g_log = nullptr;
    }
    g_log_name = name != nullptr ? name : "";
}

const char* tavio_mapfilename(const char* name) {
    static std::string mapped;
    const char* expanded = name != nullptr ? Path_Expand(name) : nullptr;
    mapped = expanded != nullptr ? expanded : "";
    return mapped.c_str();
}

// ---- byte algorithms --------------------------------------------------------------------------

int32_t Tavio_checksum(const char* name) {
    if (name == nullptr) return 0;
    FILE* fp = FileSys_fopen(name, "rb");
    if (fp == nullptr) return 0;
    unsigned char sum = 0;
    unsigned char buf[4095];
    size_t n = 0;
    while ((n = std::fread(buf, 1, sizeof buf, fp)) > 0) {
        // The sum wraps at 256: bytes 200 and 100 make 300, kept as 44.
        for (size_t i = 0; i < n; ++i) sum = static_cast<unsigned char>(sum + buf[i]);
    }
    std::fclose(fp);
    return sum;
}

int32_t Tavio_set_stdout_bin() {
    // Standard output has no text mode here; the previous mode word is all there is to keep.
    const int32_t previous = g_stdout_mode;
    // The first call therefore gives 0x4000 and later ones 0x8000.
    g_stdout_mode = 0x8000;
    return previous;
}

int32_t Tavio_scan_bnry(bnry* data, bnry* set, int32_t count) {
    if (data == nullptr || set == nullptr) return 0;
    const unsigned char* d = bnry_data(data);
    const unsigned char* s = bnry_data(set);
    const int dn = bnry_length(data);
    const int sn = bnry_length(set);
    // member tells whether a byte stands in the set, hits how often.
    bool member[256] = {};
    int hits[256] = {};
    for (int j = 0; j < sn; ++j) {
        member[s[j]] = true;
        ++hits[s[j]];
    }
    uint32_t found = 0;
    for (int i = 0; i < dn; ++i) {
        if (!member[d[i]]) continue;
        // A count of 0 asks only whether there is a match and stops at the first. Otherwise data
        // "abca" with set "aab" gives 2 + 1 + 0 + 2 = 5.
        if (count == 0) return 1;
        // Every equal pair counts: a byte that stands twice in the set counts twice.
        found += static_cast<uint32_t>(hits[d[i]]);
    }
    return static_cast<int32_t>(found);
}

int32_t Tavio_fileName_hash(const char* text) {
    if (text == nullptr) return 0;
    uint32_t h = 0;
    for (const char* p = text; *p != '\0'; ++p) {
        // Bytes from 0x80 up count as negative whatever the sign of plain char, so the hash does
        // not depend on the platform's choice.
        const int32_t ch = static_cast<signed char>(*p);
        h = (h << 4) + static_cast<uint32_t>(ch);
        // The top four bits are folded into bits 4 to 7 and then cleared, so h stays below 2^28
        // and the result is not negative. "ab" gives 0x61, then 0x610 + 0x62 = 0x672.
        const uint32_t g = h & 0xF0000000u;
        if (g != 0) h ^= g >> 24;
        h &= ~g;
    }
    return static_cast<int32_t>(h);
}

namespace testhooks {
// The standard streams are not in the table and stay open; the result buffers and the binary
// context also stay as they are.
void tavio_reset() {
    for (auto& [h, fp] : g_streams) std::fclose(fp);
    g_streams.clear();
    g_next_handle = 4;
    Tavio_set_personal_logfile(nullptr);
    g_stdin_pending.clear();
    g_interrupt = 0;
    g_echo_off = 0;
    g_stdout_mode = 0x4000;
}
int tavio_open_streams() { return static_cast<int>(g_streams.size()); }
}  // namespace testhooks
