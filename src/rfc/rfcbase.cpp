// Common ground of the remote-call layer (see rfcbase.h).
#include "rfc/rfcbase.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>

#include "host/hostsock.h"
#include "rfc/rfcident.h"
#include "runtime/estack.h"

namespace rfc_detail {
int g_dump = 0;
}

namespace {

int g_flush = 0;

const rfc_clock kRealClock{host_clock_seconds, host_clock_ms};
// Both readings go through this pointer, which stays non-null because rfc_set_clock puts the real
// clock in place of null.
const rfc_clock* g_clock = &kRealClock;

int64_t g_fake_base_seconds = 0;
int64_t g_fake_base_ms = 0;
// One offset moves both fake readings, so they stay in step; seconds get whole thousands only:
// after an advance of 1500 ms the ms reading is up 1500 and the seconds reading 1.
int64_t g_fake_offset_ms = 0;
int64_t fake_seconds() { return g_fake_base_seconds + g_fake_offset_ms / 1000; }
int64_t fake_ms() { return g_fake_base_ms + g_fake_offset_ms; }
const rfc_clock kFakeClock{fake_seconds, fake_ms};

// The error numbers the protocol's rules name, with their Linux meaning.
struct error_row {
    int foreign;
    int posix;
    rfc_errc cls;
};
// Row order matters, because both lookups stop at the first match: foreign 10024 gives EMFILE, not
// ENFILE, though either errno maps to too_many_files.
const error_row kErrors[] = {
    {10035, EAGAIN, rfc_errc::would_block},
    {11, EAGAIN, rfc_errc::would_block},
    {10035, EWOULDBLOCK, rfc_errc::would_block},
    {10054, ECONNRESET, rfc_errc::reset},
    {10053, ECONNABORTED, rfc_errc::aborted},
    {10060, ETIMEDOUT, rfc_errc::timed_out},
    {10055, ENOBUFS, rfc_errc::no_buffers},
    {10022, EINVAL, rfc_errc::invalid},
    {10024, EMFILE, rfc_errc::too_many_files},
    {10024, ENFILE, rfc_errc::too_many_files},
    {4, EINTR, rfc_errc::interrupted},
    {32, EPIPE, rfc_errc::broken_pipe},
};

constexpr int kBurst = 5;                 // lines let through at once
constexpr int64_t kWindowMs = 60 * 1000;  // then one per window

rfc_ratelimit g_global_limit;
// References handed out stay valid while other kinds are added, since std::map does not move its
// nodes.
std::map<std::string, rfc_ratelimit> g_kind_limits;

MTXID g_context = MTXID_BAD;

void vprint(bool prefix, const char* format, va_list ap) {
    if (prefix) std::fprintf(stderr, "[%s]", rfc_get_own_address());
    std::vfprintf(stderr, format, ap);
    if (g_flush) std::fflush(stderr);
}

}  // namespace

// While this is above 0, rfc_stamp_ms returns g_pass_ms without reading the clock, so g_pass_ms
// has to be set by then.
int rfc_detail::g_wait_depth = 0;
int64_t rfc_detail::g_pass_ms = 0;

int64_t rfc_now() { return g_clock->seconds(); }
int64_t rfc_now_ms() { return g_clock->ms(); }

rfc_errc rfc_error_class(int err) {
    for (const error_row& r : kErrors) {
        if (r.posix == err) return r.cls;
    }
    return rfc_errc::other;
}

int rfc_errno_of(int foreign) {
    for (const error_row& r : kErrors) {
        if (r.foreign == foreign) return r.posix;
    }
    return 0;
}

void rfc_set_dump(int flag) { rfc_detail::g_dump = flag; }
int rfc_get_dump() { return rfc_detail::g_dump; }
void rfc_set_dump_flush(int flag) { g_flush = flag; }

// Does not test the trace switch itself; the rfc_trace macro does so before its arguments are
// evaluated.
void rfc_trace_line(const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    vprint(true, format, ap);
    va_end(ap);
}

void rfc_trace_plain_line(const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    vprint(false, format, ap);
    va_end(ap);
}

void rfc_print_always(const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    std::vfprintf(stderr, format, ap);
    va_end(ap);
    std::fflush(stderr);
}

