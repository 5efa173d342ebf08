// The flush step that stores the batch's event records: one data file of their rows loaded
// into "events_temp", the directory and file-name texts turned into token ids with a fixed
// number of set-based statements, and one statement that copies the rows into the events
// table. The additional data of the stored events (per-kind savers, registry values, the users
// of user-activity events) and the per-day counts follow.
//
// Ids: a block is taken from the process-wide counter and written into the data file, but the
// records keep their ids only once the load succeeded. A record with an id is skipped by every
// later flush, so an id kept after a failed load would lose its event for good; the taken
// block is not returned (ids may have gaps). For the same reason the additional data is
// written after the events: rows of a failed load would otherwise be left without their event
// and collide with the next flush's copies.
//
// A load whose reply was lost may still have been stored: every later attempt, in this flush
// or a later one, loads the record under the id it was first given, and the copy into the
// events table leaves a row that is already there as it is. A batch is thus stored once
// whether or not the lost attempt committed, and never dropped.

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "ETWMonitorCommon/Utility/IReporting.h"
#include "ETWMonitorCommon/events/BaseEvent.h"
#include "ETWMonitorCommon/telemetry/EventsStatistic.h"
#include "server/eventwriter/IFileDirCache.h"
#include "server/eventwriter/worker/ProcessReference.h"
#include "server/eventwriter/worker/SqlWriterIdCounters.h"
#include "server/eventwriter/worker/SqlWriterWorker.h"
#include "server/eventwriter/worker/UserGroupReference.h"
#include "server/eventwriter/worker/UserReference.h"
#include "server/sql/Connection.h"
#include "server/sql/ESqlStatement.h"
#include "server/sql/SqlBulkLoader.h"
#include "server/sql/SqlBulkSerializer.h"
#include "server/sql/SqlStatement.h"
#include "server/sql/StatementFunctions.h"
#include "server/sql/TemporaryTable.h"
#include "server/writers/SqlClientsStatusWriter.h"
#include "server/writers/SqlDelayedWriters.h"

namespace {

// The NULL type codes of the bulk serializers, by value kind.
constexpr std::int32_t kEventNullByte = 0;
constexpr std::int32_t kEventNullInt32 = 2;
constexpr std::int32_t kEventNullInt64 = 3;
constexpr std::int32_t kEventNullToken = 5;

constexpr std::size_t kMaxDirectoryLength = 330;
constexpr std::size_t kMaxFileNameLength = 260;
constexpr std::size_t kRegistryRowsPerStatement = 1000;
constexpr std::size_t kMaxRegistryTextLength = 255;
constexpr std::size_t kMaxRegistryBytesLength = 255;
constexpr std::size_t kMaxUserDataTextLength = 256;

constexpr const char* kUserDataColumns =
    "eventId, timestamp, targetUserId, doneByUserId, userGroupId, logonType, authPackageName, "
    "logonProcessName, elevatedToken";

std::string statementText(const ISqlStatementsHandler* statements, ESqlStatement id) {
    return statements->getStatement(id).text;
}

// `text` with U+FFFD for every unit that is no Unicode scalar value (a lone surrogate).
std::wstring withReplacementCharacters(const std::wstring& text) {
    std::wstring mended = text;
    for (wchar_t& c : mended) {
        const auto value = static_cast<std::uint32_t>(c);
        if ((value >= 0xD800 && value <= 0xDFFF) || value > 0x10FFFF) {
            c = static_cast<wchar_t>(0xFFFD);
        }
    }
    return mended;
}

// One part of a row: the token id when the cache knows the text, else the text for the
// server to resolve. The check for unconvertible text costs nothing unless the conversion
// refused it; `mended` is set then.
void writeTokenPart(SqlBulkSerializer* serializer, const std::wstring& text,
                    const IFileDirCache::Token& token, FileDirStatistics* statistics,
                    bool* mended) {
    if (token.found) {
        serializer->writeNull(kEventNullToken);
        serializer->writeInteger(token.id, 8, true);
        serializer->writeInteger(0, 1, true);
        ++statistics->fromCache;
    } else {
        try {
            serializer->writeWideText(text.data(), text.size(), true, false);
        } catch (const SqlBulkSerializationException&) {
            const std::wstring replaced = withReplacementCharacters(text);
            serializer->writeWideText(replaced.data(), replaced.size(), true, false);
            *mended = true;
        }
        serializer->writeNull(kEventNullInt64);
        serializer->writeNull(kEventNullByte);
    }
}

void writeProcessId(SqlBulkSerializer* serializer,
                    const std::shared_ptr<ProcessReference>& process) {
    if (process && process->id() != -1) {
        serializer->writeInteger(process->id(), 8, true);
    } else {
        serializer->writeNull(kEventNullInt64);
    }
}

void setDateTimeOnChange(SqlBulkSerializer* serializer, utils::TimePoint time) {
    if (serializer->lastDateTime() != time) {
        serializer->setDateTime(time);
    }
}

std::string fileDirStatisticsText(const FileDirStatistics& statistics) {
    return fmt::format("{}/{}/{}/{}", statistics.fromCache, statistics.fromDb, statistics.inserted,
                       statistics.total);
}

// "(?,?,?,?,?)" once per row, separated by ",".
std::string registryPlaceholders(std::size_t rows) {
    std::string text;
    text.reserve(rows * 12);
    for (std::size_t i = 0; i < rows; ++i) {
        text += i == 0 ? "(?,?,?,?,?)" : ",(?,?,?,?,?)";
    }
    return text;
}

}  // namespace

