#pragma once
// Compiles a rule's `definition` element into pool indices: the process, parent and
// ancestor conditions, and the operations, each given its own stage bit from bit 1 up (a
// write also claims the next bit, for the truncation it covers). Every condition tree goes
// through the condition builder, which registers its nodes with `site`.
//
// Errors are never thrown: the first one stops the compilation, leaves one localized
// message at the offending element's position in `error`, and the result is false.
// Conditions registered before the error stay registered.

#include "ETWMonitorCommon/Utility/ErrorInfo.h"
#include "rules/engine/CompiledDefinition.h"
#include "rules/engine/RuleMetadata.h"

namespace pugi {
class xml_node;
}

namespace rules {

class IExpressionParserSite;

// The metadata gives the builder the rule's target operating system and actions.
bool compileDefinition(IExpressionParserSite& site, const RuleMetadata& metadata,
                       const pugi::xml_node& definition, utils::ErrorInfo& error,
                       CompiledDefinition& out);

}  // namespace rules
