/*
 * Owns the four delayed writers and builds them through a factory whose `with` operations can be
 * chained. Each of these creates one writer from the borrowed dependencies, starts a periodic task
 * for it when a period is given, and only then places it in the holder; `build` fills the empty
 * places and gives the holder away. From then on the `scheduled` flag, set by startPeriodicTask,
 * tells completeUnscheduled which writers to leave to their tasks, while completeAll ignores it.
 */
#include "server/writers/SqlDelayedWriters.h"

#include <string>
#include <utility>

#include "ETWMonitorCommon/Utility/IReporting.h"
#include "ETWMonitorCommon/Utility/PeriodicScheduler.h"
#include "server/writers/SqlClientsStatusWriter.h"
#include "server/writers/SqlLastUsedCmdLinesWriter.h"
#include "server/writers/SqlModulesStatisticsWriter.h"
#include "server/writers/SqlRulesHitCountWriter.h"

// Defined here, where the included headers make the four writer types complete: the header only
// forward-declares them, and destroying a std::unique_ptr needs the full type.
SqlDelayedWriters::SqlDelayedWriters() = default;
SqlDelayedWriters::~SqlDelayedWriters() = default;

GlobalSqlModulesStatisticsWriter* SqlDelayedWriters::modulesStatisticsWriter() const {
    return modulesStatisticsWriter_.get();
}
ISqlRulesHitCountWriter* SqlDelayedWriters::rulesHitCountWriter() const {
    return rulesHitCountWriter_.get();
}
ISqlLastUsedCmdLinesWriter* SqlDelayedWriters::lastUsedCmdLinesWriter() const {
    return lastUsedCmdLinesWriter_.get();
}
ISqlClientsStatusWriter* SqlDelayedWriters::clientsStatusWriter() const {
    return clientsStatusWriter_.get();
}

std::array<ISqlDelayedWriter*, 4> SqlDelayedWriters::allWriters() const {
    return {modulesStatisticsWriter_.get(), rulesHitCountWriter_.get(),
            lastUsedCmdLinesWriter_.get(), clientsStatusWriter_.get()};
}

void SqlDelayedWriters::completeUnscheduled() {
    for (ISqlDelayedWriter* writer : allWriters()) {
        if (writer != nullptr && !writer->scheduled) {
            writer->complete();
        }
    }
}

void SqlDelayedWriters::completeAll() {
    for (ISqlDelayedWriter* writer : allWriters()) {
        if (writer != nullptr) {
            writer->complete();
        }
    }
}

namespace {

// A writer whose task runs cannot be replaced: the task would go on calling the destroyed one.
void refuseScheduledReplacement(const ISqlDelayedWriter* held, std::string_view writer) {
    if (held != nullptr && held->scheduled) {
        throw SqlDelayedWriterReplacementError(
            "SqlDelayedWritersFactory: the " + std::string(writer) +
            " writer already runs its periodic task and cannot be replaced");
    }
}

}  // namespace

// A null reporting or clock is replaced here, so the code below uses both without a check; the
// scheduler stays as given and is tested only when a task is started.
SqlDelayedWritersFactory::SqlDelayedWritersFactory(IReporting* reporting,
                                                   const ISqlStatementsHandler* statements,
                                                   const ConfigurationManager* configuration,
                                                   dbc::IConnectionManager* connections,
                                                   IPeriodicScheduler* scheduler,
                                                   const IPeriodicClock* clock)
    : reporting_(reporting != nullptr ? reporting : dummyReporting()),
      statements_(statements),
      configuration_(configuration),
      connections_(connections),
      scheduler_(scheduler),
      clock_(clock != nullptr ? clock : systemPeriodicClock()),
      writers_(std::make_shared<SqlDelayedWriters>()) {}

SqlDelayedWritersFactory::~SqlDelayedWritersFactory() = default;

// Gate for each `with` operation and for `build`: once `build` has emptied writers_, a further
// call throws here instead of dereferencing null.
std::shared_ptr<SqlDelayedWriters>& SqlDelayedWritersFactory::holder() {
    if (writers_ == nullptr) {
        throw std::logic_error("SqlDelayedWritersFactory: the writers were built already");
    }
    return writers_;
}

