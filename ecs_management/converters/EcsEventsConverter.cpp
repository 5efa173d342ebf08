/*
 * Runs each event through an OS data collector, a statistics counter and the two record-building
 * visitors, all owned by one converter, and keeps the resulting records in two in-memory stores.
 * The visitors serialise a record and append it to their store, which parses it back into a
 * message. Two adapters add the stores to the converter and differ in when the messages leave: one
 * writes them to files in its destructor, the other moves them into the caller's vectors at
 * finish. Records therefore stay in memory until then.
 */
#include "ecs_management/converters/EcsEventsConverter.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>

#include <fmt/format.h>
#include <boost/system/error_code.hpp>

#include "ETWMonitorCommon/Utility/OsEnv.h"
#include "ecs/norv/v1/incident_indicator_log.pb.h"
#include "ecs/norv/v1/telemetry_event_log.pb.h"
#include "ecs_management/converters/DummyIGroupsManager.h"
#include "ecs_management/converters/EcsConverterVisitors.h"
#include "ecs_management/converters/EcsEventsStorageToVectorAdapter.h"
#include "ecs_management/statistics/EcsLocalStatisticsCounter.h"
#include "ecs_management/statistics/OsDataStorageCollector.h"

namespace {

using ecs::norv::v1::IncidentIndicatorLog;
using ecs::norv::v1::TelemetryEventLog;
using ecs_management::EcsEventsStorageToVectorAdapter;

class EcsEventsConverter : public IEventsConsumer {
public:
    // services() hands out the addresses of the collector and the counter, so both have to be
    // constructed before the visitors. The first call copies the machine identity and only the
    // second moves it; the other way round the first visitor would use it up.
    EcsEventsConverter(ConfigurationManager* configuration, IModuleInfoCache* moduleInfoCache,
                       MachineInfo machineIdentity,
                       events_storage::IRewindableStorage* indicatorsStore,
                       events_storage::IRewindableStorage* telemetryStore)
        : indicators_(configuration, services(moduleInfoCache, machineIdentity), indicatorsStore),
          telemetry_(configuration, services(moduleInfoCache, std::move(machineIdentity)),
                     telemetryStore) {}

    bool consume(BaseEvent* event) override {
        const BaseEvent* readOnly = event;
        // The collector and the counter first: the builders read what they keep, and the
        // counter must have seen an alarm to tell a repeat.
        bool any = readOnly->accept(static_cast<ConstVisitor&>(osDataCollector_));
        // The accept call stands left of || so that it runs whatever the earlier stages answered.
        // Written as any || accept, a true from the collector would keep the event from the
        // counter and both visitors.
        any = readOnly->accept(static_cast<ConstVisitor&>(localStatistics_)) || any;
        any = readOnly->accept(static_cast<ConstVisitor&>(indicators_)) || any;
        any = readOnly->accept(static_cast<ConstVisitor&>(telemetry_)) || any;
        return any;
    }

private:
    ecs_management::EcsConverterServices services(IModuleInfoCache* moduleInfoCache,
                                                  MachineInfo machineIdentity) {
        // The values are matched to the fields of EcsConverterServices by position, so a change of
        // order there has to be followed here.
        return {moduleInfoCache, &DummyIGroupsManager::instance(), std::move(machineIdentity),
                &osDataCollector_, &localStatistics_};
    }

    // Members are constructed in this order and destroyed in reverse, so the collector and the
    // counter outlive the visitors that hold pointers to them.
    ecs_management::OsDataStorageCollector osDataCollector_;
    ecs_management::EcsLocalStatisticsCounter localStatistics_;
    ecs_management::IncidentIndicatorsConverterVisitor indicators_;
    ecs_management::TelemetryEventsConverterVisitor telemetry_;
};

// The stores come before the converter that points at them.
struct EcsVectorStores {
    EcsEventsStorageToVectorAdapter<IncidentIndicatorLog> indicatorsStore;
    EcsEventsStorageToVectorAdapter<TelemetryEventLog> telemetryStore;
};

// Writes the whole buffer to a file of the owner's alone; false on any failure.
bool writeEcsBatchFile(const boost::filesystem::path& path, const std::string& bytes) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
        return false;
    }
    // A file left by an earlier run keeps its mode through O_CREAT; records are not for
    // others to read.
    bool written = ::fchmod(fd, 0600) == 0;
    std::size_t offset = 0;
    // A write may take only part of the buffer: of 10 bytes it may take 4, and the next round asks
    // for the 6 from offset 4. An empty buffer skips the loop and leaves an empty file, which
    // counts as success.
    while (written && offset < bytes.size()) {
        const ssize_t count = ::write(fd, bytes.data() + offset, bytes.size() - offset);
        if (count < 0 && errno == EINTR) {
            continue;
        }
        // A count of zero ends the loop as a failure, since repeating a write that makes no
        // progress could go on forever.
        written = count > 0;
        if (written) {
            offset += static_cast<std::size_t>(count);
        }
    }
    // close comes first in the expression so that the descriptor is released after a failed write
    // too; an error it reports makes the result false.
    return ::close(fd) == 0 && written;
}

