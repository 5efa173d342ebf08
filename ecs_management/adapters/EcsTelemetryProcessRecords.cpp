// The telemetry frame, and the telemetry records of process and module events: process start
// and end, access to and injection into another process, library loads, executable drops,
// drivers, sensitive API calls and the file-barrier detections.

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "ETWMonitorCommon/Utility/ProtoTimestamp.h"
#include "ETWMonitorCommon/Utility/TimeUtils.h"
#include "ETWMonitorCommon/acquisition/process/ProcessInfo.h"
#include "ETWMonitorCommon/events/ProcessEvents.h"
#include "ETWMonitorCommon/events/UserActivityEvents.h"
#include "ETWMonitorCommon/modinfo/MachineInfo.h"
#include "ecs/norv/v1/host.pb.h"
#include "ecs/norv/v1/process.pb.h"
#include "ecs/v8/agent.pb.h"
#include "ecs/v8/ecs.pb.h"
#include "ecs/v8/event.pb.h"
#include "ecs/v8/hash.pb.h"
#include "ecs/v8/host.pb.h"
#include "ecs/v8/process.pb.h"
#include "ecs/v8/related.pb.h"
#include "ecs_management/adapters/EcsTelemetryFrame.h"
#include "ecs_management/adapters/EcsTelemetryKindParts.h"

