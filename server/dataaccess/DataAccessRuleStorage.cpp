// Storing a rule from its parsed document, keyed by the rule's GUID: an unknown GUID starts a
// rule family; the same document again makes its newest revision current; another document
// replaces that revision with a new one of the family, which keeps the old revision's tags,
// marker, users' actions (unless the rule acts on no process) and, ANDed with the caller's
// switch, its enabled state.
//
// Everything runs on the audited wrapper's connection, in its one transaction: the rule rows,
// its targets, tags, references, MITRE techniques, extended definition and flags. A failure in
// any of them rolls all of them back (and a lock or deadlock retries the whole), so that no
// half-stored revision is left, and no write waits on a lock its own caller's transaction
// holds.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/lexical_cast.hpp>
#include <boost/uuid/uuid.hpp>

#include "ETWMonitorCommon/Utility/ErrorInfo.h"
#include "ETWMonitorCommon/Utility/SQLException.h"
#include "localisation/LocalizedString.h"
#include "rules/engine/RuleLanguage.h"
#include "rules/engine/RuleMetadata.h"
#include "server/ISqlStatementsHandler.h"
#include "server/access/AuditContext.h"
#include "server/dataaccess/DataAccess.h"
#include "server/dataaccess/RevisionCounters.h"
#include "server/dataaccess/RuleFamilies.h"
#include "server/dataaccess/RuleTags.h"
#include "server/records/RecordConventions.h"
#include "server/sql/ActionHistory.h"
#include "server/sql/Connection.h"
#include "server/sql/ESqlStatement.h"
#include "server/sql/SqlStatement.h"
#include "server/sql/StatementFunctions.h"
#include "server/sql/TemporaryTable.h"

namespace {

constexpr std::uint32_t kStoredRuleObject = static_cast<std::uint32_t>(DatabaseObjectType::Rule);
// The message whose text is its one argument.
constexpr std::int32_t kPlainTextMessage = 300;

ah::ActionHistoryRecord storedRuleRecord(int ruleId, std::int64_t secondaryId,
                                         ah::ActionHistoryOperation operation,
                                         const audit_log::IAuditContext* context) {
    return ah::ActionHistoryRecord(ruleId, secondaryId, kStoredRuleObject, operation, 0,
                                   context->getUserUuid(), std::nullopt);
}

void setPlainTextError(utils::ErrorInfo* errors, const std::string& text) {
    if (errors == nullptr) {
        return;
    }
    errors->message = LocalizedString{};
    addLocalizedMessage(errors->message, kPlainTextMessage, text);
}

// What one revision row is written with beyond the document.
struct RevisionValues {
    bool enabled = false;
    bool enableFlag = false;
    da::RuleFlags flags = 0;
    boost::uuids::uuid marker{};
    std::optional<int> machineId;
    std::optional<rules::RuleActionTypes> usersActions;
    std::optional<std::uint32_t> diagnosticTaskId;
    std::optional<int> familyId;
};

// What storeRuleFromMetadata tells the body beyond its result.
struct StoredRuleState {
    // The revision found by the GUID; 0 for a new family.
    int oldId = 0;
    bool usersActionsDropped = false;
};

class RuleFromMetadataStore {
public:
    RuleFromMetadataStore(DataAccess* access, dbc::Connection* connection,
                          const rules::RuleMetadata& metadata, std::string_view xml)
        : access_(access), connection_(connection), metadata_(metadata), xml_(xml) {}