void logFileDirStatistics(IReporting* reporting, std::string_view message,
                          const FileDirStatistics& files, const FileDirStatistics& directories) {
    if (reporting == nullptr || !reporting->isEnabled(ReportingLevelDebug)) {
        return;
    }
    reporting->report(ReportingLevelDebug,
                      fmt::format(fmt::runtime(message), fileDirStatisticsText(files),
                                  fileDirStatisticsText(directories)));
}

void SqlWriterWorker::saveEvents() {
    if (eventRecords.empty()) {
        return;
    }
    std::vector<SqlEventRecord*> collected;
    // Records an earlier flush of this batch stored: their additional data may still wait.
    bool storedBefore = false;
    for (SqlEventRecord& record : eventRecords) {
        if (!record.filteredOut && record.id == -1) {
            collected.push_back(&record);
        }
        storedBefore = storedBefore || record.id != -1;
    }

    if (!collected.empty()) {
        const auto withoutId =
            std::count_if(collected.begin(), collected.end(),
                          [](const SqlEventRecord* record) { return record->takenId == -1; });
        if (withoutId != 0) {
            std::int64_t next = sql_writer_ids::takeEventIds(withoutId);
            for (SqlEventRecord* record : collected) {
                if (record->takenId == -1) {
                    record->takenId = next++;
                }
            }
        }
        FileDirStatistics files;
        FileDirStatistics directories;
        SqlBulkLoader loader(statements, configuration);
        // The ids go into the data file only; the records take them once the load succeeded.
        loader.writeDataFile([&](SqlBulkSerializer* serializer) {
            writeEventRows(serializer, collected, &files, &directories);
            return true;
        });
        retrySqlCall([&](dbc::Connection* connection) {
            const std::unique_ptr<dbc::Statement> statement = connection->createStatement();
            const std::unique_ptr<TemporaryTable> table = createTemporaryTable(
                reporting,
                fmt::format(fmt::runtime(
                                statementText(statements, ESqlStatement::EVENTS_TEMPTABLE_COLUMNS)),
                            kMaxDirectoryLength, kMaxFileNameLength),
                statements, connection, "events_temp", true);
            loader.loadIntoTable(connection, table->name(), 1, collected.size(), "");
            resolvePathTokens(table->name(), ESqlStatement::UPDATE_TEMP_DIRECTORIES,
                              ESqlStatement::INSERT_DIRECTORIES,
                              ESqlStatement::UPDATE_DIRECTORIES_DATE, &directories,
                              statement.get());
            resolvePathTokens(table->name(), ESqlStatement::UPDATE_TEMP_FILES,
                              ESqlStatement::INSERT_FILES, ESqlStatement::UPDATE_FILES_DATE, &files,
                              statement.get());
            executeSql(
                statement.get(),
                fmt::format(fmt::runtime(statementText(statements, ESqlStatement::INSERT_EVENTS)),
                            dailyEvents.clientId, table->name()),
                ESqlStatement::INSERT_EVENTS);
            logFileDirStatistics(reporting,
                                 "FileDir statistics: fromCache/fromDb/inserted/total; "
                                 "Events - files: {}; Events - dirs: {}",
                                 files, directories);
        });
        for (SqlEventRecord* record : collected) {
            record->id = record->takenId;
        }
        // Counted once the rows are stored, so that a load tried again by a later flush does
        // not count its events twice.
        for (SqlEventRecord* record : collected) {
            countEventStatistics(*record->event,
                                 record->process ? record->process->imageModule() : nullptr,
                                 record->process);
            const std::shared_ptr<ProcessReference>* parent = nullptr;
            if (record->operationCode == 6) {
                parent = &record->process;
            } else if (record->operationCode == 201 || record->operationCode == 203) {
                parent = &record->secondProcess;
            }
            if (parent != nullptr && *parent != nullptr) {
                std::unique_ptr<telemetry::EventsStatistic>& statistic = processStatistics[*parent];
                if (statistic == nullptr) {
                    statistic = std::make_unique<telemetry::EventsStatistic>();
                }
                statistic->incrementSubprocesses();
            }
        }
    }
    // The savers empty their queues once stored, so a flush after one that failed here writes
    // only what is still missing.
    if (!collected.empty() || storedBefore) {
        insertEventsAdditionalData();
    }

    if (eventsThreshold.latest != 0 && delayedWriters != nullptr &&
        delayedWriters->clientsStatusWriter() != nullptr) {
        delayedWriters->clientsStatusWriter()->setLastEventTime(
            dailyEvents.clientId, utils::toTimePoint(eventsThreshold.latest));
    }
    uploadDailyEvents();
}