namespace ecs_management::adapters {

std::string telemetryCodeName(EnumNameTable table, std::int32_t code) {
    return std::string(findEnumNameOrEmpty(table, code));
}

std::string telemetryKindWithCodeName(std::string_view kind, EnumNameTable table,
                                      std::int32_t code) {
    // Joined in one text sized once: formatted aside and appended, the 400 library loads' names
    // took 0.30 M instructions, so 0.11 M (callgrind, BM_AgentEventPath/ecs:1 over 400
    // processes; the converters 43.32 M to 43.16 M).
    const auto name = findEnumName(table, code);
    std::string text;
    text.reserve(kind.size() + (name ? name->size() + 3 : 0));
    text.append(kind);
    if (name) {
        text.append(" (").append(*name).append(")");
    }
    return text;
}

namespace {

// A tag and a length take 15 bytes at most.
constexpr std::size_t kEventEntryRoom = 15;

// `field` is numbered below 16, so that its tag is one byte: written as such, and the usual
// length of one byte likewise, the 2,400 field sets took 1.14 M instructions, so 1.03 M
// (callgrind, BM_AgentEventPath/ecs:1 over 400 processes; the telemetry records' frame
// 13.70 M to 13.59 M).
inline char* writeEventText(char* out, int field, std::string_view text) {
    *out++ = static_cast<char>(field << 3 | 2);
    if (text.size() < 0x80) {
        *out++ = static_cast<char>(text.size());
    } else {
        out = writeWireVarint(out, text.size());
    }
    if (!text.empty()) {
        std::memcpy(out, text.data(), text.size());
    }
    return out + text.size();
}

}  // namespace

void appendTelemetryEventBytes(std::string_view action, const EcsTextList& categories,
                               const EcsTextList& types, utils::TimePoint created,
                               std::string& out) {
    using ecs::v8::Event;
    static_assert(Event::kActionFieldNumber < 16 && Event::kCategoryFieldNumber < 16 &&
                      Event::kCreatedFieldNumber < 16 && Event::kTypeFieldNumber < 16,
                  "each text's tag is one byte");
    static_assert(Event::kActionFieldNumber < Event::kCategoryFieldNumber &&
                      Event::kCategoryFieldNumber < Event::kCreatedFieldNumber &&
                      Event::kCreatedFieldNumber < Event::kDatasetFieldNumber &&
                      Event::kOutcomeFieldNumber < Event::kTypeFieldNumber,
                  "the event's fields are written in the order of their numbers");
    // The constant texts are one run of fields from `dataset` to `outcome`, with only `id` and
    // `ingested` between them, which a telemetry record never sets.
    static_assert(Event::kDatasetFieldNumber < Event::kIdFieldNumber &&
                      Event::kIdFieldNumber < Event::kIngestedFieldNumber &&
                      Event::kIngestedFieldNumber < Event::kKindFieldNumber &&
                      Event::kKindFieldNumber < Event::kModuleFieldNumber &&
                      Event::kModuleFieldNumber + 1 == Event::kOutcomeFieldNumber,
                  "the constant texts are written as one run");
    // The creation time always has its field set, also with both its numbers zero, which
    // protobuf leaves out of it.
    char createdBody[22];
    const char* createdEnd = writeWireTimestampBody(createdBody, created);
    const std::string_view createdText(createdBody,
                                       static_cast<std::size_t>(createdEnd - createdBody));
    const std::string& constants = ecsTelemetryEventConstantBytes();
    // Sized once and written through a pointer: appended piece by piece, each text's tag and
    // length byte by byte, the 2,400 field sets took 1.48 M instructions, so 1.11 M (callgrind,
    // BM_AgentEventPath/ecs:1 over 400 processes of the replay stream; the converters 48.15 M to
    // 47.90 M).
    std::size_t room = 2 * kEventEntryRoom + action.size() + createdText.size() + constants.size();
    for (const std::string& category : categories) {
        room += kEventEntryRoom + category.size();
    }
    for (const std::string& type : types) {
        room += kEventEntryRoom + type.size();
    }
    const std::size_t start = out.size();
    out.resize(start + room);
    char* cursor = out.data() + start;
    // `action` has presence: written also when empty.
    cursor = writeEventText(cursor, Event::kActionFieldNumber, action);
    for (const std::string& category : categories) {
        cursor = writeEventText(cursor, Event::kCategoryFieldNumber, category);
    }
    cursor = writeEventText(cursor, Event::kCreatedFieldNumber, createdText);
    std::memcpy(cursor, constants.data(), constants.size());
    cursor += constants.size();
    for (const std::string& type : types) {
        cursor = writeEventText(cursor, Event::kTypeFieldNumber, type);
    }
    out.resize(static_cast<std::size_t>(cursor - out.data()));
}

void appendTelemetryEventHeadBytes(std::string_view action, const EcsTextList& categories,
                                   std::string& out) {
    std::size_t room = kEventEntryRoom + action.size();
    for (const std::string& category : categories) {
        room += kEventEntryRoom + category.size();
    }
    const std::size_t start = out.size();
    out.resize(start + room);
    char* cursor = out.data() + start;
    // `action` has presence: written also when empty.
    cursor = writeEventText(cursor, ecs::v8::Event::kActionFieldNumber, action);
    for (const std::string& category : categories) {
        cursor = writeEventText(cursor, ecs::v8::Event::kCategoryFieldNumber, category);
    }
    out.resize(static_cast<std::size_t>(cursor - out.data()));
}

void appendTelemetryEventTailBytes(const EcsTextList& types, std::string& out) {
    std::size_t room = 0;
    for (const std::string& type : types) {
        room += kEventEntryRoom + type.size();
    }
    const std::size_t start = out.size();
    out.resize(start + room);
    char* cursor = out.data() + start;
    for (const std::string& type : types) {
        cursor = writeEventText(cursor, ecs::v8::Event::kTypeFieldNumber, type);
    }
    out.resize(static_cast<std::size_t>(cursor - out.data()));
}

void setTelemetryEventPieces(std::string_view head, utils::TimePoint created,
                             std::string_view constantsAndTail, EcsLentEventPieces& pieces) {
    static_assert(ecs::v8::Event::kCreatedFieldNumber < 16, "the time's tag is one byte");
    setWireTimeEntry(pieces.created, ecs::v8::Event::kCreatedFieldNumber, created);
    pieces.head = head;
    pieces.tail = constantsAndTail;
    pieces.set = true;
}

void appendTelemetryEventBytes(std::string_view head, utils::TimePoint created,
                               std::string_view constantsAndTail, std::string& out) {
    EcsLentEventPieces pieces;
    setTelemetryEventPieces(head, created, constantsAndTail, pieces);
    out.reserve(out.size() + pieces.size());
    out.append(pieces.head).append(pieces.createdEntry()).append(pieces.tail);
}

bool telemetryEventAsBytes(const EventLogAdapterCtx& ctx) {
    return !ctx.forTriggeringEvent && lendsEcsHost(ctx) && ctx.eventConstantsLeftOut != nullptr &&
           ctx.lentEvent != nullptr;
}

void TelemetryKindParts::makeTelemetry() {
    if (arena_ != nullptr) {
        telemetry_ = google::protobuf::Arena::CreateMessage<ecs::norv::v1::Telemetry>(arena_);
    } else {
        ownTelemetry_ = std::make_unique<ecs::norv::v1::Telemetry>();
        telemetry_ = ownTelemetry_.get();
    }
    if (nameFrom != nullptr) {
        telemetry_->set_event(nameFrom->name);
    }
}

// The converter's records lend everything, and every branch of theirs is marked likely, the
// paths of a record built whole (a triggering event's, the batch converter's) unlikely: the
// compiler then lays the lent path out as one run and the others apart. Without the marks,
// callgrind's cache model (BM_AgentEventPath/ecs:1, the default stream) put 0.892 M of the
// telemetry converter's first-level instruction-cache misses in this frame, 0.665 M with them;
// the converter's 1.481 M to 1.285 M, its instructions 54.99 M to 55.60 M.
void telemetryRecordInto(ecs::norv::v1::TelemetryEventLog& record, const BaseEvent& event,
                         const EventLogAdapterCtx& ctx, RelatedValues& related,
                         TelemetryKindParts&& parts) {
    const bool whole = !ctx.forTriggeringEvent;
    const bool lend = whole && lendsEcsHost(ctx);
    if (whole && !lend) [[unlikely]] {
        *record.mutable_agent() = ecsAgent();
    }
    moveIfPresent(record, &ecs::norv::v1::TelemetryEventLog::mutable_destination,
                  std::move(parts.destination));
    moveIfPresent(record, &ecs::norv::v1::TelemetryEventLog::mutable_dll, std::move(parts.dll));

    if (telemetryEventAsBytes(ctx)) [[likely]] {
        // Written as bytes: built as a field set on the arena, its texts moved in, its time a
        // message of its own, then serialised with its texts checked for UTF-8 and its constants
        // spliced in, the 2,402 records' `event` field sets took the converters 4.7 M
        // instructions more (callgrind, BM_AgentEventPath/ecs:1 over 400 processes of the replay
        // stream: the converters 54.59 M to 49.84 M, the path 134.80 M to 130.05 M).
        ctx.lentEvent->clear();
        // The kept texts' bytes made once with them: written text by text for every record,
        // the 1,200 file and connection records' field sets took 0.53 M instructions, so 0.39 M
        // (callgrind, BM_AgentEventPath/ecs:1 over 400 processes: the telemetry converter
        // 18.98 M to 18.76 M, the serializer's thread 32.77 M to 32.34 M; the path 60.55 M to
        // 60.07 M).
        if (parts.keptTexts != nullptr && ctx.lentEventPieces != nullptr) [[likely]] {
            setTelemetryEventPieces(parts.keptTexts->eventHead, utils::systemNow(),
                                    parts.keptTexts->eventConstantsAndTail, *ctx.lentEventPieces);
        } else if (parts.keptTexts != nullptr) {
            appendTelemetryEventBytes(parts.keptTexts->eventHead, utils::systemNow(),
                                      parts.keptTexts->eventConstantsAndTail, *ctx.lentEvent);
        } else {
            appendTelemetryEventBytes(parts.action, parts.categories, parts.types,
                                      utils::systemNow(), *ctx.lentEvent);
        }
        *ctx.eventConstantsLeftOut = true;
    } else {
        ecs::v8::Event* ecsEvent = record.mutable_event();
        ecsEvent->set_action(std::move(parts.action));
        moveToRepeatedField(parts.categories, ecsEvent->mutable_category());
        moveToRepeatedField(parts.types, ecsEvent->mutable_type());
        setCommonTelemetryEventValues(*ecsEvent);
    }

    moveIfPresent(record, &ecs::norv::v1::TelemetryEventLog::mutable_file, std::move(parts.file));
    static const MachineInfo kNoIdentity;
    const MachineInfo& identity =
        ctx.machineIdentity != nullptr ? *ctx.machineIdentity : kNoIdentity;
    if (lend) [[likely]] {
        related.addHostBlock(*ctx.hostBlock);
    } else if (whole) {
        setEcsHost(*record.mutable_host(), ctx, identity, related);
    }
    if (event.process) {
        if (lend && ctx.processBlocks != nullptr && ctx.lentProcessBlock != nullptr) [[likely]] {
            *ctx.lentProcessBlock =
                &ctx.processBlocks->blockFor(ctx.moduleInfoCache, *event.process, related);
        } else {
            fillEcsProcess(ctx.moduleInfoCache, *event.process, related, *record.mutable_process());
        }
    }
    moveIfPresent(record, &ecs::norv::v1::TelemetryEventLog::mutable_source,
                  std::move(parts.source));
    moveIfPresent(record, &ecs::norv::v1::TelemetryEventLog::mutable_url, std::move(parts.url));

    const bool lendVendorHost =
        lend && ctx.vendorHostBlock != nullptr && ctx.lentVendorHost != nullptr;
    const bool lendTelemetry = lend && ctx.lentTelemetry != nullptr && !parts.madeTelemetry() &&
                               parts.nameFrom != nullptr && parts.nameFrom->nameBlockMade;
    // With its host and telemetry block lent, nothing of the vendor block but its process stays
    // a field set: the process is made on the record's arena on its own and the block is left
    // out for the converter to write. Made as a field set of the record, which the converter
    // took the process out of again, the 2,400 records' vendor blocks took the telemetry
    // converter 16.23 M instructions, 15.92 M so (callgrind, BM_AgentEventPath/ecs:1 over 400
    // processes of the replay stream; the path 53.89 M to 53.34 M).
    const bool vendorLeftOut = lendVendorHost && lendTelemetry &&
                               ctx.lentVendorProcess != nullptr &&
                               ctx.vendorBlockLeftOut != nullptr && record.GetArena() != nullptr;
    ecs::norv::v1::TelemetryEventLog_NorvExtension* const norv =
        vendorLeftOut ? nullptr : record.mutable_norv();
    if (lendVendorHost) [[likely]] {
        *ctx.lentVendorHost = &ctx.vendorHostBlock->bytesFor(ctx.groupsManager, identity);
    } else if (whole) {
        fillNorvHost(ctx.groupsManager, identity, *norv->mutable_host());
    }
    if (event.process) {
        const bool lendLibraries =
            lend && ctx.libraryBlocks != nullptr && ctx.lentLibraryEntries != nullptr;
        const bool lendHead =
            lend && ctx.vendorProcessHeads != nullptr && ctx.lentVendorProcessHead != nullptr;
        ecs::norv::v1::Process* vendorProcess = nullptr;
        if (vendorLeftOut) [[likely]] {
            vendorProcess = ctx.emptyVendorProcess != nullptr
                                ? ctx.emptyVendorProcess
                                : google::protobuf::Arena::CreateMessage<ecs::norv::v1::Process>(
                                      record.GetArena());
            *ctx.lentVendorProcess = vendorProcess;
        } else {
            vendorProcess = norv->mutable_process();
        }
        const bool wrote = fillNorvProcess(
            event.process, ctx.moduleInfoCache, imageIdentifierOf(*event.process),
            ctx.localStatistics, whole, *vendorProcess, lendLibraries ? ctx.libraryBlocks : nullptr,
            lendLibraries ? ctx.lentLibraryEntries : nullptr,
            lendHead ? ctx.vendorProcessHeads : nullptr,
            lendHead ? ctx.lentVendorProcessHead : nullptr,
            lendLibraries ? ctx.lentLibraryRun : nullptr);
        // The process handed back came empty (the converter's kept one, or one made now).
        if (vendorLeftOut && !wrote && ctx.lentVendorProcessEmpty != nullptr) [[likely]] {
            *ctx.lentVendorProcessEmpty = true;
        }
    }
    if (lendTelemetry) [[likely]] {
        *ctx.lentTelemetry = &parts.nameFrom->nameBlock;
    } else {
        ecs::norv::v1::Telemetry& telemetry = parts.telemetry();
        if (telemetry.GetArena() != nullptr && telemetry.GetArena() == norv->GetArena()) {
            norv->unsafe_arena_set_allocated_telemetry(&telemetry);
        } else {
            *norv->mutable_telemetry() = std::move(telemetry);
        }
    }
    if (vendorLeftOut) {
        *ctx.vendorBlockLeftOut = true;
    }

    if (whole) {
        if (related.empty()) {
            // No related field set at all.
        } else if (lend && ctx.lentRelated != nullptr && ctx.relatedBytes != nullptr) {
            // Most records' related texts are their process block's and the host's alone, whose
            // bytes the process block keeps; any other record's are written as bytes here.
            // Merged into the record's field set, the host's texts lent to it, then serialised
            // with each text checked for UTF-8 (the host's sixteen addresses spliced in as bytes
            // made once when the record had none of its own), the 800 other records' field sets
            // took the converters 1.9 M instructions more (callgrind, BM_AgentEventPath/ecs:1
            // over 400 processes of the replay stream: the converters 47.90 M to 46.03 M).
            const std::string* made =
                ctx.processBlocks != nullptr && ctx.lentProcessBlock != nullptr &&
                        *ctx.lentProcessBlock != nullptr
                    ? ctx.processBlocks->relatedBytesWithHost(related, *ctx.relatedBytes)
                    : nullptr;
            if (made == nullptr) {
                ctx.relatedBytes->clear();
                appendEcsRelatedBytes(related, *ctx.relatedBytes);
                made = ctx.relatedBytes;
            }
            *ctx.lentRelated = made;
            related.clear();
        } else [[unlikely]] {
            fillEcsRelated(related, *record.mutable_related());
        }
        if (!lend) [[unlikely]] {
            *record.mutable_ecs() = ecsSchemaVersion();
        }
        if (lend && ctx.lentTimestamp != nullptr) [[likely]] {
            static_assert(ecs::norv::v1::TelemetryEventLog::kTimestampFieldNumber < 16,
                          "the time's tag is one byte");
            setWireTimeEntry(*ctx.lentTimestamp,
                             ecs::norv::v1::TelemetryEventLog::kTimestampFieldNumber,
                             event.timestamp);
        } else {
            utils::setProtoTimestamp(*record.mutable_timestamp(), event.timestamp);
        }
        if (lend && ctx.constantBlocksLeftOut != nullptr) [[likely]] {
            *ctx.constantBlocksLeftOut = true;
        } else if (lend) {
            lendEcsConstantBlocks(record, ctx);
        }
    }
}

namespace {

EcsTextList telemetryTypes(std::string_view type) {
    EcsTextList types;
    if (!type.empty()) {
        types.emplace_back(type);
    }
    return types;
}

std::string_view systemApiCallEcsType(std::uint16_t code) {
    if (code <= 3) {
        return "info";
    }
    if (code <= 5) {
        return "change";
    }
    if (code <= 12) {
        return "access";
    }
    if (code == 21845) {
        return "creation";
    }
    if (code == 21846) {
        return "info";
    }
    return {};
}

// The kinds whose texts are kept for their codes (keptEcsOperationTexts).
struct ProcessOperationKind;
struct LibraryLoadKind;

// The kind's `event` values: the action, the class's categories and at most one type.
template <typename Event>
TelemetryKindParts telemetryParts(const Event& event, const EventLogAdapterCtx& ctx,
                                  std::string_view action, std::string_view type) {
    TelemetryKindParts parts(telemetryPartsArena(ctx));
    parts.action = action;
    parts.categories = ecsEventCategories(event);
    parts.types = telemetryTypes(type);
    return parts;
}

}  // namespace

template <>
void fillNorvTelemetryEventLog<ProcessEvent>(const ProcessEvent* event,
                                             const EventLogAdapterCtx& ctx,
                                             ecs::norv::v1::TelemetryEventLog& record) {
    // Kept for the code as the file and connection records' texts are, which the frame then
    // reads where they are kept: made for every record, each text copied into the parts and
    // written again, the 800 process records took 5.55 M instructions, 5.04 M so, and the 400
    // library loads' likewise 2.72 M to 2.43 M (callgrind, BM_AgentEventPath/ecs:1 over 400
    // processes: the telemetry converter 18.76 M to 17.98 M, the serializer's thread 32.34 M to
    // 31.56 M; the path 60.07 M to 59.29 M).
    const EcsOperationTexts& texts = keptEcsOperationTexts<ProcessOperationKind>(
        event->type, [event](std::uint32_t code, EcsOperationTexts& made) {
            const bool ended = code == 2 || code == 4;
            made.action = ended ? "process-ended" : "process-started";
            made.categories = ecsEventCategories(*event);
            made.types.emplace_back(ended ? "end" : "start");
            made.name = telemetryCodeName(processEventTypeNames(), static_cast<std::int32_t>(code));
        });
    RelatedValues related;
    TelemetryKindParts parts = telemetryKindParts(ctx, texts);
    telemetryRecordInto(record, *event, ctx, related, std::move(parts));
}

template <>
void fillNorvTelemetryEventLog<OpenProcessEvent>(const OpenProcessEvent* event,
                                                 const EventLogAdapterCtx& ctx,
                                                 ecs::norv::v1::TelemetryEventLog& record) {
    RelatedValues related;
    TelemetryKindParts parts = telemetryParts(*event, ctx, "process-accessed", "access");
    parts.telemetry().set_event("OpenProcess");
    ecs::norv::v1::Telemetry_OpenProcessEvent* detail = parts.telemetry().mutable_open_process();
    detail->add_access_level(fmt::format("{}", event->processAccessRights));
    moveIfPresent(*detail, &ecs::norv::v1::Telemetry_OpenProcessEvent::mutable_target,
                  maybeProcessReferenceFrom(event->targetProcess.get()));
    telemetryRecordInto(record, *event, ctx, related, std::move(parts));
}

template <>
void fillNorvTelemetryEventLog<DllLoadEvent>(const DllLoadEvent* event,
                                             const EventLogAdapterCtx& ctx,
                                             ecs::norv::v1::TelemetryEventLog& record) {
    const EcsOperationTexts& texts = keptEcsOperationTexts<LibraryLoadKind>(
        static_cast<std::uint32_t>(event->type),
        [event](std::uint32_t code, EcsOperationTexts& made) {
            made.action = "library-loaded";
            made.categories = ecsEventCategories(*event);
            made.types.emplace_back("start");
            made.name = telemetryKindWithCodeName("DllLoad", moduleReferenceTypeNames(),
                                                  static_cast<std::int32_t>(code));
        });
    RelatedValues related;
    TelemetryKindParts parts = telemetryKindParts(ctx, texts);
    // Written straight into a record on an arena: built on the heap and moved in, the field
    // set was copied across and freed again (callgrind, BM_AgentEventPath/ecs:1 over 400
    // processes of the replay stream: the 400 library loads' records 10.39 M to 9.42 M
    // instructions).
    if (ctx.telemetryRecord != nullptr && ctx.dllBlocks != nullptr && ctx.lentDll != nullptr &&
        EcsDllBlocks::takes(*event)) {
        // A module's field set made once: made for every load, with its hashes in hexadecimal
        // and its module entry's texts, then serialised, the 400 loads' field sets took the
        // converters 1.3 M instructions more (callgrind, BM_AgentEventPath/ecs:1 over 400
        // processes of the replay stream: the library loads' records 6.69 M to 5.30 M, the
        // converters 44.72 M to 43.45 M).
        *ctx.lentDll = &ctx.dllBlocks->bytesFor(*event, ctx.moduleInfoCache, related);
    } else if (ctx.telemetryRecord != nullptr) {
        fillEcsDll(*event, ctx.moduleInfoCache, related, *ctx.telemetryRecord->mutable_dll());
    } else {
        parts.dll = ecsDllFrom(*event, ctx.moduleInfoCache, related);
    }
    telemetryRecordInto(record, *event, ctx, related, std::move(parts));
}

template <>
void fillNorvTelemetryEventLog<ModuleDropEvent>(const ModuleDropEvent* event,
                                                const EventLogAdapterCtx& ctx,
                                                ecs::norv::v1::TelemetryEventLog& record) {
    RelatedValues related;
    TelemetryKindParts parts = telemetryParts(*event, ctx, "executable-dropped", "creation");
    setTelemetryFilePart(parts, ctx, event->umid, event->path, related);
    parts.telemetry().set_event("ModuleDrop");
    telemetryRecordInto(record, *event, ctx, related, std::move(parts));
}

template <>
void fillNorvTelemetryEventLog<CodeInjectionEvent>(const CodeInjectionEvent* event,
                                                   const EventLogAdapterCtx& ctx,
                                                   ecs::norv::v1::TelemetryEventLog& record) {
    RelatedValues related;
    TelemetryKindParts parts = telemetryParts(*event, ctx, "process-injected", "change");
    parts.telemetry().set_event(
        telemetryKindWithCodeName("CodeInjection", codeInjectionTypeNames(), event->type));
    ecs::norv::v1::Telemetry_CodeInjectionEvent* detail =
        parts.telemetry().mutable_code_injection();
    detail->set_method(telemetryCodeName(codeInjectionTypeNames(), event->type));
    moveIfPresent(*detail, &ecs::norv::v1::Telemetry_CodeInjectionEvent::mutable_target,
                  maybeProcessReferenceFrom(event->targetProcess.get()));
    telemetryRecordInto(record, *event, ctx, related, std::move(parts));
}

template <>
void fillNorvTelemetryEventLog<DriverEvent>(const DriverEvent* event, const EventLogAdapterCtx& ctx,
                                            ecs::norv::v1::TelemetryEventLog& record) {
    const bool load = event->type == 0;
    // A substituted identifier was computed from the path text: it names no content.
    const UniqueModuleIdentifier id = event->fakeHash ? UniqueModuleIdentifier() : event->umid;
    RelatedValues related;
    TelemetryKindParts parts = telemetryParts(
        *event, ctx, load ? "driver-loaded" : "driver-unloaded", load ? "start" : "end");
    setTelemetryFilePart(parts, ctx, event->fakeHash ? std::nullopt : std::optional(event->umid),
                         event->driverPath, related);
    parts.telemetry().set_event(telemetryKindWithCodeName("Driver", moduleLoadTypeNames(),
                                                          static_cast<std::int32_t>(event->type)));
    *parts.telemetry().mutable_driver() =
        executableReferenceFrom(event->driverPath, id, {}, Path(), related);
    telemetryRecordInto(record, *event, ctx, related, std::move(parts));
}

template <>
void fillNorvTelemetryEventLog<SystemApiCallEvent>(const SystemApiCallEvent* event,
                                                   const EventLogAdapterCtx& ctx,
                                                   ecs::norv::v1::TelemetryEventLog& record) {
    RelatedValues related;
    TelemetryKindParts parts =
        telemetryParts(*event, ctx, "api-called", systemApiCallEcsType(event->type));
    parts.telemetry().set_event(
        telemetryKindWithCodeName("SystemApiCall", systemApiCallTypeNames(), event->type));
    parts.telemetry().mutable_api()->set_name(
        telemetryCodeName(systemApiCallTypeNames(), event->type));
    telemetryRecordInto(record, *event, ctx, related, std::move(parts));
}

template <>
void fillNorvTelemetryEventLog<BehavioralEvent>(const BehavioralEvent* event,
                                                const EventLogAdapterCtx& ctx,
                                                ecs::norv::v1::TelemetryEventLog& record) {
    RelatedValues related;
    TelemetryKindParts parts = telemetryParts(*event, ctx, "multiple-files-changed", "change");
    const auto code = static_cast<std::int32_t>(event->type);
    parts.telemetry().set_event(
        telemetryKindWithCodeName("ProcessBehavior", behavioralEventTypeNames(), code));
    ecs::norv::v1::Telemetry_BehavioralEvent* detail = parts.telemetry().mutable_process_behavior();
    detail->set_type("MultipleFilesChanged");
    detail->set_barrier_type(telemetryCodeName(behavioralEventTypeNames(), code));
    telemetryRecordInto(record, *event, ctx, related, std::move(parts));
}

template <typename Event>
ecs::norv::v1::TelemetryEventLog norvTelemetryEventLogFrom(const Event* event,
                                                           EventLogAdapterCtx ctx) {
    ecs::norv::v1::TelemetryEventLog record;
    fillNorvTelemetryEventLog(event, ctx,
                              ctx.telemetryRecord != nullptr ? *ctx.telemetryRecord : record);
    return record;
}

#define NORVS_ECS_TELEMETRY_CLASS(Class)                                        \
    template ecs::norv::v1::TelemetryEventLog norvTelemetryEventLogFrom<Class>( \
        const Class* event, EventLogAdapterCtx ctx);
#include "ecs_management/converters/EcsConvertedClasses.def"

}  // namespace ecs_management::adapters
