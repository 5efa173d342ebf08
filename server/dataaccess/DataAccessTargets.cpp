// The targets of rules, exclusions, banned hashes and module safe flags: the computer groups or
// computers each is aimed at, one row (object type, object id, target id) per target. Rules keep
// their targets under the family id, so that every revision of a rule shares them. A change of
// the targets of a rule, an exclusion or a safe flag stamps it with a new revision or version,
// so that the agents' change feeds deliver it again.

#include <cstdint>
#include <memory>
#include <set>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "ETWMonitorCommon/modinfo/UniqueModuleIdentifier.h"
#include "server/ISqlStatementsHandler.h"
#include "server/access/AuditContext.h"
#include "server/dataaccess/DataAccess.h"
#include "server/dataaccess/ModuleRows.h"
#include "server/dataaccess/RevisionCounters.h"
#include "server/dataaccess/RuleFamilies.h"
#include "server/dataaccess/SqlSizeGuard.h"
#include "server/records/MachineRecords.h"
#include "server/records/RecordConventions.h"
#include "server/sql/ActionHistory.h"
#include "server/sql/Connection.h"
#include "server/sql/ESqlStatement.h"
#include "server/sql/SqlStatement.h"
#include "server/sql/StatementFunctions.h"

namespace {

// The kinds of objects whose targets are stored; banned hashes and safe flags have no
// DatabaseObjectType of their own.
constexpr std::int32_t kBannedHashTargets = 8;
// Stored in the same type column as the DatabaseObjectType values, so it has to stay distinct from
// them and from the constant above. Rows already written under 16 would no longer be found if the
// number changed.
constexpr std::int32_t kModuleSafeFlagTargets = 16;

// The number bound to the type column. It also turns the two constants above back into numbers
// after they were cast to the enum for a call, so 16 goes in as a DatabaseObjectType and comes out
// as 16.
std::int32_t typeCode(DatabaseObjectType type) {
    return static_cast<std::int32_t>(type);
}

// The 64-bit id columns of the target rows, kept as the 32-bit ids they are.
std::int32_t lowBits(dbc::ResultSet* rows, int column) {
    // The cast checks no range. Ids up to 2147483647 come through unchanged, and the int vectors
    // and map keys of the callers rely on that.
    return static_cast<std::int32_t>(rows->getInt64(column));
}

// Only builds the record; the caller adds it to the list that retrySqlCallWithAudit hands to its
// callback. The context is dereferenced here, so it must not be null.
ah::ActionHistoryRecord targetsChanged(std::int64_t objectId, std::int32_t type,
                                       const audit_log::IAuditContext* context) {
    return ah::ActionHistoryRecord(objectId, static_cast<std::uint32_t>(type),
                                   ah::ActionHistoryOperation::TargetsChanged, 0,
                                   context->getUserUuid(), std::nullopt);
}

// `read` with the id of the module the identifier names; false when none is stored.
template <typename Read>
bool forStoredModule(DataAccess* access, dbc::Connection* connection,
                     const UniqueModuleIdentifier& id, Read&& read) {
    // An id of 0 stands for "not stored", and `read` is then not called. The result tells the
    // cases apart: an unknown module gives false, while a stored module without targets gives true
    // and no rows.
    const std::int64_t moduleId = da::findModuleIdByHash(access, connection, id);
    return moduleId != 0 && read(moduleId);
}

// Reads every (object id, target id) row of one kind into a table of its own and only then
// adds it to the caller's, so that an attempt that fails half-way adds nothing twice.
bool readTargetsOfAllObjects(dbc::Connection* connection, const ISqlStatementsHandler* statements,
                             DatabaseObjectType type,
                             std::unordered_map<int, std::vector<int>>* targets) {
    // The statement is asked for on the connection of the current attempt, so a retry on another
    // connection does not reuse one that belongs to the failed one.
    const auto statement = connection->prepareSharedStatement(
        statements->getStatement(ESqlStatement::GET_TARGETS_FOR_ALL_OBJECTS_OF_TYPE));
    statement->setInt(0, typeCode(type));
    const std::unique_ptr<dbc::ResultSet> rows = statement->executeQuery();
    std::unordered_map<int, std::vector<int>> read;
    while (!resultSetAtEnd(rows)) {
        // The first row of an object creates its vector, later ones extend it. Rows (7, 1), (9,
        // 4), (7, 2) become 7 with {1, 2} and 9 with {4}. An object without rows gets no entry.
        read[lowBits(rows.get(), 0)].push_back(lowBits(rows.get(), 1));
    }
    // Merges instead of replacing: ids the caller already holds for an object stay, and the ones
    // just read are put after them.
    for (auto& [objectId, ids] : read) {
        std::vector<int>& entry = (*targets)[objectId];
        entry.insert(entry.end(), ids.begin(), ids.end());
    }
    return true;
}

}  // namespace

