/*
 * Parses a stored protobuf event log, rebuilds its string and path tables, and replays its records
 * as events to a consumer. The message is parsed once and kept in `eventLog_`; `loadTables` then
 * fills the tables that the id lookups index, so it has to run before a replay. A caller either
 * uses `load`, which replays the records in one unfiltered run, or calls `loadTables`,
 * `replayFirstPass` and `replaySecondPass` in that order. During a replay, `currentRecordType_`
 * tells the error reports and `emitModuleReference` which record is being handled. `clearLog` has
 * to come before another log is read into the same parser.
 */
#include "ETWMonitorCommon/eventlog/PBEParser.h"

#include <chrono>
#include <cstdio>
#include <fstream>
#include <stdexcept>

#include "ETWMonitorCommon/Utility/ProtoTimestamp.h"
#include "ETWMonitorCommon/Utility/TextConversion.h"
#include "ETWMonitorCommon/acquisition/process/ProcessUuid.h"
#include "ETWMonitorCommon/events/BaseEvent.h"
#include "ETWMonitorCommon/events/IEventsConsumer.h"
#include "ETWMonitorCommon/events/ProcessEvents.h"
#include "ETWMonitorCommon/events/path/Path.h"
#include "pbEvents/pbEvents.pb.h"

namespace {

// The index is the record's type number, so the order is part of the format: entry 37 is
// "StartProcessRecord". An entry inserted in the middle would shift the names after it and put
// them out of step with the case numbers in `passFlagsOf`.
constexpr std::string_view kRecordTypeNames[PBEParser::kRecordTypeCount] = {
    "Unknown",
    "SetTimestampRecord",
    "SetPidRecord",
    "DefineProcessRecord",
    "MetadataRecord",
    "StartProcessRecord_Deprecated_1",
    "TerminateProcessRecord",
    "LocalThreadRecord",
    "RemoteThreadRecord",
    "TcpV4Record",
    "TcpV6Record",
    "OutboundTrafficRecord",
    "RegistryRecord",
    "FileIoCreateRecord",
    "FileIoInfoRecord",
    "FileIoReadWriteRecord",
    "MonitorRecord",
    "AutorunRecord",
    "NimbraRecord",
    "MachineDataRecord",
    "MalwareFoundOnDiskRecord_Deprecated",
    "MalwareFoundInMemoryRecord_Deprecated",
    "ExploitDetectedAlarmRecord_Deprecated",
    "HttpV4Record",
    "HttpV6Record",
    "DllLoadRecord",
    "OriginUrlRecord",
    "ModuleDropRecord",
    "FirewallDetectionAlarmRecord",
    "AlarmUuidRecord",
    "MalwareFoundByHttpScannerAlarmRecord_Deprecated",
    "BlockedAddressAlarmRecord",
    "FileRenameRecord",
    "ExploitDetectedAlarmRecord",
    "CryptoBlockerDetectionAlarmRecord",
    "StartProcessRecord_Deprecated_2",
    "StartProcessRecord_Deprecated_3",
    "StartProcessRecord",
    "DnsRecord",
    "AncestorProcessRecord",
    "UserLogonRecord",
    "UserManagementRecord",
    "UserInGroupManagementRecord",
    "MalwareAlarmRecord",
    "AmsiTriggerRecord",
    "WmiPersistenceRecord_Deprecated",
    "WmiExecutionRecord_Deprecated",
    "OpenProcessRecord",
    "WmiExecutionRecord",
    "WmiPersistenceRecord",
    "ScriptExecutedRecord",
    "IsolationByRuleRecord",
    "WmiQueryRecord",
    "MarkAsCompromisedRecord",
    "ProcessInjectionRecord",
    "TcpIpProtocolIdentifiedV4Record",
    "TcpIpProtocolIdentifiedV6Record",
    "BlockProcessExecutableRecord",
    "DropEventRecord",
    "RuleHitCountRecord",
    "KillProcessRecord",
    "StoreEventRecord",
    "LoadDriverRecord",
    "RuleActivatedAlarmRecord",
    "ShutdownRecord",
    "HideCommandLineRecord",
    "RebootRecord",
    "FileAttributeRecord",
    "SubmitToSandvexRecord",
    "SystemApiCallRecord",
    "LogOutRecord",
    "ReportIncidentRecord",
    "BlockModuleRecord",
    "BehavioralEventRecord",
    "RuleMarkedSuspiciousModuleRecord",
    "BlockProcessSuspiciousModulesEventRecord",
    "ExclusionFalseNegativeEventRecord",
    "DiagnosticRecord",
    "MarkAsResolvedRecord",
    "RuleMatchedSequenceStepRecord",
    "ActionTakenRecord",
    "RuleMatchedThresholdRecord",
    "WinServicesActivityRecord",
    "WinScheduledTaskRecord",
    "WinVirtualDiskMountedRecord",
    "BitsJobAddFileRecord",
    "RiskScoreIncreasedRecord",
    "VolumeShadowCopyDeleteRecord",
    "UserRemoteLogonRecord",
    "USBMountRecord"};

// Pass 1 replays the records the whole log's module and machine knowledge comes from, and
// the process context they need; pass 2 everything else.
constexpr std::uint32_t passFlagsOf(std::uint32_t type) {
    // The result is a bit set: 1 stands for the first pass, 2 for the second, 3 for both. Type 3
    // gives 3, so process definitions are replayed in each pass, while type 19 gives 1 and is
    // skipped by the second.
    switch (type) {
        case 4:
        case 18:
        case 19:
            return 1;
        case 1:
        case 2:
        case 3:
        case 5:
        case 6:
        case 9:
        case 10:
        case 15:
        case 25:
        case 27:
        case 35:
        case 36:
        case 37:
        case 39:
        case 53:
        case 62:
            return 3;
        default:
            // A type without a case lands in the second pass, so a new record type that the first
            // pass needs has to be listed above.
            return 2;
    }
}

// The path text limit, the terminating NUL included.
constexpr std::size_t kPathBufferLength = 591;

// Opens a stored batch for `read`; a file that cannot be opened is reported and read as a
// failed load.
template <typename Read>
bool withOpenedEventLog(IReporting* reporting, const std::filesystem::path& path, Read read) {
    // Binary mode matters because the content is serialized protobuf, which newline translation
    // would corrupt.
    std::ifstream stream(path, std::ios::binary);
    if (!stream) {
        logFormatted(reporting, ReportingLevelError, "cannot open \"{}\"", path.string());
        return false;
    }
    // The stream lives only for this call, so `read` must finish with it before returning; its
    // result becomes the result of the whole call.
    return read(stream);
}

}  // namespace

