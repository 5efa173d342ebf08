// Rule revisions as the console creates, reads and revises them, the rules they reference,
// and the localized texts of rules and tags. A rule is a chain of revisions sharing one
// family id (the id of the first); the current revision has status 0, a replaced one 1.
// Every write of a revision takes the next rules revision, so that the agents' change feed
// delivers it.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <boost/uuid/uuid.hpp>
#include <boost/uuid/uuid_io.hpp>

#include "ETWMonitorCommon/Utility/IReporting.h"
#include "ETWMonitorCommon/Utility/SQLException.h"
#include "ETWMonitorCommon/Utility/TextConversion.h"
#include "rules/engine/ExtendedIncidentRules.h"
#include "server/ISqlStatementsHandler.h"
#include "server/access/AuditContext.h"
#include "server/dataaccess/DataAccess.h"
#include "server/dataaccess/RevisionCounters.h"
#include "server/dataaccess/RuleFamilies.h"
#include "server/dataaccess/RuleTags.h"
#include "server/dataaccess/SqlSizeGuard.h"
#include "server/records/IncidentRecords.h"
#include "server/records/RecordConventions.h"
#include "server/records/RuleRecords.h"
#include "server/sql/ActionHistory.h"
#include "server/sql/Connection.h"
#include "server/sql/ESqlStatement.h"
#include "server/sql/SqlStatement.h"
#include "server/sql/StatementFunctions.h"
#include "server/sql/TemporaryTable.h"

namespace {

// The object type that the history records here are filed under. getRule also writes it as a
// number into the text of GET_RULE_INFO, so the query and the records must go on using one value.
constexpr std::uint32_t kRuleRecordObject = static_cast<std::uint32_t>(DatabaseObjectType::Rule);
// Both status values are stored in the rule rows: checkIfRuleExists looks for 0 and updateRule
// writes 1 on the row it replaces. Changing either number would need the stored rows changed with
// it.
constexpr std::int32_t kCurrentRuleStatus = 0;
constexpr std::int32_t kReplacedRuleStatus = 1;
// Rule flag that da::Rule::ruleFlag10 stands for.
constexpr da::RuleFlags kRuleFlag10 = 0x10;
// What an operating-system id of NULL stands for: any system.
constexpr std::int32_t kAnyOsNameId = 3;
// Rows of one multi-row VALUES list.
constexpr std::size_t kLocalizationBatchRows = 1000;

// Builds the record without a secondary id; updateRule fills that in afterwards, once it knows
// both revisions. The user comes from `context`, which is dereferenced unchecked and so must not
// be null.
ah::ActionHistoryRecord ruleRevisionRecord(int ruleId, ah::ActionHistoryOperation operation,
                                           const audit_log::IAuditContext* context) {
    return ah::ActionHistoryRecord(ruleId, kRuleRecordObject, operation, 0, context->getUserUuid(),
                                   std::nullopt);
}

// The users' actions column: NULL, or a 64-bit value of which the low 32 bits count.
std::optional<rules::RuleActionTypes> usersActionsColumn(dbc::ResultSet* rows, int column) {
    // NULL must be told apart before the read: it means that no users' set is stored, which
    // differs from a stored set of 0. The cast undoes the widening done by updateRuleUsersActions,
    // so a stored -2147483648 comes back as the set 0x80000000.
    if (rows->isNull(column)) {
        return std::nullopt;
    }
    return static_cast<rules::RuleActionTypes>(rows->getInt64(column));
}

// Column 0 of the first row into `text`; false, leaving it, without a row.
bool firstTextColumn(const std::unique_ptr<dbc::ResultSet>& rows, std::string* text) {
    // resultSetAtEnd also steps to the next row, which is why the read loops in this file have no
    // other call that advances. Call it once per row: a second call would skip one.
    if (resultSetAtEnd(rows)) {
        return false;
    }
    *text = rows->getString(0);
    return true;
}

// Runs `text` with each batch of up to kLocalizationBatchRows rows substituted, the rows made
// by `row` for the indexes 0 to count - 1; runs nothing for no rows.
void runValueBatches(dbc::Connection* connection, const SqlStatement& text, std::size_t count,
                     const std::function<std::string(std::size_t)>& row) {
    // Without this return a caller with nothing to store would still get a statement prepared for
    // it. updateTagsLocalization relies on it when none of its names match a tag.
    if (count == 0) {
        return;
    }
    const std::unique_ptr<dbc::Statement> statement = connection->createStatement();
    std::string values;
    // One buffer serves all batches; the reserve is only a starting size, and longer rows make it
    // grow.
    values.reserve(500);
    // With 2500 rows the loop runs three statements, for the indexes 0 to 999, 1000 to 1999 and
    // 2000 to 2499; the min keeps the last batch from running past `count`.
    for (std::size_t first = 0; first < count; first += kLocalizationBatchRows) {
        values.clear();
        const std::size_t end = std::min(count, first + kLocalizationBatchRows);
        for (std::size_t index = first; index < end; ++index) {
            // The comparison is with the batch's first index, not with 0, so that each later batch
            // also starts without a comma. Rows "1,2" and "3,4" become "(1,2),(3,4)".
            if (index != first) {
                values += ',';
            }
            values += '(';
            values += row(index);
            values += ')';
        }
        statement->executeUpdate(formatStatement(text, values));
    }
}

}  // namespace

