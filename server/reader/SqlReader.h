#pragma once
// Reads agent events that the server stored back into the agent's event model: runs the
// filtered events query (in pages of 100000 when the filters set no row window), builds one
// event per row, loads the processes the events name into its process table (with the
// module records of their images when asked), prepares each event and hands it to the
// consumer in row order.
//
// One reader serves one data-access call on one thread; it takes no lock. It borrows the
// connection, the statement handler, the configuration and the module information cache. The
// processes it registers stay in its table until it is destroyed, so the pages of one read
// share them. Only SQL errors (and a bad id list from the database) are handled here: they end
// the read with outcome 2; any other exception reaches the caller.

#include <cstdint>
#include <memory>
#include <string_view>

#include "ETWMonitorCommon/Utility/MemoryResourceContainer.h"
#include "ETWMonitorCommon/acquisition/process/ParserBase.h"
#include "server/reader/EventContainer.h"

class ConfigurationManager;
class IEventsConsumer;
class IModuleInfoCache;
class ISqlStatementsHandler;
class TemporaryTable;

namespace da {
class EventFilterSet;
}
namespace dbc {
class Connection;
class ResultSet;
}  // namespace dbc

// Server.SqlReaderPerformanceLogs, read once per process at its first use.
bool performanceLogsEnabled(const ConfigurationManager* configuration);

class SqlReader : public hvalloc::MemoryResourceContainer<hvalloc::FakeMemoryResource>,
                  public ParserBase {
public:
    // Outcomes of one read.
    static constexpr int kComplete = 0;
    static constexpr int kCompleteWithInvalidEntries = 1;
    static constexpr int kFailed = 2;
    // readEventRow's answers.
    static constexpr int kRowHandled = 0;
    static constexpr int kNoMoreRows = 1;
    static constexpr int kRowInvalid = 2;

    static constexpr std::uint64_t kPageSize = 100000;

    SqlReader(IReporting* reporting, IModuleInfoCache* moduleInfoCache, dbc::Connection* connection,
              const ISqlStatementsHandler* statementsHandler, ConfigurationManager* configuration,
              hvalloc::FakeMemoryResource* memoryResource = nullptr);
    ~SqlReader() override;

    // Pages through the events when the filters set no row limit. `count` (may be null) gets
    // the number of events built from rows over all pages. True when the last page read
    // completed, also with invalid entries left out (logged).
    bool getEvents(IEventsConsumer* consumer, unsigned long* count,
                   const da::EventFilterSet& filters, std::string_view hint,
                   da::ModuleMetadataFlags flags);
    // The number of events the filters select; false on an SQL error or without a row.
    bool getEventsCount(unsigned long* count, const da::EventFilterSet& filters,
                        std::string_view hint);
    // One read without paging; returns the outcome.
    int getEventsWorker(IEventsConsumer* consumer, unsigned long* count,
                        const da::EventFilterSet& filters, std::string_view hint,
                        da::ModuleMetadataFlags flags);
    std::unique_ptr<dbc::ResultSet> executeEventsQuery(const da::EventFilterSet& filters,
                                                       std::string_view hint);
    bool isConnected() const { return connection != nullptr; }

    // One row of the events query into `container`: kRowHandled, kNoMoreRows or kRowInvalid.
    int readEventRow(dbc::ResultSet* rows, EventContainer& container);
    void collectProcesses(EventContainer& container);
    std::shared_ptr<ProcessInfo> readProcessRow(std::int64_t processId, dbc::ResultSet* rows,
                                                EventContainer& container);
    void collectModuleMetadata(EventContainer& container);
    void readModuleMetadataRow(dbc::ResultSet* rows, EventContainer& container);

    // The kind-specific data of the listed events, category by category; a category without
    // events runs no statement.
    void collectEventsAdditionalData(EventContainer& container);
    void collectFileNameAdditionalData(EventContainer& container);
    void collectModuleAdditionalData(EventContainer& container);
    void collectUserAndGroupInfoAdditionalData(EventContainer& container);
    void collectDnsAdditionalData(EventContainer& container);
    void collectRegistryAdditionalData(EventContainer& container);
    void collectAmsiTriggerAdditionalData(EventContainer& container);
    void collectWmiPersistenceAdditionalData(EventContainer& container);
    void collectWmiExecutionAdditionalData(EventContainer& container);
    void collectWmiQueryAdditionalData(EventContainer& container);
    void collectTcpIpProtocolIdentifiedAdditionalData(EventContainer& container);
    void collectOpenProcessAccessesAdditionalData(EventContainer& container);
    void collectModuleFileDirAdditionalData(EventContainer& container);
    void collectWinServicesActivityAdditionalData(EventContainer& container);
    void collectWinScheduledTaskAdditionalData(EventContainer& container);
    void collectBitsJobAddFileAdditionalData(EventContainer& container);
    void collectVolumeShadowCopyDeleteAdditionalData(EventContainer& container);
    void collectUSBMountAdditionalData(EventContainer& container);
    void getUSBInterfaces(BaseEvent* event);

    // Creates and fills the id table of one category: (running number, event id, the
    // entry's `processColumn`), at most 1000 rows per INSERT.
    static std::unique_ptr<TemporaryTable> createEventsToCollectTable(
        IReporting* reporting, dbc::Connection* connection,
        const ISqlStatementsHandler* statementsHandler, const EventContainer::CategoryList& list,
        const EventContainer& container, std::string_view tableName,
        std::int64_t EventEntry::*processColumn);

    dbc::Connection* connection;
    const ISqlStatementsHandler* statementsHandler;
    ConfigurationManager* configuration;
    IModuleInfoCache* moduleInfoCache;
    std::uint64_t maxQueryExecutionHintTime;

private:
    // getEventsWorker that also answers how many rows the query gave (`rowCount`, may be
    // null), which decides the end of paging.
    int readPage(IEventsConsumer* consumer, unsigned long* count, std::uint64_t* rowCount,
                 const da::EventFilterSet& filters, std::string_view hint,
                 da::ModuleMetadataFlags flags);
    int prepareAndDeliver(IEventsConsumer* consumer, EventContainer& container,
                          da::ModuleMetadataFlags flags);

    // A stored traffic offset that cannot be dated is logged at its first meeting only.
    bool undatedTrafficLogged_ = false;
};
