/*
 * Shared non-template helpers for the providers: one ties a provider's state to the current event,
 * the other turns a symbolic name from a rule into its number.
 */
#include "rules/providers/PropertiesProviderCRT.h"

#include <boost/algorithm/string/predicate.hpp>

#include "ETWMonitorCommon/events/BaseEvent.h"
#include "ETWMonitorCommon/events/Visitor.h"

namespace rules {

bool bindToEvent(const IConditionEvaluationCtx& context, bool& bound, ConstVisitor& visitor) {
    if (context.isProcessScope()) {
        return false;
    }
    // Tested after the scope, so a bound provider still refuses at process scope, yet keeps its
    // binding.
    if (bound) {
        return true;
    }
    const BaseEvent* event = context.getEvent();
    bound = event != nullptr && event->accept(visitor);
    return bound;
}

std::optional<std::int32_t> enumValueIgnoringLocaleCase(EnumNameTable table,
                                                        std::wstring_view text) {
    for (const EnumNameEntry& entry : table) {
        if (boost::algorithm::iequals(text, entry.name)) {
            return entry.value;
        }
    }
    return std::nullopt;
}

}  // namespace rules
