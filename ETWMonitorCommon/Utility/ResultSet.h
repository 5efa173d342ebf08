#pragma once
// The rows of an SQL query. The utilities read the column names and the values as text; the
// server data layer reads typed values. A connection implementation of the data layer makes
// them; the caller owns each one and releases it before the statement that made it.
//
// Column numbers are 0-based. A NULL column reads as 0, false, empty text or empty bytes; text
// is UTF-8, wide text UTF-32, calendar times UTC. A value that the requested type cannot hold
// (text that is no number, a number out of range) is a dbc::SQLException.

#include <cstddef>
#include <ctime>
#include <istream>
#include <memory>
#include <string>

#include <boost/optional.hpp>

namespace dbc {

class ResultSet {
public:
    // What getColumnType answers for a 64-bit integer column; other columns answer other
    // codes.
    static constexpr int kInt64ColumnType = 7;

    virtual ~ResultSet() = default;
    virtual bool isNull(int column) = 0;
    // A stream over the column's bytes.
    virtual std::unique_ptr<std::istream> getBinaryStream(int column) = 0;
    // Copies `size` bytes of the column into `buffer`; what the column lacks is zero.
    virtual void getBytes(int column, void* buffer, std::size_t size) = 0;
    virtual bool getBoolean(int column) = 0;
    virtual int getInt(int column) = 0;
    virtual unsigned int getUInt(int column) = 0;
    virtual long long getInt64(int column) = 0;
    virtual unsigned long long getUInt64(int column) = 0;
    virtual float getFloat(int column) = 0;
    virtual std::string getString(int column) = 0;
    virtual std::wstring getWString(int column) = 0;
    virtual std::string getColumnName(int column) = 0;
    virtual int getColumnType(int column) = 0;
    virtual int getColumnCount() = 0;
    // All fields zero for a NULL column.
    virtual std::tm getDateTime(int column) = 0;
    // Moves to the next row (the first call to the first row); false when there is none.
    virtual bool next() = 0;
    // The number of rows, when known.
    virtual boost::optional<std::size_t> getRowCount() = 0;
};

}  // namespace dbc
