#include "server/sql/SqlRetry.h"

#include <optional>
#include <string>

#include "ETWMonitorCommon/Utility/Backoff.h"
#include "ETWMonitorCommon/Utility/IReporting.h"
#include "ETWMonitorCommon/Utility/SQLException.h"
#include "ETWMonitorCommon/transport/OneShotEvent.h"
#include "server/sql/StatementFunctions.h"

namespace {

constexpr utils::Duration kFirstSqlRetryPause = std::chrono::seconds(1);
constexpr utils::Duration kLongestSqlRetryPause = std::chrono::seconds(180);
constexpr float kSqlRetryJitter = 0.5F;
constexpr float kSqlRetryGrowth = 4.0F;

utils::Backoff makeSqlRetryBackoff(const std::optional<std::uint32_t>& seed) {
    return seed ? utils::Backoff(kFirstSqlRetryPause, kLongestSqlRetryPause, kSqlRetryJitter,
                                 kSqlRetryGrowth, *seed)
                : utils::Backoff(kFirstSqlRetryPause, kLongestSqlRetryPause, kSqlRetryJitter,
                                 kSqlRetryGrowth);
}

}  // namespace

bool retrySqlCallWithBackoff(IReporting* reporting, const std::function<bool()>& operation,
                             const std::function<void()>& reconnect,
                             const std::function<void()>& onFailure, unsigned long maxFailures,
                             const SqlRetryWait& wait) {
    IReporting* const log = reporting != nullptr ? reporting : dummyReporting();
    // Made at the first pause: seeding it reads the random device, which an attempt that
    // succeeds (nearly every one) has no use for.
    std::optional<utils::Backoff> backoff;
    unsigned long failures = 0;
    for (;;) {
        bool connectionError = false;
        try {
            return operation();
        } catch (const dbc::SQLException& error) {
            ++failures;
            connectionError = error.isConnectionError(true);
            const bool lockError = error.isLockError();
            try {
                onFailure();
            } catch (const dbc::SQLException&) {
                // The attempt's own error is the one that counts.
            }
            if (failures >= maxFailures) {
                logFormatted(log, ReportingLevelCritical,
                             "{}. Max retransmission count={} exceeded. Transaction dropped!",
                             describeSqlException(error, true), failures);
                throw;
            }
            if (error.isConnectionImmediateError()) {
                logFormatted(log, ReportingLevelCritical,
                             "{}. Database access denied, check user/password. Transaction "
                             "dropped!",
                             describeSqlException(error, true));
                throw;
            }
            if (!connectionError && !lockError) {
                throw;
            }
            utils::Duration pause = utils::Duration::zero();
            if (!error.isDeadlock()) {
                if (!backoff) {
                    backoff.emplace(makeSqlRetryBackoff(wait.backoffSeed));
                }
                pause = backoff->next();
            }
            logFormatted(log, ReportingLevelDebug, "{}. Waiting {}ms and retrying {} time",
                         describeSqlException(error, true), pause.count() / 1000, failures);
            const bool stopping = wait.wait ? wait.wait(pause.count())
                                            : OneShotEvent::instance().waitFor(pause.count());
            if (stopping) {
                throw;
            }
        }
        if (connectionError) {
            reconnect();
        }
    }
}

void retrySqlCall(IReporting* reporting, const std::function<void()>& operation,
                  const std::function<void()>& reconnect, const std::function<void()>& onFailure,
                  unsigned long maxFailures, const SqlRetryWait& wait) {
    retrySqlCallWithBackoff(
        reporting,
        [&operation] {
            operation();
            return true;
        },
        reconnect, onFailure, maxFailures, wait);
}

void callIgnoringDuplicateEntry(const std::function<void()>& call) {
    try {
        call();
    } catch (const dbc::SQLException& error) {
        if (!error.isDuplicateEntry()) {
            throw;
        }
    }
}