    // One INSERT_RULE_WITH_GUID; the new id, or -1 when none resulted.
    int insertRuleRevision(const RevisionValues& values) {
        const auto insert = connection_->prepareSharedStatement(
            access_->statements()->getStatement(ESqlStatement::INSERT_RULE_WITH_GUID));
        insert->setBoolean(0, values.enabled);
        setStringParameter(insert.get(), 1, metadata_.name, da::kRuleNameLength);
        setStringParameter(insert.get(), 2, metadata_.message, da::kRuleMessageLength);
        insert->setInt(3, metadata_.severity);
        setStringParameter(insert.get(), 4, metadata_.category, da::kRuleCategoryLength);
        insert->setString(5, xml_);
        insert->setInt(6, values.enableFlag ? 1 : 0);
        setUuidParameter(insert, 7, metadata_.guid, false);
        if (values.familyId) {
            insert->setInt(8, *values.familyId);
        } else {
            insert->setNull(8);
        }
        insert->setInt(9, metadata_.targetOs);
        setUuidParameter(insert, 10, values.marker, false);
        insert->setUInt(11, metadata_.actions);
        insert->setUInt(12, values.flags);
        if (values.usersActions) {
            insert->setInt64(13, static_cast<std::int32_t>(*values.usersActions));
        } else {
            insert->setNull(13);
        }
        insert->setInt(14, da::nextRulesRevision(access_));
        if (values.diagnosticTaskId) {
            insert->setUInt(15, *values.diagnosticTaskId);
        } else {
            insert->setNull(15);
        }
        // A computer that is not stored (or none named) leaves the rule without one.
        if (values.machineId) {
            insert->setInt(16, *values.machineId);
        } else {
            insert->setNull(16);
        }
        int newId = 0;
        if (insert->executeUpdate() != 1 || !connection_->getLastInsertId(&newId)) {
            return -1;
        }
        if (values.familyId) {
            return newId;
        }
        const auto family = connection_->prepareSharedStatement(
            access_->statements()->getStatement(ESqlStatement::UPDATE_RULE_FAMILY_ID));
        family->setInt(0, newId);
        return family->executeUpdate() == 1 ? newId : -1;
    }

    void writeRuleFlags(int ruleId, da::RuleFlags flags) {
        const auto statement = connection_->prepareSharedStatement(
            access_->statements()->getStatement(ESqlStatement::UPDATE_RULE_FLAGS));
        statement->setUInt(0, flags);
        statement->setInt(1, da::nextRulesRevision(access_));
        statement->setInt(2, ruleId);
        statement->executeUpdate();
    }

    std::optional<int> machineId() {
        int id = 0;
        if (access_->readMachineIdByUuid(connection_, metadata_.machineUuid, &id)) {
            return id;
        }
        return std::nullopt;
    }

    // The parts of a new revision that live in tables of their own.
    void storeRevisionParts(int ruleId) {
        access_->linkMitreIdsOn(connection_, ruleId, metadata_.mitreIds);
        access_->storeRuleReferencedRuleOn(connection_, ruleId, metadata_.ruleRefs);
        access_->storeExtendedIncidentRuleDefinitionOn(connection_, ruleId,
                                                       metadata_.extendedIncidentDefinition);
    }

private:
    DataAccess* access_;
    dbc::Connection* connection_;
    const rules::RuleMetadata& metadata_;
    std::string_view xml_;
};

}  // namespace

