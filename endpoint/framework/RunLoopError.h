#pragma once
// The run-loop framework's error codes, shared by the IPC server and the connections to the
// endpoint product: one small set in one error category. The IPC server turns a failing
// server code into one of them (toRunLoopError), and its request handlers turn one into the
// result code of a reply (toIpcResultCode).

#include <optional>
#include <string>
#include <system_error>

enum RunLoopError : int {
    RUN_LOOP_SUCCESS = 0,
    RUN_LOOP_ERROR = 1,
    RUN_LOOP_TIMEOUT = 2,
    RUN_LOOP_MISSING_DEAMON = 3,
    RUN_LOOP_FAILURE_ACCEPTING_SOCKET = 4,
    RUN_LOOP_NO_DATA = 5,
    RUN_LOOP_WRONG_DATA = 6,
};

// The process-wide category "ERunLoopErrorCodeCategory"; codes outside 0 to 6 read
// "RUN_LOOP_ERROR_UNKNOWN".
const std::error_category& ERunLoopErrorCodeCategory();

std::error_code makeRunLoopErrorCode(int code);

// 0 gives 0, 0x101 no data (5), 0x102 wrong data (6), anything else the general error (1).
int toRunLoopError(int serverCode);

// 0 gives 0, 1 gives 7010, 5 and 6 give 7011, every other code 5000.
int toIpcResultCode(int runLoopCode);

// What the IPC server's side throws: its error code is one of ERunLoopErrorCodeCategory.
class NorvIpcServerError : public std::system_error {
public:
    using std::system_error::system_error;
};

// What the connections to the endpoint product throw, with the same codes.
class NorvIpcConnectionError : public std::system_error {
public:
    using std::system_error::system_error;
};

// The concrete error over either base. Its text names the code by the category's message
// and number; it is built on the first what() and kept, so a handler that logs it often pays
// once. Building it is serialised process-wide: a stored exception may be rethrown and read
// on several threads at once (futures).
template <class Base>
class ERunLoopError : public Base {
public:
    explicit ERunLoopError(std::error_code code) : Base(code) {}
    explicit ERunLoopError(int code) : Base(makeRunLoopErrorCode(code)) {}

    const char* what() const noexcept override;

private:
    mutable std::optional<std::string> text_;
};

namespace run_loop_error_detail {
// "Failed to process a request to/from Norv Keystone/Antivirus. RUN_LOOP_ERROR <message> (<n>)";
// runs under the process-wide lock and fills text once.
void fillText(std::optional<std::string>& text, const std::error_code& code) noexcept;
}  // namespace run_loop_error_detail

template <class Base>
const char* ERunLoopError<Base>::what() const noexcept {
    run_loop_error_detail::fillText(text_, this->code());
    return text_->c_str();
}

extern template class ERunLoopError<NorvIpcServerError>;
extern template class ERunLoopError<NorvIpcConnectionError>;
