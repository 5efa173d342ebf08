#pragma once
// Disk descriptions by BSD name, the part of the disk arbitration service that the
// volume-name table uses.
//
// Disks are the mounted file systems the kernel lists (/proc/self/mountinfo), one per
// device number, named "disk<major>s<minor>". A description carries only the keys the
// volume-name table reads; a key the platform cannot supply is absent, as it would be
// from the real service. Sessions and disks are owned by the caller (unique_ptr), so
// every object obtained is released when it goes out of scope. Any thread may call.
//
// The volume UUID is the file system's own when udev lists it under /dev/disk/by-uuid;
// otherwise, for a block device, it is built from the device numbers (bytes 0-7, big
// endian) and the file system id that statfs reports for the mount (bytes 8-15), which
// file systems such as ext4 derive from their UUID, so it stays the same across mounts.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

struct DADiskDescription {
    std::optional<bool> volumeMountable;    // kDADiskDescriptionVolumeMountableKey
    std::optional<bool> volumeNetwork;      // kDADiskDescriptionVolumeNetworkKey
    std::optional<std::string> volumePath;  // kDADiskDescriptionVolumePathKey
    // kDADiskDescriptionVolumeUUIDKey, as CFUUIDCreateString writes it: upper-case
    // 8-4-4-4-12 hex text.
    std::optional<std::string> volumeUUID;
    // kDADiskDescriptionMediaBSDMajorKey / MinorKey; wider than the 32 bits the
    // reader accepts, as a number object may be.
    std::optional<std::int64_t> mediaBSDMajor;
    std::optional<std::int64_t> mediaBSDMinor;
};

struct DASession;
struct DADisk;
struct DASessionDeleter {
    void operator()(DASession* session) const;
};
struct DADiskDeleter {
    void operator()(DADisk* disk) const;
};
using DASessionRef = std::unique_ptr<DASession, DASessionDeleter>;
using DADiskRef = std::unique_ptr<DADisk, DADiskDeleter>;

// A session sees the disks as they are when it is created (none when the mount list
// cannot be read).
DASessionRef DASessionCreate();
// Null for a name the session does not know.
DADiskRef DADiskCreateFromBSDName(const DASession& session, const char* name);
std::optional<DADiskDescription> DADiskCopyDescription(const DADisk& disk);

// The BSD names of the disks, in the order of the mount list. Stands in for listing
// "/dev", which on this platform holds no "disk" entries.
std::vector<std::string> DACopyBSDNames();
