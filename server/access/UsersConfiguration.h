#pragma once
// Console users and their rights taken from the configuration instead of the management
// server, for stand-alone set-ups:
//   [MockUsers]               <user name> = <password>, <uuid>, [role], [group]
//                             (a key local.at.domain stands for local@domain)
//   [ClientAccessRights]      <user uuid> = <object uuid>:<type>, <object uuid>:<type>, ...
//   [ClientNameSubstitution]  <user uuid> = <name to show>
// A user key is the UUID with hyphens or as 32 hexadecimal digits. Fields are split at every
// comma and trimmed of ASCII white space.
//
// The readers keep nothing, log nothing and report every format error by exception
// (std::runtime_error); a missing section is no error. A MockUsers password only ever reaches
// the callback. They may run on any thread.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <boost/uuid/uuid.hpp>

#include "ETWMonitorCommon/Utility/Uuid.h"
#include "server/access/AccessRights.h"

class ConfigurationManager;

namespace zoa {

using UserUuid = utils::uuidtags::TypedUuid<utils::uuidtags::UserTag>;

using MockUserCallback = std::function<void(const std::string& name, const std::string& password,
                                            const boost::uuids::uuid& uuid, const std::string& role,
                                            const std::string& group)>;

// Calls back once per MockUsers entry, in file order; the first bad entry ends the read with
// its exception (the calls made before it stay made).
void forEachMockUser(const ConfigurationManager& configuration, const MockUserCallback& callback);

// The user's rights in the order written. Throws when the user has no entry or the entry does
// not parse; nothing of a bad entry is returned.
std::vector<AccessRight> getClientAccessRights(const ConfigurationManager& configuration,
                                               const UserUuid& user);

// The name to show for the user; none when there is no entry.
std::optional<std::string> getClientNameSubstitution(const ConfigurationManager& configuration,
                                                     const UserUuid& user);

// The users that have a ClientAccessRights entry, in file order. Throws the UUID parser's
// error for a key that is not a UUID.
std::vector<UserUuid> listClientAccessRightsUsers(const ConfigurationManager& configuration);

}  // namespace zoa
