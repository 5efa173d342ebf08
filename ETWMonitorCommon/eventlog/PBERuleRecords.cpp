// The records of alarms, user activity, rule actions and rule results.

#include "ETWMonitorCommon/Utility/TextFormatting.h"
#include "ETWMonitorCommon/eventlog/PBEWriterState.h"
#include "ETWMonitorCommon/events/AgentEvents.h"
#include "ETWMonitorCommon/events/AlarmEvents.h"
#include "ETWMonitorCommon/events/AlarmSeverity.h"
#include "ETWMonitorCommon/events/RuleActionEvents.h"
#include "ETWMonitorCommon/events/UserActivityEvents.h"

namespace {

// Fills the part that the rule actions with an alarm share. The rule id is set in every case. The
// alarm uuid, copied as raw bytes, is set only when the rule raised an alarm, so a reader must
// take an unset uuid as "no alarm" rather than as an error.
void fillAlarmTriggered(const TriggeredRule& rule, pbEvents::AlarmTriggeredEventRecord* record) {
    record->set_ruleid(rule.ruleId);
    if (rule.alarmUuid) {
        record->set_alarmuuid(rule.alarmUuid->begin(), rule.alarmUuid->size());
    }
}

// The pointer to member picks which address of the record to fill, so one helper serves the
// source, destination and ARP addresses. It is called only when an address is there, because a
// mutable_ accessor creates its submessage: called too early, it would turn an unknown address
// into a present but empty one.
void setMacAddress(const std::optional<machine_data::MacAddress>& mac,
                   pbEvents::MacAddress* (pbEvents::FirewallDetectionAlarmRecord::*field)(),
                   pbEvents::FirewallDetectionAlarmRecord* record) {
    if (mac) {
        // The model's number is the stored one: first byte most significant.
        auto* out = (record->*field)();
        out->set_value(mac->value);
        out->set_eui64(mac->eui64);
    }
}

}  // namespace

using Writer = PBEStreamWriter::Writer;

// ---- Alarms -----------------------------------------------------------------------------

bool Writer::visitRuleActivatedAlarmEvent(RuleActivatedAlarmEvent* event) {
    // The alarm records below have no uuid field of their own; the uuid goes into the log as a
    // separate record ahead of the alarm. The alarm visitors keep one order: uuid, then time and
    // process context, then the alarm itself.
    s_.writeAlarmUuidRecord(*event);
    // Brings the log's running context up to this event: a timestamp record if the time differs
    // from the last one written, the process and its ancestors if not yet defined, and a process
    // id record if the current process changes. An event without a process is given pid 0xFFFFFFFF
    // and unique identifier -1. The record that follows is read under this context, so it has to
    // be appended after it.
    s_.writeEventPreamble(*event);
    pbEvents::Event& record = s_.newRecord();
    auto* r = record.mutable_ruleactivatedalarmrecord();
    // The score itself: this record is read back as a score, not as a level.
    r->set_severity(event->severityScore);
    r->set_ruleid(event->ruleId);
    const rules::RuleDescription* description = event->description.get();
    // Id 0 stands for "no text": internString also returns it for an empty string, so a rule
    // without a description reads the same as one with an empty name.
    r->set_nameid(description ? s_.internString(description->name) : 0);
    r->set_allowmultiplealarmsperprocess(event->allowMultipleAlarmsPerProcess);
    // Three states are kept: unset when it is not known whether the operation was evaluated,
    // otherwise true or false. Writing false for an empty optional would lose the first.
    if (event->isOperationEvaluated) {
        r->set_isoperationevaluated(*event->isOperationEvaluated);
    }
    // Each cloud value is optional by itself. Cloud data with none of the four values still
    // creates the submessage, which keeps it distinct from an event that has no cloud data.
    if (event->cloudData) {
        auto* cloud = r->mutable_clouddata();
        if (event->cloudData->age) {
            cloud->set_age(*event->cloudData->age);
        }
        if (event->cloudData->reputation) {
            cloud->set_reputation(*event->cloudData->reputation);
        }
        if (event->cloudData->status) {
            cloud->set_status(static_cast<std::uint32_t>(*event->cloudData->status));
        }
        if (event->cloudData->volume) {
            cloud->set_volume(*event->cloudData->volume);
        }
    }
    if (event->processSignType) {
        r->set_processsigntype(*event->processSignType);
    }
    // An absent signer leaves the field unset, while a signer with an empty name sets it to 0.
    if (event->processSignerName) {
        r->set_processsignernameid(s_.internString(*event->processSignerName));
    }
    r->set_categoryid(description ? s_.internString(description->category) : 0);
    // A nil guid is left out, so a reader never gets sixteen zero bytes as if they identified a
    // rule.
    if (description && !description->guid.is_nil()) {
        r->set_ruleguid(description->guid.begin(), description->guid.size());
    }
    // Appending comes last, after every step that can run out of memory while filling. If
    // interning throws, consume catches the bad_alloc and returns false, and no half-filled alarm
    // reaches the log; the ids already handed out stay valid, since their strings are in it. The
    // record is moved from here and must not be used afterwards.
    s_.appendEvent(std::move(record));
    return true;
}

