// Installation and product information.
#include "platform/prod.h"

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "host/hostsys.h"
#include "platform/env.h"
#include "platform/filesys.h"
#include "platform/msgprint.h"
#include "platform/path.h"
#include "platform/strtok.h"
#include "platform/pathfs.h"
#include "platform/pref.h"
#include "platform/process.h"
#include "platform/vrk_assert.h"
#include "platform/winsvc.h"

namespace {

const char kSrc[] = "src/prod";

const char kDefaultRelease[] = "5.0.1";
const char kDefaultBuildnum[] = "0000";
const char kDefaultAuthent[] = "external";
// environment_key replaces the %s with the server name; the text is not used as a printf format.
const char kEnvKeyFormat[] = "SOFTWARE\\ORVANDEL\\Varlin\\%s\\Environment";
// The computer name as a server name keeps at most this many characters.
constexpr size_t kServerNameMax = 18;
// ORVANDELSERVER is kept in a field of this many characters.
constexpr uint32_t kServerFieldMax = 16;
// Longest registry text taken into the environment.
constexpr uint32_t kRegTextMax = ENV_MAX_TEXT;
// Size of the print buffer of prod_GetReleaseInfoForPrint.
constexpr size_t kPrintBuffer = 1025;

// The closing null is what ends the loop in prod_JoinLegalLines and tells callers of
// prod_GetLegalLines where to stop.
const char* const kLegalLines[] = {
    "Kso Dunmarre Vantrel",
    "This software and its documentation are the confidential and proprietary information of Morvanthe.",
    "Use, reproduction and disclosure are governed by the license agreement under which it is furnished.",
    nullptr,
};

const char kRestricted[] =
    "RESTRICTED RIGHTS: Use, duplication or disclosure by the Government is subject to the restrictions "
    "of the license agreement under which this software is furnished.";

// A kept answer: a path of up to VRK_MAXPATHLEN characters.
struct KeptPath {
    // Set only after a path was built, so a failed attempt is tried again on the next call.
    bool known = false;
    char text[VRK_MAXPATHLEN + 1] = "";
};

// A kept text of any length; `null` marks an answer that is no text.
struct KeptText {
    bool known = false;
    // Together with known, this remembers a missing file as an answer, so the file is not looked
    // for again.
    bool null = false;
    std::string text;
    const char* get() const { return null ? nullptr : text.c_str(); }
};

// Holds the answers kept between calls, along with the terminal mode and the replaced program
// path. Getters return pointers into it, so replacing or reassigning a member affects the texts
// already handed out.
struct State {
    std::string home;
    KeptPath bindir, dbutildir, utildir, orvandeldir;
    KeptText infdir;
    KeptText version[4];
    // Kept beside the text because a failed server query is answered again later with the same
    // errno.
    int version_errno = 0;  // of the server version
    KeptText buildnum, copyright, default_dbms, dbms_authent;
    std::string product_name;
    char release_info[kPrintBuffer] = "";
    bool path_set = false;
    int tty = 0;
    bool exe_override = false;
    std::string exe;
};

// Allocated once and not deleted, so the pointers handed out stay usable while static objects are
// destroyed at exit.
State& st() {
    static State* s = new State();
    return *s;
}

bool same_ignoring_case(const char* a, const char* b) { return String_IsEqual(a, b, 1) == 1; }

bool exe_path(std::string& out) {
    // A replaced path that is empty counts as unknown, which sends prod_GetHome to its last
    // fallback.
    if (st().exe_override) {
        out = st().exe;
        return !out.empty();
    }
    return host_module_file_name(out) == 0 && !out.empty();
}

// The home joined with the names; null when the home is unknown or empty or the result too long.
const char* home_dir(KeptPath& kept, const char* first, const char* second) {
    // Once kept, the path no longer follows VRK_HOME, although prod_GetHome itself reads the
    // variable on each call.
    if (kept.known) return kept.text;
    const char* home = prod_GetHome();
    if (home == nullptr || *home == '\0') return nullptr;
    const char* p = Path_AddName(home, first);
    if (p != nullptr && second != nullptr) p = Path_AddName(p, second);
    if (p == nullptr) return nullptr;
    std::strcpy(kept.text, p);  // Path_AddName results fit VRK_MAXPATHLEN
    kept.known = true;
    return kept.text;
}

// Reads a small text file; trailing white space removed; null when missing, empty or blank.
char* read_text_file(const char* path) {
    if (path == nullptr) return nullptr;
    int64_t size = f64_filesize(path);
    if (size < 1) return nullptr;
    // Keeps the n + 1 below from wrapping to 0 where size_t is narrower than the 64-bit file size.
    if (static_cast<uint64_t>(size) > SIZE_MAX - 1) {
        errno = ENOMEM;
        return nullptr;
    }
    FILE* f = FileSys_fopen(path, "r");
    if (f == nullptr) return nullptr;
    auto n = static_cast<size_t>(size);
    char* text = static_cast<char*>(std::malloc(n + 1));
    if (text == nullptr) {
        std::fclose(f);
        errno = ENOMEM;
        return nullptr;
    }
    size_t got = std::fread(text, 1, n, f);
    std::fclose(f);
    text[got] = '\0';  // the file may have shrunk meanwhile
    // The length is taken from the text, so a zero byte inside the file ends it early. It also
    // means the trimming loop does not meet a terminator, which strchr would count as a match.
    size_t end = std::strlen(text);
    while (end > 0 && std::strchr(" \t\n\r\v\f", text[end - 1]) != nullptr) --end;
    text[end] = '\0';
    if (end == 0) {
        std::free(text);
        return nullptr;
    }
    return text;
}

// Fills a kept text from a file under the home, or the default (null: no text).
const char* kept_home_file(KeptText& kept, const char* directory, const char* file, const char* def) {
    // The file is read at most once. Its text wins over the default, and without either the kept
    // answer is null.
    if (!kept.known) {
        char* t = prod_ReadHomeFile(directory, file);
        if (t != nullptr) {
            kept.text = t;
            std::free(t);
        } else if (def != nullptr) {
            kept.text = def;
        } else {
            kept.null = true;
        }
        kept.known = true;
    }
    return kept.get();
}

std::string environment_key(const std::string& server) {
    std::string key = kEnvKeyFormat;
    // A server named db_1 gives SOFTWARE\ORVANDEL\Varlin\db_1\Environment. The placeholder must
    // stay in the format, since replace throws when find has no match.
    key.replace(key.find("%s"), 2, server);
    return key;
}

bool is_windows_nt() {
    host_version_info v{};
    // A failed version query counts as not being Windows NT.
    return host_get_version_info(v) == 0 && v.platform_id == 2;
}

// The database server's version from the output of its status tool.
const char* server_version(std::string& out) {
    // prod_GetInfdir gives an empty text when the directory is not recorded, so the empty case is
    // the one that stops here.
    const char* infdir = prod_GetInfdir();
    if (infdir == nullptr || *infdir == '\0') {
        errno = ENOENT;
        return nullptr;
    }
    std::string tool = std::string(infdir) + "\\bin\\vnstat.exe";
    // The length is checked first: the line buffer below is sized for a path of at most
    // VRK_MAXPATHLEN characters plus a few more for quotes and the argument.
    if (tool.size() > VRK_MAXPATHLEN || !Path_IsExecutable(tool.c_str())) {
        errno = ENOENT;
        return nullptr;
    }
    // The tool's path is quoted when it holds a blank, so the command line keeps it one word.
    char line[VRK_MAXPATHLEN + 16];
    if (process_create_command(line, sizeof line, nullptr, tool.c_str(), "-", nullptr) == nullptr) {
        errno = ENOENT;
        return nullptr;
    }
    // Has to come before the tool is started. If one of the registry values cannot be read, the
    // tool is not run at all.
    if (!Prod_Set_Orvandel_Env()) {
        errno = ENOENT;
        return nullptr;
    }
    const char* output = process_start(line);
    if (output == nullptr) {
        // Replaces the errno 1 of process_start, so callers see ENOENT for each failure before the
        // output is parsed.
        errno = ENOENT;
        return nullptr;
    }
    // Takes the word after the first blank that follows "Version": from "Varlin Version 7.3.1 --
    // ready" the blank is the one before 7, the word ends at the next blank, and the result is
    // 7.3.1. With two blanks after "Version" the result is an empty text.
    const char* v = std::strstr(output, "Version");
    const char* blank = v != nullptr ? std::strchr(v, ' ') : nullptr;
    if (blank == nullptr) {
        errno = ENOEXEC;  // 8: the expected text is missing from the output
        return nullptr;
    }
    const char* start = blank + 1;
    size_t n = std::strcspn(start, " \t\r\n");
    // Copied out because the output belongs to process_start and is replaced by its next
    // successful run.
    out.assign(start, n);
    return out.c_str();
}

}  // namespace

