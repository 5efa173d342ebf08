#include "ecs_management/events_storage/LevelDbRewindableStorage.h"

#include <utility>

#include <boost/filesystem/operations.hpp>

#include "ETWMonitorCommon/Utility/AbstractDatabase.h"
#include "ETWMonitorCommon/Utility/Database.h"
#include "ETWMonitorCommon/Utility/IReporting.h"
#include "ETWMonitorCommon/Utility/InMemoryDatabase.h"
#include "ETWMonitorCommon/Utility/OsEnv.h"
#include "ecs_management/events_storage/EntrySizeLimit.h"
#include "ecs_management/events_storage/IncrementalKeysComparator.h"

namespace bfs = boost::filesystem;

namespace events_storage {

namespace {

constexpr const char* kNextKey = "next_key";

// Regular files below `folder`, recursively; what cannot be read counts nothing.
std::uint64_t storeFolderSize(const bfs::path& folder) {
    std::uint64_t total = 0;
    boost::system::error_code ec;
    for (bfs::recursive_directory_iterator it(folder, ec), end; !ec && it != end;
         it.increment(ec)) {
        boost::system::error_code statusError;
        if (!bfs::is_regular_file(it->symlink_status(statusError))) {
            continue;
        }
        boost::system::error_code sizeError;
        const auto size = bfs::file_size(it->path(), sizeError);
        if (!sizeError) {
            total += size;
        }
    }
    return total;
}

}  // namespace

LevelDbRewindableStorage::LevelDbRewindableStorage(
    IReporting* reporting, ConfigurationManager* configuration,
    std::unique_ptr<utils::levelDb::AbstractDatabase> database, std::string_view name,
    std::uint64_t size)
    : reporting_(reporting),
      database_(std::move(database)),
      name_(name),
      maxEntrySize_(events_storage::maxEntrySize(reporting, name, configuration, size)),
      onDisk_(dynamic_cast<utils::levelDb::Database*>(database_.get()) != nullptr) {
    std::lock_guard lock(mutex_);
    protectFolder();
}

LevelDbRewindableStorage::~LevelDbRewindableStorage() = default;

std::uint64_t LevelDbRewindableStorage::nextKey() {
    if (!nextKey_) {
        nextKey_ = database_->readValue<std::uint64_t>(kNextKey).value_or(0);
    }
    return *nextKey_;
}

void LevelDbRewindableStorage::protectFolder() {
    if (!onDisk_) {
        return;
    }
    boost::system::error_code ec;
    bfs::permissions(database_->getPath(), bfs::owner_all, ec);
    if (ec) {
        logFormatted(reporting_, ReportingLevelError,
                     "{} storage: cannot restrict access to {}: {}", name_,
                     database_->getPath().string(), ec.message());
    }
}

std::uint64_t LevelDbRewindableStorage::append(const std::vector<std::string>& records) {
    std::lock_guard lock(mutex_);
    std::uint64_t key = nextKey();
    utils::levelDb::Batch batch;
    for (const auto& record : records) {
        if (record.size() > maxEntrySize_) {
            logFormatted(reporting_, ReportingLevelError,
                         "{} storage: entry size ({} bytes) exceeds max value - discarding", name_,
                         record.size());
            continue;
        }
        batch.put(std::to_string(key), record);
        ++key;
    }
    batch.put(kNextKey, std::to_string(key));
    if (database_->writeBatch(batch)) {
        nextKey_ = key;
    }
    protectFolder();
    return *nextKey_;
}

bool LevelDbRewindableStorage::readNextBatch(std::uint64_t fromKey, const Reader& reader) {
    std::lock_guard lock(mutex_);
    std::uint64_t last = fromKey;
    utils::levelDb::Batch batch;
    database_->whileTrue([&](std::string_view key, std::string_view value) {
        const auto number = readSequenceNumber(key);
        if (!number) {
            return true;
        }
        if (*number < fromKey) {
            batch.remove(leveldb::Slice(key.data(), key.size()));
            return true;
        }
        last = *number;
        return reader(key, value);
    });
    const std::uint64_t next = nextKey();
    if (next < last) {
        batch.put(kNextKey, std::to_string(last));
    }
    const bool written = database_->writeBatch(batch);
    if (written && next < last) {
        nextKey_ = last;
    }
    protectFolder();
    return written;
}

std::string LevelDbRewindableStorage::firstLiveKey() {
    std::string first;
    database_->whileTrue([&first](std::string_view key, std::string_view value) {
        if (value.empty() || key == kNextKey) {
            return true;
        }
        first = key;
        return false;
    });
    return first;
}

std::uint64_t LevelDbRewindableStorage::sizeFrom(const std::string& firstKey) {
    if (firstKey.empty()) {
        return 0;
    }
    return database_->getApproximateSize(firstKey, std::to_string(nextKey()));
}

void LevelDbRewindableStorage::diagnostics() {
    std::lock_guard lock(mutex_);
    const std::string first = firstLiveKey();
    const std::uint64_t estimated = sizeFrom("0");
    const std::uint64_t live = sizeFrom(first);
    const std::uint64_t directory = onDisk_ ? storeFolderSize(database_->getPath()) : 0;
    logFormatted(reporting_, ReportingLevelInfo,
                 "{} storage diagnostics: estimated size: {}, live size: {}, directory size: {}, "
                 "first key: {}, next key: {}",
                 name_, estimated, live, directory, first, nextKey());
}

void LevelDbRewindableStorage::purgeIfOverLimit(std::uint64_t limit) {
    std::lock_guard lock(mutex_);
    const std::uint64_t live = sizeFrom(firstLiveKey());
    if (live <= limit) {
        return;
    }
    logFormatted(reporting_, ReportingLevelError,
                 "{} live storage size ({} bytes) exceeded limit, starting purge", name_, live);
    // The reader keeps its position across the purge: numbering restarted at 0 would put new
    // records below it, and its next read would delete them unread.
    const std::uint64_t keep = nextKey();
    database_->destroy();
    protectFolder();
    utils::levelDb::Batch batch;
    batch.put(kNextKey, std::to_string(keep));
    database_->writeBatch(batch);
    nextKey_ = keep;
}

std::unique_ptr<LevelDbRewindableStorage> createLevelDbStorage(IReporting* reporting,
                                                               ConfigurationManager* configuration,
                                                               const bfs::path& folder,
                                                               std::string_view name,
                                                               std::uint64_t size) {
    // Made here, 0700, so that leveldb finds it and does not make it readable by all.
    OsEnv().ensureDirectory(folder);
    auto database = std::make_unique<utils::levelDb::Database>(reporting, folder, true,
                                                               incrementalKeysComparator());
    return std::make_unique<LevelDbRewindableStorage>(reporting, configuration, std::move(database),
                                                      name, size);
}

std::unique_ptr<LevelDbRewindableStorage> createEcsIndicatorsStorage(
    IReporting* reporting, ConfigurationManager* configuration, const bfs::path& baseFolder,
    std::uint64_t size) {
    return createLevelDbStorage(reporting, configuration, baseFolder / "ecs", "ECS indicators",
                                size);
}

std::unique_ptr<LevelDbRewindableStorage> createEcsTelemetryStorage(
    IReporting* reporting, ConfigurationManager* configuration, const bfs::path& baseFolder,
    std::uint64_t size) {
    return createLevelDbStorage(reporting, configuration, baseFolder / "ecs_telemetry",
                                "ECS telemetry", size);
}

std::unique_ptr<LevelDbRewindableStorage> createRuleActionsStorage(
    IReporting* reporting, ConfigurationManager* configuration, const bfs::path& baseFolder,
    std::uint64_t size) {
    return createLevelDbStorage(reporting, configuration, baseFolder / "rmd", "RIRI rule actions",
                                size);
}

std::unique_ptr<LevelDbRewindableStorage> createInMemoryStorage(IReporting* reporting,
                                                                ConfigurationManager* configuration,
                                                                std::uint64_t size) {
    auto database =
        std::make_unique<utils::levelDb::InMemoryDatabase>(reporting, incrementalKeysComparator());
    return std::make_unique<LevelDbRewindableStorage>(reporting, configuration, std::move(database),
                                                      "InMemoryEventsStorage", size);
}

}  // namespace events_storage
