// Background tasks in the database: one row per task with its kind's row beside it, created,
// read back, advanced, renamed, resumed and deleted. The kind decides what each step stores;
// the steps dispatch on it with a visitor over the task records. A deleted task stays as a row
// in state 5.

#include <charconv>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "ETWMonitorCommon/Utility/SQLException.h"
#include "ETWMonitorCommon/Utility/Uuid.h"
#include "server/ISqlStatementsHandler.h"
#include "server/access/AuditContext.h"
#include "server/dataaccess/DataAccess.h"
#include "server/dataaccess/SqlSizeGuard.h"
#include "server/records/BackgroundTaskRecords.h"
#include "server/records/MachineRecords.h"
#include "server/records/RecordConventions.h"
#include "server/sql/ActionHistory.h"
#include "server/sql/Connection.h"
#include "server/sql/ESqlStatement.h"
#include "server/sql/SqlStatement.h"
#include "server/sql/StatementFunctions.h"
#include "server/sql/TemporaryTable.h"

namespace {

// The object type number under which tasks go into the action history and, cast to
// DatabaseObjectType, into addComment. Both uses share this constant, so a task's history and its
// comments stay filed under the same type.
constexpr std::uint32_t kBackgroundTaskObject = 7;
// The longest task name stored, in characters.
constexpr std::size_t kBackgroundTaskNameLength = 256;
constexpr std::uint32_t kMaxProgress = 100;

// The meaning of `secondaryId` depends on the operation: the task's type on creation, the new
// state on a state change and -1 on deletion. The user is passed in because callers decide first
// whether a nil user is recorded.
ah::ActionHistoryRecord backgroundTaskRecord(std::int64_t taskId, std::int64_t secondaryId,
                                             ah::ActionHistoryOperation operation,
                                             const boost::uuids::uuid& user) {
    return ah::ActionHistoryRecord(taskId, secondaryId, kBackgroundTaskObject, operation, 0, user,
                                   std::nullopt);
}

// A record's time that was never set is zero-filled, which is no calendar day: it is stored
// as no time, and read back zero-filled again.
bool isUnsetTime(const std::tm& time) {
    // A real date is never mistaken for an unset one, because tm_mday counts from 1: midnight on 1
    // January 1900 has year 0 and month 0 but day 1. The weekday, day of the year and daylight
    // saving fields are not looked at.
    return time.tm_year == 0 && time.tm_mon == 0 && time.tm_mday == 0 && time.tm_hour == 0 &&
           time.tm_min == 0 && time.tm_sec == 0;
}

// The writing half of the pair with getTaskTimeColumn: zero-filled becomes NULL here and NULL
// becomes zero-filled there, so an unset time survives a round trip.
void setTaskTimeParameter(dbc::PreparedStatement* statement, int index, const std::tm& time) {
    if (isUnsetTime(time)) {
        statement->setNull(index);
    } else {
        statement->setDateTime(index, time, false);
    }
}

// An empty optional and a zero-filled time both end up as NULL. The search read turns NULL into an
// empty optional, so a zero-filled time given here comes back as no value.
void setOptionalTaskTimeParameter(dbc::PreparedStatement* statement, int index,
                                  const std::optional<std::tm>& time) {
    if (time) {
        setTaskTimeParameter(statement, index, *time);
    } else {
        statement->setNull(index);
    }
}

// The NULL test has to come first, so that getDateTime is only asked for a column that holds a
// time.
std::tm getTaskTimeColumn(dbc::ResultSet* rows, int column) {
    return rows->isNull(column) ? std::tm{} : rows->getDateTime(column);
}

// A progress above 100 percent, or one that went negative and so reads as a huge unsigned
// number, is stored as done.
std::uint32_t clampedProgress(std::uint32_t progress) {
    // 0 to 100 pass unchanged and 250 becomes 100. A counter that dropped to -1 arrives as
    // 4294967295 and becomes 100 too.
    return progress > kMaxProgress ? kMaxProgress : progress;
}

// The numbers of a list like "3,,5,x,7": empty pieces and pieces that are no whole unsigned
// number (or too large for a rule id) are left out.
std::vector<std::int32_t> parseRuleList(std::string_view text) {
    // Cuts one piece off the front of the text per round. "3,,5,x,7" gives 3, 5 and 7; the order
    // is kept and repeated numbers stay repeated.
    std::vector<std::int32_t> values;
    while (!text.empty()) {
        const std::size_t comma = text.find(',');
        // Without a further comma the length is npos, and substr then takes the whole rest as the
        // last piece.
        const std::string_view piece = text.substr(0, comma);
        unsigned int value = 0;
        // from_chars skips no blanks and takes no sign for an unsigned number, so " 5" and "-5"
        // fail. For "5x" it succeeds but stops at the x, which is why `end` is compared with the
        // end of the piece below.
        const auto [end, error] = std::from_chars(piece.data(), piece.data() + piece.size(), value);
        // The range test comes last, since `value` only holds the parsed number when there was no
        // error. 2147483647 is kept; 2147483648 fits an unsigned int but is dropped, which keeps
        // the cast below from changing a value.
        if (!piece.empty() && error == std::errc{} && end == piece.data() + piece.size() &&
            value <= static_cast<unsigned int>(INT32_MAX)) {
            values.push_back(static_cast<std::int32_t>(value));
        }
        if (comma == std::string_view::npos) {
            break;
        }
        // Drops the piece together with its comma. After "3," nothing is left and the loop ends
        // without an extra empty piece.
        text.remove_prefix(comma + 1);
    }
    return values;
}

// Columns 0 to 7 that every task read gives: id, type (not used), name, creator uuid, creator
// name, created, state and progress.
void readCommonTaskColumns(dbc::ResultSet* rows, da::BackgroundTaskInfo* task) {
    // The task object already has its kind when it gets here, so column 1 is skipped. The three
    // single reads and the list read share this layout: moving a column means changing all four
    // statements, and the kinds' own columns start at 8.
    task->id = rows->getInt(0);
    task->name = rows->getString(2);
    task->creatorUuid = getUuidColumn(rows, 3);
    task->creatorName = rows->getString(4);
    task->created = getTaskTimeColumn(rows, 5);
    task->state = static_cast<da::BackgroundTaskState>(rows->getInt(6));
    task->progress = rows->getUInt(7);
}

// Gives an empty record of the kind, or null for a test task and for a number that matches no
// kind. Callers use the null as the sign to skip the task. The switch has no default, so a
// compiler that checks enum switches can point here when a kind is added.
std::unique_ptr<da::BackgroundTaskInfo> makeTaskOfType(int type) {
    switch (static_cast<da::BackgroundTaskType>(type)) {
        case da::BackgroundTaskType::RuleMatching:
            return std::make_unique<da::RuleMatchingTaskInfo>();
        case da::BackgroundTaskType::Search:
            return std::make_unique<da::SearchTaskInfo>();
        case da::BackgroundTaskType::ResolveExclusions:
            return std::make_unique<da::ResolveExclusionsTaskInfo>();
        case da::BackgroundTaskType::Test:
            break;
    }
    return nullptr;
}

// Prepares the statement, binds the task id as parameter 0 and runs it as an update.
long long executeWithTaskId(const ISqlStatementsHandler* statements, dbc::Connection* connection,
                            int taskId, ESqlStatement id) {
    const auto statement = connection->prepareSharedStatement(statements->getStatement(id));
    statement->setInt(0, taskId);
    // The number of affected rows. updateBackgroundTaskSearchResults turns it into its result,
    // while the visitors' runWithTaskId drops it.
    return statement->executeUpdate();
}

// The parameters 0 to 4 that the three task inserts share: name, type, state, creator (NULL
// when nil) and creation time.
void bindNewTaskColumns(dbc::PreparedStatement* statement, const da::BackgroundTaskInfo& task) {
    // The kinds' own parameters continue at 5 in each visit of Setter, so a further shared
    // parameter would shift the numbers in all three.
    setWideStringParameter(statement, 0, task.name, kBackgroundTaskNameLength);
    statement->setInt(1, static_cast<int>(task.type));
    statement->setInt(2, static_cast<int>(task.state));
    setUuidParameter(statement, 3, task.creatorUuid, true);
    setTaskTimeParameter(statement, 4, task.created);
}

// Gives each kind an empty visit, so that a step overrides only the kinds it has work for and
// passes over the others. None of the steps below overrides the test task. A visitor is built for
// one task inside one database call and lives no longer than that call.
class BackgroundTaskVisitorBase : public da::BackgroundTaskVisitor {
public:
    BackgroundTaskVisitorBase(dbc::Connection* connection, const ISqlStatementsHandler* statements)
        : connection_(connection), statements_(statements) {}
    void visit(const da::TestTaskInfo&) override {}
    void visit(const da::RuleMatchingTaskInfo&) override {}
    void visit(const da::SearchTaskInfo&) override {}
    void visit(const da::ResolveExclusionsTaskInfo&) override {}

protected:
    std::shared_ptr<dbc::PreparedStatement> prepare(ESqlStatement id) const {
        return connection_->prepareSharedStatement(statements_->getStatement(id));
    }
    // The affected row count is ignored on purpose of the callers' needs: clearing a search that
    // has no objects yet affects no rows and is no failure.
    void runWithTaskId(int taskId, ESqlStatement id) const {
        executeWithTaskId(statements_, connection_, taskId, id);
    }
    // The id of the task row just inserted into `taskId`; false when there is none.
    bool readNewTaskId(long long affectedRows, int* taskId) const {
        // The id is asked for only after a row went in, as the connection could otherwise report
        // one from an earlier insert. For the same reason this has to run before the next insert
        // on the connection.
        return affectedRows > 0 && connection_->getLastInsertId(taskId);
    }

