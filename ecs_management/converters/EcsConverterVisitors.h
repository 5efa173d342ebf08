#pragma once
// The visitors that build and store ECS records, shared by the agent's controllable converters
// and by the self-contained batch converter. Only the converters' sources include this file.
//
// A visitor borrows everything but the machine identity, which is its own copy so that a
// builder's pointer to it stays valid however the caller's copy changes. Visits run on one
// thread at a time; the diagnostics count is atomic all the same. A null
// configuration reads the default frequencies.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

#include "ETWMonitorCommon/events/Visitor.h"
#include "ETWMonitorCommon/modinfo/MachineInfo.h"
#include "ecs_management/adapters/EcsAdapters.h"

class ConfigurationManager;
class IGroupsManager;
class IModuleInfoCache;

namespace google::protobuf {
class Arena;
class MessageLite;
}  // namespace google::protobuf

namespace events_storage {
class IRewindableStorage;
}

namespace ecs_management {

class OsDataStorageCollector;

// Appends serialised records to a store and runs the store's diagnostics once the count of
// records since the last run exceeds the frequency (with 1000: at the 1001st record, then
// after every further 1001).
class EventsStorageDiagnosticsHandler {
public:
    EventsStorageDiagnosticsHandler(events_storage::IRewindableStorage* store,
                                    std::uint64_t frequency)
        : store_(store), frequency_(frequency) {}

    // A block that a record holds lent, taken out of it before it is serialised: the record's
    // field number for it and the block serialised.
    // At most this many lent fields a message.
    static constexpr std::size_t kMaxLentFields = 12;

    // Left unset when made without values: the converters' lists of them are filled as far as
    // they are read. Set to zero and empty, the lists of the 2,402 records' builds and stores
    // took those two steps' own instructions 1.56 M, 1.47 M so (callgrind,
    // BM_AgentEventPath/ecs:1 over 400 processes of the replay stream).
    struct LentField {
        LentField() = default;
        constexpr LentField(int number, std::string_view body, bool tagged = true,
                            bool last = false)
            : number(number), body(body), tagged(tagged), last(last) {}

        int number;
        std::string_view body;
        // Whether the body is the field's contents, written after its tag and length, or
        // whole field entries, tags included, written as they are.
        bool tagged;
        // No field of the message has a higher number: the field goes after all of the
        // message's own, and the splice need not read them to find its place.
        bool last;
    };

protected:
    // Stores the record's bytes with the lent fields written in, each where protobuf writes
    // its field (by field number), so that they equal those of the record that held the
    // blocks. The store's refusal of an oversized record is the store's to log; its result is
    // not used.
    void storeRecord(const google::protobuf::MessageLite& record, const LentField* lent,
                     std::size_t lentCount);
    // The message's bytes with the lent fields written in, as storeRecord stores them.
    static void serializeWithLentFields(const google::protobuf::MessageLite& message,
                                        const LentField* lent, std::size_t lentCount,
                                        std::string& out);
    // The same bytes at the start of `scratch`, which is grown as needed but never shrunk,
    // for bytes lent on to an enclosing message: good until its next use. Kept at their
    // length, the texts of a record's vendor process and vendor blocks were resized twice
    // each a record.
    static std::string_view serializeWithLentFieldsInto(
        const google::protobuf::MessageLite& message, const LentField* lent, std::size_t lentCount,
        std::string& scratch);

