#pragma once
// The bulk data file of SQL Server in its native bulk-copy format, which the connection loads
// itself (Connection::bulkLoad): no separators, every number little-endian, each value behind
// a length prefix whose width depends on the column type (NULL is a prefix of all 0xFF bytes).
// Text is UTF-16LE; binary values and 16-byte ids carry a 2-byte length; integers of a
// nullable column carry their width in one byte; a date-time is 5 bytes of time of day in
// 100-ns units and 3 bytes of day number since 0001-01-01 (a nullable one behind the byte 8),
// a date the 3 bytes of its day number (a nullable one behind the byte 3).
//
// Times before 1970 are split by floor division, so they keep their own day and a time of day
// from 0 up. A time point without a calendar time is written as 1970-01-01 00:00:00; so are
// date and date-time written before any set call.
//
// A value too long for its 2-byte prefix, a type code or integer width outside the format and
// text that is not valid Unicode throw SqlBulkSerializationException.

#include <string>
#include <vector>

#include "server/sql/SqlBulkSerializer.h"

class MicrosoftSQLBulkSerializer final : public SqlBulkSerializer {
public:
    MicrosoftSQLBulkSerializer();

    void endRow() override {}
    bool usesConnectionBulkLoad(dbc::Connection* connection, const std::string& table,
                                std::int32_t mode, std::uint64_t rows) override;
    void writeNull(std::int32_t typeCode) override;
    void writeBytes(const void* data, std::size_t length) override;
    void writeText(const char* text, std::size_t length, bool flag, bool longForm) override;
    void writeWideText(const wchar_t* text, std::size_t length, bool flag, bool longForm) override;
    void setDateTimeWithPrecision(utils::TimePoint time, int digits) override;
    void writeDateTime(bool nullable) override;
    void setDate(utils::TimePoint time) override;
    void writeDate(bool nullable) override;
    void writeInteger(std::int64_t value, int width, bool nullable) override;

    // The day number of 1970-01-01.
    static constexpr std::int64_t kUnixEpochDay = 719162;

private:
    void writeLittleEndian(std::uint64_t value, int width);
    void writeUtf16(std::size_t units, bool longForm);

    std::int64_t timeOfDay_ = 0;
    std::int64_t dateTimeDay_ = kUnixEpochDay;
    std::int64_t dateDay_ = kUnixEpochDay;
    // Reused across values; it only grows.
    std::vector<char16_t> converted_;
};
