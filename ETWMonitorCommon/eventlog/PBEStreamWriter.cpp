#include "ETWMonitorCommon/eventlog/PBEStreamWriter.h"

#include <cerrno>
#include <new>
#include <sstream>

#include <google/protobuf/io/coded_stream.h>

#include "ETWMonitorCommon/Utility/BuildInfo.h"
#include "ETWMonitorCommon/Utility/ProtoTimestamp.h"
#include "ETWMonitorCommon/Utility/TextConversion.h"
#include "ETWMonitorCommon/Utility/Uuid.h"
#include "ETWMonitorCommon/eventlog/PBEWriterState.h"
#include "ETWMonitorCommon/events/AgentEvents.h"
#include "ETWMonitorCommon/events/AlarmEvents.h"
#include "ETWMonitorCommon/events/BaseEvent.h"
#include "ETWMonitorCommon/events/IpEndpoint.h"
#include "ETWMonitorCommon/events/UserActivityEvents.h"
#include "ETWMonitorCommon/events/path/Path.h"

using google::protobuf::io::CodedOutputStream;

namespace eventlog_detail {

std::uint64_t tagSize(std::uint32_t fieldNumber) {
    return CodedOutputStream::VarintSize32(fieldNumber << 3);
}

std::uint64_t lengthDelimitedSize(std::uint32_t fieldNumber, std::uint64_t length) {
    return tagSize(fieldNumber) + CodedOutputStream::VarintSize64(length) + length;
}

}  // namespace eventlog_detail

namespace {

using eventlog_detail::lengthDelimitedSize;
using eventlog_detail::tagSize;

// EventLog's field numbers.
constexpr std::uint32_t kPathEntriesField = 1;
constexpr std::uint32_t kStringsField = 2;
constexpr std::uint32_t kEventsField = 3;
constexpr std::uint32_t kMinPathIdField = 4;
constexpr std::uint32_t kBuildNumberField = 5;
constexpr std::uint32_t kEvaluatedWithField = 6;
constexpr std::uint32_t kDatabaseIdField = 7;
constexpr std::uint32_t kUseUniqueIdField = 8;
constexpr std::uint32_t kBundleUuidField = 9;

std::uint64_t int32FieldSize(std::uint32_t field, std::int32_t value) {
    return tagSize(field) + CodedOutputStream::VarintSize32SignExtended(value);
}

}  // namespace

// ---- SizeTrackedEventLog ----------------------------------------------------------------

SizeTrackedEventLog::SizeTrackedEventLog()
    : log_(*google::protobuf::Arena::CreateMessage<pbEvents::EventLog>(&arena_)) {}

pbEvents::Event* SizeTrackedEventLog::addEvent(pbEvents::Event&& event, bool mark) {
    const std::uint64_t size = event.ByteSizeLong();
    pbEvents::Event* added = &event;
    if (event.GetArena() != &arena_) {
        added = &newEvent();
        added->CopyFrom(event);
    }
    // The field's room grows before it takes the record: a failed allocation leaves the
    // record out, not half in.
    log_.mutable_events()->UnsafeArenaAddAllocated(added);
    estimatedSize_ += lengthDelimitedSize(kEventsField, size);
    if (mark) {
        lastEvent_ = added;
    }
    return added;
}

void SizeTrackedEventLog::addString(std::string&& utf8) {
    const std::uint64_t size = utf8.size();
    log_.mutable_strings()->UnsafeArenaAddAllocated(
        google::protobuf::Arena::Create<std::string>(&arena_, std::move(utf8)));
    estimatedSize_ += lengthDelimitedSize(kStringsField, size);
}

void SizeTrackedEventLog::addPathEntry(std::uint32_t parentId, std::uint32_t stringId) {
    auto* entry = google::protobuf::Arena::CreateMessage<pbEvents::PathEntry>(&arena_);
    entry->set_parentid(parentId);
    entry->set_stringid(stringId);
    const std::uint64_t size = entry->ByteSizeLong();
    log_.mutable_pathentries()->UnsafeArenaAddAllocated(entry);
    estimatedSize_ += lengthDelimitedSize(kPathEntriesField, size);
}

