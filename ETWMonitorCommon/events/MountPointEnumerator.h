#pragma once
// The volumes mounted under "/Volumes", which the path normaliser cuts off so that a file on
// any volume is encoded the same way whatever the volume is called.
//
// MountPointEnumeratorBase keeps the last list that an enumeration produced; until one
// succeeds there is none, and each unforced update tries again. MacMountPointEnumerator
// asks the system for its mounted file systems. Neither locks: the owner calls them from
// one thread at a time.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ETWMonitorCommon/Utility/IReporting.h"

struct MountPoint {
    std::wstring name;       // the part of the mount path after "/volumes/"
    std::wstring mountPath;  // lower-cased
    std::int32_t kind = 4;
};

class MountPointEnumeratorBase {
public:
    explicit MountPointEnumeratorBase(IReporting* reporting) : reporting_(reporting) {}
    virtual ~MountPointEnumeratorBase() = default;

    // The current mount points; none on failure.
    virtual std::optional<std::vector<MountPoint>> enumerate() = 0;

    // Enumerates when forced or when there is no list yet. A failure is logged and keeps
    // the stored list (or its absence).
    void update(bool force);
    // The first entry whose name (or, with `byMountPath`, mount path) equals the text.
    std::optional<MountPoint> findMountPoint(const std::wstring& text, bool byMountPath) const;
    const std::optional<std::vector<MountPoint>>& mountPoints() const { return mountPoints_; }

protected:
    IReporting* reporting_;

private:
    std::optional<std::vector<MountPoint>> mountPoints_;
};

class MacMountPointEnumerator : public MountPointEnumeratorBase {
public:
    using MountPointEnumeratorBase::MountPointEnumeratorBase;

    // Every mounted file system whose folder, lower-cased, lies directly or deeper under
    // "/volumes/"; none when the system lists no file system at all.
    std::optional<std::vector<MountPoint>> enumerate() override;
};

std::unique_ptr<MountPointEnumeratorBase> createMountPointEnumerator(IReporting* reporting);