// Runs on the caller's connection with no retry or transaction of its own. Every path that returns
// gives true, so a failed statement shows itself as an exception, and that is why callers can
// ignore the result.
bool DataAccess::insertTargetRows(DatabaseObjectType type, std::int64_t objectId,
                                  const std::vector<int>& targetIds, dbc::Connection* connection) {
    // With nothing to insert no statement is prepared. This also turns a replace with an empty
    // list into a plain removal.
    if (targetIds.empty()) {
        return true;
    }
    const auto statement = connection->prepareSharedStatement(
        statementsHandler->getStatement(ESqlStatement::INSERT_TARGET));
    statement->setInt(0, typeCode(type));
    statement->setInt64(1, objectId);
    // Type and object id stay bound from one execution to the next, and just the target id
    // changes. The ids {5, 9} run the insert twice. Repeated ids are not filtered here: each one
    // is sent to the database.
    for (const int targetId : targetIds) {
        statement->setInt(2, targetId);
        statement->executeUpdate();
    }
    return true;
}

// Appends to the vector without clearing it, so a second attempt after a half-read first one would
// repeat ids. The callers therefore pass a SqlSizeGuard's retry hook to the wrapper. Here the
// object id is parameter 0 and the type parameter 1, the reverse of the insert.
bool DataAccess::getTargetRows(DatabaseObjectType type, std::int64_t objectId,
                               std::vector<int>* targets, dbc::Connection* connection) {
    const auto statement = connection->prepareSharedStatement(
        statementsHandler->getStatement(ESqlStatement::GET_TARGETS_FOR_OBJECT));
    statement->setInt64(0, objectId);
    statement->setInt(1, typeCode(type));
    const std::unique_ptr<dbc::ResultSet> rows = statement->executeQuery();
    // The check also steps to the next row, as nothing else in the loop moves the cursor. Calling
    // it twice for one pass would skip a row.
    while (!resultSetAtEnd(rows)) {
        targets->push_back(lowBits(rows.get(), 0));
    }
    return true;
}

// The removal has to come first, since the other order would delete the new rows as well. It
// matches id and type together, so replacing the targets of exclusion 7 leaves those of rule
// family 7 alone. Between the two steps the object has no targets, so a caller that cannot accept
// a stop there has to open a transaction around the call.
bool DataAccess::replaceTargetRows(DatabaseObjectType type, std::int64_t objectId,
                                   const std::vector<int>& targetIds, dbc::Connection* connection) {
    const auto statement = connection->prepareSharedStatement(
        statementsHandler->getStatement(ESqlStatement::REMOVE_ALL_TARGETS_FOR_OBJECT));
    statement->setInt64(0, objectId);
    statement->setInt(1, typeCode(type));
    statement->executeUpdate();
    return insertTargetRows(type, objectId, targetIds, connection);
}

// Binds the type before the object id, unlike getTargetRows. The columns are read by position, so
// the select list of the statement and the indexes below have to change together.
bool DataAccess::getTargetDetails(DatabaseObjectType type, std::int64_t objectId,
                                  std::vector<da::Target>* targets, dbc::Connection* connection) {
    const auto statement = connection->prepareSharedStatement(
        statementsHandler->getStatement(ESqlStatement::GET_TARGETS_DETAILS_FOR_OBJECT));
    statement->setInt(0, typeCode(type));
    statement->setInt64(1, objectId);
    const std::unique_ptr<dbc::ResultSet> rows = statement->executeQuery();
    while (!resultSetAtEnd(rows)) {
        // The element is in the caller's vector before it is filled, so an exception in the middle
        // of a row leaves a partial one behind. Callers run this under a SqlSizeGuard for that
        // reason.
        da::Target& target = targets->emplace_back();
        target.id = lowBits(rows.get(), 0);
        target.parentId = lowBits(rows.get(), 1);
        // A target without a uuid keeps the default value of the field; the other columns are read
        // without a check for NULL.
        if (!rows->isNull(2)) {
            target.uuid = getUuidColumn(rows, 2);
        }
        target.name = rows->getString(3);
        target.fqdn = rows->getString(4);
        target.isTreeGroup = rows->getBoolean(5);
        target.status = rows->getInt(6);
    }
    return true;
}

