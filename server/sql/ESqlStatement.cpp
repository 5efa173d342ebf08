#include "server/sql/ESqlStatement.h"

#include <array>
#include <cstddef>
#include <stdexcept>
#include <string>
#include <unordered_map>

namespace {

struct SqlStatementRow {
    std::string_view name;
    std::int32_t value;
};

constexpr SqlStatementRow kSqlStatementRows[] = {
#define X(name, number) {#name, number},
#include "server/sql/ESqlStatement.def"
#undef X
};

constexpr std::size_t kSqlStatementCount = 913;
static_assert(std::size(kSqlStatementRows) == kSqlStatementCount);

// Row k holds the value k, so a name is one index away and every value has its one name.
constexpr bool sqlStatementRowsInValueOrder() {
    for (std::size_t i = 0; i < std::size(kSqlStatementRows); ++i) {
        if (kSqlStatementRows[i].value != static_cast<std::int32_t>(i)) {
            return false;
        }
    }
    return true;
}
static_assert(sqlStatementRowsInValueOrder());
// The front-end queries close the list.
static_assert(kSqlStatementRows[kFirstFrontendQuery].name == "machines");
static_assert(kLastFrontendQuery + 1 == static_cast<std::int32_t>(kSqlStatementCount));

const std::unordered_map<std::string_view, std::int32_t>& sqlStatementValuesByName() {
    static const std::unordered_map<std::string_view, std::int32_t> values = [] {
        std::unordered_map<std::string_view, std::int32_t> map;
        map.reserve(kSqlStatementCount);
        for (const SqlStatementRow& row : kSqlStatementRows) {
            map.emplace(row.name, row.value);
        }
        return map;
    }();
    return values;
}

}  // namespace

std::string_view sqlStatementName(ESqlStatement id) {
    const auto value = static_cast<std::int32_t>(id);
    if (value < 0 || static_cast<std::size_t>(value) >= kSqlStatementCount) {
        throw std::out_of_range("ESqlStatement value " + std::to_string(value) +
                                " is outside of the statement list");
    }
    return kSqlStatementRows[value].name;
}

std::string_view frontendQueryName(ESqlStatement id) {
    const auto value = static_cast<std::int32_t>(id);
    if (value < kFirstFrontendQuery || value > kLastFrontendQuery) {
        throw std::invalid_argument(
            "Passed ESqlStatement value is outside of the Frontend query enum scope");
    }
    return kSqlStatementRows[value].name;
}

ESqlStatement findSqlStatement(std::string_view name) {
    const auto& values = sqlStatementValuesByName();
    const auto found = values.find(name);
    return found == values.end() ? ESqlStatement::MISC : static_cast<ESqlStatement>(found->second);
}

ESqlStatement sqlStatementFromName(std::string_view name) {
    const auto& values = sqlStatementValuesByName();
    const auto found = values.find(name);
    if (found == values.end() || found->second < kFirstStoredSqlStatement ||
        found->second > kLastStoredSqlStatement) {
        throw std::invalid_argument("Unknown sql statement name to map an ESqlStatement value");
    }
    return static_cast<ESqlStatement>(found->second);
}

ESqlStatement frontendQueryFromSectionName(std::string_view name) {
    const auto& values = sqlStatementValuesByName();
    const auto found = values.find(name);
    if (found == values.end() || found->second < kFirstFrontendQuery) {
        throw std::invalid_argument(
            "Unknown config section name to map a frontend query ESqlStatement value");
    }
    return static_cast<ESqlStatement>(found->second);
}
