#include "builtins/tavio.h"

#include <string>

#include "platform/filesys.h"

namespace {
std::string g_log_name;  // empty: no personal log
FILE* g_log = nullptr;   // opened on first use
}  // namespace

FILE* tavio_log_stream(FILE* stream) {
    if (g_log_name.empty() || (stream != stdout && stream != stderr)) return stream;
    if (g_log == nullptr) g_log = FileSys_fopen(g_log_name.c_str(), "a");
    return g_log != nullptr ? g_log : stream;
}

void Tavio_set_personal_logfile(const char* name) {
    if (g_log != nullptr) {
        std::fclose(g_log);
        g_log = nullptr;
    }
    g_log_name = name != nullptr ? name : "";
}

void Tavio_print(const char* text) {
    FILE* out = tavio_log_stream(stdout);
    if (text != nullptr) std::fputs(text, out);
    std::fflush(out);
}

namespace testhooks {
void tavio_reset() { Tavio_set_personal_logfile(nullptr); }
}  // namespace testhooks
