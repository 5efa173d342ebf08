#pragma once
// Files named by volume id and file id (FidVid) instead of by path: the table from
// volume ids to volume names, and opening such files through the volume file system
// ("/.vol/<volume name>/<file id>").
//
// A volume id is bytes 8 to 11 (little endian) of the volume's UUID; a volume name is
// the decimal device number of the volume, (BSD major << 24) | BSD minor as a signed
// 32-bit number. Only mounted, mountable, local volumes are known. The table is
// rebuilt whenever an unknown id is asked for. Every function may be called from any
// thread; a rebuild holds the table's lock, so concurrent lookups wait for it.

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

struct OsFile;

struct FidVid {
    std::uint32_t vid = 0;  // volume id
    std::uint64_t fid = 0;  // file id on that volume
};

class VidToVolumeNamesBase {
public:
    using Table = std::vector<std::pair<std::uint32_t, std::wstring>>;

    VidToVolumeNamesBase() = default;
    virtual ~VidToVolumeNamesBase() = default;
    VidToVolumeNamesBase(const VidToVolumeNamesBase&) = delete;
    VidToVolumeNamesBase& operator=(const VidToVolumeNamesBase&) = delete;

    // The name of a volume id; a miss rebuilds the whole table first, however recently
    // it was rebuilt. Absent when the id is still unknown.
    std::optional<std::wstring> getVolumeName(std::uint32_t vid);

protected:
    // The mounted volumes, in enumeration order. Called with the table's lock held.
    virtual Table enumerateVolumes() = 0;

private:
    std::optional<std::wstring> find(std::uint32_t vid);

    std::mutex mutex_;
    Table table_;
};

// Through the process's one table of mounted volumes (created on first use).
std::optional<std::wstring> getVolumeName(std::uint32_t vid);

// Opens an existing file of a volume with the OS layer's access flags (never creating
// or truncating it). Null on failure, with the OS layer's last error set. When `path`
// is given and the open succeeds, it receives the path the file was opened by. The
// handle belongs to the caller (OsFileClose).
OsFile* openVolumeFile(const std::wstring& volumeName, std::uint64_t fileId, std::uint32_t access,
                       std::wstring* path = nullptr);
// Null also when the volume is not known.
OsFile* openFidVid(const FidVid& fidVid, std::uint32_t access, std::wstring* path = nullptr);
// The path by which the file opens for reading; absent when the volume is unknown or
// the file does not open.
std::optional<std::wstring> getFidVidPath(const FidVid& fidVid);
