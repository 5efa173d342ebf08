// The flush steps that add to processes already stored: ends (and ends that turned out wrong),
// scripts, flags and compromise marks; then the per-process event counters, the access masks
// of process-open events, the executables and processes that dropped a module, and the modules
// rules marked suspicious in a process.
//
// Every step skips what refers to a row that was never written (id -1): binding -1 would make
// rows that point at nothing. Each empties its collection only once its SQL returned, so a
// flush that failed hands the same entries to the next one. Writing an entry again is harmless:
// the statements of one entry set values or ignore a row already there, and the statistics,
// which add, and the access rows, which append, go in one transaction each.

#include "server/eventwriter/worker/SqlWriterWorker.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <future>
#include <iterator>
#include <memory>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "ETWMonitorCommon/Utility/ResultSet.h"
#include "ETWMonitorCommon/telemetry/EventsStatistic.h"
#include "server/eventwriter/worker/ModuleReference.h"
#include "server/eventwriter/worker/ProcessReference.h"
#include "server/groups/INode.h"
#include "server/sql/Connection.h"
#include "server/sql/ESqlStatement.h"
#include "server/sql/RowFunctions.h"
#include "server/sql/SqlBulkLoader.h"
#include "server/sql/SqlStatement.h"
#include "server/sql/StatementFunctions.h"
#include "server/sql/TemporaryTable.h"

namespace {

// The counters a process row keeps, in the order the statistics statement takes them.
constexpr unsigned kFileCounter = 1;
constexpr unsigned kRegistryCounter = 2;
constexpr unsigned kExeDropsCounter = 18;
constexpr std::array<unsigned, 7> kStoredProcessCounters = {
    telemetry::EventsStatistic::kConnections,
    telemetry::EventsStatistic::kTrafficSize,
    telemetry::EventsStatistic::kTrafficInterval,
    kFileCounter,
    kRegistryCounter,
    kExeDropsCounter,
    telemetry::EventsStatistic::kSubprocesses};

constexpr const char* kProcessAccessTable = "events_process_access";

// Up to this many processes the statistics procedure runs once for each: the set form's table,
// load, two merges and emptying are five statements of their own.
constexpr std::size_t kRowByRowProcessStatistics = 8;
constexpr const char* kProcessStatisticsColumns =
    "processId BIGINT NOT NULL PRIMARY KEY, connections BIGINT NOT NULL, trafficSize BIGINT NOT "
    "NULL, trafficInterval BIGINT NOT NULL, files BIGINT NOT NULL, registry BIGINT NOT NULL, "
    "exeDrops BIGINT NOT NULL, subprocesses BIGINT NOT NULL";

std::unique_ptr<dbc::PreparedStatement> prepare(dbc::Connection* connection,
                                                const ISqlStatementsHandler* statements,
                                                ESqlStatement id) {
    return connection->prepareStatement(statements->getStatement(id));
}

}  // namespace

void SqlWriterWorker::saveProcessEnds() {
    // One statement for the whole batch; ids are our own integers, so they may be formatted in.
    fmt::basic_memory_buffer<char, 500> ids;
    for (const std::shared_ptr<ProcessReference>& process : processEndsToClear) {
        if (process->id() == -1) {
            continue;
        }
        if (ids.size() != 0) {
            ids.push_back(',');
        }
        fmt::format_to(std::back_inserter(ids), "{}", process->id());
    }
    if (ids.size() != 0) {
        const SqlStatement clear =
            formatStatement(statements, ESqlStatement::CLEAR_PROCESS_END, fmt::to_string(ids));
        retrySqlCall([&](dbc::Connection* connection) {
            connection->createStatement()->executeUpdate(clear);
        });
    }
    processEndsToClear.clear();

    std::vector<const EndedProcess*> ends;
    for (const auto& [key, ended] : runningProcesses) {
        if (ended.stored && ended.reference->id() != -1) {
            ends.push_back(&ended);
        }
    }
    if (!ends.empty()) {
        retrySqlTransaction([&](dbc::Connection* connection) {
            const auto update = prepare(connection, statements, ESqlStatement::UPDATE_PROCESS_END);
            for (const EndedProcess* ended : ends) {
                setTimePointParameter(update.get(), 0, ended->endTime, false);
                // A rundown's end only says the agent stopped watching: not a real end.
                update->setInt(1, ended->endKind != 0 ? 1 : 0);
                update->setInt64(2, ended->reference->id());
                update->executeUpdate();
            }
        });
    }
    runningProcesses.clear();
}

void SqlWriterWorker::saveScripts() {
    for (const auto& [process, script] : pendingScripts) {
        const std::int64_t processId = process->id();
        if (processId == -1) {
            continue;
        }
        const std::int64_t sourceId =
            script.secondProcess != nullptr ? script.secondProcess->id() : -1;
        retrySqlCall([&](dbc::Connection* connection) {
            const auto update = prepare(connection, statements, ESqlStatement::UPDATE_SCRIPT);
            update->setInt64(0, processId);
            update->setInt64(1, sourceId);
            setStringParameter(update.get(), 2, script.text, 0);
            update->executeUpdate();
        });
    }
    pendingScripts.clear();
}

