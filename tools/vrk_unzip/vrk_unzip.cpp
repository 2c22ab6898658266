// vrk_unzip: the unpacker of compressed unload files.
//
//   vrk_unzip [FILE]
//
// Writes the uncompressed contents of a gzip file (FILE, else the standard input) to the standard
// output. Several gzip members one after the other are unpacked one after the other, as gzip does.
// A damaged or cut-off input ends with a message and status 1; nothing is written past the damage
// that zlib has not checked.
#include <cstdio>
#include <cstring>

#include <zlib.h>

namespace {

const char kProgram[] = "vrk_unzip";

int fail(const char* what, const char* detail) {
    std::fprintf(stderr, "%s: %s%s%s\n", kProgram, what, detail && *detail ? ": " : "", detail ? detail : "");
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 2) {
        std::fprintf(stderr, "usage: %s [FILE]\n", kProgram);
        return 2;
    }
    FILE* in = argc == 2 ? std::fopen(argv[1], "rb") : stdin;
    if (!in) return fail("cannot open", argv[1]);

    z_stream z;
    std::memset(&z, 0, sizeof z);
    if (inflateInit2(&z, 15 + 16) != Z_OK) return fail("cannot start zlib", nullptr);  // gzip wrapper only
    static unsigned char inbuf[1 << 16], outbuf[1 << 16];
    int rc = Z_OK;
    bool any = false;      // any input at all
    bool in_member = false;
    for (;;) {
        if (z.avail_in == 0) {
            z.avail_in = static_cast<uInt>(std::fread(inbuf, 1, sizeof inbuf, in));
            z.next_in = inbuf;
            if (std::ferror(in)) {
                inflateEnd(&z);
                return fail("read error", nullptr);
            }
            if (z.avail_in == 0) break;
            any = true;
        }
        in_member = true;
        z.avail_out = sizeof outbuf;
        z.next_out = outbuf;
        rc = inflate(&z, Z_NO_FLUSH);
        if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) {
            inflateEnd(&z);
            return fail("damaged input", z.msg ? z.msg : "");
        }
        const size_t have = sizeof outbuf - z.avail_out;
        if (have && std::fwrite(outbuf, 1, have, stdout) != have) {
            inflateEnd(&z);
            return fail("write error", nullptr);
        }
        if (rc == Z_STREAM_END) {
            in_member = false;
            inflateReset(&z);  // a further member may follow
        }
    }
    inflateEnd(&z);
    if (!any) return fail("empty input", nullptr);
    if (in_member) return fail("input cut short", nullptr);
    if (std::fflush(stdout) != 0) return fail("write error", nullptr);
    return 0;
}