bool Writer::visitMalwareAlarmEvent(MalwareAlarmEvent* event) {
    s_.writeAlarmUuidRecord(*event);
    s_.writeEventPreamble(*event);
    pbEvents::Event& record = s_.newRecord();
    auto* r = record.mutable_malwarealarmrecord();
    r->set_alarmtype(event->alarmType);
    // Converted from the score, unlike the rule alarm above, which stores the score as it is. The
    // two severity fields are therefore not comparable without conversion.
    r->set_severity(severityFromScore(event->severityScore));
    r->set_trigger(event->trigger);
    r->set_action(event->action);
    r->set_actiondeferred(event->actionDeferred);
    r->set_malwaretype(event->malwareType);
    // Texts are stored once a batch and named by id. In a new batch the third distinct string gets
    // id 3, and a later record with the same text gets 3 again without adding any bytes to the
    // string table.
    r->set_malwarenameid(s_.internString(event->malwareName));
    // The stored id is that of the path's last component, each component being an entry that
    // points to its parent. With known location 7, next id 500 and the new components Temp and
    // x.exe, the entries (7, Temp) and (500, x.exe) get ids 500 and 501, and 501 is stored here.
    if (!event->imagePath.isEmpty()) {
        r->set_imagepathid(s_.internPath(event->imagePath));
    }
    r->set_scannerid(static_cast<std::uint32_t>(event->scannerId));
    r->set_pathsourcefield(static_cast<std::uint32_t>(event->pathSourceField));
    if (!event->uri.empty()) {
        r->set_uriid(s_.internString(event->uri));
    }
    // Sets each digest only if it is valid. The submessage is created either way, so a module with
    // neither digest is written as an empty identifier.
    State::fillModuleIdentifier(event->umid, r->mutable_umid());
    r->set_isactivemodule(event->isActiveModule);
    r->set_scannerobjecttype(static_cast<std::uint32_t>(event->scannerObjectType));
    s_.appendEvent(std::move(record));
    return true;
}

bool Writer::visitExploitDetectedAlarmEvent(ExploitDetectedAlarmEvent* event) {
    // Defines the target, ancestors first, before the alarm that refers to it; a null target or
    // one already written adds nothing. This does not make the target the current process: that
    // remains the event's own process, which the preamble below sets.
    s_.writeProcessRecords(event->targetProcess);
    s_.writeAlarmUuidRecord(*event);
    s_.writeEventPreamble(*event);
    pbEvents::Event& record = s_.newRecord();
    auto* r = record.mutable_exploitdetectedalarm();
    r->set_severity(severityFromScore(event->severityScore));
    // Without a known target the record carries the severity alone.
    if (event->targetProcess) {
        // Both are stored because Windows reuses pids: the unique identifier tells the target from
        // another process that had the same pid.
        r->set_targetprocesspid(event->targetProcess->pid);
        r->set_targetprocessuniqueidentifier(State::uniqueIdentifier(*event->targetProcess));
    }
    s_.appendEvent(std::move(record));
    return true;
}

