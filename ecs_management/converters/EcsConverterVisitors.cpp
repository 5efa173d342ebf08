#include "ecs_management/converters/EcsConverterVisitors.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <google/protobuf/arena.h>

#include "ETWMonitorCommon/Utility/ConfigurationManager.h"
#include "ETWMonitorCommon/events/Events.h"
#include "ecs/norv/v1/incident_indicator_log.pb.h"
#include "ecs/norv/v1/process.pb.h"
#include "ecs/norv/v1/telemetry.pb.h"
#include "ecs/norv/v1/telemetry_event_log.pb.h"
#include "ecs/v8/event.pb.h"
#include "ecs_management/events_storage/IRewindableStorage.h"
#include "ecs_management/statistics/EcsLocalStatisticsCounter.h"
#include "ecs_management/statistics/OsDataStorageCollector.h"

namespace ecs_management {

namespace {

std::uint64_t diagnosticsFrequency(const ConfigurationManager* configuration, const wchar_t* key,
                                   std::uint64_t defaultValue) {
    return configuration != nullptr ? configuration->getUnsigned64(L"Ecs", key, defaultValue)
                                    : defaultValue;
}

// The splice writes through a pointer into room reserved for all of it, and reads most
// varints in their one-byte form: appended piece by piece, the varints byte by byte, the
// string's checks and calls were most of the splice (callgrind, BM_AgentEventPath/ecs:1 over
// 400 processes of the replay stream: the 11,202 splices 21.9 M to 19.0 M instructions, 11.6 M
// of either protobuf's serialisation; the event path with ECS on 156.5 M to 155.1 M).
[[noreturn]] void lentRecordEndsEarly() {
    throw std::logic_error("EventsStorageDiagnosticsHandler: a serialised record ends early");
}

inline std::uint64_t readLentVarint(std::string_view bytes, std::size_t& pos) {
    if (pos < bytes.size() && static_cast<std::uint8_t>(bytes[pos]) < 0x80) {
        return static_cast<std::uint8_t>(bytes[pos++]);
    }
    std::uint64_t value = 0;
    for (unsigned shift = 0; shift < 64; shift += 7) {
        if (pos >= bytes.size()) {
            break;
        }
        const auto byte = static_cast<std::uint8_t>(bytes[pos++]);
        value |= static_cast<std::uint64_t>(byte & 0x7F) << shift;
        if ((byte & 0x80) == 0) {
            return value;
        }
    }
    lentRecordEndsEarly();
}

// Where the top-level field at `pos` ends (the field's number in `number`).
inline std::size_t skipLentTopLevelField(std::string_view bytes, std::size_t pos, int& number) {
    const std::uint64_t tag = readLentVarint(bytes, pos);
    number = static_cast<int>(tag >> 3);
    switch (tag & 7) {
        case 0:
            readLentVarint(bytes, pos);
            break;
        case 1:
            pos += 8;
            break;
        case 2: {
            const std::uint64_t length = readLentVarint(bytes, pos);
            if (length > bytes.size() - pos) {
                lentRecordEndsEarly();
            }
            pos += length;
            break;
        }
        case 5:
            pos += 4;
            break;
        default:
            throw std::logic_error("EventsStorageDiagnosticsHandler: a record field of a group");
    }
    if (pos > bytes.size()) {
        lentRecordEndsEarly();
    }
    return pos;
}

// Protobuf writes a message's known fields in the order of their numbers: each lent field
// goes in before the first field of a higher number, as the record's own serialisation would
// have put it. `start` holds the message's own bytes (`size` of them) at `offset`, with room
// for every lent field before them: the splice writes from `start` and never passes what it
// has yet to read, since each lent field takes less than the room reserved for it. Returns
// the length written.
std::size_t spliceLentFieldsInPlace(char* const start, std::size_t offset, std::size_t size,
                                    const EventsStorageDiagnosticsHandler::LentField* const* sorted,
                                    std::size_t lentCount) {
    using LentField = EventsStorageDiagnosticsHandler::LentField;
    const std::string_view withoutLent(start + offset, size);
    char* cursor = start;
    const auto move = [&cursor](const char* from, std::size_t length) {
        if (length != 0 && cursor != from) {
            std::memmove(cursor, from, length);
        }
        cursor += length;
    };
    const auto writeLent = [&cursor](const LentField& field) {
        if (field.tagged) {
            cursor = adapters::writeWireVarint(cursor,
                                               static_cast<std::uint64_t>(field.number) << 3 | 2);
            cursor = adapters::writeWireVarint(cursor, field.body.size());
        }
        if (!field.body.empty()) {
            std::memcpy(cursor, field.body.data(), field.body.size());
            cursor += field.body.size();
        }
    };
    // The fields that go after all of the message's own are written behind them unread: with
    // a vendor process's libraries so, and a record's lent fields handed over nearly in the
    // order of their numbers, the 7,202 serialisations with lent fields take 7.38 M
    // instructions, 8.13 M before, and the converters 40.61 M to 39.89 M (callgrind,
    // BM_AgentEventPath/ecs:1 over 400 processes of the replay stream; the path 92.84 M to
    // 92.22 M).
    std::size_t walked = lentCount;
    while (walked > 0 && sorted[walked - 1]->last) {
        --walked;
    }
    std::size_t next = 0;
    std::size_t copied = 0;
    std::size_t pos = 0;
    while (pos < withoutLent.size() && next < walked) {
        int number = 0;
        const std::size_t end = skipLentTopLevelField(withoutLent, pos, number);
        while (next < walked && sorted[next]->number < number) {
            move(withoutLent.data() + copied, pos - copied);
            copied = pos;
            writeLent(*sorted[next++]);
        }
        pos = end;
    }
    move(withoutLent.data() + copied, withoutLent.size() - copied);
    while (next < lentCount) {
        writeLent(*sorted[next++]);
    }
    return static_cast<std::size_t>(cursor - start);
}

// The message's bytes with the lent fields written in, at the start of `out`, which is grown
// as needed but never shrunk: their length.
std::size_t writeWithLentFields(const google::protobuf::MessageLite& message,
                                const EventsStorageDiagnosticsHandler::LentField* lent,
                                std::size_t lentCount, std::string& out) {
    using LentField = EventsStorageDiagnosticsHandler::LentField;
    if (lentCount > EventsStorageDiagnosticsHandler::kMaxLentFields) {
        throw std::logic_error("EventsStorageDiagnosticsHandler: more lent fields than handled");
    }
    // Pointers to the lent fields in the order of their numbers; the converters hand them
    // over so, and only a list out of order is sorted. Sorted every time, and with the
    // vendor blocks' texts cut to their length after each record, the 7,202 serialisations
    // took 7.38 M instructions, 6.87 M so, and the converters 39.89 M, 39.44 M so (callgrind,
    // BM_AgentEventPath/ecs:1 over 400 processes of the replay stream; the path 92.22 M to
    // 91.31 M).
    std::array<const LentField*, EventsStorageDiagnosticsHandler::kMaxLentFields> sorted;
    std::size_t room = 0;
    bool inOrder = true;
    for (std::size_t i = 0; i < lentCount; ++i) {
        sorted[i] = &lent[i];
        inOrder = inOrder && (i == 0 || lent[i - 1].number <= lent[i].number);
        // A tag and a length take 15 bytes at most.
        room += lent[i].body.size() + 16;
    }
    if (!inOrder) {
        for (std::size_t i = 1; i < lentCount; ++i) {
            const LentField* const field = sorted[i];
            std::size_t j = i;
            for (; j > 0 && sorted[j - 1]->number > field->number; --j) {
                sorted[j] = sorted[j - 1];
            }
            sorted[j] = field;
        }
    }
    const std::size_t size = message.ByteSizeLong();
    if (size > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
        // Protobuf refuses it and logs why; what it leaves is what the store is given.
        out.clear();
        message.SerializeToString(&out);
        return out.size();
    }
    // Serialised straight behind the room for the lent fields, which the splice then fills
    // in place. Serialised into a text of its own that was cleared, zeroed as it was resized
    // and then copied across piece by piece, the 9,602 serialisations of 2,402 records took
    // 16.37 M instructions, 15.03 M so (callgrind, BM_AgentEventPath/ecs:1 over 400 processes
    // of the replay stream; the path 136.14 M to 134.80 M). The text keeps its size from the
    // last call: grown from there, only what it grows by is zeroed.
    if (out.size() < room + size) {
        out.resize(room + size);
    }
    // A record all of whose fields are lent has no bytes of its own, and protobuf is not asked
    // to write none: asked, it took the 7,202 serialisations 3.73 M instructions, 3.59 M so, and
    // the telemetry converter 25.92 M to 25.72 M (callgrind, BM_AgentEventPath/ecs:1 over 400
    // processes of the replay stream; the path 75.99 M to 75.80 M).
    if (size != 0) {
        message.SerializeWithCachedSizesToArray(reinterpret_cast<std::uint8_t*>(out.data() + room));
    }
    if (lentCount == 0) {
        return size;
    }
    return spliceLentFieldsInPlace(out.data(), room, size, sorted.data(), lentCount);
}

// A telemetry record's vendor block as protobuf serialises it, at the start of `scratch` (grown
// as needed, never shrunk), when it holds nothing but the vendor host (lent: `host`, when there
// is one), its process (lent out already and serialised with its own lent fields:
// `processBytes`, when `processLentOut`) and its telemetry block (lent as the bytes
// `telemetryBytes`, when there are any); false when it holds anything else, a process still in
// it among them. A telemetry block of its event name alone is written
// as protobuf writes it, the name ASCII (protobuf's UTF-8 check would pass and log nothing); any
// other is serialised by protobuf. The builders make the vendor block on the record's arena and
// nothing parses into it: it holds no unknown fields. A null `vendor`: the builder left the
// block out (EventLogAdapterCtx::vendorBlockLeftOut), and the lent bytes are the whole of it.
bool writeVendorBlockBytes(const ecs::norv::v1::TelemetryEventLog_NorvExtension* vendor,
                           const std::string* host, bool processLentOut,
                           std::string_view processBytes, const std::string* telemetryBytes,
                           std::string& scratch, std::string_view& written) {
    using Vendor = ecs::norv::v1::TelemetryEventLog_NorvExtension;
    static_assert(Vendor::kHostFieldNumber < Vendor::kProcessFieldNumber &&
                      Vendor::kProcessFieldNumber < Vendor::kTelemetryFieldNumber,
                  "the vendor block's entries are written in the order of their numbers");
    if (vendor != nullptr &&
        (vendor->has_customer() || vendor->has_tenant_id() || vendor->has_host() ||
         vendor->has_process() || vendor->has_bcl_instance())) {
        return false;
    }
    const ecs::norv::v1::Telemetry* const telemetry =
        vendor != nullptr && vendor->has_telemetry() ? &vendor->telemetry() : nullptr;
    const std::size_t telemetrySize = telemetry != nullptr ? telemetry->ByteSizeLong() : 0;
    // Protobuf refuses a message past 2 GB and logs why: left to it.
    if (telemetrySize > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
        return false;
    }
    // A tag and a length take 15 bytes at most.
    const std::size_t room = (host != nullptr ? host->size() + 16 : 0) +
                             (processLentOut ? processBytes.size() + 16 : 0) +
                             (telemetryBytes != nullptr ? telemetryBytes->size() + 16 : 0) +
                             telemetrySize + 16;
    if (scratch.size() < room) {
        scratch.resize(room);
    }
    char* const start = scratch.data();
    adapters::WireCursor cursor{start};
    if (host != nullptr) {
        cursor.text(Vendor::kHostFieldNumber, *host);
    }
    if (processLentOut) {
        cursor.text(Vendor::kProcessFieldNumber, processBytes);
    }
    if (telemetryBytes != nullptr) {
        cursor.text(Vendor::kTelemetryFieldNumber, *telemetryBytes);
    } else if (telemetry != nullptr) {
        cursor.head(Vendor::kTelemetryFieldNumber, telemetrySize);
        const std::string& event = telemetry->event();
        const std::size_t eventEntrySize =
            telemetry->has_event()
                ? adapters::wireTextEntrySize(ecs::norv::v1::Telemetry::kEventFieldNumber, event)
                : 0;
        // Every other field set adds bytes of its own to the block's size.
        if (telemetry->has_event() && eventEntrySize == telemetrySize &&
            std::all_of(event.begin(), event.end(),
                        [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
            cursor.text(ecs::norv::v1::Telemetry::kEventFieldNumber, event);
        } else {
            telemetry->SerializeWithCachedSizesToArray(reinterpret_cast<std::uint8_t*>(cursor.at));
            cursor.at += telemetrySize;
        }
    }
    written = std::string_view(start, static_cast<std::size_t>(cursor.at - start));
    return true;
}

using LentField = EventsStorageDiagnosticsHandler::LentField;

// Room for up to N values, each left unset until it is put in and read only after: set up as N
// empty values for every record, the record's lent fields (eleven), its vendor process's (three)
// and the vendor block's process parts (three) took the telemetry converter 0.97 M instructions
// more, 48.87 M against 49.84 M (callgrind with its cache model, BM_AgentEventPath/ecs:1, the
// default stream; the path 159.85 M against 160.83 M).
template <typename T, std::size_t N>
class UnsetLentRun {
    static_assert(std::is_trivially_copyable_v<T> && std::is_trivially_destructible_v<T>,
                  "values are put in by assignment and never destroyed");

public:
    UnsetLentRun() {}
    T& operator[](std::size_t i) { return items_[i]; }
    const T& operator[](std::size_t i) const { return items_[i]; }
    T* data() { return items_; }
    const T* data() const { return items_; }

private:
    union {
        T items_[N];
    };
};

inline std::size_t lentVarintSize(std::uint64_t value) {
    std::size_t size = 1;
    for (; value >= 0x80; value >>= 7) {
        ++size;
    }
    return size;
}

// What a text field's entry takes: its tag, its length and its bytes.
inline std::size_t lentEntrySize(int number, std::size_t length) {
    return lentVarintSize(static_cast<std::uint64_t>(number) << 3 | 2) + lentVarintSize(length) +
           length;
}

// The vendor block a builder left out (EventLogAdapterCtx::vendorBlockLeftOut): the vendor host,
// when there is one, the process when there is one, of its entries one after the other, and the
// telemetry block, when there is one, each as protobuf writes it.
struct LeftOutVendorBlock {
    using Vendor = ecs::norv::v1::TelemetryEventLog_NorvExtension;
    static_assert(Vendor::kHostFieldNumber < Vendor::kProcessFieldNumber &&
                      Vendor::kProcessFieldNumber < Vendor::kTelemetryFieldNumber,
                  "the vendor block's entries are written in the order of their numbers");

    const std::string* host = nullptr;
    bool withProcess = false;
    UnsetLentRun<std::string_view, 3> processParts;
    std::size_t processPartCount = 0;
    std::size_t processSize = 0;
    const std::string* telemetry = nullptr;

    void addProcessPart(std::string_view part) {
        processParts[processPartCount++] = part;
        processSize += part.size();
    }
    std::size_t size() const {
        return (host != nullptr ? lentEntrySize(Vendor::kHostFieldNumber, host->size()) : 0) +
               (withProcess ? lentEntrySize(Vendor::kProcessFieldNumber, processSize) : 0) +
               (telemetry != nullptr
                    ? lentEntrySize(Vendor::kTelemetryFieldNumber, telemetry->size())
                    : 0);
    }
    void write(adapters::WireCursor& cursor) const {
        if (host != nullptr) {
            cursor.text(Vendor::kHostFieldNumber, *host);
        }
        if (withProcess) {
            cursor.head(Vendor::kProcessFieldNumber, processSize);
            for (std::size_t i = 0; i < processPartCount; ++i) {
                cursor.raw(processParts[i]);
            }
        }
        if (telemetry != nullptr) {
            cursor.text(Vendor::kTelemetryFieldNumber, *telemetry);
        }
    }
};

// The block at the start of `scratch` (grown as needed, never shrunk).
std::string_view writeLeftOutVendorBlock(const LeftOutVendorBlock& block, std::string& scratch) {
    const std::size_t size = block.size();
    if (scratch.size() < size) {
        scratch.resize(size);
    }
    adapters::WireCursor cursor{scratch.data()};
    block.write(cursor);
    return {scratch.data(), size};
}

// No lent field is the `event` field set lent in pieces.
constexpr std::size_t kNoLentEvent = ~std::size_t{0};

// A record of no bytes of its own: `lent` (in the order of their numbers, all below the vendor
// block's) and the left-out vendor block. The lent field at `eventAt`, when there is one, is
// the `event` field set, whose body is `eventPieces` rather than its own.
struct LentTelemetryRecord {
    const LentField* lent;
    std::size_t count;
    const LeftOutVendorBlock* vendorBlock;
    std::size_t eventAt;
    const adapters::EcsLentEventPieces* eventPieces;
};

// The bytes of the LentTelemetryRecord `context` as the splice writes them, into `out`: each
// field written where it stays, into room for its body and the longest tag and length, and the
// text cut back to what was written. Sized exactly first (each field's tag and length measured,
// then written), the 12,000 records took 10.92 M instructions to write, 9.97-10.00 M so, their
// storing 13.04 M to 12.09-12.11 M, the telemetry converter 46.29 M to 45.35-45.38 M, the
// first-level instruction misses of the writing alike (13.9 k and 14.3 k with 64 ways)
// (callgrind with its cache model, BM_AgentEventPath/ecs:1, the default stream).
void writeLentTelemetryRecord(const void* context, std::string& out) {
    const auto& record = *static_cast<const LentTelemetryRecord*>(context);
    const LentField* const lent = record.lent;
    const std::size_t count = record.count;
    const LeftOutVendorBlock& vendor = *record.vendorBlock;
    constexpr int kVendorField = ecs::norv::v1::TelemetryEventLog::kNorvFieldNumber;
    const std::size_t vendorSize = vendor.size();
    // The pieces' body stands for the lent field's own (empty) one.
    const std::size_t eventAt = record.eventAt;
    const std::size_t eventSize = eventAt != kNoLentEvent ? record.eventPieces->size() : 0;
    std::size_t room = (count + 1) * adapters::kWireEntryRoom + vendorSize + eventSize;
    for (std::size_t i = 0; i < count; ++i) {
        room += lent[i].body.size();
    }
    if (out.size() < room) {
        out.resize(room);
    }
    adapters::WireCursor cursor{out.data()};
    for (std::size_t i = 0; i < count; ++i) {
        if (i == eventAt) {
            const adapters::EcsLentEventPieces& pieces = *record.eventPieces;
            cursor.head(lent[i].number, eventSize);
            cursor.raw(pieces.head);
            cursor.raw(pieces.createdEntry());
            cursor.raw(pieces.tail);
            continue;
        }
        if (lent[i].tagged) {
            cursor.head(lent[i].number, lent[i].body.size());
        }
        cursor.raw(lent[i].body);
    }
    cursor.head(kVendorField, vendorSize);
    vendor.write(cursor);
    out.resize(static_cast<std::size_t>(cursor.at - out.data()));
}

}  // namespace

void EventsStorageDiagnosticsHandler::storeWritten(RecordWriter write, const void* context) {
    // Counted and reset in one step, so that exactly the record past the frequency runs the
    // diagnostics, as under a lock; the store serialises its operations itself. Counted under
    // a mutex, the 2,402 records' storing took 2.92 M instructions, 2.76 M so (callgrind,
    // BM_AgentEventPath/ecs:1 over 400 processes of the replay stream; the telemetry converter
    // 25.72 M to 25.55 M).
    std::uint64_t seen = sinceDiagnostics_.load(std::memory_order_relaxed);
    std::uint64_t next = 0;
    do {
        next = seen >= frequency_ ? 0 : seen + 1;
    } while (!sinceDiagnostics_.compare_exchange_weak(seen, next, std::memory_order_relaxed));
    if (next == 0) {
        store_->diagnostics();
    }
    // Written straight into the vector the store takes: a braced list copies the record's
    // bytes once more, an allocation and a free a record (397.2 M to 395.7 M instructions for
    // the event path, callgrind, 400 processes of the replay stream). The store copies what it
    // keeps, so the vector and its text are kept for the thread's next record: made afresh,
    // they were two more allocations and frees a record (the 2,402 records' storing 8.91 M to
    // 7.43 M).
    thread_local std::vector<std::string> records(1);
    records.resize(1);
    write(context, records.front());
    store_->append(records);
}

void EventsStorageDiagnosticsHandler::storeRecord(const google::protobuf::MessageLite& record,
                                                  const LentField* lent, std::size_t lentCount) {
    struct Serialised {
        const google::protobuf::MessageLite& record;
        const LentField* lent;
        std::size_t lentCount;
    } const serialised{record, lent, lentCount};
    storeWritten(
        [](const void* context, std::string& out) {
            const auto& of = *static_cast<const Serialised*>(context);
            serializeWithLentFields(of.record, of.lent, of.lentCount, out);
        },
        &serialised);
}

void EventsStorageDiagnosticsHandler::serializeWithLentFields(
    const google::protobuf::MessageLite& message, const LentField* lent, std::size_t lentCount,
    std::string& out) {
    out.resize(writeWithLentFields(message, lent, lentCount, out));
}

std::string_view EventsStorageDiagnosticsHandler::serializeWithLentFieldsInto(
    const google::protobuf::MessageLite& message, const LentField* lent, std::size_t lentCount,
    std::string& scratch) {
    const std::size_t length = writeWithLentFields(message, lent, lentCount, scratch);
    return {scratch.data(), length};
}

EcsConverterVisitorBase::EcsConverterVisitorBase(EcsConverterServices services,
                                                 events_storage::IRewindableStorage* store,
                                                 std::uint64_t frequency)
    : EventsStorageDiagnosticsHandler(store, frequency), services_(std::move(services)) {}

adapters::EventLogAdapterCtx EcsConverterVisitorBase::context() const {
    adapters::EventLogAdapterCtx ctx;
    ctx.moduleInfoCache = services_.moduleInfoCache;
    ctx.groupsManager = services_.groupsManager;
    ctx.machineIdentity = &services_.machineIdentity;
    ctx.hostBlock = currentHostBlock();
    ctx.lendHost = true;
    ctx.localStatistics = services_.localStatistics;
    return ctx;
}

const adapters::EcsHostBlock* EcsConverterVisitorBase::currentHostBlock() const {
    const std::uint64_t generation =
        services_.osDataCollector != nullptr ? services_.osDataCollector->generation() : 0;
    if (!hostBlock_ || generation != hostBlockGeneration_) {
        hostBlock_ = std::make_unique<adapters::EcsHostBlock>(
            services_.osDataCollector != nullptr ? services_.osDataCollector->machineData()
                                                 : std::nullopt,
            services_.machineIdentity);
        hostBlockGeneration_ = generation;
    }
    return hostBlock_.get();
}

IncidentIndicatorsConverterVisitor::IncidentIndicatorsConverterVisitor(
    ConfigurationManager* configuration, EcsConverterServices services,
    events_storage::IRewindableStorage* store)
    : EcsConverterVisitorBase(
          std::move(services), store,
          diagnosticsFrequency(configuration, L"IndicatorsDiagnosticsFrequency", 1000)) {}

bool IncidentIndicatorsConverterVisitor::visitRuleActivatedAlarmEvent(
    const RuleActivatedAlarmEvent* event) {
    if (services_.localStatistics != nullptr &&
        services_.localStatistics->isRepeatedAlarm(event->process, event->ruleId)) {
        return false;
    }
    auto record = adapters::norvIncidentIndicatorLogFrom(event, context());
    storeBuilt(record);
    return true;
}

#define NORVS_ECS_INDICATOR_CLASS(Class)                                        \
    bool IncidentIndicatorsConverterVisitor::visit##Class(const Class* event) { \
        auto record = adapters::norvIncidentIndicatorLogFrom(event, context()); \
        storeBuilt(record);                                                     \
        return true;                                                            \
    }
#include "ecs_management/converters/EcsConvertedClasses.def"

TelemetryEventsConverterVisitor::TelemetryEventsConverterVisitor(
    ConfigurationManager* configuration, EcsConverterServices services,
    events_storage::IRewindableStorage* store)
    : EcsConverterVisitorBase(
          std::move(services), store,
          diagnosticsFrequency(configuration, L"TelemetryDiagnosticsFrequency", 5000)),
      processBlocks_(std::make_unique<adapters::EcsProcessBlocks>()),
      libraryBlocks_(std::make_unique<adapters::EcsLibraryBlocks>()),
      vendorProcessHeads_(std::make_unique<adapters::EcsVendorProcessHeads>()),
      dllBlocks_(std::make_unique<adapters::EcsDllBlocks>()),
      fileBlocks_(std::make_unique<adapters::EcsFileBlocks>()),
      vendorHostBlock_(std::make_unique<adapters::EcsVendorHostBlock>()),
      arenaBlock_(std::make_unique<char[]>(kArenaBlockSize)),
      arena_(std::make_unique<google::protobuf::Arena>([this] {
          google::protobuf::ArenaOptions options;
          options.initial_block = arenaBlock_.get();
          options.initial_block_size = kArenaBlockSize;
          return options;
      }())) {
    // As context() makes it, but for the host block, which storeTelemetry brings up to date.
    adapters::EventLogAdapterCtx& ctx = recordContext_;
    ctx.moduleInfoCache = services_.moduleInfoCache;
    ctx.groupsManager = services_.groupsManager;
    ctx.machineIdentity = &services_.machineIdentity;
    ctx.lendHost = true;
    ctx.localStatistics = services_.localStatistics;
    ctx.processBlocks = processBlocks_.get();
    ctx.lentProcessBlock = &lentProcessBlock_;
    ctx.lentRelated = &lentRelated_;
    ctx.relatedBytes = &recordRelatedBytes_;
    ctx.libraryBlocks = libraryBlocks_.get();
    ctx.lentLibraryEntries = &libraryEntries_;
    ctx.lentLibraryRun = &libraryRun_;
    ctx.vendorProcessHeads = vendorProcessHeads_.get();
    ctx.lentVendorProcessHead = &lentVendorProcessHead_;
    ctx.dllBlocks = dllBlocks_.get();
    ctx.lentDll = &lentDll_;
    ctx.fileBlocks = fileBlocks_.get();
    ctx.lentFile = &lentFile_;
    ctx.lentEndpoint = &lentEndpoint_;
    ctx.vendorHostBlock = vendorHostBlock_.get();
    ctx.lentVendorHost = &lentVendorHost_;
    ctx.lentTelemetry = &lentTelemetry_;
    ctx.lentVendorProcess = &lentVendorProcess_;
    ctx.lentVendorProcessEmpty = &lentVendorProcessEmpty_;
    ctx.vendorBlockLeftOut = &vendorBlockLeftOut_;
    ctx.constantBlocksLeftOut = &constantBlocksLeftOut_;
    ctx.eventConstantsLeftOut = &eventConstantsLeftOut_;
    ctx.lentEvent = &eventBytes_;
    ctx.lentEventPieces = &eventPieces_;
    ctx.lentTimestamp = &timestampBytes_;
}

TelemetryEventsConverterVisitor::~TelemetryEventsConverterVisitor() = default;

void TelemetryEventsConverterVisitor::storeFilledTelemetry(TelemetryFill fill, const void* event) {
    // The record lives on the arena until it is stored. Nothing reads a stored record again,
    // so the arena is emptied only once its records fill half its first block, which is kept
    // for the next ones (looked at every few records: some forty records of the replay stream
    // fill that half), or should building or storing throw. Emptied after every record, the 2,400
    // resets (each setting the kept block up again) took 1.15 M instructions; with some sixty
    // resets, the converters take 41.22 M to 40.61 M (callgrind, BM_AgentEventPath/ecs:1 over 400
    // processes of the replay stream; the path 93.02 M to 92.84 M).
    struct ArenaReset {
        google::protobuf::Arena& arena;
        std::uint32_t& recordsOnArena;
        ecs::norv::v1::TelemetryEventLog*& emptyRecord;
        ecs::norv::v1::Process*& emptyVendorProcess;
        bool stored = false;
        ~ArenaReset() {
            if (!stored || (++recordsOnArena % kArenaRecordsBetweenLooks == 0 &&
                            arena.SpaceUsed() > kArenaBlockSize / 2)) {
                emptyRecord = nullptr;
                emptyVendorProcess = nullptr;
                arena.Reset();
                recordsOnArena = 0;
            }
        }
    } arenaReset{*arena_, recordsOnArena_, emptyRecord_, emptyVendorProcess_};
    // A record and a vendor process stored empty are built into again, as new ones would be:
    // made for every record, the two took the 2,400 records of the replay stream 0.58 M
    // instructions of the arena's allocations and their constructors, and the telemetry
    // converter 12.86 M, 12.36 M so (callgrind, BM_AgentEventPath/ecs:1 over 400 processes, the
    // converter's visits alone).
    // Taken until they are seen empty again after storing.
    ecs::norv::v1::TelemetryEventLog* const record =
        emptyRecord_ != nullptr
            ? emptyRecord_
            : google::protobuf::Arena::CreateMessage<ecs::norv::v1::TelemetryEventLog>(
                  arena_.get());
    emptyRecord_ = nullptr;
    if (emptyVendorProcess_ == nullptr) {
        emptyVendorProcess_ =
            google::protobuf::Arena::CreateMessage<ecs::norv::v1::Process>(arena_.get());
    }
    recordContext_.emptyVendorProcess = emptyVendorProcess_;
    recordContext_.hostBlock = currentHostBlock();
    recordContext_.telemetryRecord = record;
    lentProcessBlock_ = nullptr;
    lentRelated_ = nullptr;
    libraryEntries_.clear();
    libraryRun_ = {};
    lentVendorProcessHead_ = nullptr;
    lentDll_ = nullptr;
    lentFile_ = nullptr;
    lentEndpoint_.bytes.clear();
    lentEndpoint_.destination = false;
    lentEndpoint_.source = false;
    lentVendorHost_ = nullptr;
    lentTelemetry_ = nullptr;
    lentVendorProcess_ = nullptr;
    lentVendorProcessEmpty_ = false;
    vendorBlockLeftOut_ = false;
    constantBlocksLeftOut_ = false;
    eventConstantsLeftOut_ = false;
    eventBytes_.clear();
    eventPieces_.set = false;
    timestampBytes_.size = 0;
    // Built into the arena's record by the builder itself: each builder returned a record of
    // its own, left empty when it built into the arena's, which the 2,400 records made and
    // destroyed for nothing (callgrind, BM_AgentEventPath/ecs:1 over 400 processes: the
    // telemetry converter 19.53 M to 19.16 M instructions, the serializer's thread 33.10 M to
    // 32.97 M; the path 60.84 M before, 60.99 M after, with how the threads cut their passes).
    fill(event, recordContext_, *record);
    // In the order of their numbers, which the splice sorts them into.
    UnsetLentRun<LentField, 11> extra;
    std::size_t extraCount = 0;
    if (timestampBytes_.size != 0) {
        extra[extraCount++] = {ecs::norv::v1::TelemetryEventLog::kTimestampFieldNumber,
                               timestampBytes_.entry(), false};
    }
    // The schema version, the agent and the host the frame left out, written in here: lent to
    // the record and taken back out of it by storeBuilt, each looked for there again, the 2,400
    // records of the replay stream took the telemetry converter 15.77 M instructions, 14.96 M so
    // (callgrind, BM_AgentEventPath/ecs:1 over 400 processes; the path 53.19 M to 52.38 M).
    static_assert(ecs::norv::v1::TelemetryEventLog::kTimestampFieldNumber <
                          ecs::norv::v1::TelemetryEventLog::kEcsFieldNumber &&
                      ecs::norv::v1::TelemetryEventLog::kEcsFieldNumber + 1 ==
                          ecs::norv::v1::TelemetryEventLog::kAgentFieldNumber &&
                      ecs::norv::v1::TelemetryEventLog::kAgentFieldNumber <
                          ecs::norv::v1::TelemetryEventLog::kDestinationFieldNumber,
                  "the schema version and the agent are written as one run after the time");
    static_assert(ecs::norv::v1::TelemetryEventLog::kFileFieldNumber <
                          ecs::norv::v1::TelemetryEventLog::kHostFieldNumber &&
                      ecs::norv::v1::TelemetryEventLog::kHostFieldNumber <
                          ecs::norv::v1::TelemetryEventLog::kProcessFieldNumber,
                  "the host goes between the file and the process");
    if (constantBlocksLeftOut_) {
        extra[extraCount++] = {ecs::norv::v1::TelemetryEventLog::kEcsFieldNumber,
                               ecsAndAgentEntries<ecs::norv::v1::TelemetryEventLog>(), false};
    }
    if (lentEndpoint_.destination) {
        extra[extraCount++] = {ecs::norv::v1::TelemetryEventLog::kDestinationFieldNumber,
                               lentEndpoint_.bytes};
    }
    if (lentDll_ != nullptr) {
        extra[extraCount++] = {ecs::norv::v1::TelemetryEventLog::kDllFieldNumber, *lentDll_};
    }
    // The `event` field set, written as bytes by the frame, goes in where protobuf writes it.
    // Should a kind set a value of it after the frame, the bytes are read into the field set
    // before the kind's values, as they were set, and the whole is serialised as it is.
    // Lent in pieces, the field set is written piece by piece where the record is written
    // straight into the stored text (eventAt), and made into eventBytes_ wherever else.
    std::size_t eventAt = kNoLentEvent;
    if (eventConstantsLeftOut_ && !record->has_event()) {
        eventAt = extraCount;
        extra[extraCount++] = {ecs::norv::v1::TelemetryEventLog::kEventFieldNumber, eventBytes_};
    } else if (eventConstantsLeftOut_) {
        if (eventPieces_.set) {
            eventPieces_.assignTo(eventBytes_);
        }
        ecs::v8::Event* ecsEvent = record->mutable_event();
        ecs::v8::Event kindValues;
        kindValues.Swap(ecsEvent);
        ecsEvent->ParseFromString(eventBytes_);
        ecsEvent->MergeFrom(kindValues);
    }
    if (lentFile_ != nullptr) {
        extra[extraCount++] = {ecs::norv::v1::TelemetryEventLog::kFileFieldNumber, *lentFile_};
    }
    if (constantBlocksLeftOut_) {
        extra[extraCount++] = {ecs::norv::v1::TelemetryEventLog::kHostFieldNumber,
                               recordContext_.hostBlock->hostBytes()};
    }
    if (lentProcessBlock_ != nullptr) {
        extra[extraCount++] = {ecs::norv::v1::TelemetryEventLog::kProcessFieldNumber,
                               *lentProcessBlock_};
    }
    if (lentRelated_ != nullptr) {
        extra[extraCount++] = {ecs::norv::v1::TelemetryEventLog::kRelatedFieldNumber,
                               *lentRelated_};
    }
    if (lentEndpoint_.source) {
        extra[extraCount++] = {ecs::norv::v1::TelemetryEventLog::kSourceFieldNumber,
                               lentEndpoint_.bytes};
    }
    // The vendor host, the vendor process head and the libraries go into the vendor block, the
    // head and the libraries by way of the vendor process block: each is taken out (it stays on
    // the arena) and serialised with what it lacks written in, and the vendor block's bytes are
    // written into the record.
    // Whether the vendor process the builder left out holds nothing of its own.
    bool vendorProcessEmpty = false;
    // The vendor block the builder left out, when it is written with the record's bytes.
    LeftOutVendorBlock leftOutVendor;
    bool leftOutVendorKept = false;
    if (vendorBlockLeftOut_ || record->has_norv()) {
        ecs::norv::v1::TelemetryEventLog_NorvExtension* const vendor =
            vendorBlockLeftOut_ ? nullptr : record->mutable_norv();
        UnsetLentRun<LentField, 3> processLent;
        std::size_t processLentCount = 0;
        if (lentVendorProcessHead_ != nullptr) {
            processLent[processLentCount++] = {ecs::norv::v1::Process::kIdFieldNumber,
                                               *lentVendorProcessHead_, false};
        }
        // The libraries' field has the vendor process's highest number (the splice test
        // checks it), and their entries come behind those of the block's counts, ancestors and
        // children, which fillNorvProcess writes in front of them: they go after everything the
        // block holds, which the splice then need not read.
        if (!libraryEntries_.empty()) {
            processLent[processLentCount++] = {ecs::norv::v1::Process::kLoadedLibrariesFieldNumber,
                                               libraryEntries_, false, true};
        }
        // The libraries' entries lent by the blocks go behind the others, as they were made.
        if (!libraryRun_.empty()) {
            processLent[processLentCount++] = {ecs::norv::v1::Process::kLoadedLibrariesFieldNumber,
                                               libraryRun_, false, true};
        }
        std::string_view vendorProcessBytes;
        // A process made on its own is serialised also without lent fields.
        ecs::norv::v1::Process* const process = vendor == nullptr ? lentVendorProcess_
                                                : processLentCount > 0 && vendor->has_process()
                                                    ? vendor->unsafe_arena_release_process()
                                                    : nullptr;
        const bool processLentOut = process != nullptr;
        // A block the builder left out whose process holds nothing but its lent head and
        // libraries, as nearly every record's, is written with the process's entries copied
        // straight in: the head and the libraries have the process's lowest and highest numbers,
        // so that in the order they were lent they are its fields in the order of their
        // numbers. Serialised with them spliced in and copied into the block after, the 2,400
        // records of the replay stream took the telemetry converter 12.98-13.01 M instructions,
        // 12.86 M so (callgrind, BM_AgentEventPath/ecs:1 over 400 processes, the converter's
        // visits alone).
        // Told by the builder when it knows, sized otherwise: sized for every record, the
        // 12,000 vendor processes took 0.68 M instructions, and the telemetry converter 55.20 M
        // to 54.58 M with its libraries' runs found without a lookup (callgrind,
        // BM_AgentEventPath/ecs:1, the default stream).
        vendorProcessEmpty = vendor == nullptr && (!processLentOut || lentVendorProcessEmpty_ ||
                                                   process->ByteSizeLong() == 0);
        if (vendorProcessEmpty &&
            std::none_of(processLent.data(), processLent.data() + processLentCount,
                         [](const LentField& field) { return field.tagged; })) {
            leftOutVendor.host = lentVendorHost_;
            leftOutVendor.withProcess = processLentOut;
            for (std::size_t i = 0; i < processLentCount; ++i) {
                leftOutVendor.addProcessPart(processLent[i].body);
            }
            leftOutVendor.telemetry = lentTelemetry_;
            leftOutVendorKept = true;
        } else if (processLentOut) {
            vendorProcessBytes = serializeWithLentFieldsInto(*process, processLent.data(),
                                                             processLentCount, vendorProcessBytes_);
        }
        // A vendor block of the host, the process and the telemetry block alone, as every
        // telemetry record's is, is written here: serialised by protobuf with the host and the
        // process spliced in (the telemetry block's name checked for UTF-8 each time), the
        // 2,400 records of the replay stream took the telemetry converter 26.88 M
        // instructions, 25.92-26.06 M so, and the converters 34.19 M, 33.23-33.37 M so
        // (callgrind, BM_AgentEventPath/ecs:1 over 400 processes; the path 76.96 M to
        // 75.99-76.71 M, with how the threads cut their passes).
        std::string_view vendorBytes;
        if (leftOutVendorKept) {
            // Written with the record (leftOutVendor).
        } else if (writeVendorBlockBytes(vendor, lentVendorHost_, processLentOut,
                                         vendorProcessBytes, lentTelemetry_, vendorBytes_,
                                         vendorBytes)) {
            if (vendor != nullptr) {
                record->unsafe_arena_release_norv();
            }
            extra[extraCount++] = {ecs::norv::v1::TelemetryEventLog::kNorvFieldNumber, vendorBytes};
        } else if (vendor != nullptr) {
            // Only a block the record holds gets here: one the builder left out has no
            // telemetry field set that protobuf could refuse, and is always written above.
            std::array<LentField, 3> vendorLent;
            std::size_t vendorLentCount = 0;
            if (lentVendorHost_ != nullptr) {
                vendorLent[vendorLentCount++] = {
                    ecs::norv::v1::TelemetryEventLog_NorvExtension::kHostFieldNumber,
                    *lentVendorHost_};
            }
            if (processLentOut) {
                vendorLent[vendorLentCount++] = {
                    ecs::norv::v1::TelemetryEventLog_NorvExtension::kProcessFieldNumber,
                    vendorProcessBytes};
            }
            if (lentTelemetry_ != nullptr) {
                vendorLent[vendorLentCount++] = {
                    ecs::norv::v1::TelemetryEventLog_NorvExtension::kTelemetryFieldNumber,
                    *lentTelemetry_};
            }
            if (vendorLentCount > 0) {
                extra[extraCount++] = {
                    ecs::norv::v1::TelemetryEventLog::kNorvFieldNumber,
                    serializeWithLentFieldsInto(*record->unsafe_arena_release_norv(),
                                                vendorLent.data(), vendorLentCount, vendorBytes_)};
            }
        }
    }
    // A record with no bytes of its own, as nearly every one is, is written straight into the
    // text the store is given: its vendor block written into a text of its own and copied across
    // by the splice, which sized the record with room to spare and cut it back, the 2,400 records
    // of the replay stream took the telemetry converter 12.05 M instructions, 11.82 M so
    // (callgrind, BM_AgentEventPath/ecs:1 over 400 processes, the converter's visits alone).
    // Their tags and lengths written a byte each where they fit, the records took 11.90 M: the
    // general varint is as quick there.
    // With the vendor block left out, `extra` holds no vendor block, and the fields it may hold
    // were put in above in this order, which is that of their numbers, each below the vendor
    // block's: the same for every record, so known here rather than looked at for each one.
    // Looked at, the 12,000 records took 0.73 M instructions (callgrind with its cache model,
    // BM_AgentEventPath/ecs:1, the default stream: the telemetry converter 50.87 M to 49.84 M,
    // the path 161.85 M to 160.83 M).
    {
        using Log = ecs::norv::v1::TelemetryEventLog;
        constexpr std::array kLentOrder{
            Log::kTimestampFieldNumber, Log::kEcsFieldNumber,     Log::kDestinationFieldNumber,
            Log::kDllFieldNumber,       Log::kEventFieldNumber,   Log::kFileFieldNumber,
            Log::kHostFieldNumber,      Log::kProcessFieldNumber, Log::kRelatedFieldNumber,
            Log::kSourceFieldNumber,    Log::kNorvFieldNumber};
        static_assert(
            std::is_sorted(kLentOrder.begin(), kLentOrder.end()) &&
                std::adjacent_find(kLentOrder.begin(), kLentOrder.end()) == kLentOrder.end(),
            "the lent fields are put in in the order of their numbers, below the "
            "vendor block's");
    }
    bool recordEmpty = false;
    if (leftOutVendorKept && constantBlocksLeftOut_ && record->ByteSizeLong() == 0) {
        recordEmpty = true;
        const LentTelemetryRecord lentRecord{extra.data(), extraCount, &leftOutVendor,
                                             eventPieces_.set ? eventAt : kNoLentEvent,
                                             &eventPieces_};
        storeWritten(writeLentTelemetryRecord, &lentRecord);
    } else {
        if (eventAt != kNoLentEvent && eventPieces_.set) {
            eventPieces_.assignTo(eventBytes_);
            extra[eventAt].body = eventBytes_;
        }
        if (leftOutVendorKept) {
            extra[extraCount++] = {ecs::norv::v1::TelemetryEventLog::kNorvFieldNumber,
                                   writeLeftOutVendorBlock(leftOutVendor, vendorBytes_)};
        }
        if (constantBlocksLeftOut_) {
            storeRecord(*record, extra.data(), extraCount);
        } else {
            storeBuilt(*record, extra.data(), extraCount);
        }
        recordEmpty = record->ByteSizeLong() == 0;
    }
    // Empty, each is as a new one: nothing set that protobuf would write, no field set held.
    if (lentVendorProcess_ == emptyVendorProcess_ && !vendorProcessEmpty) {
        emptyVendorProcess_ = nullptr;
    }
    if (recordEmpty) {
        emptyRecord_ = record;
    }
    arenaReset.stored = true;
}

template <typename Event>
void TelemetryEventsConverterVisitor::storeTelemetry(const Event* event) {
    storeFilledTelemetry(
        [](const void* of, const adapters::EventLogAdapterCtx& ctx,
           ecs::norv::v1::TelemetryEventLog& record) {
            adapters::fillNorvTelemetryEventLog(static_cast<const Event*>(of), ctx, record);
        },
        event);
}

#define NORVS_ECS_TELEMETRY_CLASS(Class)                                     \
    bool TelemetryEventsConverterVisitor::visit##Class(const Class* event) { \
        storeTelemetry(event);                                               \
        return true;                                                         \
    }
#include "ecs_management/converters/EcsConvertedClasses.def"

}  // namespace ecs_management
