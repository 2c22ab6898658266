// Path file-system operations on a sandbox drive.

#include "platform/pathfs.h"

#include <cerrno>
#include <regex>
#include <string>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "host/hostpath.h"
#include "host/hostsys.h"
#include "platform/path.h"
#include "support/platform2_sandbox.h"

namespace {

// Reads the entry with lstat, so a link reports its own mode and not its target's. The mask 07777
// drops the file-type bits and keeps the permission, set-id and sticky bits, which lets callers
// compare with plain values such as 0644u.
mode_t mode_of(const std::string& p) {
    struct stat st;
    EXPECT_EQ(lstat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
}

// Uses lstat so that a dangling link still counts as present. With stat, such a link would look
// deleted before Path_Delete had touched it.
bool exists(const std::string& p) {
    struct stat st;
    return lstat(p.c_str(), &st) == 0;
}

class PathfsTest : public ::testing::Test {
protected:
    // Several cases count on starting from nothing: UniqueNames expects the counter's first name
    // to be fAAA, and StackAndStorage expects an empty stack and a first handle of 1.
    void SetUp() override {
        testhooks::pathfs_reset();
        testhooks::path_reset();
    }
    // The case mode is the process's: the cases after this one start from the default.
    void TearDown() override {
        testhooks::pathfs_reset();
        testhooks::path_reset();
    }
    // As a member it is built before SetUp and destroyed after TearDown, so both resets run while
    // the sandbox still exists.
    Platform2Sandbox box;
};

TEST_F(PathfsTest, Queries) {
    box.write("f.txt", "x");
    box.mkdir("d");
    // Leading blanks are skipped before the lookup.
    EXPECT_EQ(Path_IsThere("   D:\\f.txt"), 1);
    EXPECT_EQ(Path_IsThere(""), 0);
    EXPECT_EQ(Path_IsThere("D:\\none"), 0);
    struct Case {
        const char* path;
        // 1 is a file, 2 a directory and 0 neither. The null device gives 0 like a missing name.
        int type;
    } cases[] = {{"D:\\f.txt", 1}, {"D:/d/", 2}, {"d:\\none", 0}, {"", 0}, {"D:\\NUL", 0}};
    for (const Case& c : cases) {
        // Cleared on each round, so that the 2 (ENOENT) checked below must come from this call and
        // not from an earlier row.
        errno = 0;
        EXPECT_EQ(Path_GetType(c.path), c.type) << c.path;
        if (!c.type) {
            EXPECT_EQ(errno, 2) << c.path;
        }
    }
    EXPECT_EQ(Path_IsFile("D:\\f.txt"), 1);
    EXPECT_EQ(Path_IsDir("D:\\d"), 1);
    EXPECT_EQ(Path_IsReadable("D:\\f.txt"), 1);
    EXPECT_EQ(Path_IsExecutable("D:\\d"), 1);
    EXPECT_EQ(Path_GetTimeModify("D:\\none"), -1);
    // The access time comes first, then the modification time.
    ASSERT_EQ(Path_SetTime("D:\\f.txt", 1000000000, 1100000000), 1);
    EXPECT_EQ(Path_GetTimeAccess("D:\\f.txt"), 1000000000);
    EXPECT_EQ(Path_GetTimeModify("D:\\f.txt"), 1100000000);
    ASSERT_EQ(Path_SetTimeModify("D:\\f.txt", 1200000000), 1);
    // Setting only the modification time must carry the old access time over.
    EXPECT_EQ(Path_GetTimeAccess("D:\\f.txt"), 1000000000);
    EXPECT_EQ(Path_GetTimeModify("D:\\f.txt"), 1200000000);
    std::string user;
    // The test process created f.txt, so its owner is the user running the test.
    host_user_name(user);
    EXPECT_EQ(std::string(Path_GetOwner("D:\\f.txt")), user);
    // Failure looks different from function to function: a missing path gives an empty string
    // here, but a null pointer from Path_GetAlternate.
    EXPECT_STREQ(Path_GetOwner("D:\\none"), "");
    EXPECT_STREQ(Path_GetAlternate("D:\\f.txt"), "D:\\f.txt");
    EXPECT_EQ(Path_GetAlternate("D:\\none"), nullptr);
    chmod(box.posix("f.txt").c_str(), 0444);
    EXPECT_EQ(Path_MakeWritable("D:\\f.txt"), 1);
    // Only the owner's write bit is added: 0444 | 0200 = 0644. Group and others stay read-only.
    EXPECT_EQ(mode_of(box.posix("f.txt")), 0644u);
    EXPECT_EQ(Path_MakeWritable("D:\\none"), 0);
}

TEST_F(PathfsTest, HiddenMark) {
    box.write("h", "x");
    EXPECT_EQ(Path_IsHidden("D:\\h"), 0);
    // The first attempt to set the mark decides whether the file system can hold it. GTEST_SKIP
    // leaves the test at once, so the checks below run only where it can.
    if (!Path_MakeHidden("D:\\h")) GTEST_SKIP() << "no user extended attributes on this file system";
    EXPECT_EQ(Path_IsHidden("D:\\h"), 1);
    EXPECT_EQ(Path_MakeUnhidden("D:\\h"), 1);
    EXPECT_EQ(Path_IsHidden("D:\\h"), 0);
    // Removing a mark that is not there succeeds, so callers need not ask first.
    EXPECT_EQ(Path_MakeUnhidden("D:\\h"), 1);
    EXPECT_EQ(Path_MakeHidden("D:\\none"), 0);
}

TEST_F(PathfsTest, CreateWithParentsAndExactModes) {
    box.mkdir("a", 0700);
    // A plain mkdir with 0755 under this mask would give 0700. The 0755 expected below shows that
    // the requested mode is applied exactly, to the created parent b as well as to e.
    mode_t old = umask(077);
    EXPECT_EQ(Path_Create("D:\\a\\b\\e", 0755), 1);
    // umask returns the previous mask, so this one call both shows that Path_Create left 077 in
    // place and puts the test's own mask back.
    EXPECT_EQ(umask(old), 077u);  // restored
    // The parent that already existed keeps its mode.
    EXPECT_EQ(mode_of(box.posix("a")), 0700u);
    EXPECT_EQ(mode_of(box.posix("a/b")), 0755u);
    EXPECT_EQ(mode_of(box.posix("a/b/e")), 0755u);
    EXPECT_EQ(Path_Create("D:\\a\\b\\e", 0700), 1);  // all there
    // An existing directory counts as success, but the 0700 asked for is not applied to it.
    EXPECT_EQ(mode_of(box.posix("a/b/e")), 0755u);
    EXPECT_EQ(Path_Create("D:\\", 0755), 1);
    box.write("file", "x");
    old = umask(022);
    errno = 0;
    // A plain file stands where a parent directory is needed. The failing path must restore the
    // mask too, which the umask call below checks.
    EXPECT_EQ(Path_Create("D:\\file\\x", 0755), 0);
    EXPECT_EQ(errno, ENOTDIR);
    EXPECT_EQ(umask(old), 022u);
    EXPECT_EQ(Path_Create("rel\\sub", 0700), 1);  // relative to the current directory, D:\.
    EXPECT_EQ(mode_of(box.posix("rel/sub")), 0700u);
}

TEST_F(PathfsTest, DeleteReadOnlyEntriesNeedsForce) {
    ASSERT_EQ(Path_Create("D:\\t\\s", 0755), 1);
    box.write("t/a", "1");
    box.write("t/s/ro", "2");
    chmod(box.posix("t/s/ro").c_str(), 0444);
    errno = 0;
    EXPECT_EQ(Path_Delete("D:\\t", 0), 0);
    // On POSIX, unlinking depends on the directory's permissions and not on the file's own mode,
    // so the refusal for ro comes from Path_Delete's own check.
    EXPECT_EQ(errno, EACCES);
    EXPECT_TRUE(exists(box.posix("t/s/ro")));
    EXPECT_EQ(Path_Delete("D:\\t", 1), 1);
    EXPECT_FALSE(exists(box.posix("t")));
    // A read-only directory goes with force as well.
    ASSERT_EQ(Path_Create("D:\\r\\in", 0755), 1);
    box.write("r/in/f", "x");
    // Without write permission on the directory an ordinary user cannot unlink f inside it, so
    // force has to deal with the directory's mode before its contents can go.
    chmod(box.posix("r/in").c_str(), 0555);
    EXPECT_EQ(Path_Delete("D:\\r", 0), 0);
    // Path_Destroy takes no flag and removes what Path_Delete refused without force.
    EXPECT_EQ(Path_Destroy("D:\\r"), 1);
    EXPECT_FALSE(exists(box.posix("r")));
    box.write("single", "x");
    EXPECT_EQ(Path_Delete("D:\\single", 0), 1);
    EXPECT_EQ(Path_Delete("D:\\single", 0), 0);
    errno = 0;
    // An empty path is reported as not found, even with force.
    EXPECT_EQ(Path_Delete("", 1), 0);
    EXPECT_EQ(errno, 2);
}

TEST_F(PathfsTest, LinksAreRemovedNotFollowed) {
    ASSERT_EQ(Path_Create("D:\\outside\\keep", 0755), 1);
    box.write("outside/keep/f", "precious");
    ASSERT_EQ(Path_Create("D:\\tree", 0755), 1);
    ASSERT_EQ(symlink(box.posix("outside").c_str(), box.posix("tree/dirlink").c_str()), 0);
    ASSERT_EQ(symlink(box.posix("outside/keep/f").c_str(), box.posix("tree/filelink").c_str()), 0);
    // The read-only target is a probe: if force changed modes through the link, the 0444 checked
    // below would be gone.
    chmod(box.posix("outside/keep/f").c_str(), 0444);
    // Path_GetTypeL looks at the link itself and gives 3, while Path_GetType follows it and gives
    // 2 for the directory behind it.
    EXPECT_EQ(Path_GetTypeL("D:\\tree\\dirlink"), 3);
    EXPECT_EQ(Path_IsLink("D:\\tree\\dirlink"), 1);
    EXPECT_EQ(Path_GetType("D:\\tree\\dirlink"), 2);
    EXPECT_EQ(Path_IsLink("D:\\tree"), 0);
    EXPECT_EQ(Path_Delete("D:\\tree\\filelink", 1), 1);
    EXPECT_EQ(mode_of(box.posix("outside/keep/f")), 0444u);  // force did not touch the target
    // dirlink is still inside the tree here. A recursive delete that went through it would empty
    // outside, which the read below would show.
    EXPECT_EQ(Path_Delete("D:\\tree", 1), 1);
    EXPECT_FALSE(exists(box.posix("tree")));
    EXPECT_EQ(box.read("outside/keep/f"), "precious");
    // A link whose target is gone is still a link, and goes like one.
    ASSERT_EQ(symlink(box.posix("gone").c_str(), box.posix("dangling").c_str()), 0);
    EXPECT_EQ(Path_GetTypeL("D:\\dangling"), 3);
    // Path_IsThere counts the dangling link as present, although Path_GetType, which follows it,
    // reports nothing found.
    EXPECT_EQ(Path_IsThere("D:\\dangling"), 1);
    errno = 0;
    EXPECT_EQ(Path_GetType("D:\\dangling"), 0);
    EXPECT_EQ(errno, 2);
    EXPECT_EQ(Path_Delete("D:\\dangling", 0), 1);
    EXPECT_FALSE(exists(box.posix("dangling")));
    // A link given directly goes itself too.
    ASSERT_EQ(symlink(box.posix("outside").c_str(), box.posix("top").c_str()), 0);
    EXPECT_EQ(Path_Delete("D:\\top", 0), 1);
    EXPECT_TRUE(exists(box.posix("outside/keep/f")));
}

TEST_F(PathfsTest, DeletingTheTreeHoldingTheCurrentDirectoryMovesUp) {
    ASSERT_EQ(Path_Create("D:\\p\\q\\r", 0755), 1);
    ASSERT_EQ(host_chdir("D:\\p\\q\\r"), 0);
    EXPECT_EQ(Path_Delete("D:\\p\\q", 0), 1);
    // The process stood in r, inside the deleted tree. It ends in the parent of the deleted q, not
    // in the parent of r.
    EXPECT_STREQ(Path_GetCurrent(), "D:\\p");
    EXPECT_FALSE(exists(box.posix("p/q")));
}

TEST_F(PathfsTest, RootsTheNullDeviceAndLookalikesAreNeverDeleted) {
    box.write("keep", "x");
    box.write("prog", "x");
    errno = 0;
    EXPECT_EQ(Path_Delete("D:\\prog.exe", 1), 0);  // found as "prog" by lookup, but not the same file
    EXPECT_EQ(errno, ENOENT);
    EXPECT_TRUE(exists(box.posix("prog")));
    EXPECT_EQ(Path_Delete("D:\\PROG", 0), 1);  // a case variant is the same file
    // Several spellings end at the root: "D:\sub\.." does so although sub does not exist, and "D:"
    // means the drive's current directory, here the root. The null device is recognised in any
    // directory and with an extension.
    for (const char* p : {"D:\\", "D:\\.", "D:\\sub\\..", "\\", "D:", "NUL", "D:\\x\\nul.txt"}) {
        errno = 0;
        EXPECT_EQ(Path_Delete(p, 1), 0) << p;
        // 22 is EINVAL: the path is refused as such, unlike the ENOENT given for a name that is
        // not found.
        EXPECT_EQ(errno, 22) << p;
    }
    EXPECT_TRUE(exists(box.posix("keep")));
}

TEST_F(PathfsTest, StackAndStorage) {
    ASSERT_EQ(Path_Create("D:\\one", 0755), 1);
    ASSERT_EQ(Path_Create("D:\\two", 0755), 1);
    errno = 0;
    // Popping an empty stack fails with 2 (ENOENT).
    EXPECT_EQ(Path_PopCurrent(), 0);
    EXPECT_EQ(errno, 2);
    EXPECT_EQ(Path_Pop(), 0);
    ASSERT_EQ(host_chdir("D:\\one"), 0);
    EXPECT_EQ(Path_PushCurrent(), 1);
    EXPECT_STREQ(Path_GetCurrent(), "D:\\one");  // pushing does not move
    ASSERT_EQ(host_chdir("D:\\two"), 0);
    EXPECT_EQ(Path_PopCurrent(), 1);
    EXPECT_STREQ(Path_GetCurrent(), "D:\\one");
    // The successful pop above also removed its entry, so nothing is left.
    EXPECT_EQ(Path_PopCurrent(), 0);
    EXPECT_EQ(Path_PushCurrent(), 1);
    EXPECT_EQ(Path_Pop(), 1);
    EXPECT_EQ(Path_Pop(), 0);

    // Saved directories are reached by handle, counted from 1, and can be restored in any order.
    // h1 holds D:\one and h2 holds D:\two.
    int h1 = Path_SaveCurrent();
    ASSERT_EQ(host_chdir("D:\\two"), 0);
    int h2 = Path_SaveCurrent();
    EXPECT_EQ(h1, 1);
    EXPECT_EQ(h2, 2);
    EXPECT_EQ(Path_RestoreCurrent(h1), 1);
    EXPECT_STREQ(Path_GetCurrent(), "D:\\one");
    EXPECT_EQ(Path_RestoreCurrent(h2), 1);
    EXPECT_STREQ(Path_GetCurrent(), "D:\\two");
    EXPECT_EQ(Path_RestoreCurrent(h1), 1);  // the entry stays
    EXPECT_EQ(Path_Free(h1), 1);
    errno = 0;
    // A freed handle is refused, as is a second free of it.
    EXPECT_EQ(Path_RestoreCurrent(h1), 0);
    EXPECT_EQ(errno, 2);
    EXPECT_EQ(Path_Free(h1), 0);
    EXPECT_EQ(Path_Free(-1), 0);
    EXPECT_EQ(Path_Free(h2), 1);
}

TEST_F(PathfsTest, StateTextCoversEveryMappedDrive) {
    box.mkdir("d");
    box.mkdir("d/sub");
    box.mkdir("e");
    box.mkdir("e/x");
    setenv("VRK_HOST_DRIVES", ("D=" + box.posix("d") + ";e=" + box.posix("e")).c_str(), 1);
    // Must follow the setenv, so that the new drive mapping is the one used. The lower-case "e" in
    // it serves as drive E:.
    testhooks::hostpath_reset();
    // Each drive keeps its own current directory, and the last host_chdir decides which drive is
    // current. D: is therefore current when the state is taken.
    ASSERT_EQ(host_chdir("E:\\x"), 0);
    ASSERT_EQ(host_chdir("D:\\sub"), 0);
    std::string state = Path_GetCurrentAll();
    std::string c_line;
    ASSERT_EQ(host_drive_cwd('C', c_line), 0);
    // One line per mapped drive in letter order, then the process's current directory, which is
    // why D:\sub appears twice.
    EXPECT_EQ(state, c_line + "\nD:\\sub\nE:\\x\nD:\\sub");
    ASSERT_EQ(host_chdir("E:\\"), 0);
    ASSERT_EQ(host_chdir("D:\\"), 0);
    // Leaves E: current with both directories at their roots, so the restore has to change both
    // and switch the drive back.
    ASSERT_EQ(host_chdir("E:\\"), 0);
    EXPECT_EQ(Path_SetCurrentAll(state.c_str()), 1);
    std::string cwd;
    ASSERT_EQ(host_drive_cwd('E', cwd), 0);
    EXPECT_EQ(cwd, "E:\\x");
    EXPECT_STREQ(Path_GetCurrent(), "D:\\sub");
    // The argument points into the buffer the function itself returned, so the setter must cope
    // with text held by its own module.
    EXPECT_EQ(Path_SetCurrentAll(Path_GetCurrentAll()), 1);  // its own buffer
}

TEST_F(PathfsTest, UniqueNames) {
    box.mkdir("u");
    // The first star changes fastest: counter 0 gives AAA and counter 1 gives BAA.
    EXPECT_STREQ(Path_MakeUnique("D:\\u\\f***.txt"), "D:\\u\\fAAA.txt");
    EXPECT_STREQ(Path_MakeUnique("D:\\u\\f***.txt"), "D:\\u\\fBAA.txt");  // the counter grew
    box.write("u/fCAA.txt", "taken");
    box.write("u/fDAA.txt", "taken");
    EXPECT_STREQ(Path_MakeUnique("D:\\u\\f***.txt"), "D:\\u\\fEAA.txt");  // counter 2, two steps on
    // Six stars: the last four are the process id's hex digits as letters.
    uint32_t pid = static_cast<uint32_t>(getpid());
    std::string pidtext;
    // Takes the low 16 bits, highest digit first. A process id of 0x1A2B gives B, K, C, L.
    for (int shift = 12; shift >= 0; shift -= 4) pidtext += static_cast<char>('A' + ((pid >> shift) & 0xF));
    std::string six = Path_MakeUnique("D:\\u\\******");
    ASSERT_EQ(six.size(), std::string("D:\\u\\").size() + 6);
    EXPECT_EQ(six.substr(six.size() - 4), pidtext);
    // One star: 26 candidates, all taken.
    box.mkdir("v");
    for (char c = 'A'; c <= 'Z'; ++c) box.write(std::string("v/g") + c, "x");
    errno = 0;
    EXPECT_EQ(Path_MakeUnique("D:\\v\\g*"), nullptr);
    // 17 is EEXIST: every candidate was tried and found taken.
    EXPECT_EQ(errno, 17);
    EXPECT_EQ(Path_MakeUnique("D:\\v\\gA"), nullptr);  // no star: the name itself
    EXPECT_STREQ(Path_MakeUnique("D:\\v\\free"), "D:\\v\\free");
    // A missing directory is made (under the creation mask) and the name handed out untested.
    mode_t old = umask(022);
    const char* made = Path_MakeUnique("D:\\w\\x\\n*");
    umask(old);
    ASSERT_NE(made, nullptr);
    // Only the eight characters before the star are compared, since the letter depends on how far
    // the counter has grown.
    EXPECT_EQ(std::string(made).substr(0, 8), "D:\\w\\x\\n");
    // 0777 without the mask's 022 is 0755.
    EXPECT_EQ(mode_of(box.posix("w/x")), 0755u);
    box.write("blocker", "x");
    // The directory cannot be made below a plain file. This failure gives an empty string, not the
    // null pointer used for taken names, so callers must test for both.
    EXPECT_STREQ(Path_MakeUnique("D:\\blocker\\sub\\n*"), "");
}

TEST_F(PathfsTest, TemporaryNames) {
    box.mkdir("tmp");
    setenv("TMP", box.posix("tmp").c_str(), 1);
    // The POSIX path from TMP comes back in drive form with a closing backslash.
    EXPECT_STREQ(Path_GetTemp(), "D:\\tmp\\");
    // A one-letter prefix is filled up to two characters with "_", while "ab" below is used as it
    // is. Six letters follow.
    std::regex prefixed(R"(D:\\tmp\\X_[A-Z]{6}\.TMP)");
    EXPECT_TRUE(std::regex_match(std::string(Path_GetTempUniquePrefix("X")), prefixed));
    std::regex two(R"(D:\\tmp\\ab[A-Z]{6}\.TMP)");
    EXPECT_TRUE(std::regex_match(std::string(Path_GetTempUniquePrefix("ab")), two));
    std::regex plain(R"(D:\\tmp\\T_[A-Z]{6}\.TMP)");
    EXPECT_TRUE(std::regex_match(std::string(Path_GetTempUnique()), plain));
    std::regex longer(R"(D:\\tmp\\T_[A-Z]{8}\.TMP)");
    EXPECT_TRUE(std::regex_match(std::string(Path_GetTempUniqueLong()), longer));
    // Case mode 2 lowers the whole result, including the drive letter, the directory and the
    // extension.
    Path_SetCaseMode(2);
    std::regex lower(R"(d:\\tmp\\t_[a-z]{6}\.tmp)");
    EXPECT_TRUE(std::regex_match(std::string(Path_GetTempUnique()), lower));
}

}  // namespace
