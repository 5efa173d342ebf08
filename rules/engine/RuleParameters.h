#pragma once
// The parameter of one action of a rule: how the incidents of a ReportIncident action are
// grouped, or the number of a risk-score action. A rule keeps one per action that has a
// parameter; the rule-action events carry it on. A plain value, copied freely.
//
// The alternatives keep this order: it is the stored alternative index.

#include <chrono>
#include <cstdint>
#include <variant>

namespace rule_parameters {

struct GroupByComputers {
    friend bool operator==(const GroupByComputers&, const GroupByComputers&) = default;
};
struct GroupByTime {
    std::chrono::microseconds duration{};
    friend bool operator==(const GroupByTime&, const GroupByTime&) = default;
};
struct GroupByTimeAndComputers {
    std::chrono::microseconds duration{};
    friend bool operator==(const GroupByTimeAndComputers&,
                           const GroupByTimeAndComputers&) = default;
};

using Alternatives =
    std::variant<GroupByComputers, GroupByTime, GroupByTimeAndComputers, std::uint32_t>;

}  // namespace rule_parameters

class RuleParameters : public rule_parameters::Alternatives {
public:
    struct GroupBy {
        using Computers = rule_parameters::GroupByComputers;
        using Time = rule_parameters::GroupByTime;
        using TimeAndComputers = rule_parameters::GroupByTimeAndComputers;
    };

    using rule_parameters::Alternatives::Alternatives;
    using rule_parameters::Alternatives::operator=;

    const rule_parameters::Alternatives& alternatives() const { return *this; }
    friend bool operator==(const RuleParameters& a, const RuleParameters& b) {
        return a.alternatives() == b.alternatives();
    }
};
