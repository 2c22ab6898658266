// Volume queries over statfs/statvfs (see hostvol.h).

#include "host/hostvol.h"

#include <cerrno>
#include <limits>

#include <sys/statfs.h>
#include <sys/statvfs.h>

#include "host/hostpath.h"

namespace {

// The common result behind the volume name and the drive type; only remote makes host_drive_type
// report a network drive.
enum class FsKind { local, remote, fat, iso, other };

FsKind kind_of(unsigned long magic) {
    switch (magic) {
    case 0xEF53:      // ext2/3/4
    case 0x58465342:  // xfs
    case 0x9123683E:  // btrfs
    case 0x01021994:  // tmpfs
    case 0x794C7630:  // overlay
    case 0xF2F52010:  // f2fs
    case 0x2FC12FC1:  // zfs
    case 0x3153464A:  // jfs
    case 0x52654973:  // reiserfs
    case 0x5346544E:  // ntfs3
        return FsKind::local;
    case 0x6969:      // nfs
    case 0x517B:      // smb
    case 0xFF534D42:  // cifs
    case 0xFE534D42:  // smb2
    case 0x65735546:  // fuse
        return FsKind::remote;
    case 0x4D44:      // msdos/vfat
    case 0x2011BAB0:  // exfat
        return FsKind::fat;
    case 0x9660:
        return FsKind::iso;
    default:
        return FsKind::other;
    }
}

// Resolves the Windows path and asks statfs about the result; on failure the caller's magic is
// left alone. The type is cut to 32 bits because f_type may be a signed long: a value such as
// 0x9123683E could arrive sign-extended and miss its case in kind_of.
int fs_magic(const char* path, unsigned long* magic) {
    std::string posix;
    if (host_resolve(path, HOST_PATH_LOOKUP, posix) != 0) return -1;
    struct statfs sf;
    if (statfs(posix.c_str(), &sf) != 0) return -1;
    *magic = static_cast<unsigned long>(sf.f_type) & 0xFFFFFFFFul;
    return 0;
}

// Saturates, so 5000000000 becomes 4294967295 and not the wrapped 705032704.
uint32_t clamp32(uint64_t v) {
    return v > std::numeric_limits<uint32_t>::max() ? std::numeric_limits<uint32_t>::max()
                                                    : static_cast<uint32_t>(v);
}

}  // namespace

int host_volume_fs_name(const char* path, std::string& out) {
    unsigned long magic = 0;
    if (fs_magic(path, &magic) != 0) return -1;
    switch (kind_of(magic)) {
    case FsKind::local: out = "NTFS"; break;
    case FsKind::fat: out = "FAT"; break;
    case FsKind::iso: out = "ISO9660"; break;
    case FsKind::remote:
        // NFS and fuse are told apart by their magic; the other three remote values share the name
        // CIFS.
        out = magic == 0x6969 ? "NFS" : magic == 0x65735546 ? "FUSE" : "CIFS";
        break;
    default: out = "OTHER"; break;
    }
    return 0;
}

int host_disk_free_bytes(const char* path, uint64_t* free_bytes, uint64_t* total_bytes) {
    struct statvfs sv;
    if (host_statvfs(path, &sv) != 0) return -1;
    // Block counts are in units of f_frsize; f_bsize stands in when a file system leaves that
    // field 0.
    uint64_t frag = sv.f_frsize ? sv.f_frsize : sv.f_bsize;
    // f_bfree includes blocks reserved for privileged users, so an ordinary user may be able to
    // write less than this. Either result pointer may be null.
    if (free_bytes) *free_bytes = static_cast<uint64_t>(sv.f_bfree) * frag;
    if (total_bytes) *total_bytes = static_cast<uint64_t>(sv.f_blocks) * frag;
    return 0;
}

int host_disk_free_clusters(const char* path, uint32_t* sectors_per_cluster, uint32_t* bytes_per_sector,
                            uint32_t* free_clusters, uint32_t* total_clusters) {
    struct statvfs sv;
    if (host_statvfs(path, &sv) != 0) return -1;
    uint64_t frag = sv.f_frsize ? sv.f_frsize : sv.f_bsize;
    // A fragment of 4096 bytes gives 512-byte sectors and 8 of them per cluster; one of 256 gives
    // a 256-byte sector and 1. A size of 0 gives 0 and 1, without a division by zero.
    uint32_t bps = frag >= 512 ? 512 : static_cast<uint32_t>(frag);
    uint32_t spc = bps ? clamp32(frag / bps) : 1;
    if (sectors_per_cluster) *sectors_per_cluster = spc;
    if (bytes_per_sector) *bytes_per_sector = bps;
    if (free_clusters) *free_clusters = clamp32(sv.f_bfree);
    if (total_clusters) *total_clusters = clamp32(sv.f_blocks);
    return 0;
}

int host_drive_type(const char* path) {
    unsigned long magic = 0;
    if (!path) return HOST_DRIVE_NO_ROOT_DIR;
    if (fs_magic(path, &magic) != 0) return HOST_DRIVE_NO_ROOT_DIR;
    // FAT, ISO and unrecognised file systems all count as fixed drives.
    return kind_of(magic) == FsKind::remote ? HOST_DRIVE_REMOTE : HOST_DRIVE_FIXED;
}
