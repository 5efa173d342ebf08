/*
 * Resolves a volume id to a device number in text form and opens files by that number and a file
 * id. Lookups go through one table shared by the process; a miss refills it from the Disk
 * Arbitration descriptions and searches once more. The open functions build on that lookup and
 * stop before touching the file system when the volume stays unknown.
 */
#include "ETWMonitorCommon/Utility/VolumeNames.h"

#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "ETWMonitorCommon/Utility/TextConversion.h"
#include "ETWMonitorCommon/Utility/Uuid.h"
#include "legacy/platform/OsFile.h"
#include "platform/DiskArbitration/DiskArbitration.h"

namespace {

constexpr std::uint32_t kOpenExisting = 3;
constexpr std::uint32_t kReadAccess = 1;

// Absent, negative or larger than 2147483647 all give an empty result, so the caller can shift and
// combine the parts without checking again.
std::optional<std::int32_t> asDeviceNumberPart(const std::optional<std::int64_t>& value) {
    if (!value || *value < 0 || *value > std::numeric_limits<std::int32_t>::max()) {
        return std::nullopt;
    }
    return static_cast<std::int32_t>(*value);
}

class MacVidToVolumeNames final : public VidToVolumeNamesBase {
protected:
    Table enumerateVolumes() override {
        Table table;
        // A disk that fails at some step is skipped on its own, so the volumes after it still
        // reach the table.
        for (const auto& bsdName : DACopyBSDNames()) {
            // Searching backwards from position 0 can match only there, which makes this a test
            // for the prefix.
            if (bsdName.rfind("disk", 0) != 0) {
                continue;
            }
            const auto session = DASessionCreate();
            if (!session) {
                continue;
            }
            const auto disk = DADiskCreateFromBSDName(*session, bsdName.c_str());
            if (!disk) {
                continue;
            }
            const auto description = DADiskCopyDescription(*disk);
            if (!description) {
                continue;
            }
            if (auto entry = volumeOf(*description)) {
                table.push_back(std::move(*entry));
            }
        }
        return table;
    }

private:
    static std::optional<Table::value_type> volumeOf(const DADiskDescription& description) {
        // Missing properties count against the volume: an unknown mountable flag reads as false
        // and an unknown network flag as true. A volume without a path is not mounted and is left
        // out too.
        if (!description.volumeMountable.value_or(false) ||
            description.volumeNetwork.value_or(true) || !description.volumePath ||
            !description.volumeUUID) {
            return std::nullopt;
        }
        const auto uuid = utils::tryUuidFromString(description.volumeUUID->data(),
                                                   description.volumeUUID->size());
        const auto major = asDeviceNumberPart(description.mediaBSDMajor);
        const auto minor = asDeviceNumberPart(description.mediaBSDMinor);
        if (!uuid || !major || !minor) {
            return std::nullopt;
        }
        // Runs from byte 11 down to byte 8 so that byte 8 ends up lowest: bytes 11 22 33 44 (hex)
        // give 0x44332211.
        std::uint32_t vid = 0;
        for (int i = 11; i >= 8; --i) {
            vid = vid << 8 | uuid->data[i];
        }
        // Computed unsigned: a major of 128 or more gives a negative device number.
        const auto device = static_cast<std::int32_t>(static_cast<std::uint32_t>(*major) << 24 |
                                                      static_cast<std::uint32_t>(*minor));
        // Major 1 and minor 5 give 16777216 + 5, stored as the text "16777221".
        return Table::value_type{vid, std::to_wstring(device)};
    }
};

VidToVolumeNamesBase& processVolumes() {
    static MacVidToVolumeNames volumes;
    return volumes;
}

}  // namespace

// Takes the lock itself, so it must not be called with the mutex held. The name is copied out
// under the lock, and a later rebuild cannot change it. If two volumes share an id, the one
// enumerated first wins.
std::optional<std::wstring> VidToVolumeNamesBase::find(std::uint32_t vid) {
    std::lock_guard lock(mutex_);
    for (const auto& [id, name] : table_) {
        if (id == vid) {
            return name;
        }
    }
    return std::nullopt;
}

std::optional<std::wstring> VidToVolumeNamesBase::getVolumeName(std::uint32_t vid) {
    if (auto name = find(vid)) {
        return name;
    }
    {
        // The inner block releases the mutex before the second search, which locks it again;
        // std::mutex is not recursive. If the enumeration throws, the old table stays in place.
        std::lock_guard lock(mutex_);
        table_ = enumerateVolumes();
    }
    return find(vid);
}

std::optional<std::wstring> getVolumeName(std::uint32_t vid) {
    return processVolumes().getVolumeName(vid);
}

OsFile* openVolumeFile(const std::wstring& volumeName, std::uint64_t fileId, std::uint32_t access,
                       std::wstring* path) {
    // Name "16777221" and file id 42 give "/.vol/16777221/42".
    const std::string volumePath =
        fmt::format("/.vol/{}/{}", utils::wideToUtf8(volumeName), fileId);
    OsFile* file = OsFileOpen(volumePath.c_str(), nullptr, access, kOpenExisting);
    if (file != nullptr && path != nullptr) {
        *path = utils::utf8ToWide(volumePath);
    }
    return file;
}

OsFile* openFidVid(const FidVid& fidVid, std::uint32_t access, std::wstring* path) {
    const auto name = getVolumeName(fidVid.vid);
    return name ? openVolumeFile(*name, fidVid.fid, access, path) : nullptr;
}

std::optional<std::wstring> getFidVidPath(const FidVid& fidVid) {
    const auto name = getVolumeName(fidVid.vid);
    if (!name) {
        return std::nullopt;
    }
    std::wstring path;
    // The file is opened only to prove that it exists and can be read. The result is the "/.vol"
    // form of the path, not the file's place in the folder tree.
    OsFile* file = openVolumeFile(*name, fidVid.fid, kReadAccess, &path);
    if (file == nullptr) {
        return std::nullopt;
    }
    OsFileClose(file);
    return path;
}
