#pragma once
// The forms in which the data layer answers lookups of stored processes by value: the external
// store's name of a process (kyr::ProcessIdentifier) and the summary of a process for the
// connect service (da::ConnectProcessInfo). Plain values; any thread.
//
// A process uuid is a stored one when bit 31 of its first little-endian word is set, and one
// derived with makeProcessUuid from the pid, the start second, the image and the parent's pid
// otherwise; the derived layout keeps the start second in that word, so a start after 2038
// sets the bit and is taken for a stored uuid. Stored identifiers rely on this rule.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include <boost/uuid/uuid.hpp>

#include "ETWMonitorCommon/Utility/TimeUtils.h"
#include "ETWMonitorCommon/Utility/Uuid.h"
#include "ETWMonitorCommon/modinfo/UniqueModuleIdentifier.h"

namespace kyr {

struct ProcessIdentifier {
    boost::uuids::uuid processUuid{};
    boost::uuids::uuid computerUuid{};

    // All 32 bytes.
    friend bool operator==(const ProcessIdentifier&, const ProcessIdentifier&) = default;
};

// Reads only the process uuid: identifiers that differ in the machine alone share a bucket and
// are told apart by equality.
struct ProcessIdentifierHash {
    std::size_t operator()(const ProcessIdentifier& identifier) const noexcept {
        return static_cast<std::size_t>(utils::uuidWordHash(identifier.processUuid));
    }
};

// Bit 31 of the first little-endian word of the process uuid.
inline bool isStoredProcessUuid(const boost::uuids::uuid& uuid) {
    return (uuid.data[3] & 0x80U) != 0;
}

}  // namespace kyr

namespace da {

// One process for the connect service, in the column order of its statement.
struct ConnectProcessInfo {
    std::int64_t processId = 0;
    std::int32_t systemProcessId = 0;
    std::string moduleName;
    std::int32_t computerId = 0;
    UniqueModuleIdentifier moduleHash;
    std::wstring modulePath;
    std::int32_t parentSystemProcessId = 0;
    // -1 when the process has no stored parent.
    std::int64_t parentProcessId = -1;
    // Empty when the stored start has no time point.
    std::optional<utils::TimePoint> startTime;
    std::wstring commandLine;
    std::wstring userName;
    std::wstring computerName;
    std::int32_t status = 0;
    std::int64_t moduleId = 0;

    friend bool operator==(const ConnectProcessInfo&, const ConnectProcessInfo&) = default;
};

}  // namespace da