// Adds to the targets the object already has. For a rule the id has to be the family id, because
// getTargetsDetailsForRule looks the rows up under the family.
bool DataAccess::insertTargets(DatabaseObjectType type, std::int64_t objectId,
                               const std::vector<int>& targetIds,
                               audit_log::IAuditContext* context) {
    return retrySqlCallWithAudit(
        [&](dbc::Connection* connection, std::vector<ah::ActionHistoryRecord>* records) {
            insertTargetRows(type, objectId, targetIds, connection);
            // Other object types are written without an audit record. For these two the record is
            // added even when the id list is empty.
            if (type == DatabaseObjectType::Rule || type == DatabaseObjectType::Exclusion) {
                records->push_back(targetsChanged(objectId, typeCode(type), context));
            }
            return true;
        },
        context);
}

// Succeeds as well when the object had no targets. Running the deletion again after a failed
// attempt does no harm, as it aims at the same rows.
bool DataAccess::removeAllTargets(std::int64_t objectId, DatabaseObjectType type) {
    return retrySqlCall([&](dbc::Connection* connection) {
        const auto statement = connection->prepareSharedStatement(
            statementsHandler->getStatement(ESqlStatement::REMOVE_ALL_TARGETS_FOR_OBJECT));
        statement->setInt64(0, objectId);
        statement->setInt(1, typeCode(type));
        statement->executeUpdate();
        return true;
    });
}

bool DataAccess::removeTargetsForObject(std::int64_t objectId, DatabaseObjectType type,
                                        const std::vector<int>& targetIds, std::int64_t* removed) {
    // No ids would make "IN ()", which is no SQL; removing none removes nothing.
    if (targetIds.empty()) {
        if (removed != nullptr) {
            *removed = 0;
        }
        return true;
    }
    return retrySqlCall([&](dbc::Connection* connection) {
        // The id list becomes part of the statement's text, which ints can fill with nothing but
        // digits and signs. The object id and the type stay bound parameters.
        const auto statement = connection->prepareSharedStatement(
            formatStatement(statementsHandler, ESqlStatement::REMOVE_TARGETS_FOR_OBJECT,
                            joinDecimalIds(targetIds)));
        statement->setInt64(0, objectId);
        statement->setInt(1, typeCode(type));
        // Counts the rows deleted and not the ids asked for: removing {3, 8} from an object aimed
        // at 3 alone reports 1. The value is assigned and not added up, so a retry overwrites the
        // count of an earlier attempt.
        const long long count = statement->executeUpdate();
        if (removed != nullptr) {
            *removed = count;
        }
        return true;
    });
}

bool DataAccess::getTargetsForObject(DatabaseObjectType type, std::int64_t objectId,
                                     std::vector<int>* targets) {
    // Made before the first attempt, so the guard sees the vector as the caller passed it and not
    // as a failed attempt left it.
    const da::SqlSizeGuard guard(targets);
    return retrySqlCall(
        [&](dbc::Connection* connection) {
            return getTargetRows(type, objectId, targets, connection);
        },
        guard.onRetry());
}

bool DataAccess::getTargetsForModuleSafeFlag(const UniqueModuleIdentifier& id,
                                             std::vector<int>* targets) {
    const da::SqlSizeGuard guard(targets);
    return retrySqlCall(
        [&](dbc::Connection* connection) {
            // The module is looked up inside the attempt, on the same connection as its targets,
            // so a retry resolves the identifier again. A module that is not stored makes the
            // whole call return false.
            return forStoredModule(this, connection, id, [&](std::int64_t moduleId) {
                return getTargetRows(static_cast<DatabaseObjectType>(kModuleSafeFlagTargets),
                                     moduleId, targets, connection);
            });
        },
        guard.onRetry());
}

