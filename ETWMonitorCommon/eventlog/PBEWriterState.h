#pragma once
// What a PBEStreamWriter holds for its batch, and the operations its record visitor builds
// records with. Private to the event-log writer's sources: it brings in the schema's
// generated header and boost.multi_index.
//
// Every append goes through SizeTrackedEventLog, which keeps the running size estimate in
// step with the wire format. Records are built as standalone messages and appended only when
// complete; the interning tables are updated only after their element is in the log, so a
// failure in between leaves an unused element rather than an id that points nowhere.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_set>
#include <utility>

#include <google/protobuf/arena.h>
#include <boost/container_hash/hash.hpp>
#include <boost/multi_index/hashed_index.hpp>
#include <boost/multi_index/mem_fun.hpp>
#include <boost/multi_index/member.hpp>
#include <boost/multi_index_container.hpp>
#include <boost/unordered/unordered_flat_map.hpp>

#include "ETWMonitorCommon/Utility/TimeUtils.h"
#include "ETWMonitorCommon/acquisition/process/ProcessInfo.h"
#include "ETWMonitorCommon/eventlog/PBEStreamWriter.h"
#include "ETWMonitorCommon/events/Visitor.h"
#include "ETWMonitorCommon/modinfo/CloudData.h"
#include "ETWMonitorCommon/modinfo/ModuleMetadata.h"
#include "ETWMonitorCommon/modinfo/UniqueModuleIdentifier.h"
#include "pbEvents/pbEvents.pb.h"

class AlarmEvent;
class BaseEvent;
class Path;
class UserLogonActivityEvent;
struct IpEndpoint;
struct EventsEvaluatedWith;

// Appends a new element to a repeated field. protobuf's own add counts the element before
// creating it, so a failed allocation there leaves a field that crashes when destroyed; here
// the element exists before the field takes it.
// A field on an arena takes an element made on the same arena.
template <typename Element>
Element* addElement(google::protobuf::RepeatedPtrField<Element>* field) {
    if (google::protobuf::Arena* arena = field->GetArena()) {
        Element* element = nullptr;
        if constexpr (std::is_base_of_v<google::protobuf::MessageLite, Element>) {
            element = google::protobuf::Arena::CreateMessage<Element>(arena);
        } else {
            element = google::protobuf::Arena::Create<Element>(arena);
        }
        field->UnsafeArenaAddAllocated(element);
        return element;
    }
    auto element = std::make_unique<Element>();
    field->AddAllocated(element.get());
    return element.release();
}

namespace eventlog_detail {

// Wire size of a field's tag.
std::uint64_t tagSize(std::uint32_t fieldNumber);
// Tag, length and payload of a length-delimited field.
std::uint64_t lengthDelimitedSize(std::uint32_t fieldNumber, std::uint64_t length);

}  // namespace eventlog_detail

// The EventLog with a running estimate of its serialized size.
//
// The log and its records live on an arena of the batch's own: made on the heap, each record
// and each of its parts was an allocation of its own, freed again one by one when the batch
// ended (callgrind, BM_AgentEventPath/ecs:1 over 400 processes: the event-log writer 17.7 M to
// 14.2 M instructions, the serializer's event-log batches 8.6 M to 6.9 M, the whole path
// 208.2 M to 198.7 M). Nothing of a batch is freed before the batch ends, so records are made
// (newEvent) only where they are then appended.
class SizeTrackedEventLog {
public:
    SizeTrackedEventLog();
    SizeTrackedEventLog(const SizeTrackedEventLog&) = delete;
    SizeTrackedEventLog& operator=(const SizeTrackedEventLog&) = delete;

    // An empty record on the batch's arena, for addEvent.
    pbEvents::Event& newEvent() {
        return *google::protobuf::Arena::CreateMessage<pbEvents::Event>(&arena_);
    }
    // `mark`: the event becomes lastEvent, the record a repeated file read or write may be
    // merged into. A record of newEvent is taken as it is; any other is copied.
    pbEvents::Event* addEvent(pbEvents::Event&& event, bool mark);
    void addString(std::string&& utf8);
    void addPathEntry(std::uint32_t parentId, std::uint32_t stringId);
    void setEventsEvaluatedWith(const EventsEvaluatedWith& versions);
    void setMinPathId(std::int32_t value);
    void setBuildNumber(std::int32_t value);
    void setDatabaseId(const std::string& value);
    void setBundleUuid(std::string&& value);
    void setUseProcessUniqueIdentifier(bool value);

