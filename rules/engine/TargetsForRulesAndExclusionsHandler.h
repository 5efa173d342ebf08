#pragma once
// The server's targets of rules and exclusions, held in memory and loaded from the database.
//
// Both tables are read under a shared lock and replaced under an exclusive one; the database
// is read without the lock, so readers see the old tables until a reload has its data. The
// three collaborators are borrowed and must outlive the handler.

#include <memory>

#include "rules/engine/ITargetsForRulesAndExclusionsHandler.h"

class IGroupsManager;
class IReporting;
namespace da {
class IDataAccessFactory;
}

// Loads the targets once; throws std::runtime_error "Could not load targets for rules or
// exclusions." when that fails.
std::unique_ptr<ITargetsForRulesAndExclusionsHandler> createTargetsForRulesAndExclusionsHandler(
    IReporting* reporting, da::IDataAccessFactory* dataAccessFactory,
    IGroupsManager* groupsManager);