// Looks for the name among current revisions only, so a name that survives just on a replaced
// revision counts as free. Without a match the result is false and `*ruleId` keeps its value.
bool DataAccess::checkIfRuleExists(const std::string& name, int* ruleId) {
    return retrySqlCall([&](dbc::Connection* connection) {
        const auto statement = connection->prepareSharedStatement(
            statementsHandler->getStatement(ESqlStatement::GET_RULE_BY_NAME_AND_STATUS));
        statement->setString(0, name);
        statement->setInt(1, kCurrentRuleStatus);
        const std::optional<int> found = firstIntColumn(statement->executeQuery());
        if (found) {
            *ruleId = *found;
        }
        return found.has_value();
    });
}

bool DataAccess::getRuleActions(int ruleId, rules::RuleActionTypes* actions) {
    return retrySqlCall([&](dbc::Connection* connection) {
        const std::unique_ptr<dbc::ResultSet> rows =
            prepareForId(connection, ESqlStatement::GET_RULE_ACTIONS, ruleId)->executeQuery();
        if (resultSetAtEnd(rows)) {
            return false;
        }
        *actions = static_cast<rules::RuleActionTypes>(rows->getInt(0));
        return true;
    });
}

// Returns false and leaves `*ruleId` alone when the query yields no row for the alarm, so the
// caller must check the result before using the id.
bool DataAccess::getRuleIdByAlarmId(int alarmId, int* ruleId) {
    return retrySqlCall([&](dbc::Connection* connection) {
        const std::optional<int> found =
            firstIntColumn(prepareForId(connection, ESqlStatement::GET_RULE_ID_BY_ALARM_ID, alarmId)
                               ->executeQuery());
        if (found) {
            *ruleId = *found;
        }
        return found.has_value();
    });
}

// Like getRuleExplanation and getRuleBody, this differs from its siblings only in the statement it
// runs. False means that there was no row, and the caller's text is then unchanged; an empty text
// with true is a stored value.
bool DataAccess::getRuleName(int ruleId, std::string* name) {
    return retrySqlCall([&](dbc::Connection* connection) {
        return firstTextColumn(
            prepareForId(connection, ESqlStatement::GET_RULE_NAME_BY_RULE_ID, ruleId)
                ->executeQuery(),
            name);
    });
}

bool DataAccess::getRuleExplanation(int ruleId, std::string* explanation) {
    return retrySqlCall([&](dbc::Connection* connection) {
        return firstTextColumn(
            prepareForId(connection, ESqlStatement::GET_RULE_EXPLANATION_BY_RULE_ID, ruleId)
                ->executeQuery(),
            explanation);
    });
}

bool DataAccess::getRuleBody(std::string* body, int ruleId) {
    return retrySqlCall([&](dbc::Connection* connection) {
        return firstTextColumn(
            prepareForId(connection, ESqlStatement::GET_RULE_BODY_BY_RULE_ID, ruleId)
                ->executeQuery(),
            body);
    });
}