    // Borrowed, like the handler below: the connection belongs to the call that runs the visitor
    // and must outlive it.
    dbc::Connection* connection_;
    const ISqlStatementsHandler* statements_;
};

// Inserts the task row, hands its new id to the caller through `taskId_` and then adds the rows
// that refer to it. The access group is bound for each kind but at a different index: 11, 7 and 6.
class Setter final : public BackgroundTaskVisitorBase {
public:
    Setter(dbc::Connection* connection, const ISqlStatementsHandler* statements, int* taskId,
           int accessGroup, Language language)
        : BackgroundTaskVisitorBase(connection, statements),
          taskId_(taskId),
          accessGroup_(accessGroup),
          language_(language) {}

    void visit(const da::RuleMatchingTaskInfo& task) override {
        const auto statement = prepare(ESqlStatement::INSERT_RULE_MATCHING_TASK);
        bindNewTaskColumns(statement.get(), task);
        setTaskTimeParameter(statement.get(), 5, task.fromDate);
        setTaskTimeParameter(statement.get(), 6, task.toDate);
        statement->setInt(7, task.groupId);
        statement->setUInt(8, task.maxAlarms);
        // Flags are stored as 1 or 0 and read back as "not 0".
        statement->setInt(9, task.globalAlarms ? 1 : 0);
        statement->setInt(10, task.ignoreExclusions ? 1 : 0);
        statement->setInt(11, accessGroup_);
        // The rule rows carry the task's id, so the task row goes first, and without an id no rule
        // row is written.
        if (!readNewTaskId(statement->executeUpdate(), taskId_)) {
            return;
        }
        // One prepared statement serves the whole list, with both parameters bound anew for each
        // rule. A task without stored rules gets no rows here.
        const auto rule = prepare(ESqlStatement::INSERT_RULE_MATCHING_TASK_RULE);
        for (const std::int32_t value : task.storedRules) {
            rule->setInt(0, *taskId_);
            rule->setInt(1, value);
            rule->executeUpdate();
        }
    }

