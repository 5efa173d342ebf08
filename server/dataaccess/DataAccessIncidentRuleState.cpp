// The working state that the evaluator of extended incident rules keeps in the database between
// its runs: stored rule matches, per-key hit counters, alarms stored against a rule key, the
// highest processed match per rule, threshold evaluation states, and their cleanups. A rule key
// is (rule id, 20-byte aggregate hash, scope), bound in that order unless said.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "ETWMonitorCommon/Utility/StaticBufferHash.h"
#include "ETWMonitorCommon/Utility/TimeUtils.h"
#include "server/ISqlStatementsHandler.h"
#include "server/dataaccess/DataAccess.h"
#include "server/dataaccess/SqlSizeGuard.h"
#include "server/records/IncidentRuleStateRecords.h"
#include "server/sql/Connection.h"
#include "server/sql/ESqlStatement.h"
#include "server/sql/StatementFunctions.h"

namespace {

// The kind of stored rule matches: sequence steps, and threshold hits (also the kind whose
// evaluation states the cleanups remove).
constexpr int kHvrSequenceMatches = 1;
constexpr int kHvrThresholdMatches = 2;

// Binds the hash as raw bytes, not as hex text, which is the form that readRuleStateHash expects
// back from a column.
void bindRuleStateHash(dbc::PreparedStatement* statement, int index, const Sha1Hash& hash) {
    statement->setBytes(index, hash.buffer().data(), hash.buffer().size());
}

// For statements whose first three parameters are exactly this key. Rule id and scope are both
// plain ints, so swapping them in a call compiles and quietly addresses another key. Statements
// that put something before the key, or take the rule id as 64 bits, bind the parts themselves.
void bindRuleStateKey(dbc::PreparedStatement* statement, int ruleId, const Sha1Hash& hash,
                      int scope) {
    statement->setInt(0, ruleId);
    bindRuleStateHash(statement, 1, hash);
    statement->setInt(2, scope);
}

// A hash column of any other size than 20 bytes leaves the hash all zero.
Sha1Hash readRuleStateHash(dbc::ResultSet* rows, int column) {
    // getSha1Column gives no value for a column that can't be a SHA-1, so a malformed hash does
    // not stop the read of the remaining rows.
    if (const boost::optional<Sha1Bytes> bytes = getSha1Column(rows, column)) {
        return Sha1Hash(StaticBufferHash<20>(*bytes));
    }
    return {};
}

// A date-time column as a time point; the epoch when it has no time point.
hvr::RuleStateTimePoint readRuleStateTime(dbc::ResultSet* rows, int column) {
    return utils::fromTm(rows->getDateTime(column), false).value_or(hvr::RuleStateTimePoint{});
}

// The column holds whole seconds, and the conversion to microseconds is implicit and exact: 90 in
// the column becomes 90,000,000 microseconds.
std::chrono::microseconds readRuleStateSeconds(dbc::ResultSet* rows, int column) {
    return std::chrono::seconds(rows->getInt64(column));
}

// The system clock may count in finer units than the database times, nanoseconds for example, so
// the cast cuts the rest off: 1.2345678 seconds after the epoch becomes 1,234,567 microseconds.
// Both kinds of cleanup take their cutoff through here and so round alike.
utils::TimePoint ruleStateCutoff(std::chrono::system_clock::time_point before) {
    return std::chrono::time_point_cast<std::chrono::microseconds>(before);
}

}  // namespace

