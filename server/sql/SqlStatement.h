#pragma once
// A statement of the server database as every SQL-running call takes it: its id, kept so that
// a connection can tell statements apart, and its complete text in the dialect in use. The
// texts live in the statements handler; formatStatement fills the "{}" slots of one.

#include <cstdint>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "server/ISqlStatementsHandler.h"

struct SqlStatement {
    // MISC (0) for text that comes from no entry of the statement file.
    ESqlStatement id{};
    std::string text;
    friend bool operator==(const SqlStatement&, const SqlStatement&) = default;
};

// A formatted statement filled once more (its text keeps slots of its own, such as a list
// formatted into an outer statement); the id stays.
template <typename... Args>
SqlStatement formatStatement(const SqlStatement& statement, Args&&... args) {
    fmt::memory_buffer text;
    fmt::format_to(std::back_inserter(text), fmt::runtime(statement.text),
                   std::forward<Args>(args)...);
    return SqlStatement{statement.id, fmt::to_string(text)};
}

// The stored text of `id` with its slots filled by `args`, in order. Errors of the handler (an
// id outside its table) and of formatting (a text that is no valid format for the arguments)
// pass through as exceptions.
template <typename... Args>
SqlStatement formatStatement(const ISqlStatementsHandler* handler, ESqlStatement id,
                             Args&&... args) {
    SqlStatement formatted =
        formatStatement(handler->getStatement(id), std::forward<Args>(args)...);
    formatted.id = id;
    return formatted;
}