SqlDelayedWritersFactory& SqlDelayedWritersFactory::withModulesStatisticsWriter(
    int maxEntries, std::optional<utils::Duration> period) {
    auto& slot = holder()->modulesStatisticsWriter_;
    refuseScheduledReplacement(slot.get(), "modules statistics");
    auto writer = std::make_unique<GlobalSqlModulesStatisticsWriterImpl>(
        reporting_, statements_, configuration_, connections_, maxEntries);
    // The task is started before the slot changes: when startPeriodicTask throws, the new writer
    // is destroyed and the old one stays in place. Moving the std::unique_ptr afterwards leaves
    // the writer at the same address, so the pointer held by the task remains good.
    if (period) {
        startPeriodicTask(writer.get(), *period, "SqlModulesStatisticsWriterTask");
    }
    slot = std::move(writer);
    return *this;
}

SqlDelayedWritersFactory& SqlDelayedWritersFactory::withRulesHitCountWriter(
    std::optional<utils::Duration> period) {
    auto& slot = holder()->rulesHitCountWriter_;
    refuseScheduledReplacement(slot.get(), "rules hit count");
    auto writer = std::make_unique<SqlRulesHitCountWriter>(reporting_, statements_, connections_);
    if (period) {
        startPeriodicTask(writer.get(), *period, "SqlRulesHitCountWriterTask");
    }
    slot = std::move(writer);
    return *this;
}

SqlDelayedWritersFactory& SqlDelayedWritersFactory::withLastUsedCmdLinesWriter(int maxEntries) {
    // No refusal is needed here, since this writer is never passed to startPeriodicTask and the
    // factory does not set its flag.
    holder()->lastUsedCmdLinesWriter_ = std::make_unique<SqlLastUsedCmdLinesWriter>(
        reporting_, statements_, connections_, configuration_, maxEntries);
    return *this;
}

SqlDelayedWritersFactory& SqlDelayedWritersFactory::withClientsStatusWriter(
    std::optional<utils::Duration> period) {
    auto& slot = holder()->clientsStatusWriter_;
    refuseScheduledReplacement(slot.get(), "clients status");
    auto writer = std::make_unique<SqlClientsStatusWriter>(reporting_, statements_, connections_,
                                                           configuration_);
    if (period) {
        startPeriodicTask(writer.get(), *period, "SqlClientsStatusWriterTask");
    }
    slot = std::move(writer);
    return *this;
}

std::shared_ptr<SqlDelayedWriters> SqlDelayedWritersFactory::build() {
    const auto& writers = holder();
    if (!writers->modulesStatisticsWriter_) {
        // With a limit of 1 the writer stores during every addStatistics call, as one held entry
        // already reaches the limit.
        withModulesStatisticsWriter(1);
    }
    if (!writers->rulesHitCountWriter_) {
        withRulesHitCountWriter();
    }
    if (!writers->lastUsedCmdLinesWriter_) {
        withLastUsedCmdLinesWriter(1);
    }
    if (!writers->clientsStatusWriter_) {
        withClientsStatusWriter();
    }
    return std::exchange(writers_, nullptr);
}

void SqlDelayedWritersFactory::startPeriodicTask(ISqlDelayedWriter* writer, utils::Duration period,
                                                 std::string_view name) {
    if (scheduler_ == nullptr) {
        throw std::logic_error("SqlDelayedWritersFactory: a periodic task needs a scheduler");
    }
    writer->scheduled = true;
    const utils::TimePoint now = clock_->now();
    // The task holds the holder weakly: once the holder is gone a run does nothing, and while
    // a run holds it the writer cannot end under it.
    const std::weak_ptr<SqlDelayedWriters> holder = writers_;
    auto task = std::make_unique<PeriodicTask>(
        [holder, writer] {
            // The locked reference lives until the end of the block; if it is the last one by
            // then, the holder and its writers end on the thread that runs the task.
            if (const auto writers = holder.lock()) {
                writer->complete();
            }
        },
        reporting_, std::string(name), PeriodicTask::Action{}, period, now + period, clock_);
    try {
        scheduler_->addTask(std::move(task));
    } catch (...) {
        // The scheduler did not take the task, so the flag is taken back: a writer still marked
        // would be skipped by completeUnscheduled with no task to store it.
        writer->scheduled = false;
        throw;
    }
}
