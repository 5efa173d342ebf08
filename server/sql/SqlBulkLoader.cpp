#include "server/sql/SqlBulkLoader.h"

#include <algorithm>

#include <fmt/format.h>

#include "ETWMonitorCommon/Utility/ConfigurationManager.h"
#include "ETWMonitorCommon/Utility/TextConversion.h"
#include "server/sql/Connection.h"
#include "server/sql/ESqlStatement.h"
#include "server/sql/MicrosoftSQLBulkSerializer.h"
#include "server/sql/MySQLBulkSerializer.h"
#include "server/sql/SqlStatement.h"

std::unique_ptr<SqlBulkSerializer> createBulkSerializer(EDbmsType dbms) {
    switch (dbms) {
        case EDbmsType::MySql:
            return std::make_unique<MySQLBulkSerializer>();
        case EDbmsType::MsSql:
            return std::make_unique<MicrosoftSQLBulkSerializer>();
    }
    return nullptr;
}

SqlBulkLoader::SqlBulkLoader(const ISqlStatementsHandler* statements,
                             const ConfigurationManager* configuration)
    : statements_(statements), serializer_(createBulkSerializer(statements->getDbmsType())) {
    if (configuration != nullptr) {
        directory_ =
            utils::wideToUtf8(configuration->getString(L"Server.TemporaryBulksDirectory", L""));
    }
}

SqlBulkLoader::~SqlBulkLoader() = default;

void SqlBulkLoader::writeDataFile(const std::function<bool(SqlBulkSerializer*)>& fill) {
    if (directory_.empty()) {
        throw SqlBulkSerializationException("Could not create a temp file path for bulk insert");
    }
    if (serializer_ == nullptr) {
        throw SqlBulkSerializationException(
            "Bulk insertion is not supported for this database type");
    }
    serializer_->open(directory_);
    const bool filled = fill(serializer_.get());
    // A write that failed (a full disk) would load a cut file as if it were whole.
    const bool written = serializer_->close();
    if (!filled || !written) {
        throw SqlBulkSerializationException(
            fmt::format("Failed to serialize data in file '{}' for bulk insertion", directory_));
    }
}

bool SqlBulkLoader::loadIntoTable(dbc::Connection* connection, const std::string& table,
                                  std::int32_t mode, std::uint64_t rows,
                                  const std::string& columns) {
    if (serializer_ == nullptr) {
        throw SqlBulkSerializationException(
            "Bulk insertion is not supported for this database type");
    }
    const std::string& path = serializer_->path();
    if (serializer_->usesConnectionBulkLoad(connection, table, mode, rows)) {
        // A load the connection did not do is failed here, as an SQL error is, so that no
        // caller can go on to report rows stored that never reached the table.
        if (!connection->bulkLoad(table, path, columns)) {
            throw SqlBulkSerializationException(
                fmt::format("Bulk load of file '{}' into '{}' was not done", path, table));
        }
        return true;
    }
    std::string literal = path;
    std::replace(literal.begin(), literal.end(), '\\', '/');
    // The path stands inside a quoted literal of the statement: a quote of the configured
    // directory is doubled, so it cannot end the literal.
    std::string quoted;
    quoted.reserve(literal.size());
    for (const char c : literal) {
        quoted += c;
        if (c == '\'') {
            quoted += '\'';
        }
    }
    const auto statement = connection->createStatement();
    statement->execute(
        formatStatement(statements_, ESqlStatement::BULK_INSERT, table, quoted, columns));
    // LOAD DATA gives no rows, so execute's own answer is false; a failed load has thrown.
    return true;
}

std::string SqlBulkLoader::dataFilePath() const {
    return serializer_ != nullptr ? serializer_->path() : std::string();
}
