#pragma once
// The data layer's pool of database connections. Code outside the data layer only hands the
// pointer on to the data accesses it makes.

namespace dbc {

class IConnectionManager {
public:
    virtual ~IConnectionManager() = default;
};

}  // namespace dbc
