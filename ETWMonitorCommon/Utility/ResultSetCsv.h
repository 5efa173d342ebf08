#pragma once
// A result set dumped as comma-separated text: a header of column names, then one line
// per row, each line ended by a line feed. Values that hold a comma, a double quote or a
// line break are quoted as RFC 4180 says (in double quotes, inner quotes doubled), so
// every CSV reader gets the values back. With no columns, one empty line per row.

#include <string>

namespace dbc {
class ResultSet;
}

namespace utils {

// Creates or truncates the file and writes every remaining row. False when the file
// cannot be created or any write to it fails.
bool writeResultSetAsCsv(const std::string& path, dbc::ResultSet& resultSet);

}  // namespace utils
