#pragma once
// Reading columns and binding parameters by value type: one overload of dbc::readColumn and of
// dbc::bindParameter per type, so that every value of a type is read and bound one way; the
// module identifier's three parameters; and a few conversions of stored texts.
//
// Indexes are 0-based. The functions add no error handling: a dbc::SQLException of the
// connection passes through them.

#include <array>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/uuid/uuid.hpp>

#include "ETWMonitorCommon/Utility/TimeUtils.h"
#include "server/sql/StatementFunctions.h"

#include "ETWMonitorCommon/modinfo/UniqueModuleIdentifier.h"

class Path;

namespace dbc {

// Wide text is the column's UTF-8 text converted.
void readColumn(ResultSet* rows, std::uint32_t column, std::wstring& value);
void readColumn(ResultSet* rows, std::uint32_t column, std::string& value);
void readColumn(ResultSet* rows, std::uint32_t column, std::int32_t& value);
void readColumn(ResultSet* rows, std::uint32_t column, std::uint32_t& value);
// True when the number is not 0.
void readColumn(ResultSet* rows, std::uint32_t column, bool& value);
void readColumn(ResultSet* rows, std::uint32_t column, std::int64_t& value);
void readColumn(ResultSet* rows, std::uint32_t column, std::uint64_t& value);
void readColumn(ResultSet* rows, std::uint32_t column, std::tm& value);
// The calendar time as UTC; the time point 0 for NULL and for a time that has no time point.
void readColumn(ResultSet* rows, std::uint32_t column, utils::TimePoint& value);
// None for NULL, for a time that has no time point and for the time point 0
// (1970-01-01 00:00:00, which stands for "no time" in stored rows).
void readColumn(ResultSet* rows, std::uint32_t column, std::optional<utils::TimePoint>& value);
// The nil uuid for NULL.
void readColumn(ResultSet* rows, std::uint32_t column, boost::uuids::uuid& value);

template <typename T>
void readColumn(const std::unique_ptr<ResultSet>& rows, std::uint32_t column, T& value) {
    readColumn(rows.get(), column, value);
}

void bindParameter(PreparedStatement* statement, std::uint32_t index, std::int64_t value);
void bindParameter(PreparedStatement* statement, std::uint32_t index, std::uint64_t value);
void bindParameter(PreparedStatement* statement, std::uint32_t index, std::int32_t value);
void bindParameter(PreparedStatement* statement, std::uint32_t index, std::uint32_t value);
// UTF-8 text of `length` bytes.
void bindParameter(PreparedStatement* statement, std::uint32_t index, const char* text,
                   std::size_t length);
// Wide text of `length` characters.
void bindParameter(PreparedStatement* statement, std::uint32_t index, const wchar_t* text,
                   std::size_t length);
void bindParameter(PreparedStatement* statement, std::uint32_t index, const std::tm& value);
// Whole seconds as UTC calendar time; NULL for a time that has none.
void bindParameter(PreparedStatement* statement, std::uint32_t index,
                   const utils::TimePoint& value);
void bindParameter(PreparedStatement* statement, std::uint32_t index, const Sha1Bytes& value);
void bindParameter(PreparedStatement* statement, std::uint32_t index, const Sha256Bytes& value);
void bindParameter(PreparedStatement* statement, std::uint32_t index,
                   const boost::uuids::uuid& value);

template <typename... Values>
void bindParameter(const std::unique_ptr<PreparedStatement>& statement, std::uint32_t index,
                   const Values&... values) {
    bindParameter(statement.get(), index, values...);
}

}  // namespace dbc

// The number of rows when the result set knows it, else 0 (also for no result set); for
// reserving space.
std::size_t rowCountOrZero(const std::unique_ptr<dbc::ResultSet>& rows);

// Binds the SHA-256, the SHA-1 and the SHA-1 again at `index`, `index` + 1 and `index` + 2
// (a binary NULL for an absent hash) and advances `index` by 3.
void setModuleIdentifierParameters(dbc::PreparedStatement* statement,
                                   const UniqueModuleIdentifier& identifier, std::uint32_t& index);
inline void setModuleIdentifierParameters(const std::unique_ptr<dbc::PreparedStatement>& statement,
                                          const UniqueModuleIdentifier& identifier,
                                          std::uint32_t& index) {
    setModuleIdentifierParameters(statement.get(), identifier, index);
}

// The module identifier of a SHA-1 and a SHA-256 column; a NULL column, or one of another
// length, is an absent part.
UniqueModuleIdentifier getModuleIdentifierColumns(dbc::ResultSet* rows, int sha1Column,
                                                  int sha256Column);
inline UniqueModuleIdentifier getModuleIdentifierColumns(
    const std::unique_ptr<dbc::ResultSet>& rows, int sha1Column, int sha256Column) {
    return getModuleIdentifierColumns(rows.get(), sha1Column, sha256Column);
}

namespace sql_common {

// (major, minor, patch) of a database server's version text such as "10.11.6-MariaDB": the
// first three dot-separated parts (empty ones skipped), each the decimal number it starts
// with (after white space), 0 when it starts with none, cut to 16 bits; missing parts are 0.
std::array<std::uint16_t, 3> parseVersion(std::string_view text);

// The text before the first backslash, or all of it: the host of "host\instance".
std::string hostPartOf(std::string_view text);

// The path of a known-path id and a remainder stored in two parts, joined as they are.
Path makePath(std::uint32_t knownPathId, std::string_view first, std::string_view second);

// Worker threads for database work: one and a half per hardware thread, or 32 when the system
// does not say how many it has.
unsigned int defaultWorkerCount();

}  // namespace sql_common
