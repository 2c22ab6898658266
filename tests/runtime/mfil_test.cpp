/*
 * Exercises the mfil stream calls on two kinds of storage: named memory files and files on disk.
 * Which kind a stream gets follows from its name, so the tests choose it by building the name with
 * or without the memory prefix. Memory files outlive the streams opened on them and are shared by
 * name across the process, which is why a store can be followed by opens in several modes, and why
 * the fixture empties the set after each test. Several tests also look into the stream's
 * file_info, to tell the allocated capacity from the logical length.
 */
#include "runtime/mfil.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// The prefix is what makes this a memory file; with a plain name mfil_store_memfile refuses the
// request.
const std::string kName = std::string(mfil_memory_prefix()) + "t";

class MfilTest : public ::testing::Test {
protected:
    // Files left by one test would make the missing-file cases of the next one find something, so
    // all go here, including after a failed assertion.
    void TearDown() override { mfil_remove_all(); }
};

TEST_F(MfilTest, ModeTableOnMissingAndExistingMemoryFile) {
    struct Case {
        const char* mode;
        // Whether the mode creates a memory file that is not there yet; of the modes listed, "w"
        // and "w+" do.
        bool opens_missing;
    } cases[] = {{"r", false}, {"r+", false}, {"rb", false}, {"w", true}, {"w+", true}, {"a", false}, {"wb", false}};
    for (const Case& c : cases) {
        // A name per mode keeps the cases apart: the file created by "w" must not exist already
        // when "w+" or "a" is tried.
        std::string name = kName + c.mode;
        mfil* s = mfil_open(name.c_str(), c.mode);
        EXPECT_EQ(s != nullptr, c.opens_missing) << c.mode;
        if (s != nullptr) {
            EXPECT_EQ(mfil_close(s), 1);
        }
    }
    // Once it exists every listed mode opens it.
    for (const char* m : {"r", "r+", "rb", "w", "w+"}) {
        mfil* s = mfil_open((kName + "w").c_str(), m);
        ASSERT_NE(s, nullptr) << m;
        mfil_close(s);
    }
    // The file exists by now, so this refusal is of the mode itself, not of a missing file.
    EXPECT_EQ(mfil_open((kName + "w").c_str(), "a"), nullptr);
}

TEST_F(MfilTest, ReadAndWritePermissionsPerMode) {
    ASSERT_EQ(mfil_store_memfile(kName.c_str(), "abcdef", 6), 1);
    struct Case {
        const char* mode;
        bool reads;
        bool writes;
    } cases[] = {{"r", true, false}, {"r+", true, true}, {"rb", true, true}, {"w", false, true}, {"w+", true, true}};
    for (const Case& c : cases) {
        // Stored anew for each mode, since "r+" and "rb" overwrite a byte and the "w" modes empty
        // the file.
        ASSERT_EQ(mfil_store_memfile(kName.c_str(), "abcdef", 6), 1);
        mfil* s = mfil_open(kName.c_str(), c.mode);
        ASSERT_NE(s, nullptr);
        char buf[8] = {};
        if (std::strcmp(c.mode, "w") == 0 || std::strcmp(c.mode, "w+") == 0) {
            // "w" modes empty the file; put something there to read.
            ASSERT_EQ(mfil_write("xy", 1, 2, s), 2u);
            ASSERT_EQ(mfil_seek(s, 0, 0), 1);
        }
        EXPECT_EQ(mfil_read(buf, 1, 2, s) == 2, c.reads) << c.mode;
        EXPECT_EQ(mfil_write("Z", 1, 1, s) == 1, c.writes) << c.mode;
        mfil_close(s);
    }
}

TEST_F(MfilTest, GrowthKeepsDataAndFollowsTheQuarterRule) {
    mfil* s = mfil_open(kName.c_str(), "w+");
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->file_info->capacity, 1024);
    std::vector<unsigned char> data(2000);
    // The step of 7 wraps modulo 256 (i = 37 gives 259, stored as 3) and repeats only after 256
    // bytes, so data shifted by less than that would not compare equal.
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<unsigned char>(i * 7);
    ASSERT_EQ(mfil_write(data.data(), 1, data.size(), s), data.size());
    // The 2000 bytes needed plus a quarter of the old capacity: 2000 + 1024 / 4 = 2256.
    EXPECT_EQ(s->file_info->capacity, 2256);
    EXPECT_EQ(s->file_info->length, 2000);
    EXPECT_EQ(mfil_tell(s), 2000);
    ASSERT_EQ(mfil_seek(s, 0, 0), 1);
    std::vector<unsigned char> back(2000);
    ASSERT_EQ(mfil_read(back.data(), 1, back.size(), s), back.size());
    EXPECT_EQ(back, data);
    mfil_close(s);
}

