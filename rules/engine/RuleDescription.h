#pragma once
// The texts and identity of one rule that alarms, actions and logs show. Created once per
// rule and shared read-only (std::shared_ptr) by everything that reports on the rule.

#include <cstdint>
#include <string>

#include <boost/uuid/uuid.hpp>

namespace rules {

struct RuleDescription {
    std::wstring name;
    std::int32_t severity = 0;
    std::wstring category;
    std::wstring explanation;
    // Nil when the rule has none.
    boost::uuids::uuid guid{};
    bool isSilent = false;
};

}  // namespace rules
