// The data-access reads that prefill an exclusion wizard's template from the detections a user
// selected: the detected process and its parent as condition lists, the computer groups the
// detections belong to and the rules that raised them.

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "ETWMonitorCommon/modinfo/ModuleMetadata.h"
#include "server/ISqlStatementsHandler.h"
#include "server/dataaccess/AlarmRow.h"
#include "server/dataaccess/DataAccess.h"
#include "server/dataaccess/SqlSizeGuard.h"
#include "server/records/MachineRecords.h"
#include "server/records/RuleRecords.h"
#include "server/sql/Connection.h"
#include "server/sql/ESqlStatement.h"
#include "server/sql/SqlStatement.h"
#include "server/sql/StatementFunctions.h"

namespace {

// Sorted byte-wise, each text once, without the empty text.
void normaliseConditionList(std::vector<std::string>& texts) {
    std::sort(texts.begin(), texts.end());
    texts.erase(std::unique(texts.begin(), texts.end()), texts.end());
    if (!texts.empty() && texts.front().empty()) {
        texts.erase(texts.begin());
    }
}

void normaliseConditions(da::ExclusionConditions& conditions) {
    for (auto* list :
         {&conditions.fileNames, &conditions.filePaths, &conditions.cmdLines, &conditions.signers,
          &conditions.sha1Hashes, &conditions.sha256Hashes, &conditions.users}) {
        normaliseConditionList(*list);
    }
}

// The computer group of a row once per run: columns `column` (the id) to `column` + 6.
void addTargetOnce(dbc::ResultSet* rows, int column, std::set<std::int32_t>& seen,
                   std::vector<da::Target>& targets) {
    const auto id = static_cast<std::int32_t>(rows->getInt64(column));
    if (id <= 0 || !seen.insert(id).second) {
        return;
    }
    da::Target target;
    target.id = id;
    target.parentId = static_cast<std::int32_t>(rows->getInt64(column + 1));
    if (!rows->isNull(column + 2)) {
        target.uuid = getUuidColumn(rows, column + 2);
    }
    target.name = rows->getString(column + 3);
    target.fqdn = rows->getString(column + 4);
    target.isTreeGroup = rows->getBoolean(column + 5);
    target.status = static_cast<std::int32_t>(rows->getInt64(column + 6));
    targets.push_back(std::move(target));
}

// A stored signature type counts from Unknown (50) on; lower numbers are none.
std::optional<ModuleSignType> signatureTypeOf(std::optional<std::int32_t> value) {
    if (!value || *value < static_cast<std::int32_t>(ModuleSignType::Unknown)) {
        return std::nullopt;
    }
    return static_cast<ModuleSignType>(*value);
}

void mergeSignatureType(std::optional<std::int32_t>& current, std::optional<std::int32_t> row) {
    const std::optional<ModuleSignType> lowest =
        lowerSignatureType(signatureTypeOf(current), signatureTypeOf(row));
    current =
        lowest ? std::optional<std::int32_t>(static_cast<std::int32_t>(*lowest)) : std::nullopt;
}

da::RuleBasicInfo ruleColumns(dbc::ResultSet* rows, std::int32_t familyId, int scoreColumn) {
    da::RuleBasicInfo rule;
    static_cast<da::SeverityPair&>(rule) = da::makeSeverity(rows->getInt(scoreColumn));
    rule.ruleFamilyId = familyId;
    rule.name = rows->getString(scoreColumn + 1);
    rule.category = rows->getString(scoreColumn + 2);
    rule.author = rows->getString(scoreColumn + 3);
    return rule;
}

// Guards every list of the template that a run appends to.
auto templateGuard(da::ExclusionTemplateForWizard* exclusion) {
    auto& sets = exclusion->definition.simpleDefinition.conditions;
    return da::SqlSizeGuard(
        &exclusion->rulesSummary, &exclusion->targets, &sets[0].fileNames, &sets[0].filePaths,
        &sets[0].cmdLines, &sets[0].signers, &sets[0].sha1Hashes, &sets[0].sha256Hashes,
        &sets[0].users, &sets[1].fileNames, &sets[1].filePaths, &sets[1].cmdLines, &sets[1].signers,
        &sets[1].sha1Hashes, &sets[1].sha256Hashes, &sets[1].users);
}

}  // namespace

