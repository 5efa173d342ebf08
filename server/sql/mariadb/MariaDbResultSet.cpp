/*
 * Turns rows from the client library into dbc::ResultSet objects and client errors into
 * exceptions. A common base checks the column and the current row, then converts the column's text
 * to the requested type; three sources supply that text, from a stored text result, a prepared
 * statement or rows copied into memory. next() drives the source's fetch, and each getter then
 * reads through its cell. Cells are views into storage owned by the source or the library, so they
 * are used before the next fetch.
 */
#include "server/sql/mariadb/MariaDbResultSet.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <sstream>
#include <utility>

#include <fmt/format.h>

#include "ETWMonitorCommon/Utility/FloatingFromChars.h"
#include "ETWMonitorCommon/Utility/TextConversion.h"
#include "server/MySQLException.h"

namespace dbc::mariadb {

// Reads the error that the last call on the session left behind, so it must run before another
// call on the same handle replaces it.
void throwSessionError(MYSQL* mysql, const std::string& statement) {
    throw my_sql::MySQLException(mysql_error(mysql), mysql_sqlstate(mysql),
                                 static_cast<std::int32_t>(mysql_errno(mysql)), statement);
}

void throwStatementError(MYSQL_STMT* stmt, const std::string& statement) {
    throw my_sql::MySQLException(mysql_stmt_error(stmt), mysql_stmt_sqlstate(stmt),
                                 static_cast<std::int32_t>(mysql_stmt_errno(stmt)), statement);
}

// For errors found on this side, with no server state to read; HY000 is the general SQLSTATE.
void throwClientError(const std::string& message, int errorCode, const std::string& statement) {
    throw my_sql::MySQLException(message, "HY000", errorCode, statement);
}

namespace {

struct ColumnInfo {
    std::string name;
    int type = 0;
};

// One column value of the current row. The default state is SQL NULL, so a source returns `{}` for
// NULL; an empty text has `null` false. `bytes` is borrowed and ends with the row.
struct Cell {
    std::string_view bytes;
    bool null = true;
};

// Only 64-bit integer columns get a code of their own; all others report 0.
int columnTypeCode(enum_field_types type) {
    return type == MYSQL_TYPE_LONGLONG ? dbc::ResultSet::kInt64ColumnType : 0;
}

// Copies the names, so the list stays valid after the metadata is freed.
std::vector<ColumnInfo> columnsOf(MYSQL_RES* metadata) {
    std::vector<ColumnInfo> columns;
    const unsigned int count = mysql_num_fields(metadata);
    const MYSQL_FIELD* fields = mysql_fetch_fields(metadata);
    columns.reserve(count);
    for (unsigned int i = 0; i < count; ++i) {
        columns.push_back(
            {std::string(fields[i].name, fields[i].name_length), columnTypeCode(fields[i].type)});
    }
    return columns;
}

// Tries an exact integer first and takes the floating route only when that does not consume the
// whole text. For int, "42" gives 42, "12.75" stops at the point and then becomes 12, and
// "2147483648" fails both ways because it is not below 2147483648. Empty text and trailing
// characters give nullopt.
template <typename Integer>
std::optional<Integer> parseInteger(std::string_view text) {
    Integer value{};
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error == std::errc() && end == text.data() + text.size()) {
        return value;
    }
    // A DECIMAL or floating column read as an integer: its whole part, when that fits.
    double real = 0;
    const auto [realEnd, realError] =
        utils::floatingFromChars(text.data(), text.data() + text.size(), real);
    if (realError != std::errc() || realEnd != text.data() + text.size() || std::isnan(real)) {
        return std::nullopt;
    }
    // Truncates toward zero before the range test, so "-0.5" read as unsigned becomes 0 while "-1"
    // is rejected.
    const double whole = std::trunc(real);
    // The maximum converts to the next power of two for 64-bit types, so "below max + 1".
    if (whole < static_cast<double>(std::numeric_limits<Integer>::min()) ||
        whole >= static_cast<double>(std::numeric_limits<Integer>::max()) + 1.0) {
        return std::nullopt;
    }
    return static_cast<Integer>(whole);
}

// Reads the text form of the current row's columns, as every row source of the connection
// gives them.
class RowResultSet : public dbc::ResultSet {
public:
    RowResultSet(std::vector<ColumnInfo> columns, std::string statement)
        : columns_(std::move(columns)), statement_(std::move(statement)) {}

