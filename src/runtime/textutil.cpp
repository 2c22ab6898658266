// Text utilities: rule lexer, skip-table search, automounter prefix, number formatters, clock.
#include "runtime/textutil.h"

#include <cerrno>
#include <charconv>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/env.h"
#include "platform/vrk_assert.h"

static const char kSrc[] = "src/util/tvlex";
static const char kSrcSrch[] = "src/util/srch";

namespace {

// Rule patterns must be shorter than this.
constexpr size_t kMaxRulePattern = 1022;
const char kSkipTo[] = "skipto:";

// One buffer serves every scan. A text returned for one scan is overwritten by the next call for
// another, and its address changes when the vector has to grow.
std::vector<char> g_token(1024);

// Set on the first path, before the variable is looked up, so the environment is read once even
// when it names no prefix.
bool g_automnt_read = false;
std::string g_automnt_prefix;
std::string g_automnt_result;

char g_number[64];

void (*g_clock)(struct timespec*) = nullptr;

}  // namespace

// ---------------------------------------------------------------------------------------------
// Lexer

tvlex* tvlex_create(const char* const* rule_list) {
    VRK_NONNIL_AT(kSrc, rule_list);
    size_t count = 0;
    while (rule_list[count]) ++count;
    if (count % 2 != 0) return nullptr;
    size_t nrules = count / 2;
    // A rule that is too long is refused here; the rule texts come from scripts.
    for (size_t i = 0; i < nrules; ++i)
        if (strlen(rule_list[2 * i]) >= kMaxRulePattern) return nullptr;

    MTXID mtx = mtx_open(kSrc, __LINE__);
    if (mtx == MTXID_BAD) return nullptr;
    auto* lexer = static_cast<tvlex*>(mtx_alloc(mtx, sizeof(tvlex)));
    // The extra element keeps this request and the next above zero bytes when the rule list is
    // empty.
    regexp** rules = static_cast<regexp**>(mtx_alloc(mtx, sizeof(regexp*) * (nrules + 1)));
    char** names = static_cast<char**>(mtx_alloc(mtx, sizeof(char*) * (nrules + 1)));
    // The three results are checked together; destroying the context gives back whichever of them
    // succeeded.
    if (!lexer || !rules || !names) {
        mtx_destroy(mtx);
        return nullptr;
    }
    lexer->mtx = mtx;
    lexer->nrules = static_cast<int>(nrules);
    lexer->rules = rules;
    lexer->names = names;

    for (size_t i = 0; i < nrules; ++i) {
        // Anchored at the current position: the caret, and the scan only ever tries there (so
        // an alternation at the top of the rule is anchored as a whole).
        std::string pattern = "^";
        pattern += rule_list[2 * i];
        rules[i] = regexp_compile(mtx, pattern.c_str());
        const char* name = rule_list[2 * i + 1];
        names[i] = rules[i] ? static_cast<char*>(mtx_copy(mtx, name, strlen(name) + 1)) : nullptr;
        // One bad rule or failed copy discards the whole lexer. The rules compiled so far lie in
        // the same context and go with it.
        if (!rules[i] || !names[i]) {
            mtx_destroy(mtx);
            return nullptr;
        }
    }
    return lexer;
}

// The record lies in the context it names, so the rules, the names and all open scans go with it.
// No scan may be used or closed afterwards.
void tvlex_destroy(tvlex* lexer) {
    if (!lexer) return;
    mtx_destroy(lexer->mtx);
}

tvlex_scan* tvlex_open(tvlex* lexer, const char* text) {
    VRK_NONNIL_AT(kSrc, lexer);
    VRK_NONNIL_AT(kSrc, text);
    auto* scan = static_cast<tvlex_scan*>(mtx_alloc(lexer->mtx, sizeof(tvlex_scan)));
    if (!scan) return nullptr;
    // The scan works on its own copy, so the caller may change or release the text once this
    // returns.
    char* copy = static_cast<char*>(mtx_copy(lexer->mtx, text, strlen(text) + 1));
    if (!copy) {
        mtx_free(lexer->mtx, scan);
        return nullptr;
    }
    scan->lexer = lexer;
    scan->text = copy;
    scan->strptr = copy;
    scan->toklen = 0;
    return scan;
}

