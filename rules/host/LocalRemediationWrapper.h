#pragma once
// The consumer the rules host gives its rule evaluator: each emitted event passes the
// rule-action filter, then the local rule actions handler (which carries out kills and
// risk-score increases on this machine); what neither takes goes on downstream. An event the
// handler generates while handling one (a kill ordered by a high risk score) takes the same
// path right after it.
//
// A wrapper lives from one engine rebuild to the next; its history starts empty and the host
// trims it after every batch. Not thread-safe: the host calls it under its own lock.

#include <memory>

#include "ETWMonitorCommon/events/IEventsConsumer.h"
#include "ETWMonitorCommon/events/Visitor.h"
#include "ETWMonitorCommon/response/ILocalRuleActionsHandler.h"
#include "rules/host/RulesActionsHandlerFilter.h"

class LocalRemediationWrapper : public IEventsConsumer, public ConstVisitor {
public:
    // `downstream` is borrowed and must outlive the wrapper.
    LocalRemediationWrapper(IReporting* reporting, IEventsConsumer* downstream,
                            std::unique_ptr<ILocalRuleActionsHandler> actionsHandler,
                            rules::ActionsExpirations actionsExpirations,
                            RulesActionsHandlerFilter::Clock clock = utils::systemNow);

    // True when the event (and the one the handler generated for it, if any) was taken here
    // or downstream.
    bool consume(BaseEvent* event) override;
    // Above 100 entries, drops the older half of the history.
    void trimActionHistory();

    const RuleActionHistory& actionHistory() const { return actionHistory_; }

private:
    bool pass(BaseEvent* event);

    IReporting* reporting_;
    IEventsConsumer* downstream_;
    std::unique_ptr<ILocalRuleActionsHandler> actionsHandler_;
    RuleActionHistory actionHistory_;
    RulesActionsHandlerFilter actionsFilter_;
};
