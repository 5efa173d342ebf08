// The links between exclusions and the rule families they apply to, one row per pair: made
// with a new exclusion or for given exclusions and families, removed one at a time, each
// audited (70 linked, 71 unlinked, the family as the secondary id) and, for existing
// exclusions, stamped with the next exclusions version; the lookups between rules, families
// and exclusions; and the internal exclusions, those with a global identifier.

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "ETWMonitorCommon/Utility/SQLException.h"
#include "server/ISqlStatementsHandler.h"
#include "server/access/AuditContext.h"
#include "server/dataaccess/DataAccess.h"
#include "server/dataaccess/RevisionCounters.h"
#include "server/dataaccess/SqlSizeGuard.h"
#include "server/records/RuleRecords.h"
#include "server/sql/ActionHistory.h"
#include "server/sql/Connection.h"
#include "server/sql/ESqlStatement.h"
#include "server/sql/SqlStatement.h"
#include "server/sql/StatementFunctions.h"
#include "server/sql/TemporaryTable.h"

namespace {

constexpr std::uint32_t kLinkedExclusionObject = 6;

ah::ActionHistoryRecord linkRecord(int exclusionId, int ruleFamilyId,
                                   ah::ActionHistoryOperation operation,
                                   const audit_log::IAuditContext* context) {
    return ah::ActionHistoryRecord(exclusionId, ruleFamilyId, kLinkedExclusionObject, operation, 0,
                                   context->getUserUuid(), std::nullopt);
}

// Appends column 0 of every row of the prepared statement.
void appendIdColumn(dbc::PreparedStatement* statement, std::vector<int>* ids) {
    const std::unique_ptr<dbc::ResultSet> rows = statement->executeQuery();
    while (!resultSetAtEnd(rows)) {
        ids->push_back(rows->getInt(0));
    }
}

}  // namespace

void DataAccess::updateExclusionsIdsForRulesImpl(dbc::Connection* connection,
                                                 std::vector<ah::ActionHistoryRecord>* records,
                                                 const std::vector<int>& exclusionIds,
                                                 const std::vector<int>& ruleFamilyIds,
                                                 audit_log::IAuditContext* context) {
    const std::string pairs =
        buildPairValuesList(exclusionIds, ruleFamilyIds, [&](int exclusionId, int ruleFamilyId) {
            records->push_back(linkRecord(exclusionId, ruleFamilyId,
                                          ah::ActionHistoryOperation::RuleLinked, context));
        });
    // No pairs would make "VALUES " with nothing after it, which is no SQL.
    if (pairs.empty()) {
        return;
    }
    connection
        ->prepareSharedStatement(
            formatStatement(statementsHandler, ESqlStatement::INSERT_EXCLUSION_TO_RULE, pairs))
        ->executeUpdate();
}

bool DataAccess::newExclusionForRule(const da::Exclusion& exclusion, const std::string& body,
                                     const std::vector<int>& targetIds, int* newId,
                                     audit_log::IAuditContext* context) {
    return createExclusion(exclusion, body, targetIds, true, newId, context);
}

bool DataAccess::updateExclusionsIdsForRules(std::vector<int> exclusionIds,
                                             std::vector<int> ruleFamilyIds,
                                             audit_log::IAuditContext* context) {
    // No pairs link nothing and no exclusion changes ("IN ()" is no SQL).
    if (exclusionIds.empty() || ruleFamilyIds.empty()) {
        return true;
    }
    return reportingSqlErrors([&] {
        return retrySqlCallWithAudit(
            [&](dbc::Connection* connection, std::vector<ah::ActionHistoryRecord>* records) {
                updateExclusionsIdsForRulesImpl(connection, records, exclusionIds, ruleFamilyIds,
                                                context);
                da::updateExclusionsVersions(exclusionIds, statementsHandler, connection);
                return true;
            },
            context);
    });
}

