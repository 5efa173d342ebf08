#pragma once
// The data layer's pool of MariaDB connections, made from the database connection settings.
//
// Each caller of getConnection gets a connection no one else holds (a session's temporary
// tables and settings are its own); releasing the pointer puts it back for the next caller.
// An idle connection is pinged when it is taken, and one that no longer answers (killed, or
// its link lost) is dropped and replaced by a new one. The pool opens as many connections as
// callers hold at once; of the returned ones it keeps up to 16 open for the next callers until
// it is destroyed, and closes the others.
//
// Any thread may call it. Connections released after the pool is gone are simply closed.
// Nothing logged names the password.

#include <memory>
#include <string>
#include <string_view>

#include "server/sql/DbmsConnectionSettings.h"
#include "server/sql/IConnectionManager.h"
#include "server/sql/mariadb/MariaDbConnection.h"

class IReporting;

namespace dbc::mariadb {

// "localhost", an address of 127.0.0.0/8 or ::1.
bool isLoopbackHost(std::string_view host);

// The client options of a session for `settings`, over `unixSocket` when that is set. A host
// other than a loopback one is reached over verified TLS whatever UseSsl says, since the
// password and the data would otherwise cross the network in clear; a loopback host uses
// unverified TLS when UseSsl asks for it, and a unix socket never.
ConnectionOptions connectionOptionsOf(const DbmsConnectionSettings& settings,
                                      const std::string& unixSocket = {});

class MariaDbConnectionManager final : public dbc::IConnectionManager {
public:
    // `unixSocket`, when set, is used in place of the settings' host and port; getHost still
    // answers the settings' host. `localInfileDirectory` is the bulk data directory
    // (`Server.TemporaryBulksDirectory`) whose files the connections may bulk-load; none when
    // empty.
    MariaDbConnectionManager(IReporting* reporting, const DbmsConnectionSettings& settings,
                             const std::string& unixSocket = {},
                             const std::string& localInfileDirectory = {});
    ~MariaDbConnectionManager() override;
    MariaDbConnectionManager(const MariaDbConnectionManager&) = delete;
    MariaDbConnectionManager& operator=(const MariaDbConnectionManager&) = delete;

    // An idle connection that answers, else a new one: up to `attempts` tries (at least one),
    // a short pause between them; an error that retrying cannot cure (access denied) is thrown
    // at once. Throws the last dbc::SQLException.
    std::shared_ptr<dbc::Connection> getConnection(int attempts) override;
    const std::string& getHost() const override { return host_; }

private:
    struct Pool;

    std::shared_ptr<Pool> pool_;
    std::string host_;
};

}  // namespace dbc::mariadb