    // The search's date range is not among these parameters; Updater stores it together with the
    // progress.
    void visit(const da::SearchTaskInfo& task) override {
        const auto statement = prepare(ESqlStatement::INSERT_SEARCH_TASK);
        bindNewTaskColumns(statement.get(), task);
        statement->setInt(5, task.groupId);
        statement->setString(6, task.query);
        statement->setInt(7, accessGroup_);
        statement->setInt(8, static_cast<int>(language_));
        if (!readNewTaskId(statement->executeUpdate(), taskId_)) {
            return;
        }
        // Needs only the task id, so it has to follow the insert above. Resumer runs the same
        // statement when it renews the access rows.
        runWithTaskId(*taskId_, ESqlStatement::INSERT_SEARCH_TASK_ACCESS);
    }

    void visit(const da::ResolveExclusionsTaskInfo& task) override {
        const auto statement = prepare(ESqlStatement::INSERT_RESOLVE_EXCLUSIONS_TASK);
        bindNewTaskColumns(statement.get(), task);
        statement->setInt(5, task.exclusionId);
        statement->setInt(6, accessGroup_);
        if (!readNewTaskId(statement->executeUpdate(), taskId_)) {
            return;
        }
        // One row per rule family, written as for the rules of a rule matching task.
        // readBackgroundTask collects them again through its temporary table.
        const auto family = prepare(ESqlStatement::INSERT_RESOLVE_EXCLUSIONS_TASK_RULE);
        for (const std::int32_t value : task.ruleFamilies) {
            family->setInt(0, *taskId_);
            family->setInt(1, value);
            family->executeUpdate();
        }
    }

private:
    int* taskId_;
    int accessGroup_;
    Language language_;
};

// Stores how far a task has come, so that readBackgroundTask can give the positions back later. It
// binds the record's current values, not differences, and finds the row by the record's own id,
// which is the last parameter of each statement.
class Updater final : public BackgroundTaskVisitorBase {
public:
    using BackgroundTaskVisitorBase::BackgroundTaskVisitorBase;

