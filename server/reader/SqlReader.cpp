#include "server/reader/SqlReader.h"

#include <algorithm>
#include <cstdint>
#include <exception>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "ETWMonitorCommon/Utility/ConfigurationManager.h"
#include "ETWMonitorCommon/Utility/IReporting.h"
#include "ETWMonitorCommon/Utility/TextConversion.h"
#include "ETWMonitorCommon/Utility/TimeUtils.h"
#include "ETWMonitorCommon/Utility/Timers.h"
#include "ETWMonitorCommon/acquisition/process/ProcessInfo.h"
#include "ETWMonitorCommon/events/Events.h"
#include "ETWMonitorCommon/events/IEventsConsumer.h"
#include "server/reader/EventFilterBuilder.h"
#include "server/reader/EventFilters.h"
#include "server/reader/PrepareEventVisitor.h"
#include "server/sql/Connection.h"
#include "server/sql/ESqlStatement.h"
#include "server/sql/ModuleDetailsStorage.h"
#include "server/sql/OperationCode.h"
#include "server/sql/RowFunctions.h"
#include "server/sql/TemporaryTable.h"

namespace {

// The generic columns of one events-query row, as the event builders use them.
struct StoredEventRow {
    utils::TimePoint time;
    std::int8_t kindByte = 0;
    std::int32_t pathId = 0;
    std::string first;
    std::string second;
    std::uint16_t smallValue = 0;
    std::int64_t eventId = -1;
    std::int32_t computerId = 0;

    Path path() const {
        return sql_common::makePath(static_cast<std::uint32_t>(pathId), first, second);
    }
    // The address of column 10 with the port of column 6; none when it is no address.
    std::optional<IpEndpoint> endpoint() const {
        utils::IpAddress address;
        if (!utils::splitHostPort(std::string_view(second), address)) {
            return std::nullopt;
        }
        return IpEndpoint{address, smallValue};
    }
};

template <typename Event, typename... Args>
std::unique_ptr<Event> makeStoredEvent(const StoredEventRow& row, Args&&... args) {
    auto event = std::make_unique<Event>(nullptr, row.time, std::forward<Args>(args)...);
    event->databaseEventId = row.eventId;
    event->databaseClientId = row.computerId;
    return event;
}

template <std::size_t N>
Hash<StaticBufferHash<N>> hashOf(const boost::optional<std::array<std::uint8_t, N>>& bytes) {
    return bytes ? Hash<StaticBufferHash<N>>(StaticBufferHash<N>(*bytes))
                 : Hash<StaticBufferHash<N>>();
}

std::optional<std::int64_t> nullableInt64(dbc::ResultSet* rows, int column) {
    if (rows->isNull(column)) {
        return std::nullopt;
    }
    return rows->getInt64(column);
}

std::uint32_t processEventTypeOf(int opcode) {
    switch (opcode) {
        case 5:
            return 39;
        case 6:
            return 40;
        case 201:
            return 5;
        case 203:
            return 6;
        default:
            return static_cast<std::uint32_t>(opcode);
    }
}

// Calls `read` and turns the database's failures into outcome 2: SQL errors, and the
// runtime_error of an id list that does not parse (a process filter's children).
template <typename Read>
int failedOnDatabaseError(IReporting* reporting, Read&& read) {
    try {
        return read();
    } catch (const dbc::SQLException& error) {
        reportSqlException(reporting, error);
        return SqlReader::kFailed;
    }
}

}  // namespace

bool performanceLogsEnabled(const ConfigurationManager* configuration) {
    static const bool enabled = configuration != nullptr &&
                                configuration->getInt(L"Server.SqlReaderPerformanceLogs", 0) != 0;
    return enabled;
}

