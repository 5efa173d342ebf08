// Exclusions in the database: one row each, with the rule families it applies to as link rows
// and its targets as target rows. Creating, changing, enabling and deleting one is audited and
// stamps it with the next exclusions version (in the statements themselves where they rewrite
// the row), so that the agents' change feed delivers it again. A deleted exclusion stays as a
// row in state 1.

#include <algorithm>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "ETWMonitorCommon/Utility/SQLException.h"
#include "server/ISqlStatementsHandler.h"
#include "server/SqlLikePattern.h"
#include "server/access/AuditContext.h"
#include "server/dataaccess/DataAccess.h"
#include "server/dataaccess/RevisionCounters.h"
#include "server/dataaccess/SqlSizeGuard.h"
#include "server/records/RecordConventions.h"
#include "server/records/RuleRecords.h"
#include "server/sql/ActionHistory.h"
#include "server/sql/Connection.h"
#include "server/sql/ESqlStatement.h"
#include "server/sql/SqlStatement.h"
#include "server/sql/StatementFunctions.h"
#include "server/sql/TemporaryTable.h"

namespace {

constexpr std::uint32_t kExclusionObject = 6;
// The longest name stored, in characters.
constexpr std::size_t kExclusionNameLength = 256;
// The state of a deleted exclusion.
constexpr int kDeletedExclusionState = 1;

ah::ActionHistoryRecord exclusionRecord(std::int64_t exclusionId, std::int64_t secondaryId,
                                        ah::ActionHistoryOperation operation,
                                        const boost::uuids::uuid& user) {
    return ah::ActionHistoryRecord(exclusionId, secondaryId, kExclusionObject, operation, 0, user,
                                   std::nullopt);
}

// The characters of a UTF-8 text: every byte but the continuation bytes starts one.
std::size_t utf8CharacterCount(const std::string& text) {
    return static_cast<std::size_t>(std::count_if(text.begin(), text.end(), [](char c) {
        return (static_cast<unsigned char>(c) & 0xC0U) != 0x80U;
    }));
}

// Parameters 0 to 13 of the insert and the update: the stored columns of the record, the body
// and the number of items of each list kind over the three condition sets.
void bindExclusionColumns(dbc::PreparedStatement* statement, const da::Exclusion& exclusion,
                          const std::string& body) {
    const da::ExclusionDefinition& definition = exclusion.definition;
    setWideStringParameter(statement, 0, definition.name, kExclusionNameLength);
    statement->setString(1, definition.comment);
    setUuidParameter(statement, 2, exclusion.extraUuid1, false);
    setUuidParameter(statement, 3, exclusion.extraUuid2, false);
    statement->setBoolean(4, definition.isAdvanced);
    statement->setString(5, body);
    statement->setBoolean(6, exclusion.enabled);
    using Lists = std::vector<std::string> da::ExclusionConditions::*;
    constexpr Lists kCountedLists[] = {
        &da::ExclusionConditions::fileNames,  &da::ExclusionConditions::filePaths,
        &da::ExclusionConditions::cmdLines,   &da::ExclusionConditions::signers,
        &da::ExclusionConditions::sha1Hashes, &da::ExclusionConditions::sha256Hashes,
        &da::ExclusionConditions::users};
    int index = 7;
    for (const Lists list : kCountedLists) {
        std::size_t count = 0;
        for (const da::ExclusionConditions& conditions : definition.simpleDefinition.conditions) {
            count += (conditions.*list).size();
        }
        statement->setInt(index++, static_cast<int>(count));
    }
}

std::vector<int> sortedIds(std::vector<int> ids) {
    std::sort(ids.begin(), ids.end());
    return ids;
}

}  // namespace

bool DataAccess::insertExclusionRow(dbc::Connection* connection,
                                    std::vector<ah::ActionHistoryRecord>* records,
                                    const da::Exclusion& exclusion, const std::string& body,
                                    int* newId, audit_log::IAuditContext* context) {
    const auto statement = connection->prepareSharedStatement(
        statementsHandler->getStatement(ESqlStatement::INSERT_EXCLUSION));
    bindExclusionColumns(statement.get(), exclusion, body);
    setUuidParameter(statement, 14, exclusion.guid, true);
    statement->setInt(15, exclusion.extraNumber2);
    statement->setInt(16, exclusion.extraNumber1);
    const std::size_t recordIndex = records->size();
    records->push_back(
        exclusionRecord(0, -1, ah::ActionHistoryOperation::Created, context->getUserUuid()));
    if (statement->executeUpdate() != 1) {
        return false;
    }
    int id = 0;
    connection->getLastInsertId(&id);
    *newId = id;
    (*records)[recordIndex].objectId = id;
    return true;
}

