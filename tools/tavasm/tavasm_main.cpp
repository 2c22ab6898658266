// tavasm: assembles a listing into an object image, or dumps object files.
//
//   tavasm [-o OUT] [--raw] [--dump] [--module NAME] LISTING
//   tavasm --dump OBJECT_FILE
//
// The output is a wrapped image ("!<oimg>", the form a bare object file has) unless --raw asks for
// the image alone; OUT defaults to the listing's name with ".to". --module names the module of a
// listing without ".module". --dump prints the record dumps of the assembled module, or of every
// image of an object file or library.
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <string>

#include "assembler.h"
#include "runtime/estack.h"
#include "runtime/mfil.h"
#include "tav/obj/oimg.h"
#include "tav/obj/olib.h"

namespace {

int usage() {
    std::fprintf(stderr,
                 "usage: tavasm [-o OUT] [--raw] [--dump] [--module NAME] LISTING\n"
                 "       tavasm --dump OBJECT_FILE\n");
    return 2;
}

// The engine takes Windows paths; drive C: is the host root.
std::string engine_path(const std::string& host) {
    std::string abs = host;
    if (abs.empty() || abs[0] != '/') {
        char cwd[PATH_MAX];
        if (getcwd(cwd, sizeof cwd) == nullptr) return host;
        abs = std::string(cwd) + "/" + host;
    }
    std::string out = "C:" + abs;
    for (char& c : out) {
        if (c == '/') c = '\\';
    }
    return out;
}

bool is_object_file(const std::string& head) {
    return head.compare(0, 8, "!<arch>\n") == 0 || head.compare(0, 8, "<aiaff>\n") == 0 ||
           head.compare(0, 8, "!<oimg>\n") == 0 || head.compare(0, 4, "OIMG") == 0;
}

// The whole file; false when it cannot be read. The stream is close-on-exec like every fd here.
bool read_file(const std::string& path, std::string* out) {
    FILE* f = std::fopen(path.c_str(), "rbe");
    if (f == nullptr) return false;
    char buf[65536];
    size_t n = 0;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out->append(buf, n);
    const bool ok = std::ferror(f) == 0;
    std::fclose(f);
    return ok;
}

// Dumps every image of the object file; `raw` when it is a bare image ("OIMG") rather than a library.
int dump_object_file(const std::string& path, bool raw) {
    MTXID m = mtx_open("tools/tavasm", __LINE__);
    const std::string epath = engine_path(path);
    if (raw) {
        mfil* s = mfil_open(epath.c_str(), "rb");
        oimg* img = s != nullptr ? Oimg_read(m, s, 1) : nullptr;
        if (s != nullptr) mfil_close(s);
        if (img == nullptr) {
            estack_print(0);
            return 1;
        }
        tavasm_dump_image(img, stdout);
        return 0;
    }
    olib* lib = olib_open(m, epath.c_str());
    if (lib == nullptr) {
        estack_print(0);
        return 1;
    }
    mfil* s = nullptr;
    while (olib_find_image(lib, &s) != nullptr) {
        oimg* img = Oimg_read(m, s, 1);
        if (img == nullptr) {
            olib_close(lib);
            estack_print(0);
            return 1;
        }
        tavasm_dump_image(img, stdout);
    }
    const int rc = estack_is_empty(0) ? 0 : 1;
    estack_print(0);
    return rc;
}

}  // namespace

int main(int argc, char** argv) {
    std::string out, input, module;
    bool raw = false, dump = false;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "-o" && i + 1 < argc) {
            out = argv[++i];
        } else if (a == "--module" && i + 1 < argc) {
            module = argv[++i];
        } else if (a == "--raw") {
            raw = true;
        } else if (a == "--dump") {
            dump = true;
        } else if (!a.empty() && a[0] == '-') {
            return usage();
        } else if (input.empty()) {
            input = a;
        } else {
            return usage();
        }
    }
    if (input.empty()) return usage();
    std::string text;
    if (!read_file(input, &text)) {
        std::fprintf(stderr, "tavasm: cannot read %s\n", input.c_str());
        return 1;
    }
    if (is_object_file(text)) {
        if (!dump) {
            std::fprintf(stderr, "tavasm: %s is an object file; use --dump\n", input.c_str());
            return 1;
        }
        return dump_object_file(input, text.compare(0, 4, "OIMG") == 0);
    }

    MTXID m = mtx_open("tools/tavasm", __LINE__);
    std::string errors;
    oimg* img = tavasm_assemble(m, text, input, module.empty() ? nullptr : module.c_str(), &errors);
    if (img == nullptr) {
        std::fputs(errors.c_str(), stderr);
        return 1;
    }
    if (out.empty()) {
        out = input;
        const size_t slash = out.rfind('/');
        const size_t dot = out.rfind('.');
        if (dot != std::string::npos && (slash == std::string::npos || dot > slash)) out.resize(dot);
        out += ".to";
    }
    const std::string eout = engine_path(out);
    int ok = 0;
    if (raw) {
        mfil* s = mfil_open(eout.c_str(), "wb");
        if (s != nullptr) {
            ok = oimg_write(img, s);
            if (!mfil_close(s)) ok = 0;
        }
        if (s == nullptr) std::fprintf(stderr, "tavasm: cannot write %s\n", out.c_str());
    } else {
        ok = olib_write_image(img, eout.c_str());
    }
    if (!ok) {
        estack_print(0);
        return 1;
    }
    if (dump) tavasm_dump_image(img, stdout);
    return 0;
}