// Turns the flat list of stored sequence matches into a map from rule key to the set of its step
// events. Rows with equal keys end up in one entry, whatever their order. The map is not cleared
// first, so entries that the caller already has are kept and added to.
bool DataAccess::getSequenceSteps(da::SequenceSteps* steps) {
    return retrySqlCall([&](dbc::Connection* connection) {
        const std::shared_ptr<dbc::PreparedStatement> statement =
            connection->prepareSharedStatement(
                statementsHandler->getStatement(ESqlStatement::GET_HVR_MATCHES));
        // The statement serves more than one kind of stored match, and this parameter limits it to
        // sequence steps. Without the right kind, threshold hits would be read as steps.
        statement->setInt(0, kHvrSequenceMatches);
        const std::unique_ptr<dbc::ResultSet> rows = statement->executeQuery();
        while (!resultSetAtEnd(rows)) {
            hvr::sequence::SequenceStepKey key;
            // The columns are read by position and not in the statement's order: 1, 4, 5, 7, 8 and
            // 9 describe the rule key, while 0, 2, 3 and 6 describe the single event. A change to
            // the select list has to be followed here number by number.
            key.aggregateHash = readRuleStateHash(rows.get(), 4);
            key.ruleId = rows->getInt(1);
            key.sequenceStepCount = rows->getInt(5);
            key.count = rows->getInt(7);
            key.timeWindow = readRuleStateSeconds(rows.get(), 8);
            key.scope = rows->getInt(9);
            da::StoredStepEvent event;
            event.triggerTime = readRuleStateTime(rows.get(), 3);
            event.currentStep = rows->getUInt(6);
            event.alarmId = rows->getInt(2);
            // The id of the stored row itself, read as 64 bits. It is what clearHvrMatch takes to
            // address a single match, so it must stay with the event.
            event.matchId = rows->getInt64(0);
            // A retried attempt merges the same rows again: the key keeps its first values and
            // the set drops the repeated events.
            (*steps)[key].insert(event);
        }
        return true;
    });
}

// Binds only the cutoff and no match kind, in contrast to the evaluation state cleanups further
// down. The number of removed rows is not reported, and having nothing to remove is a success.
bool DataAccess::cleanUpSequenceAndThresholdHits(std::chrono::system_clock::time_point before) {
    return retrySqlCall([&](dbc::Connection* connection) {
        const std::shared_ptr<dbc::PreparedStatement> statement =
            connection->prepareSharedStatement(
                statementsHandler->getStatement(ESqlStatement::CLEANUP_HVR_RULE_MATCHES));
        setTimePointParameter(statement.get(), 0, ruleStateCutoff(before), false);
        statement->executeUpdate();
        return true;
    });
}

// Leaves the counting to the database, so no old value is read and written back here. The new
// count is not returned; getHvrRuleMatchCount with the same three values reads it.
bool DataAccess::increaseHvrRuleHitCount(int ruleId, const Sha1Hash& aggregateHash, int scope) {
    return retrySqlCall([&](dbc::Connection* connection) {
        const std::shared_ptr<dbc::PreparedStatement> statement =
            connection->prepareSharedStatement(
                statementsHandler->getStatement(ESqlStatement::INCREMENT_HVR_RULE_MATCH_COUNT));
        bindRuleStateKey(statement.get(), ruleId, aggregateHash, scope);
        statement->executeUpdate();
        return true;
    });
}

// If the key has no counter row, the call still returns true and *count is left untouched. Set it
// to 0 before the call, so that a missing counter reads as no hits.
bool DataAccess::getHvrRuleMatchCount(int ruleId, const Sha1Hash& aggregateHash, int scope,
                                      unsigned int* count) {
    return retrySqlCall([&](dbc::Connection* connection) {
        const std::shared_ptr<dbc::PreparedStatement> statement =
            connection->prepareSharedStatement(
                statementsHandler->getStatement(ESqlStatement::GET_HVR_RULE_MATCH_COUNT));
        bindRuleStateKey(statement.get(), ruleId, aggregateHash, scope);
        const std::unique_ptr<dbc::ResultSet> rows = statement->executeQuery();
        if (!resultSetAtEnd(rows)) {
            *count = rows->getUInt(0);
        }
        return true;
    });
}