// Builds the name character by character: DB-Srv01 becomes db_srv01, and 9node becomes anode
// because a first character that is not a letter turns into a. An empty name stays empty. The
// result lives in one static buffer, so the next call overwrites it.
const char* prod_ServerName(const char* computer_name) {
    static char name[kServerNameMax + 1];
    if (computer_name == nullptr) return nullptr;
    char local[kServerNameMax + 1];
    size_t n = 0;
    for (; n < kServerNameMax && computer_name[n] != '\0'; ++n) {
        // The character functions need a value in the range of unsigned char; a negative char
        // would be undefined behaviour.
        auto c = static_cast<unsigned char>(computer_name[n]);
        char out;
        if (std::isalpha(c)) out = static_cast<char>(std::tolower(c));
        else if (n == 0) out = 'a';
        else if (std::isdigit(c) || c == '_') out = static_cast<char>(c);
        else out = '_';
        local[n] = out;
    }
    local[n] = '\0';
    // The name is built apart and copied last, so the argument may be the static buffer of an
    // earlier call.
    std::memcpy(name, local, n + 1);
    return name;
}

const char* prod_GetHome() {
    State& s = st();
    // Read on every call, so a later change of VRK_HOME takes effect here. The returned text is
    // replaced by the next call.
    const char* v = Env_Get("VRK_HOME");
    if (v != nullptr && *v != '\0') {
        s.home = v;
        return s.home.c_str();
    }
    std::string exe;
    std::string home;
    if (exe_path(exe)) {
        // Drops the program name and its directory, then a remaining bin. C:\vrk\bin\x.exe gives
        // C:\vrk\bin, then C:\vrk. C:\vrk\bin\sub\x.exe gives C:\vrk\bin\sub, then C:\vrk\bin, and
        // the test below takes off bin to reach C:\vrk as well.
        const char* p = Path_RemoveNameLast(exe.c_str());
        if (p != nullptr) p = Path_RemoveNameLast(p);
        if (p != nullptr) {
            const char* last = Path_GetNameLast(p);
            if (last != nullptr && same_ignoring_case(last, "bin")) p = Path_RemoveNameLast(p);
        }
        if (p != nullptr) home = p;
    }
    if (home.empty()) {
        // Last resort when the program path is unknown or too short to strip: the absolute form of
        // an empty path.
        const char* cur = Path_MakeAbsolute("");
        if (cur == nullptr) return nullptr;
        home = cur;
    }
    // Exporting the derived home lets the next call take the short way at the top, and other
    // readers of the variable find the same directory.
    Env_Set("VRK_HOME", home.c_str());
    s.home = home;
    return s.home.c_str();
}