SqlReader::SqlReader(IReporting* reporting, IModuleInfoCache* moduleInfoCache,
                     dbc::Connection* connection, const ISqlStatementsHandler* statementsHandler,
                     ConfigurationManager* configuration,
                     hvalloc::FakeMemoryResource* memoryResource)
    : hvalloc::MemoryResourceContainer<hvalloc::FakeMemoryResource>(memoryResource),
      ParserBase(reporting, configuration != nullptr ? readMaxProcessDepth(*configuration) : 2000,
                 true, nullptr, false),
      connection(connection),
      statementsHandler(statementsHandler),
      configuration(configuration),
      moduleInfoCache(moduleInfoCache),
      maxQueryExecutionHintTime(
          configuration != nullptr
              ? configuration->getUnsigned64(L"Server.MaxQueryExecutionHintTime", 300000000)
              : 300000000) {}

SqlReader::~SqlReader() = default;

bool SqlReader::getEvents(IEventsConsumer* consumer, unsigned long* count,
                          const da::EventFilterSet& filters, std::string_view hint,
                          da::ModuleMetadataFlags flags) {
    if (!isConnected()) {
        return false;
    }
    int outcome = kComplete;
    if (filters.maxEventCount() != 0) {
        outcome = getEventsWorker(consumer, count, filters, hint, flags);
    } else {
        unsigned long total = 0;
        for (std::uint64_t offset = 0;; offset += kPageSize) {
            da::EventFilterSet page = filters;
            page.add(da::RangeEventFilter(offset, kPageSize, 0));
            unsigned long pageEvents = 0;
            std::uint64_t pageRows = 0;
            outcome = readPage(consumer, &pageEvents, &pageRows, page, hint, flags);
            total += pageEvents;
            // A page ends the read when it held fewer rows than asked for. Its events are no
            // measure: a skipped row or a traffic event makes them differ from its rows.
            if (pageRows != kPageSize || outcome == kFailed) {
                break;
            }
        }
        if (count != nullptr) {
            *count = total;
        }
    }
    if (outcome == kCompleteWithInvalidEntries) {
        logFormatted(reporting(), ReportingLevelError, "Invalid entries found when reading events");
        return true;
    }
    return outcome == kComplete;
}

bool SqlReader::getEventsCount(unsigned long* count, const da::EventFilterSet& filters,
                               std::string_view hint) {
    if (!isConnected()) {
        return false;
    }
    ScopedTimer timing("getEventsCount", reporting(), performanceLogsEnabled(configuration));
    *count = 0;
    try {
        const auto statement =
            createEventsCountStatement(filters, hint, connection, statementsHandler,
                                       static_cast<std::int64_t>(maxQueryExecutionHintTime));
        const auto rows = statement->executeQuery();
        if (!rows || !rows->next()) {
            return false;
        }
        *count = static_cast<unsigned long>(rows->getUInt64(0));
        return true;
    } catch (const dbc::SQLException& error) {
        reportSqlException(reporting(), error);
        return false;
    } catch (const std::runtime_error& error) {
        logFormatted(reporting(), ReportingLevelError,
                     "SqlReader: the events count query could not be built: {}", error.what());
        return false;
    }
}

std::unique_ptr<dbc::ResultSet> SqlReader::executeEventsQuery(const da::EventFilterSet& filters,
                                                              std::string_view hint) {
    const auto statement =
        createEventsStatement(filters, hint, connection, statementsHandler,
                              static_cast<std::int64_t>(maxQueryExecutionHintTime));
    return statement->executeQuery();
}

int SqlReader::getEventsWorker(IEventsConsumer* consumer, unsigned long* count,
                               const da::EventFilterSet& filters, std::string_view hint,
                               da::ModuleMetadataFlags flags) {
    return readPage(consumer, count, nullptr, filters, hint, flags);
}

