#pragma once
// The frame every telemetry record shares, and what a record kind hands it: the kind's
// `event` values, the field sets it owns and its vendor telemetry block. The frame adds the
// agent, host, process, the vendor host and process blocks, related values, schema version
// and timestamp, in the same order for every kind.
//
// Included by source files only: it pulls in the generated field sets it holds.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <google/protobuf/arena.h>

#include "ETWMonitorCommon/Utility/TimeUtils.h"
#include "ETWMonitorCommon/events/NameTables.h"
#include "ecs/norv/v1/telemetry.pb.h"
#include "ecs/norv/v1/telemetry_event_log.pb.h"
#include "ecs/v8/destination.pb.h"
#include "ecs/v8/dll.pb.h"
#include "ecs/v8/file.pb.h"
#include "ecs/v8/source.pb.h"
#include "ecs/v8/url.pb.h"
#include "ecs_management/adapters/EcsAdapters.h"
#include "ecs_management/categories/EcsEventCategories.h"

class BaseEvent;

namespace ecs_management::adapters {

struct EcsOperationTexts;

struct TelemetryKindParts {
    // `arena`: the record's (EventLogAdapterCtx::telemetryRecord), where the vendor telemetry
    // block is made so that the frame takes it as it is; null for a record on the heap. Built
    // on the heap and moved into a record on an arena, the block was copied and freed again for
    // every record (callgrind, BM_AgentEventPath/ecs:1 over 400 processes: the converters
    // 70.4 M to 68.9 M instructions over the 2,402 records, the copies' 0.63 M gone and the
    // parts' destruction 1.34 M to 0.75 M).
    explicit TelemetryKindParts(google::protobuf::Arena* arena) : arena_(arena) {}
    TelemetryKindParts(TelemetryKindParts&&) = default;

    // `event` and the kind's detail message, when it has one: made when first asked for, with
    // the kept texts' vendor event name (nameFrom) when there are any. A kind that asks for
    // nothing but the name has the frame write the kept bytes of the block instead
    // (EventLogAdapterCtx::lentTelemetry).
    ecs::norv::v1::Telemetry& telemetry() {
        if (telemetry_ == nullptr) {
            makeTelemetry();
        }
        return *telemetry_;
    }
    bool madeTelemetry() const { return telemetry_ != nullptr; }

    std::string action;
    EcsTextList categories;
    EcsTextList types;
    // When set, the texts kept for the kind's operation stand for `action`, `categories` and
    // `types`, which stay empty: set only where the frame writes the `event` field set as bytes
    // (telemetryEventAsBytes), which reads the kept texts where they are.
    const EcsOperationTexts* keptTexts = nullptr;
    // The kept texts whose vendor event name the telemetry block starts with, when set.
    const EcsOperationTexts* nameFrom = nullptr;
    std::optional<ecs::v8::Destination> destination;
    std::optional<ecs::v8::Dll> dll;
    std::optional<ecs::v8::File> file;
    std::optional<ecs::v8::Source> source;
    std::optional<ecs::v8::Url> url;

private:
    void makeTelemetry();

    google::protobuf::Arena* arena_;
    // The block when it is on the heap.
    std::unique_ptr<ecs::norv::v1::Telemetry> ownTelemetry_;
    ecs::norv::v1::Telemetry* telemetry_ = nullptr;
};

// The arena of the record a context builds into, or null.
inline google::protobuf::Arena* telemetryPartsArena(const EventLogAdapterCtx& ctx) {
    return ctx.telemetryRecord != nullptr ? ctx.telemetryRecord->GetArena() : nullptr;
}

// Whether the frame writes a record's `event` field set as bytes for the converter to write in
// (EventLogAdapterCtx::lentEvent), rather than as a field set of the record.
bool telemetryEventAsBytes(const EventLogAdapterCtx& ctx);

// Builds the record of `event` into `record`, an empty message, with the kind's parts moved
// in. `related` holds what the kind's field sets gathered; the frame adds its own values and
// empties it into `related`.
void telemetryRecordInto(ecs::norv::v1::TelemetryEventLog& record, const BaseEvent& event,
                         const EventLogAdapterCtx& ctx, RelatedValues& related,
                         TelemetryKindParts&& parts);

// Appends the bytes of the `event` field set that the frame would build of these values and
// the creation time (its constant texts among them) as protobuf serialises it.
void appendTelemetryEventBytes(std::string_view action, const EcsTextList& categories,
                               const EcsTextList& types, utils::TimePoint created,
                               std::string& out);
// The same in three pieces: the bytes in front of the creation time (the action and the
// categories), made once of texts that stay; the creation time; and the bytes behind it (the
// constant texts, ecsTelemetryEventConstantBytes, then the types), made once likewise.
void appendTelemetryEventHeadBytes(std::string_view action, const EcsTextList& categories,
                                   std::string& out);
void appendTelemetryEventTailBytes(const EcsTextList& types, std::string& out);
void appendTelemetryEventBytes(std::string_view head, utils::TimePoint created,
                               std::string_view constantsAndTail, std::string& out);
// The same three pieces lent as they are (EventLogAdapterCtx::lentEventPieces): the creation
// time's entry written into `pieces`, the other two pointed to, so that they must stay until
// the pieces are read.
void setTelemetryEventPieces(std::string_view head, utils::TimePoint created,
                             std::string_view constantsAndTail, EcsLentEventPieces& pieces);

// The name of `code` in `table`, or the empty text when the table has none.
std::string telemetryCodeName(EnumNameTable table, std::int32_t code);
// `kind`, followed by " (<name>)" when `table` names `code`: "DllLoad (Loaded)".
std::string telemetryKindWithCodeName(std::string_view kind, EnumNameTable table,
                                      std::int32_t code);

}  // namespace ecs_management::adapters
