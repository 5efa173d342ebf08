#include "platform/DiskArbitration/DiskArbitration.h"

#include <dirent.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <set>
#include <string_view>
#include <utility>

#include "platform/DiskArbitration/DiskArbitration_control.h"
#include "platform/DiskArbitration/MountInfo.h"

using DiskList = std::vector<std::pair<std::string, DADiskDescription>>;

struct DASession {
    DiskList disks;
};
struct DADisk {
    DADiskDescription description;
};

void DASessionDeleter::operator()(DASession* session) const {
    delete session;
}
void DADiskDeleter::operator()(DADisk* disk) const {
    delete disk;
}

namespace {

std::mutex diskControlMutex;
std::optional<std::string> byUuidFolder;
std::optional<DiskList> injectedDisks;

bool isNetworkFileSystem(std::string_view type) {
    static const std::set<std::string_view> types = {
        "nfs", "nfs4", "cifs",      "smb3",       "smbfs", "afs",        "ncpfs",
        "9p",  "ceph", "glusterfs", "fuse.sshfs", "davfs", "fuse.davfs2"};
    return types.count(type) != 0;
}

bool looksLikeUuid(const std::string& name) {
    if (name.size() != 36) {
        return false;
    }
    for (std::size_t i = 0; i < name.size(); ++i) {
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash ? name[i] != '-' : !std::isxdigit(static_cast<unsigned char>(name[i]))) {
            return false;
        }
    }
    return true;
}

std::string upper(std::string text) {
    for (auto& c : text) {
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    return text;
}

std::optional<std::string> uuidFromLinks(std::uint32_t major, std::uint32_t minor) {
    std::string folder;
    {
        std::lock_guard lock(diskControlMutex);
        folder = byUuidFolder.value_or("/dev/disk/by-uuid");
    }
    DIR* dir = ::opendir(folder.c_str());
    if (dir == nullptr) {
        return std::nullopt;
    }
    std::optional<std::string> found;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        struct stat st {};
        if (looksLikeUuid(name) && ::stat((folder + "/" + name).c_str(), &st) == 0 &&
            (S_ISBLK(st.st_mode) || S_ISCHR(st.st_mode)) && st.st_rdev == makedev(major, minor)) {
            found = upper(name);
            break;
        }
    }
    ::closedir(dir);
    return found;
}

std::optional<std::string> uuidFromFileSystemId(const platform_detail::Mount& mount) {
    struct statfs info {};
    if (::statfs(mount.mountPoint.c_str(), &info) != 0) {
        return std::nullopt;
    }
    std::array<unsigned char, 8> fsid{};
    static_assert(sizeof(info.f_fsid) == fsid.size());
    std::memcpy(fsid.data(), &info.f_fsid, fsid.size());
    if (fsid == std::array<unsigned char, 8>{}) {
        return std::nullopt;
    }
    const std::array<unsigned char, 8> device = {static_cast<unsigned char>(mount.major >> 24),
                                                 static_cast<unsigned char>(mount.major >> 16),
                                                 static_cast<unsigned char>(mount.major >> 8),
                                                 static_cast<unsigned char>(mount.major),
                                                 static_cast<unsigned char>(mount.minor >> 24),
                                                 static_cast<unsigned char>(mount.minor >> 16),
                                                 static_cast<unsigned char>(mount.minor >> 8),
                                                 static_cast<unsigned char>(mount.minor)};
    char text[37];
    std::snprintf(text, sizeof(text),
                  "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X", device[0],
                  device[1], device[2], device[3], device[4], device[5], device[6], device[7],
                  fsid[0], fsid[1], fsid[2], fsid[3], fsid[4], fsid[5], fsid[6], fsid[7]);
    return std::string(text);
}

// One disk per device number. Bind mounts repeat a device; the mount of the file
// system's own root names the volume when there is one.
DiskList disksFromMounts() {
    const auto mounts = platform_detail::readMounts();
    std::vector<const platform_detail::Mount*> chosen;
    for (const auto& mount : mounts) {
        auto same = std::find_if(chosen.begin(), chosen.end(), [&](const auto* other) {
            return other->major == mount.major && other->minor == mount.minor;
        });
        if (same == chosen.end()) {
            chosen.push_back(&mount);
        } else if ((*same)->root != "/" && mount.root == "/") {
            *same = &mount;
        }
    }
    DiskList disks;
    for (const auto* mount : chosen) {
        DADiskDescription description;
        description.volumeMountable = true;
        description.volumeNetwork = isNetworkFileSystem(mount->fsType);
        description.volumePath = mount->mountPoint;
        description.mediaBSDMajor = mount->major;
        description.mediaBSDMinor = mount->minor;
        description.volumeUUID = uuidFromLinks(mount->major, mount->minor);
        if (!description.volumeUUID && mount->major != 0) {
            description.volumeUUID = uuidFromFileSystemId(*mount);
        }
        disks.emplace_back(
            "disk" + std::to_string(mount->major) + "s" + std::to_string(mount->minor),
            std::move(description));
    }
    return disks;
}

DiskList currentDisks() {
    {
        std::lock_guard lock(diskControlMutex);
        if (injectedDisks) {
            return *injectedDisks;
        }
    }
    return disksFromMounts();
}

}  // namespace

DASessionRef DASessionCreate() {
    return DASessionRef(new DASession{currentDisks()});
}

DADiskRef DADiskCreateFromBSDName(const DASession& session, const char* name) {
    if (name == nullptr) {
        return nullptr;
    }
    for (const auto& [bsdName, description] : session.disks) {
        if (bsdName == name) {
            return DADiskRef(new DADisk{description});
        }
    }
    return nullptr;
}

std::optional<DADiskDescription> DADiskCopyDescription(const DADisk& disk) {
    return disk.description;
}

std::vector<std::string> DACopyBSDNames() {
    std::vector<std::string> names;
    for (auto& disk : currentDisks()) {
        names.push_back(std::move(disk.first));
    }
    return names;
}

// Test builds only: the release agent cannot be steered.
#ifdef NORVS_TEST_CONTROL
namespace platform_control {

void setMountInfoPath(std::optional<std::string> path) {
    platform_detail::setMountInfoPath(std::move(path));
}

void setDiskByUuidFolder(std::optional<std::string> path) {
    std::lock_guard lock(diskControlMutex);
    byUuidFolder = std::move(path);
}

void setDisks(std::optional<DiskList> disks) {
    std::lock_guard lock(diskControlMutex);
    injectedDisks = std::move(disks);
}

}  // namespace platform_control
#endif
