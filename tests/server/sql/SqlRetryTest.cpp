// The retry loop with a recording waiter: what it does after each kind of SQL error, in which
// order, what it logs, and how long it would have waited. No case sleeps.

#include "server/sql/SqlRetry.h"

#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "ETWMonitorCommon/transport/OneShotEvent.h"
#include "server/MySQLException.h"
#include "support/MockReporting.h"

namespace {

dbc::my_sql::MySQLException retryTestError(int code) {
    return dbc::my_sql::MySQLException(fmt::format("error {}", code), "HY000", code, "UPDATE t");
}

std::string retryTestDescription(int code) {
    return fmt::format("Sql error {0}. HY000 error {0}. Failing statement: 'UPDATE t'", code);
}

// Runs the loop over an operation whose attempts throw `errors` in turn and then succeed,
// recording every step of the loop.
struct RetryRun {
    std::vector<int> errors;
    unsigned long maxFailures = 10;
    bool stopOnWait = false;

    std::vector<std::string> events;
    std::vector<std::int64_t> waits;
    RecordingReporting reporting;
    std::optional<int> rethrown;
    bool result = false;

    void run() {
        std::size_t attempt = 0;
        SqlRetryWait wait;
        wait.backoffSeed = 7;
        wait.wait = [this](std::int64_t microseconds) {
            events.push_back(microseconds == 0 ? "wait 0" : "wait");
            waits.push_back(microseconds);
            return stopOnWait;
        };
        try {
            result = retrySqlCallWithBackoff(
                &reporting,
                [&] {
                    events.emplace_back("attempt");
                    if (attempt < errors.size()) {
                        throw retryTestError(errors[attempt++]);
                    }
                    return true;
                },
                [&] { events.emplace_back("reconnect"); }, [&] { events.emplace_back("failure"); },
                maxFailures, wait);
        } catch (const dbc::SQLException& error) {
            rethrown = error.getErrorCode();
        }
    }

