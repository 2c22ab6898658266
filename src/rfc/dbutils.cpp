/*
 * Keeps a text per repository database in the router's mailbox, and works out this computer's
 * default server address and the path a database info file names. The entry functions turn the
 * path into a mailbox name and leave connecting to the posts calls. The default address joins
 * three parts: a protocol printed by a Java child process, the local host name and a port from the
 * product's registration or the router. Texts returned by pointer live in two module buffers that
 * later calls overwrite.
 */
#include "rfc/dbutils.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/filesys.h"
#include "platform/msgprint.h"
#include "platform/path.h"
#include "platform/pathfs.h"
#include "platform/process.h"
#include "platform/prod.h"
#include "rfc/crfc.h"
#include "rfc/posts.h"
#include "rfc/rfcinit.h"
#include "rfc/tavrfc.h"

namespace {

const char kEntryPrefix[] = "Vantrel Server for ";
// Read flag and write flag of the mailbox entries.
constexpr int kReadFlag = 1;
constexpr int kWriteFlag = 3;
constexpr size_t kProtocolMax = 29;

// Shared by all lookups: a later dbutils_GetServer call with an accepted path clears it even when
// it finds nothing, so a caller copies a result it wants to keep.
char g_value[DBUTILS_VALUE_MAX + 1];
std::string g_dbpath;

// The entry name of a path, or false for a path the entries do not take.
bool entry_name(const char* path, std::string& name) {
    // The limit applies to the path alone; the 19 characters of the prefix come on top. The path
    // is not normalized, so two spellings of one directory name two entries.
    if (path == nullptr || std::strlen(path) >= VRK_MAXPATHLEN) return false;
    name = std::string(kEntryPrefix) + path;
    return true;
}

// The protocol the server tool reports, "http" when it cannot be had.
std::string server_protocol() {
    std::string protocol = "http";
    const char* home = prod_GetHome();
    const char* temp = Path_GetTemp();
    if (home == nullptr || temp == nullptr) return protocol;
    const std::string h = home;
    const char* java = Path_AddName(h.c_str(), "jre/bin/java");
    const std::string program = java != nullptr ? java : "";
    const char* etc = Path_AddName(h.c_str(), "etc");
    const std::string class_path = std::string(etc != nullptr ? etc : "") + ";" +
                                   [&] {
                                       const char* jar = Path_AddName(h.c_str(), "lib/vrkjava.jar");
                                       return std::string(jar != nullptr ? jar : "");
                                   }();
    const std::string command = "\"" + program + "\" -cp \"" + class_path +
                                "\" com.morvanthe.cm.server.VrkServer getServerProtocol";
    const std::string dir = temp;
    const char* t1 = Path_AddName(dir.c_str(), "DB******.txt");
    const char* u1 = t1 != nullptr ? Path_MakeUnique(t1) : nullptr;
    const std::string out = u1 != nullptr ? u1 : "";
    const char* t2 = Path_AddName(dir.c_str(), "DB******.txt");
    const char* u2 = t2 != nullptr ? Path_MakeUnique(t2) : nullptr;
    const std::string err = u2 != nullptr ? u2 : "";
    // Each stream needs its own file, or error text could end up in what is read as the protocol.
    if (out.empty() || err.empty() || out == err) return protocol;
    if (process_run_args(command.c_str(), out.c_str(), err.c_str()) == 0) {
        FILE* f = FileSys_fopen(out.c_str(), "rt");
        if (f == nullptr) {
            message_print(2, "Cannot read the output file: %s\n", out.c_str());
        } else {
            char text[kProtocolMax + 1];
            const size_t n = std::fread(text, 1, kProtocolMax, f);
            std::fclose(f);
            // At most 29 bytes were read into 30, which leaves room for this terminator. The cut
            // at the newline turns "https\n" into "https".
            text[n] = '\0';
            text[std::strcspn(text, "\n")] = '\0';
            protocol = text;
        }
    }
    Path_Destroy(out.c_str());
    Path_Destroy(err.c_str());
    return protocol;
}

}  // namespace