    void visit(const da::RuleMatchingTaskInfo& task) override {
        const auto statement = prepare(ESqlStatement::UPDATE_RULE_MATCHING_TASK_PROGRESS);
        statement->setUInt(0, clampedProgress(task.progress));
        statement->setUInt(1, task.alarmsRaised);
        statement->setUInt(2, task.totalAlarms);
        // The two positions have the current object's id between them, in the same order as
        // columns 17 to 19 of the read.
        statement->setInt64(3, task.objectPosition1);
        statement->setInt64(4, task.currentObjectId);
        statement->setInt64(5, task.objectPosition2);
        statement->setInt(6, task.id);
        statement->executeUpdate();
    }

    void visit(const da::SearchTaskInfo& task) override {
        const auto statement = prepare(ESqlStatement::UPDATE_SEARCH_TASK_PROGRESS);
        statement->setUInt(0, task.progress);
        statement->setInt64(1, task.searchPosition1);
        statement->setInt64(2, task.searchPosition2);
        statement->setInt64(3, task.searchPosition3);
        statement->setInt(4, task.searchCounter);
        // The dates are written with each progress update, so a record whose dates are empty
        // stores NULL for them. Update a search from a record that carries its dates.
        setOptionalTaskTimeParameter(statement.get(), 5, task.fromDate);
        setOptionalTaskTimeParameter(statement.get(), 6, task.toDate);
        statement->setUInt(7, task.flags);
        statement->setInt(8, task.id);
        statement->executeUpdate();
    }

    void visit(const da::ResolveExclusionsTaskInfo& task) override {
        const auto statement = prepare(ESqlStatement::UPDATE_RESOLVE_EXCLUSIONS_TASK_PROGRESS);
        statement->setUInt(0, clampedProgress(task.progress));
        statement->setInt(1, task.resolveCounter1);
        // Counter 3 comes before counter 2 here, and the read takes columns 9 and 10 in that same
        // order. Sorting the numbers on one side only would swap the two counters.
        statement->setInt(2, task.resolveCounter3);
        statement->setInt(3, task.resolveCounter2);
        statement->setInt(4, task.id);
        statement->executeUpdate();
    }
};

// Only searches have rows to reset before they go on; for the other kinds resuming changes nothing
// here.
class Resumer final : public BackgroundTaskVisitorBase {
public:
    Resumer(dbc::Connection* connection, const ISqlStatementsHandler* statements, int taskId,
            bool clearObjects, bool renewAccess)
        : BackgroundTaskVisitorBase(connection, statements),
          taskId_(taskId),
          clearObjects_(clearObjects),
          renewAccess_(renewAccess) {}

    void visit(const da::SearchTaskInfo&) override {
        // `clearObjects_` governs both parts: with it false and `renewAccess_` true, the access
        // rows are left alone as well.
        if (!clearObjects_) {
            return;
        }
        runWithTaskId(taskId_, ESqlStatement::DELETE_SEARCH_TASK_OBJECTS);
        if (renewAccess_) {
            // The old access rows go before the new ones are inserted, so the renewed set replaces
            // them instead of being added to them.
            runWithTaskId(taskId_, ESqlStatement::DELETE_SEARCH_TASK_ACCESS);
            runWithTaskId(taskId_, ESqlStatement::INSERT_SEARCH_TASK_ACCESS);
        }
    }

private:
    int taskId_;
    bool clearObjects_;
    bool renewAccess_;
};

// Runs the statement or statements that a kind needs when its task is deleted. It leaves the
// task's state alone: deleteBackgroundTask sets that afterwards.
class Deleter final : public BackgroundTaskVisitorBase {
public:
    Deleter(dbc::Connection* connection, const ISqlStatementsHandler* statements, int taskId)
        : BackgroundTaskVisitorBase(connection, statements), taskId_(taskId) {}

