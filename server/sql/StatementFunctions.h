#pragma once
// The small steps that every data-layer operation takes around a dbc statement: binding a
// time, a uuid or an optional text, stepping through rows, reading wide text, uuids and
// hashes, and the text of an SQL error for the log.
//
// The functions add no error handling of their own: a dbc::SQLException of the connection
// passes through them unchanged.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <boost/optional.hpp>
#include <boost/uuid/uuid.hpp>

#include "ETWMonitorCommon/Utility/TimeUtils.h"

#include "server/sql/SqlStatement.h"

namespace dbc {
class Connection;
class PreparedStatement;
class ResultSet;
class SQLException;
class Statement;
}  // namespace dbc

using Md5Bytes = std::array<std::uint8_t, 16>;
using Sha1Bytes = std::array<std::uint8_t, 20>;
using Sha256Bytes = std::array<std::uint8_t, 32>;

// Binds the time's whole seconds as UTC calendar time (the calendar day alone with
// `dateOnly`). A time that has no calendar form is bound as NULL: binding nothing would run
// the statement with whatever the parameter held before.
void setTimePointParameter(dbc::PreparedStatement* statement, int index,
                           const utils::TimePoint& time, bool dateOnly);

// The 16 bytes, or a binary NULL when `nullIfNil` is set and the uuid is nil.
void setUuidParameter(dbc::PreparedStatement* statement, int index, const boost::uuids::uuid& uuid,
                      bool nullIfNil);
template <typename Pointer>
void setUuidParameter(const Pointer& statement, int index, const boost::uuids::uuid& uuid,
                      bool nullIfNil) {
    setUuidParameter(statement.get(), index, uuid, nullIfNil);
}

// A name of the form [A-Za-z_][A-Za-z0-9_]*: one that may be formatted into a statement's text
// without changing what the statement does.
bool isPlainSqlIdentifier(std::string_view name);

// Runs `text` as the statement `id` on a plain statement: execute's and executeUpdate's
// answers (rows given; rows changed).
bool executeSql(dbc::Statement* statement, std::string_view text, ESqlStatement id);
long long executeSqlUpdate(dbc::Statement* statement, std::string_view text, ESqlStatement id);

// Whole seconds since 1970 as a 64-bit integer, truncated toward zero (-1 for 1.5 s before).
void setTimePointAsSecondsParameter(dbc::PreparedStatement* statement, const utils::TimePoint& time,
                                    int index);
// An integer column of seconds since 1970.
utils::TimePoint getTimePointColumn(const std::unique_ptr<dbc::ResultSet>& resultSet, int column);

// The first `maxLength` characters of the text (all of it for 0).
void setStringParameter(dbc::PreparedStatement* statement, int index, std::wstring_view value,
                        std::size_t maxLength);

// The UTF-8 text as wide text; `maxLength` counts characters after the conversion, not bytes.
void setWideStringParameter(dbc::PreparedStatement* statement, int index, std::string_view utf8,
                            std::size_t maxLength);

// The text, or a (text) NULL when there is none; an empty text stays an empty text.
void setOptionalStringParameter(dbc::PreparedStatement* statement, int index,
                                const boost::optional<std::string>& value);

// NULL when there is no text; otherwise its first `maxLength` characters (all of it for 0).
void setOptionalWideStringParameter(dbc::PreparedStatement* statement, int index,
                                    const std::optional<std::wstring>& value,
                                    std::size_t maxLength);

// True when there is no result set or no further row; otherwise it has moved to the next row.
bool resultSetAtEnd(dbc::ResultSet* resultSet);
inline bool resultSetAtEnd(const std::unique_ptr<dbc::ResultSet>& resultSet) {
    return resultSetAtEnd(resultSet.get());
}

// Column 0 of the first row as a 32-bit value; absent without a row or for NULL.
std::optional<std::int32_t> firstIntColumn(const std::unique_ptr<dbc::ResultSet>& rows);

std::wstring getWideStringColumn(dbc::ResultSet* resultSet, int column);

// Empty for NULL.
boost::optional<std::string> getOptionalStringColumn(dbc::ResultSet* resultSet, int column);

// The nil uuid for NULL.
boost::uuids::uuid getUuidColumn(dbc::ResultSet* resultSet, int column);
inline boost::uuids::uuid getUuidColumn(const std::unique_ptr<dbc::ResultSet>& resultSet,
                                        int column) {
    return getUuidColumn(resultSet.get(), column);
}

// The hash held in a binary column; empty for NULL and for any other number of bytes.
boost::optional<Md5Bytes> getMd5Column(dbc::ResultSet* resultSet, int column);
boost::optional<Sha1Bytes> getSha1Column(dbc::ResultSet* resultSet, int column);
boost::optional<Sha256Bytes> getSha256Column(dbc::ResultSet* resultSet, int column);

// The wide text as a string literal of the connection's dialect.
std::string quoteWideString(dbc::Connection* connection, std::wstring_view value, char quote);

// "0x" and the 32 upper-case hexadecimal digits of the bytes, in order.
std::string toSqlHexLiteral(const Md5Bytes& value);
std::string toSqlHexLiteral(const boost::uuids::uuid& value);
// The numbers in decimal joined by "," without spaces, for an IN list; empty for none.
template <typename Range>
std::string joinDecimalIds(const Range& ids) {
    std::string text;
    for (const auto id : ids) {
        if (!text.empty()) {
            text += ',';
        }
        text += std::to_string(id);
    }
    return text;
}

// The rows of a multi-row VALUES list of pairs: "(a, b)" for every a of `first` and every b
// of `second` (b running fastest), joined by ","; `onPair` is told of each pair after it is
// added. Empty when either list is.
std::string buildPairValuesList(std::span<const int> first, std::span<const int> second,
                                const std::function<void(int, int)>& onPair = {});
// The literals joined by "," without spaces, for an IN list; empty for no values.
template <typename Range>
std::string joinSqlHexLiterals(const Range& values) {
    std::string joined;
    for (const auto& value : values) {
        if (!joined.empty()) {
            joined += ',';
        }
        joined += toSqlHexLiteral(value);
    }
    return joined;
}

// An error that may pass when the same work runs again: a lost connection (a refused login is
// not one) or a lock wait or deadlock.
bool isTransientSqlError(const dbc::SQLException& error);

// "Sql error {code}. {state} {message}", with ". Failing statement: '{statement}'" when
// `withStatement` is set and the error names one.
std::string describeSqlException(const dbc::SQLException& error, bool withStatement);