int SqlReader::readPage(IEventsConsumer* consumer, unsigned long* count, std::uint64_t* rowCount,
                        const da::EventFilterSet& filters, std::string_view hint,
                        da::ModuleMetadataFlags flags) {
    if (!isConnected()) {
        return kFailed;
    }
    if (consumer == nullptr) {
        return kComplete;
    }
    StepTimer timing(performanceLogsEnabled(configuration));
    timing.start("getEventsWorker");
    EventContainer container(filters.eventReservation());

    std::unique_ptr<dbc::ResultSet> rows;
    if (failedOnDatabaseError(reporting(), [&] {
            try {
                rows = executeEventsQuery(filters, hint);
            } catch (const dbc::SQLException&) {
                throw;
            } catch (const std::runtime_error& error) {
                // A process filter reads the process tree while the query is built; a child
                // list that is no list of ids is the database's fault, not the caller's.
                logFormatted(reporting(), ReportingLevelError,
                             "SqlReader: the events query could not be built: {}", error.what());
                return kFailed;
            }
            return kComplete;
        }) == kFailed) {
        return kFailed;
    }
    timing.checkpoint("CollectEventsBasicInfo");

    int outcome = kComplete;
    const int collected = failedOnDatabaseError(reporting(), [&] {
        std::uint64_t skipped = 0;
        std::uint64_t read = 0;
        for (int answer = readEventRow(rows.get(), container); answer != kNoMoreRows;
             answer = readEventRow(rows.get(), container)) {
            ++read;
            if (answer == kRowInvalid) {
                ++skipped;
            }
        }
        rows.reset();
        timing.checkpoint("SqlReaderProcess");
        if (skipped != 0) {
            outcome = kCompleteWithInvalidEntries;
            logFormatted(reporting(), ReportingLevelInfo,
                         "SqlReader: {} events were skipped due to invalid data", skipped);
        }
        if (rowCount != nullptr) {
            *rowCount = read;
        }
        if (count != nullptr) {
            *count = static_cast<unsigned long>(container.events.size());
        }
        collectEventsAdditionalData(container);
        timing.checkpoint("CollectAdditionalData");
        collectProcesses(container);
        timing.checkpoint("CollectProcesses");
        if ((flags & da::kLoadModuleMetadata) != 0) {
            collectModuleMetadata(container);
            timing.checkpoint("CollectModuleMetadata");
        }
        return kComplete;
    });
    if (collected == kFailed) {
        return kFailed;
    }
    const int delivered = failedOnDatabaseError(
        reporting(), [&] { return prepareAndDeliver(consumer, container, flags); });
    if (delivered == kFailed) {
        return kFailed;
    }
    if (delivered == kCompleteWithInvalidEntries) {
        outcome = kCompleteWithInvalidEntries;
    }
    timing.checkpoint("EventsConsumer");
    timing.logSteps(reporting());
    return outcome;
}

int SqlReader::prepareAndDeliver(IEventsConsumer* consumer, EventContainer& container,
                                 da::ModuleMetadataFlags flags) {
    const ProcessLookup lookup = makeProcessLookup(container);
    RequireProcessVisitor requireProcess;
    PrepareEventVisitor prepare(reporting(), consumer, &lookup, &container, moduleInfoCache,
                                maxProcessDepth(), flags);
    int outcome = kComplete;
    // Not a range-for: a visitor may not add events, but the index keeps that visible.
    for (std::size_t i = 0; i < container.events.size(); ++i) {
        EventEntry& entry = container.events[i];
        BaseEvent* event = entry.event.get();
        event->process = lookup(entry.processId);
        bool invalid = false;
        if (!event->process) {
            invalid = static_cast<const BaseEvent*>(event)->accept(
                static_cast<ConstVisitor&>(requireProcess));
        }
        if (!invalid) {
            prepare.relatedProcessId = entry.relatedProcessId;
            prepare.secondRelatedProcessId = entry.secondRelatedProcessId;
            invalid = !event->accept(static_cast<Visitor&>(prepare));
        }
        if (invalid) {
            logFormatted(reporting(), ReportingLevelError, "SqlReader encountered invalid event {}",
                         event->databaseEventId);
            outcome = kCompleteWithInvalidEntries;
        }
    }
    return outcome;
}