    void visit(const da::RuleMatchingTaskInfo&) override {
        runWithTaskId(taskId_, ESqlStatement::UPDATE_RULE_MATCHING_TASK_ALARMS);
    }
    void visit(const da::SearchTaskInfo&) override {
        runWithTaskId(taskId_, ESqlStatement::DELETE_SEARCH_TASK_OBJECTS);
        runWithTaskId(taskId_, ESqlStatement::DELETE_SEARCH_TASK_ACCESS);
    }
    void visit(const da::ResolveExclusionsTaskInfo&) override {
        runWithTaskId(taskId_, ESqlStatement::CLEAN_RESOLVE_EXCLUSIONS_TASK_TEMP_ALARMS);
    }

private:
    int taskId_;
};

// The condition on a rule's status that selects the rules and families a read counts.
const char* ruleFilterCondition(bool ruleFilter) {
    // Goes into the text of the SQL statement and not into a parameter, so it has to stay one of
    // these fixed strings. With the filter, statuses 0, 2 and 3 count and 1 does not; without it,
    // only status 0 counts.
    return ruleFilter ? "!= 1" : "= 0";
}

}  // namespace

// Stores the task first and its comment second, in two separate calls. On the way `*taskId`
// receives the new id, which both the history record and the comment need.
bool DataAccess::newBackgroundTask(const da::BackgroundTaskInfo& task, int* taskId,
                                   audit_log::IAuditContext* context, int accessGroup) {
    const bool stored = retrySqlCallWithAudit(
        [&](dbc::Connection* connection, std::vector<ah::ActionHistoryRecord>* records) {
            // The id does not exist yet, so the record starts with 0 and gets the real id after
            // the visitor has inserted the row.
            records->push_back(backgroundTaskRecord(0, static_cast<std::int64_t>(task.type),
                                                    ah::ActionHistoryOperation::Created,
                                                    context->getUserUuid()));
            // An index stays valid if the vector grows and moves its elements; a reference to the
            // record would not.
            const std::size_t recordIndex = records->size() - 1;
            Setter setter(connection, statementsHandler, taskId, accessGroup, language);
            task.accept(setter);
            (*records)[recordIndex].objectId = *taskId;
            return true;
        },
        context);
    if (!stored) {
        return false;
    }
    // An empty comment adds nothing. Otherwise the result of addComment becomes the result of the
    // whole method, at a point where the task itself is already stored.
    if (!task.comment.empty()) {
        return addComment(static_cast<unsigned long long>(*taskId),
                          static_cast<DatabaseObjectType>(kBackgroundTaskObject),
                          da::UserUuid(task.creatorUuid), task.comment, context);
    }
    return true;
}

int DataAccess::getBackgroundTaskType(int taskId) {
    const std::shared_ptr<dbc::Connection> connection = getConnection();
    const auto statement = connection->prepareSharedStatement(
        statementsHandler->getStatement(ESqlStatement::GET_BACKGROUND_TASK_TYPE));
    statement->setInt(0, taskId);
    const std::unique_ptr<dbc::ResultSet> rows = statement->executeQuery();
    // resultSetAtEnd also moves on to the next row, which the read loops below rely on. It is
    // therefore called once before the first column is read. No row gives 0.
    return resultSetAtEnd(rows) ? 0 : rows->getInt(0);
}