void SqlWriterWorker::writeEventRows(SqlBulkSerializer* serializer,
                                     const std::vector<SqlEventRecord*>& records,
                                     FileDirStatistics* files, FileDirStatistics* directories) {
    bool mended = false;
    for (const SqlEventRecord* record : records) {
        const RecordTarget& target = record->target;
        serializer->writeInteger(record->takenId, 8, false);
        setDateTimeOnChange(serializer, record->event->timestamp);
        serializer->writeDateTime(false);
        serializer->writeInteger(record->operationCode, 1, false);
        serializer->writeInteger(static_cast<std::int16_t>(target.knownPathId), 2, true);
        const IFileDirCache::Token noToken;
        writeTokenPart(
            serializer, target.firstText,
            fileDirCache != nullptr ? fileDirCache->findDirectory(target.firstText) : noToken,
            directories, &mended);
        writeTokenPart(
            serializer, target.secondText,
            fileDirCache != nullptr ? fileDirCache->findFile(target.secondText) : noToken, files,
            &mended);
        serializer->writeInteger(static_cast<std::uint8_t>(target.category), 1, true);
        serializer->writeInteger(static_cast<std::uint16_t>(target.detail), 4, true);
        writeProcessId(serializer, record->process);
        writeProcessId(serializer, record->secondProcess);
        serializer->endRow();
    }
    files->total = static_cast<std::int64_t>(records.size());
    directories->total = static_cast<std::int64_t>(records.size());
    if (mended && !std::exchange(unconvertiblePathLogged, true)) {
        logFormatted(reporting != nullptr ? reporting : dummyReporting(), ReportingLevelError,
                     "SqlWriter: event paths that are not valid Unicode are stored with U+FFFD in "
                     "place of what cannot be converted");
    }
}

void SqlWriterWorker::resolvePathTokens(const std::string& table, ESqlStatement update,
                                        ESqlStatement insert, ESqlStatement date,
                                        FileDirStatistics* statistics, dbc::Statement* statement) {
    const std::string updateText =
        fmt::format(fmt::runtime(statementText(statements, update)), table);
    statistics->fromDb = executeSqlUpdate(statement, updateText, update);
    statistics->inserted = executeSqlUpdate(
        statement, fmt::format(fmt::runtime(statementText(statements, insert)), table), insert);
    // Gives the rows whose token was just inserted its id.
    executeSqlUpdate(statement, updateText, update);
    if (statements->getDbmsType() == EDbmsType::MySql) {
        executeSql(statement, fmt::format(fmt::runtime(statementText(statements, date)), table),
                   date);
    }
}

