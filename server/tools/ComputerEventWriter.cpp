#include "server/tools/ComputerEventWriter.h"

#include <fstream>
#include <stdexcept>
#include <utility>

#include "ETWMonitorCommon/Utility/ConfigurationManager.h"
#include "ETWMonitorCommon/Utility/IReporting.h"
#include "ETWMonitorCommon/modinfo/cache/ModuleInfoCache.h"
#include "ETWMonitorCommon/modinfo/storage/server/ModuleInfoStorageServer.h"
#include "server/GroupMachineInfo.h"
#include "server/IDataAccess.h"
#include "server/dataaccess/DataAccess.h"
#include "server/eventwriter/AlarmsFloodPrevention.h"
#include "server/eventwriter/IFileDirCache.h"
#include "server/eventwriter/IIncidentsWriter.h"
#include "server/eventwriter/worker/SqlSyncWriter.h"
#include "server/groups/DatabaseGroupsManager.h"
#include "server/groups/GroupsCache.h"
#include "server/groups/IGroupsManager.h"
#include "server/groups/InMemoryGroupsManagers.h"
#include "server/sql/DbmsConnectionSettings.h"
#include "server/sql/SqlStatementsHandler.h"
#include "server/sql/mariadb/MariaDbConnectionManager.h"
#include "server/writers/IAlarmReporter.h"
#include "server/writers/SqlDelayedWriters.h"

