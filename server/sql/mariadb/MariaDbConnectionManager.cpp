/*
 * Lends out database sessions as shared pointers whose deleter brings each session back.
 * getConnection first tries the idle sessions, pinging each, and opens a new one with the stored
 * options when none answers; releasing the pointer runs the deleter, which returns the session to
 * the idle list or closes it. The pool state is held by shared_ptr in the manager and by weak_ptr
 * in each deleter, so a session still on loan never keeps the pool alive. The option builder picks
 * the TLS mode once, in the constructor, and each later session uses that result.
 */
#include "server/sql/mariadb/MariaDbConnectionManager.h"

#include <arpa/inet.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "ETWMonitorCommon/Utility/IReporting.h"
#include "server/sql/StatementFunctions.h"

namespace dbc::mariadb {

// The idle sessions kept for the next callers. A burst of callers (every writer of a busy
// server at once) would otherwise leave its whole peak open on the server for the pool's life;
// a session released beyond this is closed.
constexpr std::size_t kMaxIdleConnections = 16;

// Only `idle` changes after the manager's constructor, so the mutex guards that list alone; the
// other fields are read without it. A new field that changes later needs the lock as well.
struct MariaDbConnectionManager::Pool {
    IReporting* reporting;
    ConnectionOptions options;
    // Where the connections go, for the log: "host:port" or the socket.
    std::string target;
    std::mutex mutex;
    std::vector<std::unique_ptr<MariaDbConnection>> idle;

    // Takes from the back, where giveBack adds, so the session returned last is lent first. Null
    // means that the list is empty. The caller pings after the lock is released, so a slow round
    // trip does not hold up other threads.
    std::unique_ptr<MariaDbConnection> takeIdle() {
        std::lock_guard lock(mutex);
        if (idle.empty()) {
            return nullptr;
        }
        std::unique_ptr<MariaDbConnection> connection = std::move(idle.back());
        idle.pop_back();
        return connection;
    }