    std::uint64_t exactSize() const { return log_.ByteSizeLong(); }
    void syncSize() { estimatedSize_ = exactSize(); }
    std::uint64_t estimatedSize() const { return estimatedSize_; }
    const pbEvents::EventLog& log() const { return log_; }
    pbEvents::Event* lastEvent() const { return lastEvent_; }
    // Ends a run of merged repeats: a record already written out must not change.
    void clearLastEvent() { lastEvent_ = nullptr; }

private:
    google::protobuf::Arena arena_;
    pbEvents::EventLog& log_;
    std::uint64_t estimatedSize_ = 0;
    pbEvents::Event* lastEvent_ = nullptr;
};

// Module records already in the batch, found by either hash: an entry is reachable under
// its SHA-1 key (its SHA-1, else its SHA-256) and its SHA-256 key (its SHA-256, else its
// SHA-1), each an identifier reduced to that one part. A module first seen with one hash and
// later with both ends as one entry that either hash finds.
template <typename Payload>
class ModuleKeyedTable {
public:
    struct Entry {
        UniqueModuleIdentifier identifier;
        mutable Payload payload;

        UniqueModuleIdentifier sha1Key() const { return reduce(identifier, true); }
        UniqueModuleIdentifier sha256Key() const { return reduce(identifier, false); }
    };

    // The entry found by the identifier's hashes; two entries found one by each merge into
    // the one of the SHA-1, which takes the identifier when it has both parts.
    const Entry* findMerging(const UniqueModuleIdentifier& id) {
        auto& bySha1 = entries_.template get<0>();
        auto& bySha256 = entries_.template get<1>();
        auto b = bySha256.end();
        if (id.sha256().isValid()) {
            b = bySha256.find(reduce(id, false));
        }
        auto a = bySha1.end();
        if (id.sha1().isValid()) {
            a = bySha1.find(reduce(id, true));
        }
        if (a != bySha1.end() && b != bySha256.end() && &*a != &*b) {
            bySha256.erase(b);
            b = bySha256.end();
        }
        const Entry* found = nullptr;
        if (a != bySha1.end()) {
            found = &*a;
        } else if (b != bySha256.end()) {
            found = &*b;
        }
        if (found != nullptr && id.sha1().isValid() && id.sha256().isValid()) {
            auto it = entries_.template project<0>(entries_.template get<0>().iterator_to(*found));
            bySha1.modify(it, [&id](Entry& e) { e.identifier = id; });
        }
        return found;
    }

    std::pair<const Entry*, bool> findOrInsert(const UniqueModuleIdentifier& id,
                                               const Payload& payload) {
        if (const Entry* found = findMerging(id)) {
            return {found, false};
        }
        auto inserted = entries_.insert(Entry{id, payload});
        return {&*inserted.first, inserted.second};
    }

    std::size_t size() const { return entries_.size(); }

private:
    // The identifier reduced to one part: the preferred one when present, else the other.
    static UniqueModuleIdentifier reduce(const UniqueModuleIdentifier& id, bool preferSha1) {
        const bool useSha1 = preferSha1 ? id.sha1().isValid() : !id.sha256().isValid();
        return useSha1 ? UniqueModuleIdentifier(id.sha1(), Sha256Hash())
                       : UniqueModuleIdentifier(Sha1Hash(), id.sha256());
    }

    using Container = boost::multi_index_container<
        Entry,
        boost::multi_index::indexed_by<
            boost::multi_index::hashed_unique<
                boost::multi_index::const_mem_fun<Entry, UniqueModuleIdentifier, &Entry::sha1Key>,
                std::hash<UniqueModuleIdentifier>>,
            boost::multi_index::hashed_unique<
                boost::multi_index::const_mem_fun<Entry, UniqueModuleIdentifier, &Entry::sha256Key>,
                std::hash<UniqueModuleIdentifier>>>>;
    Container entries_;
};

struct PBEStreamWriter::State {
    explicit State(std::string base64XorKey) : base64XorKey(std::move(base64XorKey)) {}

