#pragma once
// The server's module records beyond the rows of server/modules/ModuleRecords.h: the full
// module with its statistics, its origins, popularity bins, per-group statistics, a path on a
// mount point and a banned hash; and the JSON writers of the whole family. Plain values.
//
// The three module levels (metadata, cached data, module) each write their own selection of
// members (ModuleRecords.def); hashes are upper-case hex, null when absent or all zero.

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "ETWMonitorCommon/modinfo/ModuleMetadata.h"
#include "ETWMonitorCommon/modinfo/UniqueModuleIdentifier.h"
#include "server/modules/ModuleRecords.h"
#include "server/records/MachineRecords.h"

class ISerializer;

namespace da {

// Bits of a module row's flags column. JSON {"fakeHash", "system", "safe"}.
struct ModuleFlags {
    bool fakeHash = false;
    bool system = false;
    bool safe = false;

    friend bool operator==(const ModuleFlags&, const ModuleFlags&) = default;
};

// A module with its statistics: every field of the metadata, then these.
struct Module : ModuleMetadata {
    std::int32_t status = 0;
    std::optional<bool> blocked;
    std::optional<std::tm> firstSeen;
    std::optional<std::tm> firstExecuted;
    std::optional<std::tm> lastExecuted;
    std::uint32_t machinesCount = 0;
    std::uint32_t machinesSeenCount = 0;
    std::uint64_t outboundSize = 0;
    std::uint64_t outboundInterval = 0;
    std::uint64_t connections = 0;
    std::uint64_t modifiedFiles = 0;
    std::uint64_t modifiedRegistries = 0;
    ModuleFlags flags;
    bool cleaned = false;
    std::uint64_t executionsCount = 0;
    std::uint64_t executableDrops = 0;

    // Every member the module's writer writes, and nothing else.
    friend bool operator==(const Module& a, const Module& b);
};

// A mail that brought the module.
struct OriginEmail {
    std::string sender;
    std::string receiver;
    std::string subject;
    std::tm received{};
};

// A module that dropped the module, or that it dropped. JSON: the hashes flat as "sha1" and
// "sha256", then "moduleId" and "name".
struct OriginExecutable {
    UniqueModuleIdentifier moduleHash;
    std::int64_t moduleId = 0;
    std::optional<std::string> name;
};

struct ModuleOrigins {
    std::vector<std::string> originUrls;
    std::vector<OriginEmail> originEmails;
    std::vector<OriginExecutable> originExecutables;
    std::vector<OriginExecutable> droppedExecutables;
};

// One popularity bin; JSON "networkPopularity", "nimbraPopularity", "count".
struct ModulesByPopularity {
    std::uint32_t networkPopularity = 0;
    std::uint32_t nimbraPopularity = 0;
    std::uint32_t count = 0;
};

// A module's statistics within one computer group.
struct ModuleGroupStatistics {
    std::int64_t moduleId = -1;
    std::int32_t groupId = -1;
    ModuleSignType signType = ModuleSignType::Unknown;
    std::string fileName;
    std::string signer;
    std::string sha1Hash;
    std::string sha256Hash;
    std::vector<Target> targets;
    std::uint64_t filesystemEvents = 0;
    std::uint64_t tcpEvents = 0;
    std::uint64_t registryEvents = 0;
    std::uint64_t httpEvents = 0;
    std::uint64_t dnsEvents = 0;

    friend bool operator==(const ModuleGroupStatistics&, const ModuleGroupStatistics&) = default;
};

// A path relative to a known mount point.
struct MountPointPath {
    std::int32_t mountPoint = 0;
    std::string path;

    friend bool operator==(const MountPointPath&, const MountPointPath&) = default;
};

// One banned hash; the hashes are lower-case hex text.
struct BanHashInfo {
    std::int64_t id = 0;
    std::string sha1;
    std::string sha256;
    bool blocked = false;
    bool shouldClean = false;

    friend bool operator==(const BanHashInfo&, const BanHashInfo&) = default;
};

ISerializer& operator<<(ISerializer& serializer, const ModuleMetadata& record);
ISerializer& operator<<(ISerializer& serializer, const ModuleCachedData& record);
ISerializer& operator<<(ISerializer& serializer, const Module& record);
ISerializer& operator<<(ISerializer& serializer, const ModuleFlags& record);
ISerializer& operator<<(ISerializer& serializer, const OriginEmail& record);
ISerializer& operator<<(ISerializer& serializer, const OriginExecutable& record);
ISerializer& operator<<(ISerializer& serializer, const ModuleOrigins& record);
ISerializer& operator<<(ISerializer& serializer, const ModulesByPopularity& record);
ISerializer& operator<<(ISerializer& serializer, const ModuleGroupStatistics& record);
ISerializer& operator<<(ISerializer& serializer, const MountPointPath& record);
ISerializer& operator<<(ISerializer& serializer, const BanHashInfo& record);

}  // namespace da
