// Stand-in for the Tavrin compiler in test installations: tests copy this program to bin/vrk_tav
// under their test home. It takes the compiler's command line and assembles the source, a tavasm
// listing, into a bare wrapped image.
//
//   tavstub [-a] [-I DIR | -IDIR]... -o OBJECT SOURCE
//
// Paths are the engine's (Windows syntax; drive C: is the host root). A listing without ".module"
// is named after the source file. On errors the messages go to the standard error stream and to
// "<object without extension>.err", and the exit status is 1.
//
// Test hooks: VRK_TAV_STUB_ARGV=<file> appends the arguments, one line per call, separated by " ";
// VRK_TAV_STUB_FAIL=1 fails at once (exit 1); VRK_TAV_STUB_NOOUT=1 exits 0 without writing anything.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "../tavasm/assembler.cpp"  // the same assembler as tavasm
#include "runtime/estack.h"
#include "runtime/mfil.h"
#include "tav/obj/olib.h"

namespace {

int usage() {
    std::fprintf(stderr, "usage: vrk_tav [-a] [-I DIR]... -o OBJECT SOURCE\n");
    return 2;
}

bool read_text(const std::string& path, std::string* out) {
    mfil* s = mfil_open(path.c_str(), "rb");
    if (s == nullptr) return false;
    char buf[4096];
    size_t n = 0;
    while ((n = mfil_read(buf, 1, sizeof buf, s)) > 0) out->append(buf, n);
    mfil_close(s);
    return true;
}

void write_text(const std::string& path, const std::string& text) {
    if (mfil* s = mfil_open(path.c_str(), "w")) {
        if (!text.empty()) mfil_write(text.data(), text.size(), 1, s);
        mfil_close(s);
    }
}

std::string stem(const std::string& path) {
    const size_t sep = path.find_last_of("\\/");
    const size_t dot = path.rfind('.');
    return (dot != std::string::npos && (sep == std::string::npos || dot > sep)) ? path.substr(0, dot) : path;
}

std::string leaf(const std::string& path) {
    const size_t sep = path.find_last_of("\\/");
    return stem(sep == std::string::npos ? path : path.substr(sep + 1));
}

}  // namespace

int main(int argc, char** argv) {
    if (const char* argv_file = std::getenv("VRK_TAV_STUB_ARGV")) {
        if (FILE* f = std::fopen(argv_file, "ae")) {
            for (int i = 1; i < argc; ++i) std::fprintf(f, "%s%s", i > 1 ? " " : "", argv[i]);
            std::fputc('\n', f);
            std::fclose(f);
        }
    }
    if (std::getenv("VRK_TAV_STUB_FAIL") != nullptr) return 1;
    if (std::getenv("VRK_TAV_STUB_NOOUT") != nullptr) return 0;

    std::string object, source;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "-a") continue;
        if (a == "-I") {
            if (++i >= argc) return usage();
            continue;  // includes: listings have none
        }
        if (a.compare(0, 2, "-I") == 0) continue;
        if (a == "-o") {
            if (++i >= argc) return usage();
            object = argv[i];
        } else if (source.empty()) {
            source = a;
        } else {
            return usage();
        }
    }
    if (object.empty() || source.empty()) return usage();

    std::string text, errors;
    oimg* img = nullptr;
    MTXID m = mtx_open("tools/vrk_tav", __LINE__);
    const std::string module = leaf(source);
    if (!read_text(source, &text)) {
        errors = source + ": cannot read the source\n";
    } else {
        img = tavasm_assemble(m, text, leaf(source) + ".tv", module.c_str(), &errors);
        if (img != nullptr && !olib_write_image(img, object.c_str())) {
            const char* msg = estack_top_message(0);
            errors = std::string(msg != nullptr ? msg : "cannot write the object") + "\n";
            estack_clear(0);
            img = nullptr;
        }
    }
    if (img == nullptr) {
        std::fputs(errors.c_str(), stderr);
        write_text(stem(object) + ".err", errors);
        return 1;
    }
    return 0;
}
