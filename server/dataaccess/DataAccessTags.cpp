// Tags: short names stored once and bound to any number of database objects. Finding,
// attaching, detaching, replacing and removing them, the objects a tag is bound to, the tags of
// an object or of a module found by its hashes, what happened to the machines' tags since a
// time, and the carrying of a rule's tags to its new revision.
//
// A change of a module's tags takes the next tags-objects revision, from which the agents learn
// of it; changes on other objects store revision 0.

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <boost/optional.hpp>
#include <boost/uuid/uuid.hpp>

#include "ETWMonitorCommon/Utility/CaseInsensitiveString.h"
#include "ETWMonitorCommon/Utility/TextFormatting.h"
#include "ETWMonitorCommon/modinfo/UniqueModuleIdentifier.h"
#include "server/CommentRecords.h"
#include "server/ISqlStatementsHandler.h"
#include "server/TagData.h"
#include "server/access/AuditContext.h"
#include "server/dataaccess/DataAccess.h"
#include "server/dataaccess/RevisionCounters.h"
#include "server/dataaccess/RuleTags.h"
#include "server/dataaccess/SqlSizeGuard.h"
#include "server/records/RecordConventions.h"
#include "server/sql/ActionHistory.h"
#include "server/sql/Connection.h"
#include "server/sql/ESqlStatement.h"
#include "server/sql/RowFunctions.h"
#include "server/sql/StatementFunctions.h"

namespace {

// The states of a machine's tag in getMachinesTagStateSince.
constexpr std::int32_t kMachineTagUnchanged = 0;
constexpr std::int32_t kMachineTagAttached = 1;
constexpr std::int32_t kMachineTagDetached = 2;

ah::ActionHistoryRecord tagChangeRecord(long long objectId, int tagId, DatabaseObjectType type,
                                        ah::ActionHistoryOperation operation,
                                        const audit_log::IAuditContext* context) {
    std::optional<boost::uuids::uuid> user;
    if (context != nullptr) {
        user = context->getUserUuid();
    }
    return ah::ActionHistoryRecord(objectId, tagId, static_cast<std::uint32_t>(type), operation, 0,
                                   user, std::nullopt);
}

// The id of the tag named `name` in the access's language (its stored name or its translation),
// or none; on a statement prepared by the caller.
std::optional<int> findTagId(DataAccess* access, dbc::PreparedStatement* statement,
                             std::string_view name) {
    statement->setInt(0, static_cast<std::int32_t>(access->getLanguage()));
    statement->setString(1, name);
    const std::unique_ptr<dbc::ResultSet> rows = statement->executeQuery();
    if (resultSetAtEnd(rows)) {
        return std::nullopt;
    }
    return rows->getInt(0);
}

// Creates the tags that do not exist yet and binds them all to the object, one record per new
// binding. False at the first tag that cannot be found after its creation.
bool attachTagsOn(DataAccess* access, dbc::Connection* connection,
                  std::vector<ah::ActionHistoryRecord>* records,
                  const std::vector<std::string>& names, long long objectId,
                  DatabaseObjectType type, const audit_log::IAuditContext* context) {
    const ISqlStatementsHandler* statements = access->statements();
    const std::unique_ptr<dbc::PreparedStatement> insert =
        connection->prepareStatement(statements->getStatement(ESqlStatement::INSERT_TAG));
    const std::unique_ptr<dbc::PreparedStatement> find =
        connection->prepareStatement(statements->getStatement(ESqlStatement::GET_TAG_ID));
    const std::unique_ptr<dbc::PreparedStatement> attach =
        connection->prepareStatement(statements->getStatement(ESqlStatement::ATTACH_TAG_TO_OBJECT));
    for (const std::string& name : names) {
        insert->setString(0, name);
        insert->setString(1, name);
        insert->executeUpdate();
        const std::optional<int> tagId = findTagId(access, find.get(), name);
        if (!tagId) {
            return false;
        }
        attach->setInt(0, *tagId);
        attach->setInt64(1, objectId);
        attach->setInt(2, static_cast<std::int32_t>(type));
        attach->setInt(3, da::nextTagsObjectsRevision(access, type));
        if (attach->executeUpdate() != 0) {
            records->push_back(tagChangeRecord(objectId, *tagId, type,
                                               ah::ActionHistoryOperation::TagAttached, context));
        }
    }
    return true;
}

// Detaches the tags of `current` that `names` name (by stored or translated name), one record
// per binding ended; names the object does not carry are passed over.
void detachTagsOn(DataAccess* access, dbc::Connection* connection,
                  std::vector<ah::ActionHistoryRecord>* records,
                  const std::vector<std::string>& names, const da::TagsById& current,
                  long long objectId, DatabaseObjectType type,
                  const audit_log::IAuditContext* context) {
    if (names.empty() || current.empty()) {
        return;
    }
    const ISqlStatementsHandler* statements = access->statements();
    std::unique_ptr<dbc::PreparedStatement> detach;
    std::unique_ptr<dbc::PreparedStatement> cleanup;
    for (const std::string& name : names) {
        auto entry = current.begin();
        while (entry != current.end() && entry->second.name != name &&
               !(entry->second.localizedName && *entry->second.localizedName == name)) {
            ++entry;
        }
        if (entry == current.end()) {
            continue;
        }
        if (!detach) {
            detach = connection->prepareStatement(
                statements->getStatement(ESqlStatement::DETACH_TAG_FROM_OBJECT));
        }
        detach->setInt(0, da::nextTagsObjectsRevision(access, type));
        detach->setInt(1, entry->first);
        detach->setInt64(2, objectId);
        detach->setInt(3, static_cast<std::int32_t>(type));
        if (detach->executeUpdate() == 0) {
            continue;
        }
        records->push_back(tagChangeRecord(objectId, entry->first, type,
                                           ah::ActionHistoryOperation::TagDetached, context));
        if (!cleanup) {
            cleanup =
                connection->prepareStatement(statements->getStatement(ESqlStatement::CLEANUP_TAG));
        }
        cleanup->setInt(0, entry->first);
        cleanup->executeUpdate();
    }
}

}  // namespace