    bool isNull(int column) override { return cellAt(column).null; }

    // The stream holds its own copy of the bytes and can outlive the row.
    std::unique_ptr<std::istream> getBinaryStream(int column) override {
        return std::make_unique<std::istringstream>(std::string(cellAt(column).bytes),
                                                    std::ios::in | std::ios::binary);
    }

    // Fills the buffer exactly: a 10-byte value in a 16-byte buffer is followed by 6 zero bytes,
    // and a longer value is cut without an error. NULL gives all zeros.
    void getBytes(int column, void* buffer, std::size_t size) override {
        const std::string_view bytes = cellAt(column).bytes;
        const std::size_t copied = std::min(size, bytes.size());
        std::memcpy(buffer, bytes.data(), copied);
        std::memset(static_cast<char*>(buffer) + copied, 0, size - copied);
    }

    // Nonzero is judged after truncation to a whole number: "2" is true, "0.5" is false. The
    // numeric getters give 0 for NULL, so only isNull tells NULL from a stored 0.
    bool getBoolean(int column) override { return integer<long long>(column) != 0; }
    int getInt(int column) override { return integer<int>(column); }
    unsigned int getUInt(int column) override { return integer<unsigned int>(column); }
    long long getInt64(int column) override { return integer<long long>(column); }
    unsigned long long getUInt64(int column) override {
        return integer<unsigned long long>(column);
    }

    float getFloat(int column) override {
        const Cell cell = cellAt(column);
        if (cell.null) {
            return 0;
        }
        float value = 0;
        const auto [end, error] = utils::floatingFromChars(
            cell.bytes.data(), cell.bytes.data() + cell.bytes.size(), value);
        if (error != std::errc() || end != cell.bytes.data() + cell.bytes.size()) {
            conversionError(column, "a number");
        }
        return value;
    }

    // NULL reads as an empty string here.
    std::string getString(int column) override { return std::string(cellAt(column).bytes); }
    std::wstring getWString(int column) override { return utils::utf8ToWide(cellAt(column).bytes); }

    std::string getColumnName(int column) override { return columnAt(column).name; }
    int getColumnType(int column) override { return columnAt(column).type; }
    int getColumnCount() override { return static_cast<int>(columns_.size()); }

    // "YYYY-MM-DD", optionally followed by " HH:MM:SS" and a fraction (dropped). NULL and the
    // zero date give all fields zero.
    std::tm getDateTime(int column) override {
        const Cell cell = cellAt(column);
        std::tm tm{};
        if (cell.null) {
            return tm;
        }
        int fields[6] = {};
        const std::string_view text = cell.bytes;
        // The fields sit at fixed offsets, each with the separator that must follow it.
        // "2024-03-05 07:08:09.5" yields 2024, 3, 5, 7, 8 and 9, and the point after the seconds
        // is accepted as their separator.
        static constexpr std::size_t kStarts[6] = {0, 5, 8, 11, 14, 17};
        static constexpr std::size_t kWidths[6] = {4, 2, 2, 2, 2, 2};
        static constexpr char kSeparators[6] = {'-', '-', ' ', ':', ':', '.'};
        // Ten characters mean a date alone, so only three fields are read and the time stays zero.
        // Any other text needs at least the 19 characters of a full date-time; a bare "12:34:56"
        // is an error.
        const int present = text.size() == 10 ? 3 : 6;
        if (text.size() != 10 && text.size() < 19) {
            conversionError(column, "a date or date-time");
        }
        for (int i = 0; i < present; ++i) {
            const std::size_t start = kStarts[i];
            const std::size_t end = start + kWidths[i];
            const auto [last, error] =
                std::from_chars(text.data() + start, text.data() + end, fields[i]);
            // The length is tested first, because the last field of a 10- or 19-character text
            // ends where the text does and has no separator to read.
            const bool separated = end == text.size() || text[end] == kSeparators[i];
            if (error != std::errc() || last != text.data() + end || !separated) {
                conversionError(column, "a date or date-time");
            }
        }
        // Without this return a zero date would become year -1900 and month -1.
        if (fields[0] == 0 && fields[1] == 0 && fields[2] == 0) {
            return tm;
        }
        // std::tm counts years from 1900 and months from 0: March 2024 becomes 124 and 2. The
        // weekday, the day of the year and the daylight saving flag are left at 0.
        tm.tm_year = fields[0] - 1900;
        tm.tm_mon = fields[1] - 1;
        tm.tm_mday = fields[2];
        tm.tm_hour = fields[3];
        tm.tm_min = fields[4];
        tm.tm_sec = fields[5];
        return tm;
    }

