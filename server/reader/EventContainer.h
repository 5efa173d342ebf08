#pragma once
// Everything one stored-event read collects: the events built from rows (owned), the ids of the
// processes they name with the image paths the rows gave, the processes loaded for them, the
// module records of the process images, and the lists of events whose additional data is
// loaded per category. A container lives for one read on the reader's thread; it takes no lock.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

#include "ETWMonitorCommon/events/BaseEvent.h"
#include "ETWMonitorCommon/events/path/Path.h"
#include "ETWMonitorCommon/modinfo/ModuleMetadata.h"

class ProcessInfo;

namespace da {

// Bit 0 loads the module metadata of process images and feeds it to the module information
// cache; bit 1 also delivers a MetadataEvent before each created process with a known image.
using ModuleMetadataFlags = std::uint32_t;
inline constexpr ModuleMetadataFlags kLoadModuleMetadata = 1;
inline constexpr ModuleMetadataFlags kGenerateMetadataEvents = 2;

}  // namespace da

struct EventEntry {
    std::unique_ptr<BaseEvent> event;
    // Database ids; -1 for none.
    std::int64_t processId = -1;
    std::int64_t relatedProcessId = -1;
    std::int64_t secondRelatedProcessId = -1;
};

class EventContainer {
public:
    using CategoryList = std::vector<std::size_t>;

    explicit EventContainer(std::size_t reservedEvents);

    // Takes the event over and registers the related ids (without path); false, adding
    // nothing, for a null event.
    bool addEvent(std::unique_ptr<BaseEvent> event, std::int64_t processId,
                  std::int64_t relatedProcessId, std::int64_t secondRelatedProcessId);
    // Ignores -1. A new id is listed once; a known id without a path takes `imagePath`, a
    // known path is never replaced.
    void addProcessId(std::int64_t processId, const std::optional<Path>& imagePath);
    // Files the last added event in `list`.
    void addLastEventToCategory(CategoryList& list);

    std::vector<EventEntry> events;
    std::unordered_map<std::int64_t, ModuleMetadata*> processModules;
    std::unordered_map<std::int64_t, ModuleMetadata> modules;
    std::vector<std::int64_t> processIds;
    CategoryList fileNameEvents;
    CategoryList moduleEvents;
    CategoryList userAndGroupInfoEvents;
    CategoryList registryEvents;
    CategoryList dnsEvents;
    CategoryList amsiTriggerEvents;
    CategoryList wmiPersistenceEvents;
    CategoryList wmiExecutionEvents;
    CategoryList wmiQueryEvents;
    CategoryList tcpIpProtocolIdentifiedEvents;
    CategoryList openProcessAccessEvents;
    CategoryList moduleFileDirEvents;
    CategoryList winServicesActivityEvents;
    CategoryList winScheduledTaskEvents;
    CategoryList bitsJobAddFileEvents;
    CategoryList volumeShadowCopyDeleteEvents;
    CategoryList usbMountEvents;
    std::unordered_map<std::int64_t, std::optional<Path>> processImagePaths;
    std::unordered_map<std::int64_t, std::shared_ptr<ProcessInfo>> processes;
};