// Loops until a rule with an ordinary name matches. With the rules "[a-z]+" WORD and " " ignore,
// the text "ab cd" gives WORD (length 2), then skips the space inside the second call and gives
// WORD again, then null. The name returned belongs to the lexer and lives as long as it does.
const char* tvlex_next(tvlex_scan* scan) {
    VRK_NONNIL_AT(kSrc, scan);
    tvlex* lexer = scan->lexer;
    for (;;) {
        if (*scan->strptr == '\0') return nullptr;
        int best = -1;
        size_t best_len = 0;
        for (int i = 0; i < lexer->nrules; ++i) {
            if (!regexp_exec_anchored(lexer->rules[i], scan->strptr)) continue;
            int len = regexp_match(lexer->rules[i], nullptr, nullptr);
            // No match gives -1 and an empty match 0, and both are dropped here, so a chosen rule
            // moves the position on and the loop ends. The strict comparison keeps the earlier
            // rule on a tie: with "if" before "[a-z]+", the text "if" goes to the first rule (2
            // against 2) and "iffy" to the second (4).
            if (len > 0 && static_cast<size_t>(len) > best_len) {
                best = i;
                best_len = static_cast<size_t>(len);
            }
        }
        if (best < 0) {
            ++scan->strptr;  // nothing (or only the empty text) matches here
            continue;
        }
        const char* name = lexer->names[best];
        if (strcmp(name, "ignore") == 0) {
            scan->strptr += best_len;
            continue;
        }
        // The scan stops in front of the target, not behind it, so the rules see the target next.
        // With a rule "#" named "skipto:;", the text "#a;b" leaves "a;b" after the match, the
        // search gives 1, and scanning goes on at ";b".
        if (strncmp(name, kSkipTo, sizeof kSkipTo - 1) == 0) {
            scan->strptr += best_len;
            const char* target = name + sizeof kSkipTo - 1;
            size_t rest = strlen(scan->strptr);
            size_t tlen = strlen(target);
            int at = (rest <= INT32_MAX && tlen <= INT32_MAX)
                         ? srch(scan->strptr, static_cast<int>(rest), target, static_cast<int>(tlen))
                         : -1;
            // A target that is absent or empty, or lengths too large for srch, send the scan to
            // the end of the text, where the top of the loop returns null.
            scan->strptr = at < 0 ? scan->strptr + rest : scan->strptr + at;
            continue;
        }
        scan->toklen = best_len;
        scan->strptr += best_len;
        return name;
    }
}

// The position stands just past the token, so the text is read backwards from it by toklen. Call
// this before the next tvlex_next, which moves the position. Before the first token the length is
// 0 and the text is empty.
const char* tvlex_token_text(tvlex_scan* scan) {
    VRK_NONNIL_AT(kSrc, scan);
    size_t available = static_cast<size_t>(scan->strptr - scan->text);
    size_t len = scan->toklen <= available ? scan->toklen : available;
    if (g_token.size() < len + 1) g_token.resize(len + 1);
    memcpy(g_token.data(), scan->strptr - len, len);
    g_token[len] = '\0';
    return g_token.data();
}

void tvlex_close(tvlex_scan* scan) {
    if (!scan) return;
    // The context is read out first because the scan that leads to it is freed below, and the text
    // goes before the scan that holds its pointer.
    MTXID mtx = scan->lexer->mtx;
    mtx_free(mtx, scan->text);
    mtx_free(mtx, scan);
}

// ---------------------------------------------------------------------------------------------
// Search

int srch(const char* buffer, int blen, const char* pattern, int plen) {
    VRK_ASSERT_TEXT_AT(kSrcSrch, plen >= 0 && blen >= 0, "slen >= 0 && blen >= 0");
    if (plen == 0 || plen > blen) return -1;
    if (plen == 1) {
        // One byte (a separator, mostly): its first occurrence, without building the skip table.
        const void* hit = std::memchr(buffer, static_cast<unsigned char>(pattern[0]), static_cast<size_t>(blen));
        return hit != nullptr ? static_cast<int>(static_cast<const char*>(hit) - buffer) : -1;
    }
    // Bytes are taken as unsigned because they index the table; a signed char from 128 up would
    // give a negative index.
    const auto* buf = reinterpret_cast<const unsigned char*>(buffer);
    const auto* pat = reinterpret_cast<const unsigned char*>(pattern);

    // Each byte maps to its last position in the pattern plus one; 0 when absent.
    int table[256] = {};
    // Going upwards lets the last position of a repeated byte win: "abca" gives a = 4, b = 2, c =
    // 3.
    for (int k = 0; k < plen; ++k) table[pat[k]] = k + 1;

    int64_t i = plen - 1;  // buffer index under the pattern's last byte (wide: i + plen may pass INT_MAX)
    int j = 0;             // bytes matched from the end
    // Compares from the pattern's last byte backwards and shifts on a mismatch. For "abc" in
    // "xxabc", i = 2 sees "a" against "c" and shifts by 3 - 1 - 0 = 2; at i = 4 all three bytes
    // match and the result is 4 - 3 + 1 = 2.
    while (i < blen) {
        unsigned char x = buf[i - j];
        if (table[x] == 0) {
            // No match can cover a byte the pattern lacks, so the pattern restarts right after it,
            // at i - j + 1.
            i = i - j + plen;
            j = 0;
        } else if (x == pat[plen - 1 - j]) {
            if (++j == plen) return static_cast<int>(i - plen + 1);
        } else {
            // Lines up the byte with its last place in the pattern. When that place is right of
            // the compared one the result is not positive, and one step is taken instead: "baa"
            // against "aaa" fails at j = 2 with 3 - 3 - 2 = -2.
            int s = plen - table[x] - j;
            i += s > 0 ? s : 1;
            j = 0;
        }
    }
    return -1;
}

