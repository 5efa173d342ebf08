#include "ETWMonitorCommon/response/RiskScoreIncreaseHistory.h"

bool RiskScoreIncreaseHistory::recordIncrease(const std::shared_ptr<ProcessInfo>& process,
                                              std::int32_t ruleId,
                                              const boost::uuids::uuid& alarmUuid) {
    AlarmsByRule& alarms = entries_[process];
    const auto [entry, inserted] = alarms.try_emplace(ruleId, alarmUuid);
    return inserted || entry->second == alarmUuid;
}

void RiskScoreIncreaseHistory::forgetProcess(const ProcessInfo* process) {
    const auto found = entries_.find(process);
    if (found != entries_.end()) {
        entries_.erase(found);
    }
}
