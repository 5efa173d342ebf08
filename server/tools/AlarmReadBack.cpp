#include "server/tools/AlarmReadBack.h"

#include <algorithm>
#include <stdexcept>

#include <fmt/format.h>

#include "server/IDataAccess.h"
#include "server/records/AlarmRecords.h"
#include "server/records/AlarmReportingInfo.h"
#include "server/records/ConnectDetectionRecords.h"
#include "server/records/RuleRecords.h"

namespace server_tools {

namespace {

// Reporting batches as the reporter asks for them.
constexpr int kReadBackBatch = 100;

void mustRead(bool read, const char* what, std::int32_t alarmId) {
    if (!read) {
        throw std::runtime_error(fmt::format("{} of alarm {} failed", what, alarmId));
    }
}

std::string jsonText(std::string_view text) {
    std::string quoted = "\"";
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            quoted += '\\';
            quoted += c;
        } else if (byte < 0x20) {
            quoted += fmt::format("\\u{:04x}", byte);
        } else {
            quoted += c;
        }
    }
    return quoted + '"';
}

std::string jsonTexts(const std::vector<std::string>& texts) {
    std::string list = "[";
    for (const std::string& text : texts) {
        list += (list.size() > 1 ? "," : "") + jsonText(text);
    }
    return list + "]";
}

}  // namespace

std::vector<AlarmReadBack> readAlarmsBack(da::IDataAccess& access) {
    std::vector<da::AlarmReportingInfo> reported;
    for (int after = 0;;) {
        // A batch leaves out the alarms without a uuid, but its last id counts them.
        std::vector<da::AlarmReportingInfo> batch;
        int last = 0;
        if (!access.getAlarmsBatchForReporting(kReadBackBatch, after, &batch, &last)) {
            throw std::runtime_error("the reporting batch failed");
        }
        if (last <= after) {
            break;
        }
        reported.insert(reported.end(), batch.begin(), batch.end());
        after = last;
    }

    std::vector<AlarmReadBack> alarms;
    for (const da::AlarmReportingInfo& info : reported) {
        AlarmReadBack back;
        back.id = static_cast<std::int32_t>(info.alarmId);
        back.reported = true;
        back.reportedProcessPath = info.module.column13;

        da::Alarm alarm;
        mustRead(access.getAlarm(&alarm, back.id), "getAlarm", back.id);
        back.ruleId = alarm.ruleId;
        back.ruleName = alarm.ruleName;
        back.severity = alarm.severity;
        back.priority = alarm.priority;
        back.processPath = alarm.processPath;
        back.commandLine = alarm.processCommandLine;

        norv_connect::Detection detection;
        back.connectFound = access.getDetectionForNorvConnect(alarm.uuid, &detection);
        back.connectProcessPath = detection.path;
        back.user = detection.column15;

        da::ExclusionTemplateForWizard exclusion;
        mustRead(access.getAlarmsExclusion(&exclusion, {back.id}), "the exclusion template",
                 back.id);
        const auto& process = exclusion.definition.simpleDefinition.conditions[0];
        back.exclusionCommandLines = process.cmdLines;
        back.exclusionUsers = process.users;
        alarms.push_back(std::move(back));
    }
    std::sort(alarms.begin(), alarms.end(),
              [](const AlarmReadBack& a, const AlarmReadBack& b) { return a.id < b.id; });
    return alarms;
}

std::string alarmLine(const AlarmReadBack& alarm) {
    return fmt::format(
        "alarm {}: rule {} ({}), severity {}, process {}, command line \"{}\", user {}, "
        "priority {}",
        alarm.id, alarm.ruleId, alarm.ruleName.empty() ? "no name" : alarm.ruleName, alarm.severity,
        alarm.processPath.empty() ? "(none)" : alarm.processPath, alarm.commandLine,
        alarm.user.empty() ? "(none)" : alarm.user, alarm.priority);
}

std::string alarmJson(const AlarmReadBack& alarm) {
    return fmt::format(
        "{{\"id\":{},\"ruleId\":{},\"ruleName\":{},\"severity\":{},\"priority\":{},"
        "\"processPath\":{},\"commandLine\":{},\"reported\":{},\"reportedProcessPath\":{},"
        "\"connectFound\":{},\"connectProcessPath\":{},\"user\":{},"
        "\"exclusionCommandLines\":{},\"exclusionUsers\":{}}}",
        alarm.id, alarm.ruleId, jsonText(alarm.ruleName), alarm.severity, alarm.priority,
        jsonText(alarm.processPath), jsonText(alarm.commandLine), alarm.reported,
        jsonText(alarm.reportedProcessPath), alarm.connectFound, jsonText(alarm.connectProcessPath),
        jsonText(alarm.user), jsonTexts(alarm.exclusionCommandLines),
        jsonTexts(alarm.exclusionUsers));
}

}  // namespace server_tools
