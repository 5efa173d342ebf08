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
    if (process == lastOperationsProcess_ && lastOperationsManager_ != nullptr) {
        return *lastOperationsManager_;
    }
    auto found = operationsManagers_.find(process);
    if (found == operationsManagers_.end()) {
        // Every process has a manager of its own for its life: an ended one's, reset when
        // its process went, is as new, and its node and manager are not made and freed again
        // (callgrind, BM_AgentEventPath/ecs:1 over 400 processes: the delivering thread
        // 20.07 M instructions before, 19.87 M after; the whole path 62.48 M to 62.27 M).
        if (!spareOperationsManagers_.empty()) {
            OperationsManagers::node_type spare = std::move(spareOperationsManagers_.back());
            spareOperationsManagers_.pop_back();
            spare.key() = process;
            found = operationsManagers_.insert(std::move(spare)).position;
        } else {
            found = operationsManagers_
                        .emplace(process, createProcessOperationsManager(
                                              configuration_.eventAggregationTimeout,
                                              kOperationsPurgeInterval))
                        .first;
        }
    }
    lastOperationsProcess_ = process;
    lastOperationsManager_ = found->second.get();
    return *found->second;
}

void RawPacketsParser::forgetOperationsManager(const std::shared_ptr<ProcessInfo>& process) {
    if (process == lastOperationsProcess_) {
        lastOperationsProcess_.reset();
        lastOperationsManager_ = nullptr;
    }
    const auto found = operationsManagers_.find(process);
    if (found == operationsManagers_.end()) {
        return;
    }
    OperationsManagers::node_type ended = operationsManagers_.extract(found);
    if (spareOperationsManagers_.size() < kSpareOperationsManagers) {
        // The record goes now, and what the manager remembered with it.
        ended.key().reset();
        ended.mapped()->reset(configuration_.eventAggregationTimeout, kOperationsPurgeInterval);
        spareOperationsManagers_.push_back(std::move(ended));
    }
}

bool RawPacketsParser::isDuplicateFileAccess(const std::shared_ptr<ProcessInfo>& process,
                                             std::uint32_t operation, PathReading& file) {
    IProcessOperationsManager& operations = operationsManagerFor(process);
    std::size_t operationClass = 0;
    switch (operation) {
        case kFileIoWrite:
            operationClass = 0;
            break;
        case kFileIoOpenTruncated:
            operationClass = 1;
            break;
        case kFileIoRead:
        case kFileIoOpen:
            operationClass = 2;
            break;
        default:
            return true;
    }
    // The digest stands for the path in every process's cache: a repeated write is checked
    // without digesting its path again (callgrind, BM_AgentEventPath/ecs:1 over 400
    // processes: the checks of 2,800 writes and reads 4.78 M instructions before, 1.48 M
    // after). The manager makes it, and only when it needs it.
    return !operations.shouldReportPath(file.record.path, file.digest, operationClass,
                                        receiveTimeCount(), file.digestPlace);
}

void RawPacketsParser::onFileWrite(EventHandlerContext& context) {
    const auto attribute = context.reader.find(hv::ATT_PROCESS_FILE1);
    if (!attribute) {
        throw MissingRawPacketProperties({hv::ATT_PROCESS_FILE1});
    }
    // Valid until the next path is read: nothing below reads one.
    PathReading& file = readPath(*attribute, false);
    std::uint32_t operation = kFileIoWrite;
    if (context.eventType == hv::EVENT_PROCESS_OPEN_FILE_OVERWRITE) {
        operation = kFileIoOpenTruncated;
    } else if (context.eventType == hv::EVENT_PROCESS_OPEN_FILE) {
        // Read-only opens are many; only those of sensitive files cost a lookup.
        if (!file.sensitive) {
            file.sensitive = isSensitiveFile(file.record.path);
        }
        if (!*file.sensitive) {
            // Most such paths are opened once: their readings should not push out others.
            keepPathReadingLast(file);
            return;
        }
        operation = kFileIoOpen;
    }
    const auto process = actingProcess(context);
    if (!process) {
        return;
    }
    // A repeat is dropped before an event is made for it (its UUID drawn, its path copied).
    if (isDuplicateFileAccess(process, operation, file)) {
        return;
    }
    auto event = std::make_unique<FileIoReadWriteEvent>(process, packetTimestamp_, operation);
    event->path = file.record.path;
    send(std::move(event));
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