void SizeTrackedEventLog::setEventsEvaluatedWith(const EventsEvaluatedWith& versions) {
    // Built apart and handed over whole: a failed allocation must not leave the log marked
    // as holding a message it lacks.
    auto message = std::make_unique<pbEvents::EventsEvaluatedWith>();
    message->set_rulesversion(versions.rulesVersion);
    message->set_exclusionsversion(versions.exclusionsVersion);
    message->set_safeflagsversion(versions.safeFlagsVersion);
    message->set_modulestagsversion(versions.modulesTagsVersion);
    if (log_.has_eventsevaluatedwith()) {
        estimatedSize_ -=
            lengthDelimitedSize(kEvaluatedWithField, log_.eventsevaluatedwith().ByteSizeLong());
    }
    const std::uint64_t size = message->ByteSizeLong();
    log_.set_allocated_eventsevaluatedwith(message.release());
    estimatedSize_ += lengthDelimitedSize(kEvaluatedWithField, size);
}

void SizeTrackedEventLog::setMinPathId(std::int32_t value) {
    if (log_.has_minpathid()) {
        estimatedSize_ -= int32FieldSize(kMinPathIdField, log_.minpathid());
    }
    log_.set_minpathid(value);
    estimatedSize_ += int32FieldSize(kMinPathIdField, value);
}

void SizeTrackedEventLog::setBuildNumber(std::int32_t value) {
    if (log_.has_buildnumber()) {
        estimatedSize_ -= int32FieldSize(kBuildNumberField, log_.buildnumber());
    }
    log_.set_buildnumber(value);
    estimatedSize_ += int32FieldSize(kBuildNumberField, value);
}

void SizeTrackedEventLog::setDatabaseId(const std::string& value) {
    if (log_.has_databaseid()) {
        estimatedSize_ -= lengthDelimitedSize(kDatabaseIdField, log_.databaseid().size());
    }
    log_.set_databaseid(value);
    estimatedSize_ += lengthDelimitedSize(kDatabaseIdField, value.size());
}

void SizeTrackedEventLog::setBundleUuid(std::string&& value) {
    if (log_.has_bundleuuid()) {
        estimatedSize_ -= lengthDelimitedSize(kBundleUuidField, log_.bundleuuid().size());
    }
    const std::uint64_t size = value.size();
    log_.set_bundleuuid(std::move(value));
    estimatedSize_ += lengthDelimitedSize(kBundleUuidField, size);
}

void SizeTrackedEventLog::setUseProcessUniqueIdentifier(bool value) {
    if (log_.has_useprocessuniqueidentifier()) {
        estimatedSize_ -= tagSize(kUseUniqueIdField) + 1;
    }
    log_.set_useprocessuniqueidentifier(value);
    estimatedSize_ += tagSize(kUseUniqueIdField) + 1;
}

// ---- The operations records are built with ----------------------------------------------

void PBEStreamWriter::State::writeEventPreamble(const BaseEvent& event) {
    writeTimeContext(event.timestamp);
    writeProcessRecords(event.process);
    const std::int64_t uid = event.process ? uniqueIdentifier(*event.process) : -1;
    if (uid != currentProcessUniqueIdentifier) {
        pbEvents::Event& record = newRecord();
        auto* processId = record.mutable_processid();
        processId->set_pid(event.process ? event.process->pid : 0xFFFFFFFFu);
        processId->set_processuniqueidentifier(uid);
        appendEvent(std::move(record));
        currentProcessUniqueIdentifier = uid;
    }
}

void PBEStreamWriter::State::writeTimeContext(utils::TimePoint time) {
    if (time != currentTimestamp) {
        writeTimestampRecord(time);
    }
}