const char* prod_GetBindir() { return home_dir(st().bindir, "bin", nullptr); }
const char* prod_GetDbutildir() { return home_dir(st().dbutildir, "bin", "dbutil"); }
const char* prod_GetUtildir() { return home_dir(st().utildir, "bin", "util"); }
const char* prod_GetOrvandelDir() { return home_dir(st().orvandeldir, "orvandel", "bin"); }

const char* prod_GetInfdir() {
    KeptText& kept = st().infdir;
    if (kept.known) return kept.get();
    // Marked before the lookup, so each failure below is kept as an empty text and the registry is
    // asked once. The null flag is not set here, so the answer is a text in every case.
    kept.known = true;
    kept.text.clear();
    if (!is_windows_nt()) return kept.get();
    std::string computer;
    if (host_get_computer_name(computer) != 0) {
        // Saved first, because printing the first message may change errno before the second one
        // uses it.
        int err = errno;
        message_print(0, "GetComputerName() in prod_GetInfdir()\n");
        message_print(0, "error no: %d\n", static_cast<int>(host_win32_error(err)));
        return kept.get();
    }
    // The registry files the environment under the server's form of the computer name, so the raw
    // name has to pass through prod_ServerName.
    std::string key = environment_key(prod_ServerName(computer.c_str()));
    char value[VRK_MAXPATHLEN + 1];
    if (!Registry_GetValue(nullptr, HKEY_LOCAL_MACHINE, key.c_str(), "ORVANDELDIR", value, sizeof value)) {
        message_print(0, "Registry_Read failed on key ORVANDELDIR\n");
        return kept.get();
    }
    kept.text = value;
    return kept.get();
}

int prod_GetModeTty() { return st().tty; }
void prod_SetModeTty(int flag) { st().tty = flag; }

