/*
 * Gathers in memory how one computer used each module, then stores it and passes it on to the
 * global statistics. The record methods fill two maps keyed by module reference, one of use times
 * and one of event counters. store writes them through a temporary table and reads back which
 * modules are new to this computer; handOver adds the entries, with those counts, to the root
 * group and the computer's own group, then empties the maps. handOver belongs after a successful
 * commit, since the records are gone once it has run.
 */
#include "server/eventwriter/worker/ComputerSqlModulesStatisticsWriter.h"

#include <algorithm>
#include <utility>

#include "ETWMonitorCommon/telemetry/EventsStatistic.h"
#include "server/eventwriter/worker/ModuleReference.h"
#include "server/eventwriter/worker/ProcessReference.h"
#include "server/groups/IGroupsManager.h"
#include "server/groups/INode.h"
#include "server/sql/Connection.h"
#include "server/sql/ESqlStatement.h"
#include "server/sql/SqlStatement.h"
#include "server/sql/SqlTransaction.h"
#include "server/sql/TemporaryTable.h"

// A snapshot of one module's record in the form the statistics interface expects. The process id
// is read in the constructor, so an entry names the process only if its row id is known by then.
class ComputerSqlModulesStatisticsWriter::ComputerModuleStatistics final
    : public IModuleStatistics {
public:
    ComputerModuleStatistics(std::int64_t moduleId, std::int32_t scopeId,
                             const ModuleUseRecord& use,
                             const telemetry::EventsStatistic* statistic, std::int32_t seenCount,
                             std::int32_t executedCount)
        : moduleId_(moduleId),
          scopeId_(scopeId),
          counters_(statistic != nullptr ? moduleStatisticsCounters(*statistic)
                                         : ModuleStatisticsCounters{}),
          seenCount_(seenCount),
          executedCount_(executedCount) {
        usage_.firstTime = use.firstSeen;
        usage_.signatureVote = use.signatureVote;
        usage_.latestTime = use.lastSeen;
        if (use.execution) {
            usage_.hasUse = true;
            usage_.firstUse = use.execution->firstExecuted;
            usage_.lastUse = use.execution->lastExecuted;
            // A process still waiting for its row has none to name.
            if (use.execution->process != nullptr && use.execution->process->id() != -1) {
                usage_.useProcess = use.execution->process->id();
            }
        }
    }

    std::int64_t moduleId() const override { return moduleId_; }
    std::int32_t scopeId() const override { return scopeId_; }
    const ModuleUsage& usage() const override { return usage_; }
    const ModuleStatisticsCounters& counters() const override { return counters_; }
    std::int32_t seenCount() const override { return seenCount_; }
    std::int32_t executedCount() const override { return executedCount_; }

private:
    std::int64_t moduleId_;
    std::int32_t scopeId_;
    ModuleUsage usage_;
    ModuleStatisticsCounters counters_;
    std::int32_t seenCount_;
    std::int32_t executedCount_;
};

ComputerSqlModulesStatisticsWriter::ComputerSqlModulesStatisticsWriter(
    IReporting* reporting, const ISqlStatementsHandler* statements,
    const ConfigurationManager* configuration, std::shared_ptr<INode> computer,
    IGroupsManager* groups, GlobalSqlModulesStatisticsWriter* global)
    : ISqlModulesStatisticsWriter(reporting, statements, configuration),
      computer_(std::move(computer)),
      groups_(groups),
      global_(global) {
    moduleUses_.max_load_factor(1.0f);
    moduleStatistics_.max_load_factor(1.0f);
}

ComputerSqlModulesStatisticsWriter::~ComputerSqlModulesStatisticsWriter() = default;

void ComputerSqlModulesStatisticsWriter::forEachStatistics(
    const std::function<void(const IModuleStatistics&)>& visit) const {
    const std::int32_t clientId = computer_->getId();
    for (const auto& [module, use] : moduleUses_) {
        const auto statistic = moduleStatistics_.find(module);
        // The entry is a temporary that lives only for this call, so the visitor must not keep a
        // reference to it. Its seen and executed counts are 0 here; handOver fills in the real
        // ones.
        visit(ComputerModuleStatistics(
            module->getId(), clientId, use,
            statistic != moduleStatistics_.end() ? statistic->second.get() : nullptr, 0, 0));
    }
}

ComputerSqlModulesStatisticsWriter::ModuleUseRecord& ComputerSqlModulesStatisticsWriter::useOf(
    const std::shared_ptr<ModuleReference>& module, utils::TimePoint time) {
    // An existing record is returned unchanged: `time` becomes firstSeen only for a new one. Later
    // calls lower firstSeen only through recordModuleReferenced, so a module seen at 10 and then
    // referenced at 5 ends with 5.
    return moduleUses_
        .try_emplace(module, ModuleUseRecord{time, std::nullopt, std::nullopt, std::nullopt})
        .first->second;
}

void ComputerSqlModulesStatisticsWriter::recordModuleReferenced(
    const std::shared_ptr<ModuleReference>& module, utils::TimePoint time) {
    ModuleUseRecord& use = useOf(module, time);
    use.firstSeen = std::min(use.firstSeen, time);
}

void ComputerSqlModulesStatisticsWriter::recordModuleSeen(
    const std::shared_ptr<ModuleReference>& module, utils::TimePoint time) {
    ModuleUseRecord& use = useOf(module, time);
    if (!use.lastSeen || *use.lastSeen < time) {
        use.lastSeen = time;
    }
}

