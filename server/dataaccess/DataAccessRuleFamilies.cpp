// Rule revisions and the family they belong to: switching a rule on or off, removing it, and
// the mapping between rule ids, family ids and rule uuids.

#include <cstdint>
#include <memory>
#include <optional>
#include <unordered_set>
#include <vector>

#include <boost/uuid/uuid.hpp>

#include "server/ISqlStatementsHandler.h"
#include "server/access/AuditContext.h"
#include "server/dataaccess/DataAccess.h"
#include "server/dataaccess/RevisionCounters.h"
#include "server/dataaccess/RuleFamilies.h"
#include "server/dataaccess/SqlSizeGuard.h"
#include "server/records/RecordConventions.h"
#include "server/records/RuleRecords.h"
#include "server/sql/ActionHistory.h"
#include "server/sql/Connection.h"
#include "server/sql/ESqlStatement.h"
#include "server/sql/RuleIds.h"
#include "server/sql/SqlStatement.h"
#include "server/sql/StatementFunctions.h"

namespace {

// Switches rule revisions on and off, removes them, and translates between rule ids, family ids
// and uuids. The two state changes run as audited calls: each takes a new rules revision and adds
// a history record for the acting user. The lookups run as plain retried calls, and those that
// append to a caller's vector pair it with a size guard, so that a repeated attempt does not add
// its rows twice. What a lookup leaves in its output when nothing is found differs from method to
// method.
constexpr std::uint32_t kRuleObject = static_cast<std::uint32_t>(DatabaseObjectType::Rule);
// Bound by markRuleWithRemoved: a removed rule keeps its row and only changes status.
constexpr std::int32_t kRemovedRuleStatus = 2;

// The kinds of object an automatic exclusion is made for, by the column of the rule's row
// whose count alone is above 0; kMixedAutoexclusionKind when none or several are.
constexpr std::uint8_t kAutoexclusionKinds[] = {27, 13, 28};
// Must differ from the entries of kAutoexclusionKinds, or a rule with several kinds could not be
// told from a rule with one.
constexpr std::uint8_t kMixedAutoexclusionKind = 50;

// Appends column 0 of every row.
void appendIntColumn(const std::unique_ptr<dbc::ResultSet>& rows, std::vector<int>* values) {
    // resultSetAtEnd moves to the next row on each call, so it is called exactly once per row.
    // Values already in the vector stay, which is why the callers hold a size guard.
    while (!resultSetAtEnd(rows)) {
        values->push_back(rows->getInt(0));
    }
}

// Builds the history entry for a change to one rule. The context is dereferenced, so
// markRuleWithEnabled and markRuleWithRemoved need a non-null one, unlike updateObjectAccessGroup,
// which accepts null.
ah::ActionHistoryRecord ruleRecord(int ruleId, ah::ActionHistoryOperation operation,
                                   audit_log::IAuditContext* context) {
    return ah::ActionHistoryRecord(ruleId, kRuleObject, operation, 0, context->getUserUuid(),
                                   std::nullopt);
}

}  // namespace

namespace da {

// Runs on the connection it is given, without retries, so that it can take part in a larger call;
// getRuleFamilyIdFromRuleId is the retried form. With no row it returns false and does not touch
// *familyId.
bool readRuleFamilyId(DataAccess* access, std::int32_t ruleId, std::int32_t* familyId,
                      dbc::Connection* connection) {
    const auto statement = connection->prepareSharedStatement(
        access->statements()->getStatement(ESqlStatement::GET_RULE_FAMILY_BY_RULE_ID));
    statement->setInt(0, ruleId);
    const std::unique_ptr<dbc::ResultSet> rows = statement->executeQuery();
    if (resultSetAtEnd(rows)) {
        return false;
    }
    *familyId = rows->getInt(0);
    return true;
}

}  // namespace da