// Reads one task with the statements of its kind over the caller's connection. `type` must be the
// task's stored type, as it picks both the statement and the record. Null means no row, a test
// task or an unknown type.
std::unique_ptr<da::BackgroundTaskInfo> DataAccess::readBackgroundTask(dbc::Connection* connection,
                                                                       int taskId, int type,
                                                                       bool ruleFilter) {
    switch (static_cast<da::BackgroundTaskType>(type)) {
        case da::BackgroundTaskType::RuleMatching: {
            // A temporary table belongs to the database session that made it, so creating, filling
            // and reading it all go through `connection`. It has to be filled before the select
            // that names it runs.
            const auto rules =
                createTemporaryTable(log(), "ruleId INT, ruleFamilyId INT", statementsHandler,
                                     connection, "rule_matching_task_rules", true);
            const auto fill = connection->prepareSharedStatement(
                formatStatement(statementsHandler, ESqlStatement::INSERT_TEMP_TASK_RULES,
                                rules->name(), ruleFilterCondition(ruleFilter)));
            fill->setInt(0, taskId);
            fill->executeUpdate();
            const auto statement = connection->prepareSharedStatement(formatStatement(
                statementsHandler, ESqlStatement::GET_RULE_MATCHING_TASK_INFO, rules->name()));
            statement->setInt(0, taskId);
            const std::unique_ptr<dbc::ResultSet> rows = statement->executeQuery();
            if (resultSetAtEnd(rows)) {
                return nullptr;
            }
            auto task = std::make_unique<da::RuleMatchingTaskInfo>();
            readCommonTaskColumns(rows.get(), task.get());
            // Times of a rule matching task are plain values, so NULL comes back zero-filled,
            // unlike the optional dates of a search.
            task->fromDate = getTaskTimeColumn(rows.get(), 8);
            task->toDate = getTaskTimeColumn(rows.get(), 9);
            task->groupId = rows->getInt(10);
            task->groupName = rows->getString(11);
            task->maxAlarms = rows->getUInt(12);
            task->globalAlarms = rows->getInt(13) != 0;
            task->ignoreExclusions = rows->getInt(14) != 0;
            task->alarmsRaised = rows->getUInt(15);
            task->totalAlarms = rows->getUInt(16);
            task->objectPosition1 = rows->getInt64(17);
            task->currentObjectId = rows->getInt64(18);
            task->objectPosition2 = rows->getInt64(19);
            // Both lists arrive as comma-separated text in a single column each. A piece that is
            // no valid number is left out and does not fail the read.
            task->storedRules = parseRuleList(rows->getString(20));
            task->rules = parseRuleList(rows->getString(21));
            return task;
        }
        case da::BackgroundTaskType::Search: {
            const auto statement = connection->prepareSharedStatement(
                statementsHandler->getStatement(ESqlStatement::GET_SEARCH_TASK_INFO));
            statement->setInt(0, taskId);
            const std::unique_ptr<dbc::ResultSet> rows = statement->executeQuery();
            if (resultSetAtEnd(rows)) {
                return nullptr;
            }
            auto task = std::make_unique<da::SearchTaskInfo>();
            readCommonTaskColumns(rows.get(), task.get());
            // The dates of a search are optional, so NULL leaves them empty instead of
            // zero-filled.
            if (!rows->isNull(8)) {
                task->fromDate = rows->getDateTime(8);
            }
            if (!rows->isNull(9)) {
                task->toDate = rows->getDateTime(9);
            }
            task->groupId = rows->getInt(10);
            task->searchPosition1 = rows->getInt64(11);
            task->searchPosition2 = rows->getInt64(12);
            task->searchPosition3 = rows->getInt64(13);
            task->searchCounter = rows->getInt(14);
            task->flags = static_cast<std::uint16_t>(rows->getUInt(15));
            // A value that is only read: neither Setter nor Updater binds it.
            task->itemsFound = static_cast<std::uint32_t>(rows->getInt64(16));
            task->query = rows->getString(17);
            return task;
        }
        case da::BackgroundTaskType::ResolveExclusions: {
            const auto families =
                createTemporaryTable(log(), "ruleFamilyId INT", statementsHandler, connection,
                                     "resolve_exclusions_rules", true);
            const auto fill = connection->prepareSharedStatement(
                formatStatement(statementsHandler, ESqlStatement::INSERT_TEMP_TASK_RULE_FAMILIES,
                                families->name(), ruleFilterCondition(ruleFilter)));
            fill->setInt(0, taskId);
            fill->executeUpdate();
            const auto statement = connection->prepareSharedStatement(
                formatStatement(statementsHandler, ESqlStatement::GET_RESOLVE_EXCLUSIONS_TASK_INFO,
                                families->name()));
            statement->setInt(0, taskId);
            const std::unique_ptr<dbc::ResultSet> rows = statement->executeQuery();
            if (resultSetAtEnd(rows)) {
                return nullptr;
            }
            auto task = std::make_unique<da::ResolveExclusionsTaskInfo>();
            readCommonTaskColumns(rows.get(), task.get());
            task->resolveCounter1 = static_cast<std::int32_t>(rows->getInt64(8));
            // Counter 3 before counter 2, matching the parameter order in Updater.
            task->resolveCounter3 = rows->getInt(9);
            task->resolveCounter2 = rows->getInt(10);
            task->exclusionId = rows->getInt(11);
            // The columns of `rows` have all been read by now, before another query runs on the
            // same connection. This one binds no task id, because the temporary table was filled
            // for this task only.
            const auto ruleRows = connection->prepareSharedStatement(
                formatStatement(statementsHandler, ESqlStatement::GET_RESOLVE_EXCLUSIONS_TASK_RULES,
                                families->name()));
            const std::unique_ptr<dbc::ResultSet> familyRows = ruleRows->executeQuery();
            while (!resultSetAtEnd(familyRows)) {
                task->ruleFamilies.insert(familyRows->getInt(0));
            }
            return task;
        }
        case da::BackgroundTaskType::Test:
            break;
    }
    return nullptr;
}