void PBEStreamWriter::State::writeTimestampRecord(utils::TimePoint time) {
    pbEvents::Event& record = newRecord();
    setTimestamp(time, record.mutable_timestamp());
    appendEvent(std::move(record));
    currentTimestamp = time;
}

void PBEStreamWriter::State::setTimestamp(utils::TimePoint time,
                                          pbEvents::SetTimestampRecord* record) {
    *record->mutable_timestamp() = utils::toProtoTimestamp(time);
}

void PBEStreamWriter::State::setTimestamp(std::int64_t microseconds,
                                          pbEvents::SetTimestampRecord* record) {
    setTimestamp(utils::toTimePoint(microseconds), record);
}

void PBEStreamWriter::State::writeProcessRecords(const std::shared_ptr<ProcessInfo>& process) {
    if (!process) {
        return;
    }
    // Ancestors first, so that a reader meets every parent before its children. The chain
    // is bounded: setParent refuses cycles and overlong hierarchies.
    writeProcessRecords(process->parent());
    if (writtenProcesses.contains(process)) {
        return;
    }
    pbEvents::Event& event = newRecord();
    auto* record = event.mutable_process();
    record->set_pid(process->pid);
    record->set_pathid(internPath(process->imagePath));
    record->set_currentdirpathid(internPath(process->currentDirPath));
    std::uint32_t flags = 0;
    if (process->systemProcess) {
        flags |= pbEvents::ProcessRecord::System;
    }
    if (process->fakeHash) {
        flags |= pbEvents::ProcessRecord::Fake_Hash;
    }
    if (process->performanceExcluded) {
        flags |= pbEvents::ProcessRecord::Performance_Excluded;
    }
    if (flags != 0) {
        record->set_flags(flags);
    }
    if (process->integrityLevel) {
        record->set_integritylevel(static_cast<std::uint32_t>(*process->integrityLevel));
    }
    record->set_processuniqueidentifier(uniqueIdentifier(*process));
    if (process->uuid) {
        record->set_uuid(process->uuid->begin(), process->uuid->size());
    }
    fillUserInfo(process->owner, record->mutable_userinfo());
    fillModuleIdentifier(process->umid, record->mutable_umid());
    if (!process->commandLineText().empty() &&
        !(commandLineHidden && commandLineHidden(*process))) {
        record->set_cmdlineid(internString(process->commandLineText()));
    }
    if (const auto& parent = process->parent()) {
        record->set_parentid(parent->pid);
        fillModuleIdentifier(parent->umid, record->mutable_parentumid());
        setTimestamp(parent->startTime, record->mutable_parentstarttime());
        record->set_parentprocessuniqueidentifier(uniqueIdentifier(*parent));
    }
    setTimestamp(process->startTime, record->mutable_startedat());
    if (process->stop) {
        setTimestamp(process->stop->stoppedAt, record->mutable_stoppedat());
        record->set_realstop(process->stop->realStop);
    }
    if (process->compromiseState() != 0) {
        record->set_flags(record->flags() | pbEvents::ProcessRecord::Compromised);
    }
    record->set_lnkpathid(internPath(process->lnkPath));
    for (const auto& module : process->suspiciousModules()) {
        fillModuleIdentifier(module, addElement(record->mutable_suspiciousmodulesumids()));
    }
    appendEvent(std::move(event));
    // Only once its record is in the log: a failure above must not leave the process
    // counted as written without a record.
    writtenProcesses.insert(process);
}

std::uint32_t PBEStreamWriter::State::internString(std::wstring_view text) {
    while (!text.empty() && text.back() == L'\0') {
        text.remove_suffix(1);
    }
    if (text.empty()) {
        return 0;
    }
    if (const auto found = stringIds.find(text); found != stringIds.end()) {
        return found->second;
    }
    std::wstring key(text);
    eventLog.addString(utils::wideToUtf8(text));
    stringCount = static_cast<std::uint32_t>(eventLog.log().strings_size());
    stringIds.emplace(std::move(key), stringCount);
    return stringCount;
}

