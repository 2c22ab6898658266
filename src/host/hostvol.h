// Volume queries: the file-system name, free space and drive type of the volume holding a path.
//
// The engine asks whether a volume is "NTFS" to learn whether files on it can be secured; here the
// answer is yes for local file systems with POSIX ownership (ext2/3/4, xfs, btrfs, tmpfs, overlay,
// f2fs, zfs and the like). Remote file systems (NFS, SMB/CIFS) and user-space ones (fuse) count as
// network drives. Paths are Windows paths.
#pragma once

#include <cstdint>
#include <string>

// Drive types.
constexpr int HOST_DRIVE_UNKNOWN = 0;
constexpr int HOST_DRIVE_NO_ROOT_DIR = 1;
constexpr int HOST_DRIVE_FIXED = 3;
constexpr int HOST_DRIVE_REMOTE = 4;

// The file-system name of the path's volume: "NTFS" for a local file system with POSIX ownership,
// else a name of its kind ("NFS", "CIFS", "FUSE", "FAT", "ISO9660", "OTHER"). 0, or -1 with errno.
int host_volume_fs_name(const char* path, std::string& out);

// Free bytes of the path's volume (free blocks times the fragment size) and its total size.
// 0, or -1 with errno.
int host_disk_free_bytes(const char* path, uint64_t* free_bytes, uint64_t* total_bytes);

// The classic cluster form of the same: sectors of 512 bytes per cluster, bytes per sector, free
// and total clusters (each at most 0xFFFFFFFF). 0, or -1 with errno.
int host_disk_free_clusters(const char* path, uint32_t* sectors_per_cluster, uint32_t* bytes_per_sector,
                            uint32_t* free_clusters, uint32_t* total_clusters);

// The drive type of the path's volume: HOST_DRIVE_REMOTE for NFS, SMB/CIFS and fuse,
// HOST_DRIVE_FIXED for other volumes, HOST_DRIVE_NO_ROOT_DIR when the path's volume cannot be
// reached (an unmapped drive).
int host_drive_type(const char* path);
