#pragma once
// What the data layer stores of the management console's users: per-user settings grouped in
// named sections, per-user presets (named blobs within a section) and the names the
// management server reports for user uuids. Texts are UTF-8.

#include <string>

#include <boost/uuid/uuid.hpp>

#include "ETWMonitorCommon/Utility/Uuid.h"
#include "server/records/StatisticsRecords.h"

namespace da {

using UserUuid = utils::uuidtags::TypedUuid<utils::uuidtags::UserTag>;

struct UserSetting {
    UserUuid userUuid;
    std::string section;
    std::string value;

    friend bool operator==(const UserSetting&, const UserSetting&) = default;
};

// A preset is a named blob, JSON "name" and "data".
using Preset = NamedData;

struct UserPreset {
    UserUuid userUuid;
    std::string section;
    std::string name;
    std::string data;

    friend bool operator==(const UserPreset&, const UserPreset&) = default;
};

}  // namespace da

namespace zoa {

struct UserUuidNamePair {
    boost::uuids::uuid uuid{};
    std::string name;
};

}  // namespace zoa