void SqlWriterWorker::insertEventsAdditionalData() {
    saveFileRenameEventsData();
    saveAdditionalModuleEventsData();
    bulkUploadDnsEventsData();
    saveEventsUserData();
    saveAmsiTriggerEventsData();
    saveVolumeShadowCopyDeleteEventsData();
    saveWmiPersistenceEvents();
    saveWmiExecutionEvents();
    bulkSaveWmiQueryEvents();
    saveTcpIpProtocolIdentifiedEvents();
    saveWinServicesActivityEvents();
    saveWinScheduledTaskEvents();
    saveBitsJobAddFileEvents();
    saveUSBMountEventsData();
    selectRegistryValues();
    if (registryValues.empty()) {
        return;
    }
    // The texts are bound, never spliced into the statement: they come from the agents.
    retrySqlTransaction([&](dbc::Connection* connection) {
        const std::unique_ptr<TemporaryTable> table = createTemporaryTable(
            reporting, statementText(statements, ESqlStatement::REGISTRY_VALUES_TABLE_TEMP_COLUMNS),
            statements, connection, "registry_values_temporary_table", true);
        const std::string insertText = statementText(statements, ESqlStatement::INSERT_VALUES);
        std::unique_ptr<dbc::PreparedStatement> fullChunk;
        for (std::size_t first = 0; first < registryValues.size();
             first += kRegistryRowsPerStatement) {
            const std::size_t rows =
                std::min(kRegistryRowsPerStatement, registryValues.size() - first);
            std::unique_ptr<dbc::PreparedStatement> partial;
            dbc::PreparedStatement* insert = nullptr;
            if (rows == kRegistryRowsPerStatement && fullChunk != nullptr) {
                insert = fullChunk.get();
            } else {
                auto prepared = connection->prepareStatement(
                    SqlStatement(ESqlStatement::INSERT_VALUES,
                                 fmt::format(fmt::runtime(insertText), table->name(),
                                             registryPlaceholders(rows))));
                insert = prepared.get();
                (rows == kRegistryRowsPerStatement ? fullChunk : partial) = std::move(prepared);
            }
            for (std::size_t row = 0; row < rows; ++row) {
                const RegistryValueRecord& value = registryValues[first + row];
                const SqlEventRecord& record = eventRecords[value.eventIndex];
                const int base = static_cast<int>(row) * 5;
                insert->setInt64(base, record.id);
                setTimePointParameter(insert, base + 1, record.event->timestamp, false);
                insert->setNull(base + 2);
                insert->setNull(base + 3);
                insert->setNullBinary(base + 4);
                std::visit(
                    [&](const auto& data) {
                        using Data = std::decay_t<decltype(data)>;
                        if constexpr (std::is_same_v<Data, std::wstring>) {
                            insert->setWString(base + 3, std::wstring_view(data).substr(
                                                             0, kMaxRegistryTextLength));
                        } else if constexpr (std::is_same_v<Data, std::int64_t>) {
                            insert->setInt64(base + 2, data);
                        } else if constexpr (std::is_same_v<Data, std::vector<std::uint8_t>>) {
                            insert->setBytes(base + 4, data.data(),
                                             std::min(data.size(), kMaxRegistryBytesLength));
                        }
                    },
                    value.value.data);
            }
            insert->executeUpdate();
        }
        const std::unique_ptr<dbc::Statement> statement = connection->createStatement();
        for (const ESqlStatement id : {ESqlStatement::INSERT_REGISTRY_STRING_VALUES,
                                       ESqlStatement::INSERT_REGISTRY_STRING_ENTRIES,
                                       ESqlStatement::INSERT_REGISTRY_BINARY_VALUES,
                                       ESqlStatement::INSERT_REGISTRY_BINARY_ENTRIES,
                                       ESqlStatement::INSERT_REGISTRY_INTEGER_ENTRIES}) {
            executeSql(statement.get(),
                       fmt::format(fmt::runtime(statementText(statements, id)), table->name()), id);
        }
    });
    registryValues.clear();
}

void SqlWriterWorker::selectRegistryValues() {
    switch (settings_.storeRegistryValues) {
        case static_cast<std::int32_t>(StoreRegistryValues::None):
            registryValues.clear();
            break;
        case static_cast<std::int32_t>(StoreRegistryValues::Alarms):
            registryValues.erase(
                std::remove_if(registryValues.begin(), registryValues.end(),
                               [&](const RegistryValueRecord& value) {
                                   return !eventRecords[value.eventIndex].keptForAlarm;
                               }),
                registryValues.end());
            break;
        case static_cast<std::int32_t>(StoreRegistryValues::All):
            registryValues.erase(
                std::remove_if(registryValues.begin(), registryValues.end(),
                               [&](const RegistryValueRecord& value) {
                                   return eventRecords[value.eventIndex].filteredOut;
                               }),
                registryValues.end());
            break;
        default:
            break;
    }
    // A value of an event that is still without a row has nothing to belong to.
    registryValues.erase(std::remove_if(registryValues.begin(), registryValues.end(),
                                        [&](const RegistryValueRecord& value) {
                                            return eventRecords[value.eventIndex].id == -1;
                                        }),
                         registryValues.end());
}

