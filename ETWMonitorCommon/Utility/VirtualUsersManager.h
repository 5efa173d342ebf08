#pragma once
// Folds the system users of the web console that share one name into a single virtual
// user with a fixed UUID, so that statistics grouped by user count them as one author.
//
// Only neighbours in the data layer's list are compared, and at most one shared name is
// folded. The object is filled by its constructor and read-only afterwards: any number
// of threads may query it. It keeps no reference to the data layer or the sink.

#include <unordered_set>

#include <boost/uuid/uuid.hpp>
#include <boost/uuid/uuid_hash.hpp>

#include "server/WebConsoleUserEx.h"

class IReporting;
namespace da {
class IDataAccess;
}

class VirtualUsersManager {
public:
    using Members = std::unordered_set<boost::uuids::uuid>;

    // Never throws for the data it reads: a failed read or a name conflict is logged at
    // Error level and leaves what was folded until then.
    VirtualUsersManager(da::IDataAccess& dataAccess, IReporting* reporting);

    bool hasVirtualUser() const { return !members_.empty(); }
    // The virtual user's UUID for a member, else `uuid` itself.
    boost::uuids::uuid toVirtualUuid(const boost::uuids::uuid& uuid) const;
    // The virtual user for a member, else null.
    const da::WebConsoleUserEx* findVirtualUser(const boost::uuids::uuid& uuid) const;
    // The members when `uuid` is the virtual user's and something was folded, else null.
    const Members* getMembers(const boost::uuids::uuid& uuid) const;

    static const boost::uuids::uuid kVirtualUserUuid;

private:
    da::WebConsoleUserEx virtualUser_;
    Members members_;
};