// The text depends on this object's `language`, which is bound ahead of the rule id; both are
// integers, so swapping them would compile and quietly query for the wrong rule.
bool DataAccess::getRuleRecommendedActions(int ruleId,
                                           rules::RecommendedActionsLocalized* actions) {
    return retrySqlCall([&](dbc::Connection* connection) {
        const auto statement = connection->prepareSharedStatement(statementsHandler->getStatement(
            ESqlStatement::GET_TRANSLATION_GUID_AND_RECOMMENDEDACTIONS_FROM_RULE_XML));
        statement->setInt(0, static_cast<int>(language));
        statement->setInt(1, ruleId);
        const std::unique_ptr<dbc::ResultSet> rows = statement->executeQuery();
        if (resultSetAtEnd(rows)) {
            return false;
        }
        actions->uuid = getUuidColumn(rows, 0);
        actions->text = rows->getString(1);
        return true;
    });
}

// Fills three fields of `info` and touches none of them when the rule has no row. `usersActions`
// stays empty for a NULL column, so the receiver can tell "no users' set" from "a set with no
// actions".
bool DataAccess::getRuleInfoForRulesEngine(int ruleId, da::RuleInfoForRulesEngine* info) {
    return retrySqlCall([&](dbc::Connection* connection) {
        const std::unique_ptr<dbc::ResultSet> rows =
            prepareForId(connection, ESqlStatement::GET_RULE_INFO_FOR_RULES_ENGINE_BY_RULE_ID,
                         ruleId)
                ->executeQuery();
        if (resultSetAtEnd(rows)) {
            return false;
        }
        info->identifier = rows->getInt(0);
        info->usersActions = usersActionsColumn(rows.get(), 1);
        info->body = rows->getString(2);
        return true;
    });
}

// False means that the query gave no row, which is not the same as a count of 0; `*count` is then
// not written.
bool DataAccess::getRuleUnresolvedDetectionsCount(int ruleId, long long* count) {
    return retrySqlCall([&](dbc::Connection* connection) {
        const std::unique_ptr<dbc::ResultSet> rows =
            prepareForId(connection, ESqlStatement::GET_UNRESOLVED_DETECTIONS_COUNT_BY_RULE_ID,
                         ruleId)
                ->executeQuery();
        if (resultSetAtEnd(rows)) {
            return false;
        }
        *count = rows->getInt64(0);
        return true;
    });
}

bool DataAccess::getRulesNames(std::vector<std::string>* names) {
    // Names are appended to whatever the caller's list already holds, so an attempt that fails
    // halfway would leave its rows there for the next one to repeat. The guard is made before the
    // first attempt, while the list has its original size, and its onRetry hook goes to the retry
    // loop for that case.
    const da::SqlSizeGuard guard(names);
    return retrySqlCall(
        [&](dbc::Connection* connection) {
            const std::unique_ptr<dbc::ResultSet> rows =
                connection
                    ->prepareStatement(
                        statementsHandler->getStatement(ESqlStatement::GET_RULES_NAMES))
                    ->executeQuery();
            while (!resultSetAtEnd(rows)) {
                names->push_back(rows->getString(0));
            }
            return true;
        },
        guard.onRetry());
}

// Appends one entry per row that the query returns, in the query's order and not in that of
// `ruleIds`. An id without a rule simply gives no entry, so match results by `ruleId`, never by
// position.
bool DataAccess::getRulesBasicInfo(const std::vector<long long>& ruleIds,
                                   std::vector<da::RuleBasicInfo>* rules) {
    // No ids would make "IN ()", which is no SQL; they have nothing to add.
    if (ruleIds.empty()) {
        return true;
    }
    // It must stand outside the retried lambda: made inside, it would take the rows of a failed
    // attempt for rows that the caller had put there.
    const da::SqlSizeGuard guard(rules);
    return retrySqlCall(
        [&](dbc::Connection* connection) {
            const std::unique_ptr<dbc::ResultSet> rows =
                connection
                    ->prepareStatement(formatStatement(statementsHandler,
                                                       ESqlStatement::GET_RULES_BASIC_INFO,
                                                       joinDecimalIds(ruleIds)))
                    ->executeQuery();
            while (!resultSetAtEnd(rows)) {
                da::RuleBasicInfo rule;
                rule.ruleId = rows->getInt(0);
                rule.ruleFamilyId = rows->getInt(1);
                // Assigns just the severity base of the record, so all that makeSeverity derives
                // from the one stored number is set together and the other fields are left alone.
                static_cast<da::SeverityPair&>(rule) = da::makeSeverity(rows->getInt(2));
                rule.name = rows->getString(3);
                rule.author = rows->getString(4);
                rule.category = rows->getString(5);
                rule.status = rows->getInt(6);
                rules->push_back(std::move(rule));
            }
            return true;
        },
        guard.onRetry());
}