int DataAccess::getTagId(std::string_view name) {
    int tagId = -1;
    retrySqlCall([&](dbc::Connection* connection) {
        const std::unique_ptr<dbc::PreparedStatement> statement = connection->prepareStatement(
            statementsHandler->getStatement(ESqlStatement::GET_TAG_ID));
        tagId = findTagId(this, statement.get(), name).value_or(-1);
        return true;
    });
    return tagId;
}

bool DataAccess::attachTagsToObject(const std::vector<std::string>& names, long long objectId,
                                    DatabaseObjectType type, audit_log::IAuditContext* context) {
    return retrySqlCallWithAudit(
        [&](dbc::Connection* connection, std::vector<ah::ActionHistoryRecord>* records) {
            return attachTagsOn(this, connection, records, names, objectId, type, context);
        },
        context);
}

bool DataAccess::detachTagsFromObject(const std::vector<std::string>& names, long long objectId,
                                      DatabaseObjectType type, audit_log::IAuditContext* context) {
    da::TagsById current;
    getTagsForObject(objectId, type, &current);
    return retrySqlCallWithAudit(
        [&](dbc::Connection* connection, std::vector<ah::ActionHistoryRecord>* records) {
            detachTagsOn(this, connection, records, names, current, objectId, type, context);
            return true;
        },
        context);
}

bool DataAccess::setObjectTags(const std::vector<std::string>& names, long long objectId,
                               DatabaseObjectType type, audit_log::IAuditContext* context) {
    da::TagsById current;
    getTagsForObject(objectId, type, &current);
    std::vector<std::string> toAttach;
    for (const std::string& name : names) {
        bool present = false;
        for (const auto& [tagId, tag] : current) {
            present = present || tag.name == name;
        }
        if (!present) {
            toAttach.push_back(name);
        }
    }
    std::vector<std::string> toDetach;
    for (const auto& [tagId, tag] : current) {
        if (std::find(names.begin(), names.end(), tag.name) == names.end()) {
            toDetach.push_back(tag.name);
        }
    }
    if (toAttach.empty() && toDetach.empty()) {
        return true;
    }
    // One transaction for both halves: a detachment that fails takes the attachments back with
    // it, so the object never keeps half of the change.
    return retrySqlCallWithAudit(
        [&](dbc::Connection* connection, std::vector<ah::ActionHistoryRecord>* records) {
            if (!toAttach.empty() &&
                !attachTagsOn(this, connection, records, toAttach, objectId, type, context)) {
                return false;
            }
            detachTagsOn(this, connection, records, toDetach, current, objectId, type, context);
            return true;
        },
        context);
}

