#pragma once
// A set of SQL condition texts, kept once each in byte order, so that the SQL built from it
// does not depend on the order conditions were found in.

#include <set>
#include <string>
#include <string_view>

#include <fmt/format.h>

class SqlConditionSet {
public:
    // An empty text is no condition.
    void add(std::string condition) {
        if (!condition.empty()) {
            conditions_.insert(std::move(condition));
        }
    }
    bool empty() const { return conditions_.empty(); }
    std::size_t size() const { return conditions_.size(); }
    const std::set<std::string>& conditions() const { return conditions_; }

    // "(a) OR (b)"; empty for an empty set.
    std::string toSql() const { return joinedWith("OR"); }
    // "(a) AND (b)"; empty for an empty set.
    std::string toSqlConjunction() const { return joinedWith("AND"); }
    // "(a) <keyword> (b)"; empty for an empty set.
    std::string joinedWith(std::string_view keyword) const {
        if (conditions_.empty()) {
            return {};
        }
        const std::string separator = fmt::format(") {} (", keyword);
        return fmt::format("({})", fmt::join(conditions_, separator));
    }

private:
    std::set<std::string> conditions_;
};
