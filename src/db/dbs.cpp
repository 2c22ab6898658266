#include "db/dbs.h"

#include <string>

#include "db/dbhooks.h"
#include "platform/strtok.h"

namespace {

int g_db_is_open = 0;
int g_tx_level = 0;
int g_cancelled = 0;
int g_committing = 0;
std::string g_value;

// One whole line without its line feed; false at the end of the file. Lines are never cut.
bool read_line(FILE* f, std::string* line) {
    line->clear();
    int c;
    bool any = false;
    while ((c = std::fgetc(f)) != EOF) {
        any = true;
        if (c == '\n') return true;
        line->push_back(static_cast<char>(c));
    }
    return any;
}

}  // namespace

const char* dbs_file_value(FILE* file, const char* key) {
    if (file == nullptr || key == nullptr) return nullptr;
    std::rewind(file);
    const size_t keylen = std::string(key).size();
    std::string line;
    while (read_line(file, &line)) {
        String_Trim(line.data());
        line.resize(std::char_traits<char>::length(line.c_str()));
        if (line.compare(0, keylen, key) != 0) continue;
        const size_t eq = line.find('=');
        if (eq == std::string::npos) return nullptr;
        g_value = line.substr(eq + 1);
        return g_value.c_str();
    }
    return nullptr;
}

int dbs_close() {
    if (!g_db_is_open) return 1;
    // A session is opened only by the database layer's open, which clears these again here.
    g_db_is_open = 0;
    g_tx_level = 0;
    g_cancelled = 0;
    g_committing = 0;
    return 1;
}

int dbs_is_open() { return g_db_is_open; }

void dbad_call_fatal_handler() { dbhook_call("eiserr", "Eiserr_handler_fatal"); }

namespace testhooks {
void dbs_reset() {
    g_db_is_open = 0;
    g_tx_level = 0;
    g_cancelled = 0;
    g_committing = 0;
    g_value.clear();
}
void dbs_set_open(int open) { g_db_is_open = open ? 1 : 0; }
}  // namespace testhooks
