#pragma once
// A mount-point enumerator with a fixed answer, counting how often it was asked.

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ETWMonitorCommon/events/MountPointEnumerator.h"

class FixedMountPoints : public MountPointEnumeratorBase {
public:
    // Mount paths as the system would list them; std::nullopt makes every enumeration fail.
    FixedMountPoints(IReporting* reporting, std::optional<std::vector<std::wstring>> paths)
        : MountPointEnumeratorBase(reporting), paths_(std::move(paths)) {}

    std::optional<std::vector<MountPoint>> enumerate() override {
        ++calls;
        if (!paths_) {
            return std::nullopt;
        }
        std::vector<MountPoint> points;
        for (const auto& path : *paths_) {
            points.push_back(MountPoint{path.substr(9), path, 4});
        }
        return points;
    }

    void setPaths(std::optional<std::vector<std::wstring>> paths) { paths_ = std::move(paths); }

    int calls = 0;

private:
    std::optional<std::vector<std::wstring>> paths_;
};