bool Writer::visitFirewallDetectionAlarmEvent(FirewallDetectionAlarmEvent* event) {
    s_.writeAlarmUuidRecord(*event);
    s_.writeEventPreamble(*event);
    pbEvents::Event& record = s_.newRecord();
    auto* r = record.mutable_firewalldetectionalarm();
    r->set_eventid(event->eventId);
    r->set_protocol(event->protocol);
    r->set_flags(event->flags);
    r->set_severity(severityFromScore(event->severityScore));
    if (event->threatName) {
        r->set_threatnameid(s_.internString(*event->threatName));
    }
    // The address goes in as the raw bytes of in_addr or in6_addr, four or sixteen, and the field
    // that is set tells the family. The port is set in either case.
    State::fillIpAddress(event->source, r->mutable_srcipaddress());
    State::fillIpAddress(event->destination, r->mutable_dstipaddress());
    using Record = pbEvents::FirewallDetectionAlarmRecord;
    setMacAddress(event->sourceMac, &Record::mutable_srcmac, r);
    setMacAddress(event->destinationMac, &Record::mutable_dstmac, r);
    setMacAddress(event->arpMac, &Record::mutable_arpmac, r);
    s_.appendEvent(std::move(record));
    return true;
}

bool Writer::visitBlockedAddressAlarmEvent(BlockedAddressAlarmEvent* event) {
    s_.writeAlarmUuidRecord(*event);
    s_.writeEventPreamble(*event);
    pbEvents::Event& record = s_.newRecord();
    auto* r = record.mutable_blockedaddressalarm();
    r->set_severity(severityFromScore(event->severityScore));
    r->set_status(event->status);
    // The record's fields and the server's columns hold URLs in lower case, which is how the
    // server compares them.
    r->set_ciurlid(s_.internString(utils::toLower(event->url)));
    // Without a referer the field stays unset, whereas the URL's id is set even for an empty URL,
    // as 0.
    if (!event->referer.empty()) {
        r->set_cirefererid(s_.internString(utils::toLower(event->referer)));
    }
    State::fillIpAddress(event->address, r->mutable_ipaddress());
    s_.appendEvent(std::move(record));
    return true;
}

bool Writer::visitCryptoBlockerDetectionAlarmEvent(CryptoBlockerDetectionAlarmEvent* event) {
    // The victim's definition has to precede the alarm, as for the exploit's target. It may differ
    // from the event's process, which the preamble defines separately.
    s_.writeProcessRecords(event->victimProcess);
    s_.writeAlarmUuidRecord(*event);
    s_.writeEventPreamble(*event);
    pbEvents::Event& record = s_.newRecord();
    auto* r = record.mutable_cryptoblockerdetectionalarm();
    if (event->victimProcess) {
        r->set_victimprocesspid(event->victimProcess->pid);
        r->set_victimprocessuniqueidentifier(State::uniqueIdentifier(*event->victimProcess));
    } else {
        // The same pair that the preamble writes for an event without a process. Unlike the
        // exploit alarm, which leaves its target fields unset, this record has both fields filled
        // in every case, so readers must check for these values.
        r->set_victimprocesspid(0xFFFFFFFFu);
        r->set_victimprocessuniqueidentifier(-1);
    }
    r->set_threatnameid(s_.internString(event->threatName));
    s_.appendEvent(std::move(record));
    return true;
}

// ---- User activity ----------------------------------------------------------------------

bool Writer::visitUserManagementActivityEvent(UserManagementActivityEvent* event) {
    s_.writeEventPreamble(*event);
    pbEvents::Event& record = s_.newRecord();
    auto* r = record.mutable_usermanagementrecord();
    // The sid and its use are written for any user. The user name and principal name go together
    // and depend on the user name alone: a user with only a principal name is written without it.
    s_.fillUserInfo(event->targetUser, r->mutable_targetuser());
    s_.fillUserInfo(event->doneByUser, r->mutable_donebyuser());
    r->set_type(event->type);
    // The record repeats the event's time in a field of its own. This does not replace the
    // preamble's timestamp, which later records rely on and which is written only when the time
    // changes.
    State::setTimestamp(event->timestamp, r->mutable_timestamp());
    s_.appendEvent(std::move(record));
    return true;
}