bool DataAccess::getObjectsBoundToTag(int tagId, std::vector<GenericObjectReference>* objects) {
    const da::SqlSizeGuard guard(objects);
    return retrySqlCall(
        [&](dbc::Connection* connection) {
            const std::unique_ptr<dbc::ResultSet> rows =
                prepareForId(connection, ESqlStatement::GET_OBJECTS_BOUND_TO_TAG, tagId)
                    ->executeQuery();
            while (!resultSetAtEnd(rows)) {
                GenericObjectReference reference;
                reference.id = rows->getInt64(0);
                reference.type = static_cast<DatabaseObjectType>(rows->getInt(1));
                objects->push_back(reference);
            }
            return true;
        },
        guard.onRetry());
}

bool DataAccess::removeTag(int tagId, bool* hadModules, audit_log::IAuditContext* context) {
    return retrySqlCallWithAudit(
        [&](dbc::Connection* connection, std::vector<ah::ActionHistoryRecord>* records) {
            const std::unique_ptr<dbc::ResultSet> rows =
                prepareForId(connection, ESqlStatement::GET_OBJECTS_BOUND_TO_TAG, tagId)
                    ->executeQuery();
            bool modules = false;
            while (!resultSetAtEnd(rows)) {
                const auto type = static_cast<DatabaseObjectType>(rows->getInt(1));
                modules = modules || da::isModuleObjectType(type);
                records->push_back(tagChangeRecord(rows->getInt64(0), tagId, type,
                                                   ah::ActionHistoryOperation::TagDetached,
                                                   context));
            }
            if (hadModules != nullptr) {
                *hadModules = modules;
            }
            const std::unique_ptr<dbc::PreparedStatement> mark = connection->prepareStatement(
                statementsHandler->getStatement(ESqlStatement::MARK_TAG_AS_REMOVED));
            mark->setInt(0, tagId);
            // Only the agents see module tags: a tag on none leaves their revision alone.
            mark->setInt(1, da::nextOrCurrentTagsObjectsRevision(this, modules));
            mark->executeUpdate();
            return true;
        },
        context);
}

bool DataAccess::getTagObjectCount(int tagId, da::TagObjectCounts* counts) {
    const da::SqlSizeGuard guard(counts);
    return retrySqlCall(
        [&](dbc::Connection* connection) {
            const std::unique_ptr<dbc::ResultSet> rows =
                prepareForId(connection, ESqlStatement::GET_TAG_OBJECT_COUNT, tagId)
                    ->executeQuery();
            while (!resultSetAtEnd(rows)) {
                counts->emplace_back(static_cast<DatabaseObjectType>(rows->getInt(0)),
                                     rows->getInt64(1));
            }
            return true;
        },
        guard.onRetry());
}

bool DataAccess::getTagsForObject(long long objectId, DatabaseObjectType type, da::TagsById* tags) {
    if (type == DatabaseObjectType::Dll) {
        std::int64_t moduleId = 0;
        if (!getModuleIdByDllId(objectId, &moduleId)) {
            return false;
        }
        objectId = moduleId;
    }
    return retrySqlCall([&](dbc::Connection* connection) {
        const std::unique_ptr<dbc::PreparedStatement> statement = connection->prepareStatement(
            statementsHandler->getStatement(ESqlStatement::GET_TAGS_FOR_OBJECT));
        statement->setInt(0, static_cast<std::int32_t>(language));
        statement->setInt(1, static_cast<std::int32_t>(type));
        statement->setInt64(2, objectId);
        const std::unique_ptr<dbc::ResultSet> rows = statement->executeQuery();
        while (!resultSetAtEnd(rows)) {
            tags->try_emplace(rows->getInt(0), da::TagData{rows->getString(1),
                                                           getOptionalStringColumn(rows.get(), 2)});
        }
        return true;
    });
}

