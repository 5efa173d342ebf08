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

// The stored text of `id` with its slots filled by `args`, in order. Errors of the handler (an
// id outside its table) and of formatting (a text that is no valid format for the arguments)
// pass through as exceptions.
template <typename... Args>
SqlStatement formatStatement(const ISqlStatementsHandler* handler, ESqlStatement id,
                             Args&&... args) {
    const SqlStatement& stored = handler->getStatement(id);
    fmt::memory_buffer text;
    fmt::format_to(std::back_inserter(text), fmt::runtime(stored.text),
                   std::forward<Args>(args)...);
    return SqlStatement{id, fmt::to_string(text)};
}
