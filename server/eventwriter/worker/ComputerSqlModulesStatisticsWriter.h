#pragma once
// The module statistics of one agent computer for one batch: per module reference (by
// identity), when the batch first and last saw the module, when it was first and last executed
// and by which process first, the signature type the computer voted for, and the module's event
// counters. The worker fills it while it visits the batch; `save` stores it in the computer's
// rows of `modules_statistics` and hands every entry, with the counts of computers that saw and
// executed the module for the first time, to the global writer, which adds it to the rows of the
// root group and of the computer's own group.
//
// The entries stay until a save succeeds, so that a failed save is repeated with what the batch
// added meanwhile. Used by the worker's thread only; the global writer locks for itself.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <unordered_map>
#include <utility>

#include "ETWMonitorCommon/Utility/TimeUtils.h"
#include "server/writers/SqlModulesStatisticsWriter.h"

class IGroupsManager;
class INode;
class ModuleReference;
class ProcessReference;

class ComputerSqlModulesStatisticsWriter final : public ISqlModulesStatisticsWriter {
public:
    struct ModuleExecution {
        // The process of the earliest execution; may be empty.
        std::shared_ptr<ProcessReference> process;
        utils::TimePoint firstExecuted;
        utils::TimePoint lastExecuted;
    };
    struct ModuleUseRecord {
        utils::TimePoint firstSeen;
        std::optional<ModuleExecution> execution;
        std::optional<std::int32_t> signatureVote;
        // The latest load, drop, driver, service or scheduled-task event of the module.
        std::optional<utils::TimePoint> lastSeen;
    };
    class ComputerModuleStatistics;

    // All borrowed except the node; `computer` is the computer's node in `groups`' tree.
    ComputerSqlModulesStatisticsWriter(IReporting* reporting,
                                       const ISqlStatementsHandler* statements,
                                       const ConfigurationManager* configuration,
                                       std::shared_ptr<INode> computer, IGroupsManager* groups,
                                       GlobalSqlModulesStatisticsWriter* global);
    ~ComputerSqlModulesStatisticsWriter() override;

    // Entries with the computer node's id as scope and seen and executed counts of 0.
    void forEachStatistics(
        const std::function<void(const IModuleStatistics&)>& visit) const override;
    std::size_t statisticsCount() const override { return moduleUses_.size(); }

    // An event named the module at `time`: a new entry starts there, an earlier time lowers
    // `firstSeen`.
    void recordModuleReferenced(const std::shared_ptr<ModuleReference>& module,
                                utils::TimePoint time);
    // A load, drop, driver, service or scheduled-task event of the module at `time`: `lastSeen`
    // becomes the later time (a new entry starts with both times there).
    void recordModuleSeen(const std::shared_ptr<ModuleReference>& module, utils::TimePoint time);
    // `process` ran the module at `time`: the earliest execution names the process, the latest
    // moves `lastExecuted`. With `countStart` the module's "Executions" counter goes up by one.
    void recordModuleUse(const std::shared_ptr<ModuleReference>& module, utils::TimePoint time,
                         const std::shared_ptr<ProcessReference>& process, bool countStart);
    // Replaces any earlier vote; a module without an entry gets one starting at `time`.
    void setSignatureVote(const std::shared_ptr<ModuleReference>& module, std::int32_t vote,
                          utils::TimePoint time);
    // The module's event counters, created empty on first use.
    telemetry::EventsStatistic& moduleStatistic(const std::shared_ptr<ModuleReference>& module);

    const ModuleUseRecord* findUse(const std::shared_ptr<ModuleReference>& module) const;

    // Stores the entries on `connection` in a transaction of its own, then hands them over.
    // SQL errors propagate and leave the maps as they were.
    void save(dbc::Connection* connection);
    // Stores the entries on `connection` inside the caller's transaction (the stored sums grow,
    // so the caller must not run it twice for one COMMIT) and keeps the counts it read back
    // for handOver; the maps stay as they are. Nothing without entries.
    void store(dbc::Connection* connection);
    // Hands the entries to the global writer with the counts of the last store, once that
    // store committed, then empties both maps.
    void handOver();

private:
    ModuleUseRecord& useOf(const std::shared_ptr<ModuleReference>& module, utils::TimePoint time);

    std::unordered_map<std::shared_ptr<ModuleReference>, ModuleUseRecord> moduleUses_;
    std::unordered_map<std::shared_ptr<ModuleReference>,
                       std::unique_ptr<telemetry::EventsStatistic>>
        moduleStatistics_;
    std::shared_ptr<INode> computer_;
    IGroupsManager* groups_;
    GlobalSqlModulesStatisticsWriter* global_;
    // By module id: 1 or 0 seen and executed for the first time, as the last store read them.
    std::unordered_map<std::int64_t, std::pair<std::int32_t, std::int32_t>> storedCounts_;
};