void SqlWriterWorker::uploadDailyEvents() {
    for (std::size_t i = dailyCountedRecords; i < eventRecords.size(); ++i) {
        const SqlEventRecord& record = eventRecords[i];
        DailyEventCounts& counts =
            dailyEvents.days[utils::floorToDay(record.event->timestamp).time_since_epoch().count()];
        if (!record.filteredOut) {
            ++counts.stored;
        }
        ++counts.received;
    }
    dailyCountedRecords = eventRecords.size();
    if (dailyEvents.days.empty()) {
        return;
    }
    // The update adds to the stored totals: the days and the marker go in one transaction, so
    // that an attempt tried again after a COMMIT the server applied unanswered adds none twice.
    retrySqlTransactionOnce([&](dbc::Connection* connection) {
        const std::unique_ptr<dbc::PreparedStatement> update = connection->prepareStatement(
            statements->getStatement(ESqlStatement::UPDATE_DAILY_EVENTS));
        for (const auto& [day, counts] : dailyEvents.days) {
            update->setInt(0, dailyEvents.clientId);
            setTimePointParameter(update.get(), 1, utils::toTimePoint(day), false);
            update->setInt64(2, counts.received);
            update->setInt64(3, counts.stored);
            update->executeUpdate();
        }
    });
    ISqlClientsStatusWriter* status =
        delayedWriters != nullptr ? delayedWriters->clientsStatusWriter() : nullptr;
    if (status != nullptr) {
        for (const auto& [day, counts] : dailyEvents.days) {
            status->addDailyEvents(utils::toTimePoint(day), counts.stored, counts.received);
        }
    }
    dailyEvents.days.clear();
}

void SqlWriterWorker::saveEventsUserData() {
    if (userEventData.empty()) {
        return;
    }
    saveUserAndGroupsData();
    SqlBulkLoader loader(statements, configuration);
    std::uint64_t rows = 0;
    loader.writeDataFile([&](SqlBulkSerializer* serializer) {
        for (const UserEventDataRecord& entry : userEventData) {
            const SqlEventRecord& record = eventRecords[entry.eventIndex];
            if (record.filteredOut || record.id == -1) {
                continue;
            }
            const UserEventData& data = entry.data;
            serializer->writeInteger(record.id, 8, false);
            setDateTimeOnChange(serializer, record.event->timestamp);
            serializer->writeDateTime(false);
            serializer->writeInteger(data.targetUser ? data.targetUser->id : -1, 4, false);
            for (const std::int32_t id : {data.doneBy ? data.doneBy->id : -1,
                                          data.group ? data.group->id : -1, data.logonType}) {
                if (id == -1) {
                    serializer->writeNull(kEventNullInt32);
                } else {
                    serializer->writeInteger(id, 4, true);
                }
            }
            for (const auto* text : {&data.authenticationPackage, &data.logonProcess}) {
                if (*text) {
                    serializer->writeWideText(
                        text->value().data(),
                        std::min(text->value().size(), kMaxUserDataTextLength), true, false);
                } else {
                    serializer->writeNull(kEventNullToken);
                }
            }
            if (data.elevatedToken) {
                serializer->writeInteger(*data.elevatedToken != 0 ? 1 : 0, 1, true);
            } else {
                serializer->writeNull(kEventNullByte);
            }
            serializer->endRow();
            ++rows;
        }
        return true;
    });
    if (rows != 0) {
        retrySqlCall([&](dbc::Connection* connection) {
            loader.loadIntoTable(connection, "events_user_data", 1, rows, kUserDataColumns);
        });
    }
    userEventData.clear();
}

void SqlWriterWorker::saveUserAndGroupsData() {
    for (const UserEventDataRecord& entry : userEventData) {
        const UserEventData& data = entry.data;
        // Only the ids this attempt gave are forgotten when it rolls back: a row committed by
        // an earlier transaction still exists.
        const bool targetNew = data.targetUser && data.targetUser->id == -1;
        const bool doneByNew = data.doneBy && data.doneBy->id == -1;
        const bool groupNew = data.group && data.group->id == -1;
        retrySqlTransaction(
            [&](dbc::Connection* connection) {
                if (data.targetUser) {
                    data.targetUser->save(connection, statements);
                }
                if (data.doneBy) {
                    data.doneBy->save(connection, statements);
                }
                if (data.group) {
                    data.group->save(connection, statements);
                }
            },
            [&] {
                if (targetNew) {
                    data.targetUser->forgetId();
                }
                if (doneByNew) {
                    data.doneBy->forgetId();
                }
                if (groupNew) {
                    data.group->forgetId();
                }
            });
    }
}
