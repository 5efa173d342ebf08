// The visits of detections and of what rules did about them: the six alarm kinds with the rule
// check and the uniqueness of rule alarms per process, the action flags of an alarm, rule and
// exclusion hit counts, drop and store decisions on the newest record, incidents, diagnostics,
// rule-match state, compromised processes and the isolation of the computer.

#include <memory>
#include <string>
#include <utility>

#include <boost/uuid/uuid_io.hpp>

#include "ETWMonitorCommon/Utility/IReporting.h"
#include "ETWMonitorCommon/Utility/TextConversion.h"
#include "ETWMonitorCommon/acquisition/process/ProcessInfo.h"
#include "ETWMonitorCommon/events/AgentEvents.h"
#include "ETWMonitorCommon/events/AlarmEvents.h"
#include "ETWMonitorCommon/events/RuleActionEvents.h"
#include "server/eventwriter/AlarmsFloodPrevention.h"
#include "server/eventwriter/IIncidentsWriter.h"
#include "server/eventwriter/worker/ProcessReferences.h"
#include "server/eventwriter/worker/SqlWriterWorker.h"
#include "server/groups/INode.h"
#include "server/sql/Connection.h"
#include "server/sql/ESqlStatement.h"
#include "server/sql/IConnectionManager.h"
#include "server/sql/RowFunctions.h"
#include "server/writers/ISqlAlarmsWriter.h"
#include "server/writers/SqlDelayedWriters.h"
#include "server/writers/SqlRulesHitCountWriter.h"

namespace {

constexpr std::uint8_t kExecCode = 6;
constexpr std::uint8_t kCreatedCode = 201;
constexpr std::uint8_t kRundownCreatedCode = 203;

// The queues keep their alarms beyond the visit, so they hold clones rather than the visitor's
// pointer. The cast is right only as long as clone returns an object of the event's own type.
template <typename Event>
std::unique_ptr<Event> copyOf(const Event& event) {
    return std::unique_ptr<Event>(static_cast<Event*>(event.clone().release()));
}

IReporting* reportingOr(IReporting* reporting) {
    return reporting != nullptr ? reporting : dummyReporting();
}

}  // namespace

// Calling this has an effect: it records the newest time seen, even when the threshold is off or
// the event is held back. With a threshold of 1000, an event at 900 is held back and one at
// exactly 1000 passes.
bool SqlWriterWorker::beforeAlarmThreshold(const BaseEvent& event) {
    const std::int64_t time = event.timestamp.time_since_epoch().count();
    alarmsThreshold.latest = std::max(alarmsThreshold.latest, time);
    return alarmsThreshold.enabled && time < alarmsThreshold.threshold;
}

// Gives the rule's family, or -1 when the alarm must be dropped. The answer is kept in
// storedRules, including the answer that no such rule exists, so a rule id is queried once for as
// long as its entry stays there.
std::int32_t SqlWriterWorker::validateAlarmRule(const RuleActivatedAlarmEvent& alarm) {
    auto known = storedRules.find(alarm.ruleId);
    if (known == storedRules.end()) {
        // One attempt: the alarm of a rule the server cannot confirm is not worth holding the
        // batch for.
        const std::shared_ptr<dbc::Connection> connection = connectionManager->getConnection(10);
        const auto statement = connection->prepareStatement(
            statements->getStatement(ESqlStatement::GET_RULE_FAMILY_AND_GUID_BY_RULE_ID));
        statement->setInt(0, alarm.ruleId);
        const std::unique_ptr<dbc::ResultSet> rows = statement->executeQuery();
        StoredRule rule;
        if (rows != nullptr && rows->next()) {
            rule.family = rows->getInt(0);
            dbc::readColumn(rows.get(), 1, rule.guid);
        } else {
            rule.found = false;
        }
        // An exception above leaves before this point, so a failed query is not remembered as a
        // missing rule.
        known = storedRules.emplace(alarm.ruleId, rule).first;
    }
    if (!known->second.found) {
        logFormatted(reportingOr(reporting), ReportingLevelError,
                     "Alarm was triggered by nonexistent rule (id {})", alarm.ruleId);
        return -1;
    }
    const boost::uuids::uuid seen =
        alarm.description != nullptr ? alarm.description->guid : boost::uuids::uuid{};
    // An alarm without a description, or with a nil guid, has nothing to compare and passes on its
    // rule id alone. A different guid means that the id now stands for another rule than the one
    // that raised the alarm.
    if (!seen.is_nil() && seen != known->second.guid) {
        logFormatted(reportingOr(reporting), ReportingLevelError,
                     "Alarm was triggered by rule (id {}) with invalid guid", alarm.ruleId);
        return -1;
    }
    return known->second.family;
}

