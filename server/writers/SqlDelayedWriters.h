#pragma once
// The four delayed writers that every server event writer of the server shares (global module
// statistics, rule and exclusion hit counts, last-used command lines, client status with the
// daily event counts), and the factory that builds them and, when asked, gives each of three of
// them a periodic task on the scheduler.
//
// The holder lives behind a std::shared_ptr as long as the event writers that use it; it has
// no lock of its own (each writer guards its rows). When it ends, the writers end in the
// reverse of holder order: client status, last-used command lines, hit counts, module
// statistics; the hit-count and the module statistics writers store what they hold as they end.
//
// A periodic task holds only a weak reference to the holder: a run after the holder is gone does
// nothing. A writer that has a task cannot be replaced (the factory refuses), so a task never
// calls a destroyed writer.

#include <array>
#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string_view>

#include "ETWMonitorCommon/Utility/TimeUtils.h"

class ConfigurationManager;
class IPeriodicClock;
class IPeriodicScheduler;
class IReporting;
class ISqlStatementsHandler;
class ISqlDelayedWriter;
class GlobalSqlModulesStatisticsWriter;
class ISqlRulesHitCountWriter;
class ISqlLastUsedCmdLinesWriter;
class ISqlClientsStatusWriter;

namespace dbc {
class IConnectionManager;
}

class SqlDelayedWriters {
public:
    SqlDelayedWriters();
    ~SqlDelayedWriters();
    SqlDelayedWriters(const SqlDelayedWriters&) = delete;
    SqlDelayedWriters& operator=(const SqlDelayedWriters&) = delete;

    GlobalSqlModulesStatisticsWriter* modulesStatisticsWriter() const;
    ISqlRulesHitCountWriter* rulesHitCountWriter() const;
    ISqlLastUsedCmdLinesWriter* lastUsedCmdLinesWriter() const;
    ISqlClientsStatusWriter* clientsStatusWriter() const;

    // The four in holder order; a writer not set is null.
    std::array<ISqlDelayedWriter*, 4> allWriters() const;

    // Completes, in holder order, every writer that has no periodic task. The server event
    // writer calls it after each flush.
    void completeUnscheduled();
    // Completes all four in holder order, tasks or not (a final store at shutdown).
    void completeAll();

private:
    friend class SqlDelayedWritersFactory;

    // Destroyed in the reverse of this order.
    std::unique_ptr<GlobalSqlModulesStatisticsWriter> modulesStatisticsWriter_;
    std::unique_ptr<ISqlRulesHitCountWriter> rulesHitCountWriter_;
    std::unique_ptr<ISqlLastUsedCmdLinesWriter> lastUsedCmdLinesWriter_;
    std::unique_ptr<ISqlClientsStatusWriter> clientsStatusWriter_;
};

// Thrown by a `with` operation for a writer whose periodic task already runs.
class SqlDelayedWriterReplacementError : public std::logic_error {
public:
    using std::logic_error::logic_error;
};

// Builds one holder: each `with` operation at most once per writer is the intended use; `build`
// supplies the writers not set and hands the holder over. Not for concurrent use. The borrowed
// pointers must outlive the writers (and their tasks); the scheduler may be null only when no
// period is given. A null clock is the system clock; tests pass their own.
class SqlDelayedWritersFactory {
public:
    SqlDelayedWritersFactory(IReporting* reporting, const ISqlStatementsHandler* statements,
                             const ConfigurationManager* configuration,
                             dbc::IConnectionManager* connections, IPeriodicScheduler* scheduler,
                             const IPeriodicClock* clock = nullptr);
    ~SqlDelayedWritersFactory();
    SqlDelayedWritersFactory(const SqlDelayedWritersFactory&) = delete;
    SqlDelayedWritersFactory& operator=(const SqlDelayedWritersFactory&) = delete;

    // Each creates its writer and, with a period, its task "SqlModulesStatisticsWriterTask",
    // "SqlRulesHitCountWriterTask" or "SqlClientsStatusWriterTask", first run one period from
    // now. A writer held before is destroyed (storing what it holds, for the two that do),
    // unless it has a task: then SqlDelayedWriterReplacementError, and nothing changes.
    SqlDelayedWritersFactory& withModulesStatisticsWriter(
        int maxEntries, std::optional<utils::Duration> period = std::nullopt);
    SqlDelayedWritersFactory& withRulesHitCountWriter(
        std::optional<utils::Duration> period = std::nullopt);
    // Never scheduled: completed at every flush and when it holds `maxEntries` ids.
    SqlDelayedWritersFactory& withLastUsedCmdLinesWriter(int maxEntries);
    SqlDelayedWritersFactory& withClientsStatusWriter(
        std::optional<utils::Duration> period = std::nullopt);

    // Supplies the writers not set (module statistics with maxEntries 1, hit counts,
    // last-used command lines with maxEntries 1, client status; none scheduled) and hands the
    // holder over; the factory keeps no reference. One build per factory; a second one throws
    // std::logic_error.
    std::shared_ptr<SqlDelayedWriters> build();

private:
    void startPeriodicTask(ISqlDelayedWriter* writer, utils::Duration period,
                           std::string_view name);
    std::shared_ptr<SqlDelayedWriters>& holder();

    IReporting* reporting_;
    const ISqlStatementsHandler* statements_;
    const ConfigurationManager* configuration_;
    dbc::IConnectionManager* connections_;
    IPeriodicScheduler* scheduler_;
    const IPeriodicClock* clock_;
    std::shared_ptr<SqlDelayedWriters> writers_;
};
