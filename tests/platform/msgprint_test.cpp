// Message printer: types and streams, the debug flag, buffer growth, files, the output function
// and the out-of-memory path.
#include "platform/msgprint.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include <unistd.h>

#include "host/hostpath.h"
#include "platform/env.h"

namespace {

using testing::internal::CaptureStderr;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStderr;
using testing::internal::GetCapturedStdout;

// What the replaceable output function received; wide texts are kept as UTF-32 in a wstring.
struct Record {
    // One of the two texts is filled, chosen by the type, and the other stays empty.
    std::string text;
    std::wstring wtext;
    int type;
};
// The output function is a plain function pointer without a context argument, so its records have
// to be global.
std::vector<Record> g_records;

void Recorder(const void* text, int type) {
    // The text arrives as an untyped pointer and the type alone tells its width: 6 to 11 are wide.
    // Reading it with the wrong width would garble it.
    if (type >= 6 && type <= 11)
        g_records.push_back({"", static_cast<const wchar_t*>(text), type});
    else
        g_records.push_back({static_cast<const char*>(text), L"", type});
}

std::vector<std::size_t> g_alloc_sizes;
std::size_t g_alloc_limit = 0;  // allocations above this many bytes fail; 0: all succeed

void* CountingAlloc(std::size_t n) {
    // The size is logged before the limit is applied, so refused requests appear in the sequence
    // too.
    g_alloc_sizes.push_back(n);
    if (g_alloc_limit != 0 && n > g_alloc_limit) return nullptr;
    return std::malloc(n);
}

class MsgPrintTest : public testing::Test {
protected:
    // The printer remembers the debug flag, the output function and the allocator between
    // messages. Resetting here and again in TearDown keeps one test's settings out of the next.
    void SetUp() override {
        testhooks::msgprint_reset();
        testhooks::env_reset();
        unsetenv("VRK_DEBUG");
        g_records.clear();
        g_alloc_sizes.clear();
        g_alloc_limit = 0;
    }
    void TearDown() override {
        testhooks::msgprint_reset();
        testhooks::env_reset();
        unsetenv("VRK_DEBUG");
        // A directory exists just when File() was used. The drive mapping is dropped along with
        // it, so D: does not keep pointing at a deleted directory.
        if (!dir_.empty()) {
            std::string cmd = "rm -rf '" + dir_ + "'";
            if (std::system(cmd.c_str()) != 0) ADD_FAILURE() << "cleanup failed";
            unsetenv("VRK_HOST_DRIVES");
            testhooks::hostpath_reset();
        }
    }
    // Writes a file in a sandbox mapped as D: and returns its Windows name.
    std::string File(const std::string& content) {
        // The first call creates the directory and later ones reuse it, numbering their files
        // f0.txt, f1.txt and so on. An empty result means that the setup failed.
        if (dir_.empty()) {
            std::string tmpl = testing::TempDir() + "msgprint_XXXXXX";
            // mkdtemp replaces the X characters in place, so it needs a writable buffer with a
            // terminator.
            std::vector<char> buf(tmpl.begin(), tmpl.end());
            buf.push_back('\0');
            if (mkdtemp(buf.data()) == nullptr) return "";
            dir_ = buf.data();
            setenv("VRK_HOST_DRIVES", ("D=" + dir_).c_str(), 1);
            // The variable has to be set before this reset, so that the next path translation
            // picks up the new mapping.
            testhooks::hostpath_reset();
        }
        std::string name = "f" + std::to_string(files_++) + ".txt";
        FILE* f = std::fopen((dir_ + "/" + name).c_str(), "wb");
        if (f == nullptr) return "";
        std::fwrite(content.data(), 1, content.size(), f);
        std::fclose(f);
        return "D:\\" + name;
    }
    std::string dir_;
    int files_ = 0;
};

TEST_F(MsgPrintTest, TypesChooseStreamAndPrefix) {
    // Types 0 and 6 print just when debugging is on, so the flag must be set before the first
    // message fixes it. Types 6 to 11 repeat 0 to 5 for wide text, with the same streams and
    // prefixes.
    setenv("VRK_DEBUG", "1", 1);
    struct Case {
        int type;
        const char* out;
        const char* err;
    } cases[] = {
        {0, "", "t"},  {1, "t", ""},  {2, "", "WARNING:  t"}, {3, "", "ERROR:  t"}, {4, "", "FATAL ERROR:  t"},
        {5, "", "t"},  {6, "", "t"},  {7, "t", ""},  {8, "", "WARNING:  t"}, {9, "", "ERROR:  t"},
        {10, "", "FATAL ERROR:  t"}, {11, "", "t"},
    };
    for (const Case& c : cases) {
        CaptureStdout();
        CaptureStderr();
        if (c.type <= 5)
            message_print(c.type, "%s", "t");
        else
            message_print_w(c.type, L"%ls", L"t");
        std::string err = GetCapturedStderr();
        std::string out = GetCapturedStdout();
        EXPECT_EQ(out, c.out) << c.type;
        EXPECT_EQ(err, c.err) << c.type;
    }
}

TEST_F(MsgPrintTest, UnknownTypesAreNamed) {
    for (int type : {12, -1}) {
        CaptureStderr();
        message_print(type, "x%d\n", 5);
        // An unknown type is not dropped: a notice naming it comes first, then the formatted text
        // without a prefix, both on stderr.
        EXPECT_EQ(GetCapturedStderr(), "Unknown message type = " + std::to_string(type) + ".\nx5\n");
    }
}

TEST_F(MsgPrintTest, DebugFlagIsFixedByTheFirstMessage) {
    CaptureStderr();
    // This suppressed message makes the printer read the flag as off. Setting the variable
    // afterwards changes nothing, for narrow or wide messages.
    message_print(0, "one\n");
    setenv("VRK_DEBUG", "1", 1);
    message_print(0, "two\n");
    message_print_w(6, L"three\n");
    EXPECT_EQ(GetCapturedStderr(), "");

    testhooks::msgprint_reset();
    testhooks::env_reset();
    setenv("VRK_DEBUG", "", 1);  // empty counts as unset
    CaptureStderr();
    message_print(0, "four\n");
    EXPECT_EQ(GetCapturedStderr(), "");
}

TEST_F(MsgPrintTest, FinishedTextIsNeverAFormat) {
    CaptureStdout();
    // The inserted text contains conversions of its own. If the result were used as a format
    // again, %d and %s would read arguments that were never passed, and %n below would write
    // through one.
    message_print(1, "%s|%d%%\n", "100%d %s", 7);
    message_print_w(7, L"%ls\n", L"50%n");
    EXPECT_EQ(GetCapturedStdout(), "100%d %s|7%\n50%n\n");
}

TEST_F(MsgPrintTest, WideTextIsWrittenAsUtf8) {
    CaptureStderr();
    // The characters take two, three and four bytes in UTF-8. The cast matters because %lc expects
    // a wint_t argument.
    message_print_w(9, L"caf%lc \x20AC %ls\n", static_cast<wint_t>(0xE9), L"\U0001F600");
    EXPECT_EQ(GetCapturedStderr(), "ERROR:  caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80\n");
}

TEST_F(MsgPrintTest, BufferGrowsByDoubling) {
    testhooks::msgprint_set_alloc(CountingAlloc);
    message_set_output(Recorder);
    struct Case {
        std::size_t length;
        // A text of 1023 characters and its terminator fit in 1024 without allocating. At 1024
        // characters 2048 is needed, and 5000 passes through 2048 and 4096 before 8192 is enough.
        std::vector<std::size_t> allocs;
    } cases[] = {
        {1023, {}},
        {1024, {2048}},
        {5000, {2048, 4096, 8192}},
    };
    for (const Case& c : cases) {
        g_alloc_sizes.clear();
        g_records.clear();
        std::string text(c.length, 'q');
        message_print(3, "%s", text.c_str());
        EXPECT_EQ(g_alloc_sizes, c.allocs) << c.length;
        ASSERT_EQ(g_records.size(), 1u);
        EXPECT_EQ(g_records[0].text, text);
        EXPECT_EQ(g_records[0].type, 3);
    }
    // Wide texts double in characters.
    g_alloc_sizes.clear();
    g_records.clear();
    std::wstring wide(1500, L'w');
    message_print_w(7, L"%ls", wide.c_str());
    // The allocator counts bytes, so 2048 characters are multiplied by the size of a wide
    // character.
    EXPECT_EQ(g_alloc_sizes, std::vector<std::size_t>{2048 * sizeof(wchar_t)});
    ASSERT_EQ(g_records.size(), 1u);
    EXPECT_EQ(g_records[0].wtext, wide);
}

TEST_F(MsgPrintTest, OutOfMemoryReportsTheFormat) {
    testhooks::msgprint_set_alloc(CountingAlloc);
    message_set_output(Recorder);
    g_alloc_limit = 1;  // nothing can be allocated
    std::string text(3000, 'z');
    message_print(2, "big %s\n", text.c_str());
    // Without a buffer the message is replaced by four calls: two fixed notices, the raw format
    // string and two newlines. They go out as type 3, although type 2 was asked for.
    ASSERT_EQ(g_records.size(), 4u);
    const char* expect[] = {"Not enough memory to create entire error message.\n", "Format of error message:  ",
                            "big %s\n", "\n\n"};
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(g_records[i].text, expect[i]);
        EXPECT_EQ(g_records[i].type, 3);
    }
    // Shrinking by 0.9: 2048 fails, then 1843, 1658, 1492, 1342, 1207, 1086, and 977 gives up.
    EXPECT_EQ(g_alloc_sizes, (std::vector<std::size_t>{2048, 1843, 1658, 1492, 1342, 1207, 1086}));

