// The alarm step of the flush: every queued alarm becomes an alarm row (or is folded into the
// alarm its rule already raised on the process), each detection learns its alarm, and the new
// alarms get their risk-score increases and incident rules. Then the alarms that rules resolved
// are marked resolved.
//
// The alarm rows, risk scores and incident rules of a batch go in one transaction: a retry
// after a failure must not find half of them stored, or it writes them twice. For the same
// reason an attempt changes the worker's own state (the known alarm of each rule and process,
// the alarm ids of the queued records, the resolve marks, the rule hit counts) only through
// copies, which replace the state once the transaction committed. The new alarms are reported
// then too, once: an attempt that failed reports nothing, and a COMMIT whose answer was lost is
// looked up rather than run again (SqlWriterRetry::retrySqlTransactionOnce).

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <boost/uuid/uuid_io.hpp>

#include "ETWMonitorCommon/Utility/IReporting.h"
#include "ETWMonitorCommon/acquisition/process/ProcessInfo.h"
#include "ETWMonitorCommon/events/AlarmEvents.h"
#include "ETWMonitorCommon/modinfo/IModuleInfoCache.h"
#include "server/IDataAccess.h"
#include "server/access/AuditContext.h"
#include "server/dataaccess/AlarmResolver.h"
#include "server/eventwriter/worker/ModuleReference.h"
#include "server/eventwriter/worker/ProcessReference.h"
#include "server/eventwriter/worker/SqlWriterWorker.h"
#include "server/records/AlarmReportingInfo.h"
#include "server/records/AlarmResolutionRecords.h"
#include "server/sql/ActionHistory.h"
#include "server/sql/Connection.h"
#include "server/sql/ESqlStatement.h"
#include "server/sql/IConnectionManager.h"
#include "server/sql/SqlRetry.h"
#include "server/sql/SqlStatement.h"
#include "server/writers/IAlarmReporter.h"
#include "server/writers/ISqlAlarmsWriter.h"
#include "server/writers/SqlDelayedWriters.h"
#include "server/writers/SqlRulesHitCountWriter.h"

// Named: the worker's sources are compiled together, and their unnamed helpers meet.
namespace alarm_saving {

// The alarm kind of audit records.
constexpr std::uint32_t kAuditAlarmObject = 1;
// How an alarm resolved by a rule is stored.
constexpr std::int32_t kResolvedByRule = 5;
// Always set in the flags of a stored rule alarm.
constexpr std::uint32_t kAlarmStoredFlag = 1;

// No module gives id 0, while processIdOf below gives -1 for no process. The two are not
// interchangeable: saveRiskScores and findLastProcessEventId test process ids against -1.
std::int64_t moduleIdOf(const std::shared_ptr<ModuleReference>& module) {
    return module != nullptr ? module->getId() : 0;
}

std::int64_t imageModuleIdOf(const std::shared_ptr<ProcessReference>& process) {
    return process != nullptr ? moduleIdOf(process->imageModule()) : 0;
}

std::int64_t processIdOf(const std::shared_ptr<ProcessReference>& process) {
    return process != nullptr ? process->id() : -1;
}

// A partition name goes into the statement as a quoted identifier.
std::string quotedIdentifier(const std::string& name) {
    // A backtick inside the name is doubled so that it cannot end the identifier early. A name of
    // three characters with a backtick in the middle comes out as six: opening quote, first
    // letter, two backticks, last letter, closing quote.
    std::string quoted = "`";
    for (const char c : name) {
        quoted += c;
        if (c == '`') {
            quoted += '`';
        }
    }
    return quoted + "`";
}

// Keeps what an attempt's alarms writer reports, for the reporter once the attempt committed.
class AlarmReportsAfterCommit final : public IAlarmReporter {
public:
    bool reportAlarm(const da::AlarmReportingInfo& alarm) override {
        reports.push_back(alarm);
        return true;
    }
    // Each attempt empties this list before it makes its writer, so after a retry it holds the
    // reports of the last attempt alone, in the order they came.
    std::vector<da::AlarmReportingInfo> reports;
};

}  // namespace alarm_saving

std::unique_ptr<ISqlAlarmsWriter> SqlWriterWorker::makeAlarmsWriter(dbc::Connection* connection,
                                                                    IAlarmReporter* reporter) {
    return createSqlAlarmsWriter(reporting, connection, configuration, statements, reporter,
                                 dataAccess);
}