int SqlReader::readEventRow(dbc::ResultSet* rows, EventContainer& container) {
    if (rows == nullptr || !rows->next()) {
        return kNoMoreRows;
    }
    StoredEventRow row;
    row.eventId = rows->getInt64(0);
    const std::tm calendarTime = rows->getDateTime(1);
    if (!utils::isValidTm(calendarTime) || !utils::fromTm(calendarTime, row.time, false)) {
        return kRowInvalid;
    }
    const int opcode = rows->getInt(3);
    const bool sourceFirst = opcode == 201 || opcode == 203;
    const int processColumn = sourceFirst ? 5 : 4;
    const int relatedColumn = sourceFirst ? 4 : 5;
    const std::int64_t processId = nullableInt64(rows, processColumn).value_or(-1);
    container.addProcessId(processId, std::nullopt);

    row.kindByte = static_cast<std::int8_t>(rows->getInt(7));
    row.pathId = static_cast<std::int32_t>(rows->getInt64(8));
    row.smallValue = static_cast<std::uint16_t>(rows->getUInt(6));
    row.computerId = rows->getInt(2);
    row.first = rows->getString(9);
    row.second = rows->getString(10);

    std::int64_t related = -1;
    std::unique_ptr<BaseEvent> event;
    std::vector<EventContainer::CategoryList*> lists;

    // Codes 1, 3, 6, 201 and 203: a process-creation record without its created (or source)
    // process cannot be completed.
    const auto requiredRelated = [&](const char* columnName) -> bool {
        const auto value = nullableInt64(rows, relatedColumn);
        if (!value) {
            logFormatted(reporting(), ReportingLevelError,
                         "Null {} column when adding {} event. Client {}", columnName,
                         processEventTypeOf(opcode), row.computerId);
            return false;
        }
        related = *value;
        return true;
    };
    // Codes 14 and 77: the event stands without its target, which the preparation then misses.
    const auto reportedRelated = [&](const char* message) {
        const auto value = nullableInt64(rows, relatedColumn);
        if (!value) {
            logFormatted(reporting(), ReportingLevelError, "{}", message);
        }
        related = value.value_or(-1);
    };
    const auto networkEvent = [&](std::unique_ptr<NetworkEvent> built) {
        if (const auto endpoint = row.endpoint()) {
            built->endpoint = *endpoint;
            event = std::move(built);
        }
    };

    switch (opcode) {
        case 1:
        case 3:
        case 6:
            if (!requiredRelated("'targetProcess'")) {
                return kRowInvalid;
            }
            container.addProcessId(related, row.path());
            event = makeStoredEvent<ProcessEvent>(row, processEventTypeOf(opcode));
            break;
        case 201:
        case 203:
            if (!requiredRelated("'sourceProcess'")) {
                return kRowInvalid;
            }
            event = makeStoredEvent<ProcessEvent>(row, processEventTypeOf(opcode));
            lists.push_back(&container.moduleFileDirEvents);
            break;
        case 2:
            if (processId == -1) {
                return kRowInvalid;
            }
            event = makeStoredEvent<ProcessEvent>(row, 2U);
            break;
        case 4:
        case 5:
            event = makeStoredEvent<ProcessEvent>(row, processEventTypeOf(opcode));
            break;
        case 14:
            reportedRelated("Null TargetProcessId when adding OC_CodeInjection event!");
            event = makeStoredEvent<CodeInjectionEvent>(row, std::int32_t{row.smallValue});
            break;
        case 15:
            related = nullableInt64(rows, 5).value_or(-1);
            event = makeStoredEvent<OpenProcessEvent>(row, 0);
            lists.push_back(&container.openProcessAccessEvents);
            break;
        case 20:
        case 21:
        case 28: {
            auto built = makeStoredEvent<FileIoInfoEvent>(row, opcode == 20   ? 69U
                                                               : opcode == 21 ? 70U
                                                                              : 72U);
            built->path = row.path();
            event = std::move(built);
            break;
        }
        case 22: {
            auto built = makeStoredEvent<FileRenameEvent>(row);
            built->path = row.path();
            event = std::move(built);
            lists.push_back(&container.fileNameEvents);
            break;
        }
        case 24:
        case 25:
        case 29:
        case 67: {
            const std::uint32_t type = opcode == 24   ? 67
                                       : opcode == 25 ? 68
                                       : opcode == 29 ? 73
                                                      : 1;
            auto built = makeStoredEvent<FileIoReadWriteEvent>(row, type);
            built->path = row.path();
            event = std::move(built);
            break;
        }
        case 26:
        case 27:
        case 68: {
            const std::uint32_t type = opcode == 26 ? 255 : opcode == 27 ? 64 : 2;
            auto built = makeStoredEvent<FileIoCreateEvent>(row, type);
            built->path = row.path();
            event = std::move(built);
            break;
        }
        case 30:
        case 31:
        case 32:
        case 33:
        case 34:
        case 35:
        case 36:
        case 37:
        case 38:
            networkEvent(
                makeStoredEvent<TcpIpEvent>(row, static_cast<std::uint32_t>(opcode - 20),
                                            utils::ciwstring(utils::utf8ToWide(row.first))));
            break;
        case 40:
        case 41:
        case 42:
        case 43:
        case 44:
        case 49: {
            const std::uint32_t type = opcode == 40   ? 33
                                       : opcode == 41 ? 32
                                       : opcode == 42 ? 34
                                       : opcode == 43 ? 36
                                       : opcode == 44 ? 37
                                                      : 38;
            auto built = makeStoredEvent<RegistryEvent>(row, type);
            built->keyPath = row.path();
            if (row.smallValue != 0) {
                // The value's data comes with the registry data of its category; its type is
                // the stored value minus 1, kept as the size field until that data arrives.
                built->value = RegistryValue{static_cast<std::uint32_t>(row.smallValue - 1), {}};
            }
            event = std::move(built);
            if (opcode == 43) {
                lists.push_back(&container.registryEvents);
            }
            break;
        }
        case 48:
            networkEvent(makeStoredEvent<HttpEvent>(row, utils::utf8ToWide(row.first),
                                                    storedToHttpRequestKind(row.kindByte),
                                                    row.pathId));
            break;
        case 50: {
            auto built = makeStoredEvent<ModuleDropEvent>(row, UniqueModuleIdentifier{});
            built->path = row.path();
            event = std::move(built);
            lists.push_back(&container.moduleEvents);
            break;
        }
        case 51:
        case 52:
        case 53:
            event = makeStoredEvent<DllLoadEvent>(row,
                                                  opcode == 51   ? 2
                                                  : opcode == 52 ? 1
                                                                 : 3,
                                                  row.path(), UniqueModuleIdentifier{}, false);
            lists.push_back(&container.moduleEvents);
            break;
        case 54: {
            auto built = makeStoredEvent<DnsResolveEvent>(row);
            built->query = utils::ciwstring(utils::utf8ToWide(row.second));
            built->replyCode = row.smallValue;
            event = std::move(built);
            lists.push_back(&container.dnsEvents);
            break;
        }
        case 55:
        case 56:
            event = makeStoredEvent<UserLogonActivityEvent>(row, opcode == 55 ? 1U : 2U);
            lists.push_back(&container.userAndGroupInfoEvents);
            break;
        case 57:
        case 58:
        case 59:
        case 60: {
            const std::uint32_t type = opcode == 57 ? 3 : opcode == 58 ? 4 : opcode == 59 ? 7 : 8;
            event = makeStoredEvent<UserManagementActivityEvent>(row, type);
            lists.push_back(&container.userAndGroupInfoEvents);
            break;
        }
        case 61:
        case 62:
            event =
                makeStoredEvent<UserInGroupManagementActivityEvent>(row, opcode == 61 ? 5U : 6U);
            lists.push_back(&container.userAndGroupInfoEvents);
            break;
        case 63:
            event = makeStoredEvent<AmsiTriggerEvent>(row, std::wstring(), std::wstring(),
                                                      std::wstring(), UniqueModuleIdentifier{});
            lists.push_back(&container.amsiTriggerEvents);
            break;
        case 64:
            event = makeStoredEvent<WmiPersistenceEvent>(row);
            lists.push_back(&container.wmiPersistenceEvents);
            break;
        case 65:
            related = nullableInt64(rows, 5).value_or(-1);
            event = makeStoredEvent<WmiExecutionEvent>(row);
            lists.push_back(&container.wmiExecutionEvents);
            break;
        case 66:
            event = makeStoredEvent<WmiQueryEvent>(row);
            lists.push_back(&container.wmiQueryEvents);
            break;
        case 69:
            networkEvent(makeStoredEvent<TcpIpProtocolIdentifiedEvent>(
                row, utils::ciwstring(utils::utf8ToWide(row.first)), utils::ciwstring(),
                std::nullopt));
            if (event) {
                lists.push_back(&container.tcpIpProtocolIdentifiedEvents);
            }
            break;
        case 70:
        case 71: {
            auto built = makeStoredEvent<DriverEvent>(row);
            built->type = opcode == 70 ? 0 : 1;
            built->driverPath = row.path();
            event = std::move(built);
            lists.push_back(&container.moduleEvents);
            break;
        }
        case 72: {
            auto built = makeStoredEvent<FileAttributeEvent>(row);
            built->path = row.path();
            built->mode = row.smallValue;
            event = std::move(built);
            break;
        }
        case 73: {
            auto built = makeStoredEvent<SystemApiCallEvent>(row);
            built->type = row.smallValue;
            event = std::move(built);
            break;
        }
        case 74: {
            auto built = makeStoredEvent<BehavioralEvent>(row);
            built->type = row.smallValue;
            event = std::move(built);
            break;
        }
        case 76:
        case 77: {
            if (opcode == 77) {
                reportedRelated("Null TargetProcessId when adding OC_ServiceStarted event!");
            }
            auto built = makeStoredEvent<WinServicesActivityEvent>(row, opcode == 76 ? 0 : 1);
            built->modulePath = row.path();
            event = std::move(built);
            lists.push_back(&container.moduleEvents);
            lists.push_back(&container.winServicesActivityEvents);
            break;
        }
        case 81: {
            auto built = makeStoredEvent<WinScheduledTaskEvent>(row, 0);
            if (row.smallValue == 0) {
                built->action = ScheduledTaskExecAction{row.path(), {}, 0, {}, {}};
                lists.push_back(&container.moduleEvents);
            } else if (row.smallValue == 1) {
                built->action = boost::uuids::uuid{};
            }
            event = std::move(built);
            lists.push_back(&container.winScheduledTaskEvents);
            break;
        }
        case 85:
            event = makeStoredEvent<WinVirtualDiskMountedEvent>(row, row.path());
            break;
        case 86: {
            auto built = makeStoredEvent<BitsJobAddFileEvent>(row);
            built->localPath = row.path();
            event = std::move(built);
            lists.push_back(&container.bitsJobAddFileEvents);
            break;
        }
        case 87:
            event = makeStoredEvent<VolumeShadowCopyDeleteEvent>(row, VolumeShadowCopyInfo{});
            lists.push_back(&container.volumeShadowCopyDeleteEvents);
            break;
        case 88:
        case 89: {
            auto built = makeStoredEvent<UserRemoteLogonActivityEvent>(row, opcode == 88 ? 1U : 2U);
            if (!row.first.empty()) {
                built->hostName = utils::utf8ToWide(row.first);
            }
            built->address = row.endpoint();
            event = std::move(built);
            lists.push_back(&container.userAndGroupInfoEvents);
            break;
        }
        case 90:
        case 91:
            event = makeStoredEvent<USBMountEvent>(row, opcode == 90 ? 0 : 1, USBDeviceInfo{});
            lists.push_back(&container.usbMountEvents);
            break;
        default:
            return kRowInvalid;
    }
    if (container.addEvent(std::move(event), processId, related, -1)) {
        for (EventContainer::CategoryList* list : lists) {
            container.addLastEventToCategory(*list);
        }
    }
    return kRowHandled;
}