bool DataAccess::updateRuleByGuid(const rules::RuleMetadata& metadata, std::string_view xml,
                                  bool enable, const std::vector<int>& targetIds,
                                  da::RuleFlags flags, bool replaceTargets, int* ruleId,
                                  int* ruleFamilyId, utils::ErrorInfo* errors,
                                  audit_log::IAuditContext* context,
                                  std::optional<std::uint32_t> diagnosticTaskId) {
    // Set while the rule rows are written: an error then is the caller's "could not store"
    // (message 300 and false) once the wrapper has rolled the attempt back.
    bool storingRuleRows = false;

    const auto storeRuleFromMetadata = [&](dbc::Connection* connection, StoredRuleState* state) {
        RuleFromMetadataStore store(this, connection, metadata, xml);
        const auto newest = connection->prepareSharedStatement(
            statementsHandler->getStatement(ESqlStatement::GET_NEWEST_RULE_WITH_GUID));
        setUuidParameter(newest, 0, metadata.guid, true);
        const std::unique_ptr<dbc::ResultSet> row = newest->executeQuery();

        RevisionValues values;
        values.enableFlag = enable;
        values.flags = flags;
        values.diagnosticTaskId = diagnosticTaskId;
        if (resultSetAtEnd(row)) {
            values.enabled = enable;
            values.marker = metadata.markerUuid;
            values.machineId = store.machineId();
            const int newId = store.insertRuleRevision(values);
            *ruleId = newId;
            if (newId == -1) {
                setPlainTextError(errors, "Cannot get new ruleid");
                return false;
            }
            *ruleFamilyId = newId;
            store.storeRevisionParts(newId);
            return true;
        }

        const int storedId = row->getInt(0);
        const int familyId = row->getInt(1);
        const bool storedEnabled = row->getBoolean(2);
        const boost::uuids::uuid marker = getUuidColumn(row, 3);
        const int status = row->getInt(4);
        std::optional<rules::RuleActionTypes> usersActions;
        if (!row->isNull(5)) {
            usersActions = static_cast<rules::RuleActionTypes>(row->getInt64(5));
        }
        const std::string storedXml = row->getString(6);
        const auto storedFlags = static_cast<da::RuleFlags>(row->getInt64(7));
        state->oldId = storedId;
        *ruleId = storedId;
        *ruleFamilyId = familyId;

        if (storedXml == xml) {
            if (status != 0) {
                const auto current = connection->prepareSharedStatement(
                    statementsHandler->getStatement(ESqlStatement::UPDATE_RULE_STATUS));
                current->setInt(0, 0);
                current->setInt(1, da::nextRulesRevision(this));
                current->setInt(2, storedId);
                if (current->executeUpdate() != 1) {
                    return false;
                }
            }
            if (storedFlags != flags) {
                store.writeRuleFlags(storedId, flags);
            }
            return true;
        }

        const auto deactivate = connection->prepareSharedStatement(
            statementsHandler->getStatement(ESqlStatement::DEACTIVATE_OLD_RULE));
        deactivate->setInt(0, da::nextRulesRevision(this));
        deactivate->setInt(1, storedId);
        deactivate->executeUpdate();
        if (usersActions && metadata.maliciousTarget == rules::kMaliciousTargetNone) {
            usersActions.reset();
            state->usersActionsDropped = true;
        }
        values.enabled = enable && storedEnabled;
        values.marker = marker;
        values.machineId = store.machineId();
        values.usersActions = usersActions;
        values.familyId = familyId;
        const int newId = store.insertRuleRevision(values);
        *ruleId = newId;
        if (newId == -1) {
            setPlainTextError(errors, "Cannot get new ruleid");
            return false;
        }
        da::copyRuleTags(this, connection, storedId, newId);
        store.storeRevisionParts(newId);
        return true;
    };

    const auto body = [&](dbc::Connection* connection,
                          std::vector<ah::ActionHistoryRecord>* records) {
        StoredRuleState state;
        storingRuleRows = true;
        const bool stored = storeRuleFromMetadata(connection, &state);
        storingRuleRows = false;
        if (state.oldId == 0) {
            records->push_back(
                storedRuleRecord(*ruleId, -1, ah::ActionHistoryOperation::Created, context));
        } else if (state.oldId != *ruleId) {
            records->push_back(storedRuleRecord(*ruleId, state.oldId,
                                                ah::ActionHistoryOperation::Changed, context));
        }
        if (state.usersActionsDropped) {
            records->push_back(storedRuleRecord(
                *ruleId, -1, ah::ActionHistoryOperation::UsersActionsChanged, context));
        }
        if (!stored) {
            return false;
        }
        if (state.oldId != 0 && !replaceTargets) {
            return true;
        }
        replaceTargetRows(DatabaseObjectType::Rule, *ruleFamilyId, targetIds, connection);
        if (state.oldId != 0) {
            records->push_back(
                storedRuleRecord(*ruleId, -1, ah::ActionHistoryOperation::TargetsChanged, context));
        }
        return true;
    };

    try {
        return retrySqlCallWithAudit(body, context);
    } catch (const dbc::SQLException& error) {
        reportSqlException(log(), error);
        if (!storingRuleRows) {
            throw;
        }
        setPlainTextError(errors, describeSqlException(error, true));
        return false;
    } catch (const boost::bad_lexical_cast& error) {
        if (!storingRuleRows) {
            throw;
        }
        setPlainTextError(errors, error.what());
        return false;
    }
}