// Works in two phases. The attempt lambda does the SQL and may run more than once; the code after
// retrySqlTransactionOnce runs once and carries the results into the worker's members. It must run
// before resolveAlarms, which reads the alarm ids and resolve marks left here.
void SqlWriterWorker::saveAlarms() {
    if (ruleAlarmRecords.empty() && malwareAlarms.empty() && exploitAlarms.empty() &&
        firewallAlarms.empty() && blockedAddressAlarms.empty() && cryptoBlockerAlarms.empty()) {
        return;
    }
    // The ids the visits gave the records, which every attempt starts from.
    std::vector<std::int32_t> presetIds;
    presetIds.reserve(ruleAlarmRecords.size());
    for (const RuleAlarmRecord& record : ruleAlarmRecords) {
        presetIds.push_back(record.alarmId);
    }
    std::unordered_map<RuleProcessKey, KnownRuleAlarm, RuleProcessKeyHash> knownInAttempt;
    AlarmsToResolve resolvedInAttempt;
    // Gets one entry per alarm that received no row, not one per rule: three folded alarms of rule
    // 7 put 7 in here three times.
    std::vector<std::int32_t> foldedRules;

    // Ids are matched to records by position, so ruleAlarmRecords must not grow, shrink or change
    // order between the copy above and the last call of this lambda.
    const auto restorePresetIds = [&] {
        for (std::size_t index = 0; index < ruleAlarmRecords.size(); ++index) {
            ruleAlarmRecords[index].alarmId = presetIds[index];
        }
    };
    alarm_saving::AlarmReportsAfterCommit reports;
    // Whatever an earlier attempt collected is reset first. The attempt also writes to
    // actionsByDetection and detectionsByUuid directly: a second run sets the same flag bit again
    // and overwrites the same three outcome fields, so repetition adds nothing there.
    const SqlWriterRetry::Operation attempt = [&](dbc::Connection* connection) {
        knownInAttempt.clear();
        resolvedInAttempt = alarmsToResolve;
        foldedRules.clear();
        reports.reports.clear();
        // Without an alarmReporter the writer gets a null reporter and the report list stays
        // empty, which is why the loop after the commit can use alarmReporter without a check.
        const std::unique_ptr<ISqlAlarmsWriter> writer =
            makeAlarmsWriter(connection, alarmReporter != nullptr ? &reports : nullptr);
        writer->setAlarmsToResolve(&resolvedInAttempt);

        // A folded alarm copies record.alarmId into its outcome, so an id left by a rolled-back
        // insert would point the detection at a row that does not exist.
        restorePresetIds();
        for (RuleAlarmRecord& record : ruleAlarmRecords) {
            const RuleActivatedAlarmEvent& event = *record.event;
            const boost::uuids::uuid& uuid = static_cast<const AlarmEvent&>(event).alarmUuid;
            const bool unique = !event.allowMultipleAlarmsPerProcess;
            const RuleProcessKey key{event.ruleId, record.process.get()};
            DetectionState outcome;
            const KnownRuleAlarm* known = nullptr;
            if (unique) {
                // The attempt's own map is searched first because its entries are newer: a visit
                // may have left the same pair in alarmsPerProcess with alarm id -1.
                if (const auto found = knownInAttempt.find(key); found != knownInAttempt.end()) {
                    known = &found->second;
                } else if (const auto stored = alarmsPerProcess.find(key);
                           stored != alarmsPerProcess.end()) {
                    known = &stored->second;
                }
            }
            // An id of -1 means the pair was seen but no stored alarm is known, so the alarm still
            // goes to the writer. Example: two alarms of rule 7 on one process, nothing stored
            // yet. The first is inserted as 501 and remembered; the second finds 501 here, keeps
            // its own id of -1 and gets 501 as existingAlarmId.
            if (known != nullptr && known->alarmId != -1) {
                outcome.alarmId = record.alarmId;
                outcome.existingAlarmId = known->alarmId;
                outcome.alarmFlag = known->resolved;
            } else {
                const std::int64_t triggeringEventId = getTriggeringEventId(
                    connection, record.triggerPosition, event.timestamp, record.process);
                const std::int64_t imageModuleId =
                    record.process->id() != -1 ? alarm_saving::imageModuleIdOf(record.process) : 0;
                // Stays empty when there is no cache, process or metadata; the writer then gets a
                // null pointer, which differs from flags known to be 0.
                std::optional<std::uint32_t> moduleFlags;
                if (moduleInfoCache != nullptr && event.process != nullptr) {
                    if (const auto metadata = moduleInfoCache->getMetadata(event.process->umid)) {
                        moduleFlags = metadata->moduleFlags;
                    }
                }
                // Action visits have gathered flags for this uuid through addAlarmAction; an alarm
                // without any starts from 0. The stored flag is added before the save because the
                // writer receives the combined value.
                std::uint32_t& actions = actionsByDetection[uuid];
                actions |= alarm_saving::kAlarmStoredFlag;
                const RuleAlarmSaveResult saved = writer->saveRuleActivatedAlarmWithFamily(
                    &event, actions, moduleFlags ? &*moduleFlags : nullptr, &node,
                    record.process->id(), imageModuleId, triggeringEventId, 0,
                    static_cast<std::uint32_t>(record.ruleFamily));
                // An insertedId below 1 means that the alarm got no new row; the checks of alarmId
                // against 1 below depend on it.
                record.alarmId = static_cast<std::int32_t>(saved.insertedId);
                if (unique) {
                    // A duplicate stands for the alarm it duplicated: later alarms of the rule
                    // on the process fold into that one rather than into no alarm at all.
                    const std::int32_t standing =
                        record.alarmId >= 1 ? record.alarmId : saved.existingId;
                    // Replaces rather than inserts, because the pair may already be here with -1.
                    // If the writer gives insertedId 0 and existingId 480, then 480 is remembered
                    // and the next alarm of the pair folds into it without another save.
                    knownInAttempt.insert_or_assign(
                        key, KnownRuleAlarm{record.process, standing, saved.resolved});
                }
                if (record.alarmId >= 1) {
                    saveRiskScores(connection, uuid, record.alarmId);
                }
                outcome.alarmId = record.alarmId;
                outcome.existingAlarmId = saved.existingId;
                outcome.alarmFlag = saved.resolved;
            }
            // Covers both ways of getting no row: folded above with the preset id of -1 kept, or
            // answered by the writer without an insert.
            if (record.alarmId < 1) {
                foldedRules.push_back(event.ruleId);
            }
            // registerDetection made this entry during the visit. The outcome is written there
            // because assignIncidentRulesToDetections and resolveAlarms find the alarm id by uuid
            // through this map.
            if (const auto detection = detectionsByUuid.find(uuid);
                detection != detectionsByUuid.end()) {
                detection->second.alarmId = outcome.alarmId;
                detection->second.existingAlarmId = outcome.existingAlarmId;
                detection->second.alarmFlag = outcome.alarmFlag;
            }
        }

        // The five other alarm kinds are not folded per process, so their detections name no
        // existing alarm. The unsigned id is cast to a signed field: the largest 32-bit value
        // would become -1, which assignIncidentRulesToDetections skips.
        const auto storeDetection = [this](const AlarmEvent& event, std::uint32_t alarmId) {
            if (const auto detection = detectionsByUuid.find(event.alarmUuid);
                detection != detectionsByUuid.end()) {
                detection->second.alarmId = static_cast<std::int32_t>(alarmId);
                detection->second.existingAlarmId = -1;
                detection->second.alarmFlag = false;
            }
        };
        for (const auto& record : malwareAlarms) {
            storeDetection(*record.event,
                           writer->saveMalwareAlarm(record.event.get(), &node,
                                                    alarm_saving::processIdOf(record.process),
                                                    alarm_saving::moduleIdOf(record.module)));
        }
        for (const auto& record : exploitAlarms) {
            storeDetection(*record.event,
                           writer->saveExploitDetectedAlarm(
                               record.event.get(), &node, alarm_saving::processIdOf(record.process),
                               alarm_saving::imageModuleIdOf(record.process),
                               alarm_saving::processIdOf(record.target)));
        }
        for (const auto& record : firewallAlarms) {
            storeDetection(*record.event,
                           writer->saveFirewallDetectionAlarm(
                               record.event.get(), &node, alarm_saving::processIdOf(record.process),
                               alarm_saving::imageModuleIdOf(record.process)));
        }
        for (const auto& record : blockedAddressAlarms) {
            storeDetection(*record.event,
                           writer->saveBlockedAddressAlarm(
                               record.event.get(), &node, alarm_saving::processIdOf(record.process),
                               alarm_saving::imageModuleIdOf(record.process)));
        }
        for (const auto& record : cryptoBlockerAlarms) {
            storeDetection(*record.event,
                           writer->saveCryptoBlockerDetectionAlarm(
                               record.event.get(), &node, alarm_saving::processIdOf(record.process),
                               alarm_saving::imageModuleIdOf(record.process),
                               alarm_saving::processIdOf(record.target)));
        }

        // Has to follow the loops above, since it reads the alarm ids they put into
        // detectionsByUuid. It uses the attempt's connection so that its rows are rolled back
        // together with the alarms.
        assignIncidentRulesToDetections(connection);
        writer->flushAlarmsTimeline();
    };
    try {
        retrySqlTransactionOnce(attempt);
    } catch (...) {
        // The next flush takes the records again as the visits left them, not with the ids of
        // a rolled-back attempt.
        restorePresetIds();
        throw;
    }

    for (auto& [key, known] : knownInAttempt) {
        alarmsPerProcess.insert_or_assign(key, std::move(known));
    }
    // These marks decide in resolveAlarms whether an alarm goes through the full resolve step or
    // gets an audit record only.
    alarmsToResolve = std::move(resolvedInAttempt);
    for (const da::AlarmReportingInfo& report : reports.reports) {
        alarmReporter->reportAlarm(report);
    }
    if (ISqlRulesHitCountWriter* hitCounts =
            delayedWriters != nullptr ? delayedWriters->rulesHitCountWriter() : nullptr) {
        // The agent counted these matches; their alarm was not stored.
        for (const std::int32_t ruleId : foldedRules) {
            // visitRuleHitCount adds what the agent counted, so each folded alarm takes one off
            // again: 3 matches with 2 folded leave 1.
            hitCounts->addRuleHits(ruleId, -1);
        }
    }
    // The queues are emptied only after success, so a failed flush keeps them for the next one.
    // ruleAlarmRecords is not emptied here and keeps the final alarm ids in its records.
    malwareAlarms.clear();
    exploitAlarms.clear();
    firewallAlarms.clear();
    blockedAddressAlarms.clear();
    cryptoBlockerAlarms.clear();
    incidentRulesByDetection.clear();
}