// Switches one rule revision on or off. The history record is added before the update and
// corrected afterwards, so an attempt that changes nothing is recorded too, marked as failed.
bool DataAccess::markRuleWithEnabled(int ruleId, bool enabled, audit_log::IAuditContext* context) {
    return retrySqlCallWithAudit(
        [&](dbc::Connection* connection, std::vector<ah::ActionHistoryRecord>* records) {
            // The list may already hold records, so the position is remembered. An index also
            // stays valid when the vector grows, which a reference would not.
            const std::size_t recordIndex = records->size();
            records->push_back(ruleRecord(ruleId,
                                          enabled ? ah::ActionHistoryOperation::Enabled
                                                  : ah::ActionHistoryOperation::Disabled,
                                          context));
            const std::unique_ptr<dbc::PreparedStatement> statement = connection->prepareStatement(
                statementsHandler->getStatement(ESqlStatement::UPDATE_RULE_ENABLED));
            statement->setBoolean(0, enabled);
            statement->setInt(1, da::nextRulesRevision(this));
            statement->setInt(2, ruleId);
            // The opposite of the wanted state is passed as well: enabling binds true first and
            // false last, disabling the reverse.
            statement->setBoolean(3, !enabled);
            // The count decides two things: 0 marks the record as failed but still returns true, 1
            // is the normal case, and 2 or more returns false, since one id must not change
            // several rows.
            const long long changed = statement->executeUpdate();
            if (changed == 0) {
                (*records)[recordIndex].status = ah::kActionHistoryFailed;
            }
            return changed < 2;
        },
        context);
}

// Marks the rule as removed, then clears what hangs on it: exclusion bindings, cardinality rows
// and the stored definition. All steps share one connection and one audited call.
bool DataAccess::markRuleWithRemoved(int ruleId, int /*unused*/,
                                     audit_log::IAuditContext* context) {
    return retrySqlCallWithAudit(
        [&](dbc::Connection* connection, std::vector<ah::ActionHistoryRecord>* records) {
            records->push_back(ruleRecord(ruleId, ah::ActionHistoryOperation::Deleted, context));
            const std::unique_ptr<dbc::PreparedStatement> status = connection->prepareStatement(
                statementsHandler->getStatement(ESqlStatement::UPDATE_RULE_STATUS));
            status->setInt(0, kRemovedRuleStatus);
            status->setInt(1, da::nextRulesRevision(this));
            status->setInt(2, ruleId);
            // Kept until the end, because the clean-up statements below run whatever the count is
            // and only the result depends on it.
            const long long changed = status->executeUpdate();
            // Unbinds only the families that no current revision holds any more.
            connection
                ->prepareStatement(
                    statementsHandler->getStatement(ESqlStatement::DELETE_EXCLUSIONS_FOR_RULE))
                ->executeUpdate();
            // Takes away the rows that storeExtendedIncidentRuleDefinitionOn writes: first the
            // limits per dimension, then the definition row. For a rule without them both deletes
            // simply match nothing.
            prepareForId(connection, ESqlStatement::DELETE_CARDINALITY, ruleId)->executeUpdate();
            prepareForId(connection, ESqlStatement::DELETE_HVR_RULE_DEFINITION, ruleId)
                ->executeUpdate();
            // Stricter than markRuleWithEnabled: a status update that matched no row gives false
            // here, where switching a rule that did not change still gives true.
            return changed == 1;
        },
        context);
}

// Gives the caller no result, so neither a missing rule nor a failed call can be noticed from
// outside.
void DataAccess::clearRuleFlagNew(int ruleId) {
    retrySqlCall([&](dbc::Connection* connection) {
        prepareForId(connection, ESqlStatement::CLEAR_RULE_FLAG_NEW, ruleId)->executeUpdate();
        return true;
    });
}

// Finds the family of a rule revision. A caller that passes null wants no answer and gets true
// without a query, so true does not prove that the rule exists.
bool DataAccess::getRuleFamilyIdFromRuleId(int ruleId, int* familyId) {
    if (familyId == nullptr) {
        return true;
    }
    return retrySqlCall([&](dbc::Connection* connection) {
        return da::readRuleFamilyId(this, ruleId, familyId, connection);
    });
}

