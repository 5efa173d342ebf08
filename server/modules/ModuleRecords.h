#pragma once
// The server database's module rows as the data layer hands them out, the cloud record it
// writes, and the small inputs of the module operations. Texts are UTF-8; times are
// broken-down UTC times. Plain values; their JSON forms are in
// server/records/ModuleFamilyRecords.h.

#include <array>
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include <boost/uuid/uuid.hpp>

#include "ETWMonitorCommon/Utility/TimeUtils.h"
#include "ETWMonitorCommon/modinfo/CloudData.h"
#include "ETWMonitorCommon/modinfo/ModuleMetadata.h"
#include "ETWMonitorCommon/modinfo/UniqueModuleIdentifier.h"

namespace da {

using Md5Bytes = std::array<std::uint8_t, 16>;

// What the database holds about one module: identity, version resource, cloud reputation and
// the scanner's verdicts. A Mach-O module's row keeps its signature identifier, signing user
// id and five signer names in the seven version-resource texts, in that order, and its
// protection value in emulationStatus.
struct ModuleMetadata {
    std::int64_t id = 0;
    std::optional<std::string> name;
    std::vector<std::string> names;
    UniqueModuleIdentifier moduleHash;
    std::optional<Md5Bytes> md5;
    std::optional<std::uint64_t> fileSize;
    std::optional<std::string> companyName;
    std::optional<std::string> fileDescription;
    std::optional<std::string> productName;
    std::optional<std::string> fileVersion;
    std::optional<std::string> productVersion;
    std::optional<std::string> internalName;
    std::optional<std::string> originalFileName;
    // Absent when the module has no cloud data yet.
    std::optional<std::tm> cloudTimestamp;
    cloudutils::CloudData cloudData;
    // The reputation and popularity the server derived from the cloud data, as stored.
    std::optional<std::int32_t> cloudHvReputation;
    std::optional<std::int32_t> cloudHvPopularity;
    std::optional<std::string> processSignerName;
    // A ModuleSignType number.
    std::optional<std::int32_t> processSignType;
    std::optional<std::string> packerName;
    std::optional<std::string> sfxName;
    std::optional<std::int32_t> emulationStatus;
    std::optional<hv::AndvarWhitelistType> whitelistType;
    std::optional<hv::ScannerModuleFlags> moduleFlags;
    std::optional<std::tm> lastNearMissReport;
    std::optional<std::uint32_t> omrinScore;
    // Filled only by the bulk readers that ask for them; never written as JSON.
    std::optional<std::tm> contextTime;
    std::optional<std::string> contextText;

    // The seven version-resource texts in their order.
    static constexpr std::array<std::optional<std::string> ModuleMetadata::*, 7> kVersionTexts{
        &ModuleMetadata::companyName,     &ModuleMetadata::fileDescription,
        &ModuleMetadata::productName,     &ModuleMetadata::fileVersion,
        &ModuleMetadata::productVersion,  &ModuleMetadata::internalName,
        &ModuleMetadata::originalFileName};
};

// A module as the bulk readers return it.
struct ModuleCachedData {
    // Bit 1 (value 2) of the module's flags.
    bool safe = false;
    // Absent when the database holds no decision.
    std::optional<bool> blocked;
    ModuleMetadata metadata;
    // The module's status code; the bulk readers leave it 0.
    std::int32_t status = 0;
};

// The cloud answer for one module as the server stores it.
struct CloudInfo {
    UniqueModuleIdentifier moduleHash;
    // Whole seconds.
    std::tm receivedOn{};
    cloudutils::CloudData cloudData;
};

// One rule's filtering of one module, with its statistics: the caller fills moduleId and
// ruleId, the read fills the rest. The texts, values and detail come from the stored rule row
// as they are; the hashes are the module's, in lower-case hex. Each percentage is one of five
// counters of the module under the rule as a share of their total, truncated.
struct ModuleFilteringRule {
    struct Detail {
        std::int32_t first = 0;
        std::int32_t second = 0;
        std::optional<boost::uuids::uuid> uuid;
        std::string text1;
        std::string text2;
        bool flag = false;
        std::int32_t value = 0;
    };

    std::int64_t moduleId = 0;
    // Above 0: the rule's detail is read too.
    std::int32_t ruleId = 0;
    std::int32_t value = 0;
    std::string text1;
    std::string text2;
    std::string sha1;
    std::string sha256;
    std::vector<Detail> details;
    std::array<std::uint64_t, 5> percentages{};
};

// A module and the computers whose statistics of it are asked for; no computers stand for
// the whole network.
struct ModuleAndDevices {
    UniqueModuleIdentifier moduleHash;
    std::vector<boost::uuids::uuid> devices;
};

}  // namespace da

// Bits of a module row's flags column. Only Safe is set and cleared by the console.
enum class EModuleFlags : std::uint32_t {
    System = 1,
    Safe = 2,
    FakeHash = 4,
};

// Where a module's submission to the cloud sandbox stands.
enum class ModuleSandvexNorvState : std::int32_t {
    Submitted = 1,
    Failed = 2,
};

// A stored file origin as the module information store takes it: a ModuleOrigin number, which
// is never negative; a negative stored value is no origin.
inline std::optional<std::int32_t> toOptionalUint32(const std::optional<std::int32_t>& stored) {
    if (!stored || *stored < 0) {
        return std::nullopt;
    }
    return stored;
}

namespace zoa {

// One dynamic threat detection of a module. What the code and the values mean is the
// detection engine's; the data layer stores them as given.
struct DynamicThreatDetectionInfo {
    UniqueModuleIdentifier moduleHash;
    std::int32_t code = 0;
    utils::TimePoint time{};
    std::optional<utils::TimePoint> secondTime;
    std::optional<std::int64_t> firstValue;
    std::optional<std::int64_t> secondValue;
};

}  // namespace zoa