    bool next() override {
        onRow_ = fetch();
        return onRow_;
    }

protected:
    // Moves to the next row; false at the end.
    virtual bool fetch() = 0;
    // The current row's column, already checked.
    virtual Cell cell(int column) = 0;

    const std::string& statement() const { return statement_; }

private:
    const ColumnInfo& columnAt(int column) const {
        if (column < 0 || static_cast<std::size_t>(column) >= columns_.size()) {
            throwClientError(fmt::format("Column {} out of range: the result has {} columns",
                                         column, columns_.size()),
                             0, statement_);
        }
        return columns_[static_cast<std::size_t>(column)];
    }

    // The one gate to a source's cell(): the sources index their arrays unchecked and rely on the
    // column being in range and on a row having been fetched.
    Cell cellAt(int column) {
        columnAt(column);
        if (!onRow_) {
            throwClientError("No current row: next() was not called or found no row", 0,
                             statement_);
        }
        return cell(column);
    }

    template <typename Integer>
    Integer integer(int column) {
        const Cell cell = cellAt(column);
        if (cell.null) {
            return 0;
        }
        const std::optional<Integer> value = parseInteger<Integer>(cell.bytes);
        if (!value) {
            conversionError(column, "an integer in range");
        }
        return *value;
    }

    // Quotes at most 64 bytes of the value, so a large column does not flood the message.
    [[noreturn]] void conversionError(int column, std::string_view wanted) {
        throwClientError(fmt::format("Column {} ('{}') holds '{}', not {}", column,
                                     columns_[static_cast<std::size_t>(column)].name,
                                     cellAt(column).bytes.substr(0, 64), wanted),
                         0, statement_);
    }

    std::vector<ColumnInfo> columns_;
    std::string statement_;
    // False before the first next() and again after the last row, which makes the getters throw
    // rather than read a stale row.
    bool onRow_ = false;
};

// Owns the MYSQL_RES and frees it on destruction. The row and length pointers belong to that
// result and are replaced by each fetch.
class TextResultSet final : public RowResultSet {
public:
    TextResultSet(MYSQL_RES* result, const std::string& statement)
        : RowResultSet(columnsOf(result), statement), result_(result) {}
    ~TextResultSet() override { mysql_free_result(result_); }
    TextResultSet(const TextResultSet&) = delete;
    TextResultSet& operator=(const TextResultSet&) = delete;

    boost::optional<std::size_t> getRowCount() override {
        return static_cast<std::size_t>(mysql_num_rows(result_));
    }

private:
    bool fetch() override {
        row_ = mysql_fetch_row(result_);
        // The lengths are needed because a value may contain zero bytes; the library gives them
        // only for the row just fetched.
        lengths_ = row_ != nullptr ? mysql_fetch_lengths(result_) : nullptr;
        return row_ != nullptr;
    }