bool DataAccess::readExclusion(dbc::Connection* connection, int exclusionId,
                               da::Exclusion* exclusion, std::string* body, bool lockRow) {
    const auto statement = connection->prepareSharedStatement(formatStatement(
        statementsHandler, ESqlStatement::GET_EXCLUSION_INFO, lockRow ? " FOR UPDATE" : ""));
    statement->setInt(0, exclusionId);
    const std::unique_ptr<dbc::ResultSet> rows = statement->executeQuery();
    if (resultSetAtEnd(rows)) {
        return false;
    }
    exclusion->id = rows->getInt(0);
    exclusion->guid = getUuidColumn(rows, 1);
    exclusion->definition.name = rows->getString(2);
    exclusion->definition.comment = rows->getString(3);
    exclusion->extraUuid1 = getUuidColumn(rows, 4);
    exclusion->extraUuid2 = getUuidColumn(rows, 5);
    exclusion->timestamp = rows->isNull(6) ? std::tm{} : rows->getDateTime(6);
    exclusion->enabled = rows->getBoolean(7);
    exclusion->state = rows->getInt(8);
    exclusion->definition.isAdvanced = rows->getBoolean(9);
    exclusion->extraNumber2 = rows->getInt(10);
    exclusion->extraNumber1 = rows->getInt(11);
    *body = rows->getString(12);

    const auto summary = connection->prepareSharedStatement(
        statementsHandler->getStatement(ESqlStatement::GET_EXCLUSION_RULES_SUMMARY));
    summary->setInt(0, static_cast<int>(language));
    summary->setInt(1, exclusionId);
    const std::unique_ptr<dbc::ResultSet> rules = summary->executeQuery();
    while (!resultSetAtEnd(rules)) {
        da::RuleBasicInfo rule;
        rule.ruleId = rules->getInt(0);
        rule.ruleGuid = getUuidColumn(rules, 1);
        rule.ruleFamilyId = rules->getInt(2);
        static_cast<da::SeverityPair&>(rule) = da::makeSeverity(rules->getInt(3));
        rule.name = rules->getString(4);
        rule.category = rules->getString(5);
        rule.author = rules->getString(6);
        exclusion->ruleFamilyIds.push_back(rule.ruleFamilyId);
        exclusion->rulesSummary.push_back(std::move(rule));
    }
    return true;
}

bool DataAccess::getExclusion(int exclusionId, da::Exclusion* exclusion, std::string* body) {
    const da::SqlSizeGuard guard(&exclusion->ruleFamilyIds, &exclusion->rulesSummary);
    return retrySqlCall(
        [&](dbc::Connection* connection) {
            return readExclusion(connection, exclusionId, exclusion, body, false);
        },
        guard.onRetry());
}

bool DataAccess::getExclusionBody(int exclusionId, std::string* body) {
    return retrySqlCall([&](dbc::Connection* connection) {
        const auto statement = connection->prepareSharedStatement(
            statementsHandler->getStatement(ESqlStatement::GET_EXCLUSION_BODY));
        statement->setInt(0, exclusionId);
        const std::unique_ptr<dbc::ResultSet> rows = statement->executeQuery();
        if (resultSetAtEnd(rows)) {
            return false;
        }
        *body = rows->getString(0);
        return true;
    });
}

bool DataAccess::getExclusionsNames(std::vector<std::string>* names) {
    const da::SqlSizeGuard guard(names);
    return retrySqlCall(
        [&](dbc::Connection* connection) {
            const auto statement = connection->prepareSharedStatement(
                statementsHandler->getStatement(ESqlStatement::GET_EXCLUSIONS_NAMES));
            const std::unique_ptr<dbc::ResultSet> rows = statement->executeQuery();
            while (!resultSetAtEnd(rows)) {
                names->push_back(rows->getString(0));
            }
            return true;
        },
        guard.onRetry());
}

bool DataAccess::getExclusionsNames(const std::vector<long long>& exclusionIds,
                                    std::vector<std::string>* names) {
    // No ids would make "IN ()", which is no SQL; they have no names to add.
    if (exclusionIds.empty()) {
        return true;
    }
    std::unordered_map<long long, std::string> stored;
    const bool read = retrySqlCall([&](dbc::Connection* connection) {
        stored.clear();
        const auto statement = connection->prepareSharedStatement(
            formatStatement(statementsHandler, ESqlStatement::GET_EXCLUSIONS_NAMES_AND_IDS,
                            joinDecimalIds(exclusionIds)));
        const std::unique_ptr<dbc::ResultSet> rows = statement->executeQuery();
        while (!resultSetAtEnd(rows)) {
            stored.emplace(rows->getInt64(0), rows->getString(1));
        }
        return true;
    });
    if (!read) {
        return false;
    }
    names->reserve(names->size() + exclusionIds.size());
    for (const long long id : exclusionIds) {
        const auto found = stored.find(id);
        if (found != stored.end() && !found->second.empty()) {
            // Each name is handed out once; an id given again gets the "#" form.
            names->push_back(std::move(found->second));
            found->second.clear();
        } else {
            names->push_back(fmt::format("#{}", id));
        }
    }
    return true;
}