bool Writer::visitUserLogonActivityEvent(UserLogonActivityEvent* event) {
    s_.writeEventPreamble(*event);
    pbEvents::Event& record = s_.newRecord();
    auto* r = record.mutable_userlogonrecord();
    // The user who caused the logon is written only if both the sid and the user name are known;
    // with either one empty, donebyuser stays unset.
    s_.fillUserLogon(*event, r);
    State::setTimestamp(event->timestamp, r->mutable_timestamp());
    s_.appendEvent(std::move(record));
    return true;
}

bool Writer::visitUserRemoteLogonActivityEvent(UserRemoteLogonActivityEvent* event) {
    s_.writeEventPreamble(*event);
    pbEvents::Event& record = s_.newRecord();
    auto* r = record.mutable_userremotelogonrecord();
    auto* logon = r->mutable_userlogonrecord();
    // The common logon fields go into the nested record, filled by the same helper as a local
    // logon, and the time goes there too. The outer record adds only what is remote: the host and
    // the address.
    s_.fillUserLogon(*event, logon);
    State::setTimestamp(event->timestamp, logon->mutable_timestamp());
    // An unknown host leaves the field unset; a host that is known but empty sets it to 0.
    if (const auto host = s_.optionalStringId(event->hostName)) {
        r->set_hostnameid(*host);
    }
    if (event->address) {
        State::fillIpAddress(*event->address, r->mutable_ipaddress());
    }
    s_.appendEvent(std::move(record));
    return true;
}

bool Writer::visitUserInGroupManagementActivityEvent(UserInGroupManagementActivityEvent* event) {
    s_.writeEventPreamble(*event);
    pbEvents::Event& record = s_.newRecord();
    auto* r = record.mutable_useringroupmanagementrecord();
    s_.fillUserInfo(event->targetUser, r->mutable_targetuser());
    s_.fillUserInfo(event->doneByUser, r->mutable_donebyuser());
    // The sid and the name are interned separately, and either one may be 0 when it is empty.
    r->set_groupsidid(s_.internString(event->groupSid));
    r->set_groupnameid(s_.internString(event->groupName));
    r->set_groupsidnameuse(event->groupSidNameUse);
    r->set_type(event->type);
    State::setTimestamp(event->timestamp, r->mutable_timestamp());
    s_.appendEvent(std::move(record));
    return true;
}

// ---- Rule actions -----------------------------------------------------------------------

bool Writer::visitScriptExecutedEvent(ScriptExecutedEvent* event) {
    s_.writeEventPreamble(*event);
    pbEvents::Event& record = s_.newRecord();
    // Which submessage of the Event is present tells the kind of action. The rule's id is all that
    // it holds; the time and process come from the preamble's context.
    record.mutable_scriptexecutedrecord()->set_ruleid(event->ruleId);
    s_.appendEvent(std::move(record));
    return true;
}

bool Writer::visitHideCommandLineEvent(HideCommandLineEvent* event) {
    s_.writeEventPreamble(*event);
    pbEvents::Event& record = s_.newRecord();
    record.mutable_hidecommandlinerecord()->set_ruleid(event->ruleId);
    s_.appendEvent(std::move(record));
    return true;
}

bool Writer::visitDropEvent(DropEvent* event) {
    s_.writeEventPreamble(*event);
    pbEvents::Event& record = s_.newRecord();
    record.mutable_dropeventrecord()->set_ruleid(event->ruleId);
    s_.appendEvent(std::move(record));
    return true;
}

bool Writer::visitStoreEvent(StoreEvent* event) {
    s_.writeEventPreamble(*event);
    pbEvents::Event& record = s_.newRecord();
    auto* r = record.mutable_storeeventrecord();
    if (event->isOperationEvaluated) {
        r->set_isoperationevaluated(*event->isOperationEvaluated);
    }
    r->set_ruleid(event->ruleId);
    s_.appendEvent(std::move(record));
    return true;
}

bool Writer::visitMarkAsCompromisedEvent(MarkAsCompromisedEvent* event) {
    s_.writeEventPreamble(*event);
    pbEvents::Event& record = s_.newRecord();
    // The field takes the id of the rule that marked the process, not a flag.
    record.mutable_markascompromisedrecord()->set_byrule(event->ruleId);
    s_.appendEvent(std::move(record));
    return true;
}

