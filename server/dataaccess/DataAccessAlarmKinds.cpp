// Alarm kinds muted until a date and counted since a time, and the details of single alarms
// that descriptions and responses read: the target of their rule's malicious action, whether
// an alarm is the primary one, and the command line of its process's parent.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "ETWMonitorCommon/Utility/TimeUtils.h"
#include "rules/engine/RuleLanguage.h"
#include "server/ISqlStatementsHandler.h"
#include "server/dataaccess/DataAccess.h"
#include "server/sql/Connection.h"
#include "server/sql/ESqlStatement.h"
#include "server/sql/SqlRetry.h"
#include "server/sql/SqlStatement.h"
#include "server/sql/StatementFunctions.h"

namespace {

// Indexes 0 to 3, shared by the muting and the count statements.
void bindAlarmKind(dbc::PreparedStatement* statement, const da::AlarmKindInfo& kind) {
    // The indexes are zero-based and follow the placeholders of the statements, so callers
    // continue at index 4. Moving one here shifts the meaning of a parameter in the muting lookup,
    // the muting insert and both count statements. The group id is left out because its index
    // differs between them.
    statement->setInt(0, kind.firstNumber);
    statement->setInt(1, kind.secondNumber);
    statement->setInt64(2, kind.largeNumber);
    statement->setWString(3, kind.text);
}

}  // namespace

// False means that no muting row matches this kind and group; `until` is then left as it was.
bool DataAccess::getAlarmsMutingDate(const da::AlarmKindInfo& kind, da::SystemTimePoint* until) {
    return retrySqlCall([&](dbc::Connection* connection) {
        const auto statement = connection->prepareSharedStatement(
            statementsHandler->getStatement(ESqlStatement::GET_ALARMS_MUTING_DATE));
        bindAlarmKind(statement.get(), kind);
        statement->setInt(4, kind.groupId);
        const std::unique_ptr<dbc::ResultSet> rows = statement->executeQuery();
        if (resultSetAtEnd(rows)) {
            return false;
        }
        // A stored date that does not convert leaves `until` unchanged although the result is
        // still true, so the caller should give it a meaningful value beforehand.
        if (const auto stored = utils::fromTm(rows->getDateTime(0), false)) {
            *until = *stored;
        }
        return true;
    });
}

// True means that a row was really added. The bindings match those of the lookup, with the date
// added at index 5.
bool DataAccess::insertAlarmsMutingDate(const da::AlarmKindInfo& kind,
                                        const da::SystemTimePoint& until) {
    return retrySqlCall([&](dbc::Connection* connection) {
        const auto statement = connection->prepareSharedStatement(
            statementsHandler->getStatement(ESqlStatement::INSERT_ALARMS_MUTING_DATE));
        bindAlarmKind(statement.get(), kind);
        statement->setInt(4, kind.groupId);
        setTimePointParameter(statement.get(), 5, until, false);
        // Starts at zero because a duplicate entry ends the update before the assignment. The
        // error is swallowed, the value stays zero and the method returns false, leaving the call
        // without an exception for an existing entry.
        long long inserted = 0;
        callIgnoringDuplicateEntry([&] { inserted = statement->executeUpdate(); });
        return inserted != 0;
    });
}

// The cut-off is the caller's `now`, not the database clock. False means that nothing was deleted,
// which is an ordinary outcome.
bool DataAccess::deleteAlarmsMutingWithPastDate(int number, const da::SystemTimePoint& now) {
    return retrySqlCall([&](dbc::Connection* connection) {
        const auto statement = connection->prepareSharedStatement(
            statementsHandler->getStatement(ESqlStatement::DELETE_ALARMS_MUTING_WITH_PAST_DATE));
        statement->setInt(0, number);
        setTimePointParameter(statement.get(), 1, now, false);
        return statement->executeUpdate() != 0;
    });
}