bool ensureEcsBatchFolder(OsEnv& os, const boost::filesystem::path& folder) {
    boost::system::error_code error;
    return os.ensureDirectory(folder) && os.isDirectory(folder, error) && !error;
}

template <typename Message>
void writeEcsBatchFiles(OsEnv& os, const boost::filesystem::path& folder,
                        const std::vector<Message>& messages) {
    // The folder is ensured before the list is tested, so it is created for an empty list as well.
    if (!ensureEcsBatchFolder(os, folder) || messages.empty()) {
        return;
    }
    for (std::size_t index = 0; index < messages.size(); ++index) {
        // The number is the record's position, so a file that fails leaves a gap rather than
        // shifting the later names.
        writeEcsBatchFile(folder / fmt::format("batch_{}.pb", index),
                          messages[index].SerializeAsString());
    }
}

// Bases are constructed in the order listed and before any member. Holding the stores as a member
// instead would pass the converter pointers to objects not yet constructed.
class SavingToFileAdapter : private EcsVectorStores, public EcsEventsConverter {
public:
    SavingToFileAdapter(ConfigurationManager* configuration, IModuleInfoCache* moduleInfoCache,
                        boost::filesystem::path folder)
        : EcsEventsConverter(configuration, moduleInfoCache, dummyEcsMachineIdentity(),
                             &indicatorsStore, &telemetryStore),
          folder_(std::move(folder)) {}

    SavingToFileAdapter(const SavingToFileAdapter&) = delete;
    SavingToFileAdapter& operator=(const SavingToFileAdapter&) = delete;

    // The body runs before the members and bases are destroyed, so the stores still hold their
    // messages here.
    ~SavingToFileAdapter() noexcept override {
        // Destruction must not throw; an allocation failure here loses the unwritten files.
        try {
            OsEnv os;
            writeEcsBatchFiles(os, folder_ / "IncidentIndicatorLog", indicatorsStore.messages());
            writeEcsBatchFiles(os, folder_ / "TelemetryEventLog", telemetryStore.messages());
        } catch (...) {
        }
    }

private:
    boost::filesystem::path folder_;
};

class SavingToVectorAdapter : private EcsVectorStores, public EcsEventsConverter {
public:
    SavingToVectorAdapter(ConfigurationManager* configuration, IModuleInfoCache* moduleInfoCache,
                          EcsRecordVectors* target)
        : EcsEventsConverter(configuration, moduleInfoCache, dummyEcsMachineIdentity(),
                             &indicatorsStore, &telemetryStore),
          target_(target) {}

    bool finish() override {
        target_->first = std::move(indicatorsStore.messages());
        target_->second = std::move(telemetryStore.messages());
        // A moved-from vector is valid but its contents are unspecified; clearing makes the next
        // batch start empty. The stores themselves stay in place, so the visitors' pointers remain
        // good, and the collector and counter keep their state across calls.
        indicatorsStore.messages().clear();
        telemetryStore.messages().clear();
        return true;
    }

private:
    EcsRecordVectors* target_;
};

}  // namespace

std::unique_ptr<IEventsConsumer> createSavingToFileAdapter(ConfigurationManager* configuration,
                                                           IModuleInfoCache* moduleInfoCache,
                                                           const boost::filesystem::path& folder) {
    OsEnv os;
    // Checked up front so that the caller learns of an unusable folder now; the destructor, which
    // does the writing, has no way to report it.
    if (!ensureEcsBatchFolder(os, folder)) {
        return nullptr;
    }
    return std::make_unique<SavingToFileAdapter>(configuration, moduleInfoCache, folder);
}

std::unique_ptr<IEventsConsumer> createSavingToVectorAdapter(ConfigurationManager* configuration,
                                                             IModuleInfoCache* moduleInfoCache,
                                                             EcsRecordVectors* target) {
    return std::make_unique<SavingToVectorAdapter>(configuration, moduleInfoCache, target);
}
