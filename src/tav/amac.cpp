// Attribute methods compiled on demand (see amac.h).

#include "tav/amac.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "host/hostproc.h"
#include "platform/env.h"
#include "platform/filesys.h"
#include "platform/path.h"
#include "platform/pathfs.h"
#include "platform/vrk_assert.h"
#include "runtime/estack.h"
#include "runtime/mfil.h"
#include "tav/obj/olib.h"
#include "tav/obj/omgr.h"
#include "tav/xcon.h"

namespace {

const char kSrc[] = "src/tav/amac";

constexpr int kMsgText = 4301;
const char kDefaultHome[] = "/usr/local/vrk";

std::string g_last_command;

// This name is the module's only key: compiling, loading, reloading and unloading all find it
// again by it, so the format must stay the same for all of them. Id 42 gives "attr:42".
std::string module_name(int id) { return "attr:" + std::to_string(id); }
std::string memfile_name(int id) { return std::string(mfil_memory_prefix()) + ":attr:" + std::to_string(id); }

// Returns -1 so that functions yielding a module index can return it directly; helpers with other
// result types ignore it and return their own failure value.
int32_t fail_text(int line, const std::string& text) {
    estack_push(2, kSrc, line, 0, kMsgText, text.c_str(), nullptr);
    return -1;
}

// Runs a command line hidden and waits: its exit status, or -1 after the report when it cannot be
// started. The line is split into words by the rule it was quoted with and started directly.
int exec_hidden(const std::string& line) {
    const pid_t pid = hostproc_spawn(line.c_str(), -1, -1, -1);
    if (pid < 0) {
        // Saved first, because the printing below may change errno.
        const int e = errno;
        // Goes to standard error only; nothing is put on the error stack, and amac_compile_attr
        // treats the -1 like any nonzero exit status.
        std::fprintf(stderr, "Tavlib_exec_system: Cannot execute command '%s'\n%s\n", line.c_str(), std::strerror(e));
        std::fflush(stderr);
        return -1;
    }
    return hostproc_wait(pid);
}

// The names of one compilation's files, sharing a unique prefix. There is no destructor, so each
// way out of amac_compile_attr has to call remove itself.
struct temp_files {
    std::string src, obj, err;
    void remove() const {
        // The results are ignored, since a run that failed early may not have made all three
        // files.
        for (const std::string* p : {&err, &src, &obj}) Path_Delete(p->c_str(), 0);
    }
};

// Writes the whole text; false after 4301.
bool write_source(const std::string& path, const char* text) {
    FILE* f = FileSys_fopen(path.c_str(), "w");
    if (f == nullptr) {
        fail_text(__LINE__, "Cannot write attribute method source " + path);
        return false;
    }
    // Empty text is no error: nothing is written, 0 equals 0, and an empty source file is left for
    // the compiler.
    const size_t n = std::strlen(text);
    const size_t written = n > 0 ? std::fwrite(text, 1, n, f) : 0;
    // Closing flushes the buffered text, so a full disk may show up only here. It is done before
    // the test so that the file is closed after a short write too.
    const bool closed = std::fclose(f) == 0;
    if (written != n || !closed) {
        fail_text(__LINE__, "Cannot write attribute method source " + path);
        return false;
    }
    return true;
}

// Reads the whole object file into a block of mtx; null after 4301.
unsigned char* read_object(MTXID mtx, const std::string& path, size_t* length) {
    const int32_t size = fsi_file_size(path.c_str());
    FILE* f = FileSys_fopen(path.c_str(), "rb");
    if (f == nullptr) {
        fail_text(__LINE__, "Cannot read compiled attribute method " + path);
        return nullptr;
    }
    long fsize = size;
    if (fsize < 0) {
        // The size query failed: take it from the stream.
        if (std::fseek(f, 0, SEEK_END) != 0 || (fsize = std::ftell(f)) < 0 || std::fseek(f, 0, SEEK_SET) != 0) {
            std::fclose(f);
            fail_text(__LINE__, "Cannot read compiled attribute method " + path);
            return nullptr;
        }
    }
    // At least one byte is asked for, so an empty file still gets a block and is then refused by
    // the length test below.
    auto* buf = static_cast<unsigned char*>(mtx_alloc(mtx, fsize > 0 ? static_cast<size_t>(fsize) : 1));
    if (buf == nullptr) {
        std::fclose(f);
        return nullptr;
    }
    const size_t got = fsize > 0 ? std::fread(buf, 1, static_cast<size_t>(fsize), f) : 0;
    std::fclose(f);
    // An empty object file counts as a failure, and so does a short read. The length is handed out
    // only when every byte arrived.
    if (fsize <= 0 || got != static_cast<size_t>(fsize)) {
        mtx_free(mtx, buf);
        fail_text(__LINE__, "Cannot read compiled attribute method " + path);
        return nullptr;
    }
    *length = got;
    return buf;
}

// The include directories from the repository's access-control code; empty when it cannot say.
std::vector<std::string> include_directories(MTXID mtx) {
    std::vector<std::string> dirs;
    char** list = nullptr;
    // A failure only means no extra directories: its report does not outlive this call.
    const etag_key mark = etag_add();
    // The call fills list with a null-terminated array of strings; the array and its strings are
    // freed from mtx below.
    const int ok = interp_call_by_name(mtx, BT_ARRAY, BT_STRING, &list, "eisacs", "Eacs_incl_path_args");
    if (!ok) estack_clear(mark);
    // Removed after the clearing, which needs the key to tell this call's reports from older ones.
    etag_remove_key(mark);
    if (ok && list != nullptr) {
        bool freed = true;
        for (char** p = list; *p != nullptr; ++p) {
            dirs.emplace_back(*p);
            // The string was copied into dirs just before, so it can go now; the array itself must
            // outlive the loop that reads it.
            if (!mtx_free(mtx, *p)) freed = false;
        }
        if (!mtx_free(mtx, list)) freed = false;
        // The compilation goes on: only the memory stays taken until the context goes.
        if (!freed) {
            std::fputs("mtx_free failed\n", stderr);
            std::fflush(stderr);
        }
    }
    return dirs;
}

// "compiler" -a [-I"d1" -I"d2" ...] -I "include" -o "object" "source"; empty when a path cannot
// be made.
std::string command_line(const std::string& home, const std::vector<std::string>& includes,
                         const temp_files& files) {
    const char* compiler = Path_AddName(home.c_str(), "bin/vrk_tav");
    if (compiler == nullptr) return "";
    // Copied into the line before Path_AddName is called again, so the two results need not be
    // valid at the same time. Each path is quoted by itself so that blanks inside it do not break
    // it into several words when the line is split.
    std::string line = hostproc_quote(compiler);
    line += " -a ";
    for (size_t i = 0; i < includes.size(); ++i) {
        // The first directory needs no blank of its own, as the text after -a already ends in one.
        line += i == 0 ? "-I" : " -I";
        line += hostproc_quote(includes[i].c_str());
    }
    const char* include = Path_AddName(home.c_str(), "include");
    if (include == nullptr) return "";
    line += " -I ";
    line += hostproc_quote(include);
    line += " -o ";
    line += hostproc_quote(files.obj.c_str());
    line += " ";
    line += hostproc_quote(files.src.c_str());
    return line;
}

oset* module_set() { return exec_get_objset(); }

}  // namespace