    g_records.clear();
    message_print_w(10, L"wide %ls\n", std::wstring(3000, L'z').c_str());
    ASSERT_EQ(g_records.size(), 4u);
    // The notices stay narrow even for a wide message. Just the format and the newlines are wide,
    // so they carry type 9, the wide error type.
    EXPECT_EQ(g_records[0].type, 3);
    EXPECT_EQ(g_records[1].type, 3);
    EXPECT_EQ(g_records[2].type, 9);
    EXPECT_EQ(g_records[2].wtext, L"wide %ls\n");
    EXPECT_EQ(g_records[3].type, 9);
    EXPECT_EQ(g_records[3].wtext, L"\n\n");
}

TEST_F(MsgPrintTest, ShrunkBufferCutsTheText) {
    testhooks::msgprint_set_alloc(CountingAlloc);
    message_set_output(Recorder);
    g_alloc_limit = 1900;  // 2048 fails, 1843 is granted
    std::string text(3000, 'c');
    message_print(5, "%s", text.c_str());
    ASSERT_EQ(g_records.size(), 1u);
    // The granted 1843 characters include the terminator, which leaves 1842 for the text. A cut
    // message keeps its type and comes without a notice.
    EXPECT_EQ(g_records[0].text, std::string(1842, 'c'));
    EXPECT_EQ(g_records[0].type, 5);

    g_records.clear();
    // The limit is in bytes, so it is scaled to let the wide run fail and succeed at the same
    // steps.
    g_alloc_limit = 1900 * sizeof(wchar_t);
    message_print_w(11, L"%ls", std::wstring(3000, L'c').c_str());
    ASSERT_EQ(g_records.size(), 1u);
    EXPECT_EQ(g_records[0].wtext, std::wstring(1842, L'c'));
}

