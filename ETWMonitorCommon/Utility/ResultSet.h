#pragma once
// The rows of an SQL query as the utilities see them: the column names and the values of
// the current row as text. The server data layer's result sets implement it; they offer
// many more typed getters there. Column numbers are 0-based.

#include <string>

namespace dbc {

class ResultSet {
public:
    virtual ~ResultSet() = default;
    virtual std::string getString(int column) = 0;
    virtual std::string getColumnName(int column) = 0;
    virtual int getColumnCount() = 0;
    // Moves to the next row (the first call to the first row); false when there is none.
    virtual bool next() = 0;
};

}  // namespace dbc
