// The data-access operations that create incidents, edit their names and descriptions, resolve
// their type names, mark a user's current incident and count incidents per author. Creation and
// edits are audited on the incident (object type 13) unless the incident audit is suppressed.

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "ETWMonitorCommon/Utility/Uuid.h"
#include "ETWMonitorCommon/Utility/VirtualUsersManager.h"
#include "server/ISqlStatementsHandler.h"
#include "server/access/AuditContext.h"
#include "server/dataaccess/DataAccess.h"
#include "server/dataaccess/SqlSizeGuard.h"
#include "server/records/IncidentRecords.h"
#include "server/sql/ActionHistory.h"
#include "server/sql/Connection.h"
#include "server/sql/ESqlStatement.h"
#include "server/sql/StatementFunctions.h"

namespace {

// Each operation here hands a lambda to a retry helper, which supplies the connection; the lambda
// picks its SQL by an ESqlStatement key, fills in the values and reports success as a bool.
// Creation and edits go through the helper that also takes a list of audit records, and their
// lambdas add a record for success and failure alike. A lambda may run more than once, so the type
// lookup and the author count prepare the result they fill outside the lambda for a repeat. The
// author count folds the members of a virtual user into one entry before it cuts the list to the
// limit.
constexpr auto kIncidentCreated = static_cast<ah::ActionHistoryOperation>(1);
constexpr auto kIncidentEdited = static_cast<ah::ActionHistoryOperation>(2);

// The outcome goes into the record as 0 or kActionHistoryFailed, so a failed attempt can be
// recorded as well as a successful one. The context is dereferenced without a test: it must not be
// null whenever a record is made, that is, whenever the incident audit is not suppressed.
ah::ActionHistoryRecord incidentAuditRecord(std::int64_t incidentId,
                                            ah::ActionHistoryOperation operation, bool done,
                                            const audit_log::IAuditContext* context) {
    return ah::ActionHistoryRecord(
        incidentId, static_cast<std::uint32_t>(DatabaseObjectType::Incident), operation,
        done ? 0 : ah::kActionHistoryFailed, context->getUserUuid(), std::nullopt);
}

// Byte-wise lower case of the ASCII letters only: the bytes of a multi-byte UTF-8 character
// are all above 127, where the C library's tolower of a plain char is undefined, and they must
// pass unchanged so that the name stays valid UTF-8.
std::string lowerCaseTypeName(std::string name) {
    // Works in place on the by-value copy, so the caller's string keeps its case. In "Été" the two
    // bytes 0xC3 0x89 of the first letter stay as they are and only ASCII letters change:
    // "Phishing" becomes "phishing", its first byte going from 0x50 to 0x70.
    std::transform(name.begin(), name.end(), name.begin(), [](char c) {
        // Where char is signed, the byte 0xC3 reads as -61 and would pass a test for being below
        // 0x80. As an unsigned char it is 195 and fails the test, as it must.
        const auto byte = static_cast<unsigned char>(c);
        return byte < 0x80 ? static_cast<char>(std::tolower(byte)) : c;
    });
    return name;
}

// Binds SQL NULL for an absent value, so that "no value" stays distinct from a stored 0.
void setIntOrNull(dbc::PreparedStatement* statement, int index, const boost::optional<int>& value) {
    if (value) {
        // g++ 12 at -O2 takes the value for maybe uninitialised, under the test that it is set:
        // a false positive of its flow analysis.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
        statement->setInt(index, *value);
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
    } else {
        statement->setNull(index);
    }
}

}  // namespace

// Overwrites name, description and flag together, so a caller that changes one of them must pass
// the present values of the others.
bool DataAccess::updateIncident(const std::string& name, const std::string& description, bool flag,
                                int incidentId, audit_log::IAuditContext* auditContext) {
    return retrySqlCallWithAudit(
        [&](dbc::Connection* connection, std::vector<ah::ActionHistoryRecord>* records) {
            const std::unique_ptr<dbc::PreparedStatement> statement = connection->prepareStatement(
                statementsHandler->getStatement(ESqlStatement::UPDATE_INCIDENT));
            statement->setString(0, name);
            statement->setString(1, description);
            statement->setBoolean(2, flag);
            statement->setInt(3, incidentId);
            // Success means that the statement reported exactly one row. A count of 0, as for an
            // id that matches no incident, gives false and marks the audit record as failed.
            const bool done = statement->executeUpdate() == 1;
            if (!incidentAuditSuppressed) {
                records->push_back(
                    incidentAuditRecord(incidentId, kIncidentEdited, done, auditContext));
            }
            return done;
        },
        auditContext);
}