// Says whether the rule already has an alarm on the process, and registers the pair as it does so.
// For rule 7 on a process without stored alarms, the first call leaves an entry with alarm id -1
// and returns false; the second finds that entry and returns true without a query.
bool SqlWriterWorker::filterOutMultipleAlarmsPerProcess(
    const RuleActivatedAlarmEvent& alarm, const std::shared_ptr<ProcessReference>& process) {
    const RuleProcessKey key{alarm.ruleId, process.get()};
    if (alarmsPerProcess.contains(key)) {
        return true;
    }
    // The key holds a bare pointer. The entry also holds the shared reference, so the address
    // cannot pass to another process while the entry exists.
    KnownRuleAlarm known{process, -1, false};
    if (process->id() != -1) {
        retrySqlCall([&](dbc::Connection* connection) {
            const auto [alarmId, resolved] =
                findUniqueRuleAlarm(connection, statements, &alarm, process->id(), -1, 0);
            known.alarmId = alarmId;
            known.resolved = resolved;
        });
    }
    const bool earlier = known.alarmId != -1;
    alarmsPerProcess.emplace(key, std::move(known));
    return earlier;
}

std::shared_ptr<ProcessReference> SqlWriterWorker::alarmProcess(ProcessInfo* process,
                                                                const utils::TimePoint& time) {
    std::shared_ptr<ProcessReference> reference = getProcessReference(process, time, nullptr, 0);
    if (process != nullptr) {
        // The shared empty reference of events without a process takes no marks.
        reference->markUsed();
        reference->setAlarmMark(true);
    }
    return reference;
}

// The first registration of a uuid wins, so a repeated alarm event does not reset what is known of
// it. The alarm id is filled in later by saveAlarms.
void SqlWriterWorker::registerDetection(const AlarmEvent& alarm,
                                        std::shared_ptr<ProcessReference> process) {
    DetectionState state;
    state.alarmType = alarm.alarmType;
    state.process = std::move(process);
    detectionsByUuid.try_emplace(alarm.alarmUuid, std::move(state));
}

// Flags are gathered by uuid apart from the detections, so an action may come before or after its
// alarm in the batch, and several actions on one alarm add up. When the event names no alarm,
// nothing is stored and the result is false.
bool SqlWriterWorker::addAlarmAction(const std::optional<boost::uuids::uuid>& alarmUuid,
                                     std::uint32_t flag) {
    if (!alarmUuid) {
        return false;
    }
    actionsByDetection[*alarmUuid] |= flag;
    return true;
}

// A record counts when process is its main process. With execToo it also counts as the second
// process of an exec record, with secondToo as the second process of a record with any code. The
// result is an index into eventRecords, or -1.
std::int64_t SqlWriterWorker::findNewestRecordOf(const std::shared_ptr<ProcessReference>& process,
                                                 bool execToo, bool secondToo) const {
    // position runs one above the index so that the unsigned counter can stop at 0 without
    // wrapping: 3 records are read as 2, 1, 0.
    for (std::size_t position = eventRecords.size(); position > 0; --position) {
        const SqlEventRecord& record = eventRecords[position - 1];
        if (record.process == process ||
            (record.secondProcess == process &&
             (secondToo || (execToo && record.operationCode == kExecCode)))) {
            return static_cast<std::int64_t>(position - 1);
        }
    }
    return -1;
}

