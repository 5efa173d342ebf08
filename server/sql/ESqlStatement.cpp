#include "server/sql/ESqlStatement.h"

#include <array>
#include <cstddef>
#include <stdexcept>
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
        return {};
    }
    return kSqlStatementRows[value].name;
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
