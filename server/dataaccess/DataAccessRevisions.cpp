// The data-access operations over the access group each object belongs to, the stamps of
// changed objects with a new revision, so that the agents' change feeds deliver them again,
// and the records of the modules submitted to the cloud sandbox, each locking its key until it
// expires.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include <boost/optional.hpp>

#include "ETWMonitorCommon/Utility/TimeUtils.h"
#include "server/ISqlStatementsHandler.h"
#include "server/access/AuditContext.h"
#include "server/dataaccess/DataAccess.h"
#include "server/dataaccess/RevisionCounters.h"
#include "server/records/RecordConventions.h"
#include "server/sql/ActionHistory.h"
#include "server/sql/Connection.h"
#include "server/sql/ESqlStatement.h"
#include "server/sql/SqlStatement.h"
#include "server/sql/StatementFunctions.h"

namespace {

// Object kinds that carry a version of their own but no row of the object-type list.
constexpr std::int32_t kBannedHashObject = 8;
// Matched in updateRevisions against the numeric value of the requested type, beside the named
// Rule and Exclusion kinds.
constexpr std::int32_t kModuleSafeFlagObject = 16;

// Builds the id list that updateRevisions puts into the text of its statements: {7, 12} gives
// "7,12" or "12,7", because the set has no fixed order. An empty set would give an empty text, so
// updateRevisions returns before it gets here.
std::string joinedIds(const std::unordered_set<std::int64_t>& ids) {
    std::string text;
    for (const std::int64_t id : ids) {
        if (!text.empty()) {
            // The text is empty only before the first id, so the comma lands between ids and never
            // at either end.
            text += ',';
        }
        text += std::to_string(id);
    }
    return text;
}

// Reads the wall clock and not a steady one, because an expiry stored by one call is compared with
// the time of a later call, possibly after a restart.
utils::TimePoint nowInMicroseconds() {
    return std::chrono::time_point_cast<utils::Duration>(std::chrono::system_clock::now());
}

// Picks the statement that reads the group of one kind of object, or nothing for a kind that has
// none. A case added here makes the kind readable only; moving it needs a case in
// moveAccessGroupStatement as well.
std::optional<ESqlStatement> readAccessGroupStatement(DatabaseObjectType type) {
    switch (type) {
        case DatabaseObjectType::Alarm:
            return ESqlStatement::GET_ALARM_ACCESS_GROUP;
        case DatabaseObjectType::Computer:
            return ESqlStatement::GET_COMPUTER_ACCESS_GROUP;
        case DatabaseObjectType::Process:
            return ESqlStatement::GET_PROCESS_ACCESS_GROUP;
        case DatabaseObjectType::Rule:
            return ESqlStatement::GET_RULE_ACCESS_GROUP;
        case DatabaseObjectType::Exclusion:
            return ESqlStatement::GET_EXCLUSION_ACCESS_GROUP;
        case DatabaseObjectType::BackgroundTask:
            return ESqlStatement::GET_BACKGROUND_TASK_ACCESS_GROUP;
        case DatabaseObjectType::Incident:
            return ESqlStatement::GET_INCIDENT_ACCESS_GROUP;
        default:
            return std::nullopt;
    }
}

// Covers fewer kinds than the read side: the group of an alarm, a computer or a process can be
// read but not moved, so updateObjectAccessGroup answers false for those three.
std::optional<ESqlStatement> moveAccessGroupStatement(DatabaseObjectType type) {
    switch (type) {
        case DatabaseObjectType::Rule:
            return ESqlStatement::UPDATE_RULE_ACCESS_GROUP;
        case DatabaseObjectType::Exclusion:
            return ESqlStatement::UPDATE_EXCLUSIONS_ACCESS_GROUP;
        case DatabaseObjectType::BackgroundTask:
            return ESqlStatement::UPDATE_BACKGROUND_TASK_ACCESS_GROUP;
        case DatabaseObjectType::Incident:
            return ESqlStatement::UPDATE_INCIDENT_ACCESS_GROUP;
        default:
            return std::nullopt;
    }
}

// Binds the whole key as raw bytes. Creating and looking up a submission both go through here, so
// they present the key in the same form.
void setHashKey(dbc::PreparedStatement* statement, int index, const sandvex::HashKey& key) {
    statement->setBytes(index, key.data(), key.size());
}

}  // namespace

// Sets accessGroup to -1 in two cases that the result tells apart: false for a kind without a read
// statement, for which no query is run, and true for a supported kind whose object has no row.
bool DataAccess::getObjectAccessGroup(std::int64_t objectId, DatabaseObjectType type,
                                      std::int32_t& accessGroup) {
    const std::optional<ESqlStatement> read = readAccessGroupStatement(type);
    if (!read) {
        accessGroup = -1;
        return false;
    }
    return retrySqlCall([&](dbc::Connection* connection) {
        const auto statement =
            connection->prepareSharedStatement(statementsHandler->getStatement(*read));
        statement->setInt64(0, objectId);
        const std::unique_ptr<dbc::ResultSet> rows = statement->executeQuery();
        // resultSetAtEnd also steps onto the next row, so it has to run once before the column is
        // read.
        accessGroup = resultSetAtEnd(rows) ? -1 : rows->getInt(0);
        return true;
    });
}

