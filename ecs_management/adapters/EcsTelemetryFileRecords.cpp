// The telemetry records of file, registry and device events: file operations and renames,
// attribute changes, registry operations, shadow-copy deletions and device mounts.
//
// A file record's `file.path` is the full path text, the known folder's token included; the
// detail messages (named pipe, rename) carry the stored remainder after that folder.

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

struct FileOperationKind;

// The record of a file operation on `path`: every `event` value from the operation code's row,
// the vendor event name from the event model's name of the code, and the file at `path`.
// `addDetail` adds the kind's detail message to the vendor telemetry block of the parts, when it
// has one.
template <typename AddDetail>
void fileOperationRecordInto(ecs::norv::v1::TelemetryEventLog& record, const BaseFileIoEvent& event,
                             const Path& path, const std::optional<UniqueModuleIdentifier>& id,
                             const EventLogAdapterCtx& ctx, AddDetail&& addDetail) {
    RelatedValues related;
    const EcsOperationTexts& texts = keptEcsOperationTexts<FileOperationKind>(
        event.type, [&event](std::uint32_t code, EcsOperationTexts& made) {
            made.action = ecsFileEventAction(code);
            made.categories = ecsEventCategories(event);
            made.types = ecsFileEventTypes(code);
            made.name = telemetryCodeName(fileIoOperationNames(), static_cast<std::int32_t>(code));
        });
    TelemetryKindParts parts = telemetryKindParts(ctx, texts);
    setTelemetryFilePart(parts, ctx, id, path, related);
    addDetail(parts);
    telemetryRecordInto(record, event, ctx, related, std::move(parts));
}

void noFileDetail(TelemetryKindParts&) {}

}  // namespace

template <>
void fillNorvTelemetryEventLog<RegistryEvent>(const RegistryEvent* event,
                                              const EventLogAdapterCtx& ctx,
                                              ecs::norv::v1::TelemetryEventLog& record) {
    RelatedValues related;
    TelemetryKindParts parts = telemetryKindParts(
        *event, ctx, ecsRegistryEventAction(event->type), ecsRegistryEventTypes(event->type),
        telemetryCodeName(registryOperationNames(), static_cast<std::int32_t>(event->type)));
    telemetryRecordInto(record, *event, ctx, related, std::move(parts));
}

template <>
void fillNorvTelemetryEventLog<FileIoCreateEvent>(const FileIoCreateEvent* event,
                                                  const EventLogAdapterCtx& ctx,
                                                  ecs::norv::v1::TelemetryEventLog& record) {
    // Only the create path learns of named pipes; the same code elsewhere carries no pipe.
    constexpr std::uint32_t kCreateNamedPipe = 2;
    fileOperationRecordInto(record, *event, event->path, std::nullopt, ctx,
                            [event](TelemetryKindParts& parts) {
                                if (event->type == kCreateNamedPipe) {
                                    parts.telemetry().mutable_named_pipe()->set_path(
                                        utils::wideToUtf8(event->path.remainder()));
                                }
                            });
}

template <>
void fillNorvTelemetryEventLog<FileIoInfoEvent>(const FileIoInfoEvent* event,
                                                const EventLogAdapterCtx& ctx,
                                                ecs::norv::v1::TelemetryEventLog& record) {
    fileOperationRecordInto(record, *event, event->path, std::nullopt, ctx, noFileDetail);
}

template <>
void fillNorvTelemetryEventLog<FileRenameEvent>(const FileRenameEvent* event,
                                                const EventLogAdapterCtx& ctx,
                                                ecs::norv::v1::TelemetryEventLog& record) {
    // The file as it is now: under its new name, with the identity measured there.
    fileOperationRecordInto(
        record, *event, event->newPath, event->umid, ctx, [event](TelemetryKindParts& parts) {
            ecs::norv::v1::Telemetry_FileRenameEvent* rename =
                parts.telemetry().mutable_file_rename();
            rename->set_source_path(utils::wideToUtf8(event->path.remainder()));
            rename->set_destination_path(utils::wideToUtf8(event->newPath.remainder()));
        });
}

template <>
void fillNorvTelemetryEventLog<FileIoReadWriteEvent>(const FileIoReadWriteEvent* event,
                                                     const EventLogAdapterCtx& ctx,
                                                     ecs::norv::v1::TelemetryEventLog& record) {
    fileOperationRecordInto(record, *event, event->path, std::nullopt, ctx, noFileDetail);
}

template <>
void fillNorvTelemetryEventLog<FileAttributeEvent>(const FileAttributeEvent* event,
                                                   const EventLogAdapterCtx& ctx,
                                                   ecs::norv::v1::TelemetryEventLog& record) {
    RelatedValues related;
    TelemetryKindParts parts =
        telemetryKindParts(*event, ctx, "file-attributes-set", {"change"}, "FileAttribute");
    setTelemetryFilePart(parts, ctx, std::nullopt, event->path, related);
    telemetryRecordInto(record, *event, ctx, related, std::move(parts));
}

template <>
void fillNorvTelemetryEventLog<VolumeShadowCopyDeleteEvent>(
    const VolumeShadowCopyDeleteEvent* event, const EventLogAdapterCtx& ctx,
    ecs::norv::v1::TelemetryEventLog& record) {
    RelatedValues related;
    TelemetryKindParts parts = telemetryKindParts(*event, ctx, "volume-shadow-copy-deleted",
                                                  {"info"}, "VolumeShadowCopyDelete");
    telemetryRecordInto(record, *event, ctx, related, std::move(parts));
}

template <>
void fillNorvTelemetryEventLog<USBMountEvent>(const USBMountEvent* event,
                                              const EventLogAdapterCtx& ctx,
                                              ecs::norv::v1::TelemetryEventLog& record) {
    RelatedValues related;
    TelemetryKindParts parts = telemetryKindParts(
        *event, ctx, event->eventType == 0 ? "pnp-device-connected" : "pnp-device-disconnected",
        {"change"}, "USBMount");
    telemetryRecordInto(record, *event, ctx, related, std::move(parts));
}

}  // namespace ecs_management::adapters
