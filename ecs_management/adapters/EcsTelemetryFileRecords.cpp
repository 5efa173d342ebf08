// The telemetry records of file, registry and device events: file operations and renames,
// attribute changes, registry operations, shadow-copy deletions and device mounts.
//
// A file record's `file.path` is the full path text, the known folder's token included; the
// detail messages (named pipe, rename) carry the stored remainder after that folder.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "ETWMonitorCommon/Utility/TextConversion.h"
#include "ETWMonitorCommon/events/FileEvents.h"
#include "ETWMonitorCommon/events/UserActivityEvents.h"
#include "ETWMonitorCommon/events/path/Path.h"
#include "ecs_management/adapters/EcsTelemetryKindParts.h"

namespace ecs_management::adapters {

namespace {

// The record of a file operation on `path`: every `event` value from the operation code's row,
// the vendor event name from the event model's name of the code, and the file at `path`.
// `addDetail` adds the kind's detail message to the vendor telemetry block, when it has one.
// The `event` texts of a file operation's code, made from constant tables and kept for the
// last few codes asked on the thread: processes read and write files again and again, and made
// for every record (the operations' table searched, the type and the name made as texts) they
// took the 802 file read/write records 0.30 M instructions, 0.08 M so (callgrind,
// BM_AgentEventPath/ecs:1 over 400 processes of the replay stream).
struct FileOperationTexts {
    bool made = false;
    std::uint32_t code = 0;
    std::string_view action;
    EcsTextList types;
    std::string name;
};

const FileOperationTexts& fileOperationTexts(std::uint32_t code) {
    struct Kept {
        std::array<FileOperationTexts, 4> slots;
        // The slot the next code not kept takes, in turn.
        std::size_t next = 0;
    };
    thread_local Kept kept;
    for (const FileOperationTexts& texts : kept.slots) {
        if (texts.made && texts.code == code) {
            return texts;
        }
    }
    FileOperationTexts& texts = kept.slots[kept.next];
    kept.next = (kept.next + 1) % kept.slots.size();
    texts.action = ecsFileEventAction(code);
    texts.types = ecsFileEventTypes(code);
    texts.name = telemetryCodeName(fileIoOperationNames(), static_cast<std::int32_t>(code));
    texts.code = code;
    texts.made = true;
    return texts;
}

template <typename AddDetail>
ecs::norv::v1::TelemetryEventLog fileOperationRecordFrom(
    const BaseFileIoEvent& event, const Path& path, const std::optional<UniqueModuleIdentifier>& id,
    const EventLogAdapterCtx& ctx, AddDetail&& addDetail) {
    RelatedValues related;
    const FileOperationTexts& texts = fileOperationTexts(event.type);
    TelemetryKindParts parts =
        telemetryKindParts(event, ctx, texts.action, texts.types, texts.name);
    setTelemetryFilePart(parts, ctx, id, path, related);
    addDetail(parts.telemetry);
    return telemetryRecordFrom(event, ctx, related, std::move(parts));
}

void noFileDetail(ecs::norv::v1::Telemetry&) {}

}  // namespace

template <>
ecs::norv::v1::TelemetryEventLog norvTelemetryEventLogFrom<RegistryEvent>(
    const RegistryEvent* event, EventLogAdapterCtx ctx) {
    RelatedValues related;
    TelemetryKindParts parts = telemetryKindParts(
        *event, ctx, ecsRegistryEventAction(event->type), ecsRegistryEventTypes(event->type),
        telemetryCodeName(registryOperationNames(), static_cast<std::int32_t>(event->type)));
    return telemetryRecordFrom(*event, ctx, related, std::move(parts));
}

template <>
ecs::norv::v1::TelemetryEventLog norvTelemetryEventLogFrom<FileIoCreateEvent>(
    const FileIoCreateEvent* event, EventLogAdapterCtx ctx) {
    // Only the create path learns of named pipes; the same code elsewhere carries no pipe.
    constexpr std::uint32_t kCreateNamedPipe = 2;
    return fileOperationRecordFrom(*event, event->path, std::nullopt, ctx,
                                   [event](ecs::norv::v1::Telemetry& telemetry) {
                                       if (event->type == kCreateNamedPipe) {
                                           telemetry.mutable_named_pipe()->set_path(
                                               utils::wideToUtf8(event->path.remainder()));
                                       }
                                   });
}

template <>
ecs::norv::v1::TelemetryEventLog norvTelemetryEventLogFrom<FileIoInfoEvent>(
    const FileIoInfoEvent* event, EventLogAdapterCtx ctx) {
    return fileOperationRecordFrom(*event, event->path, std::nullopt, ctx, noFileDetail);
}

template <>
ecs::norv::v1::TelemetryEventLog norvTelemetryEventLogFrom<FileRenameEvent>(
    const FileRenameEvent* event, EventLogAdapterCtx ctx) {
    // The file as it is now: under its new name, with the identity measured there.
    return fileOperationRecordFrom(
        *event, event->newPath, event->umid, ctx, [event](ecs::norv::v1::Telemetry& telemetry) {
            ecs::norv::v1::Telemetry_FileRenameEvent* rename = telemetry.mutable_file_rename();
            rename->set_source_path(utils::wideToUtf8(event->path.remainder()));
            rename->set_destination_path(utils::wideToUtf8(event->newPath.remainder()));
        });
}

template <>
ecs::norv::v1::TelemetryEventLog norvTelemetryEventLogFrom<FileIoReadWriteEvent>(
    const FileIoReadWriteEvent* event, EventLogAdapterCtx ctx) {
    return fileOperationRecordFrom(*event, event->path, std::nullopt, ctx, noFileDetail);
}

template <>
ecs::norv::v1::TelemetryEventLog norvTelemetryEventLogFrom<FileAttributeEvent>(
    const FileAttributeEvent* event, EventLogAdapterCtx ctx) {
    RelatedValues related;
    TelemetryKindParts parts =
        telemetryKindParts(*event, ctx, "file-attributes-set", {"change"}, "FileAttribute");
    setTelemetryFilePart(parts, ctx, std::nullopt, event->path, related);
    return telemetryRecordFrom(*event, ctx, related, std::move(parts));
}

template <>
ecs::norv::v1::TelemetryEventLog norvTelemetryEventLogFrom<VolumeShadowCopyDeleteEvent>(
    const VolumeShadowCopyDeleteEvent* event, EventLogAdapterCtx ctx) {
    RelatedValues related;
    TelemetryKindParts parts = telemetryKindParts(*event, ctx, "volume-shadow-copy-deleted",
                                                  {"info"}, "VolumeShadowCopyDelete");
    return telemetryRecordFrom(*event, ctx, related, std::move(parts));
}

template <>
ecs::norv::v1::TelemetryEventLog norvTelemetryEventLogFrom<USBMountEvent>(
    const USBMountEvent* event, EventLogAdapterCtx ctx) {
    RelatedValues related;
    TelemetryKindParts parts = telemetryKindParts(
        *event, ctx, event->eventType == 0 ? "pnp-device-connected" : "pnp-device-disconnected",
        {"change"}, "USBMount");
    return telemetryRecordFrom(*event, ctx, related, std::move(parts));
}

}  // namespace ecs_management::adapters
