#pragma once
// The rule filter under which an evaluator applies only the extended incident rules (those
// whose definition holds a sequence or a threshold) with all their exclusions. The rules host
// runs a batch's detections through such an evaluator once more, so that sequences and
// thresholds count detections as well as events.

#include "rules/engine/IEngine.h"

namespace hvr {

// Both predicates are stateless; any thread may use the filter.
rules::RulesFilter getExtendedIncidentRulesFilter();

}  // namespace hvr
