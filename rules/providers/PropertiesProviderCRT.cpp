#include "rules/providers/PropertiesProviderCRT.h"

#include "ETWMonitorCommon/events/BaseEvent.h"
#include "ETWMonitorCommon/events/Visitor.h"

namespace rules {

bool bindToEvent(const IConditionEvaluationCtx& context, bool& bound, ConstVisitor& visitor) {
    if (context.isProcessScope()) {
        return false;
    }
    if (bound) {
        return true;
    }
    const BaseEvent* event = context.getEvent();
    bound = event != nullptr && event->accept(visitor);
    return bound;
}

}  // namespace rules