    pbEvents::Event& newRecord() { return eventLog.newEvent(); }
    pbEvents::Event* appendEvent(pbEvents::Event&& event) {
        return eventLog.addEvent(std::move(event), true);
    }

    void writeEventPreamble(const BaseEvent& event);
    // Only the time part of the preamble.
    void writeTimeContext(utils::TimePoint time);
    void writeTimestampRecord(utils::TimePoint time);
    static void setTimestamp(utils::TimePoint time, pbEvents::SetTimestampRecord* record);
    static void setTimestamp(std::int64_t microseconds, pbEvents::SetTimestampRecord* record);
    void writeProcessRecords(const std::shared_ptr<ProcessInfo>& process);
    std::uint32_t internString(std::wstring_view text);
    std::uint32_t internUtf8(std::string_view text);
    std::uint32_t internPath(const Path& path);
    std::optional<std::uint32_t> optionalStringId(const std::optional<std::wstring>& text);
    void fillUserInfo(const UserInfo& user, pbEvents::UserInfoRecord* record);
    static void fillModuleIdentifier(const UniqueModuleIdentifier& id,
                                     pbEvents::UniqueModuleIdentifier* record);
    static void fillIpAddress(const IpEndpoint& endpoint, pbEvents::IpAddress* record);
    void fillUserLogon(const UserLogonActivityEvent& event, pbEvents::UserLogonRecord* record);
    static void setRegistryBinaryValue(pbEvents::RegistryRecord* record, const void* bytes,
                                       std::size_t length);
    void writeAlarmUuidRecord(const AlarmEvent& event);

    static std::int64_t uniqueIdentifier(const ProcessInfo& process) {
        return static_cast<std::int64_t>(process.startKey);
    }

    // The string and path tables are only ever searched and added to, never walked, so
    // hashing them changes no output. Ordered, each string lookup compared some ten texts
    // (callgrind, BM_AgentEventPath/ecs:1 over 400 processes: internPath 8.14 M to 5.22 M
    // instructions over 9,728 paths, the strings among it 5.20 M to 3.02 M; the whole path
    // 216.3 M to 214.8 M).
    struct WideTextHash {
        using is_transparent = void;
        std::size_t operator()(std::wstring_view text) const {
            return boost::hash_range(text.begin(), text.end());
        }
    };
    struct PathEntryHash {
        std::size_t operator()(const std::pair<std::uint32_t, std::uint32_t>& entry) const {
            return boost::hash_value(std::uint64_t{entry.first} << 32 | entry.second);
        }
    };

    SizeTrackedEventLog eventLog;
    boost::unordered_flat_map<std::wstring, std::uint32_t, WideTextHash, std::equal_to<>> stringIds;
    std::uint32_t stringCount = 0;
    boost::unordered_flat_map<std::pair<std::uint32_t, std::uint32_t>, std::uint32_t, PathEntryHash>
        pathIds;
    std::uint32_t nextPathId = 271;
    utils::TimePoint currentTimestamp{};
    std::int64_t currentProcessUniqueIdentifier = -1;
    std::unordered_set<std::shared_ptr<ProcessInfo>, ProcessStartKeyHash, ProcessStartKeyEqual>
        writtenProcesses;
    ModuleKeyedTable<ModuleMetadata> writtenModuleInfo;
    ModuleKeyedTable<cloudutils::CloudData> writtenCloudData;
    std::uint64_t skippedRecords = 0;
    std::string base64XorKey;
    PBEStreamWriter::CommandLineHidden commandLineHidden;

    // What the current output stream has received: its generation, and how many path
    // entries, strings and events of the log it holds.
    std::optional<std::uint64_t> flushedGeneration;
    int flushedPathEntries = 0;
    int flushedStrings = 0;
    int flushedEvents = 0;
    bool evaluatedWithChanged = false;
};

// The visitor that appends the records of one event. Every operation returns true, but
// those of the three classes the log keeps nothing of (ReferencedModuleEvent,
// AttachAlarmsToIncidentEvent, ZombiesDisposedEvent), which return Visitor's false.
class PBEStreamWriter::Writer : public Visitor {
public:
    explicit Writer(State& state) : s_(state) {}

#define NORVS_EVENT_CLASS(Class) bool visit##Class(Class* event) override;
#include "ETWMonitorCommon/events/EventClasses.def"

private:
    State& s_;
};