// Writes the source to a temporary file, runs the compiler, reads the object back and stores it as
// a memory file, from which amac_add_module registers the module. The files on disk are only a
// passage to and from the compiler; once the image is stored, the module depends on the memory
// file alone.
int32_t amac_compile_attr(MTXID mtx, const char* source, int id, const char*) {
    const char* base = Path_GetTempUniquePrefix("tv");
    if (base == nullptr || *base == '\0') return fail_text(__LINE__, "Cannot make a temporary file name");
    temp_files files{std::string(base) + ".tv", std::string(base) + ".to", std::string(base) + ".err"};
    // A null source is compiled as empty text.
    if (!write_source(files.src, source != nullptr ? source : "")) {
        files.remove();
        return -1;
    }

    // The default directory is used only when the variable is not set at all.
    const char* env_home = Env_Get("VRK_HOME");
    const std::string home = env_home != nullptr ? env_home : kDefaultHome;
    const std::vector<std::string> includes = include_directories(mtx);
    const std::string line = command_line(home, includes, files);
    if (line.empty()) {
        files.remove();
        return fail_text(__LINE__, "Cannot make the compiler command line from " + home);
    }
    // Recorded before the run, so the line can be inspected after a failed compilation too.
    g_last_command = line;

    // From here on the three files go on every way out.
    if (exec_hidden(line) != 0) {
        // Reached when the compiler could not be started as well as when it returned a nonzero
        // status. Neither case adds a message to the error stack.
        std::fputs("Tavrin compile failed!!\n", stderr);
        std::fflush(stderr);
        files.remove();
        return -1;
    }
    size_t length = 0;
    unsigned char* bytes = read_object(mtx, files.obj, &length);
    if (bytes == nullptr) {
        files.remove();
        return -1;
    }
    const std::string module = module_name(id);
    // Checked only after compiling: if the module is there already, the new image is dropped and
    // the old index returned. A caller that wants changed source to take effect must first unload
    // the module through amac_reload_attr or amac_unload_attr.
    const int32_t present = omgr_find_module(module_set(), module.c_str());
    if (present != OBJID_BAD) {
        // The loaded module reads its segments from the memory file: it is not replaced under it.
        mtx_free(mtx, bytes);
        files.remove();
        return present;
    }
    const std::string memfile = memfile_name(id);
    const bool stored = mfil_store_memfile(memfile.c_str(), bytes, length) != 0;
    mtx_free(mtx, bytes);
    // The module is added only when the image was stored; otherwise its name would lead to a
    // memory file without it.
    const bool added = stored && amac_add_module(mtx, memfile.c_str(), module.c_str()) != 0;
    files.remove();
    if (!added) return -1;
    // amac_add_module tells only success or failure, so the index is looked up by name.
    return omgr_find_module(module_set(), module.c_str());
}