// Resolves the type name to an id first, because the incident row refers to its type by id, then
// inserts the row and reads back its new id. The type lookup, both inserts and both reads of a new
// id use the one connection that the lambda is given.
bool DataAccess::insertNewIncident(const std::string& name, const std::string& description,
                                   const rules::RecommendedActionsLocalized& recommendedActions,
                                   incidents::IncidentSeverity severity, const da::UserUuid& author,
                                   const da::UserUuid& assignee, bool investigatedByNorv,
                                   const boost::optional<std::string>& incidentType,
                                   boost::optional<da::SystemTimePoint> creationTime,
                                   int* incidentId, audit_log::IAuditContext* auditContext,
                                   int accessGroup, da::UuidGenerator uuidGenerator,
                                   boost::uuids::uuid* newUuid) {
    return retrySqlCallWithAudit(
        [&](dbc::Connection* connection, std::vector<ah::ActionHistoryRecord>* records) {
            // Declared inside the lambda, so each run resolves the type afresh. It stays unset
            // when the caller names no type, and the column is then bound as NULL.
            boost::optional<int> typeId;
            if (incidentType) {
                // Lookup and insert both use the lower-case form, so "Malware" and "MALWARE"
                // resolve to the same type. A name that is set but empty still takes this path;
                // only an absent one skips it.
                const std::string typeName = lowerCaseTypeName(*incidentType);
                const std::unique_ptr<dbc::PreparedStatement> find = connection->prepareStatement(
                    statementsHandler->getStatement(ESqlStatement::GET_INCIDENT_TYPE_ID));
                find->setString(0, typeName);
                const std::unique_ptr<dbc::ResultSet> rows = find->executeQuery();
                // The test also steps to the first row, which is why the other branch can read
                // column 0 at once.
                if (resultSetAtEnd(rows)) {
                    const std::unique_ptr<dbc::PreparedStatement> insert =
                        connection->prepareStatement(
                            statementsHandler->getStatement(ESqlStatement::INSERT_INCIDENT_TYPE));
                    insert->setString(0, typeName);
                    insert->executeUpdate();
                    // The new id must be read on the connection that ran the insert, and before
                    // the incident itself is inserted there, since that insert produces an id of
                    // its own.
                    int newTypeId = 0;
                    connection->getLastInsertId(&newTypeId);
                    typeId = newTypeId;
                } else {
                    typeId = rows->getInt(0);
                }
            }

            const std::unique_ptr<dbc::PreparedStatement> statement = connection->prepareStatement(
                statementsHandler->getStatement(ESqlStatement::INSERT_NEW_INCIDENT));
            statement->setString(0, name);
            statement->setString(1, description);
            statement->setString(2, recommendedActions.text);
            // A nil uuid means that the recommended actions have none, and it is stored as NULL
            // rather than as sixteen zero bytes.
            if (recommendedActions.uuid.is_nil()) {
                statement->setNullBinary(3);
            } else {
                setUuidParameter(statement, 3, recommendedActions.uuid, false);
            }
            statement->setInt(4, static_cast<std::int32_t>(severity));
            setUuidParameter(statement, 5, author.value(), true);
            setUuidParameter(statement, 6, assignee.value(), true);
            statement->setBoolean(7, investigatedByNorv);
            statement->setInt(8, accessGroup);
            setIntOrNull(statement.get(), 9, typeId);
            // A given time is first converted to the resolution of utils::Duration; without one
            // the column is bound as NULL.
            if (creationTime) {
                setTimePointParameter(statement.get(), 10,
                                      std::chrono::time_point_cast<utils::Duration>(*creationTime),
                                      false);
            } else {
                statement->setNull(10);
            }
            statement->executeUpdate();
            // This result, and not the row count of the insert, decides whether the creation
            // succeeded. The id goes straight to the caller's variable, and the audit record below
            // reads it from there, so the order of the two matters.
            const bool ok = connection->getLastInsertId(incidentId);
            if (!incidentAuditSuppressed) {
                records->push_back(
                    incidentAuditRecord(*incidentId, kIncidentCreated, ok, auditContext));
            }
            // The generator runs only once the incident has its id. If creation fails, no
            // generator is given or the caller passes no target, the caller's uuid stays
            // untouched. The generated value is only handed back; it is not bound to the insert
            // above.
            if (ok && uuidGenerator && newUuid != nullptr) {
                *newUuid = uuidGenerator();
            }
            return ok;
        },
        auditContext);
}