namespace server_tools {

// Named, not anonymous: the writer's parts hold them.
namespace computer_writer_parts {

// Retries of one data-access operation, as the server's own callers use.
constexpr unsigned kWriterAttemptLimit = 10;
// Modules held in memory by the module cache over the database's module tables.
constexpr std::size_t kModuleCacheCapacity = 10'000;
// Command lines whose last-use dates are held before they are stored: the writer stores them
// at the end of every flush anyway, so the bound only caps the memory of one flush. The
// factory's default of one stored every new command line on its own, a temporary table, a
// load and an update each: 6,374 of them, 31,870 statements, in a flush of 100,000 events of
// the sample log replayed over and over.
constexpr int kCmdLinesHeldPerStore = 100'000;

class WriterDataAccessFactory final : public da::IDataAccessFactory {
public:
    using da::IDataAccessFactory::create;
    WriterDataAccessFactory(IReporting* reporting, dbc::IConnectionManager* pool,
                            ConfigurationManager* configuration,
                            const ISqlStatementsHandler* statements)
        : reporting_(reporting),
          pool_(pool),
          configuration_(configuration),
          statements_(statements) {}

protected:
    std::shared_ptr<da::IDataAccess> create(int /*kind*/) override {
        return std::make_shared<DataAccess>(reporting_, pool_, configuration_, statements_, nullptr,
                                            kWriterAttemptLimit);
    }

private:
    IReporting* reporting_;
    dbc::IConnectionManager* pool_;
    ConfigurationManager* configuration_;
    const ISqlStatementsHandler* statements_;
};

class CountingIncidentsWriter final : public IIncidentsWriter {
public:
    explicit CountingIncidentsWriter(ComputerEventWriter::StandInCounts* counts)
        : counts_(counts) {}
    void addReportIncident(const ReportIncidentEvent&) override { ++counts_->incidentRequests; }
    void addAttachAlarmsToIncident(const AttachAlarmsToIncidentEvent&) override {
        ++counts_->incidentRequests;
    }
    void setAlarmIdResolver(AlarmIdResolver) override {}
    void commit() override {}

private:
    ComputerEventWriter::StandInCounts* counts_;
};

class PassingFloodPrevention final : public AlarmsFloodPrevention {
public:
    explicit PassingFloodPrevention(ComputerEventWriter::StandInCounts* counts) : counts_(counts) {}
    bool check(const AlarmEvent&) override {
        ++counts_->alarmsChecked;
        return false;
    }
    void complete(const AlarmIdResolver&) override {}

private:
    ComputerEventWriter::StandInCounts* counts_;
};

class EmptyFileDirCache final : public IFileDirCache {
public:
    Token findFile(std::wstring_view) override { return {}; }
    Token findDirectory(std::wstring_view) override { return {}; }
};

class CountingAlarmReporter final : public IAlarmReporter {
public:
    explicit CountingAlarmReporter(ComputerEventWriter::StandInCounts* counts) : counts_(counts) {}
    bool reportAlarm(const da::AlarmReportingInfo&) override {
        ++counts_->alarmsReported;
        return true;
    }

private:
    ComputerEventWriter::StandInCounts* counts_;
};

std::unique_ptr<ConfigurationManager> storeEverythingConfiguration(
    IReporting* reporting, const std::filesystem::path& folder) {
    const std::filesystem::path bulks = folder / "bulks";
    std::filesystem::create_directories(bulks);
    const std::string settings =
        "[Server]\n"
        "TemporaryBulksDirectory=" +
        bulks.string() +
        "\n"
        "filterOutDatabaseEvents=0\n"
        "FilterProcessesWithoutEvents=false\n"
        "FilterRedundantEvents=false\n"
        "StoreRegistryValues=ALL\n";
    for (const auto& [name, text] :
         {std::pair{"main.ini", settings}, std::pair{"policy.ini", std::string()}}) {
        std::ofstream file(folder / name, std::ios::binary | std::ios::trunc);
        file << text;
        if (!file.flush()) {
            throw std::runtime_error("cannot write " + (folder / name).string());
        }
    }
    return std::make_unique<ConfigurationManager>(reporting, ApplicationKind::Server,
                                                  (folder / "main.ini").string(),
                                                  (folder / "policy.ini").string());
}

}  // namespace computer_writer_parts

using namespace computer_writer_parts;

struct ComputerEventWriter::Parts {
    IReporting* reporting = nullptr;
    StandInCounts counts;
    std::unique_ptr<ConfigurationManager> configuration;
    std::unique_ptr<SqlStatementsHandler> statements;
    std::unique_ptr<dbc::mariadb::MariaDbConnectionManager> pool;
    std::unique_ptr<WriterDataAccessFactory> factory;
    std::unique_ptr<ModuleInfoCache> moduleCache;
    std::unique_ptr<IGroupsCache> groupsCache;
    std::unique_ptr<IGroupsManager> groupsManager;
    std::shared_ptr<INode> computer;
    std::shared_ptr<SqlDelayedWriters> delayedWriters;
    CountingAlarmReporter alarmReporter{&counts};
    EmptyFileDirCache fileDirCache;
    // Declared last: it borrows everything above.
    std::unique_ptr<SqlSyncWriter> writer;
};

ComputerEventWriter::ComputerEventWriter(const ComputerEventWriterOptions& options)
    : parts_(std::make_unique<Parts>()) {
    Parts& p = *parts_;
    p.reporting = options.reporting != nullptr ? options.reporting : dummyReporting();
    std::filesystem::create_directories(options.workFolder);
    p.configuration = storeEverythingConfiguration(p.reporting, options.workFolder);
    p.statements =
        std::make_unique<SqlStatementsHandler>(EDbmsType::MySql, options.statementsFolder.string());

    DbmsConnectionSettings settings;
    settings.host = "localhost";
    settings.user = options.user;
    settings.database = options.database;
    p.pool = std::make_unique<dbc::mariadb::MariaDbConnectionManager>(
        p.reporting, settings, options.socket, (options.workFolder / "bulks").string());
    p.factory = std::make_unique<WriterDataAccessFactory>(
        p.reporting, p.pool.get(), p.configuration.get(), p.statements.get());

    p.moduleCache = std::make_unique<ModuleInfoCache>(
        kModuleCacheCapacity,
        std::make_shared<ModuleInfoStorageServer>(p.reporting, p.factory.get()), nullptr);
    p.groupsCache = createGroupsCache();
    p.groupsManager =
        createDatabaseGroupsManager(p.reporting, p.factory.get(), p.groupsCache.get());
    if (!p.groupsManager->getRoot()) {
        // A fresh database holds no tree until the server first receives one; an empty tree
        // merged in gives it the root group that the computer's groups hang from.
        const auto sourceCache = createGroupsCache();
        const auto empty = createListGroupsManager(p.reporting, {}, {}, sourceCache.get());
        p.groupsManager->merge(*empty, false);
    }
    NodeInfo info;
    info.name = options.computerName;
    p.computer = p.groupsManager->getMachine(info, EClientConnectionInfo::EventsUpload);
    if (!p.computer) {
        throw std::runtime_error("the computer could not be registered");
    }

    p.delayedWriters = SqlDelayedWritersFactory(p.reporting, p.statements.get(),
                                                p.configuration.get(), p.pool.get(), nullptr)
                           .withLastUsedCmdLinesWriter(kCmdLinesHeldPerStore)
                           .build();
    std::shared_ptr<da::IDataAccess> dataAccess = p.factory->create();
    p.writer = createSqlSyncWriter(
        p.reporting, p.pool.get(), p.configuration.get(), p.groupsManager.get(), p.computer,
        p.moduleCache.get(), p.statements.get(), &p.alarmReporter, nullptr, nullptr,
        &p.fileDirCache, dataAccess, std::make_unique<PassingFloodPrevention>(&p.counts),
        std::make_unique<CountingIncidentsWriter>(&p.counts), std::shared_ptr(p.delayedWriters),
        boost::none, boost::none, {}, {});
}

ComputerEventWriter::~ComputerEventWriter() = default;

SqlSyncWriter& ComputerEventWriter::writer() {
    return *parts_->writer;
}

int ComputerEventWriter::computerId() const {
    return parts_->computer->getId();
}

void ComputerEventWriter::flush() {
    parts_->writer->flush();
    parts_->delayedWriters->completeAll();
}

ComputerEventWriter::StandInCounts ComputerEventWriter::standInCounts() const {
    return parts_->counts;
}

std::shared_ptr<da::IDataAccess> ComputerEventWriter::dataAccess() {
    return parts_->factory->create();
}

dbc::IConnectionManager& ComputerEventWriter::connections() {
    return *parts_->pool;
}

}  // namespace server_tools
