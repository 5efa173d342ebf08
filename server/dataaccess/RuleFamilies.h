#pragma once
// What the operations over rules and over their targets share of a rule's family: every
// revision of a rule is a row of its own, and all revisions share the family id, the id of the
// first one. Targets are stored under the family, so that a new revision keeps them.

#include <cstddef>
#include <cstdint>

class DataAccess;

namespace dbc {
class Connection;
}

namespace da {

// The longest texts a rule revision row stores, in characters; longer ones are cut.
inline constexpr std::size_t kRuleNameLength = 256;
inline constexpr std::size_t kRuleMessageLength = 1024;
inline constexpr std::size_t kRuleCategoryLength = 255;

// The family of the rule revision `ruleId`, on the caller's connection: true with `familyId`
// written when the rule is stored, false with it untouched otherwise (SQL errors propagate).
bool readRuleFamilyId(DataAccess* access, std::int32_t ruleId, std::int32_t* familyId,
                      dbc::Connection* connection);

}  // namespace da
