// Arbitrary bytes as an object library that is loaded and run: every global function of every module
// is called under a small step budget. Whatever the library holds, each call ends in a clean error
// or returns; an abort or a sanitizer report is a finding.
//
// Inputs with an even first byte patch the demo library (assembled from tools/demo at start-up):
// random bytes alone rarely get past the library's magic, let alone into running code.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "runtime/estack.h"
#include "runtime/mfil.h"
#include "runtime/mtx.h"
#include "support/build_paths.h"
#include "support/objrun.h"
#include "tav/obj/olib.h"
#include "tavasm/assembler.h"

namespace {

// An "ar" archive of the demo's modules; empty when a listing cannot be read or assembled.
std::vector<unsigned char> demo_library() {
    std::vector<unsigned char> lib = {'!', '<', 'a', 'r', 'c', 'h', '>', '\n'};
    const MTXID m = mtx_open("objrun_fuzz", __LINE__);
    for (const char* module : {"app", "main"}) {
        const std::string listing = std::string(VRK_SOURCE_DIR) + "/tools/demo/" + module + ".tv";
        std::ifstream in(listing);
        std::stringstream text;
        text << in.rdbuf();
        std::string errors;
        oimg* img = tavasm_assemble(m, text.str(), listing, nullptr, &errors);
        const char tmp[] = "$_754_$objrun_fuzz_member";
        if (img == nullptr || !olib_write_image(img, tmp)) {
            std::fprintf(stderr, "objrun_fuzz: cannot assemble %s\n%s", listing.c_str(), errors.c_str());
            lib.clear();
            break;
        }
        mfil* s = mfil_open(tmp, "r");
        std::vector<unsigned char> member(static_cast<size_t>(s->file_info->length));
        mfil_read(member.data(), 1, member.size(), s);
        mfil_close(s);
        mfil_remove_memfile(tmp);
        char header[61];
        std::snprintf(header, sizeof header, "%-16s%-12s%-6s%-6s%-8s%-10zu`\n", module, "0", "0", "0", "644",
                      member.size());
        lib.insert(lib.end(), header, header + 60);
        lib.insert(lib.end(), member.begin(), member.end());
        if (member.size() % 2) lib.push_back('\n');
    }
    mtx_destroy(m);
    estack_clear(0);
    return lib;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const char kName[] = "$_754_$objrun_fuzz";
    static const std::vector<unsigned char> base = demo_library();
    if (size > 0 && (data[0] & 1) == 0 && !base.empty()) {
        // Patches of the demo library: (2-byte position, byte) triples.
        std::vector<unsigned char> lib = base;
        for (size_t i = 1; i + 2 < size; i += 3) {
            lib[(static_cast<size_t>(data[i]) << 8 | data[i + 1]) % lib.size()] = data[i + 2];
        }
        if (!mfil_store_memfile(kName, lib.data(), lib.size())) return 0;
    } else if (!mfil_store_memfile(kName, data, size)) {
        return 0;
    }
    objrun::run_library(kName, 2000);
    mfil_remove_memfile(kName);
    return 0;
}