// Writes one row per increase queued under the alarm's uuid. There can be several, for example 20
// for the process and 10 for its parent; both rows then carry the same alarm id. An increase whose
// process has no id is skipped, and the statement is prepared only when a first row needs it.
void SqlWriterWorker::saveRiskScores(dbc::Connection* connection, const boost::uuids::uuid& uuid,
                                     std::int32_t alarmId) {
    const auto [first, last] = riskScoreIncreases.equal_range(uuid);
    std::unique_ptr<dbc::PreparedStatement> statement;
    for (auto entry = first; entry != last; ++entry) {
        const RiskScoreIncrease& increase = entry->second;
        if (alarm_saving::processIdOf(increase.process) == -1) {
            continue;
        }
        if (statement == nullptr) {
            statement = connection->prepareStatement(
                statements->getStatement(ESqlStatement::INSERT_RISK_SCORE));
        }
        statement->setInt(0, alarmId);
        statement->setInt64(1, increase.process->id());
        statement->setInt(2, increase.increase);
        statement->setInt(3, static_cast<std::int32_t>(increase.flag));
        statement->executeUpdate();
    }
}

void SqlWriterWorker::assignIncidentRulesToDetections(dbc::Connection* connection) {
    std::unique_ptr<dbc::PreparedStatement> statement;
    for (const auto& [uuid, ruleIds] : incidentRulesByDetection) {
        const auto detection = detectionsByUuid.find(uuid);
        // No detection means that no alarm was registered under this uuid; 0 and -1 mean that it
        // has no row of its own. The incident rules of a folded alarm are therefore not passed on
        // to the alarm it was folded into.
        if (detection == detectionsByUuid.end() || detection->second.alarmId == 0 ||
            detection->second.alarmId == -1) {
            continue;
        }
        for (const std::int32_t ruleId : ruleIds) {
            if (statement == nullptr) {
                statement = connection->prepareStatement(
                    statements->getStatement(ESqlStatement::ASSIGN_INCIDENT_RULE_TO_DETECTION));
            }
            statement->setInt(0, detection->second.alarmId);
            statement->setInt(1, ruleId);
            // visitReportIncidentEvent appends rule ids without looking for repeats, so the same
            // pair can come up twice, and the second insert must not fail the whole transaction.
            callIgnoringDuplicateEntry([&] { statement->executeUpdate(); });
        }
    }
}

