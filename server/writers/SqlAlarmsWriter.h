#pragma once
// The one implementation of ISqlAlarmsWriter (see there for the contract). Callers make it
// through createSqlAlarmsWriter and see only the interface.

#include <cstdint>
#include <functional>
#include <memory>
#include <unordered_map>
#include <utility>

#include "server/writers/ISqlAlarmsWriter.h"

class AlarmEvent;

namespace dbc {
class PreparedStatement;
}

class SqlAlarmsWriter final : public ISqlAlarmsWriter {
public:
    SqlAlarmsWriter(IReporting* reporting, dbc::Connection* connection,
                    const ConfigurationManager* configuration,
                    const ISqlStatementsHandler* statements, IAlarmReporter* reporter,
                    da::IDataAccess* dataAccess, std::function<utils::TimePoint()> clock);
    ~SqlAlarmsWriter() override;

    using ISqlAlarmsWriter::saveRuleActivatedAlarm;
    RuleAlarmSaveResult saveRuleActivatedAlarm(const RuleActivatedAlarmEvent* event,
                                               std::uint32_t alarmFlags, const std::uint32_t* value,
                                               const std::shared_ptr<INode>* node,
                                               std::int64_t processRowId, std::int64_t moduleRowId,
                                               std::int64_t triggeringEventRowId,
                                               std::uint32_t extraKey) override;
    RuleAlarmSaveResult saveRuleActivatedAlarmWithFamily(
        const RuleActivatedAlarmEvent* event, std::uint32_t alarmFlags, const std::uint32_t* value,
        const std::shared_ptr<INode>* node, std::int64_t processRowId, std::int64_t moduleRowId,
        std::int64_t triggeringEventRowId, std::uint32_t extraKey,
        std::uint32_t ruleFamily) override;
    std::uint32_t saveMalwareAlarm(const MalwareAlarmEvent* event,
                                   const std::shared_ptr<INode>* node, std::int64_t processRowId,
                                   std::int64_t detectedModuleRowId) override;
    std::uint32_t saveExploitDetectedAlarm(const ExploitDetectedAlarmEvent* event,
                                           const std::shared_ptr<INode>* node,
                                           std::int64_t processRowId, std::int64_t moduleRowId,
                                           std::int64_t targetProcessRowId) override;
    std::uint32_t saveFirewallDetectionAlarm(const FirewallDetectionAlarmEvent* event,
                                             const std::shared_ptr<INode>* node,
                                             std::int64_t processRowId,
                                             std::int64_t moduleRowId) override;
    std::uint32_t saveBlockedAddressAlarm(const BlockedAddressAlarmEvent* event,
                                          const std::shared_ptr<INode>* node,
                                          std::int64_t processRowId,
                                          std::int64_t moduleRowId) override;
    std::uint32_t saveCryptoBlockerDetectionAlarm(const CryptoBlockerDetectionAlarmEvent* event,
                                                  const std::shared_ptr<INode>* node,
                                                  std::int64_t processRowId,
                                                  std::int64_t moduleRowId,
                                                  std::int64_t victimProcessRowId) override;
    void flushAlarmsTimeline() override;
    void setAlarmsToResolve(AlarmsToResolve* alarms) override { alarmsToResolve_ = alarms; }
    void setReportNewAlarms(bool report) override { reportNewAlarms_ = report; }

private:
    struct TimelineCounters {
        std::uint32_t ruleAlarms = 0;
        std::uint32_t otherAlarms = 0;
    };
    // The parameters 13 to 44 of one kind.
    using KindBinder = std::function<void(dbc::PreparedStatement*)>;

    void checkDuplicate(const AlarmEvent& event);
    // Runs the generic insert: (new id, flag), (0, false) without a row.
    std::pair<std::uint32_t, bool> insertAlarm(const AlarmEvent& event, std::uint32_t classInput,
                                               const std::shared_ptr<INode>* node,
                                               std::int64_t processRowId, std::int64_t moduleRowId,
                                               std::uint32_t extraKey, const KindBinder& bindKind);
    std::uint32_t saveDetectionAlarm(const AlarmEvent& event, std::uint32_t classInput,
                                     const std::shared_ptr<INode>* node, std::int64_t processRowId,
                                     std::int64_t moduleRowId, const KindBinder& bindKind);
    void attachCloudValues(const RuleActivatedAlarmEvent& event, std::uint32_t alarmId);
    void countInTimeline(std::uint32_t alarmType, utils::TimePoint time);
    utils::TimePoint timelineStart();

    IReporting* reporting_;
    dbc::Connection* connection_;
    IAlarmReporter* reporter_;
    bool checkForDuplicates_;
    const ISqlStatementsHandler* statements_;
    da::IDataAccess* dataAccess_;
    std::function<utils::TimePoint()> clock_;
    std::unordered_map<std::int32_t, TimelineCounters> timeline_;
    bool timelineFlushed_ = false;
    bool reportNewAlarms_ = true;
    AlarmsToResolve* alarmsToResolve_ = nullptr;
};