    // Stores the bytes `write(context, text)` leaves in the text it is given (what the thread's
    // last record left there, to be grown or cut as it writes), as storeRecord stores a record's.
    using RecordWriter = void (*)(const void* context, std::string& out);
    void storeWritten(RecordWriter write, const void* context);

private:
    events_storage::IRewindableStorage* store_;
    const std::uint64_t frequency_;
    std::atomic<std::uint64_t> sinceDiagnostics_{0};
};

// What a builder is given besides the event; filled afresh for each record.
struct EcsConverterServices {
    IModuleInfoCache* moduleInfoCache = nullptr;
    IGroupsManager* groupsManager = nullptr;
    MachineInfo machineIdentity;
    OsDataStorageCollector* osDataCollector = nullptr;
    EcsLocalStatisticsCounter* localStatistics = nullptr;
};

class EcsConverterVisitorBase : public ConstVisitor, public EventsStorageDiagnosticsHandler {
public:
    EcsConverterVisitorBase(EcsConverterServices services,
                            events_storage::IRewindableStorage* store, std::uint64_t frequency);

protected:
    // With the host block, lent (lendHost): records must go through storeBuilt.
    adapters::EventLogAdapterCtx context() const;
    // The host block context() hands out now: made again whenever the collector's machine
    // data changed since.
    const adapters::EcsHostBlock* currentHostBlock() const;
    // Stores a record built with context() and takes its lent host back, also should storing
    // throw.
    // `extra`: further fields the builder left out for their bytes
    // (EventLogAdapterCtx::lentProcessBlock).
    template <typename Record>
    void storeBuilt(Record& record, const LentField* extra = nullptr, std::size_t extraCount = 0) {
        struct LentBlocksReturn {
            Record& record;
            const adapters::EcsHostBlock* hostBlock;
            ~LentBlocksReturn() { adapters::returnEcsConstantBlocks(record, hostBlock); }
        } lentBlocksReturn{record, hostBlock_.get()};
        // The lent blocks are written as the bytes they were serialised to once: serialising
        // the host for every record (sixteen addresses on an eight-interface machine, each
        // checked for UTF-8) was a third of the record's serialisation.
        std::array<LentField, kMaxLentFields> lent;
        std::size_t lentCount = 0;
        // Three of the blocks below at most.
        if (extraCount > lent.size() - 3) {
            throw std::logic_error("EcsConverterVisitorBase: more lent fields than handled");
        }
        // In the order of their numbers, with the extra fields handed over so: the splice
        // then need not sort them.
        // The extra fields numbered before the schema version's (the record's time) go first.
        std::size_t extraDone = 0;
        for (; extraDone < extraCount && extra[extraDone].number < Record::kEcsFieldNumber;
             ++extraDone) {
            lent[lentCount++] = extra[extraDone];
        }
        const bool lendEcs =
            record.has_ecs() && &record.ecs() == &adapters::ecsSchemaVersionBlock();
        const bool lendAgent = record.has_agent() && &record.agent() == &adapters::ecsAgentBlock();
        if (lendEcs) {
            record.unsafe_arena_release_ecs();
        }
        if (lendAgent) {
            record.unsafe_arena_release_agent();
        }
        if (Record::kAgentFieldNumber == Record::kEcsFieldNumber + 1 && lendEcs && lendAgent) {
            // No field goes between the two: their entries are lent as one.
            lent[lentCount++] = {Record::kEcsFieldNumber, ecsAndAgentEntries<Record>(), false};
        } else {
            if (lendEcs) {
                lent[lentCount++] = {Record::kEcsFieldNumber,
                                     adapters::ecsSchemaVersionBlockBytes()};
            }
            if (lendAgent) {
                lent[lentCount++] = {Record::kAgentFieldNumber, adapters::ecsAgentBlockBytes()};
            }
        }
        bool lendHost = hostBlock_ && record.has_host() && &record.host() == &hostBlock_->host();
        if (lendHost) {
            record.unsafe_arena_release_host();
        }
        for (std::size_t i = extraDone; i < extraCount; ++i) {
            if (lendHost && extra[i].number > Record::kHostFieldNumber) {
                lent[lentCount++] = {Record::kHostFieldNumber, hostBlock_->hostBytes()};
                lendHost = false;
            }
            lent[lentCount++] = extra[i];
        }
        if (lendHost) {
            lent[lentCount++] = {Record::kHostFieldNumber, hostBlock_->hostBytes()};
        }
        storeRecord(record, lent.data(), lentCount);
    }

    EcsConverterServices services_;

    // The schema version's and the agent's entries, tags included, as protobuf writes the two
    // lent blocks one after the other: lent each on its own, the 2,402 records' storing took
    // 2.76 M instructions, 2.50 M so, and the telemetry converter 25.03 M to 24.69 M
    // (callgrind, BM_AgentEventPath/ecs:1 over 400 processes of the replay stream).
    template <typename Record>
    static std::string_view ecsAndAgentEntries() {
        static const std::string entries = [] {
            std::string made;
            adapters::appendWireText(made, Record::kEcsFieldNumber,
                                     adapters::ecsSchemaVersionBlockBytes());
            adapters::appendWireText(made, Record::kAgentFieldNumber,
                                     adapters::ecsAgentBlockBytes());
            return made;
        }();
        return entries;
    }

private:
    // The host block of the collector's current machine data (one visit at a time).
    mutable std::unique_ptr<adapters::EcsHostBlock> hostBlock_;
    mutable std::uint64_t hostBlockGeneration_ = 0;
};

class IncidentIndicatorsConverterVisitor : public EcsConverterVisitorBase {
public:
    // Reads Ecs/IndicatorsDiagnosticsFrequency (default 1000).
    IncidentIndicatorsConverterVisitor(ConfigurationManager* configuration,
                                       EcsConverterServices services,
                                       events_storage::IRewindableStorage* store);