// ---- Construction and loading -----------------------------------------------------------

PBEParser::PBEParser(IReporting* reporting, IEventsConsumer* consumer, int maxProcessDepth,
                     std::string base64XorKey)
    : ParserBase(reporting, static_cast<std::uint32_t>(maxProcessDepth), true, nullptr, true),
      consumer_(consumer),
      base64XorKey_(std::move(base64XorKey)),
      currentTimestamp_(utils::systemNow()) {}

// Defined where the full protobuf header is included, since destroying the message held by
// `eventLog_` needs its complete type.
PBEParser::~PBEParser() = default;

// Type 0 and numbers at or past the end of the table both give "Unknown", so a type taken straight
// from a record can be passed in.
std::string_view PBEParser::recordTypeName(std::uint32_t type) {
    return type >= 1 && type < kRecordTypeCount ? kRecordTypeNames[type] : "Unknown";
}

std::uint32_t PBEParser::recordPassFlags(std::uint32_t type) {
    // A crafted record may carry the type just past the table (the schema's end marker) or
    // none the table knows.
    return type < kRecordTypeCount ? passFlagsOf(type) : 2;
}

bool PBEParser::load(const std::filesystem::path& path) {
    return withOpenedEventLog(reporting(), path,
                              [this](std::istream& stream) { return load(stream); });
}

bool PBEParser::load(std::istream& stream) {
    const auto started = std::chrono::steady_clock::now();
    // The tables come first because records refer to strings and paths by id. No mask is passed,
    // so records of both passes are handled once each, in log order.
    if (!loadTables(stream) || !replayRecords(std::nullopt)) {
        return false;
    }
    const auto taken = std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::steady_clock::now() - started)
                           .count();
    // The time is split into whole seconds and the remaining milliseconds: 2345 ms is logged as
    // "2s345ms".
    logFormatted(reporting(), ReportingLevelDebug, "PBEParser: load {} events ({}s{}ms)",
                 eventsPassedOn_, taken / 1000, taken % 1000);
    return true;
}

bool PBEParser::loadTables(const std::filesystem::path& path) {
    return withOpenedEventLog(reporting(), path,
                              [this](std::istream& stream) { return loadTables(stream); });
}

