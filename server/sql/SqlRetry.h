#pragma once
// The retry policy of the whole data layer: an operation that fails with a dbc::SQLException
// is run again after a pause when the error may pass (a lock wait, a deadlock, a lost
// connection), and given up otherwise.
//
// The pause grows from about 1 s by a factor of 4 up to about 180 s, each drawn within half
// its value either way; a deadlock is retried at once. After a connection error the reconnect
// action runs after the pause, before the next attempt. The pause ends early when the process
// is stopping, and the error is then rethrown. Other exceptions pass through untouched.
//
// The loop keeps no state beyond one call; any thread may run it.

#include <cstdint>
#include <functional>
#include <optional>

class IReporting;
class ISqlStatementsHandler;

namespace dbc {
class Connection;
}

// How the retry loop pauses between attempts.
struct SqlRetryWait {
    // Waits the given number of microseconds; true when the process is stopping, which ends
    // the wait early. Empty: the process-wide stop event (OneShotEvent::instance()).
    std::function<bool(std::int64_t microseconds)> wait;
    // Seeds the pauses' random part; empty: a random seed.
    std::optional<std::uint32_t> backoffSeed;
};

// Runs `operation` until it returns, and returns its result. After each SQL error, in order:
// `onFailure` runs (an SQL error of its own is ignored); the error is rethrown when this was
// failure number `maxFailures` (logged at Critical level), when the database refused the login
// (Critical), or when the error is no lock and no connection error (not logged: a duplicate
// key is the caller's business); otherwise the pause is logged at Debug level and waited, and
// after a connection error `reconnect` runs (its exceptions pass through). Calling an empty
// function that the loop reaches throws std::bad_function_call.
bool retrySqlCallWithBackoff(IReporting* reporting, const std::function<bool()>& operation,
                             const std::function<void()>& reconnect,
                             const std::function<void()>& onFailure, unsigned long maxFailures,
                             const SqlRetryWait& wait = {});

// The same for an operation without a result.
void retrySqlCall(IReporting* reporting, const std::function<void()>& operation,
                  const std::function<void()>& reconnect, const std::function<void()>& onFailure,
                  unsigned long maxFailures, const SqlRetryWait& wait = {});

// The same loop for a transaction that must not be applied twice: each attempt runs
// `operation` between START_TRANSACTION and COMMIT on `connection()` (asked again for each
// attempt, so that `reconnect` may replace it) and stores a random marker row in the same
// transaction. When the connection is lost in the COMMIT, the server may have committed
// without a word: the next attempt first looks for the marker and ends at once when it is
// there, without `onFailure`, which otherwise runs before that attempt. `onFailure` runs at once
// after any other failure. The marker is deleted once the outcome is known (a failure to
// delete it is only logged at Debug level).
void retrySqlTransactionOnce(IReporting* reporting, const ISqlStatementsHandler* statements,
                             const std::function<dbc::Connection*()>& connection,
                             const std::function<void(dbc::Connection*)>& operation,
                             const std::function<void()>& reconnect,
                             const std::function<void()>& onFailure, unsigned long maxFailures,
                             const SqlRetryWait& wait = {});

// Runs `call`; a duplicate-entry SQL error ends it quietly, any other exception passes on.
void callIgnoringDuplicateEntry(const std::function<void()>& call);
