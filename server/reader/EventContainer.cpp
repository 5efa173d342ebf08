/*
 * Collects events together with the distinct process ids they refer to. addEvent hands both
 * related ids to addProcessId, where processImagePaths doubles as the test for whether an id is
 * already in processIds. addLastEventToCategory notes an index, so it must follow its addEvent
 * directly.
 */
#include "server/reader/EventContainer.h"

#include "ETWMonitorCommon/acquisition/process/ProcessInfo.h"

EventContainer::EventContainer(std::size_t reservedEvents) {
    events.reserve(reservedEvents);
    processModules.max_load_factor(1.0F);
    modules.max_load_factor(1.0F);
    processImagePaths.max_load_factor(1.0F);
    processes.max_load_factor(1.0F);
}

bool EventContainer::addEvent(std::unique_ptr<BaseEvent> event, std::int64_t processId,
                              std::int64_t relatedProcessId, std::int64_t secondRelatedProcessId) {
    if (!event) {
        return false;
    }
    events.push_back(
        EventEntry{std::move(event), processId, relatedProcessId, secondRelatedProcessId});
    // The event's own processId is not registered here; listing it takes a separate addProcessId
    // call, which can also supply the path.
    addProcessId(relatedProcessId, std::nullopt);
    addProcessId(secondRelatedProcessId, std::nullopt);
    return true;
}

void EventContainer::addProcessId(std::int64_t processId, const std::optional<Path>& imagePath) {
    if (processId == -1) {
        return;
    }
    const auto [entry, inserted] = processImagePaths.try_emplace(processId, imagePath);
    if (inserted) {
        processIds.push_back(processId);
    } else if (!entry->second && imagePath) {
        entry->second = imagePath;
    }
}

void EventContainer::addLastEventToCategory(CategoryList& list) {
    if (!events.empty()) {
        list.push_back(events.size() - 1);
    }
}
