#pragma once
// The server's groups manager: loads the tree from the database when it is made, writes every
// change of the tree back, keeps the machine data of up to a thousand computers, reads
// computers' tags, and drops from the tree what the database no longer holds. Each database
// step runs on a data access of its own from the factory.
//
// Database failures of a change are logged and do not stop the operation that made it; the
// tree then keeps a move or a deletion made before the failing call, and stays unchanged for
// a rename, a location type or a tenant uuid. Failures of storing a new group, of the load
// and of the reads propagate.
//
// Thread safety: as GroupsManagerBase. getMachineData, setMachineData and getComputerTags take
// only the machine-data lock, never across a database call; synchronize reads the database
// first and then changes the tree under the manager lock.

#include <memory>

#include "server/groups/IGroupsManager.h"

class IGroupsCache;
class IReporting;
namespace da {
class IDataAccessFactory;
}

// Throws what the load throws (dbc::SQLException), and std::runtime_error when the groups
// could not be read.
std::unique_ptr<IGroupsManager> createDatabaseGroupsManager(IReporting* reporting,
                                                            da::IDataAccessFactory* factory,
                                                            IGroupsCache* cache);
