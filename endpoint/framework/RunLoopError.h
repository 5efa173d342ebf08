#pragma once
// The run-loop framework's error codes, shared by the IPC server and the connections to the
// endpoint product: one small set in one error category. The IPC server turns a failing
// server code into one of them (toRunLoopError), and its request handlers turn one into the
// result code of a reply (toIpcResultCode).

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