// Deletes the counter instead of setting it to 0, so afterwards getHvrRuleMatchCount finds no row
// for this key and leaves its output alone. Clearing a key that has no counter succeeds as well.
bool DataAccess::clearHvrRuleHitCount(int ruleId, const Sha1Hash& aggregateHash, int scope) {
    return retrySqlCall([&](dbc::Connection* connection) {
        const std::shared_ptr<dbc::PreparedStatement> statement =
            connection->prepareSharedStatement(
                statementsHandler->getStatement(ESqlStatement::DELETE_HVR_MATCH_COUNT));
        bindRuleStateKey(statement.get(), ruleId, aggregateHash, scope);
        statement->executeUpdate();
        return true;
    });
}

// Scope comes before the hash in the argument list but after it in the statement. The three ints
// would compile in any order, so check calls against this signature and not against the sibling
// methods, which take the hash before the scope.
bool DataAccess::storeAlarmForHvrRule(int alarmId, int ruleId, int scope,
                                      const Sha1Hash& aggregateHash) {
    return retrySqlCall([&](dbc::Connection* connection) {
        const std::shared_ptr<dbc::PreparedStatement> statement =
            connection->prepareSharedStatement(
                statementsHandler->getStatement(ESqlStatement::INSERT_HVR_RULE_TRIGGERING_ALARM));
        // The alarm id comes first in this statement, which moves the key to indexes 1 to 3;
        // bindRuleStateKey would put it at 0 to 2 and can't be used.
        statement->setInt(0, alarmId);
        statement->setInt(1, ruleId);
        bindRuleStateHash(statement.get(), 2, aggregateHash);
        statement->setInt(3, scope);
        statement->executeUpdate();
        return true;
    });
}

// Appends to the caller's vector the alarm ids stored by storeAlarmForHvrRule for this key. Ids
// already in the vector stay in front, and a key without alarms adds nothing and returns true.
bool DataAccess::getStoredAlarmsForHvrRule(int ruleId, const Sha1Hash& aggregateHash, int scope,
                                           std::vector<int>* alarmIds) {
    // A failed attempt's ids would otherwise stay, and the next attempt append them again.
    const da::SqlSizeGuard guard(alarmIds);
    return retrySqlCall(
        [&](dbc::Connection* connection) {
            const std::shared_ptr<dbc::PreparedStatement> statement =
                connection->prepareSharedStatement(
                    statementsHandler->getStatement(ESqlStatement::GET_HVR_RULE_TRIGGERING_ALARMS));
            bindRuleStateKey(statement.get(), ruleId, aggregateHash, scope);
            const std::unique_ptr<dbc::ResultSet> rows = statement->executeQuery();
            while (!resultSetAtEnd(rows)) {
                alarmIds->push_back(rows->getInt(0));
            }
            return true;
        },
        guard.onRetry());
}

// Works on the stored alarms only. The hit counter of the same key has its own statement in
// clearHvrRuleHitCount, so resetting a key completely takes both calls, and they do not run as one
// unit.
bool DataAccess::deleteStoredAlarmsForHvrRule(int ruleId, const Sha1Hash& aggregateHash,
                                              int scope) {
    return retrySqlCall([&](dbc::Connection* connection) {
        const std::shared_ptr<dbc::PreparedStatement> statement =
            connection->prepareSharedStatement(
                statementsHandler->getStatement(ESqlStatement::DELETE_HVR_RULE_TRIGGERING_ALARMS));
        bindRuleStateKey(statement.get(), ruleId, aggregateHash, scope);
        statement->executeUpdate();
        return true;
    });
}

// Sets one highest processed match id for all the given rules with a single statement. The value
// is written as given: nothing here compares it with the stored one, so the caller must make sure
// that it does not move backwards.
bool DataAccess::setHvrMaxProcessedId(const da::HvrRuleIds& ruleIds, long long maxProcessedId) {
    // An empty list would make the statement's IN () invalid SQL, and there is nothing to set.
    if (ruleIds.empty()) {
        return true;
    }
    return retrySqlCall([&](dbc::Connection* connection) {
        // The rule ids are written into the SQL text as decimal numbers, because the length of the
        // IN list varies. The match id is therefore the only bound parameter, at index 0.
        const std::shared_ptr<dbc::PreparedStatement> statement =
            connection->prepareSharedStatement(
                formatStatement(statementsHandler, ESqlStatement::SET_HVR_MAX_PROCESSED_ID,
                                joinDecimalIds(ruleIds)));
        statement->setInt64(0, maxProcessedId);
        statement->executeUpdate();
        return true;
    });
}