    // Only the first alarm of a rule for a process: the statistics counter has counted it
    // already.
    bool visitRuleActivatedAlarmEvent(const RuleActivatedAlarmEvent* event) override;
#define NORVS_ECS_INDICATOR_CLASS(Class) bool visit##Class(const Class* event) override;
#include "ecs_management/converters/EcsConvertedClasses.def"
};

class TelemetryEventsConverterVisitor : public EcsConverterVisitorBase {
public:
    // Reads Ecs/TelemetryDiagnosticsFrequency (default 5000).
    TelemetryEventsConverterVisitor(ConfigurationManager* configuration,
                                    EcsConverterServices services,
                                    events_storage::IRewindableStorage* store);
    ~TelemetryEventsConverterVisitor() override;

#define NORVS_ECS_TELEMETRY_CLASS(Class) bool visit##Class(const Class* event) override;
#include "ecs_management/converters/EcsConvertedClasses.def"

private:
    // Each record is built on the arena and stored (EventLogAdapterCtx::telemetryRecord); the
    // arena is emptied once its records fill half its first block, which is kept between
    // records and holds a record of a process with two hundred libraries (80 KB): a record
    // past the first block had the arena take blocks of the heap, freed at the next reset, and
    // malloc then gathering their freed chunks made the next record's texts slow to allocate
    // (callgrind, BM_EcsTelemetryRecordBuildOnArena<ProcessEvent>/200, whose bench keeps a block
    // of the same size: the build 462 k instructions with a 64 KB block, 417 k with this one,
    // the arena's reset after it 90 k and 56 k; its serialisation 240.6 k).
    static constexpr std::size_t kArenaBlockSize = 128 * 1024;
    static constexpr std::uint32_t kArenaRecordsBetweenLooks = 8;

    // Builds the record of `event` with `fill` and stores it. One body for every kind: made a
    // template of each event class, the replay stream's four kinds each walked a copy of their
    // own of the same code, which pushed the others' out of the first-level cache. Callgrind
    // with its cache model (BM_AgentEventPath/ecs:1, the default stream of 2,000 processes):
    // the telemetry converter's instruction fetches missing the first level 1.70 M to 1.50 M,
    // the path's 4.93 M to 4.56 M; its instructions 55.56 M to 56.00 M (an indirect call and
    // the fill no longer folded into the body).
    using TelemetryFill = void (*)(const void* event, const adapters::EventLogAdapterCtx& ctx,
                                   ecs::norv::v1::TelemetryEventLog& record);
    void storeFilledTelemetry(TelemetryFill fill, const void* event);
    template <typename Event>
    void storeTelemetry(const Event* event);

    // The context every record is built with: context()'s, the blocks below and the places
    // their builders hand back what they lend, all the same for every record, set once (the
    // host block brought up to date for each record). Made and filled afresh for each of the
    // 2,400 records of the replay stream, the telemetry converter took 20.98 M instructions,
    // 20.75 M so (callgrind, BM_AgentEventPath/ecs:1 over 400 processes; the path 62.27 M to
    // 62.03 M).
    adapters::EventLogAdapterCtx recordContext_;
    // What the builders lend of the record being built (EventLogAdapterCtx).
    const std::string* lentProcessBlock_ = nullptr;
    const std::string* lentRelated_ = nullptr;
    const std::string* lentVendorProcessHead_ = nullptr;
    const std::string* lentDll_ = nullptr;
    const std::string* lentFile_ = nullptr;
    const std::string* lentVendorHost_ = nullptr;
    const std::string* lentTelemetry_ = nullptr;
    ecs::norv::v1::Process* lentVendorProcess_ = nullptr;
    bool lentVendorProcessEmpty_ = false;
    bool vendorBlockLeftOut_ = false;
    bool constantBlocksLeftOut_ = false;
    bool eventConstantsLeftOut_ = false;

    std::unique_ptr<adapters::EcsProcessBlocks> processBlocks_;
    std::unique_ptr<adapters::EcsLibraryBlocks> libraryBlocks_;
    std::unique_ptr<adapters::EcsVendorProcessHeads> vendorProcessHeads_;
    std::unique_ptr<adapters::EcsDllBlocks> dllBlocks_;
    std::unique_ptr<adapters::EcsFileBlocks> fileBlocks_;
    std::unique_ptr<adapters::EcsVendorHostBlock> vendorHostBlock_;
    // The serialised library entries of the record being built, and its vendor process and
    // vendor blocks serialised with them written in; its `event` field set as the frame wrote
    // it (EventLogAdapterCtx::lentEvent).
    std::string libraryEntries_;
    std::string_view libraryRun_;
    std::string vendorProcessBytes_;
    std::string vendorBytes_;
    std::string eventBytes_;
    // Its `event` field set as the frame lent it in pieces (EventLogAdapterCtx::lentEventPieces).
    adapters::EcsLentEventPieces eventPieces_;
    // Its time as the frame wrote it (EventLogAdapterCtx::lentTimestamp).
    adapters::EcsWireTimeEntry timestampBytes_;
    // Its related field set as the frame wrote it (EventLogAdapterCtx::relatedBytes).
    std::string recordRelatedBytes_;
    // A connection's endpoint field set (EventLogAdapterCtx::lentEndpoint).
    adapters::EcsLentEndpoint lentEndpoint_;
    std::unique_ptr<char[]> arenaBlock_;
    std::unique_ptr<google::protobuf::Arena> arena_;
    std::uint32_t recordsOnArena_ = 0;
    // A record and a vendor process on the arena that were stored empty (every field lent),
    // built into again by the next record instead of new ones; null once the arena is emptied.
    ecs::norv::v1::TelemetryEventLog* emptyRecord_ = nullptr;
    ecs::norv::v1::Process* emptyVendorProcess_ = nullptr;
};

}  // namespace ecs_management