// The checks run in order and each one stops the rest, so floodPrevention is asked only about
// alarms whose rule was confirmed. A dropped alarm returns true as well.
bool SqlWriterWorker::visitRuleActivatedAlarmEvent(RuleActivatedAlarmEvent* event) {
    if (!gateOpen(SqlWriterVisit::RuleActivatedAlarmEvent) || beforeAlarmThreshold(*event)) {
        return true;
    }
    const std::int32_t family = validateAlarmRule(*event);
    if (family == -1) {
        return true;
    }
    if (floodPrevention != nullptr && floodPrevention->check(*event)) {
        return true;
    }
    std::shared_ptr<ProcessReference> process =
        alarmProcess(event->process.get(), event->timestamp);
    const std::int64_t trigger = findNewestRecordOf(process, true, false);
    // filterOutMultipleAlarmsPerProcess registers the pair and may query, so it is called only
    // when there is a triggering record and the rule is limited to one alarm per process. A
    // repeated alarm leaves the record's filter state alone but is still queued below; saveAlarms
    // does the folding.
    if (trigger != -1 && (event->allowMultipleAlarmsPerProcess ||
                          !filterOutMultipleAlarmsPerProcess(*event, process))) {
        SqlEventRecord& record = eventRecords[static_cast<std::size_t>(trigger)];
        setEventFilteredOut(record, false);
        // Makes visitDropEvent pass over this record if a drop arrives later.
        record.keptForAlarm = true;
    }
    registerDetection(*event, process);
    // The -1 is the preset alarm id that saveAlarms starts from. trigger stays an index until
    // getTriggeringEventId turns it into an event id.
    ruleAlarmRecords.push_back(RuleAlarmRecord{copyOf(*event), process, trigger, -1, family});
    return true;
}

bool SqlWriterWorker::visitMalwareAlarmEvent(MalwareAlarmEvent* event) {
    if (!admitAlarm(SqlWriterVisit::MalwareAlarmEvent, *event)) {
        return true;
    }
    std::shared_ptr<ProcessReference> process =
        alarmProcess(event->process.get(), event->timestamp);
    std::shared_ptr<ModuleReference> module;
    // In other cases module stays null, and saveAlarms passes module id 0 for the alarm.
    if (event->isActiveModule && event->umid.isValid()) {
        module = getModuleReferenceForPath(event->timestamp, event->umid, false, false,
                                           event->imagePath, event->pathSourceField);
    }
    countEventStatistics(*event, module, process);
    registerDetection(*event, process);
    malwareAlarms.push_back({copyOf(*event), process, std::move(module), nullptr});
    return true;
}

// The gate comes first, so a closed one leaves the newest time kept by beforeAlarmThreshold
// unchanged. Flood prevention comes last and sees only alarms that passed the other two.
bool SqlWriterWorker::admitAlarm(SqlWriterVisit visit, const AlarmEvent& event) {
    return gateOpen(visit) && !beforeAlarmThreshold(event) &&
           (floodPrevention == nullptr || !floodPrevention->check(event));
}

// hasTarget is separate from target because an alarm kind with a target may still arrive with a
// null one: alarmProcess then supplies the shared empty reference, while kinds without a target
// leave attacked null.
template <typename Alarm>
void SqlWriterWorker::queueProcessAlarm(Alarm& event, ProcessInfo* target, bool hasTarget,
                                        SqlWriterBatchQueue<AlarmRecord<Alarm>>& queue) {
    std::shared_ptr<ProcessReference> process = alarmProcess(event.process.get(), event.timestamp);
    std::shared_ptr<ProcessReference> attacked;
    if (hasTarget) {
        attacked = alarmProcess(target, event.timestamp);
    }
    countEventStatistics(event, process->imageModule(), process);
    // For a kind with a target the detection belongs to the attacked process, not to the attacking
    // one. attacked is copied here and moved on the next line, so the order matters.
    registerDetection(event, hasTarget ? attacked : process);
    queue.push_back({copyOf(event), process, nullptr, std::move(attacked)});
}

bool SqlWriterWorker::visitExploitDetectedAlarmEvent(ExploitDetectedAlarmEvent* event) {
    if (admitAlarm(SqlWriterVisit::ExploitDetectedAlarmEvent, *event)) {
        queueProcessAlarm(*event, event->targetProcess.get(), true, exploitAlarms);
    }
    return true;
}

bool SqlWriterWorker::visitCryptoBlockerDetectionAlarmEvent(
    CryptoBlockerDetectionAlarmEvent* event) {
    if (admitAlarm(SqlWriterVisit::CryptoBlockerDetectionAlarmEvent, *event)) {
        queueProcessAlarm(*event, event->victimProcess.get(), true, cryptoBlockerAlarms);
    }
    return true;
}

bool SqlWriterWorker::visitFirewallDetectionAlarmEvent(FirewallDetectionAlarmEvent* event) {
    if (admitAlarm(SqlWriterVisit::FirewallDetectionAlarmEvent, *event)) {
        queueProcessAlarm(*event, nullptr, false, firewallAlarms);
    }
    return true;
}