const char* prod_GetProductName() {
    const char* v = pref_Get("Branding", "Product_name");
    // Looked up again on each call, so a changed branding shows at once; the pointer from an
    // earlier call is then out of date.
    st().product_name = (v != nullptr && *v != '\0') ? v : PROD_NAME;
    return st().product_name.c_str();
}

const char* prod_GetVersion(int kind) {
    // The kind is used as an index into the four kept versions right below.
    VRK_ASSERT_AT(kSrc, kind >= 0 && kind <= 3);
    State& s = st();
    KeptText& kept = s.version[kind];
    if (kept.known) {
        // A failed server query is kept as an empty text. Setting errno again lets later callers
        // tell it from a real answer, just as on the first call.
        if (kind == 2 && s.version_errno != 0) errno = s.version_errno;
        return kept.get();
    }
    // Marked before the work, so failures are kept too and the status tool is started at most once
    // per process, unless the kept answers are reset.
    kept.known = true;
    char* t = nullptr;
    switch (kind) {
        case 0:
            t = prod_ReadHomeFile("etc", "release");
            // Without a release file under the home, one beside the program is tried before the
            // built-in release.
            if (t == nullptr) t = prod_ReadExeDirFile("release");
            kept.text = t != nullptr ? t : kDefaultRelease;
            break;
        case 1:
            t = prod_ReadHomeFile("etc", "dbschema.ver");
            // A missing schema version falls back to the home's release file, but not to the one
            // beside the program.
            if (t == nullptr) t = prod_ReadHomeFile("etc", "release");
            kept.text = t != nullptr ? t : kDefaultRelease;
            break;
        case 2: {
            std::string v;
            if (server_version(v) != nullptr) {
                kept.text = v;
            } else {
                // Taken at once, before another call can change errno.
                s.version_errno = errno;
                kept.text.clear();
            }
            break;
        }
        // The assertion above leaves kind 3 for this branch; a missing patch list is an empty
        // text, not null.
        default:
            t = prod_ReadHomeFile("etc", "patches.txt");
            kept.text = t != nullptr ? t : "";
            break;
    }
    // For the server version t is still null, which free accepts.
    std::free(t);
    return kept.get();
}

const char* prod_GetBuildnum(int kind) {
    VRK_ASSERT_AT(kSrc, kind == 0);
    return kept_home_file(st().buildnum, "lib", "buildnum", kDefaultBuildnum);
}

char* prod_GetReleaseLine(char* buffer, size_t size) {
    if (buffer == nullptr) {
        errno = EINVAL;
        return nullptr;
    }
    std::string line = std::string(PROD_NAME) + " Release " + prod_GetVersion(0) + " ";
    // Uses >= to leave room for the terminator. With the default release the line has 20 + 9 + 5 +
    // 1 = 35 characters, so the buffer needs at least 36.
    if (line.size() >= size) {
        errno = E2BIG;
        return nullptr;
    }
    std::memcpy(buffer, line.c_str(), line.size() + 1);
    return buffer;
}

const char* prod_GetReleaseInfoForPrint() {
    std::string name = prod_GetProductName();
    const char* pv = pref_Get("Branding", "Product_version");
    // The branding can replace the version in this text only; prod_GetVersion and the registry key
    // keep the real release.
    std::string version = (pv != nullptr && *pv != '\0') ? pv : prod_GetVersion(0);
    std::string text = name + " Release " + version + "." + prod_GetBuildnum(0) + " ";
    // At most 1024 characters fit beside the terminator. With all defaults the text is "Kso
    // Dunmarre Vantrel Release 5.0.1.0000 ".
    if (text.size() >= kPrintBuffer) {
        errno = E2BIG;
        return nullptr;
    }
    std::memcpy(st().release_info, text.c_str(), text.size() + 1);
    return st().release_info;
}

const char* prod_GetCopyrightInfoForPrint() { return kept_home_file(st().copyright, "etc", "copyright", nullptr); }

const char* prod_GetRestrictedInfoForPrint() { return kRestricted; }

const char* const* prod_GetLegalLines() { return kLegalLines; }

char* prod_JoinLegalLines(char* buffer, size_t size) {
    if (buffer == nullptr) {
        errno = EINVAL;
        return nullptr;
    }
    std::string all;
    for (const char* const* l = kLegalLines; *l != nullptr; ++l) {
        all += *l;
        all += "\n";
    }
    // Nothing is written unless all lines and the terminator fit, so the caller does not get a cut
    // notice.
    if (all.size() >= size) {
        errno = E2BIG;
        return nullptr;
    }
    std::memcpy(buffer, all.c_str(), all.size() + 1);
    return buffer;
}

