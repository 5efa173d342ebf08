#include "ETWMonitorCommon/Utility/ResultSetCsv.h"

#include <fstream>

#include "ETWMonitorCommon/Utility/ResultSet.h"

namespace {

void writeField(std::ofstream& out, const std::string& value) {
    if (value.find_first_of(",\"\r\n") == std::string::npos) {
        out << value;
        return;
    }
    out << '"';
    for (const char c : value) {
        if (c == '"') {
            out << '"';
        }
        out << c;
    }
    out << '"';
}

}  // namespace

namespace utils {

bool writeResultSetAsCsv(const std::string& path, dbc::ResultSet& resultSet) {
    std::ofstream out(path, std::ios::out | std::ios::trunc | std::ios::binary);
    if (!out) {
        return false;
    }
    const int columns = resultSet.getColumnCount();
    if (columns > 0) {
        for (int i = 0; i < columns; ++i) {
            if (i > 0) {
                out << ',';
            }
            writeField(out, resultSet.getColumnName(i));
        }
        out << '\n';
    }
    while (out && resultSet.next()) {
        for (int i = 0; i < columns; ++i) {
            if (i > 0) {
                out << ',';
            }
            writeField(out, resultSet.getString(i));
        }
        out << '\n';
    }
    out.close();
    return !out.fail();
}

}  // namespace utils
