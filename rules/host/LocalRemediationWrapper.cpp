#include "rules/host/LocalRemediationWrapper.h"

#include <algorithm>
#include <vector>

#include "ETWMonitorCommon/events/RuleActionEvents.h"

namespace {

constexpr std::size_t kActionHistoryTrimThreshold = 100;

}  // namespace

LocalRemediationWrapper::LocalRemediationWrapper(
    IReporting* reporting, IEventsConsumer* downstream,
    std::unique_ptr<ILocalRuleActionsHandler> actionsHandler,
    rules::ActionsExpirations actionsExpirations, RulesActionsHandlerFilter::Clock clock)
    : reporting_(reporting),
      downstream_(downstream),
      actionsHandler_(std::move(actionsHandler)),
      actionsFilter_(std::move(actionsExpirations), &actionHistory_, actionsHandler_.get(),
                     reporting_, std::move(clock)) {}

bool LocalRemediationWrapper::pass(BaseEvent* event) {
    return actionsFilter_.consume(event) || downstream_->consume(event);
}

bool LocalRemediationWrapper::consume(BaseEvent* event) {
    const bool taken = pass(event);
    if (std::unique_ptr<KillProcessEvent> generated = actionsHandler_->takeGeneratedEvent()) {
        const bool generatedTaken = pass(generated.get());
        return taken && generatedTaken;
    }
    return taken;
}

void LocalRemediationWrapper::trimActionHistory() {
    if (actionHistory_.size() <= kActionHistoryTrimThreshold) {
        return;
    }
    std::vector<RuleActionHistory::const_iterator> byTime;
    byTime.reserve(actionHistory_.size());
    for (auto it = actionHistory_.cbegin(); it != actionHistory_.cend(); ++it) {
        byTime.push_back(it);
    }
    const std::size_t dropped = byTime.size() / 2;
    std::nth_element(byTime.begin(), byTime.begin() + static_cast<std::ptrdiff_t>(dropped),
                     byTime.end(),
                     [](const auto& a, const auto& b) { return a->second < b->second; });
    for (std::size_t i = 0; i < dropped; ++i) {
        actionHistory_.erase(byTime[i]);
    }
}