bool PBEParser::parseEventLog(std::istream& stream) {
    // A message already held is reused and the stream is left unread. This lets `bundleUuid` or
    // `databaseId` look at a log first and `loadTables` continue from the same message.
    if (eventLog_) {
        return true;
    }
    auto log = std::make_unique<pbEvents::EventLog>();
    if (!log->ParseFromIstream(&stream)) {
        reportInvalidRecord("Failed to parse pb messages");
        return false;
    }
    // Stored only after a successful parse, so a failure leaves `eventLog_` empty and a later call
    // can try another stream.
    eventLog_ = std::move(log);
    return true;
}

bool PBEParser::loadTables(std::istream& stream) {
    if (!parseEventLog(stream)) {
        return false;
    }
    const pbEvents::EventLog& log = *eventLog_;
    strings_.reserve(strings_.size() + static_cast<std::size_t>(log.strings_size()));
    for (const std::string& text : log.strings()) {
        addString(text);
    }
    // Must be known before the path entries are added, since `addPathEntry` checks parent ids
    // against it. A log without the field keeps the present value, which is 64 after `clearLog`.
    if (log.has_minpathid()) {
        minPathId_ = static_cast<std::uint32_t>(log.minpathid());
    }
    if (log.has_buildnumber()) {
        buildNumber_ = static_cast<std::uint32_t>(log.buildnumber());
    }
    // The strings have to be in place by now, because each entry's string id is checked against
    // the size of `strings_`.
    pathEntries_.reserve(pathEntries_.size() + static_cast<std::size_t>(log.pathentries_size()));
    for (const pbEvents::PathEntry& entry : log.pathentries()) {
        addPathEntry(entry.has_parentid() && entry.has_stringid(), entry.parentid(),
                     entry.stringid());
    }
    if (log.has_eventsevaluatedwith()) {
        const auto& versions = log.eventsevaluatedwith();
        eventsEvaluatedWith_ =
            EventsEvaluatedWith{versions.rulesversion(), versions.exclusionsversion(),
                                versions.safeflagsversion(), versions.modulestagsversion()};
    }
    // Unlike the two optional numbers above, a missing field resets this to false, and processes
    // are then looked up by pid.
    useProcessUniqueIdentifier_ =
        log.has_useprocessuniqueidentifier() && log.useprocessuniqueidentifier();
    eventLogSize_ = log.ByteSizeLong();
    return true;
}

void PBEParser::addString(const std::string& utf8) {
    std::wstring text;
    // Invalid UTF-8 must not shift the ids of the strings after it: the entry is kept,
    // empty, and reported.
    try {
        text = utils::utf8ToWide(utf8);
    } catch (const std::ios_base::failure&) {
        text.clear();
    }
    // Trailing NULs are cut from the text; those in the middle stay.
    while (!text.empty() && text.back() == L'\0') {
        text.pop_back();
    }
    // An entry that was empty to begin with, or held just NULs, is reported in the same way as one
    // that failed to convert.
    if (text.empty()) {
        reportInvalidRecord("failed to convert string from utf8");
    }
    strings_.push_back(std::move(text));
}

void PBEParser::addPathEntry(bool complete, std::uint32_t parentId, std::uint32_t stringId) {
    if (!complete) {
        reportInvalidRecord("invalid PathEntry");
        return;
    }
    // A parent is either a root id below `minPathId_` or an entry already added. With `minPathId_`
    // 64 and three entries stored, the parent may be 64 to 66 or anything below 64. The sum is
    // made in 64 bits so that a large `minPathId_` cannot wrap it round.
    if (parentId >= minPathId_ &&
        static_cast<std::uint64_t>(parentId) >= minPathId_ + std::uint64_t{pathEntries_.size()}) {
        reportInvalidRecord("an invalid path parent id was found");
        return;
    }
    if (stringId == 0) {
        reportInvalidRecord("an unknown string id was found");
        return;
    }
    // String ids start at 1, so an id equal to the table size is still valid. `kErrorStringId` is
    // accepted beyond the table as well, because `stringFromId` turns it into a placeholder text.
    if (stringId > strings_.size()) {
        if (stringId != kErrorStringId) {
            reportInvalidRecord("an unknown string id was found");
            return;
        }
        logFormatted(reporting(), ReportingLevelInfo, "an unknown string id was found");
    }
    pathEntries_.emplace_back(parentId, stringId);
}

