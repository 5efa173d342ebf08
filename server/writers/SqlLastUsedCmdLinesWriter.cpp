/*
 * Collects the latest use of each command line in a map and writes the whole map to the database
 * in one bulk store. Both addLastUsed, at the limit, and `complete` take the map out under the
 * mutex and pass it to saveInDb without the lock, so other threads can go on adding while the
 * database works. A store that fails hands its map to restore, which merges it back.
 */
#include "server/writers/SqlLastUsedCmdLinesWriter.h"

#include <algorithm>
#include <exception>
#include <utility>

#include "ETWMonitorCommon/Utility/IReporting.h"
#include "server/sql/Connection.h"
#include "server/sql/ESqlStatement.h"
#include "server/sql/IConnectionManager.h"
#include "server/sql/SqlBulkLoader.h"
#include "server/sql/SqlRetry.h"
#include "server/sql/TemporaryTable.h"
#include "server/writers/DelayedWriterSupport.h"

namespace {

// saveInDb writes each row in this column order, the 8-byte id and then the date; a change here
// has to be made there too.
constexpr const char* kLastUsedTableColumns = "cmdLineId BIGINT NOT NULL, lastUsed DATE NOT NULL";

}  // namespace

SqlLastUsedCmdLinesWriter::SqlLastUsedCmdLinesWriter(IReporting* reporting,
                                                     const ISqlStatementsHandler* statements,
                                                     dbc::IConnectionManager* connections,
                                                     const ConfigurationManager* configuration,
                                                     std::int32_t maxEntries)
    : reporting_(reporting != nullptr ? reporting : dummyReporting()),
      statements_(statements),
      connections_(connections),
      configuration_(configuration),
      maxEntries_(maxEntries) {}

SqlLastUsedCmdLinesWriter::~SqlLastUsedCmdLinesWriter() = default;

void SqlLastUsedCmdLinesWriter::addLastUsed(std::int64_t cmdLineId, utils::TimePoint time) {
    LastUsedMap full;
    {
        std::lock_guard lock(mutex_);
        const auto [entry, inserted] = entries_.try_emplace(cmdLineId, time);
        // A known id leaves the size of the map unchanged, so only a new id can reach the limit
        // check below.
        if (!inserted) {
            entry->second = std::max(entry->second, time);
            return;
        }
        // The limit widened with its sign and compared unsigned: 0 stores every new id, a
        // negative limit is out of reach.
        const auto limit = static_cast<std::uint64_t>(static_cast<std::int64_t>(maxEntries_));
        // With maxEntries 3, the ids 7, 8, 7 and 9 store at the 9: the second 7 adds no entry, and
        // 3 < 3 is false.
        if (entries_.size() < limit) {
            return;
        }
        full = std::exchange(entries_, {});
    }
    saveInDb(full);
}

void SqlLastUsedCmdLinesWriter::complete() {
    LastUsedMap entries;
    {
        std::lock_guard lock(mutex_);
        entries = std::exchange(entries_, {});
    }
    saveInDb(entries);
}

// Does not test the limit, so the map may end up at or above it; with a limit of 0 or more, the
// next new id then starts a store again.
void SqlLastUsedCmdLinesWriter::restore(const LastUsedMap& entries) {
    std::lock_guard lock(mutex_);
    for (const auto& [id, time] : entries) {
        const auto [entry, inserted] = entries_.try_emplace(id, time);
        if (!inserted) {
            entry->second = std::max(entry->second, time);
        }
    }
}

void SqlLastUsedCmdLinesWriter::saveInDb(const LastUsedMap& entries) {
    if (entries.empty()) {
        return;
    }
    logFormatted(reporting_, ReportingLevelDebug, "Updating last_used_cmdlines_temp.lastUsed");
    // The file is written inside the try as well, so a failure there also puts the rows back.
    try {
        SqlBulkLoader loader(statements_, configuration_);
        loader.writeDataFile([&](SqlBulkSerializer* serializer) {
            for (const auto& [id, time] : entries) {
                serializer->writeInteger(id, 8, false);
                serializer->setDate(time);
                serializer->writeDate(false);
                serializer->endRow();
            }
            return true;
        });
        // Every attempt loads the same file; the update only moves dates later, so an attempt
        // that ran it before failing leaves nothing a second run would change.
        retrySqlCall(
            reporting_,
            [&] {
                // Connection and table are obtained anew in each attempt. The table is declared
                // after the connection and therefore ends first, while its connection still
                // exists.
                const auto connection =
                    connections_->getConnection(delayed_writer::kConnectionAttempts);
                const auto table =
                    createTemporaryTable(reporting_, kLastUsedTableColumns, statements_,
                                         connection.get(), "last_used_cmdlines_temp", true);
                loader.loadIntoTable(connection.get(), table->name(), 1, entries.size(), "");
                connection->createStatement()->executeUpdate(
                    statements_->getStatement(ESqlStatement::UPDATE_LAST_USED_CMDLINES));
            },
            [] {}, [] {}, delayed_writer::kMaxFailures);
    } catch (const dbc::SQLException& error) {
        reportSqlException(reporting_, error);
        restore(entries);
    } catch (const std::exception& error) {
        logFormatted(reporting_, ReportingLevelError,
                     "UpdateLastUsedCmdLines: Unknown error occurred when trying to update last "
                     "used command lines: {}",
                     error.what());
        restore(entries);
    }
}
