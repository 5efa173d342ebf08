#pragma once
// The bulk data file of MySQL and MariaDB, as the BULK_INSERT statement (LOAD DATA) reads it:
// tab-separated values, one line per row, no header and no quoting. A tab, line feed,
// carriage return or backslash inside a value is escaped with a backslash (\t, \n, \r, \\);
// every other byte, zero bytes and raw hash bytes included, is written as it is. NULL is \N.
// Integers are decimal; date-times are UTC "YYYY-MM-DD hh:mm:ss.mmm", rounded to the nearest
// millisecond (ties to even), and dates "YYYY-MM-DD". Type codes, widths, the nullable flags
// and the precision of date-times are not part of this format and are ignored.

#include <string>
#include <vector>

#include "server/sql/SqlBulkSerializer.h"

class MySQLBulkSerializer final : public SqlBulkSerializer {
public:
    MySQLBulkSerializer();

    void endRow() override;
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

private:
    // The separator before every value but the first of its row.
    void beginValue();
    void writeEscaped(const char* data, std::size_t length);
    // A held date or date-time text; NULL before its first set call.
    void writeHeld(const std::string& text);

    bool firstValue_ = true;
    // Reused across values; they only grow, so a row allocates nothing once warm.
    std::vector<char> escaped_;
    std::vector<char> converted_;
    std::string dateTimeText_;
    std::string dateText_;
};