// Drops the message and its tables; views obtained from `databaseId` are invalid afterwards.
// Process state and event counts are not touched here.
void PBEParser::clearLog() {
    eventLog_.reset();
    strings_.clear();
    pathEntries_.clear();
    minPathId_ = 64;
    eventLogSize_ = 0;
}

// ---- Replay -----------------------------------------------------------------------------

bool PBEParser::replayRecords(std::optional<unsigned> mask) {
    if (!eventLog_) {
        return false;
    }
    // Refilled at the start of each run, so the two passes do not share one allowance.
    repeatsLeft_ = kMaxRepeatedEventsPerReplay;
    for (const pbEvents::Event& record : eventLog_->events()) {
        // Set before the record is processed, because `reportInvalidText` and
        // `emitModuleReference` read it.
        currentRecordType_ = static_cast<std::uint32_t>(record.eventType_case());
        if (mask && (recordPassFlags(currentRecordType_) & *mask) == 0) {
            continue;
        }
        // The first record that fails ends the run; `currentRecordType_` then still holds its
        // type, whereas a completed run resets it to 0.
        if (!processRecord(record)) {
            return false;
        }
    }
    currentRecordType_ = 0;
    return true;
}

bool PBEParser::replay(unsigned mask) {
    return replayRecords(mask);
}

bool PBEParser::replayFirstPass() {
    const bool result = replayRecords(1u);
    // The process records with flag 3 are replayed again in the second pass, so the processes and
    // the current pid built up here are discarded, even when the replay failed. The event count is
    // reset too and so covers the second pass alone.
    clearProcesses();
    eventsPassedOn_ = 0;
    processesByUniqueIdentifier_.clear();
    currentPid_ = kNoPid;
    currentProcessUniqueIdentifier_ = -1;
    return result;
}

bool PBEParser::replaySecondPass() {
    eventsPassedOn_ = 0;
    return replayRecords(2u);
}

// ---- Header queries and statistics --------------------------------------------------------

PBEParser::Uuid PBEParser::bundleUuid(std::istream& stream) {
    Uuid uuid{};
    // An unparsable log, a missing field or a value of the wrong length gives an all-zero uuid;
    // the length check also keeps the copy inside the fixed-size array.
    if (parseEventLog(stream) && eventLog_->has_bundleuuid() &&
        eventLog_->bundleuuid().size() == uuid.size()) {
        std::copy(eventLog_->bundleuuid().begin(), eventLog_->bundleuuid().end(), uuid.begin());
    }
    return uuid;
}

std::string_view PBEParser::databaseId(std::istream& stream) {
    if (!parseEventLog(stream) || !eventLog_->has_databaseid()) {
        return {};
    }
    // The view points into the message held by `eventLog_`, so it must not outlive that message.
    return eventLog_->databaseid();
}

void PBEParser::printStatistics() const {
    for (std::uint32_t type = 1; type < kRecordTypeCount; ++type) {
        const std::string_view name = recordTypeName(type);
        std::printf("%-20.*s\t%6zd\n", static_cast<int>(name.size()), name.data(),
                    static_cast<std::size_t>(recordCounts_[type]));
    }
    std::printf("\n");
    std::size_t characters = 0;
    for (const auto& text : strings_) {
        characters += text.size();
    }
    // A size of 0, as before any log is loaded, would otherwise be a division by zero.
    const int share = eventLogSize_ == 0
                          ? 0
                          : static_cast<int>(static_cast<float>(characters) * 100.0f /
                                             static_cast<float>(eventLogSize_));
    std::printf("Strings length\t%zd bytes\t%d%%\n", characters, share);
    std::printf("\n");
    std::printf("Events\t%zd \n", static_cast<std::size_t>(eventsPassedOn_));
    std::printf("Size in bytes\t%zd \n", static_cast<std::size_t>(eventLogSize_));
    std::printf("\n");
}

// ---- Helpers of the readers ---------------------------------------------------------------

bool PBEParser::reportInvalidText(const std::string& message) {
    // The result is false on each call, so a caller can report and fail in a single return
    // statement.
    logFormatted(reporting(), ReportingLevelError, "{}, event type {}({}), build number ({}).",
                 message, recordTypeName(currentRecordType_), currentRecordType_, buildNumber_);
    return false;
}