bool DataAccess::getAlarmsCountForGivenPeriodAndKind(const da::AlarmKindInfo& kind,
                                                     bool onGroupLevel,
                                                     const da::SystemTimePoint& since,
                                                     unsigned long long* count) {
    return retrySqlCall([&](dbc::Connection* connection) {
        // The two levels use different statements with the same first six parameters; the
        // group-level one has a seventh.
        const auto statement = connection->prepareSharedStatement(statementsHandler->getStatement(
            onGroupLevel
                ? ESqlStatement::GET_ALARMS_COUNT_FOR_GIVEN_PERIOD_AND_KIND_ON_GROUP_LEVEL
                : ESqlStatement::GET_ALARMS_COUNT_FOR_GIVEN_PERIOD_AND_KIND_ON_GLOBAL_LEVEL));
        bindAlarmKind(statement.get(), kind);
        // The text is bound a second time, after index 3, because the statement has two
        // placeholders for it.
        statement->setWString(4, kind.text);
        setTimePointParameter(statement.get(), 5, since, false);
        // The global statement has no placeholder at index 6, so binding the group there would
        // address a parameter that does not exist.
        if (onGroupLevel) {
            statement->setInt(6, kind.groupId);
        }
        const std::unique_ptr<dbc::ResultSet> rows = statement->executeQuery();
        if (resultSetAtEnd(rows)) {
            return false;
        }
        *count = static_cast<unsigned long long>(rows->getInt64(0));
        return true;
    });
}

// Adds entries keyed by alarm id. An alarm without a row or with an unrecognised target name gets
// no entry, so callers must expect missing ids even when the result is true.
bool DataAccess::getAlarmsMaliciousTarget(const std::vector<int>& alarmIds,
                                          da::AlarmMaliciousTargets* targets) {
    // Nothing to look up is a success, and returning here avoids formatting an empty id list into
    // the statement.
    if (alarmIds.empty()) {
        return true;
    }
    return retrySqlCall([&](dbc::Connection* connection) {
        const auto statement = connection->prepareSharedStatement(
            formatStatement(statementsHandler, ESqlStatement::GET_ALARMS_MALICIOUS_TARGET,
                            joinDecimalIds(alarmIds)));
        const std::unique_ptr<dbc::ResultSet> rows = statement->executeQuery();
        targets->reserve(targets->size() + alarmIds.size());
        while (!resultSetAtEnd(rows)) {
            // The name lookup yields a plain integer so that it can also signal an invalid name;
            // the cast to the enum is made after that value has been ruled out.
            const std::int32_t target = rules::maliciousTargetFromName(rows->getWString(1));
            if (target == rules::kMaliciousTargetInvalid) {
                continue;
            }
            targets->emplace(rows->getInt(0), static_cast<rules::EMaliciousTarget>(target));
        }
        return true;
    });
}

// The return value tells whether the alarm was found, and the answer itself is in `primary`, which
// stays untouched for an unknown id. Check the result before reading it.
bool DataAccess::isAlarmPrimary(int alarmId, bool* primary) {
    return retrySqlCall([&](dbc::Connection* connection) {
        const auto statement = connection->prepareSharedStatement(
            statementsHandler->getStatement(ESqlStatement::IS_ALARM_PRIMARY));
        statement->setInt(0, alarmId);
        const std::unique_ptr<dbc::ResultSet> rows = statement->executeQuery();
        if (resultSetAtEnd(rows)) {
            return false;
        }
        *primary = rows->getBoolean(0);
        return true;
    });
}

// False means no row for the alarm. An empty command line in an existing row still returns true,
// so the two cases remain distinct.
bool DataAccess::getAlarmParentProcessCommandLine(int alarmId, std::string* commandLine) {
    return retrySqlCall([&](dbc::Connection* connection) {
        const auto statement = connection->prepareSharedStatement(
            statementsHandler->getStatement(ESqlStatement::GET_ALARM_PARENT_PROCESS_CMDLINE));
        statement->setInt(0, alarmId);
        const std::unique_ptr<dbc::ResultSet> rows = statement->executeQuery();
        if (resultSetAtEnd(rows)) {
            return false;
        }
        *commandLine = rows->getString(0);
        return true;
    });
}
