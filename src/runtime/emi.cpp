#include "runtime/emi.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "platform/env.h"
#include "platform/vrk_assert.h"

namespace {

const char kSrc[] = "src/emi/emi";

// Placeholders that name no argument are replaced by one of these; each is counted as 13
// characters by the length bound (the longest is 12).
const char kBadArg[] = "<BAD ARG>";
const char kNegArg[] = "<NEG ARG>";
const char kArgTooBig[] = "<ARG TOOBIG>";
const size_t kBadPlaceholderLength = 13;

testhooks::emi_sink g_sink = nullptr;

int default_handler(int severity, int code, const char* text) {
    (void)severity;
    (void)code;
    if (g_sink != nullptr) {
        std::string line = text != nullptr ? text : "";
        line += '\n';
        g_sink(line.c_str());
        return 0;
    }
    std::fprintf(stderr, "%s\n", text != nullptr ? text : "");
    std::fflush(stderr);
    return 0;
}

// The bottom record of every stack; never popped.
emi_handler g_defaults[EMI_NSEV];
emi_handler* g_top[EMI_NSEV];
bool g_stacks_ready = false;

void init_stacks() {
    for (int i = 0; i < EMI_NSEV; ++i) {
        g_defaults[i] = emi_handler{default_handler, nullptr, nullptr, 0, nullptr};
        g_top[i] = &g_defaults[i];
    }
    g_stacks_ready = true;
}

emi_handler** stack_of(int severity) {
    if (!g_stacks_ready) init_stacks();
    if (severity < EMI_SEVFIRST || severity > EMI_SEVLAST) return nullptr;
    return &g_top[severity - EMI_SEVFIRST];
}

char g_cur_file[EMI_CUR_FILE_SIZE];
int g_cur_line = 0;

// Formatting an error must not change errno: platform callers report through it.
bool fileline_on() {
    int saved = errno;
    bool on = Env_Get("FILELINE") != nullptr;
    errno = saved;
    return on;
}

std::string fileline_prefix() {
    if (!fileline_on()) return std::string();
    std::string s = g_cur_file;
    s += '(';
    s += std::to_string(g_cur_line);
    s += "): ";
    return s;
}

const emi_arg* nth_arg(const emi_arg* args, long k) {
    for (long i = 1; args != nullptr && i < k; ++i) args = args->next;
    return args;
}

// What a placeholder stands for: an argument's text, or the marker of a placeholder that names
// none (the length bound counts a marker as kBadPlaceholderLength).
struct placeholder {
    const char* text;
    bool names_arg;
    const char* next;  // the first character after the placeholder
};

// Reads the placeholder number right after a '%' at p the way strtol does (leading white space
// and a sign accepted). With no digits the number is 0 and reading resumes at p itself.
placeholder read_placeholder(const char* p, int nargs, const emi_arg* args) {
    char* end = nullptr;
    int saved = errno;
    long k = std::strtol(p, &end, 10);
    errno = saved;
    if (end == p) k = 0;
    if (k == 0) return {kBadArg, false, end};
    if (k < 0) return {kNegArg, false, end};
    if (k > nargs) return {kArgTooBig, false, end};
    const emi_arg* a = nth_arg(args, k);
    return {a != nullptr && a->text != nullptr ? a->text : "", true, end};
}

char* dup_text(const std::string& s) {
    char* out = static_cast<char*>(std::malloc(s.size() + 1));
    if (out == nullptr) return nullptr;
    std::memcpy(out, s.c_str(), s.size() + 1);
    return out;
}

void report_handler_init_failure(int severity) {
    char text[64];
    std::snprintf(text, sizeof text, "can't initialize handler, sev = %d", severity);
    emi_internal(text);
}

}  // namespace