const char* prod_GetDefaultDbms() { return kept_home_file(st().default_dbms, "lib", "DEFAULT_DBMS", nullptr); }

const char* prod_GetDbmsAuthent() { return kept_home_file(st().dbms_authent, "etc", "DBMS_AUTHENT", kDefaultAuthent); }

int prod_SetDbmsAuthent(int kind) {
    VRK_ASSERT_AT(kSrc, kind == 0 || kind == 1);
    const char* home = prod_GetHome();
    // Without a home nothing is opened; the relative path below then serves only for the message.
    const char* path = home != nullptr ? Path_AddName(home, "etc\\DBMS_AUTHENT") : nullptr;
    std::string p = path != nullptr ? path : "etc\\DBMS_AUTHENT";
    FILE* f = path != nullptr ? FileSys_fopen(p.c_str(), "w") : nullptr;
    if (f == nullptr) {
        message_print(3, "Unable to open %s.\n", p.c_str());
        return 0;
    }
    const char* word = kind == 0 ? "external" : "database";
    bool ok = std::fputs(word, f) >= 0;
    // The close is evaluated first so that it runs even after a failed write. Its result counts
    // because buffered text may reach the disk only then.
    ok = (std::fclose(f) == 0) && ok;
    return ok ? 1 : 0;
}

// The key ends in the release that prod_GetVersion(0) keeps, for example Software\Morvanthe\CM
// Vantrel\5.0.1, so installations of different releases read different registry keys.
char* prod_GetProductRegKey(char* buffer, size_t size) {
    if (buffer == nullptr) return nullptr;
    const char* release = prod_GetVersion(0);
    std::string key = PROD_REG_KEY;
    if (release != nullptr && *release != '\0') {
        key += "\\";
        key += release;
    }
    if (key.size() >= size) {
        errno = E2BIG;
        return nullptr;
    }
    std::memcpy(buffer, key.c_str(), key.size() + 1);
    return buffer;
}

int prod_GetRegMachineName(char* buffer, int size) {
    VRK_ASSERT_AT(kSrc, buffer != nullptr);
    // Must come before the cast below, which would turn a negative size into a huge unsigned one.
    if (size < 1) return 0;
    char key[VRK_MAXPATHLEN + 1];
    if (prod_GetProductRegKey(key, sizeof key) == nullptr) return 0;
    return Registry_GetValue(nullptr, HKEY_LOCAL_MACHINE, key, "RegMachineName", buffer,
                             static_cast<uint32_t>(size))
               ? 1
               : 0;
}

int prod_GetServerPort() {
    char key[VRK_MAXPATHLEN + 1];
    // A key that cannot be built gives the same -1 as a missing value.
    if (prod_GetProductRegKey(key, sizeof key) == nullptr) return -1;
    uint32_t port = 0;
    if (!Registry_GetValue(nullptr, HKEY_LOCAL_MACHINE, key, "ServerPort", &port, sizeof port)) return -1;
    return static_cast<int32_t>(port);
}

int prod_SetPath() {
    State& s = st();
    // The work is done once per process; a failed call does not set the flag, so it can be
    // repeated.
    if (s.path_set) return 1;
    const char* v = Env_Get("PATH");
    if (v == nullptr) {
        message_print(3, "Env_Get(PATH) failed.\n");
        return 0;
    }
    std::string path = v;

    // The search path has at least two elements: the product's directory is looked for in the first
    // place and the database server's in the second.
    const char* e = Env_GetPathFirst(path.c_str());
    if (e == nullptr) {
        message_print(3, "Env_GetPathFirst(%s) failed.\n", path.c_str());
        return 0;
    }
    // Copied before the walk goes on, since the next call may reuse the text behind the pointer.
    // Env_GetPathNext continues the walk begun by Env_GetPathFirst, so no other walk may come
    // between them.
    const std::string first = e;
    e = Env_GetPathNext();
    if (e == nullptr) {
        message_print(3, "Env_GetPathNext(%s) failed.\n", path.c_str());
        return 0;
    }
    const std::string second = e;

    const char* bin = prod_GetBindir();
    const char* orv = prod_GetOrvandelDir();
    if (bin == nullptr || orv == nullptr) {
        message_print(3, "prod_GetBindir() failed.\n");
        return 0;
    }
    // Both are copied so that the comparisons and the later steps do not depend on kept buffers.
    std::string bindir = bin, orvdir = orv;

    std::string list = path;
    bool changed = false;
    // Each call puts one directory in front of the list built so far; the environment itself is
    // not touched until both have succeeded.
    auto prepend = [&](const std::string& dir) {
        const char* joined = Env_PrependPath(list.c_str(), dir.c_str());
        if (joined == nullptr) {
            message_print(3, "Env_PrependPath(%s, %s) failed.\n", list.c_str(), dir.c_str());
            return false;
        }
        list = joined;
        changed = true;
        return true;
    };
    // The server's directory goes in first so that the product's ends up ahead of it: C:\a;C:\b
    // becomes orvdir;C:\a;C:\b and then bindir;orvdir;C:\a;C:\b. Both tests look at the elements
    // read from the original PATH.
    if (!Path_IsEquivalent(second.c_str(), orvdir.c_str()) && !prepend(orvdir)) return 0;
    if (!Path_IsEquivalent(first.c_str(), bindir.c_str()) && !prepend(bindir)) return 0;
    // Written once and only when something was added, so the earlier failures leave PATH as it
    // was.
    if (changed && !Env_Set("PATH", list.c_str())) {
        message_print(3, "Env_Get(PATH, %s) failed.\n", list.c_str());
        return 0;
    }
    LoadDll_load(bindir.c_str());
    s.path_set = true;
    return 1;
}

