#pragma once
// The server database's statement table and dialect, as the SQL producers see them.

#include <cstdint>
#include <string>
#include <string_view>

enum class EDbmsType : std::int32_t {
    MySql = 0,
    MsSql = 1,
};

class ISqlStatementsHandler {
public:
    virtual ~ISqlStatementsHandler() = default;
    // The text of a named statement for the database in use.
    virtual const std::string& getStatement(std::string_view name) const = 0;
    virtual EDbmsType getDbmsType() const = 0;
};
