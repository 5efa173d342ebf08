#pragma once
// The event-log reader: replays one stored event-log batch (a serialized pbEvents.EventLog)
// as agent events, handing each one to a consumer. Processes defined by the log's process
// records go through the same builder as live processes, so replayed events carry parents,
// start keys and ancestry as live ones do.
//
// A record that lacks what it needs is reported at Error with its type and the log's build
// number and yields nothing; the replay goes on. Only an exception out of a record (a time
// that cannot be represented, exhausted memory) stops a load.
//
// Not thread-safe: one thread uses a parser; the consumer is called on that thread.

#include <array>
#include <cstdint>
#include <filesystem>
#include <istream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "ETWMonitorCommon/Utility/Base64.h"
#include "ETWMonitorCommon/Utility/TimeUtils.h"
#include "ETWMonitorCommon/acquisition/process/ParserBase.h"
#include "ETWMonitorCommon/events/AgentEvents.h"

class BaseEvent;
class IEventsConsumer;
class Path;

namespace pbEvents {
class Event;
class EventLog;
}  // namespace pbEvents

class PBEParser : public ParserBase {
public:
    using Uuid = std::array<std::uint8_t, 16>;

    static constexpr std::uint32_t kRecordTypeCount = 90;
    static constexpr std::uint32_t kNoPid = 0xFFFFFFFF;
    static constexpr std::uint32_t kErrorStringId = 0xFFFFFFFF;
    // A stored repeat count above this is taken as damage: the record is read this many
    // times and the rest is reported.
    static constexpr std::uint32_t kMaxRepeatCount = 100000;
    // The copies beyond the first that all repeat counts of one replay may add together: each
    // count is bounded, but a few bytes per record would still let a small batch replay
    // hundreds of millions of events. The cut is reported once per replay.
    static constexpr std::uint64_t kMaxRepeatedEventsPerReplay = 1000000;

    // `reporting` and `consumer` are borrowed; the consumer may be null when nothing is
    // replayed. `base64XorKey` unscrambles script contents (the writer's key).
    PBEParser(IReporting* reporting, IEventsConsumer* consumer, int maxProcessDepth,
              std::string base64XorKey = std::string(utils::kDefaultBase64XorKey));
    ~PBEParser() override;

    bool load(const std::filesystem::path& path);
    bool load(std::istream& stream);
    bool loadTables(std::istream& stream);
    bool loadTables(const std::filesystem::path& path);
    bool parseEventLog(std::istream& stream);
    void clearLog();

    bool replay(unsigned mask);
    bool replayFirstPass();
    bool replaySecondPass();

    Uuid bundleUuid(std::istream& stream);
    std::string_view databaseId(std::istream& stream);

    void printStatistics() const;

    void setConsumer(IEventsConsumer* consumer) { consumer_ = consumer; }
    void clearEventCount() { eventsPassedOn_ = 0; }
    const std::optional<EventsEvaluatedWith>& eventsEvaluatedWith() const {
        return eventsEvaluatedWith_;
    }

    std::uint64_t eventsPassedOn() const { return eventsPassedOn_; }
    std::uint64_t recordCount(std::uint32_t type) const {
        return type < kRecordTypeCount ? recordCounts_[type] : 0;
    }
    std::uint32_t currentRecordType() const { return currentRecordType_; }
    utils::TimePoint currentTimestamp() const { return currentTimestamp_; }

    // The name of a record type in reports; "Unknown" outside 1 to 89.
    static std::string_view recordTypeName(std::uint32_t type);
    // Which passes replay a record type (bit 0 the first, bit 1 the second); types out of
    // range are second-pass records.
    static std::uint32_t recordPassFlags(std::uint32_t type);

    // Handles one record whose type the caller has set; false stops the replay.
    bool processRecord(const pbEvents::Event& record);

    struct Readers;

private:
    friend struct Readers;

    bool replayRecords(std::optional<unsigned> mask);
    void addString(const std::string& utf8);
    void addPathEntry(bool complete, std::uint32_t parentId, std::uint32_t stringId);

    // Helpers of the record readers.
    template <typename... Args>
    bool reportInvalidRecord(fmt::format_string<Args...> format, Args&&... args);
    bool reportInvalidText(const std::string& message);
    void emitEvent(BaseEvent& event);
    void emitModuleReference(BaseEvent& event);
    std::wstring stringFromId(std::uint32_t id) const;
    std::optional<Path> pathFromId(std::uint32_t id) const;
    std::optional<Path> pathFromIdOrReport(std::uint32_t id);
    std::shared_ptr<ProcessInfo> processForPid(std::uint32_t pid, std::int64_t uniqueIdentifier);
    std::shared_ptr<ProcessInfo> currentProcess() {
        return processForPid(currentPid_, currentProcessUniqueIdentifier_);
    }
    Uuid takeAlarmUuid();

    IEventsConsumer* consumer_;
    std::string base64XorKey_;
    std::vector<std::wstring> strings_;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> pathEntries_;
    utils::TimePoint currentTimestamp_;
    std::int64_t currentSteadyTime_ = 0;
    std::uint32_t currentPid_ = kNoPid;
    std::int64_t currentProcessUniqueIdentifier_ = -1;
    std::uint32_t currentRecordType_ = 0;
    std::array<std::uint64_t, kRecordTypeCount> recordCounts_{};
    std::uint64_t eventLogSize_ = 0;
    std::uint64_t eventsPassedOn_ = 0;
    std::uint64_t repeatsLeft_ = kMaxRepeatedEventsPerReplay;
    std::uint32_t minPathId_ = 64;
    std::uint32_t buildNumber_ = 0;
    std::unique_ptr<pbEvents::EventLog> eventLog_;
    Uuid currentAlarmUuid_{};
    // By start key; an insertion keeps the record already there.
    std::unordered_map<std::uint64_t, std::shared_ptr<ProcessInfo>> processesByUniqueIdentifier_;
    bool useProcessUniqueIdentifier_ = true;
    std::optional<EventsEvaluatedWith> eventsEvaluatedWith_;
    std::uint32_t osFamily_ = 0xFFFFFFFF;
};

template <typename... Args>
bool PBEParser::reportInvalidRecord(fmt::format_string<Args...> format, Args&&... args) {
    return reportInvalidText(fmt::format(format, std::forward<Args>(args)...));
}
