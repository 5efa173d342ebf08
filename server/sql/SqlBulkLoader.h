#pragma once
// Bulk insertion of a large row set: the caller writes the rows into a data file in the bulk
// format of the database in use (writeDataFile), and the database loads the whole file into a
// table in one operation (loadIntoTable). MySQL loads it with the BULK_INSERT statement (LOAD
// DATA LOCAL INFILE), which the connection may answer only with files of this directory;
// SQL Server's connection loads it itself.
//
// The data files live in the directory `Server.TemporaryBulksDirectory`; the serializer keeps
// only the latest and removes it when the loader ends (SqlBulkSerializer.h). The statements
// handler is borrowed and must outlive the loader. One thread at a time.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "server/ISqlStatementsHandler.h"
#include "server/sql/SqlBulkSerializer.h"

class ConfigurationManager;

// The serializer of `dbms`; none for a dialect without a bulk format.
std::unique_ptr<SqlBulkSerializer> createBulkSerializer(EDbmsType dbms);

class SqlBulkLoader {
public:
    // `configuration` may be null: then no directory is set and writeDataFile fails.
    SqlBulkLoader(const ISqlStatementsHandler* statements,
                  const ConfigurationManager* configuration);
    ~SqlBulkLoader();
    SqlBulkLoader(const SqlBulkLoader&) = delete;
    SqlBulkLoader& operator=(const SqlBulkLoader&) = delete;

    // Writes one new data file with `fill`, which returns false when it could not. Throws
    // SqlBulkSerializationException: "Could not create a temp file path for bulk insert" when
    // no directory is configured, "Could not create a file in '{}' for bulk insertion" when
    // the directory or file cannot be made, "Failed to serialize data in file '{}' for bulk
    // insertion" when `fill` returns false or the file could not be written whole. Exceptions
    // of `fill` pass through. The file is kept until the next call or the loader's end.
    void writeDataFile(const std::function<bool(SqlBulkSerializer*)>& fill);

    // Loads the last data file into `table` (`columns`: a column list, or empty for all in
    // table order); `mode` and `rows` go to the serializer. True when loaded; never false: SQL
    // errors propagate as dbc::SQLException, and so does a load that the connection answers
    // as not done (SqlBulkSerializationException "Bulk load of file '{}' into '{}' was not
    // done").
    bool loadIntoTable(dbc::Connection* connection, const std::string& table, std::int32_t mode,
                       std::uint64_t rows, const std::string& columns);

    // The last data file written; empty before the first.
    std::string dataFilePath() const;

private:
    const ISqlStatementsHandler* statements_;
    std::unique_ptr<SqlBulkSerializer> serializer_;
    std::string directory_;
};
