#pragma once
// Column tables for reading one result row into a plain record: a constexpr array of entries
// in column order, each the column it starts at and the function that reads it (and any column
// after it that belongs to it) into its member. readColumns runs a table on the current row;
// SQL errors of the getters pass through. Also the getters for nullable columns that such
// tables share: NULL reads as an empty optional.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "server/sql/Connection.h"
#include "server/sql/StatementFunctions.h"

namespace da {

template <typename Record>
struct RecordColumn {
    int column;
    void (*read)(dbc::ResultSet* rows, int column, Record& record);
};

template <typename Record, std::size_t count>
void readColumns(dbc::ResultSet* rows, const RecordColumn<Record> (&columns)[count],
                 Record& record) {
    for (const RecordColumn<Record>& entry : columns) {
        entry.read(rows, entry.column, record);
    }
}

// Empty for NULL, else the column read with the getter of T (unsigned 32-bit for the unsigned
// types up to 32 bits, int32 for the signed ones up to 32 bits).
template <typename T>
std::optional<T> optionalColumn(dbc::ResultSet* rows, int column) {
    if (rows->isNull(column)) {
        return std::nullopt;
    }
    if constexpr (std::is_same_v<T, std::int64_t>) {
        return rows->getInt64(column);
    } else if constexpr (std::is_same_v<T, std::uint64_t>) {
        return rows->getUInt64(column);
    } else if constexpr (std::is_same_v<T, std::uint32_t> || std::is_same_v<T, std::uint16_t>) {
        return static_cast<T>(rows->getUInt(column));
    } else {
        static_assert(std::is_signed_v<T>);
        return static_cast<T>(rows->getInt(column));
    }
}

// The value of an optional column kept in a field of another width or signedness, bit for bit
// as static_cast keeps it.
template <typename To, typename From>
std::optional<To> optionalAs(const std::optional<From>& value) {
    if (!value) {
        return std::nullopt;
    }
    return static_cast<To>(*value);
}

inline std::optional<std::string> optionalText(dbc::ResultSet* rows, int column) {
    boost::optional<std::string> text = getOptionalStringColumn(rows, column);
    if (!text) {
        return std::nullopt;
    }
    return std::move(*text);
}

}  // namespace da