// Unlike the other id lookups here, it writes 0 to *familyId when there is no row, so the caller's
// earlier value is lost even when the result is false.
bool DataAccess::getSingleFamilyIdFromRuleId(int ruleId, int* familyId) {
    return retrySqlCall([&](dbc::Connection* connection) {
        const std::optional<int> found = firstIntColumn(
            prepareForId(connection, ESqlStatement::GET_SINGLE_FAMILY_ID_FROM_RULE_ID, ruleId)
                ->executeQuery());
        *familyId = found.value_or(0);
        return found.has_value();
    });
}

// Goes from a family to the id of its latest rule. When the family has none, the result is false
// and *ruleId keeps its value.
bool DataAccess::getRecentRuleIdByFamilyId(int familyId, int* ruleId) {
    return retrySqlCall([&](dbc::Connection* connection) {
        const std::optional<int> found = firstIntColumn(
            prepareForId(connection, ESqlStatement::GET_LATEST_RULE_ID_BY_FAMILY, familyId)
                ->executeQuery());
        if (found) {
            *ruleId = *found;
        }
        return found.has_value();
    });
}

// The counterpart of getRecentRuleIdByFamilyId for a uuid, with the same outcome on a miss: false,
// and *ruleId unchanged.
bool DataAccess::getRecentRuleIdByUuid(const boost::uuids::uuid& uuid, int* ruleId) {
    return retrySqlCall([&](dbc::Connection* connection) {
        const std::unique_ptr<dbc::PreparedStatement> statement = connection->prepareStatement(
            statementsHandler->getStatement(ESqlStatement::GET_LATEST_RULE_ID_BY_UUID));
        setUuidParameter(statement, 0, uuid, true);
        const std::optional<int> found = firstIntColumn(statement->executeQuery());
        if (found) {
            *ruleId = *found;
        }
        return found.has_value();
    });
}

bool DataAccess::getRuleIdsFromFamilyId(int familyId, std::vector<int>* ruleIds) {
    // Has to exist before the first attempt, because the rows go straight into the caller's
    // vector; its onRetry hook is handed to retrySqlCall below.
    const da::SqlSizeGuard guard(ruleIds);
    return retrySqlCall(
        [&](dbc::Connection* connection) {
            appendIntColumn(
                prepareForId(connection, ESqlStatement::GET_RULE_IDS_FROM_FAMILY_ID, familyId)
                    ->executeQuery(),
                ruleIds);
            // An unknown family is no error: the result is true and nothing is appended.
            return true;
        },
        guard.onRetry());
}

// Appends the ids of the silent rules under the same guard as getRuleIdsFromFamilyId, and likewise
// returns true when there are none.
bool DataAccess::getSilentRuleIds(std::vector<int>* ruleIds) {
    const da::SqlSizeGuard guard(ruleIds);
    return retrySqlCall(
        [&](dbc::Connection* connection) {
            appendIntColumn(connection
                                ->prepareStatement(statementsHandler->getStatement(
                                    ESqlStatement::GET_RULE_IDS_BY_IS_SILENT))
                                ->executeQuery(),
                            ruleIds);
            return true;
        },
        guard.onRetry());
}

// Appends the uuids of the rules in the given families. The result is false when no row came back,
// including the case of no family ids.
bool DataAccess::getRuleUuidsByFamilyIds(const std::vector<int>& familyIds,
                                         std::vector<boost::uuids::uuid>* uuids) {
    // No ids would make "IN ()", which is no SQL; such a query finds no row.
    if (familyIds.empty()) {
        return false;
    }
    const da::SqlSizeGuard guard(uuids);
    return retrySqlCall(
        [&](dbc::Connection* connection) {
            const std::unique_ptr<dbc::ResultSet> rows =
                connection
                    ->prepareStatement(formatStatement(statementsHandler,
                                                       ESqlStatement::GET_RULES_UUIDS_BY_IDS,
                                                       joinDecimalIds(familyIds)))
                    ->executeQuery();
            // Tracked apart from the vector, which may hold uuids from before the call; its size
            // being above 0 would not show that this query found any.
            bool found = false;
            while (!resultSetAtEnd(rows)) {
                found = true;
                uuids->push_back(getUuidColumn(rows, 0));
            }
            return found;
        },
        guard.onRetry());
}

