#pragma once
// Which event classes a property group describes: the provider is bound to a sample of every
// class in turn, so a group's table of (class, scope) -> applies is one list per scope.

#include <string>
#include <vector>

#include "ETWMonitorCommon/events/EventSamples.h"
#include "ETWMonitorCommon/events/Events.h"
#include "rules/RulesTestSupport.h"
#include "rules/engine/IPropertiesProvider.h"

namespace rules_test {

// The names of the classes, in visitor order, whose sample `provider` binds to at event
// scope, or with `processScope` at the scope of the event's process. The provider is reset
// after each class; the context names `computer` as the evaluated machine.
inline std::vector<std::string> classesBound(rules::IPropertiesProvider& provider,
                                             bool processScope,
                                             std::shared_ptr<INode> computer = nullptr) {
    const auto process = event_samples::makeProcessRecord();
    FakeEvaluationContext context;
    context.processScope = processScope;
    context.process = process;
    context.computer = std::move(computer);
    std::vector<std::string> bound;
#define NORVS_EVENT_CLASS(Class)                                                            \
    {                                                                                       \
        const auto event = event_samples::makeSample<Class>(process, event_samples::kTime); \
        context.event = event.get();                                                        \
        if (provider.setContext(context)) {                                                 \
            bound.emplace_back(#Class);                                                     \
        }                                                                                   \
        provider.resetContext();                                                            \
    }
#include "ETWMonitorCommon/events/EventClasses.def"
    return bound;
}

// Every class name, in visitor order.
inline std::vector<std::string> allEventClassNames() {
    std::vector<std::string> names;
#define NORVS_EVENT_CLASS(Class) names.emplace_back(#Class);
#include "ETWMonitorCommon/events/EventClasses.def"
    return names;
}

}  // namespace rules_test
