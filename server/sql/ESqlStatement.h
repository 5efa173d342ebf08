#pragma once
// The statement ids of the server database and their names. The list is ESqlStatement.def;
// headers that only pass ids along declare the enum opaquely (ISqlStatementsHandler.h) and
// leave this one to the files that name a statement.
//
// The names are the keys of the statement file and the labels of the statement statistics.
// Both lookups read tables that are fixed at compile time and may be called from any thread.

#include <cstdint>
#include <string_view>

enum class ESqlStatement : std::int32_t {
#define X(name, number) name = number,
#include "server/sql/ESqlStatement.def"
#undef X
};

// The ids that a statement file may fill: the dialect fragments and the whole statements.
inline constexpr std::int32_t kFirstStoredSqlStatement = 3;
inline constexpr std::int32_t kLastStoredSqlStatement = 847;
// The front-end queries, whose names are also the configuration sections that hold them.
inline constexpr std::int32_t kFirstFrontendQuery = 848;
inline constexpr std::int32_t kLastFrontendQuery = 912;

// The name of `id` ("FUNCTION_CALL"), a view of a constant NUL-terminated text. Throws
// std::out_of_range for a value outside the list.
std::string_view sqlStatementName(ESqlStatement id);

// The name of a front-end query. Throws std::invalid_argument for any other id.
std::string_view frontendQueryName(ESqlStatement id);

// The id named `name` (exact, case-sensitive), whatever its range; MISC for an unknown name.
ESqlStatement findSqlStatement(std::string_view name);

// The id named `name` (exact, case-sensitive) when it is a stored id (3 to 847). Throws
// std::invalid_argument for any other name, including the ids that name no statement and the
// front-end queries.
ESqlStatement sqlStatementFromName(std::string_view name);

// The front-end query whose configuration section is `name` (exact, case-sensitive). Throws
// std::invalid_argument for any other name.
ESqlStatement frontendQueryFromSectionName(std::string_view name);