void PBEParser::emitEvent(BaseEvent& event) {
    // Counted even without a consumer, so the statistics also work for a parser that passes
    // nothing on.
    ++eventsPassedOn_;
    if (consumer_ != nullptr) {
        consumer_->consume(&event);
    }
}

void PBEParser::emitModuleReference(BaseEvent& event) {
    // Forwards the event only for record types that the first pass replays too, and leaves
    // `eventsPassedOn_` unchanged.
    if (recordPassFlags(currentRecordType_) != 2 && consumer_ != nullptr) {
        consumer_->consume(&event);
    }
}

std::wstring PBEParser::stringFromId(std::uint32_t id) const {
    // Tested before the range check, which would otherwise turn an error id beyond the table into
    // an empty text.
    if (id == kErrorStringId) {
        return L"#ERR";
    }
    if (id == 0 || id > strings_.size()) {
        return {};
    }
    return strings_[id - 1];
}

std::optional<Path> PBEParser::pathFromId(std::uint32_t id) const {
    if (id == 0xFFFFFFFF) {
        return std::nullopt;
    }
    // Ids below `minPathId_` are roots: they have no entry and give a path with empty text.
    if (id < minPathId_) {
        return Path(id, std::wstring());
    }
    if (static_cast<std::uint64_t>(id) >= minPathId_ + std::uint64_t{pathEntries_.size()}) {
        return std::nullopt;
    }
    // Entries refer only to earlier ones, so the chain from the id to its root is walked
    // backwards and the texts joined from the root on.
    std::vector<std::uint32_t> chain;
    std::uint32_t current = id;
    while (current >= minPathId_) {
        chain.push_back(current);
        const std::uint32_t parent = pathEntries_[current - minPathId_].first;
        // Each step must go to a smaller id, which guarantees that the walk ends and that the
        // index stays inside the table.
        if (parent >= current && parent >= minPathId_) {
            return std::nullopt;
        }
        current = parent;
    }
    const std::uint32_t root = current;
    std::wstring text;
    // Suppose `minPathId_` is 64, entry 64 has parent 5 and string 1, and entry 65 has parent 64
    // and string 2. Id 65 then gives the chain 65, 64 and root 5, and the text is string 1
    // followed by string 2. No separator is added, so it has to be part of the strings.
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
        const std::uint32_t stringId = pathEntries_[*it - minPathId_].second;
        if (stringId == 0 || (stringId > strings_.size() && stringId != kErrorStringId)) {
            return std::nullopt;
        }
        const std::wstring component = stringFromId(stringId);
        // The 1 is for the terminating NUL, so 590 characters still fit and 591 do not. A path
        // that is too long is refused, not cut short.
        if (text.size() + component.size() + 1 > kPathBufferLength) {
            return std::nullopt;
        }
        text += component;
    }
    return Path(root, std::move(text));
}

std::optional<Path> PBEParser::pathFromIdOrReport(std::uint32_t id) {
    auto path = pathFromId(id);
    if (!path) {
        reportInvalidRecord("an unknown path id was found");
    }
    return path;
}

std::shared_ptr<ProcessInfo> PBEParser::processForPid(std::uint32_t pid,
                                                      std::int64_t uniqueIdentifier) {
    std::shared_ptr<ProcessInfo> process;
    // The log decides which key counts. With unique identifiers in use, the pid serves only the
    // report below and there is no fallback to it; an identifier of -1 means none was given and
    // finds nothing.
    if (useProcessUniqueIdentifier_) {
        if (uniqueIdentifier != -1) {
            const auto found =
                processesByUniqueIdentifier_.find(static_cast<std::uint64_t>(uniqueIdentifier));
            if (found != processesByUniqueIdentifier_.end()) {
                process = found->second;
            }
        }
    } else {
        process = findProcess(pid, currentSteadyTime_);
    }
    // A process whose start time is still unknown gets the current record time. The object is
    // shared, so its other holders see the change.
    if (process && process->startTime == 0) {
        process->startTime = currentTimestamp_.time_since_epoch().count();
    }
    // `kNoPid` stands for no process, so finding nothing for it is not reported.
    if (!process && pid != kNoPid) {
        reportInvalidRecord("an invalid pid ({}) was found.", pid);
    }
    return process;
}

PBEParser::Uuid PBEParser::takeAlarmUuid() {
    // Reading also resets the stored uuid to zeros, so one uuid goes to a single taker and is not
    // carried over to a later alarm.
    return std::exchange(currentAlarmUuid_, Uuid{});
}