int Prod_Set_Orvandel_Env() {
    std::string computer;
    if (host_get_computer_name(computer) != 0) {
        int err = errno;
        message_print(3, "GetComputerName() in Prod_Set_Orvandel_Env()\n");
        message_print(3, "error no: %d\n", static_cast<int>(host_win32_error(err)));
        return 0;
    }
    std::string key = environment_key(prod_ServerName(computer.c_str()));
    static const char* const kNames[] = {"ORVANDELDIR", "ORVANDELSERVER", "VNCONFIG", "ORVANDELSQLHOSTS",
                                         "REGMACHINE"};
    // Stops at the first value that is missing or cannot be set; the variables before it in the
    // list stay set.
    for (const char* name : kNames) {
        bool server = std::strcmp(name, "ORVANDELSERVER") == 0;
        std::string value(kRegTextMax + 1, '\0');
        // ORVANDELSERVER is given 17 bytes, 16 characters and the terminator, although the buffer
        // behind it is larger.
        uint32_t size = server ? kServerFieldMax + 1 : kRegTextMax + 1;
        if (!Registry_GetValue(nullptr, HKEY_LOCAL_MACHINE, key.c_str(), name, value.data(), size)) {
            message_print(0, "Registry_Read failed on key %s\n", name);
            return 0;
        }
        // The buffer starts as zeros and is cut back to the text that was read, so the length test
        // below works.
        value.resize(std::strlen(value.c_str()));
        // An empty server entry falls back to the computer name as the host reports it, not to the
        // form made by prod_ServerName.
        if (server && value.empty()) value = computer;
        if (!Env_Set(name, value.c_str())) return 0;
    }
    return 1;
}

char* prod_ReadHomeFile(const char* directory, const char* file) {
    const char* home = prod_GetHome();
    if (home == nullptr || directory == nullptr || file == nullptr) return nullptr;
    const char* p = Path_AddName(home, directory);
    if (p != nullptr) p = Path_AddName(p, file);
    if (p == nullptr) return nullptr;
    // Copied out of the path module's result before the reading functions run, as they may use
    // that module too.
    std::string path = p;
    return read_text_file(path.c_str());
}

char* prod_ReadExeDirFile(const char* file) {
    // Follows the replaced program path as well, so a test can place the file beside a made-up
    // program.
    std::string exe;
    if (file == nullptr || !exe_path(exe)) return nullptr;
    const char* p = Path_RemoveNameLast(exe.c_str());
    if (p != nullptr) p = Path_AddName(p, file);
    if (p == nullptr) return nullptr;
    std::string path = p;
    return read_text_file(path.c_str());
}

namespace testhooks {
void prod_set_exe_path(const char* path) {
    // Answers already kept are not computed again. A test calls prod_reset first and this
    // afterwards, because the reset also drops the replacement.
    st().exe_override = path != nullptr;
    st().exe = path != nullptr ? path : "";
}

// Clears the module's own state but not the environment: a VRK_HOME exported by prod_GetHome
// remains and is used again unless the test removes it. Texts returned earlier must not be used
// afterwards.
void prod_reset() { st() = State(); }
}  // namespace testhooks
