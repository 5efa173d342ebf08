/*
 * Builds the events that carry out a matched rule's actions. Each constructor moves the rule and
 * its match context into RuleActionEvent and then stores the action's own arguments, so the
 * caller's TriggeredRule is used up and every further action needs its own. Two classes do more
 * than store: one marks its process while being built, and the other derives a key from module
 * hashes and a command line to recognise repeated submissions.
 */
#include "ETWMonitorCommon/events/RuleActionEvents.h"

#include <utility>

#include "ETWMonitorCommon/Utility/Sha2.h"
#include "ETWMonitorCommon/acquisition/process/ProcessInfo.h"

MarkAsCompromisedEvent::MarkAsCompromisedEvent(const std::shared_ptr<ProcessInfo>& process,
                                               const Timestamp& timestamp, TriggeredRule&& rule)
    : RuleActionEvent(process, timestamp, std::move(rule)) {
    // An event without a process is allowed and marks nothing. With one, the mark is set on the
    // shared ProcessInfo, so every holder of that object sees it, and destroying the event does
    // not take it back.
    if (process) {
        process->setCompromiseState(1);
    }
}

BlockProcessExecutableEvent::BlockProcessExecutableEvent(
    const std::shared_ptr<ProcessInfo>& process, const Timestamp& timestamp, TriggeredRule&& rule,
    bool shouldClean, bool blockParentProcess)
    : RuleActionEvent(process, timestamp, std::move(rule)),
      shouldClean(shouldClean),
      blockParentProcess(blockParentProcess) {}

// The identifier is the first parameter here, while the other module actions take it after the
// rule.
BlockModuleEvent::BlockModuleEvent(const UniqueModuleIdentifier& umid,
                                   const std::shared_ptr<ProcessInfo>& process,
                                   const Timestamp& timestamp, TriggeredRule&& rule,
                                   bool shouldClean)
    : RuleActionEvent(process, timestamp, std::move(rule)), shouldClean(shouldClean), umid(umid) {}

KillProcessEvent::KillProcessEvent(const std::shared_ptr<ProcessInfo>& process,
                                   const Timestamp& timestamp, TriggeredRule&& rule,
                                   bool isParentProcess, bool isKilledDueToHighRiskScore)
    : RuleActionEvent(process, timestamp, std::move(rule)),
      isParentProcess(isParentProcess),
      isKilledDueToHighRiskScore(isKilledDueToHighRiskScore) {}

// Resolving concerns an alarm, not a process, so the base gets a null process and a default
// timestamp. Consumers that handle all rule actions alike must allow for both.
MarkAsResolvedEvent::MarkAsResolvedEvent(TriggeredRule&& rule,
                                         const boost::uuids::uuid& alarmToResolveUuid)
    : RuleActionEvent(nullptr, Timestamp(), std::move(rule)),
      alarmToResolveUuid(alarmToResolveUuid) {}

SubmitToSandvexEvent::SubmitToSandvexEvent(const std::shared_ptr<ProcessInfo>& process,
                                           const Timestamp& timestamp, TriggeredRule&& rule,
                                           std::int32_t target, const UniqueModuleIdentifier& umid)
    : RuleActionEvent(process, timestamp, std::move(rule)), target(target), umid(umid) {}

std::wstring SubmitToSandvexEvent::submissionCommandLine() const {
    // The null test guards the call below; both cases give the same empty text as a process whose
    // command line is empty.
    if (target == kTargetWithoutCommandLine || !process) {
        return {};
    }
    return process->commandLineText();
}