bool rfc_ratelimit_allow(rfc_ratelimit& limit) {
    // A bucket of kBurst lines, refilled by one line per window.
    const int64_t now = rfc_now_ms();
    if (limit.tokens < 0) {
        limit.tokens = kBurst;
        limit.refill_ms = now;
    } else if (limit.tokens == kBurst) {
        // A full bucket gathers no credit for idle time: the window starts when the first line is
        // taken from it.
        limit.refill_ms = now;
    } else if (now - limit.refill_ms >= kWindowMs) {
        // With 0 tokens and 150 s gone, gained is 2: tokens become 2 and refill_ms moves on 120 s,
        // so the remaining 30 s count towards the next token. The cap is compared in 64 bits,
        // before the cast, so a very long pause cannot overflow the int.
        const int64_t gained = (now - limit.refill_ms) / kWindowMs;
        limit.tokens = gained >= kBurst - limit.tokens ? kBurst : limit.tokens + static_cast<int>(gained);
        limit.refill_ms += gained * kWindowMs;
    }
    if (limit.tokens == 0) {
        ++limit.held_back;
        return false;
    }
    --limit.tokens;
    // Printed before the function returns, so the count comes ahead of the line the caller is
    // about to write.
    if (limit.held_back > 0) {
        rfc_print_always("(%d similar lines held back)\n", limit.held_back);
        limit.held_back = 0;
    }
    return true;
}

rfc_ratelimit& rfc_global_limit() { return g_global_limit; }

bool rfc_peer_line(const char* kind) {
    // The kinds are the program's own words: a few, kept for the process.
    return rfc_ratelimit_allow(g_kind_limits[kind != nullptr ? kind : ""]);
}

void rfc_ratelimit_tick() {
    const int64_t now = rfc_now_ms();
    for (auto& [kind, limit] : g_kind_limits) {
        // Neither spends nor adds a token: the test mirrors the refill condition of
        // rfc_ratelimit_allow, which still does the refill at the next line. Zeroing the count
        // keeps that call from reporting it again.
        if (limit.held_back > 0 && now - limit.refill_ms >= kWindowMs) {
            rfc_print_always("(%d similar lines held back: %s)\n", limit.held_back, kind.c_str());
            limit.held_back = 0;
        }
    }
}

// The global limit is recognised by its address and serves here only as a marker; its own tokens
// are not touched. If `mark` is null or no longer on the stack, the dropping loop empties the
// whole stack.
void rfc_print_errors(rfc_ratelimit& limit, const void* mark) {
    // Errors of peers without a record of their own are limited by their kind (the newest
    // message's number): one flood of bad messages does not silence the other kinds.
    rfc_ratelimit& by = &limit != &g_global_limit ? limit
                                                  : g_kind_limits["message " + std::to_string(estack_top_id(0))];
    if (rfc_ratelimit_allow(by)) {
        estack_print(0);
        return;
    }
    while (estack_top() != nullptr && estack_top() != mark) estack_pop();
}

// The result points into one static buffer that the next call overwrites, so two quotes cannot be
// used in the same message.
const char* rfc_quote(const char* bytes, int length) {
    static std::string text;
    text.clear();
    if (bytes == nullptr || length <= 0) return "";
    const size_t n = static_cast<size_t>(length < RFC_ERROR_TEXT ? length : RFC_ERROR_TEXT);
    // The search is bounded by n because network bytes need not hold a NUL: 500 bytes without one
    // give a quote of 200.
    const void* nul = std::memchr(bytes, '\0', n);
    text.assign(bytes, nul != nullptr ? static_cast<const char*>(nul) - bytes : n);
    return text.c_str();
}

MTXID rfc_context() {
    if (g_context == MTXID_BAD) g_context = mtx_open("src/rfc/rfcbase.cpp", __LINE__);
    return g_context;
}

namespace testhooks {
void rfc_set_clock(const rfc_clock* clock) { g_clock = clock != nullptr ? clock : &kRealClock; }
void rfc_fake_clock_start() {
    // Starting from the real readings keeps time from jumping back for stamps taken before the
    // switch.
    g_fake_base_seconds = host_clock_seconds();
    g_fake_base_ms = host_clock_ms();
    g_fake_offset_ms = 0;
    g_clock = &kFakeClock;
}
void rfc_fake_clock_advance_ms(int64_t ms) { g_fake_offset_ms += ms; }
void rfcbase_reset() {
    rfc_detail::g_dump = 0;
    g_flush = 0;
    g_clock = &kRealClock;
    g_global_limit = rfc_ratelimit{};
    g_kind_limits.clear();
    g_context = MTXID_BAD;  // tests reset the context table too
}
}  // namespace testhooks