bool SqlWriterWorker::visitBlockedAddressAlarmEvent(BlockedAddressAlarmEvent* event) {
    if (admitAlarm(SqlWriterVisit::BlockedAddressAlarmEvent, *event)) {
        queueProcessAlarm(*event, nullptr, false, blockedAddressAlarms);
    }
    return true;
}

// Rule hits and the hits of enabled exclusions are only added to the counts. Those of a disabled
// exclusion are also collected in exclusionHits, together with the alarm they are tied to.
bool SqlWriterWorker::visitRuleHitCount(RuleHitCount* event) {
    if (!gateOpen(SqlWriterVisit::RuleHitCount) || beforeAlarmThreshold(*event)) {
        return true;
    }
    ISqlRulesHitCountWriter* hitCounts =
        delayedWriters != nullptr ? delayedWriters->rulesHitCountWriter() : nullptr;
    if (!event->key.isExclusion) {
        if (hitCounts != nullptr) {
            hitCounts->addRuleHits(event->key.ruleId, event->count);
        }
        return true;
    }
    if (hitCounts != nullptr) {
        hitCounts->addExclusionHits(event->key.ruleId, event->count);
    }
    if (event->key.isEnabled) {
        return true;
    }
    loadExclusionHitCount(event->key.ruleId);
    ExclusionHits& hits = exclusionHits[event->key.ruleId];
    hits.batchHits += event->count;
    if (!ruleAlarmRecords.empty()) {
        // Ties the hits to the rule alarm queued last, so a hit count belongs after its alarm.
        // What is stored is an index, 2 when three alarms are queued, so ruleAlarmRecords must
        // keep its order.
        hits.alarmPositions.push_back(ruleAlarmRecords.size() - 1);
    }
    return true;
}

// Nothing in the event is read: the drop falls on the newest record, so it must arrive before the
// next event is recorded. It has no effect when the filter flags equal kAllFamilies.
bool SqlWriterWorker::visitDropEvent(DropEvent* event) {
    if (!gateOpen(SqlWriterVisit::DropEvent)) {
        return true;
    }
    if (settings_.eventFilterFlags.value() != EventFilterFlags::kAllFamilies &&
        !eventRecords.empty()) {
        SqlEventRecord& newest = eventRecords.back();
        if (!newest.keptForAlarm) {
            setEventFilteredOut(newest, true);
        }
    }
    static_cast<void>(event);
    return true;
}

bool SqlWriterWorker::visitStoreEvent(StoreEvent* event) {
    if (!gateOpen(SqlWriterVisit::StoreEvent)) {
        return true;
    }
    if (settings_.eventFilterFlags.value() == 0 || !settings_.handleStoreEvents ||
        eventRecords.empty()) {
        return true;
    }
    SqlEventRecord& newest = eventRecords.back();
    // An event that was not evaluated counts for the exec code and the two created codes alone: a
    // newest record with code 42 stays as it is, one with 201 has its filter mark lifted.
    if (event->isOperationEvaluated == false && newest.operationCode != kExecCode &&
        newest.operationCode != kCreatedCode && newest.operationCode != kRundownCreatedCode) {
        return true;
    }
    setEventFilteredOut(newest, false);
    return true;
}

// One of four flags is chosen, by parent or own process and with or without cleaning. The result
// is false when the block was not tied to an alarm; the other action visits that return
// addAlarmAction directly do the same.
bool SqlWriterWorker::visitBlockProcessExecutableEvent(BlockProcessExecutableEvent* event) {
    std::uint32_t flag = 0;
    if (event->blockParentProcess) {
        flag = event->shouldClean ? kActionBlockedAndCleanedParentExecutable
                                  : kActionBlockedParentExecutable;
    } else {
        flag = event->shouldClean ? kActionBlockedAndCleanedExecutable : kActionBlockedExecutable;
    }
    return addAlarmAction(event->alarmUuid, flag);
}

bool SqlWriterWorker::visitBlockModuleEvent(BlockModuleEvent* event) {
    return addAlarmAction(event->alarmUuid, event->shouldClean ? kActionBlockedAndCleanedModule
                                                               : kActionBlockedModule);
}

bool SqlWriterWorker::visitKillProcessEvent(KillProcessEvent* event) {
    std::uint32_t flag = 0;
    if (event->isKilledDueToHighRiskScore) {
        flag = event->isParentProcess ? kActionKilledParentProcessForRiskScore
                                      : kActionKilledProcessForRiskScore;
    } else {
        flag = event->isParentProcess ? kActionKilledParentProcess : kActionKilledProcess;
    }
    return addAlarmAction(event->alarmUuid, flag);
}