// Looks up the type first, since that decides which statements can read the rest. The targets of
// an exclusion task are added at the end, outside the database call.
std::unique_ptr<da::BackgroundTaskInfo> DataAccess::getBackgroundTask(int taskId, bool ruleFilter) {
    const int type = getBackgroundTaskType(taskId);
    // No task, a test task or a code without a kind: nothing to read.
    if (makeTaskOfType(type) == nullptr) {
        return nullptr;
    }
    std::unique_ptr<da::BackgroundTaskInfo> task;
    // The result is not needed, because `task` stays null when no row was found.
    retrySqlCall([&](dbc::Connection* connection) {
        task = readBackgroundTask(connection, taskId, type, ruleFilter);
        return task != nullptr;
    });
    // A cast of a null pointer gives null, so this one test returns both a task of another kind
    // and a task that was not found.
    auto* resolve = dynamic_cast<da::ResolveExclusionsTaskInfo*>(task.get());
    if (resolve == nullptr) {
        return task;
    }
    // Read after the task's own connection is back in the pool: the targets take one of
    // their own.
    std::vector<da::Target> targets;
    // Without its targets the task is not handed out at all, so a caller never gets an exclusion
    // task whose target list failed to load.
    if (!getTargetsDetailsForExclusion(resolve->exclusionId, &targets)) {
        return nullptr;
    }
    for (const da::Target& target : targets) {
        resolve->targets.push_back(target.id);
    }
    return task;
}

bool DataAccess::getBackgroundTasks(da::BackgroundTaskList* tasks) {
    // Rows are appended to the caller's list while they are read, so a repeated attempt could add
    // the same tasks twice. The guard is made before the first attempt and supplies the handler
    // for retries.
    const da::SqlSizeGuard guard(tasks);
    return retrySqlCall(
        [&](dbc::Connection* connection) {
            const auto statement = connection->prepareSharedStatement(
                statementsHandler->getStatement(ESqlStatement::GET_BACKGROUND_TASKS));
            const std::unique_ptr<dbc::ResultSet> rows = statement->executeQuery();
            while (!resultSetAtEnd(rows)) {
                // Here the type comes from column 1 of each row, as one statement lists tasks of
                // mixed kinds. Rows of a kind without a record are passed over.
                std::unique_ptr<da::BackgroundTaskInfo> task = makeTaskOfType(rows->getInt(1));
                if (task == nullptr) {
                    continue;
                }
                // Only the shared columns are filled in; dates, positions and rules of the kind
                // keep their initial values. getBackgroundTask reads those.
                readCommonTaskColumns(rows.get(), task.get());
                tasks->push_back(std::move(task));
            }
            return true;
        },
        guard.onRetry());
}

// True means that the step ran, not that a row matched the id. A test task writes nothing and
// still gives true.
bool DataAccess::updateBackgroundTaskProgress(const da::BackgroundTaskInfo& task) {
    return retrySqlCall([&](dbc::Connection* connection) {
        Updater updater(connection, statementsHandler);
        task.accept(updater);
        return true;
    });
}