    Cell cell(int column) override {
        const auto i = static_cast<std::size_t>(column);
        if (row_[i] == nullptr) {
            return {};
        }
        return {std::string_view(row_[i], lengths_[i]), false};
    }

    MYSQL_RES* result_;
    MYSQL_ROW row_ = nullptr;
    unsigned long* lengths_ = nullptr;
};

// Reads rows through a prepared statement that it shares with others. The shared handle keeps the
// statement open while rows are read, and the execution count taken at construction shows whether
// these rows are still the statement's current ones.
class StatementResultSet final : public RowResultSet {
public:
    StatementResultSet(std::shared_ptr<StatementHandle> handle, std::vector<ColumnInfo> columns,
                       const std::string& statement)
        : RowResultSet(std::move(columns), statement),
          handle_(std::move(handle)),
          execution_(handle_->executions),
          buffers_(static_cast<std::size_t>(getColumnCount())),
          lengths_(buffers_.size()),
          nulls_(buffers_.size()),
          binds_(buffers_.size()) {
        // Room for any number or date-time text; longer texts grow their buffer on the row
        // that needs it.
        for (auto& buffer : buffers_) {
            buffer.resize(64);
        }
        bind();
    }

    boost::optional<std::size_t> getRowCount() override {
        checkCurrent();
        return static_cast<std::size_t>(mysql_stmt_num_rows(handle_->stmt));
    }

private:
    // A new execution replaces the rows held by the handle, so fetching on would return another
    // run's data. Columns of the row already fetched remain readable, since they lie in this
    // object's own buffers.
    void checkCurrent() const {
        if (handle_->executions != execution_) {
            throwClientError("The statement ran again; its earlier rows are gone", 0, statement());
        }
    }

    // Hands the library raw pointers into `buffers_`, `lengths_` and `nulls_`, with each column
    // converted to text. Whenever a buffer is reallocated this has to run again before the next
    // fetch.
    void bind() {
        for (std::size_t i = 0; i < binds_.size(); ++i) {
            MYSQL_BIND& bind = binds_[i];
            bind = MYSQL_BIND{};
            bind.buffer_type = MYSQL_TYPE_STRING;
            bind.buffer = buffers_[i].data();
            bind.buffer_length = static_cast<unsigned long>(buffers_[i].size());
            bind.length = &lengths_[i];
            bind.is_null = &nulls_[i];
        }
        if (mysql_stmt_bind_result(handle_->stmt, binds_.data()) != 0) {
            throwStatementError(handle_->stmt, statement());
        }
    }

    bool fetch() override {
        checkCurrent();
        const int status = mysql_stmt_fetch(handle_->stmt);
        if (status == MYSQL_NO_DATA) {
            return false;
        }
        // Only 1 is an error. MYSQL_DATA_TRUNCATED passes through, since the loop below reads the
        // cut columns again.
        if (status == 1) {
            throwStatementError(handle_->stmt, statement());
        }
        bool grown = false;
        for (std::size_t i = 0; i < buffers_.size(); ++i) {
            // The library reports the full length even when it cut the value. For a 200-byte text
            // in a 64-byte buffer the length is 200, so the buffer grows to 200 and the column is
            // fetched again from offset 0. Later rows of up to 200 bytes then fit at once.
            if (nulls_[i] || lengths_[i] <= buffers_[i].size()) {
                continue;
            }
            buffers_[i].resize(lengths_[i]);
            MYSQL_BIND whole{};
            whole.buffer_type = MYSQL_TYPE_STRING;
            whole.buffer = buffers_[i].data();
            whole.buffer_length = lengths_[i];
            whole.length = &lengths_[i];
            whole.is_null = &nulls_[i];
            if (mysql_stmt_fetch_column(handle_->stmt, &whole, static_cast<unsigned int>(i), 0) !=
                0) {
                throwStatementError(handle_->stmt, statement());
            }
            grown = true;
        }
        // Growing may have moved a buffer, and the statement still holds the old address and size.
        if (grown) {
            bind();
        }
        return true;
    }

