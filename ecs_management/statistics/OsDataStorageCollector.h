#pragma once
// The ECS pipeline's copy of the host's operating-system data. Only the occasional
// MachineDataEvent carries it, while every record built later describes the host, so the
// collector keeps the most recent one: an event with OS data replaces the copy whole, an
// event without OS data discards it. Other events are ignored.
//
// The collector owns its copy; machineData hands out copies, so callers may keep or change
// theirs. No locking: consume and machineData run on the pipeline's one thread.

#include <cstdint>
#include <optional>

#include "ETWMonitorCommon/events/AgentEvents.h"
#include "ETWMonitorCommon/events/IEventsConsumer.h"
#include "ETWMonitorCommon/events/Visitor.h"

namespace ecs_management {

class OsDataStorageCollector : public IEventsConsumer, public ConstVisitor {
public:
    // True for a MachineDataEvent, false for every other class.
    bool consume(BaseEvent* event) override;

    bool visitMachineDataEvent(const MachineDataEvent* event) override;

    // Empty until a MachineDataEvent with OS data arrives.
    std::optional<MachineOsData> machineData() const { return osData_; }
    // Counts the MachineDataEvents seen: what was made of machineData() stays good while the
    // count stays the same.
    std::uint64_t generation() const { return generation_; }

private:
    std::optional<MachineOsData> osData_;
    std::uint64_t generation_ = 0;
};

}  // namespace ecs_management