namespace {

// How each column of GET_RULE_INFO's row lands in the record, in column order.
using RuleColumnReader = void (*)(dbc::ResultSet*, int, da::Rule&);
// A reader's position is its column number: getRule counts up from 0 as it walks the table. A
// column added to or moved in GET_RULE_INFO needs its reader at the same position, or every later
// field is read from the wrong column. The lambdas must stay free of captures to convert to the
// plain function pointer.
constexpr RuleColumnReader kRuleInfoColumns[] = {
    [](dbc::ResultSet* r, int c, da::Rule& rule) { rule.id = r->getInt(c); },
    [](dbc::ResultSet* r, int c, da::Rule& rule) { rule.ruleFamilyId = r->getInt(c); },
    [](dbc::ResultSet* r, int c, da::Rule& rule) { rule.guid = getUuidColumn(r, c); },
    [](dbc::ResultSet* r, int c, da::Rule& rule) { rule.enabled = r->getBoolean(c); },
    [](dbc::ResultSet* r, int c, da::Rule& rule) { rule.status = r->getInt(c); },
    [](dbc::ResultSet* r, int c, da::Rule& rule) { rule.name = r->getString(c); },
    [](dbc::ResultSet* r, int c, da::Rule& rule) { rule.message = r->getString(c); },
    [](dbc::ResultSet* r, int c, da::Rule& rule) {
        static_cast<da::SeverityPair&>(rule) = da::makeSeverity(r->getInt(c));
    },
    [](dbc::ResultSet* r, int c, da::Rule& rule) { rule.category = r->getString(c); },
    [](dbc::ResultSet* r, int c, da::Rule& rule) { rule.markerUuid = getUuidColumn(r, c); },
    [](dbc::ResultSet* r, int c, da::Rule& rule) { rule.valid = r->getBoolean(c); },
    [](dbc::ResultSet* r, int c, da::Rule& rule) { rule.timestamp = r->getDateTime(c); },
    [](dbc::ResultSet* r, int c, da::Rule& rule) { rule.author = r->getString(c); },
    [](dbc::ResultSet* r, int c, da::Rule& rule) {
        rule.actions = static_cast<rules::RuleActionTypes>(r->getInt64(c));
    },
    [](dbc::ResultSet* r, int c, da::Rule& rule) { rule.usersActions = usersActionsColumn(r, c); },
    [](dbc::ResultSet* r, int c, da::Rule& rule) {
        // A NULL system becomes 3 in the record. updateRule writes the record's value back as it
        // is, so a rule read with NULL here and then revised has 3 stored on its new revision.
        rule.osNameId = r->isNull(c) ? kAnyOsNameId : r->getInt(c);
    },
    [](dbc::ResultSet* r, int c, da::Rule& rule) { rule.accessGroupId = r->getInt(c); },
    [](dbc::ResultSet* r, int c, da::Rule& rule) { rule.accessGroupName = r->getString(c); },
    [](dbc::ResultSet* r, int c, da::Rule& rule) { rule.hitCount = r->getInt64(c); },
    [](dbc::ResultSet* r, int c, da::Rule& rule) { rule.changedBy = r->getString(c); },
    [](dbc::ResultSet* r, int c, da::Rule& rule) { rule.changeType = r->getInt(c); },
    [](dbc::ResultSet* r, int c, da::Rule& rule) {
        // The explicit optional is needed because nullopt and a bare tm have no common type for
        // the conditional. An empty value means that no end of muting is stored.
        rule.endMute = r->isNull(c) ? std::nullopt : std::optional<std::tm>(r->getDateTime(c));
    },
    [](dbc::ResultSet* r, int c, da::Rule& rule) { rule.ruleFlag10 = r->getBoolean(c); },
    [](dbc::ResultSet* r, int c, da::Rule& rule) {
        rule.tags = da::loadLocalizedNames(r->getString(c));
    },
    [](dbc::ResultSet* r, int c, da::Rule& rule) {
        // A NULL kind writes nothing, so the field keeps the value it had in the record passed to
        // getRule. Otherwise the stored number selects a default definition of that kind; only the
        // kind is read from this column.
        if (!r->isNull(c)) {
            rule.extendedIncidentRuleDefinition =
                hvr::defaultDefinitionOfKind(static_cast<std::uint32_t>(r->getInt(c)));
        }
    },
};
// Catches a reader added or dropped by mistake, but not two readers that changed places.
static_assert(std::size(kRuleInfoColumns) == 25);

}  // namespace

