#pragma once
// Suppresses a response action that was already let through for the same target within the
// action's expiration time; everything else goes on to the next consumer.
//
// A target is identified by `RuleActionHistoryEntry`: the action bit and what it was aimed at
// (a file's hashes, a process with the rule that asked, or a submission digest). A process is
// identified by its pid together with its start key, so a new process that reuses the pid is
// a new target. An entry's time moves only when an action is let through, so a steady stream
// of repetitions passes once per expiration time.
//
// Not thread-safe: the rules host calls it under its own lock, one event at a time.

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>

#include "ETWMonitorCommon/Utility/TimeUtils.h"
#include "ETWMonitorCommon/events/IEventsConsumer.h"
#include "ETWMonitorCommon/modinfo/UniqueModuleIdentifier.h"
#include "rules/host/ActionsExpirations.h"

class IReporting;

struct ActionProcessTarget {
    // 0xFFFFFFFF when the action names no process.
    std::uint32_t pid = 0xFFFFFFFF;
    // The process's start key (ProcessInfo::kNoStartKey without a process): pids are reused.
    std::uint64_t startKey = ~std::uint64_t{0};
    std::int32_t ruleId = 0;

    friend bool operator==(const ActionProcessTarget&, const ActionProcessTarget&) = default;
};

struct RuleActionHistoryEntry {
    using Digest = std::array<std::uint8_t, 32>;
    using Target = std::variant<UniqueModuleIdentifier, ActionProcessTarget, Digest>;

    // One rule action bit; 0 for an event that is no handled rule action.
    std::int32_t action = 0;
    std::optional<Target> target;

    friend bool operator==(const RuleActionHistoryEntry&, const RuleActionHistoryEntry&) = default;

    static RuleActionHistoryEntry fromEvent(const BaseEvent* event);
    // "-", "Sha1Hash: sha1: .., sha256: ..", "Pid: {}, ruleId: {}" or "Hash Key: {}".
    std::string targetText() const;
};

template <>
struct std::hash<RuleActionHistoryEntry> {
    std::size_t operator()(const RuleActionHistoryEntry& entry) const noexcept;
};

using RuleActionHistory = std::unordered_map<RuleActionHistoryEntry, utils::TimePoint>;

class RulesActionsHandlerFilter : public IEventsConsumer {
public:
    using Clock = std::function<utils::TimePoint()>;

    // `history` and `next` are borrowed and must outlive the filter.
    RulesActionsHandlerFilter(rules::ActionsExpirations actionsExpirations,
                              RuleActionHistory* history, IEventsConsumer* next,
                              IReporting* reporting, Clock clock = utils::systemNow);

    // True when the event was suppressed here; otherwise the next consumer's answer.
    bool consume(BaseEvent* event) override;

private:
    rules::ActionsExpirations actionsExpirations_;
    RuleActionHistory* history_;
    IEventsConsumer* next_;
    IReporting* reporting_;
    Clock clock_;
};
