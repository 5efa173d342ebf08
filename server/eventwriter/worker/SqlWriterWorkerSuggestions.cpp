// The flush steps that tie other rule results to the alarms the batch stored: the suggestion to
// enable a disabled exclusion that keeps getting hit, the reports of diagnostic tasks and the
// matches of sequence and threshold rules. They run after the alarm rows exist, so that each
// result can name its alarm; a result whose detection got no alarm row of its own (a duplicate
// folded into an older alarm, or no row at all) is not stored.

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "ETWMonitorCommon/Utility/ConfigurationManager.h"
#include "ETWMonitorCommon/Utility/IReporting.h"
#include "ETWMonitorCommon/events/AgentEvents.h"
#include "server/eventwriter/worker/SqlWriterWorker.h"
#include "server/groups/IGroupsManager.h"
#include "server/groups/INode.h"
#include "server/notifications/NotificationHandler.h"
#include "server/sql/Connection.h"
#include "server/sql/ESqlStatement.h"
#include "server/sql/IConnectionManager.h"
#include "server/sql/SqlStatement.h"
#include "server/sql/StatementFunctions.h"

namespace {

// Whether the detection's own alarm row was stored in this batch: 0 marks a detection folded
// into an existing alarm, -1 one whose alarm was never written.
bool suggestionsHaveAlarmRow(const DetectionState& state) {
    return state.alarmId != 0 && state.alarmId != -1;
}

}  // namespace

void SqlWriterWorker::processEnableExclusionSuggestion() {
    // The stored hit count of each exclusion grows by what every batch counted, so that hits
    // spread over several batches reach the barrier as well.
    for (auto& [exclusionId, hits] : exclusionHits) {
        hits.hitCount += hits.batchHits;
        hits.batchHits = 0;
    }
    if (notificationHandler == nullptr) {
        return;
    }
    // One connection for the whole step and no retries: a suggestion missed now is made again
    // by the next batch that hits the exclusion.
    std::shared_ptr<dbc::Connection> connection;
    for (const auto& [exclusionId, hits] : exclusionHits) {
        if (hits.hitCount < settings_.disabledExclusionHitCountNotificationBarrier) {
            continue;
        }
        std::vector<std::int32_t> families;
        const RuleAlarmRecord* newest = nullptr;
        for (const std::size_t position : hits.alarmPositions) {
            if (position >= ruleAlarmRecords.size()) {
                continue;
            }
            const RuleAlarmRecord& record = ruleAlarmRecords[position];
            families.push_back(record.ruleFamily);
            if (newest == nullptr || record.alarmId > newest->alarmId) {
                newest = &record;
            }
        }
        if (newest == nullptr) {
            continue;
        }
        if (connection == nullptr) {
            connection = connectionManager->getConnection(10);
        }
        // The list holds integers only, so formatting it into the text cannot change the query.
        const SqlStatement query = formatStatement(
            statements, ESqlStatement::GET_EXCLUSIONS_FOR_RULE_IDS, fmt::join(families, ","));
        const std::unique_ptr<dbc::Statement> statement = connection->createStatement();
        const std::unique_ptr<dbc::ResultSet> rows = statement->executeQuery(query);
        bool linked = false;
        while (!linked && rows != nullptr && rows->next()) {
            linked = rows->getInt(0) == exclusionId;
        }
        // An exclusion the rules of its hits do not name gets no suggestion; the entries after
        // it are looked at all the same.
        if (linked && newest->alarmId >= 1) {
            notificationHandler->onEnableExclusionSuggestion(exclusionId, newest->alarmId);
        }
    }
}

std::size_t SqlWriterWorker::dropDiagnosticsWithoutAlarm(
    std::unordered_multimap<std::int32_t, PendingDiagnostic>& diagnostics,
    const SqlWriterWorker& worker) {
    return std::erase_if(diagnostics, [&worker](const auto& entry) {
        const auto found = worker.detectionsByUuid.find(entry.second.alarmUuid);
        return found == worker.detectionsByUuid.end() || !suggestionsHaveAlarmRow(found->second);
    });
}