// Reads one revision by its own id, not by its family's, and fills the record through the column
// table above. The object type is substituted into the statement's text, while the language and
// the id are bound; the id is bound twice because the query has two places for it. False means no
// such row and an untouched record.
bool DataAccess::getRule(da::Rule* rule, int ruleId) {
    return retrySqlCall([&](dbc::Connection* connection) {
        const auto statement = connection->prepareSharedStatement(formatStatement(
            statementsHandler, ESqlStatement::GET_RULE_INFO, static_cast<int>(kRuleRecordObject)));
        statement->setInt(0, static_cast<int>(language));
        statement->setInt(1, ruleId);
        statement->setInt(2, ruleId);
        const std::unique_ptr<dbc::ResultSet> rows = statement->executeQuery();
        if (resultSetAtEnd(rows)) {
            return false;
        }
        // Filled apart and moved in whole, so that a malformed column leaves the caller's
        // record as it was.
        da::Rule read = *rule;
        // The copy and this counter are made anew in each attempt, so a retry starts again at
        // column 0 with nothing left from the failed one.
        int column = 0;
        for (const RuleColumnReader reader : kRuleInfoColumns) {
            reader(rows.get(), column++, read);
        }
        *rule = std::move(read);
        return true;
    });
}

std::int64_t DataAccess::getNewOrUpdatedExclusionsCount() {
    return getSingleValueUsingStatement(ESqlStatement::GET_NEW_OR_UPDATED_EXCLUSIONS_COUNT, -1);
}

std::int64_t DataAccess::getNewOrUpdatedRulesCount() {
    return getSingleValueUsingStatement(ESqlStatement::GET_NEW_OR_UPDATED_RULES_COUNT, -1);
}

// Returns the two ids that the query gives for the GUID, or nullopt when there is no row.
// `reporting` may be null, in which case a missing rule is not logged; an SQL error that the
// retries don't absorb is thrown, not turned into nullopt.
da::OptionalRuleIds DataAccess::findRuleIdWhereGuid(IReporting* reporting,
                                                    const boost::uuids::uuid& guid) {
    da::OptionalRuleIds ids;
    const bool found = retrySqlCall([&](dbc::Connection* connection) {
        const auto statement = connection->prepareSharedStatement(
            statementsHandler->getStatement(ESqlStatement::GET_RULE_IDS_WHERE_GUID));
        setUuidParameter(statement, 0, guid, true);
        const std::unique_ptr<dbc::ResultSet> rows = statement->executeQuery();
        if (resultSetAtEnd(rows)) {
            return false;
        }
        // emplace replaces an earlier value, so a repeated attempt can't leave stale ids behind.
        ids.emplace(rows->getInt(0), rows->getInt(1));
        return true;
    });
    // Logged after the retry loop has finished, so a missing rule gives one message however many
    // attempts were made.
    if (!found) {
        if (reporting != nullptr) {
            logFormatted(reporting, ReportingLevelError, "Error getting IDs for rule (guid: {})",
                         boost::uuids::to_string(guid));
        }
        return std::nullopt;
    }
    return ids;
}

