// The file and registry handlers: writes, truncating opens, opens of sensitive files,
// deletions, renames, attribute changes, named pipes, and registry key and value changes.
// Repetitions of one operation by one process within the aggregation window are dropped
// through the process's operation cache.

#include <cstring>

#include "ETWMonitorCommon/acquisition/ModuleHashesReading.h"
#include "ETWMonitorCommon/acquisition/RawPacketsParser.h"
#include "ETWMonitorCommon/acquisition/SensitiveFiles.h"
#include "ETWMonitorCommon/events/FileEvents.h"

namespace {

enum FileOperationCode : std::uint32_t {
    kFileIoOpen = 1,
    kFileIoCreateNamedPipe = 2,
    kFileIoRead = 67,
    kFileIoWrite = 68,
    kFileIoDelete = 70,
    kFileIoDeleteOnClose = 72,
    kFileIoOpenTruncated = 73,
};

constexpr std::uint32_t kRegSetValue = 36;
constexpr std::uint32_t kRegRenameKey = 38;

// The operation of a key or value deletion, by event id.
std::uint32_t registryOperationCode(std::uint32_t eventId) {
    static constexpr std::uint32_t kCodes[] = {32, 34, 37, 36, 38};
    const std::uint32_t index = eventId - hv::EVENT_PROCESS_CREATE_REG_KEY;
    return eventId >= hv::EVENT_PROCESS_CREATE_REG_KEY && index < std::size(kCodes) ? kCodes[index]
                                                                                    : 0;
}

}  // namespace

IProcessOperationsManager& RawPacketsParser::operationsManagerFor(
    const std::shared_ptr<ProcessInfo>& process) {
    auto& manager = operationsManagers_[process];
    if (!manager) {
        manager = createProcessOperationsManager(configuration_.eventAggregationTimeout,
                                                 kOperationsPurgeInterval);
    }
    return *manager;
}

bool RawPacketsParser::isDuplicateFileAccess(FileIoReadWriteEvent& event) {
    IProcessOperationsManager& operations = operationsManagerFor(event.process);
    // The event's path is lent to the key and given back, also should the check throw: with a
    // copy of it (an allocation and a free for most paths) the checks of 2,800 writes and reads
    // took 5.4 M instructions, lent 4.8 M (callgrind, BM_AgentEventPath/ecs:1 over 400
    // processes of the replay stream).
    struct LentPath {
        Path& path;
        ProcessOperation key;
        ~LentPath() { path = std::move(std::get<0>(key)); }
    } lent{event.path, ProcessOperation(std::in_place_index<0>, std::move(event.path))};
    const ProcessOperation& key = lent.key;
    const std::int64_t now = receiveTimeCount();
    switch (event.type) {
        case kFileIoWrite:
            return !operations.shouldReport(key, now);
        case kFileIoOpenTruncated:
            return !operations.shouldReportTruncate(key, now);
        case kFileIoRead:
        case kFileIoOpen:
            return !operations.shouldReportRead(key, now);
        default:
            return true;
    }
}

void RawPacketsParser::onFileWrite(EventHandlerContext& context) {
    RawPacketPathRecord file = requireRawPacketPath(context, hv::ATT_PROCESS_FILE1);
    std::uint32_t operation = kFileIoWrite;
    if (context.eventType == hv::EVENT_PROCESS_OPEN_FILE_OVERWRITE) {
        operation = kFileIoOpenTruncated;
    } else if (context.eventType == hv::EVENT_PROCESS_OPEN_FILE) {
        // Read-only opens are many; only those of sensitive files cost a lookup.
        if (!isSensitiveFile(file.path)) {
            return;
        }
        operation = kFileIoOpen;
    }
    const auto process = actingProcess(context);
    if (!process) {
        return;
    }
    FileIoReadWriteEvent event(process, packetTimestamp_, operation);
    event.path = std::move(file.path);
    if (!isDuplicateFileAccess(event)) {
        send(event);
    }
}