void SqlWriterWorker::saveDiagnosticData() {
    const std::int32_t limit = configuration->getInt(L"Server.DiagnosticDetectionLimit", 20);
    dropDiagnosticsWithoutAlarm(pendingDiagnostics, *this);
    if (pendingDiagnostics.empty()) {
        return;
    }
    for (const auto& [taskId, diagnostic] : pendingDiagnostics) {
        retrySqlCall([&, taskId = taskId](dbc::Connection* connection) {
            const auto update = connection->prepareStatement(
                statements->getStatement(ESqlStatement::UPDATE_DIAGNOSTIC_TASK));
            update->setInt(0, taskId);
            setTimePointParameter(update.get(), 1, diagnostic.time, false);
            update->setInt(2, limit);
            update->setString(3, diagnostic.report);
            update->executeUpdate();
        });
    }
    IReporting* log = reporting != nullptr ? reporting : dummyReporting();
    for (const auto& [taskId, diagnostic] : pendingDiagnostics) {
        retrySqlCall([&, taskId = taskId](dbc::Connection* connection) {
            const auto count = connection->prepareStatement(statements->getStatement(
                ESqlStatement::GET_DIAGNOSTIC_TASK_CURRENT_NUMBER_OF_DETECTIONS));
            count->setInt(0, taskId);
            const std::unique_ptr<dbc::ResultSet> counted = count->executeQuery();
            if (counted == nullptr || !counted->next()) {
                logFormatted(log, ReportingLevelDebug,
                             "Diagnostic task does not have stored reports, but there should be "
                             "at least one");
                return;
            }
            const auto stored = static_cast<std::uint32_t>(counted->getInt64(0));
            const auto status = connection->prepareStatement(
                statements->getStatement(ESqlStatement::GET_TASK_STATUS));
            status->setInt(0, taskId);
            const std::unique_ptr<dbc::ResultSet> active = status->executeQuery();
            if (active == nullptr || !active->next()) {
                logFormatted(log, ReportingLevelDebug,
                             "Diagnostic task does not have isActive flag, but it should have");
                return;
            }
            if (active->getBoolean(0) && static_cast<std::int64_t>(limit) <= stored) {
                finishedDiagnosticTasks.insert(taskId);
            }
        });
    }
    pendingDiagnostics.clear();
}

namespace {

// The group the computer's rule matches are counted under: its own group, or the root of the
// groups tree for a computer that is in none.
std::int32_t ruleMatchGroupId(const std::shared_ptr<INode>& computer, IGroupsManager* groups) {
    std::shared_ptr<INode> group = computer != nullptr ? computer->getParent() : nullptr;
    if (group == nullptr && groups != nullptr) {
        group = groups->getRoot();
    }
    return group != nullptr ? group->getId() : 0;
}

// Binds one match; `step` is empty for a threshold hit, which has no place in a sequence.
void bindRuleMatch(dbc::PreparedStatement* statement, const RuleMatchInfo& match,
                   std::int32_t alarmId, const SequenceStepInfo* step, std::int32_t groupId) {
    statement->setInt(0, match.ruleId);
    statement->setInt(1, alarmId);
    setTimePointParameter(statement, 2, match.triggerTime, false);
    statement->setBytes(3, match.aggregateHash.data(), match.aggregateHash.size());
    if (step != nullptr) {
        statement->setInt(4, static_cast<std::int32_t>(step->currentStep));
        statement->setInt(5, static_cast<std::int32_t>(step->sequenceStepCount));
    } else {
        statement->setNull(4);
        statement->setNull(5);
    }
    statement->setInt(6, groupId);
}

}  // namespace

template <typename Match>
void SqlWriterWorker::saveRuleMatches(SqlWriterBatchQueue<Match>& matches) {
    if (matches.empty()) {
        return;
    }
    const utils::TimePoint cutOff = ruleMatchClock() - maxRuleMatchAge;
    const std::int32_t groupId = ruleMatchGroupId(node, groupsManager);
    for (const Match& match : matches) {
        const auto detection = detectionsByUuid.find(match.alarmUuid);
        if (detection == detectionsByUuid.end() || !suggestionsHaveAlarmRow(detection->second) ||
            match.triggerTime < cutOff) {
            continue;
        }
        const std::int32_t alarmId = detection->second.alarmId;
        retrySqlCall([&](dbc::Connection* connection) {
            const auto insert = connection->prepareStatement(
                statements->getStatement(ESqlStatement::ZADEVU_DUZ_UROVI_VERIV));
            const SequenceStepInfo* step = nullptr;
            if constexpr (std::is_same_v<Match, SequenceStepInfo>) {
                step = &match;
            }
            bindRuleMatch(insert.get(), match, alarmId, step, groupId);
            insert->executeUpdate();
        });
    }
    matches.clear();
}

void SqlWriterWorker::saveRuleMatchedSequenceStep() {
    saveRuleMatches(sequenceStepMatches);
}

void SqlWriterWorker::saveThresholdHitEvents() {
    saveRuleMatches(thresholdHits);
}