// The second half of amac_compile_attr for an image compiled earlier: no compiler and no temporary
// files, only the memory file and the module entry.
int32_t amac_load_attr(MTXID mtx, const unsigned char* compiled, int id, const char*) {
    if (compiled == nullptr) return fail_text(__LINE__, "No compiled attribute method");
    // The bytes 00 00 01 02 give 258. Each byte is widened to unsigned before the shift, since
    // 0x80 or more shifted by 24 would not fit a signed int.
    const uint32_t n = (uint32_t{compiled[0]} << 24) | (uint32_t{compiled[1]} << 16) | (uint32_t{compiled[2]} << 8) |
                       uint32_t{compiled[3]};
    const std::string memfile = memfile_name(id);
    const std::string module = module_name(id);
    // The loaded module reads its segments from the memory file: it is not replaced under it.
    const int32_t present = omgr_find_module(module_set(), module.c_str());
    // An already loaded module wins, and the compiled value passed in is then not used.
    if (present != OBJID_BAD) return present;
    // The image starts after the four count bytes. The count is the only length known here, so
    // compiled must hold at least 4 + n bytes.
    if (!mfil_store_memfile(memfile.c_str(), compiled + 4, n)) return -1;
    if (!amac_add_module(mtx, memfile.c_str(), module.c_str())) return -1;
    return omgr_find_module(module_set(), module.c_str());
}