bool Writer::visitBlockProcessExecutableEvent(BlockProcessExecutableEvent* event) {
    s_.writeEventPreamble(*event);
    pbEvents::Event& record = s_.newRecord();
    auto* r = record.mutable_blockprocessexecutablerecord();
    fillAlarmTriggered(*event, r->mutable_alarmtriggeredeventrecord());
    r->set_shouldclean(event->shouldClean);
    r->set_blockparentprocess(event->blockParentProcess);
    s_.appendEvent(std::move(record));
    return true;
}

bool Writer::visitBlockModuleEvent(BlockModuleEvent* event) {
    s_.writeEventPreamble(*event);
    pbEvents::Event& record = s_.newRecord();
    auto* r = record.mutable_blockmodulerecord();
    State::fillModuleIdentifier(event->umid, r->mutable_umid());
    fillAlarmTriggered(*event, r->mutable_alarmtriggeredeventrecord());
    r->set_shouldclean(event->shouldClean);
    s_.appendEvent(std::move(record));
    return true;
}

// Whatever time or process the event itself has is not written, so the record's meaning depends on
// its place in the log. A context record put in just before it would change what it refers to.
bool Writer::visitIsolationByRuleEvent(IsolationByRuleEvent* event) {
    // No context: the record stands under the time and process the log holds already.
    pbEvents::Event& record = s_.newRecord();
    fillAlarmTriggered(*event,
                       record.mutable_isolationbyrulerecord()->mutable_alarmtriggeredeventrecord());
    s_.appendEvent(std::move(record));
    return true;
}

bool Writer::visitMarkAsResolvedEvent(MarkAsResolvedEvent* event) {
    s_.writeEventPreamble(*event);
    pbEvents::Event& record = s_.newRecord();
    auto* r = record.mutable_markasresolvedrecord();
    fillAlarmTriggered(*event, r->mutable_alarmtriggeredeventrecord());
    // This names the alarm being resolved and is required. It is not the uuid set by
    // fillAlarmTriggered, which belongs to the alarm that the resolving rule may itself have
    // raised.
    r->set_alarmtoresolveuuid(event->alarmToResolveUuid.begin(), event->alarmToResolveUuid.size());
    s_.appendEvent(std::move(record));
    return true;
}

bool Writer::visitKillProcessEvent(KillProcessEvent* event) {
    s_.writeEventPreamble(*event);
    pbEvents::Event& record = s_.newRecord();
    auto* r = record.mutable_killprocessrecord();
    fillAlarmTriggered(*event, r->mutable_alarmtriggeredeventrecord());
    r->set_isparentprocess(event->isParentProcess);
    r->set_iskilledduetohighriskscore(event->isKilledDueToHighRiskScore);
    s_.appendEvent(std::move(record));
    return true;
}

bool Writer::visitShutdownEvent(ShutdownEvent* event) {
    s_.writeEventPreamble(*event);
    pbEvents::Event& record = s_.newRecord();
    fillAlarmTriggered(*event,
                       record.mutable_shutdownrecord()->mutable_alarmtriggeredeventrecord());
    s_.appendEvent(std::move(record));
    return true;
}

bool Writer::visitLogOutEvent(LogOutEvent* event) {
    // Always its own time, and no process context.
    s_.writeTimestampRecord(event->timestamp);
    pbEvents::Event& record = s_.newRecord();
    fillAlarmTriggered(*event, record.mutable_logoutrecord()->mutable_alarmtriggeredeventrecord());
    s_.appendEvent(std::move(record));
    return true;
}

bool Writer::visitRebootEvent(RebootEvent* event) {
    s_.writeEventPreamble(*event);
    pbEvents::Event& record = s_.newRecord();
    fillAlarmTriggered(*event, record.mutable_rebootrecord()->mutable_alarmtriggeredeventrecord());
    s_.appendEvent(std::move(record));
    return true;
}

bool Writer::visitExclusionFalseNegativeEvent(ExclusionFalseNegativeEvent* event) {
    s_.writeEventPreamble(*event);
    pbEvents::Event& record = s_.newRecord();
    fillAlarmTriggered(
        *event, record.mutable_exclusionfalsenegativerecord()->mutable_alarmtriggeredeventrecord());
    s_.appendEvent(std::move(record));
    return true;
}

