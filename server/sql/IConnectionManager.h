#pragma once
// The data layer's pool of database connections. Connections are handed to several threads
// at once, each connection to one thread at a time.

#include <memory>
#include <string>

namespace dbc {

class Connection;

class IConnectionManager {
public:
    virtual ~IConnectionManager() = default;
    // An open connection, the caller's until it releases the pointer. `attempts` bounds the
    // tries to open one; a dbc::SQLException when none can be had.
    virtual std::shared_ptr<Connection> getConnection(int attempts) = 0;
    // The database server's host, as configured (a name or an address).
    virtual const std::string& getHost() const = 0;
};

}  // namespace dbc
