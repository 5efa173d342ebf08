#pragma once
// A module row as the writer's worker refers to it while it turns a batch into rows. References
// are shared (std::shared_ptr) by everything of the batch that names the module, and compared
// and hashed by identity: two reference objects are two modules to the batch even when they
// stand for one row. The kinds (a row the database holds, a module still to be inserted) live
// with the module lookups.
//
// A reference is used by one thread at a time, under the writer's lock.

#include <cstdint>

#include "ETWMonitorCommon/Utility/TimeUtils.h"
#include "ETWMonitorCommon/modinfo/UniqueModuleIdentifier.h"

class ModuleMetadata;

namespace cloudutils {
struct CloudData;
}

class ModuleReference {
public:
    virtual ~ModuleReference() = default;

    // The module's row id; -1 while it has no row.
    virtual std::int64_t getId() const = 0;
    virtual UniqueModuleIdentifier identifier() const = 0;
    // True when the reference took the metadata (only a module still to be inserted does, and
    // only the first one offered).
    virtual bool setMetadata(const ModuleMetadata& metadata) = 0;
    // True when the reference holds cloud data from now on (a module still to be inserted keeps
    // the data of the newest event time); false for a stored row.
    virtual bool setCloudData(const utils::TimePoint& time, const cloudutils::CloudData& data) = 0;
};
