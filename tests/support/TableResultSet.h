/*
 * Walks the rows with a cursor that starts before the first one, so a caller must get true from
 * next() before it reads a cell. The value getters all end in cell(), which checks the row and the
 * column and hands back the stored text; each getter then converts that text by itself. Columns
 * count from 0. The column names and both counts do not depend on the cursor and can be read at
 * any time.
 */
#pragma once
// A dbc result set over rows held in memory: every cell is a text, or none for NULL. The
// typed getters read the text as the database's text form (decimal numbers,
// "YYYY-MM-DD hh:mm:ss"); a NULL reads as 0, false or empty. A bad column number or a getter
// without a current row throws std::out_of_range.

#include <algorithm>
#include <cstring>
#include <ctime>
#include <iomanip>
#include <istream>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "ETWMonitorCommon/Utility/ResultSet.h"
#include "ETWMonitorCommon/Utility/TextConversion.h"

namespace test_support {

class TableResultSet : public dbc::ResultSet {
public:
    using Row = std::vector<std::optional<std::string>>;

    TableResultSet(std::vector<std::string> columns, std::vector<Row> rows)
        : columns_(std::move(columns)), rows_(std::move(rows)) {}

    bool isNull(int column) override { return !cell(column); }
    std::unique_ptr<std::istream> getBinaryStream(int column) override {
        return std::make_unique<std::istringstream>(getString(column));
    }
    // The whole buffer is zeroed first, so a short text is padded and a NULL gives only zeros:
    // "ab" into 4 bytes leaves 'a', 'b', 0, 0. A text longer than `size` is cut, with no
    // terminator added.
    void getBytes(int column, void* buffer, std::size_t size) override {
        const std::string bytes = getString(column);
        std::memset(buffer, 0, size);
        std::memcpy(buffer, bytes.data(), std::min(size, bytes.size()));
    }
    bool getBoolean(int column) override { return getInt64(column) != 0; }
    int getInt(int column) override { return static_cast<int>(getInt64(column)); }
    unsigned int getUInt(int column) override {
        return static_cast<unsigned int>(getUInt64(column));
    }
    // A text that does not start with a number makes std::stoll throw std::invalid_argument; an
    // empty text is such a case, unlike a NULL.
    long long getInt64(int column) override {
        return isNull(column) ? 0 : std::stoll(*cell(column));
    }
    unsigned long long getUInt64(int column) override {
        return isNull(column) ? 0 : std::stoull(*cell(column));
    }
    float getFloat(int column) override { return isNull(column) ? 0 : std::stof(*cell(column)); }
    std::string getString(int column) override { return cell(column).value_or(std::string()); }
    std::wstring getWString(int column) override { return utils::utf8ToWide(getString(column)); }
    std::string getColumnName(int column) override { return columns_.at(index(column)); }
    int getColumnType(int /*column*/) override { return 0; }
    int getColumnCount() override { return static_cast<int>(columns_.size()); }
    std::tm getDateTime(int column) override {
        std::tm tm{};
        if (!isNull(column)) {
            std::istringstream(*cell(column)) >> std::get_time(&tm, "%Y-%m-%d %H:%M:%S");
        }
        return tm;
    }
    // With two rows the calls return true, true, false, and row_ ends at 3, where cell() throws
    // again.
    bool next() override { return ++row_ <= rows_.size(); }
    boost::optional<std::size_t> getRowCount() override { return rows_.size(); }

private:
    static std::size_t index(int column) {
        if (column < 0) {
            throw std::out_of_range("negative column");
        }
        return static_cast<std::size_t>(column);
    }
    const std::optional<std::string>& cell(int column) const {
        if (row_ == 0 || row_ > rows_.size()) {
            throw std::out_of_range("no current row");
        }
        // row_ counts from 1 and the vector from 0. The bound is that row's own length, not the
        // number of column names.
        return rows_[row_ - 1].at(index(column));
    }

    std::vector<std::string> columns_;
    std::vector<Row> rows_;
    std::size_t row_ = 0;
};

}  // namespace test_support