// Prefers the batch record found by the visit, whose id costs no query. With 10 records, position
// 4 gives the id of the fifth; position -1 or 12 falls back to a search in the database. The
// position is an index, so eventRecords must keep its order from the visit until here.
std::int64_t SqlWriterWorker::getTriggeringEventId(
    dbc::Connection* connection, std::int64_t position, utils::TimePoint time,
    const std::shared_ptr<ProcessReference>& process) {
    if (position != -1 && static_cast<std::uint64_t>(position) < eventRecords.size()) {
        return eventRecords[static_cast<std::size_t>(position)].id;
    }
    const std::int64_t processId = alarm_saving::processIdOf(process);
    std::int64_t parentId = -1;
    if (processId != -1) {
        parentId = alarm_saving::processIdOf(process->parent());
    }
    return findLastProcessEventId(connection, time, processId, parentId);
}

// Finds the partition for the time first, then asks that partition alone for the last event of the
// process or its parent. The result is 0 when there are no ids, no calendar time, no partition or
// no event row.
std::int64_t SqlWriterWorker::findLastProcessEventId(dbc::Connection* connection,
                                                     utils::TimePoint time, std::int64_t processId,
                                                     std::int64_t parentId) {
    if (processId == -1 && parentId == -1) {
        return 0;
    }
    const std::optional<std::tm> calendar = utils::toTm(time, false);
    if (!calendar) {
        return 0;
    }
    // The calendar counts years from 1900 and months from 0: tm_year 125, tm_mon 2 and tm_mday 7
    // become 2025-03-07.
    const auto partitionQuery = connection->prepareStatement(
        formatStatement(statements, ESqlStatement::PROC_GET_PARTITION_FOR_TIMESTAMP,
                        fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", calendar->tm_year + 1900,
                                    calendar->tm_mon + 1, calendar->tm_mday, calendar->tm_hour,
                                    calendar->tm_min, calendar->tm_sec)));
    const std::unique_ptr<dbc::ResultSet> partitions = partitionQuery->executeProcedure();
    if (partitions == nullptr || !partitions->next()) {
        return 0;
    }
    const std::string partition = partitions->getString(0);
    const auto eventQuery = connection->prepareStatement(formatStatement(
        statements, ESqlStatement::GET_LAST_EVENT_ID, alarm_saving::quotedIdentifier(partition),
        static_cast<std::int32_t>(node->getId()), processId, parentId));
    const std::unique_ptr<dbc::ResultSet> events = eventQuery->executeQuery();
    if (events == nullptr || !events->next()) {
        return 0;
    }
    return events->getInt64(0);
}

