// Case-insensitive and ".exe" lookup fallbacks.

#include "host/hostfold.h"

#include <cerrno>
#include <string>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support/platform2_sandbox.h"

namespace {

// Exercises the fallback that finds a file when its exact name misses, first directly and then
// through the host path calls. hostfold_fallback rewrites a POSIX path in place, and the intended
// use decides what it may match: a lookup accepts a case variant or the name without .exe,
// creation also accepts a new last component in an existing directory, and a change accepts only a
// case variant. The later tests check these rules with D: paths that lead into the sandbox.
TEST(HostfoldTest, LookupTable) {
    Platform2Sandbox box;
    box.mkdir("Data");
    box.write("Data/Report.txt", "r");
    box.write("Data/vnstat", "#!/bin/sh\n");
    // Two names that differ only in case need a case-sensitive file system; otherwise the second
    // write would replace the first.
    box.write("Data/twin", "1");
    box.write("Data/TWIN", "2");
    struct Case {
        const char* given;
        host_path_use use;
        int rc;
        const char* found;  // below the sandbox
    } cases[] = {
        {"data/report.TXT", HOST_PATH_LOOKUP, 0, "Data/Report.txt"},
        {"DATA/VNSTAT.EXE", HOST_PATH_EXEC, 0, "Data/vnstat"},
        {"data/vnstat.exe", HOST_PATH_LOOKUP, 0, "Data/vnstat"},
        {"data/Twin", HOST_PATH_LOOKUP, -1, nullptr},     // two case variants: ambiguous
        {"data/missing", HOST_PATH_LOOKUP, -1, nullptr},
        {"data/new.txt", HOST_PATH_CREATE, 0, "Data/new.txt"},
        {"data/REPORT.txt", HOST_PATH_CREATE, 0, "Data/Report.txt"},  // the existing variant is reused
        {"nodir/new.txt", HOST_PATH_CREATE, -1, nullptr},
        {"data/x.exe", HOST_PATH_CREATE, 0, "Data/x.exe"},
        {"DATA/REPORT.TXT", HOST_PATH_CHANGE, 0, "Data/Report.txt"},
        {"data/vnstat.exe", HOST_PATH_CHANGE, -1, nullptr},  // another file: never changed in its stead
        {"data/missing", HOST_PATH_CHANGE, -1, nullptr},
    };
    for (const Case& c : cases) {
        std::string p = box.posix(c.given);
        EXPECT_EQ(hostfold_fallback(p, c.use), c.rc) << c.given;
        // Rows that fail have no expected path, so what the string holds after a failure is left
        // unchecked.
        if (c.found) {
            EXPECT_EQ(p, box.posix(c.found)) << c.given;
        }
    }
}

TEST(HostfoldTest, TranslationFindsCaseVariantsThroughTheHook) {
    Platform2Sandbox box;
    box.mkdir("Dir");
    box.write("Dir/File.TXT", "hello");
    // Installed explicitly, so the test does not depend on which fallback was in place before.
    host_set_path_fallback(hostfold_fallback);
    FILE* f = host_fopen("D:\\DIR\\file.txt", "r");
    ASSERT_NE(f, nullptr);
    char buf[8] = {0};
    EXPECT_EQ(fread(buf, 1, 5, f), 5u);
    fclose(f);
    EXPECT_STREQ(buf, "hello");
}

TEST(HostfoldTest, ChangesNeverReachTheFileWithoutExe) {
    Platform2Sandbox box;
    box.write("prog", "keep");
    // The mode is compared again near the end, to show that the refused host_chmod did not reach
    // this file.
    chmod(box.posix("prog").c_str(), 0755);
    struct stat st;
    EXPECT_EQ(host_stat("D:\\PROG.EXE", &st), 0);  // found for reading and running
    errno = 0;
    EXPECT_EQ(host_unlink("D:\\prog.exe"), -1);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(host_remove("D:\\prog.exe"), -1);
    EXPECT_EQ(host_chmod("D:\\prog.exe", 0), -1);
    EXPECT_EQ(host_utime("D:\\prog.exe", nullptr), -1);
    EXPECT_EQ(host_rename("D:\\prog.exe", "D:\\other"), -1);
    // Had this resolved to prog, O_TRUNC would have emptied it; the content check below would
    // notice.
    EXPECT_EQ(host_open("D:\\prog.exe", O_WRONLY | O_TRUNC), -1);
    // "r+" creates nothing but opens for writing, so it follows the rule for changes.
    EXPECT_EQ(host_fopen("D:\\prog.exe", "r+"), nullptr);
    EXPECT_EQ(box.read("prog"), "keep");
    EXPECT_EQ(stat(box.posix("prog").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    // A case variant is the same file, also for changes.
    int fd = host_open("D:\\PROG", O_RDWR);
    ASSERT_GE(fd, 0);
    close(fd);
    EXPECT_EQ(host_unlink("D:\\Prog"), 0);
    EXPECT_NE(stat(box.posix("prog").c_str(), &st), 0);
}

}  // namespace