TEST_F(MsgPrintTest, OutputFunctionIsReplaceable) {
    message_set_output(Recorder);
    CaptureStderr();
    message_print(3, "to %s\n", "recorder");
    EXPECT_EQ(GetCapturedStderr(), "");
    ASSERT_EQ(g_records.size(), 1u);
    // The replacement receives the text without "ERROR:  ", because the default output function is
    // what adds the prefix.
    EXPECT_EQ(g_records[0].text, "to recorder\n");
    message_set_output(nullptr);  // back to the default
    CaptureStderr();
    message_print(3, "to stderr\n");
    EXPECT_EQ(GetCapturedStderr(), "ERROR:  to stderr\n");
}

TEST_F(MsgPrintTest, FilesGoOutInChunks) {
    message_set_output(Recorder);
    struct Case {
        std::string content;
        int type;
        // A chunk holds 1025 characters. For types 2 and 3 a full chunk goes out as type 5, which
        // has no prefix, and the remainder has the original type: 1030 gives 1025 as 5, then 5 as
        // 2. An exact 1025 therefore ends with an empty piece that carries the type. Type 1 has no
        // prefix and stays the same throughout.
        std::vector<std::pair<std::size_t, int>> chunks;  // (length, type)
    } cases[] = {
        {"", 3, {{0, 3}}},
        {std::string(1025, 'a'), 3, {{1025, 5}, {0, 3}}},
        {std::string(2051, 'b'), 1, {{1025, 1}, {1025, 1}, {1, 1}}},
        {std::string(1030, 'c'), 2, {{1025, 5}, {5, 2}}},
    };
    for (const Case& c : cases) {
        g_records.clear();
        std::string path = File(c.content);
        message_print_file(c.type, path.c_str());
        ASSERT_EQ(g_records.size(), c.chunks.size()) << c.content.size();
        for (std::size_t i = 0; i < c.chunks.size(); ++i) {
            EXPECT_EQ(g_records[i].text.size(), c.chunks[i].first);
            EXPECT_EQ(g_records[i].type, c.chunks[i].second);
        }
    }
    g_records.clear();
    message_print_file(5, File("a\r\nb\rc\n").c_str());
    ASSERT_EQ(g_records.size(), 1u);
    // A carriage return directly before a newline is dropped, while a lone one is kept.
    EXPECT_EQ(g_records[0].text, "a\nb\rc\n");
}

