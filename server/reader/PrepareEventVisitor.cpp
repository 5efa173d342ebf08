#include "server/reader/PrepareEventVisitor.h"

#include <exception>

#include "ETWMonitorCommon/Utility/IReporting.h"
#include "ETWMonitorCommon/Utility/TextConversion.h"
#include "ETWMonitorCommon/acquisition/process/ProcessInfo.h"
#include "ETWMonitorCommon/events/Events.h"
#include "ETWMonitorCommon/events/IEventsConsumer.h"
#include "ETWMonitorCommon/modinfo/IModuleInfoCache.h"

namespace {

// Process event types whose related process is the one created.
bool isProcessCreation(std::uint32_t type) {
    return type == 1 || type == 3 || type == 5 || type == 6 || type == 40;
}

// The root id of the known-path family of `id`: the metadata event names only the image's
// file name under it.
std::uint32_t knownPathFamilyRoot(std::uint32_t id) {
    if (id <= 30) {
        return 0;
    }
    if (id >= 64 && id <= 101) {
        return 64;
    }
    return 256;
}

}  // namespace

ProcessLookup makeProcessLookup(const EventContainer& container) {
    return [&container](std::int64_t processId) -> std::shared_ptr<ProcessInfo> {
        if (processId == -1) {
            return nullptr;
        }
        const auto found = container.processes.find(processId);
        return found == container.processes.end() ? nullptr : found->second;
    };
}

// ---- RequireProcessVisitor --------------------------------------------------------------

bool RequireProcessVisitor::visitProcessEvent(const ProcessEvent* event) {
    return event->type == 2 || event->type == 4;
}

#define NORVS_REQUIRES_PROCESS(Class)                        \
    bool RequireProcessVisitor::visit##Class(const Class*) { \
        return true;                                         \
    }
NORVS_REQUIRES_PROCESS(OpenProcessEvent)
NORVS_REQUIRES_PROCESS(RegistryEvent)
NORVS_REQUIRES_PROCESS(FileIoCreateEvent)
NORVS_REQUIRES_PROCESS(FileIoInfoEvent)
NORVS_REQUIRES_PROCESS(FileRenameEvent)
NORVS_REQUIRES_PROCESS(FileIoReadWriteEvent)
NORVS_REQUIRES_PROCESS(TcpIpEvent)
NORVS_REQUIRES_PROCESS(TcpIpProtocolIdentifiedEvent)
NORVS_REQUIRES_PROCESS(HttpEvent)
NORVS_REQUIRES_PROCESS(OutboundTrafficEvent)
NORVS_REQUIRES_PROCESS(ExploitDetectedAlarmEvent)
NORVS_REQUIRES_PROCESS(BlockedAddressAlarmEvent)
NORVS_REQUIRES_PROCESS(CryptoBlockerDetectionAlarmEvent)
NORVS_REQUIRES_PROCESS(DllLoadEvent)
NORVS_REQUIRES_PROCESS(ModuleDropEvent)
NORVS_REQUIRES_PROCESS(ScriptExecutedEvent)
NORVS_REQUIRES_PROCESS(DropEvent)
NORVS_REQUIRES_PROCESS(StoreEvent)
NORVS_REQUIRES_PROCESS(DnsResolveEvent)
NORVS_REQUIRES_PROCESS(AmsiTriggerEvent)
NORVS_REQUIRES_PROCESS(MarkAsCompromisedEvent)
NORVS_REQUIRES_PROCESS(CodeInjectionEvent)
NORVS_REQUIRES_PROCESS(DriverEvent)
NORVS_REQUIRES_PROCESS(FileAttributeEvent)
NORVS_REQUIRES_PROCESS(SystemApiCallEvent)
NORVS_REQUIRES_PROCESS(BehavioralEvent)
#undef NORVS_REQUIRES_PROCESS

// ---- PrepareEventVisitor ----------------------------------------------------------------

PrepareEventVisitor::PrepareEventVisitor(IReporting* reporting, IEventsConsumer* consumer,
                                         const ProcessLookup* processLookup,
                                         EventContainer* container,
                                         IModuleInfoCache* moduleInfoCache,
                                         std::uint32_t maxProcessDepth,
                                         da::ModuleMetadataFlags metadataFlags)
    : reporting(reporting),
      consumer(consumer),
      processLookup(processLookup),
      container(container),
      moduleInfoCache(moduleInfoCache),
      maxProcessDepth(maxProcessDepth),
      metadataFlags(metadataFlags) {}