// Moves one object to another group and records the change in the action history under the same
// audited call. A kind that cannot be moved returns false before any SQL runs and leaves no
// record.
bool DataAccess::updateObjectAccessGroup(std::int64_t objectId, std::int32_t accessGroup,
                                         DatabaseObjectType type,
                                         audit_log::IAuditContext* context) {
    const std::optional<ESqlStatement> move = moveAccessGroupStatement(type);
    if (!move) {
        return false;
    }
    return retrySqlCallWithAudit(
        [&](dbc::Connection* connection, std::vector<ah::ActionHistoryRecord>* records) {
            const auto statement =
                connection->prepareSharedStatement(statementsHandler->getStatement(*move));
            statement->setInt(0, accessGroup);
            statement->setInt64(1, objectId);
            statement->executeUpdate();
            // A null context is accepted: the move is still recorded, with no user in the record.
            std::optional<boost::uuids::uuid> user;
            if (context != nullptr) {
                user = context->getUserUuid();
            }
            // Added after the update has run, so an attempt in which the update throws does not
            // reach this line.
            records->emplace_back(objectId, static_cast<std::uint32_t>(type),
                                  ah::ActionHistoryOperation::AccessGroupChanged, 0, user,
                                  std::nullopt);
            return true;
        },
        context);
}

// Gives the listed objects a new revision or version by a different route for each kind. A kind
// that matches none of the branches changes nothing and still returns true.
bool DataAccess::updateRevisions(const std::unordered_set<std::int64_t>& objectIds,
                                 DatabaseObjectType type) {
    if (objectIds.empty()) {
        return true;
    }
    // Two of the kinds are known here only by number, so they are compared as integers while Rule
    // and Exclusion use the enumeration.
    const std::int32_t kind = static_cast<std::int32_t>(type);
    return retrySqlCall([&](dbc::Connection* connection) {
        if (type == DatabaseObjectType::Rule) {
            const auto statement = connection->prepareSharedStatement(formatStatement(
                statementsHandler, ESqlStatement::UPDATE_RULES_REVISIONS, joinedIds(objectIds)));
            // One revision is drawn for the whole set, so rules 4 and 9 passed together end up
            // sharing it. It is drawn inside the retried call, so a repeated attempt takes a fresh
            // number.
            statement->setInt(0, da::nextRulesRevision(this));
            statement->executeUpdate();
        } else if (type == DatabaseObjectType::Exclusion) {
            // Nothing is bound here: the ids are in the text, and the statement gets no version
            // from this code, unlike the rule and ban branches.
            connection->createStatement()->executeUpdate(
                formatStatement(statementsHandler, ESqlStatement::UPDATE_EXCLUSIONS_VERSIONS,
                                joinedIds(objectIds)));
        } else if (kind == kBannedHashObject) {
            const auto statement = connection->prepareSharedStatement(formatStatement(
                statementsHandler, ESqlStatement::UPDATE_BANNED_VERSIONS, joinedIds(objectIds)));
            // Taken and raised in one step: two writers that read the cache together would
            // otherwise stamp their bans with the same version, and agents that already hold it
            // would miss the second.
            statement->setInt(0, da::nextBannedVersion(this));
            statement->executeUpdate();
        } else if (kind == kModuleSafeFlagObject) {
            // The version statement stamps one module; each takes the next version in turn.
            for (const std::int64_t moduleId : objectIds) {
                // Runs on the connection of this attempt, so the stamps of all modules belong to
                // the same call. Three modules take three versions, in the arbitrary order of the
                // set.
                da::updateModulesSafeFlagVersions(this, moduleId, connection);
            }
        }
        return true;
    });
}

// Stores a submission under its key with the moment at which its lock ends. The result is false
// when the statement reports that no row was written.
bool DataAccess::createSandvexSubmission(const sandvex::HashKey& key,
                                         std::chrono::microseconds lifetime) {
    return retrySqlCall([&](dbc::Connection* connection) {
        const auto statement = connection->prepareSharedStatement(
            statementsHandler->getStatement(ESqlStatement::CREATE_SANDVEX_SUBMISSION));
        setHashKey(statement.get(), 0, key);
        // The end is computed anew in each attempt, so the lifetime counts from the attempt that
        // succeeds and not from the first one.
        setTimePointParameter(statement.get(), 1, nowInMicroseconds() + lifetime, false);
        return statement->executeUpdate() != 0;
    });
}

// Tells whether the key is still locked by an earlier submission; a single matching row is enough,
// and its columns are not read.
bool DataAccess::hasLockingSandvexSubmission(const sandvex::HashKey& key) {
    return retrySqlCall([&](dbc::Connection* connection) {
        const auto statement = connection->prepareSharedStatement(
            statementsHandler->getStatement(ESqlStatement::HAS_LOCKING_SANDVEX_SUBMISSION));
        setHashKey(statement.get(), 0, key);
        // The current time goes into the query, so expiry is judged at the moment of the call and
        // does not depend on when purgeSandvexSubmissions last ran.
        setTimePointParameter(statement.get(), 1, nowInMicroseconds(), false);
        return !resultSetAtEnd(statement->executeQuery());
    });
}

// Removes expired submissions and returns how many went. The result is empty if no attempt got as
// far as a count, which differs from 0, the answer when the delete ran and found nothing to
// remove.
boost::optional<std::int64_t> DataAccess::purgeSandvexSubmissions() {
    boost::optional<std::int64_t> removed;
    retrySqlCall([&](dbc::Connection* connection) {
        const auto statement = connection->prepareSharedStatement(
            statementsHandler->getStatement(ESqlStatement::PURGE_SANDVEX_SUBMISSIONS));
        setTimePointParameter(statement.get(), 0, nowInMicroseconds(), false);
        removed = statement->executeUpdate();
        return true;
    });
    return removed;
}