    // Takes ownership at once, so the session is closed on every path that does not store it.
    // `lock` ends before `owned` does, which keeps the closing of a surplus session outside the
    // mutex. Being noexcept matters because this runs inside a shared_ptr deleter.
    void giveBack(MariaDbConnection* connection) noexcept {
        std::unique_ptr<MariaDbConnection> owned(connection);
        try {
            std::lock_guard lock(mutex);
            if (idle.size() < kMaxIdleConnections) {
                idle.push_back(std::move(owned));
            }
        } catch (...) {
            // Out of memory for the list: the connection is closed instead of kept.
        }
    }
};

// Judges the text only and looks no name up: a host name other than exactly "localhost" counts as
// remote even if it resolves to this machine.
bool isLoopbackHost(std::string_view host) {
    if (host == "localhost") {
        return true;
    }
    // inet_pton needs a terminated string, which a string_view does not promise.
    const std::string text(host);
    in_addr v4{};
    if (::inet_pton(AF_INET, text.c_str(), &v4) == 1) {
        return (ntohl(v4.s_addr) >> 24) == 127;
    }
    in6_addr v6{};
    return ::inet_pton(AF_INET6, text.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
}

ConnectionOptions connectionOptionsOf(const DbmsConnectionSettings& settings,
                                      const std::string& unixSocket) {
    ConnectionOptions options;
    options.unixSocket = unixSocket;
    options.host = settings.host;
    options.port = settings.port;
    options.user = settings.user;
    options.password = settings.password;
    options.database = settings.database;
    options.pluginDir = settings.pluginPath;
    options.groupConcatMaxLen = settings.groupConcatMaxLen;
    // The socket is tested first because it replaces the host: a remote host in the settings must
    // not switch TLS on for a session that never uses it.
    if (!unixSocket.empty()) {
        options.tls = ConnectionOptions::Tls::Off;
    } else if (!isLoopbackHost(settings.host)) {
        options.tls = ConnectionOptions::Tls::Verified;
    } else {
        options.tls =
            settings.useSsl ? ConnectionOptions::Tls::Unverified : ConnectionOptions::Tls::Off;
    }
    return options;
}

MariaDbConnectionManager::MariaDbConnectionManager(IReporting* reporting,
                                                   const DbmsConnectionSettings& settings,
                                                   const std::string& unixSocket,
                                                   const std::string& localInfileDirectory)
    : pool_(std::make_shared<Pool>()), host_(settings.host) {
    pool_->reporting = reporting != nullptr ? reporting : dummyReporting();
    pool_->options = connectionOptionsOf(settings, unixSocket);
    pool_->options.localInfileDirectory = localInfileDirectory;
    pool_->target =
        unixSocket.empty() ? fmt::format("{}:{}", settings.host, settings.port) : unixSocket;
}

// Drops the manager's hold on the pool, which closes the idle sessions. Sessions on loan stay
// usable, and their deleters then find no pool.
MariaDbConnectionManager::~MariaDbConnectionManager() = default;

std::shared_ptr<dbc::Connection> MariaDbConnectionManager::getConnection(int attempts) {
    IReporting* const log = pool_->reporting;
    const std::weak_ptr<Pool> home = pool_;
    // If shared_ptr cannot allocate its control block, it calls the deleter itself, so the
    // released pointer does not leak. The static_cast in the deleter holds because only a
    // MariaDbConnection enters here.
    const auto lend = [&home](std::unique_ptr<MariaDbConnection> connection) {
        return std::shared_ptr<dbc::Connection>(
            connection.release(), [home](dbc::Connection* released) {
                auto* owned = static_cast<MariaDbConnection*>(released);
                // The locked pointer keeps the pool alive during giveBack, even if the manager is
                // destroyed on another thread meanwhile.
                if (const std::shared_ptr<Pool> pool = home.lock()) {
                    pool->giveBack(owned);
                } else {
                    delete owned;
                }
            });
    };
    // One round trip per hand-out: a session the server killed while it sat idle would
    // otherwise fail the caller's first statement.
    while (std::unique_ptr<MariaDbConnection> connection = pool_->takeIdle()) {
        // A session that fails the ping is closed at the end of this pass and the next idle one is
        // tried, so several dead sessions cost one ping each before a new one is opened.
        if (connection->ping()) {
            return lend(std::move(connection));
        }
        logFormatted(log, ReportingLevelInfo,
                     "MariaDbConnectionManager: dropped a database connection to {} that no "
                     "longer answers",
                     pool_->target);
    }
    const int tries = std::max(attempts, 1);
    for (int attempt = 1;; ++attempt) {
        try {
            auto connection = std::make_unique<MariaDbConnection>(pool_->options);
            logFormatted(log, ReportingLevelDebug,
                         "MariaDbConnectionManager: opened a database connection to {}",
                         pool_->target);
            return lend(std::move(connection));
        } catch (const dbc::SQLException& error) {
            // The throw ends the loop on the last try. With `attempts` 3, failures 1 and 2 are
            // logged as information and retried, and failure 3 is logged as an error and rethrown;
            // 0 or a negative count still gives one try.
            if (error.isConnectionImmediateError() || attempt >= tries) {
                logFormatted(log, ReportingLevelError,
                             "MariaDbConnectionManager: cannot connect to the database at {} "
                             "as '{}': {}",
                             pool_->target, pool_->options.user,
                             describeSqlException(error, false));
                throw;
            }
            logFormatted(log, ReportingLevelInfo,
                         "MariaDbConnectionManager: connecting to the database at {} failed "
                         "({} of {} tries): {}",
                         pool_->target, attempt, tries, describeSqlException(error, false));
        }
        // The pause grows by 100 ms a try, 100, 200, 300 and so on, and stays at one second from
        // the tenth failure.
        std::this_thread::sleep_for(std::chrono::milliseconds(100) * std::min(attempt, 10));
    }
}

}  // namespace dbc::mariadb