bool DataAccess::getExclusionIdByUuid(const boost::uuids::uuid& guid, int* exclusionId) {
    return retrySqlCall([&](dbc::Connection* connection) {
        const auto statement = connection->prepareSharedStatement(
            statementsHandler->getStatement(ESqlStatement::GET_EXCLUSION_ID_BY_GUID));
        setUuidParameter(statement, 0, guid, true);
        const std::unique_ptr<dbc::ResultSet> rows = statement->executeQuery();
        if (resultSetAtEnd(rows)) {
            return false;
        }
        *exclusionId = rows->getInt(0);
        return true;
    });
}

bool DataAccess::reportingSqlErrors(const std::function<bool()>& call) {
    try {
        return call();
    } catch (const dbc::SQLException& error) {
        reportSqlException(log(), error);
        throw;
    }
}

bool DataAccess::createExclusion(const da::Exclusion& exclusion, const std::string& body,
                                 const std::vector<int>& targetIds, bool linkFamilies, int* newId,
                                 audit_log::IAuditContext* context) {
    return reportingSqlErrors([&] {
        int id = 0;
        const bool created = retrySqlCallWithAudit(
            [&](dbc::Connection* connection, std::vector<ah::ActionHistoryRecord>* records) {
                if (!insertExclusionRow(connection, records, exclusion, body, &id, context) ||
                    !insertTargetRows(DatabaseObjectType::Exclusion, id, targetIds, connection)) {
                    return false;
                }
                if (linkFamilies) {
                    updateExclusionsIdsForRulesImpl(connection, records, std::vector<int>{id},
                                                    exclusion.ruleFamilyIds, context);
                }
                return true;
            },
            context);
        // Only an id that was committed reaches the caller.
        if (created) {
            *newId = id;
        }
        return created;
    });
}

bool DataAccess::newExclusion(const da::Exclusion& exclusion, const std::string& body,
                              const std::vector<int>& targetIds, int* newId,
                              audit_log::IAuditContext* context) {
    return createExclusion(exclusion, body, targetIds, false, newId, context);
}

bool DataAccess::updateExclusion(const da::Exclusion& exclusion, const std::string& body,
                                 const std::vector<int>& targetIds, bool updateTargets,
                                 audit_log::IAuditContext* context) {
    const boost::uuids::uuid user = context->getUserUuid();
    const int exclusionId = exclusion.id;
    return reportingSqlErrors([&] {
        return retrySqlCallWithAudit(
            [&](dbc::Connection* connection, std::vector<ah::ActionHistoryRecord>* records) {
                // Read in the transaction and locked, so that a change committed since the
                // caller read it is what this one is compared with, not lost to a stale diff.
                da::Exclusion stored;
                std::string storedBody;
                if (!readExclusion(connection, exclusionId, &stored, &storedBody, true)) {
                    return false;
                }
                bool rowRewritten = false;
                if (stored.definition.name != exclusion.definition.name || storedBody != body ||
                    stored.enabled != exclusion.enabled) {
                    const auto statement = connection->prepareSharedStatement(
                        statementsHandler->getStatement(ESqlStatement::UPDATE_EXCLUSION));
                    bindExclusionColumns(statement.get(), exclusion, body);
                    statement->setInt(14, 0);
                    statement->setInt(15, exclusionId);
                    statement->executeUpdate();
                    records->push_back(exclusionRecord(exclusionId, -1,
                                                       ah::ActionHistoryOperation::Changed, user));
                    rowRewritten = true;
                }

                const std::set<int> oldFamilies(stored.ruleFamilyIds.begin(),
                                                stored.ruleFamilyIds.end());
                const std::set<int> newFamilies(exclusion.ruleFamilyIds.begin(),
                                                exclusion.ruleFamilyIds.end());
                if (oldFamilies != newFamilies) {
                    std::vector<int> removed;
                    std::vector<int> added;
                    std::set_difference(oldFamilies.begin(), oldFamilies.end(), newFamilies.begin(),
                                        newFamilies.end(), std::back_inserter(removed));
                    std::set_difference(newFamilies.begin(), newFamilies.end(), oldFamilies.begin(),
                                        oldFamilies.end(), std::back_inserter(added));
                    if (!removed.empty()) {
                        const auto statement =
                            connection->prepareSharedStatement(statementsHandler->getStatement(
                                ESqlStatement::DELETE_BINDING_FROM_EXCLUSIONS_TO_RULE));
                        statement->setInt(0, exclusionId);
                        for (const int family : removed) {
                            statement->setInt(1, family);
                            statement->executeUpdate();
                        }
                        for (const int family : removed) {
                            records->push_back(
                                exclusionRecord(exclusionId, family,
                                                ah::ActionHistoryOperation::RuleUnlinked, user));
                        }
                    }
                    updateExclusionsIdsForRulesImpl(connection, records,
                                                    std::vector<int>{exclusionId}, added, context);
                    if (!rowRewritten) {
                        const std::int32_t ids[] = {exclusionId};
                        da::updateExclusionsVersions(ids, statementsHandler, connection);
                    }
                }

                if (updateTargets) {
                    std::vector<int> current;
                    getTargetRows(DatabaseObjectType::Exclusion, exclusionId, &current, connection);
                    const std::vector<int> wanted = sortedIds(targetIds);
                    if (sortedIds(std::move(current)) != wanted) {
                        replaceTargetRows(DatabaseObjectType::Exclusion, exclusionId, wanted,
                                          connection);
                        records->push_back(exclusionRecord(
                            exclusionId, -1, ah::ActionHistoryOperation::TargetsChanged, user));
                    }
                }
                return true;
            },
            context);
    });
}