void RawPacketsParser::onFileDelete(EventHandlerContext& context) {
    const auto process = actingProcess(context);
    if (!process) {
        return;
    }
    FileIoInfoEvent event(process, packetTimestamp_, kFileIoDelete);
    event.path = requireRawPacketPath(context, hv::ATT_PROCESS_FILE1).path;
    if (operationsManagerFor(process).shouldReportDelete(event.path, receiveTimeCount())) {
        send(event);
    }
}

void RawPacketsParser::onFileDeleteOnClose(EventHandlerContext& context) {
    const auto process = actingProcess(context);
    if (!process) {
        return;
    }
    FileIoInfoEvent event(process, packetTimestamp_, kFileIoDeleteOnClose);
    event.path = requireRawPacketPath(context, hv::ATT_PROCESS_FILE1).path;
    send(event);
}

void RawPacketsParser::onFileRename(EventHandlerContext& context) {
    const auto process = actingProcess(context);
    if (!process) {
        return;
    }
    FileRenameEvent event(process, packetTimestamp_);
    event.path = requireRawPacketPath(context, hv::ATT_PROCESS_FILE1).path;
    event.newPath = requireRawPacketPath(context, hv::ATT_PROCESS_FILE2).path;
    event.umid = readOptionalModuleIdentifier(context.reader, hv::ATT_MODULE_HASH_SHA1,
                                              hv::ATT_MODULE_HASH_SHA256);
    const ProcessOperation key = std::make_pair(event.path, event.newPath);
    if (operationsManagerFor(process).shouldReportRename(key, receiveTimeCount())) {
        send(event);
    }
}

void RawPacketsParser::onSetFileAttributes(EventHandlerContext& context) {
    const auto process = actingProcess(context);
    if (!process) {
        return;
    }
    FileAttributeEvent event(process, packetTimestamp_);
    event.path = requireRawPacketPath(context, hv::ATT_PROCESS_FILE1).path;
    const auto mode = context.reader.find(hv::ATT_LINUX_FILE_ATTRIBUTES);
    if (!mode || mode->length != sizeof(std::uint64_t)) {
        throw MissingRawPacketProperties({hv::ATT_LINUX_FILE_ATTRIBUTES});
    }
    std::memcpy(&event.mode, mode->data, sizeof(event.mode));
    send(event);
}

void RawPacketsParser::onCreateNamedPipe(EventHandlerContext& context) {
    const auto process = actingProcess(context);
    if (!process) {
        return;
    }
    FileIoCreateEvent event(process, packetTimestamp_, kFileIoCreateNamedPipe);
    event.path = requireRawPacketPath(context, hv::ATT_PROCESS_FILE1).path;
    send(event);
}

void RawPacketsParser::onRegistryKeyDelete(EventHandlerContext& context) {
    const auto process = actingProcess(context);
    if (!process) {
        return;
    }
    Path key = registryKeyPath(context.reader);
    if (!operationsManagerFor(process).shouldReportDelete(key, receiveTimeCount())) {
        return;
    }
    RegistryEvent event(process, packetTimestamp_, registryOperationCode(context.eventType));
    event.keyPath = std::move(key);
    send(event);
}

void RawPacketsParser::onRegistrySetValue(EventHandlerContext& context) {
    const auto process = actingProcess(context);
    if (!process) {
        return;
    }
    Path key = registryKeyPath(context.reader);
    if (!operationsManagerFor(process).shouldReport(key, receiveTimeCount())) {
        return;
    }
    RegistryEvent event(process, packetTimestamp_, kRegSetValue);
    event.keyPath = std::move(key);
    send(event);
}

void RawPacketsParser::onRegistryStartupKey(EventHandlerContext& context) {
    onRegistrySetValue(context);
}

void RawPacketsParser::onRegistryKeyRename(EventHandlerContext& context) {
    const auto process = actingProcess(context);
    if (!process) {
        return;
    }
    RegistryEvent event(process, packetTimestamp_, kRegRenameKey);
    event.keyPath = registryKeyPath(context.reader);
    send(event);
}