std::uint32_t PBEStreamWriter::State::internUtf8(std::string_view text) {
    return internString(utils::utf8ToWide(text));
}

std::uint32_t PBEStreamWriter::State::internPath(const Path& path) {
    if (pathIds.empty() && !eventLog.log().has_minpathid()) {
        eventLog.setMinPathId(static_cast<std::int32_t>(nextPathId));
    }
    std::uint32_t parent = path.knownPathId();
    for (const std::wstring_view component : path.componentRange()) {
        const std::uint32_t stringId = internString(component);
        const auto key = std::make_pair(parent, stringId);
        if (const auto found = pathIds.find(key); found != pathIds.end()) {
            parent = found->second;
            continue;
        }
        eventLog.addPathEntry(parent, stringId);
        pathIds.emplace(key, nextPathId);
        parent = nextPathId++;
    }
    return parent;
}

std::optional<std::uint32_t> PBEStreamWriter::State::optionalStringId(
    const std::optional<std::wstring>& text) {
    if (!text) {
        return std::nullopt;
    }
    return internString(*text);
}

void PBEStreamWriter::State::fillUserInfo(const UserInfo& user, pbEvents::UserInfoRecord* record) {
    record->set_usersidid(internString(user.sid));
    record->set_sidnameuse(user.sidNameUse);
    if (!user.userName.empty()) {
        record->set_usernameid(internString(user.userName));
        record->set_userprincipalnameid(internString(user.userPrincipalName));
    }
}

void PBEStreamWriter::State::fillModuleIdentifier(const UniqueModuleIdentifier& id,
                                                  pbEvents::UniqueModuleIdentifier* record) {
    if (id.sha1().isValid()) {
        record->set_sha1(id.sha1().buffer().data(), id.sha1().buffer().size());
    }
    if (id.sha256().isValid()) {
        record->set_sha256(id.sha256().buffer().data(), id.sha256().buffer().size());
    }
}

void PBEStreamWriter::State::fillIpAddress(const IpEndpoint& endpoint,
                                           pbEvents::IpAddress* record) {
    if (const auto* v4 = boost::get<in_addr>(&endpoint.address)) {
        record->set_addressv4(&v4->s_addr, sizeof v4->s_addr);
    } else if (const auto* v6 = boost::get<in6_addr>(&endpoint.address)) {
        record->set_addressv6(v6->s6_addr, sizeof v6->s6_addr);
    }
    record->set_port(endpoint.port);
}

void PBEStreamWriter::State::fillUserLogon(const UserLogonActivityEvent& event,
                                           pbEvents::UserLogonRecord* record) {
    fillUserInfo(event.targetUser, record->mutable_targetuser());
    if (!event.doneByUser.sid.empty() && !event.doneByUser.userName.empty()) {
        fillUserInfo(event.doneByUser, record->mutable_donebyuser());
    }
    record->set_type(event.type);
    record->set_logontype(event.logonType);
    record->set_authpackagenameid(internString(event.authPackageName));
    record->set_logonprocessnameid(internString(event.logonProcessName));
    record->set_elevatedtoken(event.elevatedToken);
}

void PBEStreamWriter::State::setRegistryBinaryValue(pbEvents::RegistryRecord* record,
                                                    const void* bytes, std::size_t length) {
    record->set_binaryvalue(bytes, length);
}

void PBEStreamWriter::State::writeAlarmUuidRecord(const AlarmEvent& event) {
    pbEvents::Event& record = newRecord();
    record.mutable_alarmuuid()->set_alarmuuid(event.alarmUuid.begin(), event.alarmUuid.size());
    appendEvent(std::move(record));
}

// ---- PBEStreamWriter --------------------------------------------------------------------

PBEStreamWriter::PBEStreamWriter(IReporting* reporting, std::string databaseId,
                                 std::string base64XorKey)
    : reporting_(reporting),
      databaseId_(std::move(databaseId)),
      state_(std::make_unique<State>(std::move(base64XorKey))) {}

PBEStreamWriter::~PBEStreamWriter() = default;

