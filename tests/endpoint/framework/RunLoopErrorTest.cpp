#include "endpoint/framework/RunLoopError.h"

#include <gtest/gtest.h>

namespace {

TEST(RunLoopErrorCodes, CategoryNamesEveryCodeAndUnknownOnes) {
    const std::error_category& category = ERunLoopErrorCodeCategory();
    EXPECT_STREQ(category.name(), "ERunLoopErrorCodeCategory");
    EXPECT_EQ(&category, &ERunLoopErrorCodeCategory());
    const char* const expected[] = {"RUN_LOOP_SUCCESS",
                                    "RUN_LOOP_ERROR",
                                    "RUN_LOOP_TIMEOUT",
                                    "RUN_LOOP_MISSING_DEAMON",
                                    "RUN_LOOP_FAILURE_ACCEPTING_SOCKET",
                                    "RUN_LOOP_NO_DATA",
                                    "RUN_LOOP_WRONG_DATA"};
    for (int code = 0; code < 7; ++code) {
        EXPECT_EQ(makeRunLoopErrorCode(code).message(), expected[code]);
    }
    EXPECT_EQ(category.message(7), "RUN_LOOP_ERROR_UNKNOWN");
    EXPECT_EQ(category.message(-1), "RUN_LOOP_ERROR_UNKNOWN");
    EXPECT_EQ(makeRunLoopErrorCode(5).category(), category);
    EXPECT_EQ(makeRunLoopErrorCode(5).value(), 5);
}

TEST(RunLoopErrorCodes, ServerCodesAndReplyResultCodes) {
    const std::pair<int, int> toRunLoop[] = {{0, 0},     {0x101, 5}, {0x102, 6},
                                             {0x103, 1}, {1, 1},     {-1, 1}};
    for (const auto& [server, runLoop] : toRunLoop) {
        EXPECT_EQ(toRunLoopError(server), runLoop) << server;
    }
    const std::pair<int, int> toResult[] = {{0, 0},    {1, 7010}, {2, 5000}, {3, 5000}, {4, 5000},
                                            {5, 7011}, {6, 7011}, {7, 5000}, {-1, 5000}};
    for (const auto& [runLoop, result] : toResult) {
        EXPECT_EQ(toIpcResultCode(runLoop), result) << runLoop;
    }
}

}  // namespace