// The caller picks the statement, which must take the task id as its parameter 0 and need no
// other. False also covers a statement that ran but affected no row.
bool DataAccess::updateBackgroundTaskSearchResults(int taskId, ESqlStatement statement) {
    return retrySqlCall([&](dbc::Connection* connection) {
        return executeWithTaskId(statementsHandler, connection, taskId, statement) > 0;
    });
}

bool DataAccess::setBackgroundTaskState(int taskId, da::BackgroundTaskState state,
                                        audit_log::IAuditContext* context) {
    return retrySqlCallWithAudit(
        [&](dbc::Connection* connection, std::vector<ah::ActionHistoryRecord>* records) {
            const boost::uuids::uuid user = context->getUserUuid();
            // A change made without a user, shown by a nil uuid, is stored but gets no history
            // record.
            if (!user.is_nil()) {
                records->push_back(backgroundTaskRecord(taskId, static_cast<std::int64_t>(state),
                                                        ah::ActionHistoryOperation::StateChanged,
                                                        user));
            }
            const auto statement = connection->prepareSharedStatement(
                statementsHandler->getStatement(ESqlStatement::UPDATE_BACKGROUND_TASK_STATE));
            // The new state comes first and the id second: setting task 12 to state 5 binds 5 and
            // 12, while its history record holds 12 and then 5.
            statement->setInt(0, static_cast<int>(state));
            statement->setInt(1, taskId);
            statement->executeUpdate();
            return true;
        },
        context);
}

// Prepares a task's rows for going on. The state is not changed here and no history record is
// added.
bool DataAccess::resumeBackgroundTask(int taskId, audit_log::IAuditContext* context,
                                      bool clearObjects, bool renewAccess) {
    return retrySqlCallWithAudit(
        [&](dbc::Connection* connection, std::vector<ah::ActionHistoryRecord>*) {
            // Needed for its kind, which picks the visit; Resumer uses none of the record's
            // values. The lookup takes connections of its own and does not use `connection`.
            const std::unique_ptr<da::BackgroundTaskInfo> task = getBackgroundTask(taskId, true);
            if (task == nullptr) {
                return false;
            }
            Resumer resumer(connection, statementsHandler, taskId, clearObjects, renewAccess);
            task->accept(resumer);
            return true;
        },
        context);
}

bool DataAccess::deleteBackgroundTask(int taskId, audit_log::IAuditContext* context) {
    return retrySqlCallWithAudit(
        [&](dbc::Connection* connection, std::vector<ah::ActionHistoryRecord>* records) {
            const boost::uuids::uuid user = context->getUserUuid();
            if (!user.is_nil()) {
                records->push_back(
                    backgroundTaskRecord(taskId, -1, ah::ActionHistoryOperation::Deleted, user));
            }
            // Read before any of the task's rows are changed, because the kind decides what has to
            // be cleared. A task that cannot be read gives false and keeps its state.
            const std::unique_ptr<da::BackgroundTaskInfo> task = getBackgroundTask(taskId, true);
            if (task == nullptr) {
                return false;
            }
            Deleter deleter(connection, statementsHandler, taskId);
            task->accept(deleter);
            // Marked as deleted only after the kind's statements have run. The state is set
            // directly here, since setBackgroundTaskState would make a separate call and record a
            // state change besides the deletion.
            const auto statement = connection->prepareSharedStatement(
                statementsHandler->getStatement(ESqlStatement::UPDATE_BACKGROUND_TASK_STATE));
            statement->setInt(0, static_cast<int>(da::BackgroundTaskState::Deleted));
            statement->setInt(1, taskId);
            statement->executeUpdate();
            return true;
        },
        context);
}

// Works the same for each kind, so it needs no visitor and no lookup. It adds no history record,
// and an id without a row still gives true.
bool DataAccess::renameBackgroundTask(int taskId, const std::string& name,
                                      audit_log::IAuditContext* context) {
    return retrySqlCallWithAudit(
        [&](dbc::Connection* connection, std::vector<ah::ActionHistoryRecord>*) {
            const auto statement = connection->prepareSharedStatement(
                statementsHandler->getStatement(ESqlStatement::RENAME_BACKGROUND_TASK));
            // The same length limit as on creation, so both ways of setting a name follow one
            // rule.
            setWideStringParameter(statement.get(), 0, name, kBackgroundTaskNameLength);
            statement->setInt(1, taskId);
            statement->executeUpdate();
            return true;
        },
        context);
}