// Keeps the earliest and latest execution whatever order the events arrive in, together with the
// process of the earliest. Uses at 10 by A, at 5 by B and at 12 by C leave first 5, last 12 and
// process B.
void ComputerSqlModulesStatisticsWriter::recordModuleUse(
    const std::shared_ptr<ModuleReference>& module, utils::TimePoint time,
    const std::shared_ptr<ProcessReference>& process, bool countStart) {
    ModuleUseRecord& use = useOf(module, time);
    if (!use.execution) {
        use.execution = ModuleExecution{process, time, time};
    } else {
        ModuleExecution& execution = *use.execution;
        if (time < execution.firstExecuted) {
            execution.firstExecuted = time;
            execution.process = process;
        } else if (execution.process == nullptr) {
            // The earliest use came without a process, so the first later call that has one
            // supplies it; the times stay as they are.
            execution.process = process;
        }
        if (execution.lastExecuted < time) {
            execution.lastExecuted = time;
        }
    }
    if (countStart) {
        moduleStatistic(module).incrementExecutions();
    }
}

void ComputerSqlModulesStatisticsWriter::setSignatureVote(
    const std::shared_ptr<ModuleReference>& module, std::int32_t vote, utils::TimePoint time) {
    // The last call wins, whatever its time; `time` matters only when this creates the record.
    useOf(module, time).signatureVote = vote;
}

telemetry::EventsStatistic& ComputerSqlModulesStatisticsWriter::moduleStatistic(
    const std::shared_ptr<ModuleReference>& module) {
    // The map holds pointers, so the returned reference survives a rehash and stays good until
    // handOver clears the map.
    std::unique_ptr<telemetry::EventsStatistic>& statistic = moduleStatistics_[module];
    if (statistic == nullptr) {
        statistic = std::make_unique<telemetry::EventsStatistic>();
    }
    return *statistic;
}

const ComputerSqlModulesStatisticsWriter::ModuleUseRecord*
ComputerSqlModulesStatisticsWriter::findUse(const std::shared_ptr<ModuleReference>& module) const {
    const auto found = moduleUses_.find(module);
    return found != moduleUses_.end() ? &found->second : nullptr;
}

// If store or commit throws, handOver is not reached: the maps keep their records and the global
// statistics have not counted them, so a later save can start again from the same data.
void ComputerSqlModulesStatisticsWriter::save(dbc::Connection* connection) {
    if (statisticsCount() == 0) {
        return;
    }
    SqlTransaction transaction(statements_, connection, reporting_);
    store(connection);
    transaction.commit();
    handOver();
}

void ComputerSqlModulesStatisticsWriter::store(dbc::Connection* connection) {
    // Counts left by an earlier attempt that failed must not reach handOver.
    storedCounts_.clear();
    const std::unique_ptr<TemporaryTable> table = prepareToSave(connection);
    if (table == nullptr) {
        return;
    }
    connection->createStatement()->executeUpdate(formatStatement(
        statements_, ESqlStatement::UPDATE_MODULES_STATISTICS_TEMPTABLE, table->name()));
    // Both this merge and the count query below work on the same temporary table, so `table` has
    // to stay alive until the rows are read.
    mergeModulesStatistics(*table, connection);

    // The computers that saw and executed each module for the first time: 1 or 0 from this one.
    // Read inside the caller's transaction, as its COMMIT may go unanswered.
    const auto statement = connection->createStatement();
    const auto rows = statement->executeQuery(formatStatement(
        statements_, ESqlStatement::GET_UPDATED_SEEN_AND_EXECUTED_COUNT, table->name()));
    while (rows != nullptr && rows->next()) {
        // Keyed by the module's row id, unlike the other maps, because the result rows carry only
        // that; handOver looks the counts up by module->getId().
        storedCounts_[rows->getInt64(0)] = {rows->getInt(1), rows->getInt(2)};
    }
}

void ComputerSqlModulesStatisticsWriter::handOver() {
    // A database whose tree has no root yet (a fresh one) still stores the computer's rows;
    // its entries then count under the computer's own group only.
    const std::shared_ptr<INode> root = groups_ != nullptr ? groups_->getRoot() : nullptr;
    const std::int32_t rootId = root != nullptr ? root->getId() : -1;
    const std::int32_t clientId = computer_->getId();
    const std::shared_ptr<INode> group = computer_->getParent();
    const std::int32_t groupId = group != nullptr ? group->getId() : -1;
    for (const auto& [module, use] : moduleUses_) {
        const std::int64_t moduleId = module->getId();
        const auto found = storedCounts_.find(moduleId);
        // A module without a result row counts as new for neither, so it adds its usage and
        // counters but raises no computer count.
        const auto [seen, executed] = found != storedCounts_.end()
                                          ? found->second
                                          : std::pair<std::int32_t, std::int32_t>{0, 0};
        const auto statistic = moduleStatistics_.find(module);
        const ComputerModuleStatistics entry(
            moduleId, clientId, use,
            statistic != moduleStatistics_.end() ? statistic->second.get() : nullptr, seen,
            executed);
        if (rootId != -1) {
            global_->addStatistics(rootId, entry);
        }
        // A computer directly under the root has the root as its group, and this check keeps its
        // entry from being added twice. With root 1 and group 7 the entry goes to both; with group
        // 1 it goes to the root once.
        if (groupId != -1 && groupId != rootId) {
            global_->addStatistics(groupId, entry);
        }
    }
    // Everything has been handed on, so the next batch starts empty; keeping the records would add
    // them to the global statistics again.
    moduleUses_.clear();
    moduleStatistics_.clear();
    storedCounts_.clear();
}
