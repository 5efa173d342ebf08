#pragma once
// The start of a record kind's parts when the kind's `event` values and vendor event name are
// known up front: the action, the categories of the event's class, the types and the name.
//
// Included by source files only, as the frame is.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "ecs_management/adapters/EcsTelemetryFrame.h"

namespace ecs_management::adapters {

// The texts of `from` moved to the end of `to`, one by one: moved by the list's assignment,
// which for texts in the list's own room goes the general way, the parts of the 802 file
// read/write records took 0.61 M instructions, 0.52 M so, and the telemetry converter 25.46 M
// to 25.33 M (callgrind, BM_AgentEventPath/ecs:1 over 400 processes of the replay stream).
inline void moveEcsTexts(EcsTextList&& from, EcsTextList& to) {
    for (std::string& text : from) {
        to.emplace_back(std::move(text));
    }
}

template <typename Event>
TelemetryKindParts telemetryKindParts(const Event& event, const EventLogAdapterCtx& ctx,
                                      std::string_view action, EcsTextList types,
                                      std::string telemetryEvent) {
    TelemetryKindParts parts(telemetryPartsArena(ctx));
    parts.action = action;
    moveEcsTexts(ecsEventCategories(event), parts.categories);
    moveEcsTexts(std::move(types), parts.types);
    parts.telemetry().set_event(std::move(telemetryEvent));
    return parts;
}

// A record kind's `event` texts for an operation code, made from constant tables: its action,
// its categories (those of the kind's classes, which depend on nothing else), its types and its
// vendor event name.
struct EcsOperationTexts {
    bool made = false;
    std::uint32_t code = 0;
    std::string_view action;
    EcsTextList categories;
    EcsTextList types;
    std::string name;
    // The `event` field set's bytes in front of its creation time and behind it, its constant
    // texts and those made of the texts above (appendTelemetryEventHeadBytes and ...TailBytes).
    // The constant texts kept with the types: appended on their own, the 2,400 records' field
    // sets took 0.76 M instructions, 0.59 M so (callgrind, BM_AgentEventPath/ecs:1 over 400
    // processes of the replay stream: the telemetry converter 15.92 M to 15.77 M).
    std::string eventHead;
    std::string eventConstantsAndTail;
    // The vendor telemetry block of the name alone as protobuf serialises it, when the name is
    // ASCII (protobuf's UTF-8 check of it would pass and log nothing; any other is left to
    // protobuf).
    bool nameBlockMade = false;
    std::string nameBlock;
};

// The parts of a kind whose texts were kept for its operation code (keptEcsOperationTexts),
// copied from there straight into the parts: copied into a list and a text of the call's own
// and then moved across, the 802 file read/write records took 4.44 M instructions, 4.31 M so,
// and the 400 connections' records 2.73 M to 2.64 M (callgrind, BM_AgentEventPath/ecs:1 over
// 400 processes of the replay stream).
// The categories kept too: made as a list for every record and moved across, the 800 file
// read/write records took 3.89 M instructions to build, 3.78 M so, and the 400 connections'
// records 2.59 M, 2.55 M so (callgrind, BM_AgentEventPath/ecs:1 over 400 processes of the
// replay stream; the telemetry converter 20.76 M to 20.60-20.61 M).
inline TelemetryKindParts telemetryKindParts(const EventLogAdapterCtx& ctx,
                                             const EcsOperationTexts& texts) {
    TelemetryKindParts parts(telemetryPartsArena(ctx));
    // Read where they are kept when the frame writes them as bytes: copied into the parts for
    // every record, the 1,200 file and connection records' parts took 0.63 M instructions, so
    // 0.42 M (callgrind, BM_AgentEventPath/ecs:1 over 400 processes: the telemetry converter
    // 19.16 M to 18.98 M, the serializer's thread 32.97 M to 32.77 M; the path 60.99 M to
    // 60.55 M).
    if (telemetryEventAsBytes(ctx)) {
        parts.keptTexts = &texts;
    } else {
        parts.action = texts.action;
        for (const std::string& category : texts.categories) {
            parts.categories.emplace_back(category);
        }
        for (const std::string& type : texts.types) {
            parts.types.emplace_back(type);
        }
    }
    // The block itself made only for a kind that adds to it, or where the frame builds it: made
    // on the arena with its name set for every record, then measured, checked for ASCII and
    // written by the converter, the 2,400 records of the replay stream took the telemetry
    // converter 17.46 M instructions, 16.23 M with the block's bytes kept with the texts
    // (callgrind, BM_AgentEventPath/ecs:1 over 400 processes; the path 54.88 M to 53.89 M).
    parts.nameFrom = &texts;
    return parts;
}

// The texts `make(code, texts)` makes of `code`, kept for the last few codes asked on the
// thread, one set of them for each `Kind`: processes read, write and connect again and again,
// and made for every record (the operations' tables searched, the types and the name made as
// texts) they took the 802 file read/write records 0.30 M instructions, 0.12 M so, and the 400
// connections' records 2.89 M to 2.77 M (callgrind, BM_AgentEventPath/ecs:1 over 400 processes
// of the replay stream). `make` must give the same texts for a code every time.
template <typename Kind, typename Make>
const EcsOperationTexts& keptEcsOperationTexts(std::uint32_t code, Make&& make) {
    struct Kept {
        std::array<EcsOperationTexts, 4> slots;
        // The slot the next code not kept takes, in turn.
        std::size_t next = 0;
    };
    thread_local Kept kept;
    for (const EcsOperationTexts& texts : kept.slots) {
        if (texts.made && texts.code == code) {
            return texts;
        }
    }
    EcsOperationTexts& texts = kept.slots[kept.next];
    kept.next = (kept.next + 1) % kept.slots.size();
    // Not found again under its old code should the remaking throw part-way.
    texts.made = false;
    texts.categories.clear();
    texts.types.clear();
    make(code, texts);
    texts.eventHead.clear();
    appendTelemetryEventHeadBytes(texts.action, texts.categories, texts.eventHead);
    texts.eventConstantsAndTail = ecsTelemetryEventConstantBytes();
    appendTelemetryEventTailBytes(texts.types, texts.eventConstantsAndTail);
    texts.nameBlock.clear();
    texts.nameBlockMade = std::all_of(texts.name.begin(), texts.name.end(),
                                      [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    if (texts.nameBlockMade) {
        appendWireText(texts.nameBlock, ecs::norv::v1::Telemetry::kEventFieldNumber, texts.name);
    }
    texts.code = code;
    texts.made = true;
    return texts;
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