std::array<std::uint8_t, 32> SubmitToSandvexEvent::submissionHashKey() const {
    sha256_context context;
    sha256_init(&context);
    // The presence byte keeps a missing hash distinct from a present one and marks where the next
    // field starts. With a 20-byte SHA-1, no SHA-256 and no command line, the digest covers 1 + 20
    // + 1 + 1 = 23 bytes.
    const auto addHash = [&context](UniqueModuleIdentifier::Bytes bytes) {
        const std::uint8_t present = bytes.first != nullptr ? 1 : 0;
        sha256_update(&context, &present, 1);
        if (present) {
            sha256_update(&context, bytes.first, bytes.second);
        }
    };
    // SHA-1 goes in before SHA-256; swapping them would change the keys and stored ones would no
    // longer match.
    addHash(umid.sha1Bytes());
    addHash(umid.sha256Bytes());
    // The target enters the key only through this text. Two targets other than
    // kTargetWithoutCommandLine share a key when hashes and command line agree, and a process with
    // an empty command line gets the same key as a submission sent without one.
    const std::wstring commandLine = submissionCommandLine();
    const std::uint8_t hasCommandLine = commandLine.empty() ? 0 : 1;
    sha256_update(&context, &hasCommandLine, 1);
    // The first N bytes of the in-memory UTF-32 text, N its length in characters, not the
    // whole text: stored keys were made this way.
    if (!commandLine.empty()) {
        sha256_update(&context, commandLine.data(), commandLine.size());
    }
    std::array<std::uint8_t, 32> key{};
    // Finishing ends the digest, so every field must have been added before this call.
    sha256_final(&context, key.data(), key.size());
    return key;
}

ReportIncidentEvent::ReportIncidentEvent(const std::optional<RuleParameters>& actionParameter,
                                         const std::shared_ptr<ProcessInfo>& process,
                                         const Timestamp& timestamp, TriggeredRule&& rule,
                                         const std::wstring& ruleName,
                                         std::vector<TriggeredAlarmContext>&& alarms,
                                         const std::optional<ExtraBlock>& extra)
    : RuleActionEvent(process, timestamp, std::move(rule)),
      actionParameter(actionParameter),
      ruleName(ruleName),
      alarms(std::move(alarms)),
      extra(extra) {}

RuleMarkedSuspiciousModuleEvent::RuleMarkedSuspiciousModuleEvent(
    const std::shared_ptr<ProcessInfo>& process, const Timestamp& timestamp, TriggeredRule&& rule,
    const UniqueModuleIdentifier& umid)
    : RuleActionEvent(process, timestamp, std::move(rule)), umid(umid) {}

// The module list is moved in whole, in the caller's order; an empty list is accepted, and
// duplicates are kept.
BlockProcessSuspiciousModulesEvent::BlockProcessSuspiciousModulesEvent(
    const std::shared_ptr<ProcessInfo>& process, const Timestamp& timestamp, TriggeredRule&& rule,
    std::vector<UniqueModuleIdentifier>&& suspiciousModules, bool shouldClean)
    : RuleActionEvent(process, timestamp, std::move(rule)),
      suspiciousModules(std::move(suspiciousModules)),
      shouldClean(shouldClean) {}

DiagnosticEvent::DiagnosticEvent(const std::shared_ptr<ProcessInfo>& process,
                                 const Timestamp& timestamp, TriggeredRule&& rule,
                                 std::string&& diagnosticData, const DiagnosticTask& task)
    : RuleActionEvent(process, timestamp, std::move(rule)),
      diagnosticData(std::move(diagnosticData)),
      task(task) {}

// The increase and the score are stored as given, with no check that they agree. relatedProcess is
// not an argument and starts as an empty optional, which differs from an optional holding a null
// pointer, so readers must test both levels.
RiskScoreIncreasedEvent::RiskScoreIncreasedEvent(const std::shared_ptr<ProcessInfo>& process,
                                                 const Timestamp& timestamp, TriggeredRule&& rule,
                                                 bool isParentProcess, std::int32_t increase,
                                                 std::int32_t riskScore)
    : RuleActionEvent(process, timestamp, std::move(rule)),
      isParentProcess(isParentProcess),
      increase(increase),
      riskScore(riskScore) {}
