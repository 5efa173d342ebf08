#pragma once
// The client through which the agent asks the cloud reputation service about modules. Result
// codes: 0 success, anything else the query library's error. Clients are called from several
// threads at once.

#include <cstdint>
#include <optional>
#include <span>
#include <unordered_map>

#include "ETWMonitorCommon/modinfo/CloudData.h"
#include "ETWMonitorCommon/modinfo/UniqueModuleIdentifier.h"

namespace cloudutils {

class ICloudUtils {
public:
    virtual ~ICloudUtils() = default;

    // One module: *reply receives its record when the service answered for it and is reset
    // otherwise. The code is queryBatch's, so a record may come with a non-zero code.
    virtual std::int32_t query(const UniqueModuleIdentifier& id, std::optional<CloudData>* reply) {
        std::unordered_map<UniqueModuleIdentifier, CloudData> answers;
        answers.max_load_factor(1.0f);
        const std::int32_t result = queryBatch(std::span(&id, 1), &answers);
        const auto found = answers.find(id);
        if (found == answers.end()) {
            reply->reset();
        } else {
            *reply = found->second;
        }
        return result;
    }
    // Adds one entry per module the service answered for; entries already present stay.
    virtual std::int32_t queryBatch(std::span<const UniqueModuleIdentifier> ids,
                                    std::unordered_map<UniqueModuleIdentifier, CloudData>* out) = 0;
    virtual std::int32_t refreshKeyId() { return 0; }
    // Modules put into cloud queries since the client was made; only ever grows.
    virtual std::int64_t requestedModulesCount() { return 0; }
};

}  // namespace cloudutils
