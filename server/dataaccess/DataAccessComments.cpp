// The data-access operations over the console's external search pages and the comments that
// console users attach to database objects (the comment changes are audited), and two lookups of
// stored processes: a process's row by the agent's record, and its suspicious modules.

#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "ETWMonitorCommon/Utility/TimeUtils.h"
#include "ETWMonitorCommon/Utility/Uuid.h"
#include "ETWMonitorCommon/acquisition/process/ProcessInfo.h"
#include "ETWMonitorCommon/modinfo/UniqueModuleIdentifier.h"
#include "server/CommentRecords.h"
#include "server/ISqlStatementsHandler.h"
#include "server/dataaccess/DataAccess.h"
#include "server/dataaccess/SqlSizeGuard.h"
#include "server/records/StatisticsRecords.h"
#include "server/sql/ActionHistory.h"
#include "server/sql/Connection.h"
#include "server/sql/ESqlStatement.h"
#include "server/sql/RowFunctions.h"
#include "server/sql/StatementFunctions.h"

namespace {

ah::ActionHistoryRecord commentRecord(long long objectId, std::int64_t commentId,
                                      DatabaseObjectType type, ah::ActionHistoryOperation operation,
                                      const da::UserUuid& user) {
    return ah::ActionHistoryRecord(objectId, commentId, static_cast<std::uint32_t>(type), operation,
                                   0, user.value(), std::nullopt);
}

}  // namespace

bool DataAccess::getExternalSearchPages(da::ExternalSearchType type,
                                        std::vector<da::SearchPageInfo>* pages) {
    const da::SqlSizeGuard guard(pages);
    return retrySqlCall(
        [&](dbc::Connection* connection) {
            const std::unique_ptr<dbc::PreparedStatement> statement = connection->prepareStatement(
                statementsHandler->getStatement(ESqlStatement::GET_SEARCH_PAGES));
            statement->setInt(0, static_cast<std::int32_t>(type));
            const std::unique_ptr<dbc::ResultSet> rows = statement->executeQuery();
            while (!resultSetAtEnd(rows)) {
                pages->push_back(
                    {rows->getInt(0), rows->getInt(1), rows->getString(2), rows->getString(3)});
            }
            return true;
        },
        guard.onRetry());
}

bool DataAccess::setExternalSearchPage(da::ExternalSearchType type, signed char order,
                                       const std::string& label, const std::string& link) {
    return retrySqlCall([&](dbc::Connection* connection) {
        const std::unique_ptr<dbc::PreparedStatement> statement = connection->prepareStatement(
            statementsHandler->getStatement(ESqlStatement::SET_SEARCH_PAGE));
        statement->setInt(0, static_cast<std::int32_t>(type));
        statement->setInt(1, order);
        statement->setString(2, label);
        statement->setString(3, link);
        statement->executeUpdate();
        return true;
    });
}

bool DataAccess::deleteExternalSearchPage(int searchPageId) {
    return retrySqlCall([&](dbc::Connection* connection) {
        const std::unique_ptr<dbc::PreparedStatement> statement = connection->prepareStatement(
            statementsHandler->getStatement(ESqlStatement::DELETE_SEARCH_PAGE));
        statement->setInt(0, searchPageId);
        return statement->executeUpdate() > 0;
    });
}

bool DataAccess::getComments(unsigned long long objectId, DatabaseObjectType type,
                             std::vector<da::Comment>* comments,
                             const std::vector<int>& commentIds) {
    // "IN ()" is no SQL: no ids select no comment.
    if (commentIds.empty()) {
        return true;
    }
    const da::SqlSizeGuard guard(comments);
    return retrySqlCall(
        [&](dbc::Connection* connection) {
            const std::unique_ptr<dbc::PreparedStatement> statement = connection->prepareStatement(
                formatStatement(statementsHandler, ESqlStatement::GET_COMMENTS,
                                fmt::format("{}", fmt::join(commentIds, ","))));
            statement->setInt64(0, static_cast<long long>(objectId));
            statement->setInt(1, static_cast<std::int32_t>(type));
            const std::unique_ptr<dbc::ResultSet> rows = statement->executeQuery();
            while (!resultSetAtEnd(rows)) {
                da::Comment comment;
                comment.commentId = rows->getInt(0);
                comment.commentValue = rows->getString(1);
                comment.authorName = rows->getString(2);
                comment.creationTime = rows->getDateTime(3);
                comment.lastEditTime = rows->getDateTime(4);
                comment.authorUuid = getUuidColumn(rows, 5);
                comments->push_back(std::move(comment));
            }
            return true;
        },
        guard.onRetry());
}