// Creates the first revision of a new family along with its exclusions, targets, tags and
// references, all on the connection of one audited call. `*ruleId` is overwritten in each attempt
// and is -1 when the row or its family id could not be written. The whole lambda may run again, so
// anything added to it must bear repeating.
bool DataAccess::newRule(int* ruleId, const da::Rule& rule, const std::string& xml, bool enable,
                         audit_log::IAuditContext* context, int machineId,
                         const std::vector<int>& exclusionIds, const std::vector<int>& targetIds,
                         std::optional<int> copyTagsFromRuleId,
                         std::optional<da::RuleFlags> flags) {
    // The record's flag can only add its bit: flags 0x3 with ruleFlag10 set give 0x13, and a bit
    // 0x10 already in `flags` stays even when ruleFlag10 is false. With no flags given, the result
    // is 0x10 or 0.
    const da::RuleFlags storedFlags = flags.value_or(0) | (rule.ruleFlag10 ? kRuleFlag10 : 0);
    // The error reporting wraps the retry and not the other way round, so it meets only the errors
    // that the retries did not absorb.
    return reportingSqlErrors([&] {
        return retrySqlCallWithAudit(
            [&](dbc::Connection* connection, std::vector<ah::ActionHistoryRecord>* records) {
                const std::int32_t revision = da::nextRulesRevision(this);
                // insertRuleRevision in DataAccessRuleStorage.cpp binds the same statement by the
                // same positions, so a parameter added, dropped or moved must be changed in both
                // places.
                const auto insert = connection->prepareSharedStatement(
                    statementsHandler->getStatement(ESqlStatement::INSERT_RULE_WITH_GUID));
                // The row's state needs both switches, while parameter 6 stores the caller's
                // alone. With `enable` true and a disabled rule, the row holds false here and 1
                // there.
                insert->setBoolean(0, enable && rule.enabled);
                setWideStringParameter(insert.get(), 1, rule.name, da::kRuleNameLength);
                setWideStringParameter(insert.get(), 2, rule.message, da::kRuleMessageLength);
                insert->setInt(3, rule.severityScore);
                setWideStringParameter(insert.get(), 4, rule.category, da::kRuleCategoryLength);
                insert->setString(5, xml);
                insert->setInt(6, enable ? 1 : 0);
                setUuidParameter(insert, 7, rule.guid, false);
                // A family is known by the id of its first revision, and that id exists only after
                // the insert. The column therefore starts as NULL and UPDATE_RULE_FAMILY_ID sets
                // it below.
                insert->setNull(8);
                insert->setInt(9, rule.osNameId);
                setUuidParameter(insert, 10, rule.markerUuid, false);
                insert->setUInt(11, rule.actions);
                insert->setUInt(12, storedFlags);
                insert->setNull(13);
                insert->setInt(14, revision);
                insert->setNull(15);
                insert->setInt(16, machineId);
                int newId = -1;
                int insertedId = 0;
                // The order of the three conditions matters: the id can be read only after the
                // insert, and the family update needs that id. `newId` is set only when all three
                // succeed, so a row without a family is never reported as created.
                if (insert->executeUpdate() == 1 && connection->getLastInsertId(&insertedId) &&
                    prepareForId(connection, ESqlStatement::UPDATE_RULE_FAMILY_ID, insertedId)
                            ->executeUpdate() == 1) {
                    newId = insertedId;
                }
                *ruleId = newId;
                if (newId == -1) {
                    return false;
                }
                records->push_back(
                    ruleRevisionRecord(newId, ah::ActionHistoryOperation::Created, context));
                // An empty list would leave the VALUES list of the statement without a row. The
                // pairs join each exclusion to the one new rule: exclusions 4 and 9 with rule 20
                // give two pairs.
                if (!exclusionIds.empty()) {
                    const std::int32_t newIds[] = {newId};
                    connection
                        ->prepareSharedStatement(formatStatement(
                            statementsHandler, ESqlStatement::INSERT_EXCLUSION_TO_RULE,
                            buildPairValuesList(exclusionIds, newIds)))
                        ->executeUpdate();
                    // Linking a rule changes the exclusions too, so their versions are updated on
                    // the same connection, together with the links.
                    da::updateExclusionsVersions(exclusionIds, statementsHandler, connection);
                }
                // Targets are stored under the family id, which for a first revision equals its
                // own id; that is why `newId` fits here, while updateRuleByGuid passes the family
                // id.
                insertTargetRows(DatabaseObjectType::Rule, newId, targetIds, connection);
                if (copyTagsFromRuleId) {
                    da::copyRuleTags(this, connection, *copyTagsFromRuleId, newId);
                }
                storeRuleReferencedRuleOn(connection, newId, rule.referencedRuleGuids);
                storeExtendedIncidentRuleDefinitionOn(connection, newId,
                                                      rule.extendedIncidentRuleDefinition);
                return true;
            },
            context);
    });
}