// The keys are family ids, so a caller has to look a rule up by its family and not by its own id.
// No SqlSizeGuard is needed, because the caller's map is touched only after the last row was read.
bool DataAccess::getTargetsForAllRules(da::TargetsByRules* targets) {
    return retrySqlCall([&](dbc::Connection* connection) {
        return readTargetsOfAllObjects(connection, statementsHandler, DatabaseObjectType::Rule,
                                       targets);
    });
}

bool DataAccess::getTargetsForAllExclusions(da::TargetsByExclusions* targets) {
    return retrySqlCall([&](dbc::Connection* connection) {
        return readTargetsOfAllObjects(connection, statementsHandler, DatabaseObjectType::Exclusion,
                                       targets);
    });
}

bool DataAccess::getTargetsForSafeFlags(const std::vector<UniqueModuleIdentifier>& ids,
                                        da::TargetsByModuleHashes* targets) {
    return getModulesByHashCore(ids, [&](dbc::Connection* connection, std::string_view table) {
        // Only the text of this statement is used: it is placed inside the next one, so that the
        // modules are matched and their targets fetched in one query. The table name comes from
        // getModulesByHashCore.
        const SqlStatement modules =
            formatStatement(statementsHandler, ESqlStatement::GET_MODULES_BY_HASHES, table);
        const auto statement = connection->prepareSharedStatement(formatStatement(
            statementsHandler, ESqlStatement::GET_MODULE_SAFE_FLAGS_TARGETS, modules.text));
        statement->setInt(0, kModuleSafeFlagTargets);
        const std::unique_ptr<dbc::ResultSet> rows = statement->executeQuery();
        // Cleared within the attempt, so a retry starts from an empty map. Entries the caller had
        // before are dropped too, unlike in the readers above that append.
        targets->clear();
        while (!resultSetAtEnd(rows)) {
            (*targets)[da::moduleIdentifierColumns(rows.get(), 0, 1)].push_back(
                lowBits(rows.get(), 2));
        }
        return true;
    });
}

// Two ids are at work here: the target rows belong to the family, the revision and the audit
// record to the rule. For rule 42 of family 7, the rows under 7 are replaced, and 42 is stamped
// and recorded.
bool DataAccess::updateTargetsForRule(int ruleId, const std::vector<int>& targetIds, int* familyId,
                                      audit_log::IAuditContext* context) {
    return retrySqlCallWithAudit(
        [&](dbc::Connection* connection, std::vector<ah::ActionHistoryRecord>* records) {
            std::int32_t family = 0;
            // Without a family there is no key for the rows, so the call ends before anything is
            // changed.
            if (!da::readRuleFamilyId(this, ruleId, &family, connection)) {
                return false;
            }
            // Handed out before the rows are replaced, so the caller may hold a family id even
            // when a later statement fails.
            if (familyId != nullptr) {
                *familyId = family;
            }
            replaceTargetRows(DatabaseObjectType::Rule, family, targetIds, connection);
            da::updateRuleRevision(this, ruleId, connection);
            records->push_back(targetsChanged(ruleId, typeCode(DatabaseObjectType::Rule), context));
            return true;
        },
        context);
}

bool DataAccess::updateTargetsForExclusion(int exclusionId, const std::vector<int>& targetIds,
                                           audit_log::IAuditContext* context) {
    return retrySqlCallWithAudit(
        [&](dbc::Connection* connection, std::vector<ah::ActionHistoryRecord>* records) {
            // Exclusions have no families: the same id serves for the rows, the version and the
            // audit record.
            replaceTargetRows(DatabaseObjectType::Exclusion, exclusionId, targetIds, connection);
            // The version update takes a range of ids, hence an array for a single one.
            const std::int32_t ids[] = {exclusionId};
            da::updateExclusionsVersions(ids, statementsHandler, connection);
            records->push_back(
                targetsChanged(exclusionId, typeCode(DatabaseObjectType::Exclusion), context));
            return true;
        },
        context);
}

// Keeps the existing targets and adds to them, where updateTargetsForExclusion replaces them. An
// empty list inserts nothing but still records the change and raises the version.
bool DataAccess::insertTargetsForExclusion(int exclusionId, const std::vector<int>& targetIds,
                                           audit_log::IAuditContext* context) {
    return retrySqlCallWithAudit(
        [&](dbc::Connection* connection, std::vector<ah::ActionHistoryRecord>* records) {
            insertTargetRows(DatabaseObjectType::Exclusion, exclusionId, targetIds, connection);
            records->push_back(
                targetsChanged(exclusionId, typeCode(DatabaseObjectType::Exclusion), context));
            const std::int32_t ids[] = {exclusionId};
            da::updateExclusionsVersions(ids, statementsHandler, connection);
            return true;
        },
        context);
}

