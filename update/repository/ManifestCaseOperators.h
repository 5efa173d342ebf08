#pragma once
// The typed operators of the decision tree's case nodes. A case node names at most one
// operator member ("eq", "ne", "gt", "ge", "lt", "le", "starts_with", "ends_with",
// "contains", "not_contains", "in_range", "not_in_range", "in_set", "not_in_set"); its value
// is the operand. The condition element's JSON kind decides how both are read and compared:
// text ignoring the case of 'A'..'Z', signed integers, doubles, booleans (false before true);
// a null element passes every operator and an array, object, unsigned or undefined element
// fails every one.

#include <string_view>

#include "legacy/norvjson/Value.h"

// The first member of the case node, in document order, named as an operator; an empty view
// when there is none. The view points at static text.
std::string_view findCaseOperator(const norvjson::value& caseNode);

// Whether `element` satisfies the case node's operator `name` (an unknown name fails).
bool evaluateCaseOperator(const norvjson::value& element, const norvjson::value& caseNode,
                          std::string_view name);
