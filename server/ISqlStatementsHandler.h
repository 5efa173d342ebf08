#pragma once
// The server database's statement table and dialect, as the SQL producers see them. The ids
// themselves are listed in server/sql/ESqlStatement.h; this header only passes them along.

#include <cstdint>
#include <string_view>

enum class EDbmsType : std::int32_t {
    MySql = 0,
    MsSql = 1,
};

// The dialect's name, as the statement file keys its texts: "MySQL", "MicrosoftSQL", and empty
// text for any other value.
constexpr std::string_view dbmsTypeName(EDbmsType dbms) {
    switch (dbms) {
        case EDbmsType::MySql:
            return "MySQL";
        case EDbmsType::MsSql:
            return "MicrosoftSQL";
    }
    return {};
}

enum class ESqlStatement : std::int32_t;

struct SqlStatement;

// Immutable once built and read by many threads without a lock; a returned statement lives as
// long as the handler.
class ISqlStatementsHandler {
public:
    virtual ~ISqlStatementsHandler() = default;
    // The stored statement of `id` (3 to 847) for the database in use. An id the statement
    // file does not fill reads as id MISC with empty text; an id outside 3 to 847 throws
    // std::out_of_range.
    virtual const SqlStatement& getStatement(ESqlStatement id) const = 0;
    virtual EDbmsType getDbmsType() const = 0;
};