TEST_F(MfilTest, ReadCountsWholeElementsAndConsumesThePartialTail) {
    ASSERT_EQ(mfil_store_memfile(kName.c_str(), "0123456789", 10), 1);
    mfil* s = mfil_open(kName.c_str(), "r");
    ASSERT_NE(s, nullptr);
    char buf[40];
    // Ten bytes hold two whole elements of 4. The remaining 2 bytes are still copied and the
    // position moves to 10, though the count leaves them out.
    EXPECT_EQ(mfil_read(buf, 4, 10, s), 2u);
    EXPECT_EQ(mfil_tell(s), 10);
    EXPECT_EQ(std::memcmp(buf, "0123456789", 10), 0);
    EXPECT_EQ(mfil_read(buf, 1, 1, s), 0u);
    EXPECT_EQ(mfil_read(buf, 0, 1, s), 0u);
    mfil_close(s);
}

TEST_F(MfilTest, ReopenWithWEmptiesAndWithRReadsFromTheStart) {
    ASSERT_EQ(mfil_store_memfile(kName.c_str(), "hello", 5), 1);
    mfil* r = mfil_open(kName.c_str(), "r+");
    char buf[8] = {};
    ASSERT_EQ(mfil_read(buf, 1, 5, r), 5u);
    EXPECT_STREQ(buf, "hello");
    mfil_close(r);
    mfil* w = mfil_open(kName.c_str(), "w");
    EXPECT_EQ(w->file_info->length, 0);
    EXPECT_EQ(w->file_info->capacity, 1024);
    mfil_close(w);
}

TEST_F(MfilTest, SeekBeyondLengthZeroFillsButLengthFollowsWrites) {
    mfil* s = mfil_open(kName.c_str(), "w+");
    ASSERT_EQ(mfil_write("abc", 1, 3, s), 3u);
    // Seeking past the end leaves the length at 3. The one-byte write at 100 then makes it 101,
    // and bytes 3 to 99 must read as zero.
    ASSERT_EQ(mfil_seek(s, 100, 0), 1);
    EXPECT_EQ(s->file_info->length, 3);
    ASSERT_EQ(mfil_write("x", 1, 1, s), 1u);
    EXPECT_EQ(s->file_info->length, 101);
    ASSERT_EQ(mfil_seek(s, 0, 0), 1);
    char buf[101];
    ASSERT_EQ(mfil_read(buf, 1, 101, s), 101u);
    for (int i = 3; i < 100; ++i) ASSERT_EQ(buf[i], 0) << i;
    EXPECT_EQ(buf[100], 'x');
    // Origins 1 and 2, beyond the capacity, and refused targets.
    EXPECT_EQ(mfil_seek(s, -1, 2), 1);
    EXPECT_EQ(mfil_tell(s), 100);
    EXPECT_EQ(mfil_seek(s, 5, 1), 1);
    EXPECT_EQ(mfil_tell(s), 105);
    // 101 + 5000 = 5101: the seek itself makes the buffer large enough, while the length stays
    // 101.
    EXPECT_EQ(mfil_seek(s, 5000, 2), 1);
    EXPECT_GE(s->file_info->capacity, 5101);
    EXPECT_EQ(s->file_info->length, 101);
    // Refused targets: -1, then 101 - 200 = -99, then an unknown origin. None of them moves the
    // position, which stays at 5101.
    EXPECT_EQ(mfil_seek(s, -1, 0), 0);
    EXPECT_EQ(mfil_seek(s, -200, 2), 0);
    EXPECT_EQ(mfil_seek(s, 0, 3), 0);
    EXPECT_EQ(mfil_tell(s), 5101);
    mfil_close(s);
}

TEST_F(MfilTest, BufferHandOverCarriesBigEndianLength) {
    ASSERT_EQ(mfil_store_memfile(kName.c_str(), "abcde", 5), 1);
    mfil* s = mfil_open(kName.c_str(), "r");
    unsigned char* b = mfil_memfile_buffer(s);
    ASSERT_NE(b, nullptr);
    // A four-byte length, most significant byte first, stands directly before the data.
    const unsigned char want[] = {0, 0, 0, 5, 'a', 'b', 'c', 'd', 'e'};
    EXPECT_EQ(std::memcmp(b, want, sizeof want), 0);
    mfil_close(s);
}