bool DataAccess::updateTargetsForModuleSafeFlag(std::int64_t moduleId,
                                                const std::vector<int>& targetIds) {
    // One transaction: a replace that failed between its removal and its inserts would leave
    // the flag aimed at no target at all.
    return retrySqlTransaction([&](dbc::Connection* connection) {
        replaceTargetRows(static_cast<DatabaseObjectType>(kModuleSafeFlagTargets), moduleId,
                          targetIds, connection);
        // Part of the same transaction, so new targets are not committed without the new version
        // that announces them, nor a version without its targets.
        da::updateModulesSafeFlagVersions(this, moduleId, connection);
        return true;
    });
}

bool DataAccess::getTargetsDetailsForRule(int ruleId, std::vector<da::Target>* targets) {
    const da::SqlSizeGuard guard(targets);
    return retrySqlCall(
        [&](dbc::Connection* connection) {
            std::int32_t family = 0;
            // Any revision of a rule leads to the same family and so to the same targets. When the
            // family cannot be read the result is false and the vector is left as it was.
            if (!da::readRuleFamilyId(this, ruleId, &family, connection)) {
                return false;
            }
            return getTargetDetails(DatabaseObjectType::Rule, family, targets, connection);
        },
        guard.onRetry());
}

bool DataAccess::getTargetsDetailsForExclusion(int exclusionId, std::vector<da::Target>* targets) {
    const da::SqlSizeGuard guard(targets);
    return retrySqlCall(
        [&](dbc::Connection* connection) {
            return getTargetDetails(DatabaseObjectType::Exclusion, exclusionId, targets,
                                    connection);
        },
        guard.onRetry());
}

bool DataAccess::getTargetsDetailsForBlockedHash(const UniqueModuleIdentifier& id,
                                                 std::vector<da::Target>* targets) {
    const da::SqlSizeGuard guard(targets);
    return retrySqlCall(
        [&](dbc::Connection* connection) {
            // Reads the rows stored under kBannedHashTargets, keyed by module id. A hash whose
            // module is not stored gives false, not an empty list.
            return forStoredModule(this, connection, id, [&](std::int64_t moduleId) {
                return getTargetDetails(static_cast<DatabaseObjectType>(kBannedHashTargets),
                                        moduleId, targets, connection);
            });
        },
        guard.onRetry());
}

// Takes the module id itself, so no lookup can fail: an id without rows gives true and adds
// nothing.
bool DataAccess::getTargetsDetailsForSafeFlag(std::int64_t moduleId,
                                              std::vector<da::Target>* targets) {
    const da::SqlSizeGuard guard(targets);
    return retrySqlCall(
        [&](dbc::Connection* connection) {
            return getTargetDetails(static_cast<DatabaseObjectType>(kModuleSafeFlagTargets),
                                    moduleId, targets, connection);
        },
        guard.onRetry());
}

// The reverse lookup, from targets to the objects aimed at them. For rules the ids it yields are
// family ids, since their rows are kept under the family.
bool DataAccess::getObjectsForTargets(const std::vector<int>& targetIds,
                                      std::set<std::int64_t>* objects, DatabaseObjectType type) {
    if (targetIds.empty()) {
        return true;
    }
    return retrySqlCall([&](dbc::Connection* connection) {
        const std::unique_ptr<dbc::Statement> statement = connection->createStatement();
        // Type and ids are both written into the text and nothing is left to bind, so a plain
        // statement does.
        const std::unique_ptr<dbc::ResultSet> rows = statement->executeQuery(
            formatStatement(statementsHandler, ESqlStatement::GET_OBJECTS_FOR_TARGETS,
                            typeCode(type), joinDecimalIds(targetIds)));
        while (!resultSetAtEnd(rows)) {
            // The set absorbs repeats: an object aimed at both 3 and 8 is kept once, and rows read
            // again by a retry change nothing. That is why no SqlSizeGuard is needed here.
            objects->insert(rows->getInt64(0));
        }
        return true;
    });
}