const char* dbutils_GetServer(const char* path) {
    std::string name;
    if (!entry_name(path, name)) return nullptr;
    // The capacity counts the terminator: with 513 given, a text of 512 characters is copied,
    // while one of 513 is refused and ends as null.
    int size = static_cast<int>(sizeof g_value);
    g_value[0] = '\0';
    if (!posts_GetMessage(name.c_str(), g_value, &size, kReadFlag) || g_value[0] == '\0') return nullptr;
    return g_value;
}

int dbutils_SetServer(const char* path, const char* value) {
    std::string name;
    if (!entry_name(path, name)) return 0;
    // A null value is posted as an empty text, which dbutils_GetServer treats as no entry.
    return posts_PostMessage(name.c_str(), value, kWriteFlag);
}

int dbutils_RemoveServer(const char* path) {
    std::string name;
    if (!entry_name(path, name)) return 0;
    return posts_DelMessage(name.c_str(), kWriteFlag);
}

int dbutils_GetHelpUrl() {
    const int registered = prod_GetServerPort();
    if (registered > 0) return registered;
    if (!tavrfc_init(nullptr) || tavrfc_router_address() == nullptr) return -1;
    // Remembers whether the connection was opened here, so that one already in use by the caller
    // is not dropped.
    bool made = false;
    if (!tavrfc_router_connected()) {
        if (!tavrfc_register(nullptr)) return -1;
        made = true;
    }
    const char* address = tavrfc_router_address();
    const char* url = nullptr;
    if (address == nullptr || !crfc_call(address, &url, "router", "get_help_url")) return -1;
    const std::string text = url != nullptr ? url : "";
    if (made) tavrfc_router_disconnect();
    const size_t colon = text.rfind(':');
    if (colon == std::string::npos) return -1;
    return std::atoi(text.c_str() + colon + 1);
}

int dbutils_GetDefaultServer(char* buffer, size_t size) {
    const std::string protocol = server_protocol();
    const char* host = rfc_host_name();
    if (host == nullptr || *host == '\0') {
        message_print(2, "Cannot get local host name\n");
        return -1;
    }
    const int port = dbutils_GetHelpUrl();
    if (port == -1) {
        message_print(2, "Cannot get server port number\n");
        return -1;
    }
    const std::string address = protocol + "://" + host + ":" + std::to_string(port);
    if (buffer == nullptr || address.size() >= size) return static_cast<int>(address.size());
    std::memcpy(buffer, address.c_str(), address.size() + 1);
    return 0;
}

const char* dbutils_ReadDbInfo(const char* directory) {
    if (directory == nullptr) return nullptr;
    const std::string dir = directory;
    std::string file;
    for (const char* rel : {"db\\DBINFO", "DBINFO"}) {
        const char* candidate = Path_AddName(dir.c_str(), rel);
        if (candidate != nullptr && Path_IsThere(candidate)) {
            file = candidate;
            break;
        }
    }
    if (file.empty()) return nullptr;
    FILE* f = FileSys_fopen(file.c_str(), "r");
    if (f == nullptr) {
        message_print(2, "Cannot open database info file:  %s\n", file.c_str());
        return nullptr;
    }
    // Words of any length: whitespace separates them, as the "%s" reading did.
    std::string word;
    bool found = false;
    for (int c = std::fgetc(f);; c = std::fgetc(f)) {
        // End of file counts as a separator, so a last word without a newline is still tested
        // before the loop ends.
        if (c == EOF || c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f') {
            if (word.compare(0, 7, "DBPATH=") == 0) {
                found = true;
                break;
            }
            word.clear();
            if (c == EOF) break;
            continue;
        }
        word += static_cast<char>(c);
    }
    std::fclose(f);
    if (!found) return nullptr;
    g_dbpath = word.substr(7);
    // "DBPATH=/repo/db" yields "/repo", while a bare "/db" stays whole instead of becoming empty.
    if (g_dbpath.size() > 3 && g_dbpath.compare(g_dbpath.size() - 3, 3, "/db") == 0) g_dbpath.resize(g_dbpath.size() - 3);
    return g_dbpath.c_str();
}