bool Writer::visitSubmitToSandvexEvent(SubmitToSandvexEvent* event) {
    s_.writeEventPreamble(*event);
    pbEvents::Event& record = s_.newRecord();
    auto* r = record.mutable_submittosandvexrecord();
    fillAlarmTriggered(*event, r->mutable_alarmtriggeredeventrecord());
    r->set_target(event->target);
    State::fillModuleIdentifier(event->umid, r->mutable_umid());
    s_.appendEvent(std::move(record));
    return true;
}

bool Writer::visitReportIncidentEvent(ReportIncidentEvent* event) {
    s_.writeEventPreamble(*event);
    pbEvents::Event& record = s_.newRecord();
    auto* r = record.mutable_reportincidentrecord();
    fillAlarmTriggered(*event, r->mutable_alarmtriggeredeventrecord());
    // Without a parameter the whole submessage stays unset; with one, the nested record that is
    // present tells which grouping the rule asked for.
    if (event->actionParameter) {
        auto* parameter = r->mutable_actionparameter();
        // Whole seconds, with the rest cut off rather than rounded: 90,500,000 microseconds become
        // 90, and 999,999 become 0.
        const auto seconds = [](std::chrono::microseconds duration) {
            return static_cast<std::uint32_t>(duration.count() / 1'000'000);
        };
        if (std::holds_alternative<RuleParameters::GroupBy::Computers>(*event->actionParameter)) {
            // The call is made for its side effect: grouping by computers has no values, so
            // creating the empty submessage is what records the choice.
            parameter->mutable_groupbycomputersrecord();
        } else if (const auto* time =
                       std::get_if<RuleParameters::GroupBy::Time>(&*event->actionParameter)) {
            parameter->mutable_groupbytimerecord()->set_duration(seconds(time->duration));
        } else if (const auto* both = std::get_if<RuleParameters::GroupBy::TimeAndComputers>(
                       &*event->actionParameter)) {
            parameter->mutable_groupbytimeandcomputersrecord()->set_duration(
                seconds(both->duration));
        }
    }
    r->set_rulenameid(s_.internString(event->ruleName));
    s_.appendEvent(std::move(record));
    return true;
}

bool Writer::visitRuleMarkedSuspiciousModuleEvent(RuleMarkedSuspiciousModuleEvent* event) {
    s_.writeEventPreamble(*event);
    pbEvents::Event& record = s_.newRecord();
    auto* r = record.mutable_rulemarkedsuspiciousmodulerecord();
    fillAlarmTriggered(*event, r->mutable_alarmtriggeredeventrecord());
    State::fillModuleIdentifier(event->umid, r->mutable_umid());
    s_.appendEvent(std::move(record));
    return true;
}

bool Writer::visitBlockProcessSuspiciousModulesEvent(BlockProcessSuspiciousModulesEvent* event) {
    s_.writeEventPreamble(*event);
    pbEvents::Event& record = s_.newRecord();
    auto* r = record.mutable_blockprocesssuspiciousmoduleseventrecord();
    fillAlarmTriggered(*event, r->mutable_alarmtriggeredeventrecord());
    // One element is added for each module, so an event without modules gives an empty list. A
    // module without a valid digest still takes up an element.
    for (const auto& module : event->suspiciousModules) {
        State::fillModuleIdentifier(module, addElement(r->mutable_suspiciousmodulesumids()));
    }
    r->set_shouldclean(event->shouldClean);
    s_.appendEvent(std::move(record));
    return true;
}

bool Writer::visitDiagnosticEvent(DiagnosticEvent* event) {
    s_.writeEventPreamble(*event);
    pbEvents::Event& record = s_.newRecord();
    auto* r = record.mutable_diagnosticrecord();
    fillAlarmTriggered(*event, r->mutable_alarmtriggeredeventrecord());
    // The report's text goes into the batch's string table, converted from UTF-8 to wide
    // characters first, because strings are looked up in that form. The record holds only the id,
    // so a report repeated within a batch is stored once.
    r->set_reportid(s_.internUtf8(event->diagnosticData));
    auto* task = r->mutable_task();
    task->set_taskid(event->task.taskId);
    task->set_isactive(event->task.isActive ? 1 : 0);
    s_.appendEvent(std::move(record));
    return true;
}