bool PrepareEventVisitor::deliver(BaseEvent* event) {
    consumer->consume(event);
    return true;
}

bool PrepareEventVisitor::visitEvent(BaseEvent* event) {
    return deliver(event);
}

bool PrepareEventVisitor::visitProcessEvent(ProcessEvent* event) {
    if (!isProcessCreation(event->type)) {
        return deliver(event);
    }
    const std::shared_ptr<ProcessInfo> created = (*processLookup)(relatedProcessId);
    if (!created) {
        return false;
    }
    if (event->process && event->process != created) {
        try {
            created->setParent(event->process, maxProcessDepth);
        } catch (const std::exception& error) {
            logFormatted(reporting, ReportingLevelInfo, "{}. Process: '{}' ({})", error.what(),
                         utils::wideToUtf8(created->imageFileName()), created->startKey);
        }
    }
    const auto& imagePath = container->processImagePaths[relatedProcessId];
    if (imagePath) {
        created->imagePath = *imagePath;
    }
    event->process = created;
    if ((metadataFlags & da::kLoadModuleMetadata) != 0) {
        tryGenerateMetadataEventForProcess(event);
    }
    return deliver(event);
}

void PrepareEventVisitor::tryGenerateMetadataEventForProcess(ProcessEvent* event) {
    const auto found =
        container->processModules.find(static_cast<std::int64_t>(event->process->startKey));
    if (found == container->processModules.end() || found->second == nullptr) {
        logFormatted(reporting, ReportingLevelError,
                     "SqlReader::tryGenerateMetadataEventForProcess. Missing process metadata. "
                     "MetadataEvent will not be generated");
        return;
    }
    const ModuleMetadata& record = *found->second;
    if (!record.identifier.isValid()) {
        logFormatted(reporting, ReportingLevelError,
                     "SqlReader::tryGenerateMetadataEventForProcess. Empty module hash. "
                     "MetadataEvent will not be generated");
        return;
    }
    // A read asked for module information without a cache to put it in: there is nothing to
    // merge into and no cached record to describe, so the event goes out without it.
    if (moduleInfoCache == nullptr) {
        if (!missingCacheReported_) {
            missingCacheReported_ = true;
            logFormatted(reporting, ReportingLevelError,
                         "SqlReader::tryGenerateMetadataEventForProcess. No module information "
                         "cache. MetadataEvent will not be generated");
        }
        return;
    }
    const auto cached = moduleInfoCache->updateModuleMetadata(
        record.identifier, [&record](ModuleMetadata* metadata) { return metadata->merge(record); });
    if ((metadataFlags & da::kGenerateMetadataEvents) == 0 || !cached) {
        return;
    }
    auto metadata = std::make_shared<ModuleMetadata>(*cached);
    const Path& image = event->process->imagePath;
    MetadataEvent metadataEvent(event->timestamp, std::move(metadata),
                                Path(knownPathFamilyRoot(image.knownPathId()), image.fileNameW()),
                                PathSourceField{});
    metadataEvent.databaseClientId = event->databaseClientId;
    consumer->consume(&metadataEvent);
}

bool PrepareEventVisitor::visitOpenProcessEvent(OpenProcessEvent* event) {
    event->targetProcess = (*processLookup)(relatedProcessId);
    return event->targetProcess ? deliver(event) : false;
}

bool PrepareEventVisitor::visitCodeInjectionEvent(CodeInjectionEvent* event) {
    event->targetProcess = (*processLookup)(relatedProcessId);
    return event->targetProcess ? deliver(event) : false;
}

bool PrepareEventVisitor::visitWmiExecutionEvent(WmiExecutionEvent* event) {
    if (relatedProcessId != -1) {
        event->targetProcess = (*processLookup)(relatedProcessId);
    }
    if (secondRelatedProcessId != -1) {
        event->clientProcess = (*processLookup)(secondRelatedProcessId);
    }
    return deliver(event);
}

bool PrepareEventVisitor::visitWmiQueryEvent(WmiQueryEvent* event) {
    if (relatedProcessId != -1) {
        event->clientProcess = (*processLookup)(relatedProcessId);
    }
    return deliver(event);
}

bool PrepareEventVisitor::visitWinServicesActivityEvent(WinServicesActivityEvent* event) {
    if (relatedProcessId != -1) {
        event->serviceProcess = (*processLookup)(relatedProcessId);
    }
    return deliver(event);
}