    // The Debug line of each recorded wait, in order.
    std::vector<std::string> waitLines() const {
        std::vector<std::string> lines;
        for (std::size_t i = 0; i < waits.size(); ++i) {
            const int code = errors[i];
            lines.push_back(fmt::format("{}. Waiting {}ms and retrying {} time",
                                        retryTestDescription(code), waits[i] / 1000, i + 1));
        }
        return lines;
    }
};

struct RetryCase {
    const char* name;
    std::vector<int> errors;
    unsigned long maxFailures;
    bool stopOnWait;
    std::vector<std::string> events;
    // The error the loop rethrew; none when it returned.
    std::optional<int> rethrown;
    // The Critical lines.
    std::vector<std::string> critical;
};

const RetryCase kRetryCases[] = {
    {"OneAttemptWithAMaximumOfOne",
     {1205},
     1,
     false,
     {"attempt", "failure"},
     1205,
     {retryTestDescription(1205) + ". Max retransmission count=1 exceeded. Transaction dropped!"}},
    {"AccessDeniedIsNeverRetried",
     {1045},
     10,
     false,
     {"attempt", "failure"},
     1045,
     {retryTestDescription(1045) +
      ". Database access denied, check user/password. Transaction dropped!"}},
    {"DuplicateKeyIsRethrownUnlogged", {1062}, 10, false, {"attempt", "failure"}, 1062, {}},
    {"DataTooLongIsRethrownUnlogged", {1406}, 10, false, {"attempt", "failure"}, 1406, {}},
    {"DeadlockIsRetriedAtOnce",
     {1213},
     10,
     false,
     {"attempt", "failure", "wait 0", "attempt"},
     std::nullopt,
     {}},
    {"LockWaitIsRetriedWithoutReconnecting",
     {1205},
     10,
     false,
     {"attempt", "failure", "wait", "attempt"},
     std::nullopt,
     {}},
    {"LostConnectionIsReconnectedAfterTheWait",
     {2013},
     10,
     false,
     {"attempt", "failure", "wait", "reconnect", "attempt"},
     std::nullopt,
     {}},
    {"StoppingDuringTheWaitRethrows", {2013}, 10, true, {"attempt", "failure", "wait"}, 2013, {}},
    {"TheLastAllowedFailureGivesUp",
     {1205, 2006, 1213},
     3,
     false,
     {"attempt", "failure", "wait", "attempt", "failure", "wait", "reconnect", "attempt",
      "failure"},
     1213,
     {retryTestDescription(1213) + ". Max retransmission count=3 exceeded. Transaction dropped!"}},
};

class SqlRetryCases : public ::testing::TestWithParam<RetryCase> {};

TEST_P(SqlRetryCases, StepsAndLogLines) {
    const RetryCase& c = GetParam();
    RetryRun run;
    run.errors = c.errors;
    run.maxFailures = c.maxFailures;
    run.stopOnWait = c.stopOnWait;
    run.run();
    EXPECT_EQ(run.events, c.events);
    EXPECT_EQ(run.rethrown, c.rethrown);
    EXPECT_EQ(run.result, !c.rethrown.has_value());
    EXPECT_EQ(run.reporting.messagesAt(ReportingLevelCritical), c.critical);
    EXPECT_EQ(run.reporting.messagesAt(ReportingLevelDebug), run.waitLines());
    EXPECT_TRUE(run.reporting.messagesAt(ReportingLevelError).empty());
}

INSTANTIATE_TEST_SUITE_P(SqlRetry, SqlRetryCases, ::testing::ValuesIn(kRetryCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(SqlRetry, PausesGrowFourfoldToThreeMinutesWithinHalfEitherWay) {
    const std::int64_t nominalSeconds[] = {1, 4, 16, 64, 180, 180, 180};
    bool variedOnce = false;
    for (std::uint32_t seed = 1; seed <= 20; ++seed) {
        std::vector<std::int64_t> waits;
        std::size_t attempt = 0;
        SqlRetryWait wait{[&](std::int64_t microseconds) {
                              waits.push_back(microseconds);
                              return false;
                          },
                          seed};
        RecordingReporting reporting;
        EXPECT_TRUE(retrySqlCallWithBackoff(
            &reporting,
            [&] {
                if (attempt++ < std::size(nominalSeconds)) {
                    throw retryTestError(1205);
                }
                return true;
            },
            [] {}, [] {}, 10, wait));
        ASSERT_EQ(waits.size(), std::size(nominalSeconds));
        for (std::size_t i = 0; i < waits.size(); ++i) {
            const std::int64_t nominal = nominalSeconds[i] * 1000000;
            EXPECT_GE(waits[i], nominal / 2) << "seed " << seed << ", wait " << i;
            EXPECT_LE(waits[i], nominal + nominal / 2) << "seed " << seed << ", wait " << i;
            variedOnce = variedOnce || waits[i] != nominal;
        }
    }
    EXPECT_TRUE(variedOnce);
}

TEST(SqlRetry, ASetStopEventEndsTheWaitAndTheLoop) {
    OneShotEvent stop;
    bool waited = false;
    SqlRetryWait wait{[&](std::int64_t microseconds) {
                          waited = true;
                          return stop.waitFor(microseconds);
                      },
                      std::nullopt};
    // The event is set while the attempt fails; the wait of about a second then returns at
    // once.
    EXPECT_THROW(
        retrySqlCallWithBackoff(
            nullptr, []() -> bool { throw retryTestError(2013); },
            [] { ADD_FAILURE() << "reconnected after the stop"; }, [&] { stop.set(); }, 10, wait),
        dbc::SQLException);
    EXPECT_TRUE(waited);
}

TEST(SqlRetry, ADeadlockWaitsNothingOnTheProcessWideEvent) {
    int attempts = 0;
    EXPECT_TRUE(retrySqlCallWithBackoff(
        nullptr,
        [&] {
            if (attempts++ == 0) {
                throw retryTestError(1213);
            }
            return true;
        },
        [] {}, [] {}, 10));
    EXPECT_EQ(attempts, 2);
}

TEST(SqlRetry, WhatIsNoSqlErrorPassesThrough) {
    RecordingReporting reporting;
    int failures = 0;
    const auto countFailure = [&] { ++failures; };
    EXPECT_THROW(retrySqlCallWithBackoff(
                     &reporting, []() -> bool { throw std::runtime_error("not SQL"); }, [] {},
                     countFailure, 10),
                 std::runtime_error);
    EXPECT_EQ(failures, 0);
    EXPECT_TRUE(reporting.lines.empty());

    // An SQL error of the failure action is dropped, another exception of it passes on.
    int attempts = 0;
    EXPECT_TRUE(retrySqlCallWithBackoff(
        &reporting,
        [&] {
            if (attempts++ == 0) {
                throw retryTestError(1213);
            }
            return true;
        },
        [] {}, [] { throw retryTestError(2013); }, 10,
        SqlRetryWait{[](auto) { return false; }, 1}));
    EXPECT_THROW(retrySqlCallWithBackoff(
                     &reporting, []() -> bool { throw retryTestError(1213); }, [] {},
                     [] { throw std::logic_error("failure action"); }, 10),
                 std::logic_error);

    // The operation's own answer is returned as it is; a false is no reason to retry.
    attempts = 0;
    EXPECT_FALSE(retrySqlCallWithBackoff(
        &reporting,
        [&] {
            ++attempts;
            return false;
        },
        [] {}, [] {}, 10));
    EXPECT_EQ(attempts, 1);
    EXPECT_THROW(retrySqlCallWithBackoff(
                     &reporting, {}, [] {}, [] {}, 10),
                 std::bad_function_call);
}

TEST(SqlRetry, RetrySqlCallRunsAnOperationWithoutResult) {
    int attempts = 0;
    retrySqlCall(
        nullptr,
        [&] {
            if (attempts++ == 0) {
                throw retryTestError(1213);
            }
        },
        [] {}, [] {}, 10);
    EXPECT_EQ(attempts, 2);
    EXPECT_THROW(retrySqlCall(
                     nullptr, [] { throw retryTestError(1062); }, [] {}, [] {}, 10),
                 dbc::SQLException);
}

TEST(SqlRetry, OnlyADuplicateEntryIsIgnored) {
    EXPECT_NO_THROW(callIgnoringDuplicateEntry([] { throw retryTestError(1062); }));
    try {
        callIgnoringDuplicateEntry([] { throw retryTestError(1205); });
        ADD_FAILURE() << "a lock wait was ignored";
    } catch (const dbc::SQLException& error) {
        EXPECT_EQ(error.getErrorCode(), 1205);
    }
    EXPECT_THROW(callIgnoringDuplicateEntry([] { throw std::runtime_error("other"); }),
                 std::runtime_error);
    int calls = 0;
    callIgnoringDuplicateEntry([&] { ++calls; });
    EXPECT_EQ(calls, 1);
}

}  // namespace
