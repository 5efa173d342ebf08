#pragma once
// The exception of the SQL layer. Utilities that run other components' work (the
// periodic scheduler) tell database failures apart from others by this type, so it
// lives here, below every library that throws or catches it.
//
// The message is the database's own error text. A connection implementation throws its
// subclass with the SQLSTATE, the server's native error number and the statement that
// failed; the predicates classify the error for the retry policy and are answered by that
// subclass from its own server's error numbers.

#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>

namespace dbc {

class SQLException : public std::runtime_error {
public:
    // A failure that the database did not report: no state, error number 0, no statement.
    explicit SQLException(const std::string& message) : std::runtime_error(message) {}
    SQLException(const std::string& message, std::string sqlState, std::int32_t errorCode,
                 std::string failingStatement)
        : std::runtime_error(message),
          sqlState_(std::move(sqlState)),
          errorCode_(errorCode),
          failingStatement_(std::move(failingStatement)) {}
    ~SQLException() override = default;

    // With `includeImmediate` the errors that retrying cannot cure (denied access) count too.
    virtual bool isConnectionError(bool includeImmediate) const = 0;
    virtual bool isConnectionImmediateError() const = 0;
    virtual bool isQueryInterrupted() const = 0;
    // A lock wait time-out or a deadlock.
    virtual bool isLockError() const = 0;
    virtual bool isDeadlock() const = 0;
    virtual bool isDataTooLong() const = 0;
    virtual bool isDiskFull() const = 0;
    virtual bool isTableFull() const = 0;
    virtual bool isDuplicateEntry() const = 0;
    virtual bool isQueryTimeout() const = 0;
    virtual bool isTablespaceMissing() const = 0;

    // May be empty.
    const std::string& getSqlState() const { return sqlState_; }
    std::int32_t getErrorCode() const { return errorCode_; }
    // The SQL text that failed; may be empty.
    const std::string& getFailingStatement() const { return failingStatement_; }

private:
    std::string sqlState_;
    std::int32_t errorCode_ = 0;
    std::string failingStatement_;
};

}  // namespace dbc