void SqlWriterWorker::saveProcessesFlags() {
    for (const std::shared_ptr<ProcessReference>& process : processesWithChangedFlags) {
        const std::int64_t processId = process->id();
        if (processId == -1) {
            continue;
        }
        const auto flags = static_cast<std::int32_t>(process->flags());
        retrySqlCall([&](dbc::Connection* connection) {
            const auto update =
                prepare(connection, statements, ESqlStatement::UPDATE_PROCESS_FLAGS);
            update->setInt(0, flags);
            update->setInt64(1, processId);
            update->executeUpdate();
        });
    }
    processesWithChangedFlags.clear();
}

void SqlWriterWorker::saveCompromisedProcesses() {
    for (const CompromisedMark& mark : compromisedMarks) {
        const std::int64_t processId = mark.process->id();
        if (processId == -1) {
            continue;
        }
        const std::int32_t ruleId = mark.event != nullptr ? mark.event->ruleId : 0;
        const utils::TimePoint time =
            mark.event != nullptr ? mark.event->timestamp : utils::TimePoint{};
        retrySqlCall([&](dbc::Connection* connection) {
            // A record the batch did not store has no row (-1): the mark then names no event.
            const std::int64_t eventId = std::max<std::int64_t>(
                0, getTriggeringEventId(connection, mark.position, time, mark.process));
            const auto insert =
                prepare(connection, statements, ESqlStatement::MARK_PROCESS_AS_COMPROMISED);
            insert->setInt64(0, processId);
            insert->setInt64(1, eventId);
            insert->setInt(2, ruleId);
            insert->executeUpdate();
        });
    }
    compromisedMarks.clear();
}

std::vector<std::pair<std::int64_t, const telemetry::EventsStatistic*>>
SqlWriterWorker::changedProcessStatistics() const {
    std::vector<std::pair<std::int64_t, const telemetry::EventsStatistic*>> changed;
    for (const auto& [process, statistic] : processStatistics) {
        const std::int64_t processId = process->id();
        if (statistic != nullptr && processId != -1 &&
            std::ranges::any_of(kStoredProcessCounters, [&](unsigned counter) {
                return statistic->getCount(counter) != 0;
            })) {
            changed.emplace_back(processId, statistic.get());
        }
    }
    return changed;
}

std::future<void> SqlWriterWorker::saveProcessStatisticsBeside() {
    if (statements->getDbmsType() != EDbmsType::MySql ||
        processStatistics.size() <= kRowByRowProcessStatistics) {
        return {};
    }
    auto changed = changedProcessStatistics();
    if (changed.size() <= kRowByRowProcessStatistics) {
        return {};
    }
    std::shared_ptr<dbc::Connection> session = sessionApart();
    if (session == nullptr) {
        return {};
    }
    try {
        return std::async(std::launch::async,
                          [this, session = std::move(session), changed = std::move(changed)] {
                              saveProcessStatisticsSet(changed, session);
                          });
    } catch (const std::system_error&) {
        // No thread to be had: the step stores them in its turn.
        return {};
    }
}

void SqlWriterWorker::joinProcessStatistics(std::future<void>* beside) {
    if (beside->valid()) {
        beside->get();
        processStatistics.clear();
    }
}

void SqlWriterWorker::saveProcessStatistics() {
    const auto changed = changedProcessStatistics();
    if (changed.size() > kRowByRowProcessStatistics) {
        saveProcessStatisticsSet(changed);
    } else if (!changed.empty()) {
        // On the transaction's own connection: the counters are added to what is stored, so an
        // update made outside the transaction would stay through a failed attempt and be added
        // again by the retry. For the same reason a COMMIT whose reply was lost is looked up
        // rather than tried again.
        retrySqlTransactionOnce([&](dbc::Connection* connection) {
            const auto update =
                prepare(connection, statements, ESqlStatement::UPDATE_PROCESS_STATISTICS);
            for (const auto& [processId, statistic] : changed) {
                update->setInt64(0, processId);
                int index = 1;
                for (const unsigned counter : kStoredProcessCounters) {
                    update->setInt64(index++,
                                     static_cast<std::int64_t>(statistic->getCount(counter)));
                }
                update->executeUpdate();
            }
        });
    }
    processStatistics.clear();
}

