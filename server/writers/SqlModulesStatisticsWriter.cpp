/*
 * Stores usage statistics per module by loading them into a temporary table and merging that table
 * with one upsert. The base class turns what forEachStatistics visits into bulk rows
 * (prepareToSave) and runs the merge. The global writer sums entries per scope and module in a map
 * and stores them in `complete`, which addStatistics calls at the limit and the destructor calls
 * at the end. One mutex covers the map during both adding and storing, and entries leave the map
 * only after a successful store.
 */
#include "server/writers/SqlModulesStatisticsWriter.h"

#include <algorithm>
#include <exception>

#include "ETWMonitorCommon/Utility/IReporting.h"
#include "ETWMonitorCommon/telemetry/EventsStatistic.h"
#include "server/sql/Connection.h"
#include "server/sql/ESqlStatement.h"
#include "server/sql/IConnectionManager.h"
#include "server/sql/SqlBulkLoader.h"
#include "server/sql/SqlStatement.h"
#include "server/sql/SqlTransaction.h"
#include "server/sql/TemporaryTable.h"
#include "server/writers/DelayedWriterSupport.h"

namespace {

// The fields are written by position, so their order has to match the columns named by
// MODULES_STATISTICS_TEMPTABLE_COLUMNS; the module id comes first here, although the map key
// starts with the scope.
void writeModuleStatisticsRow(SqlBulkSerializer* serializer, const IModuleStatistics& entry) {
    const ModuleUsage& usage = entry.usage();
    serializer->writeInteger(entry.moduleId(), 8, false);
    serializer->writeInteger(entry.scopeId(), 4, false);
    serializer->setDateTime(usage.firstTime);
    serializer->writeDateTime(false);
    // Without a recorded use the two times carry no meaning, yet three nulls are still written so
    // that the fields after them stay in their columns.
    if (usage.hasUse) {
        serializer->setDateTime(usage.firstUse);
        serializer->writeDateTime(true);
        serializer->setDateTime(usage.lastUse);
        serializer->writeDateTime(true);
        delayed_writer::writeOptionalInteger(serializer, usage.useProcess, 8);
    } else {
        serializer->writeNull(delayed_writer::kNullDateTime);
        serializer->writeNull(delayed_writer::kNullDateTime);
        serializer->writeNull(delayed_writer::kNullBigInt);
    }
    for (const std::uint64_t counter : entry.counters()) {
        serializer->writeInteger(static_cast<std::int64_t>(counter), 8, false);
    }
    serializer->writeInteger(entry.seenCount(), 4, false);
    serializer->writeInteger(entry.executedCount(), 4, false);
    delayed_writer::writeOptionalInteger(serializer, usage.signatureVote, 4);
    delayed_writer::writeOptionalDateTime(serializer, usage.latestTime);
    serializer->endRow();
}

}  // namespace

ModuleStatisticsCounters moduleStatisticsCounters(const telemetry::EventsStatistic& statistic) {
    ModuleStatisticsCounters counters{};
    // Slot i holds the count of category i. mergeEntry adds slots by index and the row writer
    // emits them in the same order, so reordering the categories also changes which column each
    // count goes to.
    for (std::size_t i = 0; i < kModuleStatisticsCategories.size(); ++i) {
        counters[i] = statistic.getCount(kModuleStatisticsCategories[i]);
    }
    return counters;
}

ISqlModulesStatisticsWriter::ISqlModulesStatisticsWriter(IReporting* reporting,
                                                         const ISqlStatementsHandler* statements,
                                                         const ConfigurationManager* configuration)
    : reporting_(reporting != nullptr ? reporting : dummyReporting()),
      statements_(statements),
      configuration_(configuration) {}

ISqlModulesStatisticsWriter::~ISqlModulesStatisticsWriter() = default;

std::unique_ptr<TemporaryTable> ISqlModulesStatisticsWriter::prepareToSave(
    dbc::Connection* connection) const {
    if (statisticsCount() == 0) {
        return nullptr;
    }
    auto table = createTemporaryTable(
        reporting_,
        statements_->getStatement(ESqlStatement::MODULES_STATISTICS_TEMPTABLE_COLUMNS).text,
        statements_, connection, "modules_statistics_temp", true);
    SqlBulkLoader loader(statements_, configuration_);
    loader.writeDataFile([&](SqlBulkSerializer* serializer) {
        forEachStatistics(
            [&](const IModuleStatistics& entry) { writeModuleStatisticsRow(serializer, entry); });
        return true;
    });
    // The count is read after the rows were written, so the entries must not change in between or
    // the two would differ; the global writer holds its mutex throughout.
    loader.loadIntoTable(connection, table->name(), 1, statisticsCount(), "");
    return table;
}

void ISqlModulesStatisticsWriter::mergeModulesStatistics(const TemporaryTable& table,
                                                         dbc::Connection* connection) const {
    const SqlStatement upsert =
        formatStatement(statements_, ESqlStatement::UPSERT_MODULES_STATISTICS, table.name());
    const auto statement = connection->createStatement();
    if (statements_->getDbmsType() == EDbmsType::MsSql) {
        statement->execute(upsert);
    } else {
        statement->executeUpdate(upsert);
    }
}

void ISqlModulesStatisticsWriter::upsertModulesStatistics(const TemporaryTable& table,
                                                          dbc::Connection* connection) const {
    SqlTransaction transaction(statements_, connection, reporting_);
    mergeModulesStatistics(table, connection);
    // Committed here rather than at the end of the scope: a failed COMMIT must reach the
    // caller, which keeps its entries only when it learns of the failure.
    transaction.commit();
}

