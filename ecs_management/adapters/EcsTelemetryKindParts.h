#pragma once
// The start of a record kind's parts when the kind's `event` values and vendor event name are
// known up front: the action, the categories of the event's class, the types and the name.
//
// Included by source files only, as the frame is.

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "ecs_management/adapters/EcsTelemetryFrame.h"

namespace ecs_management::adapters {

template <typename Event>
TelemetryKindParts telemetryKindParts(const Event& event, const EventLogAdapterCtx& ctx,
                                      std::string_view action, EcsTextList types,
                                      std::string telemetryEvent) {
    TelemetryKindParts parts(telemetryPartsArena(ctx));
    parts.action = action;
    parts.categories = ecsEventCategories(event);
    parts.types = std::move(types);
    parts.telemetry.set_event(std::move(telemetryEvent));
    return parts;
}

// The file at `path` (ecsFileFrom), written straight into the converter's record on an arena
// when there is one. Built on the heap, the file was copied into the record and freed again:
// 3.3 k of the 35.0 k instructions of a file read/write record's consume into a store in memory
// (callgrind, EcsConverterConsume<FileIoReadWriteEvent>). The frame moves in no file then;
// the order in which the field sets are written changes no byte of the record.
inline void setTelemetryFilePart(TelemetryKindParts& parts, const EventLogAdapterCtx& ctx,
                                 const std::optional<UniqueModuleIdentifier>& id, const Path& path,
                                 RelatedValues& related) {
    if (ctx.telemetryRecord != nullptr && ctx.fileBlocks != nullptr && ctx.lentFile != nullptr &&
        EcsFileBlocks::takes(id)) {
        *ctx.lentFile = &ctx.fileBlocks->bytesFor(path);
    } else if (ctx.telemetryRecord != nullptr) {
        fillEcsFile(ctx.moduleInfoCache, id, path, related, *ctx.telemetryRecord->mutable_file());
    } else {
        parts.file = ecsFileFrom(ctx.moduleInfoCache, id, path, related);
    }
}

}  // namespace ecs_management::adapters
