// The telemetry records of file, registry and device events: file operations and renames,
// attribute changes, registry operations, shadow-copy deletions and device mounts.
//
// A file record's `file.path` is the full path text, while the detail messages (named pipe,
// rename) keep the stored remainder, as the readers of those fields expect.

#include <optional>
#include <string>

#include "ETWMonitorCommon/Utility/TextConversion.h"
#include "ETWMonitorCommon/events/FileEvents.h"
#include "ETWMonitorCommon/events/UserActivityEvents.h"
#include "ETWMonitorCommon/events/path/Path.h"
#include "ecs_management/adapters/EcsTelemetryKindParts.h"

namespace ecs_management::adapters {

namespace {

// Parts of the four file-operation kinds: every column from the operation code's row, the
// vendor event name from the event model's name of the code, and the file at `path`.
TelemetryKindParts fileOperationParts(const BaseFileIoEvent& event, const Path& path,
                                      const std::optional<UniqueModuleIdentifier>& id,
                                      IModuleInfoCache* cache, RelatedValues& related) {
    TelemetryKindParts parts = telemetryKindParts(
        event, ecsFileEventAction(event.type), ecsFileEventTypes(event.type),
        telemetryCodeName(fileIoOperationNames(), static_cast<std::int32_t>(event.type)));
    parts.file = ecsFileFrom(cache, id, path, related);
    return parts;
}

}  // namespace

template <>
ecs::norv::v1::TelemetryEventLog norvTelemetryEventLogFrom<RegistryEvent>(
    const RegistryEvent* event, EventLogAdapterCtx ctx) {
    RelatedValues related;
    TelemetryKindParts parts = telemetryKindParts(
        *event, ecsRegistryEventAction(event->type), ecsRegistryEventTypes(event->type),
        telemetryCodeName(registryOperationNames(), static_cast<std::int32_t>(event->type)));
    return telemetryRecordFrom(*event, ctx, related, std::move(parts));
}

template <>
ecs::norv::v1::TelemetryEventLog norvTelemetryEventLogFrom<FileIoCreateEvent>(
    const FileIoCreateEvent* event, EventLogAdapterCtx ctx) {
    // Only the create path learns of named pipes; the same code elsewhere carries no pipe.
    constexpr std::uint32_t kCreateNamedPipe = 2;
    RelatedValues related;
    TelemetryKindParts parts =
        fileOperationParts(*event, event->path, std::nullopt, ctx.moduleInfoCache, related);
    if (event->type == kCreateNamedPipe) {
        parts.telemetry.mutable_named_pipe()->set_path(utils::wideToUtf8(event->path.remainder()));
    }
    return telemetryRecordFrom(*event, ctx, related, std::move(parts));
}

template <>
ecs::norv::v1::TelemetryEventLog norvTelemetryEventLogFrom<FileIoInfoEvent>(
    const FileIoInfoEvent* event, EventLogAdapterCtx ctx) {
    RelatedValues related;
    TelemetryKindParts parts =
        fileOperationParts(*event, event->path, std::nullopt, ctx.moduleInfoCache, related);
    return telemetryRecordFrom(*event, ctx, related, std::move(parts));
}

template <>
ecs::norv::v1::TelemetryEventLog norvTelemetryEventLogFrom<FileRenameEvent>(
    const FileRenameEvent* event, EventLogAdapterCtx ctx) {
    RelatedValues related;
    // The file as it is now: under its new name, with the identity measured there.
    TelemetryKindParts parts =
        fileOperationParts(*event, event->newPath, event->umid, ctx.moduleInfoCache, related);
    ecs::norv::v1::Telemetry_FileRenameEvent* rename = parts.telemetry.mutable_file_rename();
    rename->set_source_path(utils::wideToUtf8(event->path.remainder()));
    rename->set_destination_path(utils::wideToUtf8(event->newPath.remainder()));
    return telemetryRecordFrom(*event, ctx, related, std::move(parts));
}

template <>
ecs::norv::v1::TelemetryEventLog norvTelemetryEventLogFrom<FileIoReadWriteEvent>(
    const FileIoReadWriteEvent* event, EventLogAdapterCtx ctx) {
    RelatedValues related;
    TelemetryKindParts parts =
        fileOperationParts(*event, event->path, std::nullopt, ctx.moduleInfoCache, related);
    return telemetryRecordFrom(*event, ctx, related, std::move(parts));
}

template <>
ecs::norv::v1::TelemetryEventLog norvTelemetryEventLogFrom<FileAttributeEvent>(
    const FileAttributeEvent* event, EventLogAdapterCtx ctx) {
    RelatedValues related;
    TelemetryKindParts parts =
        telemetryKindParts(*event, "file-attributes-set", {"change"}, "FileAttribute");
    parts.file = ecsFileFrom(ctx.moduleInfoCache, std::nullopt, event->path, related);
    return telemetryRecordFrom(*event, ctx, related, std::move(parts));
}

template <>
ecs::norv::v1::TelemetryEventLog norvTelemetryEventLogFrom<VolumeShadowCopyDeleteEvent>(
    const VolumeShadowCopyDeleteEvent* event, EventLogAdapterCtx ctx) {
    RelatedValues related;
    TelemetryKindParts parts = telemetryKindParts(*event, "volume-shadow-copy-deleted", {"info"},
                                                  "VolumeShadowCopyDelete");
    return telemetryRecordFrom(*event, ctx, related, std::move(parts));
}

template <>
ecs::norv::v1::TelemetryEventLog norvTelemetryEventLogFrom<USBMountEvent>(
    const USBMountEvent* event, EventLogAdapterCtx ctx) {
    RelatedValues related;
    TelemetryKindParts parts = telemetryKindParts(
        *event, event->eventType == 0 ? "pnp-device-connected" : "pnp-device-disconnected",
        {"change"}, "USBMount");
    return telemetryRecordFrom(*event, ctx, related, std::move(parts));
}

}  // namespace ecs_management::adapters
