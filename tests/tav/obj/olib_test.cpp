/*
 * Builds libraries in three forms (a bare wrapped image, an "ar" archive and an AIX small-format
 * archive) and walks them with olib_open and olib_find_image. The walk helper collects the names
 * and checks that the stream stands at the image's magic each time. A walk that stops early looks
 * like one that reached the end, so tests check the error stack along with the names: empty for a
 * good library, a message id for a damaged one. Writing an image and reading a hand-made library
 * are covered as well.
 */
#include "tav/obj/olib.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "runtime/estack.h"
#include "support/build_paths.h"
#include "support/objfmt_build.h"

namespace olib_test {

const std::string kFile = std::string(mfil_memory_prefix()) + "olib";

using bytes = std::vector<unsigned char>;

// Header fields are text, left-justified and filled with blanks. resize also cuts text longer than
// the field, so a value must fit its width.
std::string field(const std::string& text, size_t width) {
    std::string s = text;
    s.resize(width, ' ');
    return s;
}

// One "ar" member: header, data, and a pad byte after odd data.
bytes ar_member(const std::string& name, const bytes& data, const char* terminator = "`\n") {
    // The widths add up to a 60-byte header: 16 + 12 + 6 + 6 + 8 + 10 and the two terminator
    // bytes. The size field gives the data alone; the pad byte is not counted, so a reader has to
    // round up to an even position itself.
    std::string h = field(name, 16) + field("0", 12) + field("0", 6) + field("0", 6) + field("644", 8) +
                    field(std::to_string(data.size()), 10) + terminator;
    bytes out(h.begin(), h.end());
    out.insert(out.end(), data.begin(), data.end());
    if (data.size() % 2) out.push_back('\n');
    return out;
}

bytes ar_archive(const std::vector<bytes>& members) {
    bytes out = {'!', '<', 'a', 'r', 'c', 'h', '>', '\n'};
    for (const bytes& m : members) out.insert(out.end(), m.begin(), m.end());
    return out;
}

// AIX small-format archive of (name, data) members, ended by the member table with an empty name.
bytes aix_archive(const std::vector<std::pair<std::string, bytes>>& members, int64_t bad_next = -1) {
    // The file header is 68 bytes, so the first member starts at 68; that offset is stored as text
    // at byte 32.
    bytes out(68, ' ');
    std::memcpy(out.data(), "<aiaff>\n", 8);
    const std::string first = field("68", 12);
    std::memcpy(out.data() + 32, first.data(), 12);
    std::vector<size_t> starts;
    for (size_t i = 0; i < members.size(); ++i) {
        const auto& [name, data] = members[i];
        const size_t start = out.size();
        starts.push_back(start);
        // A member is 88 bytes of fixed fields, the name padded to even length, two terminator
        // bytes and the data, rounded up to even. For "t.o" the data begins 88 + 3 + 1 + 2 = 94
        // bytes after the member's start. Next-member offsets count from the start of the file.
        size_t end = start + 88 + name.size() + (name.size() % 2) + 2 + data.size();
        end += end % 2;
        int64_t next = static_cast<int64_t>(end);
        // Only the second member gets the bad offset, so the first can still be found before the
        // walk fails.
        if (bad_next >= 0 && i == 1) next = bad_next;
        std::string h = field(std::to_string(data.size()), 12) + field(std::to_string(next), 12) + field("0", 12) +
                        field("0", 12) + field("0", 12) + field("0", 12) + field("644", 12) +
                        field(std::to_string(name.size()), 4) + name;
        // Appended as a char: the string literal "\0" would add nothing.
        if (name.size() % 2) h += '\0';
        h += "`\n";
        out.insert(out.end(), h.begin(), h.end());
        out.insert(out.end(), data.begin(), data.end());
        if (out.size() % 2) out.push_back('\n');
    }
    std::string table = field("0", 12) + field("0", 12) + field("0", 12) + field("0", 12) + field("0", 12) +
                        field("0", 12) + field("0", 12) + field("0", 4) + "`\n";
    out.insert(out.end(), table.begin(), table.end());
    return out;
}

class OlibTest : public ::testing::Test {
protected:
    void TearDown() override {
        estack_clear(0);
        mfil_remove_all();
    }
    // Every name the walk yields, with the stream position checked to be at "OIMG".
    std::vector<std::string> walk(const bytes& file) {
        objfmt_put_memfile(kFile, file);
        return walk_path(kFile);
    }
    std::vector<std::string> walk_path(const std::string& path) {
        std::vector<std::string> names;
        olib* lib = olib_open(mtx_, path.c_str());
        if (lib == nullptr) return names;
        mfil* s = nullptr;
        // A null name means either the end of the library or damage, and callers tell them apart
        // by the error stack. Reading the magic moves the stream, so the walk must not rely on the
        // position it left behind.
        while (const char* n = olib_find_image(lib, &s)) {
            names.emplace_back(n);
            const long pos = mfil_tell(s);
            char magic[4];
            EXPECT_EQ(mfil_read(magic, 4, 1, s), 1u);
            EXPECT_EQ(std::memcmp(magic, "OIMG", 4), 0) << n;
            positions.push_back(pos);
        }
        return names;
    }
    MTXID mtx_ = mtx_open(__FILE__, __LINE__);
    std::vector<long> positions;
};

TEST_F(OlibTest, BareImageYieldsItsNameOnce) {
    bytes file = objfmt_wrap("solo", objfmt_empty_image("solo"));
    EXPECT_EQ(walk(file), std::vector<std::string>{"solo"});
    // The wrapper puts 20 bytes before the name, then come four letters and one more byte: 20 + 4
    // + 1 = 25.
    EXPECT_EQ(positions, std::vector<long>{25});
    EXPECT_TRUE(estack_is_empty(0));
}

TEST_F(OlibTest, ArchiveSkipsNameTablesAndPadsOddMembers) {
    bytes a = objfmt_wrap("alpha", objfmt_empty_image("alpha"));
    a.push_back('!');  // odd size: the next header is one byte further
    ASSERT_EQ(a.size() % 2, 1u);
    bytes b = objfmt_wrap("beta", objfmt_empty_image("beta"));
    bytes file = ar_archive({ar_member("/", {0, 0, 0, 0}), ar_member("//", {'x', '/', '\n'}), ar_member("a/", a),
                             ar_member("b/", b)});
    EXPECT_EQ(walk(file), (std::vector<std::string>{"alpha", "beta"}));
    EXPECT_TRUE(estack_is_empty(0));
    ASSERT_EQ(positions.size(), 2u);
    // Archive magic 8; the "/" member 60 + 4; the "//" member 60 + 3 and a pad byte; the header of
    // "a/" 60; the wrapper of "alpha" 20 + 5 + 1 = 26.
    EXPECT_EQ(positions[0], 8 + 64 + 64 + 60 + 26);
}

TEST_F(OlibTest, AixArchiveWalk) {
    bytes a = objfmt_wrap("one", objfmt_empty_image("one"));
    bytes b = objfmt_wrap("two", objfmt_empty_image("two"));
    EXPECT_EQ(walk(aix_archive({{"one.to", a}, {"t.o", b}})), (std::vector<std::string>{"one", "two"}));
    EXPECT_TRUE(estack_is_empty(0));
    // A next-member offset that does not move forward ends the walk with an error.
    EXPECT_EQ(walk(aix_archive({{"one.to", a}, {"t.o", b}}, 68)), std::vector<std::string>{"one"});
    // The second member's offset of 68 leads back to the first. Its name "two" is not returned
    // either, so the offset is checked before the member is handed out.
    EXPECT_EQ(objfmt_top_id(), 1502);
}

TEST_F(OlibTest, OpenFailures) {
    struct Case {
        const char* what;
        bytes file;
        int msg;
    };
    // A file too short to hold the 8-byte magic gives 1500, the same id as a file that does not
    // exist. Once 8 bytes are there, an unknown magic or an incomplete AIX header gives 1502.
    const Case cases[] = {
        {"empty", {}, 1500},
        {"short", {'!', '<', 'a'}, 1500},
        {"other magic", {'!', '<', 'x', 'x', 'x', 'x', '>', '\n', 0}, 1502},
        {"aix without a first member", bytes{'<', 'a', 'i', 'a', 'f', 'f', '>', '\n', ' ', ' '}, 1502},
    };
    for (const Case& c : cases) {
        estack_clear(0);
        objfmt_put_memfile(kFile, c.file);
        EXPECT_EQ(olib_open(mtx_, kFile.c_str()), nullptr) << c.what;
        EXPECT_EQ(objfmt_top_id(), c.msg) << c.what;
        EXPECT_EQ(objfmt_top_args(), std::vector<std::string>{kFile}) << c.what;
    }
    estack_clear(0);
    EXPECT_EQ(olib_open(mtx_, "C:\\no\\such\\library.a"), nullptr);
    EXPECT_EQ(objfmt_top_id(), 1500);
}

TEST_F(OlibTest, DamagedMembersEndTheWalkWithAMessage) {
    const bytes img = objfmt_empty_image("m");
    const bytes good = objfmt_wrap("m", img);
    bytes not_wrapped = good;
    not_wrapped[2] = 'x';
    bytes long_name = good;
    long_name[16] = 0x7f;  // L far beyond the member
    struct Case {
        const char* what;
        bytes file;
        std::vector<std::string> names;
        int msg;
    };
    // The names column lists what the walk returns before it meets the damage. The size field sits
    // at 8 + 48, after the archive magic and the 16 + 12 + 6 + 6 + 8 bytes of earlier fields. The
    // cuts at 12, 18 and 21 fall in the version (from byte 8), the name length (from 16) and the
    // name (from 20).
    const Case cases[] = {
        {"bad header terminator", ar_archive({ar_member("a/", good, "`x")}), {}, 1502},
        {"member size beyond the file", [&] {
             bytes f = ar_archive({ar_member("a/", good)});
             std::memcpy(&f[8 + 48], "99999999  ", 10);
             return f;
         }(), {}, 1502},
        {"member size not a number", [&] {
             bytes f = ar_archive({ar_member("a/", good)});
             std::memcpy(&f[8 + 48], "12x4      ", 10);
             return f;
         }(), {}, 1502},
        {"member not an image wrapper", ar_archive({ar_member("a/", good), ar_member("b/", not_wrapped)}), {"m"}, 1502},
        {"name length beyond the member", ar_archive({ar_member("a/", long_name)}), {}, 1502},
        // One name table is skipped in a row, and a symbol table only before it.
        {"two name tables in a row", ar_archive({ar_member("//", {'x', '\n'}), ar_member("//", {'y', '\n'}),
                                                 ar_member("a/", good)}), {}, 1502},
        {"symbol table after the name table", ar_archive({ar_member("//", {'x', '\n'}), ar_member("/", {0, 0}),
                                                          ar_member("a/", good)}), {}, 1502},
        // A library cut short is damaged, not ended.
        {"truncated member header", [&] {
             bytes f = ar_archive({ar_member("a/", good)});
             f.insert(f.end(), {'b', '/', ' '});
             return f;
         }(), {"m"}, 1502},
        {"bare image cut in its version", bytes(good.begin(), good.begin() + 12), {}, 1502},
        {"bare image cut in its name length", bytes(good.begin(), good.begin() + 18), {}, 1502},
        {"bare image cut in its name", bytes(good.begin(), good.begin() + 21), {}, 1502},
        {"member that ends inside the wrapper", ar_archive({ar_member("a/", good), ar_member("b/", {'!', '<'})}),
         {"m"}, 1502},
    };
    for (const Case& c : cases) {
        estack_clear(0);
        EXPECT_EQ(walk(c.file), c.names) << c.what;
        EXPECT_EQ(objfmt_top_id(), c.msg) << c.what;
    }
}

TEST_F(OlibTest, VersionMismatchNamesFileFoundAndExpected) {
    bytes file = objfmt_wrap("m", objfmt_empty_image("m"), "std2.0  ");
    EXPECT_TRUE(walk(file).empty());
    EXPECT_EQ(objfmt_top_id(), 1503);
    // The versions are reported with their trailing blanks, as the full 8-byte field.
    EXPECT_EQ(objfmt_top_args(), (std::vector<std::string>{kFile, "std2.0  ", "std3.0  "}));
}

TEST_F(OlibTest, WriteImageMakesABareImageFile) {
    objfmt_module m;
    m.name("main");
    oimg* img = m.image("written");
    ASSERT_EQ(olib_write_image(img, kFile.c_str()), 1);
    const bytes want = objfmt_wrap("written", objfmt_empty_image("written"));
    bytes got = objfmt_memfile_bytes(kFile);
    ASSERT_GE(got.size(), 28u);
    // Just the wrapper is compared, 20 bytes plus "written" and one more byte. The images behind
    // it differ, because this one has "main" among its names.
    EXPECT_EQ(bytes(got.begin(), got.begin() + 28), bytes(want.begin(), want.begin() + 28));
    EXPECT_EQ(walk(got), std::vector<std::string>{"written"});
    estack_clear(0);
    EXPECT_EQ(olib_write_image(img, "C:\\no\\such\\dir\\x.to"), 0);
    EXPECT_EQ(objfmt_top_id(), 1500);
}

// A library made by hand (not by our writer): both sides must agree with it byte for byte.
TEST_F(OlibTest, HandMadeFixtureLibrary) {
    std::string dir = std::string(VRK_SOURCE_DIR) + "/tests/tav/obj/fixtures/";
    // The library is opened under a drive-letter path with backslashes, while the ifstream below
    // needs the host's own form.
    std::string win = "C:" + dir + "two_modules.a";
    for (char& ch : win) {
        if (ch == '/') ch = '\\';
    }
    EXPECT_EQ(walk_path(win), (std::vector<std::string>{"alpha", "beta"}));
    EXPECT_TRUE(estack_is_empty(0));
    std::ifstream in(dir + "alpha.oimg", std::ios::binary);
    // The extra parentheses keep this from being parsed as a function declaration.
    bytes fixture((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Ties the helper that builds the images for the other tests to bytes that were not produced
    // by it.
    EXPECT_EQ(objfmt_empty_image("alpha"), fixture);
}

}  // namespace olib_test
