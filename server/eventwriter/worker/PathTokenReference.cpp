/*
 * Gives a path token its database row by inserting the text first and looking it up by name when
 * the insert changes nothing. The outcome lands in id_, which later calls test to skip the
 * database until forgetId sets it back to -1.
 */
#include "server/eventwriter/worker/PathTokenReference.h"

#include <fmt/format.h>

#include "ETWMonitorCommon/Utility/TextConversion.h"
#include "server/eventwriter/worker/SqlWriterError.h"
#include "server/sql/Connection.h"
#include "server/sql/ESqlStatement.h"

void NewPathTokenReference::save(dbc::Connection* connection,
                                 const ISqlStatementsHandler* statements) {
    if (id_ != -1) {
        return;
    }
    const auto insert = connection->prepareStatement(statements->getStatement(
        isFile_ ? ESqlStatement::INSERT_MODULE_FILE : ESqlStatement::INSERT_MODULE_DIRECTORY));
    insert->setWString(0, text_);
    if (insert->executeUpdate() > 0) {
        // Read into a local, so a failed retrieval leaves id_ at -1 and a later save starts over.
        std::int32_t id = -1;
        if (!connection->getLastInsertId(&id)) {
            throwSqlWriterError(
                fmt::format("Retrieving last inserted id failed for path token: '{}'",
                            utils::wideToUtf8(text_)));
        }
        id_ = id;
        return;
    }
    const auto lookup = connection->prepareStatement(
        statements->getStatement(isFile_ ? ESqlStatement::GET_MODULE_FILE_BY_NAME
                                         : ESqlStatement::GET_MODULE_DIRECTORY_BY_NAME));
    lookup->setWString(0, text_);
    const auto rows = lookup->executeQuery();
    if (rows == nullptr || !rows->next()) {
        throwSqlWriterError(fmt::format("Could not insert nor select a path token: '{}'",
                                        utils::wideToUtf8(text_)));
    }
    // The next() call above has already moved to the first row, which must happen before column 0
    // is read.
    id_ = rows->getInt(0);
}