bool DataAccess::markExclusionsWithEnabled(const std::vector<long long>& exclusionIds, bool enabled,
                                           audit_log::IAuditContext* context) {
    // No ids would make "IN ()", which is no SQL; there is nothing to change or record.
    if (exclusionIds.empty()) {
        return true;
    }
    return retrySqlCallWithAudit(
        [&](dbc::Connection* connection, std::vector<ah::ActionHistoryRecord>* records) {
            const boost::uuids::uuid user = context->getUserUuid();
            for (const long long id : exclusionIds) {
                records->push_back(exclusionRecord(id, -1,
                                                   enabled ? ah::ActionHistoryOperation::Enabled
                                                           : ah::ActionHistoryOperation::Disabled,
                                                   user));
            }
            const auto statement = connection->prepareSharedStatement(
                formatStatement(statementsHandler, ESqlStatement::UPDATE_EXCLUSIONS_ENABLED,
                                joinDecimalIds(exclusionIds)));
            statement->setBoolean(0, enabled);
            statement->executeUpdate();
            return true;
        },
        context);
}

bool DataAccess::deleteExclusions(const std::vector<int>& exclusionIds,
                                  audit_log::IAuditContext* context) {
    if (exclusionIds.empty()) {
        return true;
    }
    return reportingSqlErrors([&] {
        return retrySqlCallWithAudit(
            [&](dbc::Connection* connection, std::vector<ah::ActionHistoryRecord>* records) {
                const boost::uuids::uuid user = context->getUserUuid();
                for (const int id : exclusionIds) {
                    records->push_back(
                        exclusionRecord(id, -1, ah::ActionHistoryOperation::Deleted, user));
                }
                // An update gives no rows, so its "has rows" answer says nothing of success:
                // the marking is done when it did not throw.
                connection->createStatement()->executeUpdate(
                    formatStatement(statementsHandler, ESqlStatement::MARK_EXCLUSIONS_WITH_STATE,
                                    kDeletedExclusionState, joinDecimalIds(exclusionIds)));
                return true;
            },
            context);
    });
}

bool DataAccess::getEnabledExclusionsBody(da::ExclusionBodies* exclusions) {
    const da::SqlSizeGuard guard(exclusions);
    return retrySqlCall(
        [&](dbc::Connection* connection) {
            const auto statement = connection->prepareSharedStatement(
                statementsHandler->getStatement(ESqlStatement::GET_ENABLED_EXCLUSIONS_BODY));
            const std::unique_ptr<dbc::ResultSet> rows = statement->executeQuery();
            while (!resultSetAtEnd(rows)) {
                exclusions->emplace_back(rows->getInt(0), rows->getString(1));
            }
            return true;
        },
        guard.onRetry());
}

bool DataAccess::getExclusionNameCounter(const std::string& baseName, long long* counter) {
    return retrySqlCall([&](dbc::Connection* connection) {
        const auto statement = connection->prepareSharedStatement(
            formatStatement(statementsHandler, ESqlStatement::GET_EXCLUSION_NAME_COUNTER,
                            sql_common::kLikeEscapeCharacter));
        // The database counts the position in characters, so a base name with characters of
        // several bytes is measured in characters too.
        statement->setInt(0, static_cast<int>(utf8CharacterCount(baseName)) + 1);
        statement->setString(1, sql_common::escapeLikePattern(baseName) + "%");
        const std::unique_ptr<dbc::ResultSet> rows = statement->executeQuery();
        if (resultSetAtEnd(rows)) {
            *counter = 0;
            return false;
        }
        *counter = rows->getInt64(0);
        return true;
    });
}