// Revises a rule by marking the row `rule.id` as replaced and adding a new row in the same family;
// the old row is not deleted. `rule.id` must therefore be the revision being replaced, and
// `rule.ruleFamilyId` its family. Targets aren't touched, since they hang on the family and not on
// the revision.
bool DataAccess::updateRule(const da::Rule& rule, const std::string& xml, bool enable,
                            int* newRuleId, audit_log::IAuditContext* context) {
    return reportingSqlErrors([&] {
        return retrySqlCallWithAudit(
            [&](dbc::Connection* connection, std::vector<ah::ActionHistoryRecord>* records) {
                // The record goes in before the new id exists and is completed through this index
                // later, which stays valid if the vector grows. Replacing revision 12 by 40 ends
                // with objectId 40 and secondaryId 12.
                const std::size_t recordIndex = records->size();
                records->push_back(
                    ruleRevisionRecord(rule.id, ah::ActionHistoryOperation::Changed, context));
                // The old row gives up its current status before the new one is added, so within
                // the transaction the family doesn't show two current revisions. Each of the two
                // writes takes its own rules revision, because each changes a row that the feed
                // has to deliver.
                const auto status = connection->prepareSharedStatement(
                    statementsHandler->getStatement(ESqlStatement::UPDATE_RULE_STATUS));
                status->setInt(0, kReplacedRuleStatus);
                status->setInt(1, da::nextRulesRevision(this));
                status->setInt(2, rule.id);
                status->executeUpdate();

                // Despite its name the statement adds a row: one affected row is expected and the
                // new id is read back from the connection.
                const auto insert = connection->prepareSharedStatement(
                    statementsHandler->getStatement(ESqlStatement::UPDATE_RULE));
                insert->setBoolean(0, enable && rule.enabled);
                insert->setString(1, rule.name);
                insert->setString(2, rule.message);
                insert->setInt(3, rule.severityScore);
                insert->setString(4, rule.category);
                insert->setString(5, xml);
                insert->setInt(6, rule.osNameId);
                insert->setInt(7, enable ? 1 : 0);
                insert->setInt(8, rule.ruleFamilyId);
                setUuidParameter(insert, 9, rule.markerUuid, true);
                setUuidParameter(insert, 10, rule.guid, true);
                insert->setUInt(11, rule.actions);
                insert->setUInt(12, rule.ruleFlag10 ? kRuleFlag10 : 0);
                insert->setInt(13, da::nextRulesRevision(this));
                insert->setInt(14, rule.id);
                if (insert->executeUpdate() != 1) {
                    return false;
                }
                int newId = 0;
                connection->getLastInsertId(&newId);
                *newRuleId = newId;
                (*records)[recordIndex].objectId = newId;
                (*records)[recordIndex].secondaryId = rule.id;
                da::moveRuleTags(this, connection, rule.id, newId);
                storeRuleReferencedRuleOn(connection, newId, rule.referencedRuleGuids);
                storeExtendedIncidentRuleDefinitionOn(connection, newId,
                                                      rule.extendedIncidentRuleDefinition);
                return true;
            },
            context);
    });
}

// Runs on the caller's connection, so the references commit or roll back with the rule row they
// belong to. It only adds rows, so `ruleId` should be a revision just inserted, as it is in
// newRule and updateRule.
void DataAccess::storeRuleReferencedRuleOn(
    dbc::Connection* connection, int ruleId,
    const std::vector<boost::uuids::uuid>& referencedRuleGuids) {
    if (referencedRuleGuids.empty()) {
        return;
    }
    const auto statement = connection->prepareSharedStatement(
        statementsHandler->getStatement(ESqlStatement::STORE_RULE_REFERENCED_RULE));
    // The rule id is bound once and stays bound through the loop; only the GUID changes between
    // executions, and a GUID listed twice is executed twice.
    statement->setInt(0, ruleId);
    for (const boost::uuids::uuid& guid : referencedRuleGuids) {
        setUuidParameter(statement, 1, guid, true);
        statement->executeUpdate();
    }
}