    Cell cell(int column) override {
        const auto i = static_cast<std::size_t>(column);
        if (nulls_[i]) {
            return {};
        }
        return {std::string_view(buffers_[i].data(), lengths_[i]), false};
    }

    std::shared_ptr<StatementHandle> handle_;
    std::uint64_t execution_;
    std::vector<std::vector<char>> buffers_;
    std::vector<unsigned long> lengths_;
    // my_bool is a char type, so each element has an address for MYSQL_BIND to point to.
    std::vector<my_bool> nulls_;
    std::vector<MYSQL_BIND> binds_;
};

// Holds its rows in memory and needs no session or statement. An empty optional stands for NULL.
// The statement text is empty, so errors raised here name none.
class CopiedResultSet final : public RowResultSet {
public:
    using Row = std::vector<std::optional<std::string>>;

    CopiedResultSet(std::vector<ColumnInfo> columns, std::vector<Row> rows)
        : RowResultSet(std::move(columns), {}), rows_(std::move(rows)) {}

    boost::optional<std::size_t> getRowCount() override { return rows_.size(); }

private:
    bool fetch() override {
        if (next_ >= rows_.size()) {
            return false;
        }
        // `next_` runs one ahead of `current_`, the row that cell() reads.
        current_ = next_++;
        return true;
    }

    Cell cell(int column) override {
        const auto& value = rows_[current_][static_cast<std::size_t>(column)];
        if (!value) {
            return {};
        }
        return {*value, false};
    }

    std::vector<Row> rows_;
    std::size_t next_ = 0;
    std::size_t current_ = 0;
};

}  // namespace

// Takes over `result`, which the returned object frees.
std::unique_ptr<dbc::ResultSet> makeTextResultSet(MYSQL_RES* result, const std::string& statement) {
    return std::make_unique<TextResultSet>(result, statement);
}

// Expects a statement that has already run. The metadata serves only to copy the column names and
// types, so it is freed before the rows are read.
std::unique_ptr<dbc::ResultSet> makeStatementResultSet(std::shared_ptr<StatementHandle> handle,
                                                       const std::string& statement) {
    MYSQL_RES* metadata = mysql_stmt_result_metadata(handle->stmt);
    if (metadata == nullptr) {
        throwStatementError(handle->stmt, statement);
    }
    std::vector<ColumnInfo> columns = columnsOf(metadata);
    mysql_free_result(metadata);
    return std::make_unique<StatementResultSet>(std::move(handle), std::move(columns), statement);
}

// Reads `rows` to its end from where it stands, so a row already passed by next() is not copied.
// Values are kept as text and converted again by the copy's getters; the type codes carry over.
std::unique_ptr<dbc::ResultSet> copyRows(dbc::ResultSet& rows) {
    const int count = rows.getColumnCount();
    std::vector<ColumnInfo> columns;
    for (int i = 0; i < count; ++i) {
        columns.push_back({rows.getColumnName(i), rows.getColumnType(i)});
    }
    std::vector<CopiedResultSet::Row> copied;
    // The count only sizes the list in advance; the loop relies on next() alone, so a source
    // without a known count works too.
    if (const auto known = rows.getRowCount()) {
        copied.reserve(*known);
    }
    while (rows.next()) {
        CopiedResultSet::Row row;
        row.reserve(static_cast<std::size_t>(count));
        for (int i = 0; i < count; ++i) {
            // NULL is asked for separately because getString cannot tell it from an empty text.
            row.push_back(rows.isNull(i) ? std::nullopt : std::optional(rows.getString(i)));
        }
        copied.push_back(std::move(row));
    }
    return std::make_unique<CopiedResultSet>(std::move(columns), std::move(copied));
}

}  // namespace dbc::mariadb
