#include "server/sql/SqlRetry.h"

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <random>
#include <string>

#include "ETWMonitorCommon/Utility/Backoff.h"
#include "ETWMonitorCommon/Utility/IReporting.h"
#include "ETWMonitorCommon/Utility/SQLException.h"
#include "ETWMonitorCommon/transport/OneShotEvent.h"
#include "server/ISqlStatementsHandler.h"
#include "server/sql/Connection.h"
#include "server/sql/ESqlStatement.h"
#include "server/sql/SqlTransaction.h"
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

// 128 random bits: two writers, or two transactions of one, never draw the same marker.
std::array<std::uint8_t, 16> newCommitMarker() {
    thread_local std::mt19937_64 generator = [] {
        std::random_device device;
        std::seed_seq seed{device(), device(), device(), device()};
        return std::mt19937_64(seed);
    }();
    std::array<std::uint8_t, 16> marker{};
    for (std::size_t half = 0; half < 2; ++half) {
        std::uint64_t bits = generator();
        for (std::size_t i = 0; i < 8; ++i, bits >>= 8) {
            marker[half * 8 + i] = static_cast<std::uint8_t>(bits);
        }
    }
    return marker;
}

std::unique_ptr<dbc::PreparedStatement> markerStatement(
    dbc::Connection* connection, const ISqlStatementsHandler* statements, ESqlStatement id,
    const std::array<std::uint8_t, 16>& marker) {
    auto statement = connection->prepareStatement(statements->getStatement(id));
    statement->setBytes(0, marker.data(), marker.size());
    return statement;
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

void retrySqlTransactionOnce(IReporting* reporting, const ISqlStatementsHandler* statements,
                             const std::function<dbc::Connection*()>& connection,
                             const std::function<void(dbc::Connection*)>& operation,
                             const std::function<void()>& reconnect,
                             const std::function<void()>& onFailure, unsigned long maxFailures,
                             const SqlRetryWait& wait) {
    const std::array<std::uint8_t, 16> marker = newCommitMarker();
    // Set while the last attempt's COMMIT went unanswered.
    bool commitUnknown = false;
    retrySqlCall(
        reporting,
        [&] {
            dbc::Connection* const session = connection();
            if (commitUnknown) {
                const auto find =
                    markerStatement(session, statements, ESqlStatement::FIND_COMMIT_MARKER, marker);
                bool committed = false;
                {
                    const auto found = find->executeQuery();
                    committed = found != nullptr && found->next() && found->getInt64(0) != 0;
                }
                commitUnknown = false;
                if (committed) {
                    return;
                }
                onFailure();
            }
            SqlTransaction transaction(statements, session, reporting);
            markerStatement(session, statements, ESqlStatement::INSERT_COMMIT_MARKER, marker)
                ->executeUpdate();
            operation(session);
            try {
                transaction.commit();
            } catch (const dbc::SQLException& error) {
                commitUnknown = error.isConnectionError(true);
                throw;
            }
        },
        reconnect,
        [&] {
            if (!commitUnknown) {
                onFailure();
            }
        },
        maxFailures, wait);
    try {
        markerStatement(connection(), statements, ESqlStatement::DELETE_COMMIT_MARKER, marker)
            ->executeUpdate();
    } catch (const dbc::SQLException& error) {
        // A marker left behind is deleted by a later writer once it is a day old.
        logFormatted(reporting != nullptr ? reporting : dummyReporting(), ReportingLevelDebug,
                     "{}. The commit marker stays", describeSqlException(error, true));
    }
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