// Finds where the image starts inside the memory file and records that offset with the module; the
// segments themselves are not read here.
int amac_add_module(MTXID mtx, const char* memfile, const char* module) {
    olib* lib = olib_open(mtx, memfile);
    if (lib == nullptr) return 0;
    mfil* stream = nullptr;
    if (olib_find_image(lib, &stream) == nullptr) return 0;  // the library is closed
    // Taken while the library is still open, because the next search closes it and the stream with
    // it.
    const long pos = mfil_tell(stream);
    // The memory file holds one image: asking again closes the library.
    if (olib_find_image(lib, nullptr) != nullptr) olib_close(lib);
    // Tested after the library is closed, so this way out leaves nothing open. It refuses a failed
    // position query and an offset too large for the 32-bit parameter below.
    if (pos < 0 || pos > INT32_MAX) return 0;
    return omgr_add_module(module_set(), nullptr, memfile, module, static_cast<int32_t>(pos), 0);
}

// Never recompiles: a result of -1 tells the caller to compile or load the module again.
int32_t amac_reload_attr(int id, const char*, int32_t modified) {
    oset* set = module_set();
    const std::string module = module_name(id);
    const int32_t index = omgr_find_module(set, module.c_str());
    if (index == OBJID_BAD) return -1;
    // Equal times count as current: with a load time of 100, a modification at 100 keeps the
    // module and one at 101 unloads it.
    if (omgr_load_time(set, index) >= modified) return index;
    std::fprintf(stderr, "Warning: Reloading module attr:%d !!!\n", id);
    std::fputs("It may cause unpredictable Tavrin errors.\n", stderr);
    std::fflush(stderr);
    // The module goes before its memory file, from which it reads its segments. In between, the
    // interpreter drops its links to the module, so that no later call follows one to a removed
    // entry.
    omgr_remove_module(set, index);
    interp_forget_module_links(module.c_str());
    mfil_remove_memfile(memfile_name(id).c_str());
    return -1;
}

int amac_unload_attr(int id) {
    oset* set = exec_objset_or_null();
    // Without a module set no module can be loaded, so there is nothing to unload.
    if (!set) return 0;
    const std::string module = module_name(id);
    const int32_t index = omgr_find_module(set, module.c_str());
    if (index == OBJID_BAD) return 0;
    // The same order as in amac_reload_attr: module, links, then memory file.
    omgr_remove_module(set, index);
    interp_forget_module_links(module.c_str());
    mfil_remove_memfile(memfile_name(id).c_str());
    return 1;
}

int amac_call_attr(MTXID mtx, int32_t module, const char* function, tavargs* args, dval* result) {
    // The module is given by its index, so the name parameter stays null.
    return interp_call(mtx, module_set(), module, nullptr, function, args, INTERP_CONVERT, result);
}

// Works only for a module whose library is a memory file, as the attribute modules are; any other
// module fails the assertion.
unsigned char* amac_open_memfile(int32_t module) {
    const char* filename = omgr_library_name(module_set(), module);
    VRK_ASSERT_TEXT_AT(kSrc, filename != nullptr && mfil_is_memfile_name(filename), "mfil_is_memfile(filename)");
    mfil* mfp = mfil_open(filename, "rb");
    VRK_ASSERT_TEXT_AT(kSrc, mfp != nullptr, "!nil(mfp)");
    unsigned char* bulkptr = mfil_memfile_buffer(mfp);
    VRK_ASSERT_TEXT_AT(kSrc, bulkptr != nullptr, "!nil(bulkptr)");
    // Closes only this handle. The buffer belongs to the memory file, so the returned pointer must
    // not be used after the attribute has been reloaded or unloaded, which removes that file.
    mfil_close(mfp);
    return bulkptr;
}

int amac_noop(dval*, const dval*) { return 1; }

namespace testhooks {
void amac_reset() { g_last_command.clear(); }
const char* amac_last_command() { return g_last_command.c_str(); }
}  // namespace testhooks