void SqlWriterWorker::saveProcessStatisticsSet(
    const std::vector<std::pair<std::int64_t, const telemetry::EventsStatistic*>>& changed,
    std::shared_ptr<dbc::Connection> session) {
    SqlBulkLoader loader(statements, configuration);
    loader.writeDataFile([&](SqlBulkSerializer* serializer) {
        for (const auto& [processId, statistic] : changed) {
            serializer->writeInteger(processId, 8, false);
            for (const unsigned counter : kStoredProcessCounters) {
                serializer->writeInteger(static_cast<std::int64_t>(statistic->getCount(counter)), 8,
                                         false);
            }
            serializer->endRow();
        }
        return true;
    });
    // In one transaction, as the row-by-row form: the loaded rows go with a failed attempt, and
    // the retry adds them once.
    const auto store = [&](dbc::Connection* connection) {
        // Dropped rather than emptied: the 7,144 rows of a mixed-stream flush took 0.014 s to
        // delete.
        const std::unique_ptr<TemporaryTable> table =
            createDroppedTemporaryTable(reporting, kProcessStatisticsColumns, statements,
                                        connection, "process_statistics_temp", true);
        loader.loadIntoTable(connection, table->name(), 1, changed.size(), "");
        for (const ESqlStatement merge : {ESqlStatement::ADD_PROCESS_STATISTICS_FROM_TEMP,
                                          ESqlStatement::ADD_PROCESS_SUBPROCESSES_FROM_TEMP}) {
            connection->createStatement()->executeUpdate(
                formatStatement(statements, merge, table->name()));
        }
    };
    if (session != nullptr) {
        retry.retrySqlTransactionOnceOn(std::move(session), store);
    } else {
        retrySqlTransactionOnce(store);
    }
}

void SqlWriterWorker::saveModuleDrops() {
    const std::int32_t clientId = node->getId();
    for (const ModuleDropRecord& drop : moduleDrops) {
        const std::int64_t droppedId = drop.module != nullptr ? drop.module->getId() : -1;
        const std::int64_t droppingId =
            drop.processImage != nullptr ? drop.processImage->getId() : -1;
        if (droppedId == -1 || droppingId == -1) {
            continue;
        }
        const std::int64_t processId = drop.process != nullptr ? drop.process->id() : -1;
        retrySqlCall([&](dbc::Connection* connection) {
            const auto bind = [&](dbc::PreparedStatement* statement) {
                statement->setInt64(0, droppedId);
                statement->setInt(1, clientId);
                statement->setInt64(2, droppingId);
            };
            const auto insert =
                prepare(connection, statements, ESqlStatement::INSERT_MODULE_ORIGIN_EXECUTABLE);
            bind(insert.get());
            insert->executeUpdate();
            const auto check =
                prepare(connection, statements,
                        ESqlStatement::CHECK_RECORD_EXISTS_IN_MODULE_ORIGIN_EXECUTABLES);
            bind(check.get());
            const std::unique_ptr<dbc::ResultSet> row = check->executeQuery();
            if (row == nullptr || !row->next() || processId == -1) {
                return;
            }
            const std::int64_t dropId = row->getInt64(0);
            const auto link = prepare(connection, statements,
                                      ESqlStatement::INSERT_MODULE_ORIGIN_EXECUTABLE_PROCESS);
            link->setInt64(0, dropId);
            link->setInt64(1, processId);
            link->executeUpdate();
        });
    }
    moduleDrops.clear();
}

void SqlWriterWorker::saveProcessAccess() {
    if (processAccessRecords.empty()) {
        return;
    }
    static const std::array<const char*, 3> Columns = {"eventId", "timestamp", "access"};
    static const std::string BulkColumns = fmt::format("{}", fmt::join(Columns, ","));
    {
        SqlBulkLoader loader(statements, configuration);
        std::uint64_t rows = 0;
        loader.writeDataFile([&](SqlBulkSerializer* serializer) {
            for (const ProcessAccessRecord& access : processAccessRecords) {
                if (access.eventIndex < 0 ||
                    static_cast<std::uint64_t>(access.eventIndex) >= eventRecords.size()) {
                    continue;
                }
                const SqlEventRecord& record = eventRecords[access.eventIndex];
                if (record.filteredOut || record.id == -1) {
                    continue;
                }
                serializer->writeInteger(record.id, 8, false);
                const utils::TimePoint time{utils::Duration(access.time)};
                if (serializer->lastDateTime() != time) {
                    serializer->setDateTime(time);
                }
                serializer->writeDateTime(false);
                serializer->writeInteger(access.accessRights, 4, false);
                serializer->endRow();
                ++rows;
            }
            return true;
        });
        retrySqlTransaction([&](dbc::Connection* connection) {
            loader.loadIntoTable(connection, kProcessAccessTable, 1, rows, BulkColumns);
        });
    }
    processAccessRecords.clear();
}

void SqlWriterWorker::saveProcessSuspiciousModules() {
    for (const auto& [process, modules] : suspiciousModules) {
        const std::int64_t processId = process->id();
        if (processId == -1) {
            continue;
        }
        for (const UniqueModuleIdentifier& module : modules) {
            retrySqlCall([&](dbc::Connection* connection) {
                const auto mark =
                    prepare(connection, statements, ESqlStatement::SET_MODULE_IS_SUSPICIOUS);
                mark->setBoolean(0, true);
                mark->setInt64(1, processId);
                std::uint32_t index = 2;
                setModuleIdentifierParameters(mark, module, index);
                mark->executeUpdate();
            });
        }
    }
    suspiciousModules.clear();
}
