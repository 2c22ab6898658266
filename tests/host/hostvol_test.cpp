// Volume queries: file-system names, free space in both forms, drive types.

#include "host/hostvol.h"

#include <cerrno>
#include <string>

#include <gtest/gtest.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>

#include "support/platform2_sandbox.h"

namespace {

TEST(HostvolTest, LocalVolumesCountAsNtfsAndFixed) {
    Platform2Sandbox box;
    struct statfs sf;
    ASSERT_EQ(statfs(box.posix().c_str(), &sf), 0);
    std::string name;
    ASSERT_EQ(host_volume_fs_name("D:\\", name), 0);
    // The test directory lies on a local disk or in memory: both can be secured.
    const unsigned long magic = static_cast<unsigned long>(sf.f_type) & 0xFFFFFFFFul;
    if (magic == 0xEF53 || magic == 0x01021994 || magic == 0x58465342 || magic == 0x9123683E || magic == 0x794C7630) {
        EXPECT_EQ(name, "NTFS");
    }
    EXPECT_EQ(host_drive_type("D:\\"), HOST_DRIVE_FIXED);
    // The process file system is neither a disk that can be secured nor a network drive.
    ASSERT_EQ(host_volume_fs_name("C:\\proc", name), 0);
    EXPECT_EQ(name, "OTHER");
    EXPECT_EQ(host_drive_type("C:\\proc"), HOST_DRIVE_FIXED);
    errno = 0;
    EXPECT_EQ(host_volume_fs_name("Q:\\", name), -1);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(host_drive_type("Q:\\"), HOST_DRIVE_NO_ROOT_DIR);
    EXPECT_EQ(host_drive_type(nullptr), HOST_DRIVE_NO_ROOT_DIR);
}

TEST(HostvolTest, FreeSpaceInBytesAndInClusters) {
    Platform2Sandbox box;
    struct statvfs sv;
    ASSERT_EQ(statvfs(box.posix().c_str(), &sv), 0);
    uint64_t free_bytes = 0, total = 0;
    ASSERT_EQ(host_disk_free_bytes("D:\\", &free_bytes, &total), 0);
    EXPECT_EQ(total, static_cast<uint64_t>(sv.f_blocks) * sv.f_frsize);
    EXPECT_GT(total, 0u);
    uint32_t spc = 0, bps = 0, free_clusters = 0, clusters = 0;
    ASSERT_EQ(host_disk_free_clusters("D:\\", &spc, &bps, &free_clusters, &clusters), 0);
    EXPECT_EQ(bps, 512u);
    EXPECT_EQ(static_cast<uint64_t>(spc) * bps, static_cast<uint64_t>(sv.f_frsize));
    if (sv.f_blocks <= 0xFFFFFFFFu) {
        EXPECT_EQ(clusters, sv.f_blocks);
    }
    EXPECT_EQ(host_disk_free_bytes("Q:\\", &free_bytes, &total), -1);
    EXPECT_EQ(host_disk_free_clusters("Q:\\", &spc, &bps, &free_clusters, &clusters), -1);
}

}  // namespace
