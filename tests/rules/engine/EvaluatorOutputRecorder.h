#pragma once
// What a rule evaluator passed downstream, one line per event: its class, the rule of a hit
// count or triggered rule, and the process's pid. Comparing the lines of two evaluators
// compares their outputs and their order.

#include <string>
#include <typeinfo>
#include <vector>

#include <fmt/format.h>
#include <boost/core/demangle.hpp>

#include "ETWMonitorCommon/acquisition/process/ProcessInfo.h"
#include "ETWMonitorCommon/events/Events.h"
#include "rules/engine/RulesEngine.h"

namespace rules {

class EvaluatorOutputRecorder : public IEventsConsumer {
public:
    bool consume(BaseEvent* event) override {
        std::string line = boost::core::demangle(typeid(*event).name());
        if (const auto* hit = dynamic_cast<const RuleHitCount*>(event)) {
            line += fmt::format(" rule={} exclusion={}", hit->key.ruleId, hit->key.isExclusion);
        }
        if (const auto* triggered = dynamic_cast<const TriggeredRule*>(event)) {
            line += fmt::format(" rule={}", triggered->ruleId);
        }
        if (event->process) {
            line += fmt::format(" pid={}", event->process->pid);
        }
        lines.push_back(std::move(line));
        return true;
    }
    std::vector<std::string> lines;
};

}  // namespace rules