// Writing a memory file's own bytes behind its end keeps them intact while its buffer grows.
TEST_F(MfilTest, AppendingItsOwnBytesSurvivesGrowth) {
    std::vector<unsigned char> data(1000);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<unsigned char>(i * 7);
    ASSERT_EQ(mfil_store_memfile(kName.c_str(), data.data(), data.size()), 1);
    mfil* s = mfil_open(kName.c_str(), "r+");
    ASSERT_NE(s, nullptr);
    ASSERT_EQ(mfil_seek(s, 0, 2), 1);
    // Skips the four length bytes to reach the data. The source lies inside the very buffer the
    // write has to enlarge, from 1000 bytes of content to 2000.
    const unsigned char* own = mfil_memfile_buffer(s) + 4;
    ASSERT_EQ(mfil_write(own, 1, data.size(), s), data.size());
    EXPECT_GT(s->file_info->capacity, MFIL_INITIAL_CAPACITY);
    ASSERT_EQ(s->file_info->length, 2000);
    // Fetched again because growing may have moved the buffer, which would leave the earlier
    // pointer dangling.
    const unsigned char* b = mfil_memfile_buffer(s) + 4;
    EXPECT_EQ(std::memcmp(b, data.data(), data.size()), 0);
    EXPECT_EQ(std::memcmp(b + data.size(), data.data(), data.size()), 0);
    mfil_close(s);
}

TEST_F(MfilTest, NamesRemovalAndStore) {
    // The whole prefix has to match at the start of the name; the prefix alone already counts.
    EXPECT_EQ(mfil_is_memfile_name("$_754"), 0);
    EXPECT_EQ(mfil_is_memfile_name("$_754_$"), 1);
    EXPECT_EQ(mfil_is_memfile_name("x$_754_$"), 0);
    EXPECT_STREQ(mfil_memory_prefix(), "$_754_$");
    EXPECT_EQ(mfil_store_memfile("plain", "a", 1), 0);
    EXPECT_EQ(mfil_remove_memfile(kName.c_str()), 0);
    ASSERT_EQ(mfil_store_memfile(kName.c_str(), "a", 1), 1);
    EXPECT_EQ(mfil_remove_memfile(kName.c_str()), 1);
    EXPECT_EQ(mfil_open(kName.c_str(), "r"), nullptr);
    ASSERT_EQ(mfil_store_memfile(kName.c_str(), "a", 1), 1);
    EXPECT_EQ(mfil_remove_all(), 1);
    EXPECT_EQ(mfil_open(kName.c_str(), "r"), nullptr);
    // The module starts over after removing everything.
    ASSERT_EQ(mfil_store_memfile(kName.c_str(), "bc", 2), 1);
    mfil* s = mfil_open(kName.c_str(), "r");
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->file_info->length, 2);
    mfil_close(s);
}

TEST_F(MfilTest, FileStreamRoundTripThroughAWindowsPath) {
    std::string tmpl = ::testing::TempDir() + "mfilXXXXXX";
    // mkdtemp replaces the six X characters in place, so it needs the string's writable storage.
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    // The host layer maps drive C: to the host root.
    std::string win = "C:" + tmpl + "/f.bin";
    for (char& c : win) {
        if (c == '/') c = '\\';
    }
    mfil* w = mfil_open(win.c_str(), "wb");
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(w->location, MFIL_FILE);
    EXPECT_EQ(mfil_memfile_buffer(w), nullptr);
    ASSERT_EQ(mfil_write("0123456789", 1, 10, w), 10u);
    EXPECT_EQ(mfil_tell(w), 10);
    EXPECT_EQ(mfil_close(w), 1);
    mfil* r = mfil_open(win.c_str(), "rb");
    ASSERT_NE(r, nullptr);
    ASSERT_EQ(mfil_seek(r, 4, 0), 1);
    char buf[8] = {};
    // From offset 4 six bytes remain, so three of the four requested 2-byte elements are read. The
    // zeroed buffer terminates the string compared next.
    EXPECT_EQ(mfil_read(buf, 2, 4, r), 3u);
    EXPECT_STREQ(buf, "456789");
    EXPECT_EQ(mfil_close(r), 1);
    // Cleanup uses the host path, and the file goes first because rmdir removes only an empty
    // directory.
    unlink((tmpl + "/f.bin").c_str());
    rmdir(tmpl.c_str());
}

TEST_F(MfilTest, MissingFileReportsTheOpenFailure) {
    testing::internal::CaptureStderr();
    EXPECT_EQ(mfil_open("C:\\no\\such\\dir\\file.bin", "rb"), nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "open file failed 2\n");
}

// EXPECT_DEATH runs its block in a child process, so the memory file made there never reaches this
// one and no fixture is needed. The second close gets a copy of the record marked MFIL_UNDEF, as
// the original may not be touched after the first close.
TEST(MfilDeathTest, ClosingAClosedStreamAsserts) {
    const std::string name = std::string(mfil_memory_prefix()) + "d";
    EXPECT_DEATH(
        {
            mfil* s = mfil_open(name.c_str(), "w");
            mfil fake = *s;  // the record itself goes with its context
            mfil_close(s);
            fake.location = MFIL_UNDEF;
            mfil_close(&fake);
        },
        "stream->location != MFIL_UNDEF");
}

}  // namespace
