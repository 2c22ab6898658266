// vrkreg: the machine registry's file from the command line (the file the engine and the tools use:
// VRK_HOST_REGISTRY, else etc/registry.hklm under VRK_HOME, else under the installation home).
//
//   vrkreg list [KEY]                         every key below KEY (all keys without), with its values
//   vrkreg get KEY NAME                       one value, as text (a DWORD in decimal)
//   vrkreg set [--dword] KEY NAME=VALUE...    text values (REG_SZ), or DWORDs; the key is made when missing
//   vrkreg delete KEY [NAME]                  one value, or a key that has no subkeys
//   vrkreg file                               the registry file's path
//
// Keys are paths below HKEY_LOCAL_MACHINE written with "\" (a leading "HKEY_LOCAL_MACHINE\" or
// "HKLM\" is allowed). Exit status 0, 1 when the registry refused (the reason on the standard error
// stream), 2 for a wrong command line.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <strings.h>

#include "host/hostreg.h"

namespace {

const char kClass[] = "Application Global Data";

int usage() {
    std::fputs("usage: vrkreg list [KEY]\n"
               "       vrkreg get KEY NAME\n"
               "       vrkreg set [--dword] KEY NAME=VALUE...\n"
               "       vrkreg delete KEY [NAME]\n"
               "       vrkreg file\n",
               stderr);
    return 2;
}

const char* why(int32_t rc) {
    switch (rc) {
        case HOSTREG_NOT_FOUND: return "not found";
        case HOSTREG_ACCESS_DENIED: return "refused (a key with subkeys, or a file that cannot be written)";
        case HOSTREG_BADDB: return "the registry file cannot be read as a registry";
        case HOSTREG_IO_FAILED: return "the registry file cannot be written";
        default: return "failed";
    }
}

int refused(const std::string& what, int32_t rc) {
    std::fprintf(stderr, "vrkreg: %s: %s (%d; registry file %s)\n", what.c_str(), why(rc), static_cast<int>(rc),
                 hostreg_file().c_str());
    return 1;
}

// The key path below HKEY_LOCAL_MACHINE.
std::string key_path(std::string key) {
    for (const char* root : {"HKEY_LOCAL_MACHINE", "HKLM"}) {
        const size_t n = std::strlen(root);
        if (key.size() >= n && strncasecmp(key.c_str(), root, n) == 0 && (key.size() == n || key[n] == '\\')) {
            key.erase(0, key.size() == n ? n : n + 1);
            break;
        }
    }
    return key;
}

// A value's data for a listing: texts as they are (without their terminator; bytes outside the
// printable range as \xHH), a DWORD in decimal, anything else in hexadecimal with its type.
std::string shown(uint32_t type, const std::string& data) {
    auto text = [](const std::string& s) {
        std::string out;
        for (unsigned char c : s) {
            if (c >= 0x20 && c < 0x7f && c != '\\') {
                out += static_cast<char>(c);
            } else {
                char buf[8];
                std::snprintf(buf, sizeof buf, "\\x%02x", c);
                out += buf;
            }
        }
        return out;
    };
    if ((type == REG_SZ || type == REG_EXPAND_SZ) && (data.empty() || data.back() == '\0')) {
        std::string t = text(data.substr(0, data.empty() ? 0 : data.size() - 1));
        return type == REG_SZ ? t : t + "  (expand)";
    }
    if (type == REG_DWORD && data.size() == 4) {
        uint32_t v = 0;
        std::memcpy(&v, data.data(), 4);
        return std::to_string(v) + "  (dword)";
    }
    std::string hex;
    for (unsigned char c : data) {
        char buf[4];
        std::snprintf(buf, sizeof buf, "%02x", c);
        hex += buf;
    }
    return hex + "  (type " + std::to_string(type) + ")";
}

int32_t read_value(HKEY key, const std::string& name, uint32_t& type, std::string& data) {
    uint32_t size = 0;
    int32_t rc = hostreg_query_value(key, name.c_str(), &type, nullptr, &size);
    if (rc != HOSTREG_OK) return rc;
    data.assign(size, '\0');
    rc = hostreg_query_value(key, name.c_str(), &type, data.data(), &size);
    data.resize(size);
    return rc;
}

int list(const std::string& path, bool& any) {
    HKEY key = nullptr;
    int32_t rc = hostreg_open_key(HKEY_LOCAL_MACHINE, path.c_str(), KEY_READ, &key);
    if (rc != HOSTREG_OK) return refused(path.empty() ? "HKEY_LOCAL_MACHINE" : path, rc);
    std::vector<std::string> values, subkeys;
    std::string name;
    for (uint32_t i = 0; hostreg_enum_value(key, i, name) == HOSTREG_OK; ++i) values.push_back(name);
    for (uint32_t i = 0; hostreg_enum_key(key, i, name) == HOSTREG_OK; ++i) subkeys.push_back(name);
    if (!path.empty() || !values.empty()) {
        std::printf("%s\n", path.empty() ? "HKEY_LOCAL_MACHINE" : path.c_str());
        any = true;
    }
    for (const std::string& v : values) {
        uint32_t type = 0;
        std::string data;
        if (read_value(key, v, type, data) == HOSTREG_OK)
            std::printf("    %s = %s\n", v.empty() ? "(default)" : v.c_str(), shown(type, data).c_str());
    }
    hostreg_close_key(key);
    for (const std::string& k : subkeys) {
        if (list(path.empty() ? k : path + "\\" + k, any) != 0) return 1;
    }
    return 0;
}

int get(const std::string& path, const std::string& name) {
    HKEY key = nullptr;
    int32_t rc = hostreg_open_key(HKEY_LOCAL_MACHINE, path.c_str(), KEY_READ, &key);
    if (rc != HOSTREG_OK) return refused(path, rc);
    uint32_t type = 0;
    std::string data;
    rc = read_value(key, name, type, data);
    hostreg_close_key(key);
    if (rc != HOSTREG_OK) return refused(path + " " + name, rc);
    if ((type == REG_SZ || type == REG_EXPAND_SZ) && (data.empty() || data.back() == '\0')) {
        std::printf("%s\n", data.c_str());
    } else if (type == REG_DWORD && data.size() == 4) {
        uint32_t v = 0;
        std::memcpy(&v, data.data(), 4);
        std::printf("%u\n", v);
    } else {
        std::printf("%s\n", shown(type, data).c_str());
    }
    return 0;
}

// A DWORD's text: decimal, or hexadecimal after "0x", within 32 bits.
bool dword_of(const std::string& text, uint32_t& out) {
    if (text.empty() || text[0] == '-' || text[0] == '+') return false;
    char* end = nullptr;
    errno = 0;
    const unsigned long long v = std::strtoull(text.c_str(), &end, 0);
    if (errno != 0 || *end != '\0' || v > 0xffffffffull) return false;
    out = static_cast<uint32_t>(v);
    return true;
}

int set(const std::string& path, bool dword, const std::vector<std::string>& pairs) {
    // Every pair is checked before anything is written.
    std::vector<std::pair<std::string, std::string>> values;
    for (const std::string& p : pairs) {
        const size_t eq = p.find('=');
        uint32_t n = 0;
        if (eq == std::string::npos || (dword && !dword_of(p.substr(eq + 1), n))) {
            std::fprintf(stderr, "vrkreg: not NAME=%s: %s\n", dword ? "NUMBER" : "VALUE", p.c_str());
            return 2;
        }
        values.emplace_back(p.substr(0, eq), p.substr(eq + 1));
    }
    HKEY key = nullptr;
    int32_t rc = hostreg_create_key(HKEY_LOCAL_MACHINE, path.c_str(), kClass, KEY_ALL_ACCESS, &key, nullptr);
    if (rc != HOSTREG_OK) return refused(path, rc);
    for (const auto& [name, value] : values) {
        if (dword) {
            uint32_t n = 0;
            dword_of(value, n);
            rc = hostreg_set_value(key, name.c_str(), REG_DWORD, &n, 4);
        } else {
            rc = hostreg_set_value(key, name.c_str(), REG_SZ, value.c_str(), static_cast<uint32_t>(value.size() + 1));
        }
        if (rc != HOSTREG_OK) break;
    }
    hostreg_close_key(key);
    return rc == HOSTREG_OK ? 0 : refused(path, rc);
}

int remove(const std::string& path, const std::string* name) {
    if (!name) {
        const int32_t rc = hostreg_delete_key(HKEY_LOCAL_MACHINE, path.c_str());
        return rc == HOSTREG_OK ? 0 : refused(path, rc);
    }
    HKEY key = nullptr;
    int32_t rc = hostreg_open_key(HKEY_LOCAL_MACHINE, path.c_str(), KEY_ALL_ACCESS, &key);
    if (rc != HOSTREG_OK) return refused(path, rc);
    rc = hostreg_delete_value(key, name->c_str());
    hostreg_close_key(key);
    return rc == HOSTREG_OK ? 0 : refused(path + " " + *name, rc);
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.empty()) return usage();
    const std::string cmd = args[0];
    args.erase(args.begin());
    if (cmd == "file" && args.empty()) {
        std::printf("%s\n", hostreg_file().c_str());
        return 0;
    }
    if (cmd == "list" && args.size() <= 1) {
        bool any = false;
        const int rc = list(args.empty() ? std::string() : key_path(args[0]), any);
        if (rc == 0 && !any) std::printf("(no keys)\n");
        return rc;
    }
    if (cmd == "get" && args.size() == 2) return get(key_path(args[0]), args[1]);
    if (cmd == "set") {
        const bool dword = !args.empty() && args[0] == "--dword";
        if (dword) args.erase(args.begin());
        if (args.size() < 2 || key_path(args[0]).empty()) return usage();
        return set(key_path(args[0]), dword, std::vector<std::string>(args.begin() + 1, args.end()));
    }
    if (cmd == "delete" && (args.size() == 1 || args.size() == 2) && !key_path(args[0]).empty())
        return remove(key_path(args[0]), args.size() == 2 ? &args[1] : nullptr);
    return usage();
}