// The variant for callers without a connection. It does not go through the retry wrapper, so a
// lock or deadlock reaches the caller as an exception; the result itself is never false.
bool DataAccess::storeRuleReferencedRule(
    int ruleId, const std::vector<boost::uuids::uuid>& referencedRuleGuids) {
    // Held to the end of the call, because the function below gets only the raw pointer.
    const std::shared_ptr<dbc::Connection> connection = getConnection();
    storeRuleReferencedRuleOn(connection.get(), ruleId, referencedRuleGuids);
    return true;
}

bool DataAccess::updateRuleLocalizationBatch(const std::vector<da::RuleLocalization>& texts) {
    if (texts.empty()) {
        return true;
    }
    return retrySqlCall([&](dbc::Connection* connection) {
        runValueBatches(
            connection,
            statementsHandler->getStatement(ESqlStatement::INSERT_VALUES_INTO_RULE_LOCALIZATION),
            texts.size(), [&](std::size_t index) {
                const da::RuleLocalization& text = texts[index];
                // The values become part of the statement's text and are not bound, so the free
                // text must be quoted: a bare apostrophe in it would end the literal early. The
                // order of the four fields has to match the columns of the statement.
                return fmt::format("{},{},{},{}", toSqlHexLiteral(text.guid), text.firstNumber,
                                   text.secondNumber, quoteWideString(connection, text.text, '\''));
            });
        return true;
    });
}

// The texts arrive by tag name but are stored by tag id, so all tags are loaded first and the
// names looked up among them. A name without a stored tag is skipped, and the result is still
// true.
bool DataAccess::updateTagsLocalization(const std::vector<da::RuleTagSingleLocalization>& names) {
    return retrySqlCall([&](dbc::Connection* connection) {
        std::unordered_map<std::wstring, int> tagIds;
        const std::unique_ptr<dbc::ResultSet> rows = connection->createStatement()->executeQuery(
            statementsHandler->getStatement(ESqlStatement::GET_ALL_TAGS_INFO));
        while (!resultSetAtEnd(rows)) {
            // emplace keeps the first id if two tags share a name; the later one then gets no
            // translation from this call.
            tagIds.emplace(getWideStringColumn(rows.get(), 1), rows->getInt(0));
        }
        if (tagIds.empty()) {
            logFormatted(log(), ReportingLevelDebug, "No tags to update translations for");
            return true;
        }
        // Filtering comes before batching because runValueBatches needs the exact number of rows
        // and makes each by its index. The pointers refer to elements of the caller's `names`,
        // which is not changed during the call.
        std::vector<std::pair<int, const da::RuleTagSingleLocalization*>> kept;
        for (const da::RuleTagSingleLocalization& name : names) {
            const auto found = tagIds.find(name.tagName);
            if (found != tagIds.end()) {
                kept.emplace_back(found->second, &name);
            }
        }
        runValueBatches(
            connection,
            statementsHandler->getStatement(ESqlStatement::INSERT_UPDATE_RULE_TAGS_LOCALIZATION),
            kept.size(), [&](std::size_t index) {
                const auto& [tagId, name] = kept[index];
                return fmt::format("{},{},{}", tagId, name->language,
                                   quoteWideString(connection, name->text, '\''));
            });
        return true;
    });
}

// Sets or, with an empty `actions`, clears the users' set of one revision in place, without making
// a new revision. The rules revision still advances, since the agents would otherwise not be told.
bool DataAccess::updateRuleUsersActions(int ruleId, std::optional<rules::RuleActionTypes> actions,
                                        audit_log::IAuditContext* context) {
    return retrySqlCallWithAudit(
        [&](dbc::Connection* connection, std::vector<ah::ActionHistoryRecord>* records) {
            const auto statement = connection->prepareSharedStatement(
                statementsHandler->getStatement(ESqlStatement::UPDATE_RULE_USERS_ACTIONS));
            if (actions) {
                // The set's bits as the signed 32-bit value, widened.
                statement->setInt64(0, static_cast<std::int32_t>(*actions));
            } else {
                statement->setNull(0);
            }
            statement->setInt(1, da::nextRulesRevision(this));
            statement->setInt(2, ruleId);
            // Without a changed row there is nothing to audit, so the return comes before the
            // history record is added.
            if (statement->executeUpdate() != 1) {
                return false;
            }
            records->push_back(ruleRevisionRecord(
                ruleId, ah::ActionHistoryOperation::UsersActionsChanged, context));
            return true;
        },
        context);
}