// Addresses one match by its row id, the matchId that getSequenceSteps returns, and not by a rule
// key. A match that is already gone still gives true.
bool DataAccess::clearHvrMatch(long long matchId) {
    return retrySqlCall([&](dbc::Connection* connection) {
        const std::shared_ptr<dbc::PreparedStatement> statement =
            connection->prepareSharedStatement(
                statementsHandler->getStatement(ESqlStatement::CLEAR_HVR_MATCH));
        statement->setInt64(0, matchId);
        statement->executeUpdate();
        return true;
    });
}

// Stores a new evaluation state under the caller's state id; no id is generated or returned here.
// The rule id and the state id are ints in the code but are bound as 64-bit values, as they are in
// the other methods that address evaluation states.
bool DataAccess::insertThresholdRuleEvalState(int stateId,
                                              const hvr::threshold::EvaluationStateReport& report) {
    return retrySqlCall([&](dbc::Connection* connection) {
        const std::shared_ptr<dbc::PreparedStatement> statement =
            connection->prepareSharedStatement(
                statementsHandler->getStatement(ESqlStatement::INSERT_HVR_RULE_EVAL_STATE));
        // The order here is rule, state, hash, start, end, scope. updateThresholdEvalState starts
        // with the two times instead, so its bindings can't be copied from this method.
        statement->setInt64(0, report.ruleId);
        statement->setInt64(1, stateId);
        bindRuleStateHash(statement.get(), 2, report.aggregateHash);
        setTimePointParameter(statement.get(), 3, report.startTime, false);
        setTimePointParameter(statement.get(), 4, report.endTime, false);
        statement->setInt(5, report.scope);
        statement->executeUpdate();
        return true;
    });
}

namespace {

// The states of one rule key; with `kyr` the rows carry the external store's uuid at column 1.
bool readThresholdEvalStates(dbc::Connection* connection, const ISqlStatementsHandler* statements,
                             bool kyr, int ruleId, const Sha1Hash& aggregateHash, int scope,
                             hvr::threshold::EvaluationStates* states) {
    // Runs inside the retry lambdas of the two public getters, which differ only in the flag they
    // pass. The flag selects the statement and the column layout together, so both must change in
    // step.
    const std::shared_ptr<dbc::PreparedStatement> statement = connection->prepareSharedStatement(
        statements->getStatement(kyr ? ESqlStatement::GET_HVR_RULE_EVAL_STATES_FOR_KYR
                                     : ESqlStatement::GET_HVR_RULE_EVAL_STATES));
    // Bound by hand although the order is that of bindRuleStateKey, because this statement takes
    // the rule id as 64 bits and the helper binds 32.
    statement->setInt64(0, ruleId);
    bindRuleStateHash(statement.get(), 1, aggregateHash);
    statement->setInt(2, scope);
    const std::unique_ptr<dbc::ResultSet> rows = statement->executeQuery();
    // The uuid at column 1 pushes the later columns back by one. Duration, start and end are at 1,
    // 2 and 3 without it and at 2, 3 and 4 with it.
    const int first = kyr ? 2 : 1;
    while (!resultSetAtEnd(rows)) {
        hvr::threshold::EvaluationState state;
        state.id = rows->getInt(0);
        // Without the external store the rows have no uuid, and column 1 is the duration, so it
        // must not be read as one. The state's uuid then keeps its default.
        if (kyr) {
            state.kyrUuid = getUuidColumn(rows, 1);
        }
        state.duration = readRuleStateSeconds(rows.get(), first);
        state.startTime = readRuleStateTime(rows.get(), first + 1);
        state.endTime = readRuleStateTime(rows.get(), first + 2);
        // States are added to the caller's container, which is not cleared first. Pass an empty
        // one to get this key's states alone.
        states->insert(state);
    }
    return true;
}

}  // namespace