bool DataAccess::getAlarmsExclusion(da::ExclusionTemplateForWizard* exclusion,
                                    const std::vector<long long>& alarmIds) {
    const auto guard = templateGuard(exclusion);
    return retrySqlCall(
        [&](dbc::Connection* connection) {
            exclusion->state = 0;
            auto& simple = exclusion->definition.simpleDefinition;
            auto& process = simple.conditions[0];
            auto& parent = simple.conditions[1];
            std::set<std::int32_t> groups;
            // An empty list would make "IN ()", which the database refuses; no alarms have no
            // rows, and the template is still normalised.
            if (!alarmIds.empty()) {
                const std::unique_ptr<dbc::PreparedStatement> statement =
                    connection->prepareStatement(
                        formatStatement(statementsHandler, ESqlStatement::GET_ALARMS_EXCLUSION,
                                        joinDecimalIds(alarmIds)));
                const std::unique_ptr<dbc::ResultSet> rows = statement->executeQuery();
                while (!resultSetAtEnd(rows)) {
                    dbc::ResultSet* row = rows.get();
                    process.fileNames.push_back(row->getString(0));
                    process.filePaths.push_back(da::knownPathColumns(row, 1));
                    if (ModuleFileFlags::isElf(static_cast<std::uint32_t>(row->getInt(3)))
                            .value_or(false)) {
                        simple.referToElfFile = true;
                    }
                    process.signers.push_back(row->getString(4));
                    mergeSignatureType(process.signType,
                                       row->isNull(5)
                                           ? std::nullopt
                                           : std::optional<std::int32_t>(row->getInt(5)));
                    process.sha1Hashes.push_back(da::sha1HexColumn(row, 6));
                    process.sha256Hashes.push_back(da::sha256HexColumn(row, 7));
                    addTargetOnce(row, 8, groups, exclusion->targets);
                    process.users.push_back(row->getString(15));
                    if (const std::int32_t familyId = row->getInt(16); familyId > 0) {
                        exclusion->rulesSummary.push_back(ruleColumns(row, familyId, 17));
                    }
                    if (!row->isNull(21)) {
                        parent.fileNames.push_back(row->getString(22));
                        parent.filePaths.push_back(da::knownPathColumns(row, 23));
                        parent.signers.push_back(row->getString(25));
                        parent.sha1Hashes.push_back(da::sha1HexColumn(row, 26));
                        parent.sha256Hashes.push_back(da::sha256HexColumn(row, 27));
                        parent.users.push_back(row->getString(28));
                        parent.cmdLines.push_back(row->getString(29));
                    }
                    process.cmdLines.push_back(row->getString(30));
                }
            }
            normaliseConditions(process);
            normaliseConditions(parent);
            auto& rules = exclusion->rulesSummary;
            std::stable_sort(rules.begin(), rules.end(), [](const auto& a, const auto& b) {
                return a.ruleFamilyId < b.ruleFamilyId;
            });
            rules.erase(std::unique(rules.begin(), rules.end(),
                                    [](const auto& a, const auto& b) {
                                        return a.ruleFamilyId == b.ruleFamilyId;
                                    }),
                        rules.end());
            if (rules.size() == 1) {
                exclusion->definition.name = rules.front().name;
            }
            return true;
        },
        guard.onRetry());
}

bool DataAccess::getScriptsExclusion(da::ExclusionTemplateForWizard* exclusion,
                                     const std::vector<long long>& scriptIds) {
    const auto guard = templateGuard(exclusion);
    return retrySqlCall(
        [&](dbc::Connection* connection) {
            exclusion->state = 0;
            auto& conditions = exclusion->definition.simpleDefinition.conditions[0];
            std::set<std::int32_t> groups;
            // As for alarms: no scripts make no "IN ()".
            if (!scriptIds.empty()) {
                const std::unique_ptr<dbc::PreparedStatement> statement =
                    connection->prepareStatement(
                        formatStatement(statementsHandler, ESqlStatement::GET_SCRIPTS_EXCLUSION,
                                        joinDecimalIds(scriptIds)));
                const std::unique_ptr<dbc::ResultSet> rows = statement->executeQuery();
                while (!resultSetAtEnd(rows)) {
                    addTargetOnce(rows.get(), 0, groups, exclusion->targets);
                    conditions.users.push_back(rows->getString(7));
                    conditions.cmdLines.push_back(rows->getString(8));
                }
            }
            normaliseConditionList(conditions.cmdLines);
            normaliseConditionList(conditions.users);
            const std::unique_ptr<dbc::PreparedStatement> rulesStatement =
                connection->prepareStatement(
                    formatStatement(statementsHandler, ESqlStatement::GET_SCRIPT_RULE, 2));
            rulesStatement->setInt(0, static_cast<std::int32_t>(language));
            const std::unique_ptr<dbc::ResultSet> rules = rulesStatement->executeQuery();
            while (!resultSetAtEnd(rules)) {
                exclusion->rulesSummary.push_back(ruleColumns(rules.get(), rules->getInt(0), 1));
            }
            return true;
        },
        guard.onRetry());
}
