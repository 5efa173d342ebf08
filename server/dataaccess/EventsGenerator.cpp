/*
 * Turns described events into display rows. A visit method, stamped out by the macro at the end
 * for each class listed in the .def file, collects the description parts, picks the process to
 * show and the operation code, and passes them to appendRow, which fills the record and pushes it
 * to the borrowed vector. Rows therefore stand in the order in which events are visited.
 */
#include "server/dataaccess/EventsGenerator.h"

#include <utility>

#include <fmt/format.h>

#include "ETWMonitorCommon/Utility/TextConversion.h"
#include "ETWMonitorCommon/Utility/TimeUtils.h"
#include "ETWMonitorCommon/acquisition/process/ProcessInfo.h"
#include "ETWMonitorCommon/events/EventDescriptionsActivity.h"
#include "ETWMonitorCommon/events/EventDescriptionsProcessFileNetwork.h"
#include "ETWMonitorCommon/events/Events.h"
#include "server/sql/OperationCode.h"

namespace {

// The process a row is shown under: a start (CreateProcess, Process/DCStart, Process/PosixExec)
// belongs to the process that made it, any other event to its own process.
const ProcessInfo* generatorRowProcessOf(const BaseEvent& event) {
    return event.process.get();
}
// The macro passes the event by its concrete class, so overload resolution picks this version for
// ProcessEvent and the general one for unrelated classes. Called through a BaseEvent reference, a
// start would be shown under itself.
const ProcessInfo* generatorRowProcessOf(const ProcessEvent& event) {
    if (event.process && (event.type == 1 || event.type == 3 || event.type == 40)) {
        return event.process->parent().get();
    }
    return event.process.get();
}

}  // namespace

void EventsGenerator::appendRow(const BaseEvent& event, const ProcessInfo* process,
                                std::uint8_t operation, ::EventDescription arguments) {
    std::tm time{};
    if (!utils::toTm(event.timestamp, time, false)) {
        return;
    }
    da::EventDescription row;
    row.id = event.databaseEventId;
    row.timestamp = time;
    // Without a process, for instance when a started process has no known parent, both ids are -1
    // and the process text reads "Unknown (-1)".
    row.processId = process != nullptr ? static_cast<std::int64_t>(process->startKey) : -1;
    row.systemProcessId = process != nullptr ? static_cast<std::int32_t>(process->pid) : -1;
    row.processName = process != nullptr ? utils::wideToUtf8(process->imageFileName()) : "Unknown";
    row.process = fmt::format("{} ({})", row.processName, row.systemProcessId);
    row.operation = operation;
    row.arguments = std::move(arguments);
    out_->push_back(std::move(row));
}

#define NORVS_DESCRIBED_EVENT_CLASS(Class)                                         \
    bool EventsGenerator::visit##Class(const Class* event) {                       \
        ::EventDescription parts;                                                  \
        describe##Class(parts, *event);                                            \
        appendRow(*event, generatorRowProcessOf(*event), getOperationCode(*event), \
                  std::move(parts));                                               \
        return true;                                                               \
    }
#include "server/dataaccess/DescribedEventClasses.def"
