#pragma once
// The abstract SQL connection of the server data layer, as far as code outside it runs SQL:
// plain statements that run complete texts, and string literals quoted for the dialect. The
// database client behind it lives outside this tree.
//
// A connection and its statements serve one thread at a time. Every database failure is
// thrown as a dbc::SQLException (or a subclass); a statement is released before its
// connection.

#include <memory>
#include <string>

#include "ETWMonitorCommon/Utility/SQLException.h"
#include "server/sql/SqlStatement.h"

namespace dbc {

class Statement {
public:
    virtual ~Statement() = default;
    virtual bool execute(const SqlStatement& statement) = 0;
};

class Connection {
public:
    virtual ~Connection() = default;
    virtual std::unique_ptr<Statement> createStatement() = 0;
    // `value` as one string literal enclosed in `quote`, every character that could end or
    // alter the literal escaped.
    virtual std::string quoteString(const std::string& value, char quote) = 0;
};

}  // namespace dbc