char* emi_msg_text(uint32_t n) try {
    if (n == 0) return nullptr;
    for (const emi_db_rec* r = emi_db; r->number != 0; ++r) {
        if (r->number != n) continue;
        std::string out;
        const char* t = r->text != nullptr ? r->text : "";
        for (size_t i = 0; t[i] != '\0' && t[i] != '\n'; ++i) {
            if (t[i] == '\\' && t[i + 1] == 'n') {
                out += '\n';
                ++i;
            } else {
                out += t[i];
            }
        }
        if (out.empty()) return nullptr;
        return dup_text(out);
    }
    return nullptr;
} catch (const std::bad_alloc&) {
    return nullptr;
}

emi_arg* emi_varglist(va_list ap) {
    emi_arg* head = nullptr;
    emi_arg** tail = &head;
    for (const char* t = va_arg(ap, const char*); t != nullptr; t = va_arg(ap, const char*)) {
        emi_arg* node = static_cast<emi_arg*>(std::malloc(sizeof(emi_arg)));
        char* copy = node != nullptr ? strdup(t) : nullptr;
        if (copy == nullptr) {
            std::free(node);
            // Keep the texts copied so far; the rest of the list is dropped.
            if (head == nullptr) emi_internal("Ran out of memory");
            break;
        }
        node->text = copy;
        node->next = nullptr;
        *tail = node;
        tail = &node->next;
    }
    return head;
}

emi_arg* emi_arglist(const char* first, ...) {
    if (first == nullptr) return nullptr;
    // Re-read the first text through the list so that one routine copies them all.
    emi_arg* head = static_cast<emi_arg*>(std::malloc(sizeof(emi_arg)));
    char* copy = head != nullptr ? strdup(first) : nullptr;
    if (copy == nullptr) {
        std::free(head);
        emi_internal("Ran out of memory");
        return nullptr;
    }
    head->text = copy;
    va_list ap;
    va_start(ap, first);
    head->next = emi_varglist(ap);
    va_end(ap);
    return head;
}

int emi_arglist_free(emi_arg* list) {
    while (list != nullptr) {
        emi_arg* next = list->next;
        std::free(list->text);
        std::free(list);
        list = next;
    }
    return 1;
}

int emi_arglist_count(const emi_arg* list) {
    int n = 0;
    for (; list != nullptr; list = list->next) ++n;
    return n;
}

size_t emi_format_length(const char* tmpl, int nargs, const emi_arg* args) {
    if (tmpl == nullptr) return 0;
    size_t len = 0;
    bool escaped = false;
    const char* p = tmpl;
    while (*p != '\0') {
        if (*p == '%' && !escaped) {
            placeholder ph = read_placeholder(p + 1, nargs, args);
            len += ph.names_arg ? std::strlen(ph.text) : kBadPlaceholderLength;
            p = ph.next;
            continue;
        }
        // An escaped character is written as itself: count it as one so the bound holds for
        // "\%1" with a short argument too.
        escaped = *p == '\\' && !escaped;
        ++len;
        ++p;
    }
    return len;
}

int emi_fileline_prefix(char* buf) {
    if (!fileline_on()) {
        buf[0] = '\0';
        return 0;
    }
    // The file is at most EMI_CUR_FILE_SIZE - 1 characters, so the prefix fits EMI_PREFIX_SIZE.
    int n = std::snprintf(buf, EMI_PREFIX_SIZE, "%s(%d): ", g_cur_file, g_cur_line);
    return n;
}

char* emi_format(const char* tmpl, const emi_arg* args) try {
    if (tmpl == nullptr) return nullptr;
    const long nargs = emi_arglist_count(args);
    std::string out = fileline_prefix();
    out.reserve(out.size() + emi_format_length(tmpl, static_cast<int>(nargs), args) + 1);
    bool escaped = false;
    const char* p = tmpl;
    while (*p != '\0') {
        if (*p == '%' && !escaped) {
            placeholder ph = read_placeholder(p + 1, static_cast<int>(nargs), args);
            out += ph.text;
            p = ph.next;
            continue;
        }
        if (*p == '\\' && !escaped) {
            escaped = true;
            ++p;
            continue;
        }
        out += *p;
        escaped = false;
        ++p;
    }
    return dup_text(out);
} catch (const std::bad_alloc&) {
    return nullptr;
}