bool SqlWriterWorker::visitShutdownEvent(ShutdownEvent* event) {
    return addAlarmAction(event->alarmUuid, kActionShutdown);
}

bool SqlWriterWorker::visitLogOutEvent(LogOutEvent* event) {
    return addAlarmAction(event->alarmUuid, kActionLogOut);
}

bool SqlWriterWorker::visitRebootEvent(RebootEvent* event) {
    return addAlarmAction(event->alarmUuid, kActionReboot);
}

bool SqlWriterWorker::visitSubmitToSandvexEvent(SubmitToSandvexEvent* event) {
    std::uint32_t flag = 0;
    switch (event->target) {
        case 0:
            flag = kActionSubmittedToSandvex;
            break;
        case 1:
            flag = kActionSubmittedToSandvexTarget1;
            break;
        case 2:
            flag = kActionSubmittedToSandvexTarget2;
            break;
        // Another target leaves flag at 0. The alarm's flags do not change then, though an entry
        // for its uuid is made and the visit still returns true.
        default:
            break;
    }
    return addAlarmAction(event->alarmUuid, flag);
}

bool SqlWriterWorker::visitBlockProcessSuspiciousModulesEvent(
    BlockProcessSuspiciousModulesEvent* event) {
    return addAlarmAction(event->alarmUuid, event->shouldClean
                                                ? kActionBlockedAndCleanedSuspiciousModules
                                                : kActionBlockedSuspiciousModules);
}

// Runs its update at once instead of waiting for the flush. Only the node's id goes into the
// statement, so a retry repeats the same update for the same computer.
void SqlWriterWorker::updateIsolationStatus() {
    const std::int32_t clientId = node->getId();
    retrySqlCall([this, clientId](dbc::Connection* connection) {
        const auto statement = connection->prepareStatement(
            statements->getStatement(ESqlStatement::UPDATE_MACHINE_ISOLATION_STATUS_BY_RULE));
        statement->setInt(0, clientId);
        statement->executeUpdate();
    });
}

// The isolation is recorded even when the event names no alarm, so the result of addAlarmAction is
// ignored.
bool SqlWriterWorker::visitIsolationByRuleEvent(IsolationByRuleEvent* event) {
    updateIsolationStatus();
    addAlarmAction(event->alarmUuid, kActionIsolatedByRule);
    return true;
}

bool SqlWriterWorker::visitMarkAsResolvedEvent(MarkAsResolvedEvent* event) {
    // Two uuids are in play: this one is the alarm to be resolved, alarmUuid below the alarm that
    // gets the action flag. false asks resolveAlarms for the full resolve step, and try_emplace
    // leaves a mark that is already there unchanged.
    alarmsToResolve.try_emplace(event->alarmToResolveUuid, false);
    addAlarmAction(event->alarmUuid, kActionMarkedAsResolved);
    return true;
}

bool SqlWriterWorker::visitRiskScoreIncreasedEvent(RiskScoreIncreasedEvent* event) {
    if (!event->alarmUuid) {
        return false;
    }
    std::shared_ptr<ProcessReference> process =
        getProcessReference(event->process.get(), event->timestamp, nullptr, 0);
    process->markUsed();
    const std::uint32_t flag =
        event->isParentProcess ? kActionRaisedParentRiskScore : kActionRaisedRiskScore;
    // Several increases may share one uuid, and saveRiskScores turns them into separate rows. The
    // same flag goes into the row and into the alarm's actions. process is moved away here, so it
    // cannot be used below.
    riskScoreIncreases.emplace(*event->alarmUuid,
                               RiskScoreIncrease{std::move(process), event->increase, flag});
    return addAlarmAction(event->alarmUuid, flag);
}

bool SqlWriterWorker::visitMarkAsCompromisedEvent(MarkAsCompromisedEvent* event) {
    if (!gateOpen(SqlWriterVisit::MarkAsCompromisedEvent) || event->process == nullptr) {
        return true;
    }
    std::shared_ptr<ProcessReference> process =
        getProcessReference(event->process.get(), event->timestamp, nullptr, 0);
    process->markUsed();
    // A process that carries the flag already needs no second mark, so repeated events for it stop
    // here.
    if ((process->flags() & ProcessReference::kCompromised) != 0) {
        return true;
    }
    process->addFlags(ProcessReference::kCompromised);
    // Here a record counts even if the process is only its second one, whatever the code; for rule
    // alarms just exec records count that way.
    const std::int64_t newest = findNewestRecordOf(process, false, true);
    processesWithChangedFlags.insert(process);
    compromisedMarks.push_back(CompromisedMark{newest, std::move(process), copyOf(*event)});
    return true;
}

