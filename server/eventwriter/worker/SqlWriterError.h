#pragma once
// The server event writer's own failure, as opposed to an SQL error of the connection: a row
// the database should have given back and did not, a text too long for its column. It is never
// retried; the writer logs it where it entered (the event or the flush). Its text carries the
// stack where it was raised.

#include <stdexcept>
#include <string>

class SqlWriterError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Throws SqlWriterError with the text "{message} at {stack trace} " (at most 20 frames, one
// numbered line each; the closing blank is part of the text).
[[noreturn]] void throwSqlWriterError(const std::string& message);