// Appends a pair of ids for each row found for the uuids. The result describes the whole list and
// not just this call: with entries already in it, the answer is true even if no uuid matched.
bool DataAccess::getRuleIdsFamilyIdsByUuids(const std::vector<boost::uuids::uuid>& uuids,
                                            std::vector<sql_common::RuleIds>* ruleIds) {
    if (uuids.empty()) {
        // Follows the same rule as the end of the query: no uuids and an empty list give false, no
        // uuids and a filled list give true.
        return !ruleIds->empty();
    }
    const da::SqlSizeGuard guard(ruleIds);
    return retrySqlCall(
        [&](dbc::Connection* connection) {
            const std::unique_ptr<dbc::ResultSet> rows =
                connection
                    ->prepareStatement(formatStatement(statementsHandler,
                                                       ESqlStatement::GET_RULE_IDS_BY_UUIDS,
                                                       joinSqlHexLiterals(uuids)))
                    ->executeQuery();
            while (!resultSetAtEnd(rows)) {
                ruleIds->push_back(sql_common::RuleIds{rows->getInt(0), rows->getInt(1)});
            }
            return !ruleIds->empty();
        },
        guard.onRetry());
}

// Replaces the caller's set instead of adding to it. No family ids give false and leave the set
// alone; ids that match no rule give true and an empty set.
bool DataAccess::getAllRulesIdsFromFamilyIds(const std::vector<int>& familyIds,
                                             std::unordered_set<int>& ruleIds) {
    if (familyIds.empty()) {
        return false;
    }
    return retrySqlCall([&](dbc::Connection* connection) {
        const std::unique_ptr<dbc::ResultSet> rows =
            connection
                ->prepareStatement(formatStatement(statementsHandler,
                                                   ESqlStatement::GET_ALL_RULE_IDS_BY_FAMILY_IDS,
                                                   joinDecimalIds(familyIds)))
                ->executeQuery();
        // A fresh set per attempt, handed over only once it is complete, does the work that the
        // size guard does for vectors; duplicate rows collapse in it.
        std::unordered_set<int> found;
        found.max_load_factor(1.0F);
        while (!resultSetAtEnd(rows)) {
            found.insert(rows->getInt(0));
        }
        ruleIds = std::move(found);
        return true;
    });
}

// Reads the rule's id, name and three counts, and reduces the counts to the one kind of object an
// exclusion can be made for. With no row it returns false and leaves *info untouched.
bool DataAccess::getRuleInfoForAutoexclusion(int ruleId, da::RuleInfoForAutoexclusion* info) {
    return retrySqlCall([&](dbc::Connection* connection) {
        const std::unique_ptr<dbc::ResultSet> rows =
            prepareForId(connection, ESqlStatement::GET_RULE_INFO_FOR_AUTOEXCLUSION, ruleId)
                ->executeQuery();
        if (resultSetAtEnd(rows)) {
            return false;
        }
        info->id = rows->getInt(0);
        info->name = rows->getString(1);
        std::optional<std::uint8_t> kind;
        bool several = false;
        // Column 2 belongs to entry 0 of kAutoexclusionKinds. Counts of 0, 3, 0 choose entry 1,
        // which is 13; counts of 2, 3, 0 set several and end as 50, and so do three zeros.
        for (int column = 2; column <= 4; ++column) {
            if (rows->getInt64(column) > 0) {
                // Must come before kind is assigned: it asks whether an earlier column had already
                // chosen a kind, and after the assignment even the first one would count as
                // several.
                several = several || kind.has_value();
                kind = kAutoexclusionKinds[column - 2];
            }
        }
        info->kind = kind && !several ? *kind : kMixedAutoexclusionKind;
        return true;
    });
}
