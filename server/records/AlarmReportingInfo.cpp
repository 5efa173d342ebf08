/*
 * Builds the reporting record of one rule alarm from its event, its stored id and the computer's
 * node. An absent description, process or node leaves its field at the default, as do the columns
 * not set here and the extension.
 */
#include "server/records/AlarmReportingInfo.h"

#include "ETWMonitorCommon/Utility/TextConversion.h"
#include "ETWMonitorCommon/acquisition/process/ProcessInfo.h"
#include "ETWMonitorCommon/events/AlarmEvents.h"
#include "server/groups/INode.h"

namespace da {

AlarmReportingInfo makeAlarmReportingInfo(const RuleActivatedAlarmEvent& event,
                                          std::int64_t alarmId,
                                          const std::shared_ptr<INode>& node) {
    AlarmReportingInfo info;
    info.column1 = event.severityScore;
    info.reportedTime = event.timestamp;
    if (event.description) {
        info.column3 = utils::wideToUtf8(event.description->name);
    }
    // The qualified name picks the uuid member as the TriggeredAlarmContext base sees it.
    info.alarmUuid = event.TriggeredAlarmContext::alarmUuid;
    info.alarmId = alarmId;
    if (node) {
        info.column5 = node->getNodeInfo().uuid.value();
    }
    if (event.process && !event.process->fakeHash) {
        info.module.identifier = event.process->umid;
    }
    return info;
}

}  // namespace da
