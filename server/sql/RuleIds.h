#pragma once
// A rule revision's id with the id of the family it belongs to.

#include <cstdint>

namespace sql_common {

struct RuleIds {
    std::int32_t ruleId = 0;
    std::int32_t familyId = 0;

    friend bool operator==(const RuleIds&, const RuleIds&) = default;
};

}  // namespace sql_common
