#include "endpoint/framework/RunLoopError.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>
#include <vector>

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

TEST(RunLoopErrorExceptions, TextNamesCodeAndIsCaughtThroughEitherBase) {
    try {
        throw ERunLoopError<NorvIpcServerError>(1);
    } catch (const NorvIpcServerError& error) {
        EXPECT_STREQ(error.what(),
                     "Failed to process a request to/from Norv Keystone/Antivirus. "
                     "RUN_LOOP_ERROR RUN_LOOP_ERROR (1)");
        EXPECT_EQ(error.code(), makeRunLoopErrorCode(1));
        // The text is kept: the same pointer on every call.
        EXPECT_EQ(error.what(), error.what());
    }
    try {
        throw ERunLoopError<NorvIpcConnectionError>(makeRunLoopErrorCode(2));
    } catch (const std::system_error& error) {
        EXPECT_STREQ(error.what(),
                     "Failed to process a request to/from Norv Keystone/Antivirus. "
                     "RUN_LOOP_ERROR RUN_LOOP_TIMEOUT (2)");
        EXPECT_EQ(error.code().category(), ERunLoopErrorCodeCategory());
    }
    EXPECT_THROW(throw ERunLoopError<NorvIpcConnectionError>(4), NorvIpcConnectionError);
}

TEST(RunLoopErrorExceptions, OneStoredErrorReadOnManyThreads) {
    // A shared future rethrows one exception object on every waiting thread.
    std::promise<void> promise;
    std::shared_future<void> future = promise.get_future().share();
    promise.set_exception(std::make_exception_ptr(ERunLoopError<NorvIpcConnectionError>(3)));
    std::vector<std::thread> readers;
    std::vector<const char*> texts(8);
    for (std::size_t i = 0; i < texts.size(); ++i) {
        readers.emplace_back([&future, &texts, i] {
            try {
                future.get();
            } catch (const NorvIpcConnectionError& error) {
                texts[i] = error.what();
            }
        });
    }
    for (auto& reader : readers) {
        reader.join();
    }
    for (const char* text : texts) {
        EXPECT_EQ(text, texts[0]);
    }
    EXPECT_STREQ(texts[0],
                 "Failed to process a request to/from Norv Keystone/Antivirus. "
                 "RUN_LOOP_ERROR RUN_LOOP_MISSING_DEAMON (3)");
}

}  // namespace