TEST_F(MsgPrintTest, EmptyFileWithErrorTypeShowsOnlyThePrefix) {
    std::string path = File("");
    CaptureStderr();
    message_print_file(3, path.c_str());
    // The single empty piece still reaches the default output function, which writes the prefix
    // for it.
    EXPECT_EQ(GetCapturedStderr(), "ERROR:  ");
}

TEST_F(MsgPrintTest, MissingFileIsReportedAsAnError) {
    // This file is never read. Creating it sets up the D: mapping, so the failure below comes from
    // the missing name and not from an unknown drive.
    File("x");
    CaptureStderr();
    // Type 1 would go to stdout, but the failure is reported on stderr as an error whatever type
    // was requested. The wide variant behaves the same.
    message_print_file(1, "D:\\nosuch.txt");
    message_print_file_w(7, "D:\\nosuch.txt");
    EXPECT_EQ(GetCapturedStderr(),
              "ERROR:  Could not open file D:\\nosuch.txt\nERROR:  Could not open file D:\\nosuch.txt\n");
}

TEST_F(MsgPrintTest, WideFilesGoOutInChunks) {
    message_set_output(Recorder);
    std::string utf8;
    for (int i = 0; i < 1026; ++i) utf8 += "\xC3\xA9";  // 1026 characters in 2052 bytes
    std::string path = File(utf8);
    message_print_file_w(9, path.c_str());
    ASSERT_EQ(g_records.size(), 2u);
    // Chunks are counted in decoded characters, not bytes: 1026 characters split into 1025 and 1.
    // The full chunk has type 11, the wide counterpart of 5.
    EXPECT_EQ(g_records[0].wtext, std::wstring(1025, L'\xE9'));
    EXPECT_EQ(g_records[0].type, 11);
    EXPECT_EQ(g_records[1].wtext, L"\xE9");
    EXPECT_EQ(g_records[1].type, 9);

    g_records.clear();
    // The 1025 plain characters fill the first chunk exactly, so the invalid byte opens the
    // second. Type 7 has no prefix and is kept for both.
    message_print_file_w(7, File(std::string(1025, 'x') + "\xFF\r\n").c_str());
    ASSERT_EQ(g_records.size(), 2u);
    EXPECT_EQ(g_records[0].type, 7);
    EXPECT_EQ(g_records[1].wtext, L"\xFF\n");  // a stray byte stands for itself
    EXPECT_EQ(g_records[1].type, 7);
}

}  // namespace
