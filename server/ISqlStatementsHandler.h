#pragma once
// The server database's statement table and dialect, as the SQL producers see them.

#include <cstdint>
#include <string>
#include <string_view>

enum class EDbmsType : std::int32_t {
    MySql = 0,
    MsSql = 1,
};

// Statement ids; only those named by code outside the data layer are listed so far.
enum class ESqlStatement : std::int32_t {
    NONE = 0,
#define X(name, number) name = number,
#include "server/sql/ESqlStatement.def"
#undef X
};

// The name of a listed statement id ("FUNCTION_CALL"), empty for any other value.
constexpr std::string_view sqlStatementName(ESqlStatement id) {
    switch (id) {
#define X(name, number)       \
    case ESqlStatement::name: \
        return #name;
#include "server/sql/ESqlStatement.def"
#undef X
        default:
            return {};
    }
}

struct SqlStatement;

class ISqlStatementsHandler {
public:
    virtual ~ISqlStatementsHandler() = default;
    // The stored statement of `id` for the database in use. Throws when the loaded statement
    // file has no text for it.
    virtual const SqlStatement& getStatement(ESqlStatement id) const = 0;
    virtual EDbmsType getDbmsType() const = 0;
};