bool DataAccess::deleteExclusionFromRule(int exclusionId, int ruleFamilyId,
                                         audit_log::IAuditContext* context) {
    return retrySqlCallWithAudit(
        [&](dbc::Connection* connection, std::vector<ah::ActionHistoryRecord>* records) {
            records->push_back(linkRecord(exclusionId, ruleFamilyId,
                                          ah::ActionHistoryOperation::RuleUnlinked, context));
            const auto statement = connection->prepareSharedStatement(
                statementsHandler->getStatement(ESqlStatement::DELETE_EXCLUSION_FROM_RULE));
            statement->setInt(0, exclusionId);
            statement->setInt(1, ruleFamilyId);
            statement->executeUpdate();
            const std::int32_t ids[] = {exclusionId};
            da::updateExclusionsVersions(ids, statementsHandler, connection);
            return true;
        },
        context);
}

bool DataAccess::getExclusionRuleFamilyIds(int exclusionId, std::vector<int>* ruleFamilyIds) {
    const da::SqlSizeGuard guard(ruleFamilyIds);
    return retrySqlCall(
        [&](dbc::Connection* connection) {
            const auto statement = connection->prepareSharedStatement(
                statementsHandler->getStatement(ESqlStatement::GET_EXCLUSION_RULE_FAMILY_IDS));
            statement->setInt(0, exclusionId);
            appendIdColumn(statement.get(), ruleFamilyIds);
            return true;
        },
        guard.onRetry());
}

bool DataAccess::getExclusionsIdsForRule(int ruleId, std::vector<int>* exclusionIds,
                                         int* ruleFamilyId, bool enabledOnly) {
    const da::SqlSizeGuard guard(exclusionIds);
    const bool read = retrySqlCall(
        [&](dbc::Connection* connection) {
            const auto statement =
                connection->prepareSharedStatement(statementsHandler->getStatement(
                    enabledOnly ? ESqlStatement::GET_EXCLUSIONS_BY_RULE_ID_ENABLED
                                : ESqlStatement::GET_EXCLUSIONS_BY_RULE_ID));
            statement->setInt(0, ruleId);
            appendIdColumn(statement.get(), exclusionIds);
            return true;
        },
        guard.onRetry());
    if (!read) {
        return false;
    }
    return getRuleFamilyIdFromRuleId(ruleId, ruleFamilyId);
}

bool DataAccess::getExclusionsForRule(int ruleFamilyId, da::ExclusionsWithBodies* exclusions,
                                      bool enabledOnly) {
    const da::SqlSizeGuard guard(exclusions);
    return retrySqlCall(
        [&](dbc::Connection* connection) {
            std::vector<int> ids;
            const auto linked = connection->prepareSharedStatement(
                statementsHandler->getStatement(ESqlStatement::GET_EXCLUSION_BY_RULE_FAMILY_ID));
            linked->setInt(0, ruleFamilyId);
            appendIdColumn(linked.get(), &ids);
            if (ids.empty()) {
                return true;
            }
            const auto statement = connection->prepareSharedStatement(
                formatStatement(statementsHandler, ESqlStatement::GET_EXCLUSIONS_FOR_RULE,
                                enabledOnly ? "enabled = 1 AND" : "", joinDecimalIds(ids)));
            const std::unique_ptr<dbc::ResultSet> rows = statement->executeQuery();
            while (!resultSetAtEnd(rows)) {
                auto& [exclusion, body] = exclusions->emplace_back();
                exclusion.id = rows->getInt(0);
                exclusion.definition.name = rows->getString(1);
                exclusion.definition.comment = rows->getString(2);
                exclusion.extraUuid1 = getUuidColumn(rows, 3);
                exclusion.extraUuid2 = getUuidColumn(rows, 4);
                exclusion.timestamp = rows->isNull(5) ? std::tm{} : rows->getDateTime(5);
                exclusion.enabled = rows->getBoolean(6);
                exclusion.state = rows->getInt(7);
                body = rows->getString(8);
            }
            return true;
        },
        guard.onRetry());
}

