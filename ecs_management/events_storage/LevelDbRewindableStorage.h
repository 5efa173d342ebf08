#pragma once
// The event stores on leveldb: one database per store, records under the decimal text of
// their sequence number in numeric order (IncrementalKeysComparator), and "next_key" holding
// the number the next record gets, written with every append and with every read that moves
// the reader past the stored records.
//
// Stores on disk hold command lines, user names and URLs with credentials: their folder is
// made the owner's alone (mode 0700) when it is created and again after every operation, since
// a repair or a purge lets leveldb make the folder anew with its own 0755.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <boost/filesystem/path.hpp>

#include "ecs_management/events_storage/IRewindableStorage.h"

class ConfigurationManager;
class IReporting;

namespace utils::levelDb {
class AbstractDatabase;
}

namespace events_storage {

class LevelDbRewindableStorage final : public IRewindableStorage {
public:
    // The maximum entry size is Ecs/MaxEntrySizeCoefficient × `size` (see EntrySizeLimit.h);
    // the reporting sink and the configuration are borrowed (the configuration only here).
    LevelDbRewindableStorage(IReporting* reporting, ConfigurationManager* configuration,
                             std::unique_ptr<utils::levelDb::AbstractDatabase> database,
                             std::string_view name, std::uint64_t size);
    ~LevelDbRewindableStorage() override;

    std::uint64_t append(const std::vector<std::string>& records) override;
    bool readNextBatch(std::uint64_t fromKey, const Reader& reader) override;
    void diagnostics() override;
    void purgeIfOverLimit(std::uint64_t limit) override;

    std::uint64_t maxEntrySize() const { return maxEntrySize_; }

private:
    // All expect the mutex to be held.
    std::uint64_t nextKey();
    std::string firstLiveKey();
    std::uint64_t sizeFrom(const std::string& firstKey);
    void protectFolder();

    IReporting* reporting_;
    std::mutex mutex_;
    std::unique_ptr<utils::levelDb::AbstractDatabase> database_;
    // Empty until first needed; read from "next_key" then, and from then on follows the
    // successful writes.
    std::optional<std::uint64_t> nextKey_;
    std::string name_;
    std::uint64_t maxEntrySize_;
    // Only a store on disk has a folder of its own to measure and protect.
    bool onDisk_;
};

// The common part of the factories: a store over a leveldb database in `folder`, created
// when missing. A database that can be neither opened nor repaired is moved aside and the
// store starts empty.
std::unique_ptr<LevelDbRewindableStorage> createLevelDbStorage(
    IReporting* reporting, ConfigurationManager* configuration,
    const boost::filesystem::path& folder, std::string_view name, std::uint64_t size);

// "ECS indicators" in baseFolder/"ecs".
std::unique_ptr<LevelDbRewindableStorage> createEcsIndicatorsStorage(
    IReporting* reporting, ConfigurationManager* configuration,
    const boost::filesystem::path& baseFolder, std::uint64_t size);
// "ECS telemetry" in baseFolder/"ecs_telemetry".
std::unique_ptr<LevelDbRewindableStorage> createEcsTelemetryStorage(
    IReporting* reporting, ConfigurationManager* configuration,
    const boost::filesystem::path& baseFolder, std::uint64_t size);
// "RIRI rule actions" in baseFolder/"rmd".
std::unique_ptr<LevelDbRewindableStorage> createRuleActionsStorage(
    IReporting* reporting, ConfigurationManager* configuration,
    const boost::filesystem::path& baseFolder, std::uint64_t size);

// "InMemoryEventsStorage": the same store in memory, lost at destruction.
std::unique_ptr<LevelDbRewindableStorage> createInMemoryStorage(IReporting* reporting,
                                                                ConfigurationManager* configuration,
                                                                std::uint64_t size);

}  // namespace events_storage