bool SqlWriterWorker::visitReportIncidentEvent(ReportIncidentEvent* event) {
    if (event->alarms.empty()) {
        return true;
    }
    if (!gateOpen(SqlWriterVisit::ReportIncidentEvent) || beforeAlarmThreshold(*event)) {
        return true;
    }
    // With an alarm, the rule id is kept for assignIncidentRulesToDetections, which links it once
    // the alarm has a row. Without one, only the incidents writer gets the event.
    if (addAlarmAction(event->alarmUuid, kActionReportedIncident)) {
        incidentRulesByDetection[*event->alarmUuid].push_back(event->ruleId);
    }
    if (incidentsWriter != nullptr) {
        incidentsWriter->addReportIncident(*event);
    }
    return true;
}

bool SqlWriterWorker::visitAttachAlarmsToIncidentEvent(AttachAlarmsToIncidentEvent* event) {
    if (incidentsWriter != nullptr) {
        incidentsWriter->addAttachAlarmsToIncident(*event);
    }
    return true;
}

bool SqlWriterWorker::visitRuleMarkedSuspiciousModuleEvent(RuleMarkedSuspiciousModuleEvent* event) {
    if (event->process == nullptr) {
        return false;
    }
    // The subscript makes an entry for the process even if the module identifier turns out
    // invalid, so a process can stand here with an empty set.
    std::unordered_set<UniqueModuleIdentifier>& marked =
        suspiciousModules[getProcessReference(event->process.get(), event->timestamp, nullptr, 0)];
    if (event->umid.isValid()) {
        marked.insert(event->umid);
    }
    return true;
}

bool SqlWriterWorker::visitExclusionFalseNegativeEvent(ExclusionFalseNegativeEvent* event) {
    const std::string image = event->process != nullptr
                                  ? utils::wideToUtf8(event->process->imagePath.toString(false))
                                  : std::string();
    logFormatted(reportingOr(reporting), ReportingLevelDebug,
                 "Potential exclusion false negative, computerId: {}, imagePath: {}, "
                 "exclusionId: {}, alarmUuid: {}",
                 event->databaseClientId, image, event->ruleId,
                 boost::uuids::to_string(event->alarmUuid.value_or(boost::uuids::uuid{})));
    return true;
}

bool SqlWriterWorker::visitDiagnosticEvent(DiagnosticEvent* event) {
    if (event->alarmUuid) {
        // The diagnostic data is moved out of the event, so code that handles the event after this
        // visit cannot count on finding it there.
        pendingDiagnostics.emplace(
            event->task.taskId,
            PendingDiagnostic{event->task.taskId, std::move(event->diagnosticData),
                              event->timestamp, *event->alarmUuid});
    }
    return true;
}

bool SqlWriterWorker::visitRuleMatchedSequenceStepEvent(RuleMatchedSequenceStepEvent* event) {
    // Copies only the SequenceStepInfo part of the event; the rest is not kept.
    // visitRuleMatchedThresholdHitEvent does the same with RuleMatchInfo.
    sequenceStepMatches.push_back(static_cast<const SequenceStepInfo&>(*event));
    return true;
}

bool SqlWriterWorker::visitRuleMatchedThresholdHitEvent(RuleMatchedThresholdHitEvent* event) {
    thresholdHits.push_back(static_cast<const RuleMatchInfo&>(*event));
    return true;
}

// Every action taken is queued, whatever its type; one that is not a sandbox submission keeps the
// default state and hash key.
bool SqlWriterWorker::visitActionTakenEvent(ActionTakenEvent* event) {
    SandvexResult result;
    result.moduleId = event->subjectId;
    result.errorCode = event->actionStatus;
    result.sentTime = event->timestamp;
    if (const auto* submission = std::get_if<SandboxSubmissionAction>(&event->actionType)) {
        // Only a submission carries an outcome for the flush to record.
        result.state = 1;
        result.hashKey = submission->submissionHashKey;
    }
    sandvexResults.push_back(std::move(result));
    return true;
}