bool DataAccess::getRuleFamilyIdsForExclusion(const std::vector<boost::uuids::uuid>& ruleGuids,
                                              std::vector<int>* ruleFamilyIds) {
    // No guids would make "IN ()", which is no SQL; they name no family.
    if (ruleGuids.empty()) {
        return true;
    }
    const da::SqlSizeGuard guard(ruleFamilyIds);
    return retrySqlCall(
        [&](dbc::Connection* connection) {
            const auto statement = connection->prepareSharedStatement(
                formatStatement(statementsHandler, ESqlStatement::GET_RULE_FAMILIES_BY_GUID,
                                joinSqlHexLiterals(ruleGuids)));
            ruleFamilyIds->reserve(ruleFamilyIds->size() + ruleGuids.size());
            appendIdColumn(statement.get(), ruleFamilyIds);
            return true;
        },
        guard.onRetry());
}

bool DataAccess::getRulesUuidsByIds(const std::vector<int>& ruleIds, da::RuleUuidsById* uuids) {
    // No ids would make "IN ()", which is no SQL; they find no row.
    if (ruleIds.empty()) {
        return false;
    }
    return retrySqlCall([&](dbc::Connection* connection) {
        const auto statement = connection->prepareSharedStatement(formatStatement(
            statementsHandler, ESqlStatement::GET_RULES_IDS_TO_UUIDS_MAP, joinDecimalIds(ruleIds)));
        const std::unique_ptr<dbc::ResultSet> rows = statement->executeQuery();
        // Read whole before the caller's map is touched, so that a failed attempt leaves it.
        std::vector<std::pair<int, boost::uuids::uuid>> read;
        while (!resultSetAtEnd(rows)) {
            read.emplace_back(static_cast<int>(rows->getInt64(0)), getUuidColumn(rows, 1));
        }
        if (read.empty()) {
            return false;
        }
        uuids->reserve(uuids->size() + ruleIds.size());
        for (const auto& [id, uuid] : read) {
            uuids->emplace(id, uuid);
        }
        return true;
    });
}

bool DataAccess::getActiveRuleIdsForFamilyIds(const std::unordered_set<long long>& familyIds,
                                              std::unordered_set<long long>* ruleIds) {
    if (familyIds.empty()) {
        return true;
    }
    return retrySqlCall([&](dbc::Connection* connection) {
        const std::unique_ptr<dbc::Statement> statement = connection->createStatement();
        const std::unique_ptr<dbc::ResultSet> rows = statement->executeQuery(
            formatStatement(statementsHandler, ESqlStatement::GET_ACTIVE_RULE_IDS_FOR_FAMILY_IDS,
                            joinDecimalIds(familyIds)));
        while (!resultSetAtEnd(rows)) {
            ruleIds->insert(rows->getInt(0));
        }
        return true;
    });
}

bool DataAccess::getInternalExclusionsStates(std::vector<da::IDataAccess::ExclusionState>* states) {
    return retrySqlCall([&](dbc::Connection* connection) {
        states->clear();
        const auto statement = connection->prepareSharedStatement(
            statementsHandler->getStatement(ESqlStatement::GET_INTERNAL_EXCLUSIONS_STATES));
        const std::unique_ptr<dbc::ResultSet> rows = statement->executeQuery();
        while (!resultSetAtEnd(rows)) {
            da::IDataAccess::ExclusionState& state = states->emplace_back();
            state.guid = getUuidColumn(rows, 0);
            state.id = rows->getInt(1);
            state.state = rows->getInt(2);
        }
        return true;
    });
}

bool DataAccess::getDuplicatedInternalExclusions(std::vector<int>* exclusionIds) {
    const da::SqlSizeGuard guard(exclusionIds);
    return retrySqlCall(
        [&](dbc::Connection* connection) {
            const auto statement = connection->prepareSharedStatement(
                statementsHandler->getStatement(ESqlStatement::GET_DUPLICATED_INTERNAL_EXCLUSIONS));
            appendIdColumn(statement.get(), exclusionIds);
            return true;
        },
        guard.onRetry());
}