// An empty result stands for both an unknown incident and a failed call, as the bool of the retry
// helper is dropped.
boost::optional<std::string> DataAccess::getIncidentType(int incidentId) {
    boost::optional<std::string> type;
    retrySqlCall([&](dbc::Connection* connection) {
        // The variable outlives a single run of the lambda, so a value left by an earlier run is
        // removed first.
        type.reset();
        const std::unique_ptr<dbc::PreparedStatement> statement = connection->prepareStatement(
            statementsHandler->getStatement(ESqlStatement::GET_INCIDENT_TYPE));
        statement->setInt(0, incidentId);
        const std::unique_ptr<dbc::ResultSet> rows = statement->executeQuery();
        if (resultSetAtEnd(rows)) {
            return false;
        }
        type = rows->getString(0);
        return true;
    });
    return type;
}

bool DataAccess::markCurrentIncident(const da::UserUuid& user, int incidentId) {
    return retrySqlCall([&](dbc::Connection* connection) {
        const std::unique_ptr<dbc::PreparedStatement> statement = connection->prepareStatement(
            statementsHandler->getStatement(ESqlStatement::MARK_CURRENT_INCIDENT));
        setUuidParameter(statement, 0, user.value(), true);
        statement->setInt(1, incidentId);
        // The statement takes the incident id in two places, and both must be given the same
        // value.
        statement->setInt(2, incidentId);
        statement->executeUpdate();
        // The row count is not looked at: true says that the statement ran, not that a row
        // changed.
        return true;
    });
}

bool DataAccess::getTopIncidentCountByAuthor(const std::vector<int>& ids, unsigned long limit,
                                             std::vector<da::IncidentCountByAuthor>* result,
                                             const VirtualUsersManager& virtualUsers) {
    // Taken at the call, so that the caller may change its manager meanwhile.
    const VirtualUsersManager folded = virtualUsers;
    // Rows are appended to the caller's vector, so a repeated run would add them a second time;
    // the guard's onRetry callback is passed to the retry helper for that case.
    const da::SqlSizeGuard guard(result);
    return retrySqlCall(
        [&](dbc::Connection* connection) {
            // Both start anew in each run, so counts from an abandoned run are not added in again.
            const da::WebConsoleUserEx* virtualUser = nullptr;
            std::int32_t virtualCount = 0;
            // "IN ()" is no SQL: no ids count no incident, and the cut below still holds.
            if (!ids.empty()) {
                const std::unique_ptr<dbc::PreparedStatement> statement =
                    connection->prepareStatement(formatStatement(
                        statementsHandler, ESqlStatement::GET_TOP_INCIDENT_COUNT_BY_AUTHOR,
                        fmt::format("{}", fmt::join(ids, ","))));
                const std::unique_ptr<dbc::ResultSet> rows = statement->executeQuery();
                while (!resultSetAtEnd(rows)) {
                    da::IncidentCountByAuthor entry;
                    entry.count = static_cast<std::int32_t>(rows->getInt64(0));
                    entry.name = rows->getString(1);
                    entry.uuid = getUuidColumn(rows, 2);
                    // Authors that belong to a virtual user get no entry of their own; their
                    // counts add up under the virtual user. With counts of 5 and 3 for two members
                    // and 6 for another author, the result is 8 for the virtual user, then 6.
                    if (const da::WebConsoleUserEx* member = folded.findVirtualUser(entry.uuid)) {
                        virtualUser = member;
                        virtualCount += entry.count;
                    } else {
                        result->push_back(std::move(entry));
                    }
                }
            }
            // The folded entry is appended last, so the list must be sorted again by falling
            // count. Without such an entry the order of the rows is kept as the statement gave it.
            // std::sort is not stable, so authors with equal counts may change places.
            if (virtualUser != nullptr) {
                result->push_back({virtualUser->name, virtualCount, virtualUser->uuid});
                std::sort(result->begin(), result->end(),
                          [](const da::IncidentCountByAuthor& a,
                             const da::IncidentCountByAuthor& b) { return a.count > b.count; });
            }
            // The cut comes after folding and sorting; done earlier, it could drop an author whom
            // the folded entry should push down or keep one it should push out. Sort and cut act
            // on the whole vector, so entries that were in it before the call take part too.
            if (result->size() > limit) {
                result->resize(limit);
            }
            return true;
        },
        guard.onRetry());
}
