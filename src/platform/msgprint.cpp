// Message printer: formats into a growing buffer and hands the finished text to one replaceable
// output function.
#include "platform/msgprint.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <string>

#include "host/hostpath.h"
#include "platform/env.h"

namespace {

// Counted in characters, so it serves the byte buffer and the wide one alike. It is also the
// smallest size the shrinking loops still try, because the stack buffer already offers that much.
constexpr std::size_t kFirstSize = 1024;
// Wide formatting cannot tell "does not fit" from an encoding error, so growth stops here and the
// text counts as unformattable.
constexpr std::size_t kWideCapBytes = 16u << 20;
constexpr std::size_t kChunk = 1025;

message_output_fn g_output = message_output;
bool g_debug_known = false;
bool g_debug = false;
testhooks::msgprint_alloc_fn g_alloc = nullptr;

void* alloc_bytes(std::size_t n) { return g_alloc != nullptr ? g_alloc(n) : std::malloc(n); }

// Standard streams are byte-oriented here: wide text goes out as UTF-8.
void put_utf8(const wchar_t* w, FILE* f) {
    // The whole text is built first and written as bytes. A wide output call would give stdout or
    // stderr wide orientation, and the fputs calls in message_output would then fail on it.
    std::string s;
    for (; *w != L'\0'; ++w) {
        uint32_t c = static_cast<uint32_t>(*w);
        // Surrogates and values past the Unicode range have no UTF-8 form and become U+FFFD. A
        // negative wchar_t turns into a huge unsigned value here and ends up the same way.
        if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = 0xFFFD;
        if (c < 0x80) {
            s.push_back(static_cast<char>(c));
        } else if (c < 0x800) {
            s.push_back(static_cast<char>(0xC0 | (c >> 6)));
            s.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else if (c < 0x10000) {
            // U+20AC, for example, gives E2 82 AC: 2 from the top four bits, then 0x02 and 0x2C,
            // each marked with 0x80.
            s.push_back(static_cast<char>(0xE0 | (c >> 12)));
            s.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
            s.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else {
            s.push_back(static_cast<char>(0xF0 | (c >> 18)));
            s.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
            s.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
            s.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        }
    }
    std::fwrite(s.data(), 1, s.size(), f);
}

// The remainder folds the wide types onto the narrow ones: 8 % 6 is 2, a warning. Types 0, 1 and 5
// get an empty prefix.
const char* prefix_of(int type) {
    switch (type % 6) {
        case 2: return "WARNING:  ";
        case 3: return "ERROR:  ";
        case 4: return "FATAL ERROR:  ";
        default: return "";
    }
}

// The printer's own complaints take this path too, so a replaced output function receives them as
// separate calls. The text must match the type: wide for 6 to 11, narrow otherwise.
void emit(const void* text, int type) { g_output(text, type); }

// Copies of a va_list for each formatting pass.
struct ArgsCopy {
    va_list ap;
    // A formatting call uses up the list it is given, so a second pass needs a fresh copy; the
    // caller's list stays unread for the next one.
    explicit ArgsCopy(va_list src) { va_copy(ap, src); }
    ~ArgsCopy() { va_end(ap); }
};

// Formats into the stack buffer first and doubles a heap buffer until the result fits. vsnprintf
// returns the full length without the zero, so n == size is still too long: a text of 3000
// characters fails at 1024 and 2048 and fits at 4096.
void print_narrow(int type, const char* format, va_list args) {
    char local[kFirstSize];
    char* buf = local;
    char* heap = nullptr;
    std::size_t size = kFirstSize;
    int n;
    {
        ArgsCopy a(args);
        n = std::vsnprintf(buf, size, format, a.ap);
    }
    bool failed_alloc = false;
    while (n >= 0 && static_cast<std::size_t>(n) >= size && !failed_alloc) {
        // The old buffer goes before the new one is requested, so two never exist together. The
        // text is formatted again from the start, so nothing has to be carried over.
        std::free(heap);
        heap = nullptr;
        size *= 2;
        heap = static_cast<char*>(alloc_bytes(size));
        if (heap == nullptr) {
            failed_alloc = true;
            while (heap == nullptr) {
                // Dividing first keeps the product from overflowing. From 2048 the sizes tried are
                // 1843, 1658, 1492, 1342, 1207 and 1086; the next, 977, is below kFirstSize and
                // ends the attempt.
                size = size / 10 * 9 + (size % 10) * 9 / 10;  // size * 0.9, cut to a whole number
                if (size < kFirstSize) {
                    emit("Not enough memory to create entire error message.\n", 3);
                    emit("Format of error message:  ", 3);
                    emit(format, 3);
                    emit("\n\n", 3);
                    return;
                }
                heap = static_cast<char*>(alloc_bytes(size));
            }
        }
        buf = heap;
        ArgsCopy a(args);
        n = std::vsnprintf(buf, size, format, a.ap);  // cuts the text to the buffer when short
    }
    if (n < 0) {
        buf[size - 1] = '\0';
        emit("Error forming error message\n", 3);
    }
    emit(buf, type);
    std::free(heap);
}

// Grows like print_narrow, but vswprintf reports a short buffer only as a negative result, without
// the length needed. The loop therefore runs until a pass succeeds, the cap is reached or memory
// runs short.
void print_wide(int type, const wchar_t* format, va_list args) {
    wchar_t local[kFirstSize];
    wchar_t* buf = local;
    wchar_t* heap = nullptr;
    std::size_t size = kFirstSize;  // in wide characters
    int n;
    {
        ArgsCopy a(args);
        n = std::vswprintf(buf, size, format, a.ap);
    }
    bool failed_alloc = false;
    bool gave_up = false;
    while (n < 0 && !failed_alloc) {
        // With a four-byte wchar_t the last size tried is 4194304 characters, exactly 16 MiB; the
        // next doubling would pass the cap.
        if ((size * 2) * sizeof(wchar_t) > kWideCapBytes) {
            gave_up = true;
            break;
        }
        std::free(heap);
        heap = nullptr;
        size *= 2;
        heap = static_cast<wchar_t*>(alloc_bytes(size * sizeof(wchar_t)));
        if (heap == nullptr) {
            failed_alloc = true;
            while (heap == nullptr) {
                size = size / 10 * 9 + (size % 10) * 9 / 10;
                if (size < kFirstSize) {
                    emit("Not enough memory to create entire error message.\n", 3);
                    emit("Format of error message:  ", 3);
                    // The format is wide here, so it goes out as type 9, the wide twin of 3, while
                    // the fixed narrow sentences keep type 3.
                    emit(format, 9);
                    emit(L"\n\n", 9);
                    return;
                }
                heap = static_cast<wchar_t*>(alloc_bytes(size * sizeof(wchar_t)));
            }
        }
        buf = heap;
        ArgsCopy a(args);
        n = std::vswprintf(buf, size, format, a.ap);
        if (n < 0 && failed_alloc) buf[size - 1] = L'\0';  // cut to the smaller buffer
    }
    if (gave_up) {
        buf[size - 1] = L'\0';
        emit("Error forming error message\n", 3);
    }
    emit(buf, type);
    std::free(heap);
}

}  // namespace

void message_output(const void* text, int type) {
    if (!g_debug_known) {
        // Set before the lookup, so a message printed from within Env_Get would not start the
        // lookup again.
        g_debug_known = true;
        const char* v = Env_Get("VRK_DEBUG");
        g_debug = v != nullptr && v[0] != '\0';
    }
    if (type < 0 || type > 11) {
        std::fprintf(stderr, "Unknown message type = %d.\n", type);
        std::fputs(static_cast<const char*>(text), stderr);
    } else if ((type == 0 || type == 6) && !g_debug) {
        // suppressed
    } else {
        FILE* f = (type == 1 || type == 7) ? stdout : stderr;
        std::fputs(prefix_of(type), f);
        if (type <= 5)
            std::fputs(static_cast<const char*>(text), f);
        else
            put_utf8(static_cast<const wchar_t*>(text), f);
    }
    std::fflush(stdout);
    std::fflush(stderr);
}

// Null brings the default back, so g_output can be called without a check.
void message_set_output(message_output_fn fn) { g_output = fn != nullptr ? fn : message_output; }

void message_print(int type, const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    print_narrow(type, format, ap);
    va_end(ap);
}

void message_print_w(int type, const wchar_t* format, ...) {
    va_list ap;
    va_start(ap, format);
    print_wide(type, format, ap);
    va_end(ap);
}

namespace {

// Gathers a file's characters into chunks of kChunk: a full chunk goes out with `full_type`, the
// rest (possibly nothing) with the caller's type at the end.
template <typename Ch>
class Chunker {
public:
    Chunker(int type, int full_type) : type_(type), full_type_(full_type) {}
    void put(Ch c) {
        chunk_[n_++] = c;
        if (n_ == kChunk) {
            // The array has one place more than kChunk for this zero. A file of 2500 characters
            // leaves as two texts of 1025 and a last one of 450.
            chunk_[n_] = Ch(0);
            emit(chunk_, full_type_);
            n_ = 0;
        }
    }
    // Emits even when nothing is left over, so an empty file still produces one empty text with
    // the caller's type.
    void finish() {
        chunk_[n_] = Ch(0);
        emit(chunk_, type_);
    }

private:
    int type_;
    int full_type_;
    Ch chunk_[kChunk + 1];
    std::size_t n_ = 0;
};

// The file is read as text: a CR before LF is dropped.
int text_char(FILE* f, int c) {
    if (c != '\r') return c;
    // One character of look-ahead, pushed back unless it completes the pair: CR CR LF comes out as
    // CR LF.
    int next = std::getc(f);
    if (next == '\n') return '\n';
    if (next != EOF) std::ungetc(next, f);
    return c;
}

FILE* open_message_file(const char* path) {
    FILE* f = host_fopen(path, "r");
    if (f == nullptr) message_print(3, "Could not open file %s\n", path != nullptr ? path : "(null)");
    return f;
}

}  // namespace

void message_print_file(int type, const char* path) {
    FILE* f = open_message_file(path);
    if (f == nullptr) return;
    Chunker<char> out(type, type == 1 ? 1 : 5);
    int c;
    while ((c = std::getc(f)) != EOF) out.put(static_cast<char>(text_char(f, c)));
    out.finish();
    std::fclose(f);
}

void message_print_file_w(int type, const char* path) {
    FILE* f = open_message_file(path);
    if (f == nullptr) return;
    Chunker<wchar_t> out(type, type == 7 ? 7 : 11);
    int c;
    while ((c = std::getc(f)) != EOF) {
        // UTF-8 decoding; a byte that does not start a valid sequence stands for itself.
        uint32_t cp = static_cast<unsigned char>(c);
        int more = cp >= 0xF0 && cp < 0xF8 ? 3 : cp >= 0xE0 && cp < 0xF0 ? 2 : cp >= 0xC0 && cp < 0xE0 ? 1 : 0;
        if (more > 0) {
            // The mask keeps the payload bits of the lead byte: 0x1F, 0x0F or 0x07 for one, two or
            // three further bytes. E2 82 AC gives 2, then 0x82, then 0x20AC.
            uint32_t v = cp & (0x3Fu >> more);
            unsigned char seq[3];
            int got = 0;
            bool ok = true;
            for (; got < more; ++got) {
                int d = std::getc(f);
                if (d == EOF || (d & 0xC0) != 0x80) {
                    // The byte that broke the sequence may start a character of its own, so the
                    // main loop reads it again. In E2 82 41 the first two stand for themselves and
                    // 41 is then read as a letter.
                    if (d != EOF) std::ungetc(d, f);
                    ok = false;
                    break;
                }
                seq[got] = static_cast<unsigned char>(d);
                v = (v << 6) | (static_cast<uint32_t>(d) & 0x3F);
            }
            if (!ok) {
                // Not a valid sequence: every byte read so far stands for itself.
                out.put(static_cast<wchar_t>(cp));
                for (int i = 0; i < got; ++i) out.put(static_cast<wchar_t>(seq[i]));
                continue;
            }
            cp = v;
        } else {
            cp = static_cast<uint32_t>(text_char(f, c));
        }
        out.put(static_cast<wchar_t>(cp));
    }
    out.finish();
    std::fclose(f);
}

namespace testhooks {
void msgprint_set_alloc(msgprint_alloc_fn fn) { g_alloc = fn; }
void msgprint_reset() {
    g_output = message_output;
    g_alloc = nullptr;
    g_debug_known = false;
    g_debug = false;
}
}  // namespace testhooks
