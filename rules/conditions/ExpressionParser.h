#pragma once
// The condition builder: turns one expression element of a rule ("condition" and "operator"
// elements below it) into condition nodes, registers every node with the rule's parsing
// site (equal nodes are stored once) and gives the id of the expression's root.
//
// Rule errors are never thrown: the first one stops the build and leaves exactly one
// localized message in the error record, at the offending element's position (0 for an
// operator the property type lacks and for a value the type cannot read). Nodes registered
// before an error stay registered. Operand ids are sorted, so the order operands are
// written in never makes two conditions different.

#include <cstdint>

#include "rules/engine/RuleLanguage.h"

namespace pugi {
class xml_node;
}
namespace utils {
struct ErrorInfo;
}

namespace rules {

class IExpressionParserSite;

// Operators nest at most this deep. The parser, the markup check and the evaluation of a
// condition tree recurse once per level; a bound keeps a rule of any size within a
// secondary thread's 512 KiB stack.
inline constexpr std::uint32_t kMaxOperatorNesting = 64;

// The state of one build.
struct ExpressionParser {
    IExpressionParserSite& site;
    utils::ErrorInfo& errorInfo;
    // The rule's target operating system, handed to the providers' type and pattern readers
    // (it decides how a path is read).
    std::uint32_t parseOption;
    // The rule's actions; a property restricted for one of them is refused.
    RuleActionTypes actionMask;
    // Operators open around the one being read.
    std::uint32_t depth = 0;
};

// True with the root's id; an expression without conditions is the constant True. Two or
// more top-level children are refused (message 270), and so are operators nested deeper than
// kMaxOperatorNesting (message 347, at the first operator too deep).
bool parseExpression(IExpressionParserSite& site, std::uint32_t& conditionId,
                     const pugi::xml_node& element, utils::ErrorInfo& errorInfo,
                     std::uint32_t parseOption, RuleActionTypes actionMask);

}  // namespace rules