// A view of one map element that copies nothing. It is built for a single visit and holds
// references, so a visitor must not keep it.
class GlobalSqlModulesStatisticsWriterImpl::GlobalModuleStatistics final
    : public IModuleStatistics {
public:
    GlobalModuleStatistics(const Key& key, const Entry& entry) : key_(key), entry_(entry) {}
    std::int64_t moduleId() const override { return key_.second; }
    std::int32_t scopeId() const override { return key_.first; }
    const ModuleUsage& usage() const override { return entry_.usage; }
    const ModuleStatisticsCounters& counters() const override { return entry_.counters; }
    std::int32_t seenCount() const override { return entry_.seenCount; }
    std::int32_t executedCount() const override { return entry_.executedCount; }

private:
    const Key& key_;
    const Entry& entry_;
};

GlobalSqlModulesStatisticsWriterImpl::GlobalSqlModulesStatisticsWriterImpl(
    IReporting* reporting, const ISqlStatementsHandler* statements,
    const ConfigurationManager* configuration, dbc::IConnectionManager* connections,
    std::int32_t maxEntries)
    : GlobalSqlModulesStatisticsWriter(reporting, statements, configuration),
      connections_(connections),
      maxEntries_(maxEntries) {}

// Has to happen in this destructor: by the time the base destructor runs, entries_ is gone and
// virtual calls no longer reach this class. Entries that cannot be stored now end with the object.
GlobalSqlModulesStatisticsWriterImpl::~GlobalSqlModulesStatisticsWriterImpl() {
    complete();
}

void GlobalSqlModulesStatisticsWriterImpl::forEachStatistics(
    const std::function<void(const IModuleStatistics&)>& visit) const {
    for (const auto& [key, entry] : entries_) {
        visit(GlobalModuleStatistics(key, entry));
    }
}

void GlobalSqlModulesStatisticsWriterImpl::mergeEntry(Entry& held, const IModuleStatistics& added) {
    const ModuleUsage& use = added.usage();
    ModuleUsage& usage = held.usage;
    if (use.hasUse) {
        if (!usage.hasUse) {
            usage.hasUse = true;
            usage.useProcess = use.useProcess;
            usage.firstUse = use.firstUse;
            usage.lastUse = use.lastUse;
        } else {
            // The process belongs to the earliest use, so the two move together: held 10:00 by
            // process 4 and added 09:00 by process 7 gives 09:00 and 7. With 11:00 added instead,
            // 4 stays; 7 would be taken only if no process were held.
            if (use.firstUse < usage.firstUse) {
                usage.firstUse = use.firstUse;
                usage.useProcess = use.useProcess;
            } else if (!usage.useProcess) {
                usage.useProcess = use.useProcess;
            }
            usage.lastUse = std::max(usage.lastUse, use.lastUse);
        }
    }
    usage.firstTime = std::min(usage.firstTime, use.firstTime);
    if (use.latestTime) {
        usage.latestTime =
            usage.latestTime ? std::max(*usage.latestTime, *use.latestTime) : *use.latestTime;
    }
    for (std::size_t i = 0; i < held.counters.size(); ++i) {
        held.counters[i] += added.counters()[i];
    }
    held.seenCount += added.seenCount();
    held.executedCount += added.executedCount();
}

void GlobalSqlModulesStatisticsWriterImpl::addStatistics(std::int32_t scopeId,
                                                         const IModuleStatistics& entry) {
    bool full = false;
    {
        std::lock_guard lock(mutex_);
        const Key key{scopeId, entry.moduleId()};
        const auto found = entries_.find(key);
        if (found == entries_.end()) {
            // A new entry copies the caller's usage with its vote, so the vote is cleared in the
            // map itself; rows of the global writer carry none.
            entries_
                .emplace(key, Entry{entry.usage(), entry.counters(), entry.seenCount(),
                                    entry.executedCount()})
                .first->second.usage.signatureVote.reset();
        } else {
            mergeEntry(found->second, entry);
            found->second.usage.signatureVote.reset();
        }
        // 0 turns the limit off, and -1 widens to 2^64 - 1, which the map does not reach. With 2,
        // adding module 100 twice for scope 5 and then for scope 6 stores at the third call, when
        // two keys are held.
        full = maxEntries_ != 0 && entries_.size() >= static_cast<std::uint64_t>(
                                                          static_cast<std::int64_t>(maxEntries_));
    }
    // `complete` takes the mutex itself, so it is called after the block above has released it. If
    // another thread has stored everything by then, it finds no entry and returns.
    if (full) {
        complete();
    }
}

void GlobalSqlModulesStatisticsWriterImpl::complete() {
    try {
        // Held for the whole store, so addStatistics waits meanwhile and the clear below drops
        // exactly the rows that were written.
        std::lock_guard lock(mutex_);
        if (statisticsCount() == 0) {
            return;
        }
        const auto connection = connections_->getConnection(delayed_writer::kConnectionAttempts);
        std::unique_ptr<TemporaryTable> table;
        delayed_writer::storeInTransactionOnce(reporting_, statements_, *connection, table,
                                               [&](dbc::Connection* session) {
                                                   table = prepareToSave(session);
                                                   mergeModulesStatistics(*table, session);
                                               });
        // Reached only when the store did not throw. After an error the entries stay for the next
        // call, and while the limit is reached each further addStatistics tries again.
        entries_.clear();
    } catch (const dbc::SQLException& error) {
        reportSqlException(reporting_, error);
    } catch (const std::exception& error) {
        logFormatted(reporting_, ReportingLevelError,
                     "UpdateGlobalModulesStatistics: Unknown error occurred when trying to update "
                     "global modules statistics: {}",
                     error.what());
    }
}
