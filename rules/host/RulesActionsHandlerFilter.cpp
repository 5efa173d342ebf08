#include "rules/host/RulesActionsHandlerFilter.h"

#include <fmt/format.h>

#include "ETWMonitorCommon/Utility/IReporting.h"
#include "ETWMonitorCommon/acquisition/process/ProcessInfo.h"
#include "ETWMonitorCommon/events/RuleActionEvents.h"
#include "ETWMonitorCommon/events/Visitor.h"
#include "rules/engine/RuleLanguage.h"

namespace {

ActionProcessTarget processTarget(const ProcessInfo* process, std::int32_t ruleId) {
    if (process == nullptr) {
        return ActionProcessTarget{0xFFFFFFFF, ProcessInfo::kNoStartKey, ruleId};
    }
    return ActionProcessTarget{process->pid, process->startKey, ruleId};
}

ActionProcessTarget noProcessTarget(std::int32_t ruleId) {
    return processTarget(nullptr, ruleId);
}

std::int32_t actionBit(rules::RuleActionTypes action) {
    return static_cast<std::int32_t>(action);
}

class EntryFromEventVisitor : public ConstVisitor {
public:
    RuleActionHistoryEntry entry;

    bool visitBlockProcessExecutableEvent(const BlockProcessExecutableEvent* event) override {
        entry.action = actionBit(rules::action::BlockProcessExecutable);
        if (event->process) {
            entry.target = event->process->umid;
        }
        return true;
    }
    bool visitBlockModuleEvent(const BlockModuleEvent* event) override {
        entry = {actionBit(rules::action::BlockModule), event->umid};
        return true;
    }
    bool visitIsolationByRuleEvent(const IsolationByRuleEvent* event) override {
        entry = {actionBit(rules::action::IsolateFromNetwork), noProcessTarget(event->ruleId)};
        return true;
    }
    bool visitKillProcessEvent(const KillProcessEvent* event) override {
        const ProcessInfo* target = event->process.get();
        if (target != nullptr && event->isParentProcess) {
            target = target->parent().get();
        }
        entry = {actionBit(rules::action::KillProcess), processTarget(target, event->ruleId)};
        return true;
    }
    bool visitShutdownEvent(const ShutdownEvent* event) override {
        entry = {actionBit(rules::action::Shutdown), noProcessTarget(event->ruleId)};
        return true;
    }
    bool visitLogOutEvent(const LogOutEvent* event) override {
        entry = {actionBit(rules::action::LogOutUser), noProcessTarget(event->ruleId)};
        return true;
    }
    bool visitRebootEvent(const RebootEvent* event) override {
        entry = {actionBit(rules::action::Reboot), noProcessTarget(event->ruleId)};
        return true;
    }
    bool visitSubmitToSandvexEvent(const SubmitToSandvexEvent* event) override {
        entry = {actionBit(rules::action::SubmitToSandvex), event->submissionHashKey()};
        return true;
    }
    bool visitBlockProcessSuspiciousModulesEvent(
        const BlockProcessSuspiciousModulesEvent* event) override {
        entry = {actionBit(event->shouldClean ? rules::action::CleanAndBlockProcessSuspiciousModules
                                              : rules::action::BlockProcessSuspiciousModules),
                 processTarget(event->process.get(), event->ruleId)};
        return true;
    }
};

std::string upperHexDigest(const RuleActionHistoryEntry::Digest& digest) {
    return fmt::format("{:02X}", fmt::join(digest, ""));
}

}  // namespace

RuleActionHistoryEntry RuleActionHistoryEntry::fromEvent(const BaseEvent* event) {
    EntryFromEventVisitor visitor;
    event->accept(visitor);
    return visitor.entry;
}

std::string RuleActionHistoryEntry::targetText() const {
    if (!target) {
        return "-";
    }
    switch (target->index()) {
        case 0:
            return fmt::format("Sha1Hash: {}", std::get<0>(*target));
        case 1: {
            const auto& process = std::get<1>(*target);
            return fmt::format("Pid: {}, ruleId: {}", process.pid, process.ruleId);
        }
        default:
            return fmt::format("Hash Key: {}", upperHexDigest(std::get<2>(*target)));
    }
}

std::size_t std::hash<RuleActionHistoryEntry>::operator()(
    const RuleActionHistoryEntry& entry) const noexcept {
    std::size_t seed = std::hash<std::int32_t>()(entry.action);
    const auto combine = [&seed](std::size_t value) {
        seed ^= value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
    };
    if (!entry.target) {
        return seed;
    }
    combine(entry.target->index());
    switch (entry.target->index()) {
        case 0:
            combine(std::hash<UniqueModuleIdentifier>()(std::get<0>(*entry.target)));
            break;
        case 1: {
            const auto& process = std::get<1>(*entry.target);
            combine(process.pid);
            combine(process.startKey);
            combine(static_cast<std::uint32_t>(process.ruleId));
            break;
        }
        default:
            for (std::uint8_t byte : std::get<2>(*entry.target)) {
                combine(byte);
            }
            break;
    }
    return seed;
}

RulesActionsHandlerFilter::RulesActionsHandlerFilter(rules::ActionsExpirations actionsExpirations,
                                                     RuleActionHistory* history,
                                                     IEventsConsumer* next, IReporting* reporting,
                                                     Clock clock)
    : actionsExpirations_(std::move(actionsExpirations)),
      history_(history),
      next_(next),
      reporting_(reporting),
      clock_(std::move(clock)) {}

bool RulesActionsHandlerFilter::consume(BaseEvent* event) {
    const RuleActionHistoryEntry entry = RuleActionHistoryEntry::fromEvent(event);
    if (entry.action == 0) {
        return next_->consume(event);
    }
    const utils::TimePoint now = clock_();
    const auto [position, inserted] = history_->try_emplace(entry, now);
    if (!inserted) {
        const std::int64_t elapsed = (now - position->second).count();
        const auto expiration =
            static_cast<std::int64_t>(rules::actionExpiration(actionsExpirations_, entry.action));
        if (elapsed <= expiration) {
            logFormatted(reporting_, ReportingLevelDebug,
                         "Filtering out action {}, action timer not expired. Action target: {}",
                         rules::actionNameUtf8(static_cast<rules::RuleActionTypes>(entry.action)),
                         entry.targetText());
            return true;
        }
        position->second = now;
    }
    return next_->consume(event);
}