bool DataAccess::addComment(unsigned long long objectId, DatabaseObjectType type,
                            const da::UserUuid& author, const std::string& text,
                            audit_log::IAuditContext* context) {
    return retrySqlCallWithAudit(
        [&](dbc::Connection* connection, std::vector<ah::ActionHistoryRecord>* records) {
            const std::unique_ptr<dbc::PreparedStatement> statement = connection->prepareStatement(
                statementsHandler->getStatement(ESqlStatement::ADD_COMMENT));
            statement->setString(0, text);
            setUuidParameter(statement, 1, author.value(), true);
            statement->setInt64(2, static_cast<long long>(objectId));
            statement->setInt(3, static_cast<std::int32_t>(type));
            statement->executeUpdate();
            long long commentId = -1;
            connection->getLastInsertId(&commentId);
            records->push_back(commentRecord(static_cast<long long>(objectId), commentId, type,
                                             ah::ActionHistoryOperation::CommentAdded, author));
            return true;
        },
        context);
}

bool DataAccess::isCommentOwner(int commentId, const da::UserUuid& user) {
    return retrySqlCall([&](dbc::Connection* connection) {
        const std::unique_ptr<dbc::PreparedStatement> statement = connection->prepareStatement(
            statementsHandler->getStatement(ESqlStatement::GET_COMMENT_OWNER));
        statement->setInt(0, commentId);
        const std::unique_ptr<dbc::ResultSet> rows = statement->executeQuery();
        if (resultSetAtEnd(rows)) {
            return false;
        }
        return getUuidColumn(rows, 0) == user.value();
    });
}

bool DataAccess::updateComment(int commentId, const std::string& text, long long objectId,
                               DatabaseObjectType type, const da::UserUuid& user,
                               audit_log::IAuditContext* context) {
    return retrySqlCallWithAudit(
        [&](dbc::Connection* connection, std::vector<ah::ActionHistoryRecord>* records) {
            const std::unique_ptr<dbc::PreparedStatement> statement = connection->prepareStatement(
                statementsHandler->getStatement(ESqlStatement::UPDATE_COMMENT));
            statement->setString(0, text);
            statement->setInt(1, commentId);
            statement->executeUpdate();
            records->push_back(commentRecord(objectId, commentId, type,
                                             ah::ActionHistoryOperation::CommentUpdated, user));
            return true;
        },
        context);
}

bool DataAccess::deleteComment(int commentId, long long objectId, DatabaseObjectType type,
                               const da::UserUuid& user, audit_log::IAuditContext* context) {
    return retrySqlCallWithAudit(
        [&](dbc::Connection* connection, std::vector<ah::ActionHistoryRecord>* records) {
            const std::unique_ptr<dbc::PreparedStatement> statement = connection->prepareStatement(
                statementsHandler->getStatement(ESqlStatement::DELETE_COMMENT));
            statement->setInt(0, commentId);
            statement->executeUpdate();
            records->push_back(commentRecord(objectId, commentId, type,
                                             ah::ActionHistoryOperation::CommentDeleted, user));
            return true;
        },
        context);
}

bool DataAccess::getCommentObject(int commentId, GenericObjectReference& reference) {
    return retrySqlCall([&](dbc::Connection* connection) {
        const std::unique_ptr<dbc::PreparedStatement> statement = connection->prepareStatement(
            statementsHandler->getStatement(ESqlStatement::GET_COMMENT_OBJECT));
        statement->setInt(0, commentId);
        const std::unique_ptr<dbc::ResultSet> rows = statement->executeQuery();
        if (resultSetAtEnd(rows)) {
            reference = GenericObjectReference{};
            return false;
        }
        reference.id = rows->getInt64(0);
        reference.type = static_cast<DatabaseObjectType>(rows->getInt(1));
        return true;
    });
}

long long DataAccess::getProcessId(const ProcessInfo& process, int clientId) {
    long long processId = -1;
    retrySqlCall([&](dbc::Connection* connection) {
        const std::unique_ptr<dbc::PreparedStatement> statement = connection->prepareStatement(
            statementsHandler->getStatement(ESqlStatement::GET_PROCESS_ID));
        statement->setInt64(0, static_cast<long long>(process.pid));
        statement->setInt(1, clientId);
        std::uint32_t index = 2;
        setModuleIdentifierParameters(statement, process.umid, index);
        setTimePointParameter(statement.get(), static_cast<int>(index),
                              utils::TimePoint(utils::Duration(process.startTime)), false);
        const std::unique_ptr<dbc::ResultSet> rows = statement->executeQuery();
        if (!resultSetAtEnd(rows)) {
            processId = rows->getInt64(0);
        }
        return true;
    });
    return processId;
}

std::vector<UniqueModuleIdentifier> DataAccess::getSuspiciousModulesForProcess(
    long long processId) {
    std::vector<UniqueModuleIdentifier> modules;
    const da::SqlSizeGuard guard(&modules);
    retrySqlCall(
        [&](dbc::Connection* connection) {
            const std::unique_ptr<dbc::PreparedStatement> statement =
                connection->prepareStatement(statementsHandler->getStatement(
                    ESqlStatement::GET_PROCESS_SUSPICIOUS_LOADED_MODULES));
            statement->setInt64(0, processId);
            const std::unique_ptr<dbc::ResultSet> rows = statement->executeQuery();
            while (!resultSetAtEnd(rows)) {
                modules.push_back(getModuleIdentifierColumns(rows, 0, 1));
            }
            return true;
        },
        guard.onRetry());
    return modules;
}