// Each mark goes one of two ways: an alarm stored as resolved needs an audit record only, the rest
// go to AlarmResolver as one list. This uses a connection of its own, outside the transaction of
// saveAlarms, so the alarm rows must be committed before.
void SqlWriterWorker::resolveAlarms() {
    if (alarmsToResolve.empty()) {
        return;
    }
    std::vector<ah::ActionHistoryRecord> auditRecords;
    auditRecords.reserve(alarmsToResolve.size());
    std::vector<AlarmResolutionInfo> resolutions;
    resolutions.reserve(alarmsToResolve.size());
    audit_log::NullAuditContext context;
    for (const auto& [uuid, resolvedOnCreation] : alarmsToResolve) {
        std::int32_t alarmId = 0;
        const auto detection = detectionsByUuid.find(uuid);
        // An alarm saved in this batch is known by id without a query. A folded one has -1, and an
        // alarm of an earlier batch may have no detection, so these are looked up by uuid.
        if (detection != detectionsByUuid.end() && detection->second.alarmId > 0) {
            alarmId = detection->second.alarmId;
        } else if (!dataAccess->getAlarmByUuid(&alarmId, uuid)) {
            logFormatted(reporting != nullptr ? reporting : dummyReporting(), ReportingLevelDebug,
                         "Alarm with UUID {} not found. Auto resolve action not taken",
                         boost::uuids::to_string(uuid));
            continue;
        }
        if (resolvedOnCreation) {
            // The alarms writer stored it resolved; only the audit trail is missing.
            auditRecords.emplace_back(alarmId, alarm_saving::kAuditAlarmObject,
                                      ah::ActionHistoryOperation::AlarmResolved, 0,
                                      context.getUserUuid(), std::nullopt);
        } else {
            resolutions.push_back(
                AlarmResolutionInfo{alarmId, true, alarm_saving::kResolvedByRule, {}});
        }
    }
    if (!resolutions.empty()) {
        const std::shared_ptr<dbc::Connection> connection =
            connectionManager->getConnection(SqlWriterRetry::kAttempts);
        // The resolver works on a raw pointer, so connection must stay in scope until it is done.
        // It is also handed auditRecords, which is why they are stored only after it has run.
        AlarmResolver resolver(reporting, statements, configuration, connection.get(),
                               &auditRecords, &context);
        resolver.setAlarmsResolvedFlag(resolutions);
    }
    if (!auditRecords.empty()) {
        dataAccess->storeAuditRecords(&auditRecords, &context);
    }
}
