#pragma once
// An in-memory events_storage::IRewindableStorage that keeps the store's promises: appends
// refuse records above the maximum entry size (with the store's Error line) without using a
// key, a read deletes what lies below its start and raises the next key to it, and a purge
// keeps the next key.

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "ETWMonitorCommon/Utility/IReporting.h"
#include "ecs_management/events_storage/IRewindableStorage.h"

namespace test_support {

class InMemoryRewindableStorage : public events_storage::IRewindableStorage {
public:
    InMemoryRewindableStorage(IReporting* reporting, std::uint64_t maxEntrySize)
        : reporting_(reporting), maxEntrySize_(maxEntrySize) {}

    std::uint64_t append(const std::vector<std::string>& records) override {
        std::lock_guard lock(mutex_);
        for (const auto& record : records) {
            if (record.size() > maxEntrySize_) {
                logFormatted(reporting_, ReportingLevelError,
                             "{} storage: entry size ({} bytes) exceeds max value - discarding",
                             "InMemory", record.size());
                continue;
            }
            records_[nextKey_++] = record;
        }
        return nextKey_;
    }

    bool readNextBatch(std::uint64_t fromKey, const Reader& reader) override {
        std::lock_guard lock(mutex_);
        records_.erase(records_.begin(), records_.lower_bound(fromKey));
        for (const auto& [key, value] : records_) {
            if (!reader(std::to_string(key), value)) {
                break;
            }
        }
        if (nextKey_ < fromKey) {
            nextKey_ = fromKey;
        }
        return true;
    }

    void diagnostics() override {
        std::lock_guard lock(mutex_);
        logFormatted(reporting_, ReportingLevelInfo,
                     "{} storage diagnostics: live size: {}, first key: {}, next key: {}",
                     "InMemory", liveSize(),
                     records_.empty() ? std::string() : std::to_string(records_.begin()->first),
                     nextKey_);
    }

    // The live size is the bytes of the records; the next key survives the purge.
    void purgeIfOverLimit(std::uint64_t limit) override {
        std::lock_guard lock(mutex_);
        if (liveSize() > limit) {
            records_.clear();
        }
    }

    // Stores a record under the next key, whatever its size: what a store written with a
    // larger limit, or by an older agent, may hold.
    std::uint64_t put(const std::string& record) {
        std::lock_guard lock(mutex_);
        records_[nextKey_] = record;
        return nextKey_++;
    }

    std::map<std::uint64_t, std::string> snapshot() const {
        std::lock_guard lock(mutex_);
        return records_;
    }

private:
    std::uint64_t liveSize() const {
        std::uint64_t size = 0;
        for (const auto& [key, value] : records_) {
            size += value.size();
        }
        return size;
    }

    IReporting* reporting_;
    std::uint64_t maxEntrySize_;
    mutable std::mutex mutex_;
    std::map<std::uint64_t, std::string> records_;
    std::uint64_t nextKey_ = 0;
};

}  // namespace test_support
