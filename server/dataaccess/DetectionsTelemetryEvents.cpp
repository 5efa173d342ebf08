/*
 * Adds module hashes to the rows that EventsGenerator makes. Each visit override first files the
 * event's hashes in hashes_ under its database event id, then hands the event to the base visit
 * and returns that result. Rows and hashes are joined by that id alone, so a hash entry can exist
 * without a row. describedArgumentsJson stands apart and turns a row's description parts into JSON
 * text.
 */
#include "server/dataaccess/DetectionsTelemetryEvents.h"

#include <variant>

#include "ETWMonitorCommon/Utility/JsonSerializer.h"
#include "ETWMonitorCommon/acquisition/process/ProcessInfo.h"
#include "ETWMonitorCommon/events/Events.h"

void DetectionsTelemetryEventsGenerator::recordHashes(const BaseEvent& event,
                                                      const UniqueModuleIdentifier& primary,
                                                      const UniqueModuleIdentifier& secondary) {
    hashes_.try_emplace(event.databaseEventId, da::AdditionalHashes{primary, secondary});
}

void DetectionsTelemetryEventsGenerator::recordImageHashes(const BaseEvent& event,
                                                           const ProcessInfo* process, bool twice) {
    // A missing process leaves no entry at all, which differs from an entry with two empty
    // identifiers: a lookup by this event id finds nothing.
    if (process != nullptr) {
        recordHashes(event, process->umid, twice ? process->umid : UniqueModuleIdentifier());
    }
}

bool DetectionsTelemetryEventsGenerator::visitOpenProcessEvent(const OpenProcessEvent* event) {
    recordImageHashes(*event, event->targetProcess.get(), false);
    return EventsGenerator::visitOpenProcessEvent(event);
}

bool DetectionsTelemetryEventsGenerator::visitCodeInjectionEvent(const CodeInjectionEvent* event) {
    recordImageHashes(*event, event->targetProcess.get(), false);
    return EventsGenerator::visitCodeInjectionEvent(event);
}

bool DetectionsTelemetryEventsGenerator::visitDllLoadEvent(const DllLoadEvent* event) {
    // The identifier comes from the event itself, not from a process, so an entry is made even
    // when the event has no process.
    recordHashes(*event, event->umid, {});
    return EventsGenerator::visitDllLoadEvent(event);
}

bool DetectionsTelemetryEventsGenerator::visitModuleDropEvent(const ModuleDropEvent* event) {
    recordHashes(*event, event->umid, {});
    return EventsGenerator::visitModuleDropEvent(event);
}

bool DetectionsTelemetryEventsGenerator::visitWmiQueryEvent(const WmiQueryEvent* event) {
    recordImageHashes(*event, event->clientProcess.get(), false);
    return EventsGenerator::visitWmiQueryEvent(event);
}

bool DetectionsTelemetryEventsGenerator::visitWmiExecutionEvent(const WmiExecutionEvent* event) {
    recordImageHashes(*event, event->clientProcess.get(), true);
    return EventsGenerator::visitWmiExecutionEvent(event);
}

std::string describedArgumentsJson(const ::EventDescription& arguments) {
    JsonSerializer serializer(true, "");
    serializer.beginArray();
    for (const DescriptionItem& item : arguments) {
        serializer.nextElement();
        std::visit(
            [&](const auto& part) {
                // Text parts are written as they are; any other alternative is written by its
                // label, so a type added to DescriptionItem needs a label member or this does not
                // compile.
                if constexpr (std::is_same_v<std::decay_t<decltype(part)>, std::string>) {
                    serializer.value(part);
                } else {
                    serializer.value(part.label);
                }
            },
            item);
    }
    serializer.endArray();
    return serializer.str();
}