// ---------------------------------------------------------------------------------------------
// Automounter prefix

const char* automnt_norm_dir(const char* dir) {
    // Null gives an empty prefix, which turns stripping off, while an empty text gives "/". The
    // new value is built aside, so dir may point into the current prefix.
    std::string prefix = dir ? dir : "";
    if (dir && (prefix.empty() || prefix.back() != '/')) prefix += '/';
    g_automnt_prefix = prefix;
    return g_automnt_prefix.c_str();
}

const char* automnt_fix_path(const char* path) {
    if (!g_automnt_read) {
        g_automnt_read = true;
        automnt_norm_dir(Env_Get("AUTOMOUNT_FIX"));
    }
    if (!path || g_automnt_prefix.empty()) return path;
    size_t n = g_automnt_prefix.size();
    // The prefix ends in "/", so only whole directory names match: "/tmp_mnt/" leaves
    // "/tmp_mnt2/x" alone. For "/tmp_mnt/home/x", n is 9 and the copy starts at offset 8, giving
    // "/home/x".
    if (strncmp(path, g_automnt_prefix.c_str(), n) != 0) return path;
    // Keep the prefix's final "/": the rest of the path stays absolute. Built aside first, as the
    // path may be the previous result.
    std::string result(path + n - 1);
    g_automnt_result.swap(result);
    return g_automnt_result.c_str();
}

// ---------------------------------------------------------------------------------------------
// Numbers and the clock

namespace {

// The formatters pass one byte less than the buffer holds, which leaves room for this terminator.
const char* store_number(char* end) {
    *end = '\0';
    return g_number;
}

}  // namespace

const char* sdl_fmt_long(long value) {
    return store_number(std::to_chars(g_number, g_number + sizeof g_number - 1, value).ptr);
}

const char* sdl_fmt_int(int value) {
    return store_number(std::to_chars(g_number, g_number + sizeof g_number - 1, value).ptr);
}

// Sixteen digits do not tell all doubles apart: 0.1 + 0.2 gives "0.3".
const char* sdl_fmt_double(double value) {
    // The general form with 16 significant digits, as "%.16g", independent of the locale.
    return store_number(std::to_chars(g_number, g_number + sizeof g_number - 1, value,
                                      std::chars_format::general, 16)
                            .ptr);
}

char* sdl_sprintf(char* buffer, size_t size, const char* format, ...) {
    VRK_NONNIL_AT(kSrc, buffer);
    // Formatted aside first: an argument may be the buffer itself ("%s..." with buffer).
    va_list ap;
    va_start(ap, format);
    va_list again;
    // The measuring pass uses up its argument list, so the writing pass needs a copy of its own.
    va_copy(again, ap);
    int n = vsnprintf(nullptr, 0, format, ap);
    va_end(ap);
    std::string text;
    if (n >= 0) {
        text.resize(static_cast<size_t>(n) + 1);
        vsnprintf(text.data(), text.size(), format, again);
        text.resize(static_cast<size_t>(n));
    }
    va_end(again);
    if (size > 0) {
        size_t len = text.size() < size ? text.size() : size - 1;
        std::memcpy(buffer, text.data(), len);
        buffer[len] = '\0';
    }
    // A length equal to size also fails, as the terminator needs a place: "abcd" into 4 bytes
    // leaves "abc" and returns null. After a format error the buffer holds an empty text, and with
    // size 0 it is not touched.
    if (n < 0 || static_cast<size_t>(n) >= size) {
        errno = 34;
        return nullptr;
    }
    return buffer;
}

// The value falls back to 0 at midnight UTC, so a difference of two readings can be negative.
// 01:02:03.5 gives ((60 + 2) * 60 + 3) * 1000 + 500 = 3723500.
long sdl_msec_of_day() {
    struct timespec ts = {};
    if (g_clock) g_clock(&ts);
    else clock_gettime(CLOCK_REALTIME, &ts);
    struct tm tm;
    time_t secs = ts.tv_sec;
    if (!gmtime_r(&secs, &tm)) return 0;
    return ((tm.tm_hour * 60L + tm.tm_min) * 60L + tm.tm_sec) * 1000L + ts.tv_nsec / 1000000L;
}

namespace testhooks {

void textutil_set_clock(void (*now)(struct timespec* ts)) { g_clock = now; }

void textutil_reset() {
    g_automnt_read = false;
    g_automnt_prefix.clear();
    g_automnt_result.clear();
    g_clock = nullptr;
    g_token.assign(1024, '\0');
}

}  // namespace testhooks