void SqlReader::collectProcesses(EventContainer& container) {
    const auto table =
        createTemporaryTable(reporting(), "id INT PRIMARY KEY, processId BIGINT", statementsHandler,
                             connection, "processes_to_collect_temp", true);
    std::vector<std::string> values;
    values.reserve(container.processIds.size());
    for (std::size_t i = 0; i < container.processIds.size(); ++i) {
        values.push_back(fmt::format("({},{})", i, container.processIds[i]));
    }
    insertTemporaryTableRows(statementsHandler, connection, table->name(), values);
    const auto statement = connection->createStatement();
    auto rows = statement->executeQuery(
        formatStatement(statementsHandler, ESqlStatement::GET_PROCESSES_DATA, table->name()));
    for (const std::int64_t processId : container.processIds) {
        if (auto process = readProcessRow(processId, rows.get(), container)) {
            container.processes.emplace(processId, std::move(process));
        }
        const auto imagePath = container.processImagePaths.find(processId);
        if (rows && imagePath != container.processImagePaths.end() && imagePath->second) {
            const std::int64_t moduleId = rows->getInt64(2);
            ModuleMetadata& record =
                container.modules.try_emplace(moduleId, UniqueModuleIdentifier{}).first->second;
            container.processModules.try_emplace(processId, &record);
        }
    }
}