bool Writer::visitRiskScoreIncreasedEvent(RiskScoreIncreasedEvent* event) {
    s_.writeEventPreamble(*event);
    pbEvents::Event& record = s_.newRecord();
    auto* r = record.mutable_riskscoreincreasedrecord();
    fillAlarmTriggered(*event, r->mutable_alarmtriggeredeventrecord());
    r->set_isparentprocess(event->isParentProcess);
    r->set_increase(static_cast<std::uint32_t>(event->increase));
    r->set_riskscore(static_cast<std::uint32_t>(event->riskScore));
    s_.appendEvent(std::move(record));
    return true;
}

// ---- Rule results -----------------------------------------------------------------------

bool Writer::visitRuleHitCount(RuleHitCount* event) {
    s_.writeEventPreamble(*event);
    pbEvents::Event& record = s_.newRecord();
    auto* r = record.mutable_rulehitcountrecord();
    // The id and the two flags together form the counter's key. Hits of one rule id can therefore
    // arrive in several records that differ only in a flag, and a reader that adds them up by id
    // alone would mix them.
    r->set_ruleid(event->key.ruleId);
    r->set_isexclusion(event->key.isExclusion);
    r->set_isenabled(event->key.isEnabled);
    // The field holds 32 bits, so the count is exact up to 4,294,967,295.
    r->set_count(static_cast<std::uint32_t>(event->count));
    s_.appendEvent(std::move(record));
    return true;
}

bool Writer::visitRuleMatchedSequenceStepEvent(RuleMatchedSequenceStepEvent* event) {
    s_.writeEventPreamble(*event);
    pbEvents::Event& record = s_.newRecord();
    auto* r = record.mutable_rulematchedsequencesteprecord();
    r->set_ruleid(event->ruleId);
    r->set_sequencestepcount(event->sequenceStepCount);
    r->set_currentstep(event->currentStep);
    // The uuid is not optional here, unlike in the rule actions, so it is written without a check.
    // The aggregate hash is also copied as raw bytes, not as hexadecimal text.
    r->set_alarmuuid(event->alarmUuid.begin(), event->alarmUuid.size());
    r->set_aggregatehash(event->aggregateHash.data(), event->aggregateHash.size());
    // The trigger time is kept apart from the event's own timestamp, which the preamble has
    // written; the two may differ.
    State::setTimestamp(event->triggerTime, r->mutable_triggertime());
    s_.appendEvent(std::move(record));
    return true;
}

// Holds the same rule, uuid, hash and trigger time as a sequence step, but no step numbers, as a
// threshold has none.
bool Writer::visitRuleMatchedThresholdHitEvent(RuleMatchedThresholdHitEvent* event) {
    s_.writeEventPreamble(*event);
    pbEvents::Event& record = s_.newRecord();
    auto* r = record.mutable_rulematchedthresholdrecord();
    r->set_ruleid(event->ruleId);
    r->set_alarmuuid(event->alarmUuid.begin(), event->alarmUuid.size());
    r->set_aggregatehash(event->aggregateHash.data(), event->aggregateHash.size());
    State::setTimestamp(event->triggerTime, r->mutable_triggertime());
    s_.appendEvent(std::move(record));
    return true;
}

bool Writer::visitActionTakenEvent(ActionTakenEvent* event) {
    s_.writeEventPreamble(*event);
    pbEvents::Event& record = s_.newRecord();
    auto* r = record.mutable_actiontakenrecord();
    r->set_subjectid(event->subjectId);
    r->set_subjecttype(event->subjectType);
    r->set_actionstatus(event->actionStatus);
    // Only a sandbox submission has details to store; for other kinds of action get_if returns
    // null and the record ends with the subject and status. The submessage is created before the
    // key is checked, so a submission without a hash key can still be recognised as a submission.
    if (const auto* submission = std::get_if<SandboxSubmissionAction>(&event->actionType)) {
        auto* out = r->mutable_submittosandvex();
        if (submission->submissionHashKey) {
            out->set_submissionhashkey(submission->submissionHashKey->data(),
                                       submission->submissionHashKey->size());
        }
    }
    s_.appendEvent(std::move(record));
    return true;
}
