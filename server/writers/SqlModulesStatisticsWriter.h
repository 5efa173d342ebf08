#pragma once
// Statistics per module: when it was first seen and first and last used (and by which process
// first), ten event counters, and how often it was seen and executed. Entries are kept per
// computer by the event writer's worker and aggregated per computer group by the global writer
// here; both store them the same way: every entry bulk-loaded into the temporary table
// "modules_statistics_temp" (prepareToSave), then merged into `modules_statistics` by
// UPSERT_MODULES_STATISTICS in one transaction (upsertModulesStatistics). The merge in the
// database follows the rules of addStatistics below, so storing two entries one after the other
// gives the row that storing their merge would.
//
// The global writer keeps its entries until a store has committed: a failed `complete` keeps
// them (and what arrives meanwhile merges into them) for the next one. It loads and merges in
// one transaction, whose COMMIT, when left unanswered, is looked up rather than run again. Its mutex is held for a
// whole store, so adding waits while one runs. The destructor completes.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "ETWMonitorCommon/Utility/TimeUtils.h"
#include "server/writers/ISqlDelayedWriter.h"

class ConfigurationManager;
class IReporting;
class ISqlStatementsHandler;
class TemporaryTable;

namespace dbc {
class Connection;
class IConnectionManager;
}  // namespace dbc

namespace telemetry {
class EventsStatistic;
}

struct ModuleUsage {
    utils::TimePoint firstTime{};
    // Without a use, the process and both use times are absent.
    bool hasUse = false;
    std::optional<std::int64_t> useProcess;
    utils::TimePoint firstUse{};
    utils::TimePoint lastUse{};
    // The signature type a computer voted for the module; never kept in group entries.
    std::optional<std::int32_t> signatureVote;
    std::optional<utils::TimePoint> latestTime;
};

// The counters of these EventsStatistic categories, in this order: Connections, TrafficSize,
// TrafficInterval, File, Registry, Executions, ExeDrops, Http, Dns, Events.
inline constexpr std::array<unsigned, 10> kModuleStatisticsCategories{24, 20, 21, 1, 2,
                                                                      22, 18, 4,  5, 0};
using ModuleStatisticsCounters = std::array<std::uint64_t, kModuleStatisticsCategories.size()>;

// The ten counters of a module's event statistics.
ModuleStatisticsCounters moduleStatisticsCounters(const telemetry::EventsStatistic& statistic);

class IModuleStatistics {
public:
    virtual ~IModuleStatistics() = default;
    virtual std::int64_t moduleId() const = 0;
    // The computer node's id in per-computer entries, a group id in group entries.
    virtual std::int32_t scopeId() const = 0;
    virtual const ModuleUsage& usage() const = 0;
    virtual const ModuleStatisticsCounters& counters() const = 0;
    virtual std::int32_t seenCount() const = 0;
    virtual std::int32_t executedCount() const = 0;
};

class ISqlModulesStatisticsWriter {
public:
    // `configuration` names the bulk data directory.
    ISqlModulesStatisticsWriter(IReporting* reporting, const ISqlStatementsHandler* statements,
                                const ConfigurationManager* configuration);
    virtual ~ISqlModulesStatisticsWriter();

    // Neither takes a lock of its own: they serve the stores, which run under the writer's.
    virtual void forEachStatistics(
        const std::function<void(const IModuleStatistics&)>& visit) const = 0;
    virtual std::size_t statisticsCount() const = 0;

    // Loads every entry into "modules_statistics_temp" and returns the table, which empties
    // itself when it ends; null, touching nothing, without entries. Errors propagate.
    std::unique_ptr<TemporaryTable> prepareToSave(dbc::Connection* connection) const;
    // Merges the loaded table into the stored statistics and commits; a failed commit
    // propagates as its SQL error.
    void upsertModulesStatistics(const TemporaryTable& table, dbc::Connection* connection) const;
    // The same merge inside the caller's transaction.
    void mergeModulesStatistics(const TemporaryTable& table, dbc::Connection* connection) const;

protected:
    IReporting* reporting_;
    const ISqlStatementsHandler* statements_;
    const ConfigurationManager* configuration_;
};

class GlobalSqlModulesStatisticsWriter : public ISqlModulesStatisticsWriter,
                                         public ISqlDelayedWriter {
public:
    using ISqlModulesStatisticsWriter::ISqlModulesStatisticsWriter;
    // Merges `entry` into the group entry (scopeId, its module).
    virtual void addStatistics(std::int32_t scopeId, const IModuleStatistics& entry) = 0;
};

class GlobalSqlModulesStatisticsWriterImpl final : public GlobalSqlModulesStatisticsWriter {
public:
    // With `maxEntries` above 0, an add that brings the entries to that number stores them at
    // once on the caller's thread; 0 or a negative number never does.
    GlobalSqlModulesStatisticsWriterImpl(IReporting* reporting,
                                         const ISqlStatementsHandler* statements,
                                         const ConfigurationManager* configuration,
                                         dbc::IConnectionManager* connections,
                                         std::int32_t maxEntries);
    // Completes first.
    ~GlobalSqlModulesStatisticsWriterImpl() override;

    void forEachStatistics(
        const std::function<void(const IModuleStatistics&)>& visit) const override;
    std::size_t statisticsCount() const override { return entries_.size(); }
    void addStatistics(std::int32_t scopeId, const IModuleStatistics& entry) override;
    void complete() override;

    struct Entry {
        ModuleUsage usage;
        ModuleStatisticsCounters counters{};
        std::int32_t seenCount = 0;
        std::int32_t executedCount = 0;
    };
    // Keyed by (scope id, module id).
    using Key = std::pair<std::int32_t, std::int64_t>;

    // The merge of addStatistics: `held` takes in `added`.
    static void mergeEntry(Entry& held, const IModuleStatistics& added);

private:
    class GlobalModuleStatistics;

    dbc::IConnectionManager* connections_;
    std::int32_t maxEntries_;
    std::mutex mutex_;
    std::map<Key, Entry> entries_;
};