std::shared_ptr<ProcessInfo> SqlReader::readProcessRow(std::int64_t processId, dbc::ResultSet* rows,
                                                       EventContainer& container) {
    if (processId == -1 || rows == nullptr || !rows->next()) {
        return nullptr;
    }
    if (rows->getInt64(1) != processId) {
        return nullptr;
    }
    const std::tm calendarTime = rows->getDateTime(5);
    utils::TimePoint startTime;
    if (!utils::isValidTm(calendarTime) || !utils::fromTm(calendarTime, startTime, false)) {
        return nullptr;
    }
    const auto text = [rows](int column) { return rows->getString(column); };
    const std::int32_t flags = rows->getInt(15);
    UserInfo owner{utils::toLower(utils::utf8ToWide(text(10))),
                   utils::toLower(utils::utf8ToWide(text(11))), utils::utf8ToWide(text(8)),
                   static_cast<std::uint32_t>(rows->getInt(9))};
    std::optional<ProcessInfo::IntegrityLevel> integrityLevel;
    if (!rows->isNull(7)) {
        integrityLevel = static_cast<ProcessInfo::IntegrityLevel>(rows->getUInt(7));
    }
    const UniqueModuleIdentifier umid = getModuleIdentifierColumns(rows, 16, 17);
    build(plainAllocation, static_cast<std::uint32_t>(rows->getInt(4)), umid, (flags & 4) != 0,
          (flags & 32) != 0, (flags & 1) != 0, std::move(owner),
          sql_common::makePath(static_cast<std::uint32_t>(rows->getInt(3)), text(12), text(13)),
          sql_common::makePath(static_cast<std::uint32_t>(rows->getInt(6)), text(14), ""),
          utils::utf8ToWide(text(22)), startTime.time_since_epoch().count(), integrityLevel,
          static_cast<std::uint8_t>((rows->getInt(18) & 2) != 0 ? 1 : 0),
          sql_common::makePath(static_cast<std::uint32_t>(rows->getInt(21)), text(20), text(19)));
    setStartKey(static_cast<std::uint64_t>(processId));
    std::shared_ptr<ProcessInfo> process = addProcess(release());

    const std::uint64_t traffic = rows->getUInt64(24);
    if (traffic != 0) {
        // The column is unsigned 64-bit and the time a signed 64-bit count of microseconds:
        // an offset that does not fit after this start is no time, and adding it would
        // overflow.
        const std::uint64_t afterSeconds = rows->getUInt64(25);
        const std::int64_t startMicroseconds = startTime.time_since_epoch().count();
        const std::int64_t room =
            std::numeric_limits<std::int64_t>::max() - std::max<std::int64_t>(startMicroseconds, 0);
        if (afterSeconds > static_cast<std::uint64_t>(room / utils::kMicrosecondsPerSecond)) {
            if (!undatedTrafficLogged_) {
                undatedTrafficLogged_ = true;
                logFormatted(reporting(), ReportingLevelError,
                             "SqlReader: traffic of process {} is stored {} s after its start, "
                             "which is no time; it gives no traffic event",
                             processId, afterSeconds);
            }
            return process;
        }
        const auto at = startTime + std::chrono::seconds(static_cast<std::int64_t>(afterSeconds));
        auto event = std::make_unique<OutboundTrafficEvent>(process, at);
        event->dataSize = traffic;
        event->databaseClientId = rows->getInt(23);
        container.addEvent(std::move(event), processId, -1, -1);
    }
    return process;
}