// Returns the evaluation states of one key without external uuids. A key that has none gives true
// and adds nothing, so an empty container is no sign of failure.
bool DataAccess::getThresholdEvalStateForRule(int ruleId, const Sha1Hash& aggregateHash, int scope,
                                              hvr::threshold::EvaluationStates* states) {
    return retrySqlCall([&](dbc::Connection* connection) {
        return readThresholdEvalStates(connection, statementsHandler, false, ruleId, aggregateHash,
                                       scope, states);
    });
}

// The variant for states tied to the external store: each state also carries its kyrUuid. Use it
// when the caller has to find the matching entry in that store.
bool DataAccess::getKyrThresholdEvalStateForRule(int ruleId, const Sha1Hash& aggregateHash,
                                                 int scope,
                                                 hvr::threshold::EvaluationStates* states) {
    return retrySqlCall([&](dbc::Connection* connection) {
        return readThresholdEvalStates(connection, statementsHandler, true, ruleId, aggregateHash,
                                       scope, states);
    });
}

// Moves the time range of an existing state. The new start and end are bound first, followed by
// the four values that identify the state: rule, state id, hash and scope. A state that is no
// longer there changes no row and still returns true, so the result can't be used to test whether
// it exists.
bool DataAccess::updateThresholdEvalState(int ruleId, int stateId, const Sha1Hash& aggregateHash,
                                          int scope, const hvr::threshold::EvaluationRange& range) {
    return retrySqlCall([&](dbc::Connection* connection) {
        const std::shared_ptr<dbc::PreparedStatement> statement =
            connection->prepareSharedStatement(
                statementsHandler->getStatement(ESqlStatement::UPDATE_HVR_RULE_EVAL_STATE));
        setTimePointParameter(statement.get(), 0, range.start, false);
        setTimePointParameter(statement.get(), 1, range.end, false);
        statement->setInt64(2, ruleId);
        statement->setInt64(3, stateId);
        bindRuleStateHash(statement.get(), 4, aggregateHash);
        statement->setInt(5, scope);
        statement->executeUpdate();
        return true;
    });
}

// Passes the threshold kind along with the cutoff, so the statement can tell threshold data from
// sequence steps. The kind is at index 0 and the time at index 1, whereas
// cleanUpSequenceAndThresholdHits has its cutoff at index 0.
bool DataAccess::cleanupThresholdRuleEvalStates(
    const std::chrono::system_clock::time_point& before) {
    return retrySqlCall([&](dbc::Connection* connection) {
        const std::shared_ptr<dbc::PreparedStatement> statement =
            connection->prepareSharedStatement(
                statementsHandler->getStatement(ESqlStatement::CLEANUP_HVR_RULE_EVAL_STATES));
        statement->setInt(0, kHvrThresholdMatches);
        setTimePointParameter(statement.get(), 1, ruleStateCutoff(before), false);
        statement->executeUpdate();
        return true;
    });
}

// Binds the same two values as cleanupThresholdRuleEvalStates and differs only in the statement,
// which is the one for states tied to the external store. A change to the cutoff or to the kind
// belongs in both methods.
bool DataAccess::cleanupThresholdRuleEvalStatesForKyr(
    const std::chrono::system_clock::time_point& before) {
    return retrySqlCall([&](dbc::Connection* connection) {
        const std::shared_ptr<dbc::PreparedStatement> statement =
            connection->prepareSharedStatement(statementsHandler->getStatement(
                ESqlStatement::CLEANUP_HVR_RULE_EVAL_STATES_FOR_KYR));
        statement->setInt(0, kHvrThresholdMatches);
        setTimePointParameter(statement.get(), 1, ruleStateCutoff(before), false);
        statement->executeUpdate();
        return true;
    });
}