bool PBEStreamWriter::consume(BaseEvent* event) {
    try {
        Writer writer(*state_);
        return event->accept(writer);
    } catch (const std::bad_alloc& e) {
        logFormatted(reporting_, e, ReportingLevelError, "out of memory");
        return false;
    }
}

void PBEStreamWriter::flush() {
    if (output == nullptr) {
        return;
    }
    State& s = *state_;
    const pbEvents::EventLog& log = s.eventLog.log();
    const bool sameStream = s.flushedGeneration == outputGeneration();
    if (sameStream && !s.evaluatedWithChanged && s.flushedPathEntries == log.pathentries_size() &&
        s.flushedStrings == log.strings_size() && s.flushedEvents == log.events_size()) {
        // The stream holds the whole batch already; writing it again would make a reader
        // merge two copies and replay every record twice.
        return;
    }
    s.eventLog.setBuildNumber(build_info::versionBuild());
    s.eventLog.setDatabaseId(databaseId_);
    s.eventLog.setUseProcessUniqueIdentifier(true);
    const boost::uuids::uuid bundle = utils::generateUuid();
    s.eventLog.setBundleUuid(std::string(bundle.begin(), bundle.end()));

    bool written = false;
    errno = 0;
    if (!sameStream) {
        written = log.SerializeToOstream(output);
    } else {
        // Only what the stream lacks: repeated fields of concatenated messages are joined
        // and later scalars win, so the stream still reads as one complete batch.
        pbEvents::EventLog rest;
        if (log.has_minpathid()) {
            rest.set_minpathid(log.minpathid());
        }
        rest.set_buildnumber(log.buildnumber());
        if (log.has_eventsevaluatedwith()) {
            *rest.mutable_eventsevaluatedwith() = log.eventsevaluatedwith();
        }
        rest.set_databaseid(log.databaseid());
        rest.set_useprocessuniqueidentifier(log.useprocessuniqueidentifier());
        rest.set_bundleuuid(log.bundleuuid());
        for (int i = s.flushedPathEntries; i < log.pathentries_size(); ++i) {
            *addElement(rest.mutable_pathentries()) = log.pathentries(i);
        }
        for (int i = s.flushedStrings; i < log.strings_size(); ++i) {
            *addElement(rest.mutable_strings()) = log.strings(i);
        }
        for (int i = s.flushedEvents; i < log.events_size(); ++i) {
            *addElement(rest.mutable_events()) = log.events(i);
        }
        written = rest.SerializeToOstream(output);
    }
    if (!written) {
        logFormatted(reporting_, errno != 0 ? -1 : 0, ReportingLevelError,
                     "Error while writing to output!");
        return;
    }
    s.eventLog.syncSize();
    s.flushedGeneration = outputGeneration();
    s.flushedPathEntries = log.pathentries_size();
    s.flushedStrings = log.strings_size();
    s.flushedEvents = log.events_size();
    s.evaluatedWithChanged = false;
    s.eventLog.clearLastEvent();
}

std::uint64_t PBEStreamWriter::batchSize() const {
    return state_->eventLog.estimatedSize();
}

std::uint64_t PBEStreamWriter::exactBatchSize() const {
    return state_->eventLog.exactSize();
}

std::uint64_t PBEStreamWriter::skippedRecordCount() const {
    return state_->skippedRecords;
}

void PBEStreamWriter::startNewBatch() {
    auto fresh = std::make_unique<State>(state_->base64XorKey);
    fresh->commandLineHidden = std::move(state_->commandLineHidden);
    state_ = std::move(fresh);
}

void PBEStreamWriter::setCommandLineHidden(CommandLineHidden hidden) {
    state_->commandLineHidden = std::move(hidden);
}

std::string serializeEventToPbe(BaseEvent* event) {
    PBEStreamWriter writer(dummyReporting());
    std::ostringstream stream;
    writer.setOutputStream(&stream);
    writer.consume(event);
    writer.flush();
    return std::move(stream).str();
}