void SqlReader::collectModuleMetadata(EventContainer& container) {
    const auto table = createTemporaryTable(reporting(), "moduleId BIGINT", statementsHandler,
                                            connection, "modules_to_collect_temp", true);
    std::vector<std::string> values;
    values.reserve(container.modules.size());
    for (const auto& [moduleId, record] : container.modules) {
        values.push_back(fmt::format("({})", moduleId));
    }
    insertTemporaryTableRows(statementsHandler, connection, table->name(), values);
    const auto statement = connection->createStatement();
    const auto rows = statement->executeQuery(
        formatStatement(statementsHandler, ESqlStatement::GET_MODULES_METADATA, table->name()));
    while (rows && rows->next()) {
        readModuleMetadataRow(rows.get(), container);
    }
}

void SqlReader::readModuleMetadataRow(dbc::ResultSet* rows, EventContainer& container) {
    const auto found = container.modules.find(rows->getInt64(0));
    if (found == container.modules.end()) {
        return;
    }
    ModuleMetadata& record = found->second;
    const auto optionalText = [rows](int column) -> std::optional<std::wstring> {
        if (rows->isNull(column)) {
            return std::nullopt;
        }
        return utils::utf8ToWide(rows->getString(column));
    };
    const auto optionalInt = [rows](int column) -> std::optional<std::int32_t> {
        if (rows->isNull(column)) {
            return std::nullopt;
        }
        return rows->getInt(column);
    };
    record.identifier = getModuleIdentifierColumns(rows, 1, 3);
    record.md5 = hashOf(getMd5Column(rows, 2));
    record.fileSize.reset();
    if (!rows->isNull(4)) {
        record.fileSize = static_cast<std::uint64_t>(rows->getInt64(4));
    }
    record.processSignerName = optionalText(12);
    const auto signType = optionalInt(13);
    record.processSignType =
        signType ? std::optional(static_cast<ModuleSignType>(*signType)) : std::nullopt;
    record.packerName = optionalText(14);
    record.sfxName = optionalText(15);
    const auto origin = optionalInt(17);
    record.fileOrigin = origin ? std::optional(static_cast<ModuleOrigin>(*origin)) : std::nullopt;
    std::optional<utils::TimePoint> nearMiss;
    dbc::readColumn(rows, 18, nearMiss);
    record.lastNearMissReport.reset();
    if (nearMiss) {
        record.lastNearMissReport = utils::time::NoSubsecondPrecision(*nearMiss);
    }
    record.omrinScore.reset();
    if (!rows->isNull(19)) {
        record.omrinScore = rows->getUInt(19);
    }
    const auto moduleFlags = optionalInt(20);
    record.moduleFlags = moduleFlags
                             ? std::optional(static_cast<hv::ScannerModuleFlags>(*moduleFlags))
                             : std::nullopt;
    sql_common::StoredModuleDetails details;
    details.number = optionalInt(16);
    for (std::size_t i = 0; i < details.texts.size(); ++i) {
        details.texts[i] = optionalText(5 + static_cast<int>(i));
    }
    record.moduleTypeMetaData = sql_common::fromStoredModuleDetails(details, record.moduleFlags);
}