void emi_internal(const char* text) {
    try {
        std::string s = fileline_prefix();
        s += "Internal error: ";
        s += text != nullptr ? text : "";
        emi_print_fatal(s.c_str());
    } catch (const std::bad_alloc&) {
        // No memory for the line: write its parts as they are.
        emi_print_fatal("Internal error: ");
        emi_print_fatal(text);
    }
}

void emi_print_fatal(const char* text) {
    if (!g_stacks_ready) init_stacks();
    g_defaults[1].handler(1, 0, text);
}

char* emi_cur_file() { return g_cur_file; }

void emi_clear_file() { g_cur_file[0] = '\0'; }

void emi_set_file(const char* file) {
    // The position is only shown as a prefix; a longer name is shown by its first 255 characters.
    size_t n = file != nullptr ? strnlen(file, EMI_CUR_FILE_SIZE - 1) : 0;
    if (n > 0) std::memmove(g_cur_file, file, n);
    g_cur_file[n] = '\0';
}

int emi_cur_line() { return g_cur_line; }

int* emi_cur_line_ref() { return &g_cur_line; }

int emi_push_handler(int severity, intptr_t unused1, intptr_t unused2, EMI_FUNCP handler,
                     EMI_INITP init, EMI_FINIP fini) {
    (void)unused1;
    (void)unused2;
    emi_handler** top = stack_of(severity);
    if (top == nullptr) return -1;
    emi_handler* rec = new (std::nothrow) emi_handler{handler, init, fini, 0, *top};
    if (rec == nullptr) return -1;
    *top = rec;
    return 0;
}

int emi_pop_handler(int severity) {
    emi_handler** top = stack_of(severity);
    if (top == nullptr || (*top)->next == nullptr) return 0;
    emi_handler* rec = *top;
    int result = rec->fini != nullptr ? rec->fini() : 0;
    *top = rec->next;
    delete rec;
    return result;
}

int emi_init_handler(int severity) {
    emi_handler** top = stack_of(severity);
    if (top == nullptr) {
        // Severities come from scripts too: refuse one that names no stack.
        report_handler_init_failure(severity);
        return -1;
    }
    EMI_FUNCP handler = (*top)->handler;
    VRK_ASSERT_TEXT_AT(kSrc, handler != nullptr, "(handler != ((EMI_FUNCP)0))");
    auto mark_all = [handler] {
        for (int i = 0; i < EMI_NSEV; ++i)
            if (g_top[i]->handler == handler) g_top[i]->initialised = 1;
    };
    for (int i = 0; i < EMI_NSEV; ++i) {
        if (g_top[i]->handler == handler && g_top[i]->initialised) {
            mark_all();
            return 0;
        }
    }
    if ((*top)->init == nullptr) return 0;
    if ((*top)->init() != -1) {
        mark_all();
        return 0;
    }
    report_handler_init_failure(severity);
    return -1;
}

int emi_get_handler(EMI_FUNCP* slot, int severity) {
    emi_handler** top = stack_of(severity);
    if (slot != nullptr) *slot = top != nullptr ? (*top)->handler : nullptr;
    if (emi_init_handler(severity) == -1) {
        report_handler_init_failure(severity);
        return -1;
    }
    return 0;
}

namespace testhooks {

void emi_reset() {
    if (g_stacks_ready) {
        for (int i = 0; i < EMI_NSEV; ++i) {
            while (g_top[i]->next != nullptr) {
                emi_handler* rec = g_top[i];
                g_top[i] = rec->next;
                delete rec;
            }
        }
    }
    init_stacks();
    g_cur_file[0] = '\0';
    g_cur_line = 0;
    g_sink = nullptr;
}

void emi_set_default_sink(emi_sink sink) { g_sink = sink; }

}  // namespace testhooks
