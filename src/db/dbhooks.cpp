/*
 * Keeps one function pointer per seam and forwards each call to it, or gives the seam's default
 * while the pointer is null. A setter overwrites the pointer, so the last registration wins and
 * registering null brings the default back.
 */
#include "db/dbhooks.h"

#include <cstdio>
#include <vector>

namespace {

dbhook_call_fn g_call = nullptr;
dbhook_admin_fn g_admin = nullptr;
dbhook_log_fn g_log = nullptr;
dbhook_touch_fn g_touch = nullptr;
dbhook_status_name_fn g_status = nullptr;

}  // namespace

void dbhook_set_call(dbhook_call_fn fn) { g_call = fn; }

int dbhook_call(const char* module, const char* function, std::initializer_list<dbhook_arg> args) {
    if (!g_call) return 0;
    std::vector<dbhook_arg> v(args);
    return g_call(module, function, v.data(), static_cast<int>(v.size()));
}

void dbhook_set_admin(dbhook_admin_fn fn) { g_admin = fn; }

int dbhook_fetch_admin(char* buffer, int size) { return g_admin ? g_admin(buffer, size) : -1; }

// Walks the terminated texts from the start, since a record has no index of its fields. For
// "corp\0ann\0pw\0" and n = 1, the first pass stops at offset 4 and steps to 5, the second stops
// at 8, and *field becomes record + 5. The field is not copied and lives as long as the record.
int dbhook_admin_field(const char* record, int size, int n, const char** field) {
    if (!record || !field || n < 0 || size <= 0) return 0;
    int at = 0;
    for (int k = 0; k <= n; ++k) {
        int start = at;
        while (at < size && record[at] != '\0') ++at;
        if (at >= size) return 0;  // the field has no terminator within the record
        if (k == n) {
            *field = record + start;
            return 1;
        }
        ++at;
    }
    return 0;
}

void dbhook_set_log(dbhook_log_fn fn) { g_log = fn; }

void dbhook_log(int stream, const char* text) {
    if (g_log) {
        g_log(stream, text);
        return;
    }
    std::fputs(text ? text : "", stdout);
    std::fflush(stdout);
}

void dbhook_set_touch(dbhook_touch_fn fn) { g_touch = fn; }

int dbhook_touch(int32_t cv) { return g_touch ? g_touch(cv) : 1; }

void dbhook_set_status_name(dbhook_status_name_fn fn) { g_status = fn; }

const char* dbhook_status_name(int32_t state) {
    if (g_status) return g_status(state);
    // Shared by all calls: the next nonzero state overwrites the text. 26 gives "0x001A".
    static char buf[16];
    if (state == 0) return "";
    std::snprintf(buf, sizeof buf, "0x%04X", static_cast<unsigned>(state));
    return buf;
}

namespace testhooks {
void dbhooks_reset() {
    g_call = nullptr;
    g_admin = nullptr;
    g_log = nullptr;
    g_touch = nullptr;
    g_status = nullptr;
}
}  // namespace testhooks