bool DataAccess::getTagsForModuleByHash(const UniqueModuleIdentifier& id,
                                        std::set<utils::ciwstring>* tags) {
    return retrySqlCall([&](dbc::Connection* connection) {
        const std::unique_ptr<dbc::PreparedStatement> statement = connection->prepareStatement(
            formatStatement(statementsHandler, ESqlStatement::GET_TAGS_FOR_MODULE_BY_HASH,
                            static_cast<std::int32_t>(DatabaseObjectType::Module)));
        std::uint32_t index = 0;
        setModuleIdentifierParameters(statement, id, index);
        const std::unique_ptr<dbc::ResultSet> rows = statement->executeQuery();
        while (!resultSetAtEnd(rows)) {
            tags->insert(utils::ciwstring(utils::toLower(rows->getWString(0))));
        }
        return true;
    });
}

bool DataAccess::getMachinesTagStateSince(const std::tm& since,
                                          da::IDataAccess::MachineTagStatesById* states) {
    return retrySqlCall([&](dbc::Connection* connection) {
        std::map<int, std::map<std::string, std::int32_t>> byMachine;
        const std::unique_ptr<dbc::PreparedStatement> bound = connection->prepareStatement(
            formatStatement(statementsHandler, ESqlStatement::GET_TAGS_FOR_MACHINES,
                            static_cast<std::int32_t>(DatabaseObjectType::Computer)));
        const std::unique_ptr<dbc::ResultSet> boundRows = bound->executeQuery();
        while (!resultSetAtEnd(boundRows)) {
            const auto machine = static_cast<int>(boundRows->getInt64(0));
            byMachine[machine].try_emplace(boundRows->getString(2), kMachineTagUnchanged);
        }
        const std::unique_ptr<dbc::PreparedStatement> changes = connection->prepareStatement(
            statementsHandler->getStatement(ESqlStatement::GET_TAG_STATE_FOR_MACHINES));
        changes->setDateTime(0, since, false);
        const std::unique_ptr<dbc::ResultSet> changeRows = changes->executeQuery();
        while (!resultSetAtEnd(changeRows)) {
            const auto machine = static_cast<int>(changeRows->getInt64(0));
            const auto operation = static_cast<ah::ActionHistoryOperation>(changeRows->getInt(1));
            std::int32_t state = kMachineTagUnchanged;
            if (operation == ah::ActionHistoryOperation::TagAttached) {
                state = kMachineTagAttached;
            } else if (operation == ah::ActionHistoryOperation::TagDetached) {
                state = kMachineTagDetached;
            } else {
                continue;
            }
            byMachine[machine][changeRows->getString(2)] = state;
        }
        // Appended only now: a retried attempt has added nothing before.
        for (const auto& [machine, tags] : byMachine) {
            std::vector<da::IDataAccess::MachineTagState>& out = (*states)[machine];
            for (const auto& [name, state] : tags) {
                out.push_back({name, state});
            }
        }
        return true;
    });
}

namespace da {

void copyRuleTags(DataAccess* access, dbc::Connection* connection, int oldRuleId, int newRuleId) {
    const std::unique_ptr<dbc::PreparedStatement> statement = connection->prepareStatement(
        formatStatement(access->statements(), ESqlStatement::COPY_TAGS_TO_NEW_RULE,
                        static_cast<std::int32_t>(DatabaseObjectType::Rule)));
    statement->setInt(0, newRuleId);
    statement->setInt(1, nextTagsObjectsRevision(access, DatabaseObjectType::Rule));
    statement->setInt(2, oldRuleId);
    statement->executeUpdate();
}

void moveRuleTags(DataAccess* access, dbc::Connection* connection, int oldRuleId, int newRuleId) {
    copyRuleTags(access, connection, oldRuleId, newRuleId);
    const std::unique_ptr<dbc::PreparedStatement> statement = connection->prepareStatement(
        access->statements()->getStatement(ESqlStatement::REMOVE_TAGS_FROM_OBJECT));
    statement->setInt(0, nextTagsObjectsRevision(access, DatabaseObjectType::Rule));
    statement->setInt(1, oldRuleId);
    statement->setInt(2, static_cast<std::int32_t>(DatabaseObjectType::Rule));
    statement->executeUpdate();
}

}  // namespace da
