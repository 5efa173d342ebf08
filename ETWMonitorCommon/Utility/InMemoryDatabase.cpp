#include "ETWMonitorCommon/Utility/InMemoryDatabase.h"

#include <iterator>
#include <optional>
#include <string_view>
#include <vector>

namespace utils::levelDb {

// Only lists the batch's records: they are applied once leveldb's iteration has returned, so
// that no state of ours is touched below a leveldb frame, where the race checker's rule for
// that library would hide a race on it. The slices point into the batch, which outlives them.
class InMemoryDatabase::BatchAdapter final : public leveldb::WriteBatch::Handler {
public:
    struct Record {
        leveldb::Slice key;
        std::optional<leveldb::Slice> value;  // none: a deletion
    };

    void Put(const leveldb::Slice& key, const leveldb::Slice& value) override {
        records.push_back({key, value});
    }
    void Delete(const leveldb::Slice& key) override { records.push_back({key, std::nullopt}); }

    std::vector<Record> records;
};

InMemoryDatabase::InMemoryDatabase(IReporting* reporting, const leveldb::Comparator* comparator)
    : AbstractDatabase(reporting),
      entries_(KeyOrder{comparator ? comparator : bytewiseComparator()}),
      lastWritten_(entries_.end()) {}

void InMemoryDatabase::forEachRecord(const RecordCallback& callback) {
    for (const auto& [key, value] : entries_) {
        callback(key, value);
    }
}

void InMemoryDatabase::whileTrue(const RecordPredicate& callback) {
    for (const auto& [key, value] : entries_) {
        if (!callback(key, value)) {
            return;
        }
    }
}

bool InMemoryDatabase::writeBatch(Batch& batch) {
    BatchAdapter adapter;
    if (!batch.iterate(&adapter).ok()) {
        return false;
    }
    for (const BatchAdapter::Record& record : adapter.records) {
        if (record.value) {
            putKeyValue(record.key, *record.value);
        } else {
            lastWritten_ = entries_.end();
            entries_.erase(record.key.ToString());
        }
    }
    return true;
}

const boost::filesystem::path& InMemoryDatabase::getPath() const {
    static const boost::filesystem::path memory("Memory");
    return memory;
}

void InMemoryDatabase::destroy() {
    entries_.clear();
    lastWritten_ = entries_.end();
}

void InMemoryDatabase::open() {
    destroy();
}

std::uint64_t InMemoryDatabase::getApproximateSize(const std::string& from, const std::string& to) {
    std::uint64_t size = 0;
    const KeyOrder less = entries_.key_comp();
    for (auto it = entries_.lower_bound(from); it != entries_.end() && less(it->first, to); ++it) {
        size += it->first.size() + it->second.size();
    }
    return size;
}

leveldb::Status InMemoryDatabase::getKey(const leveldb::Slice& key, std::string* value) {
    const auto it = entries_.find(key.ToString());
    if (it == entries_.end()) {
        return leveldb::Status::NotFound("Key not found");
    }
    *value = it->second;
    return leveldb::Status::OK();
}

leveldb::Status InMemoryDatabase::putKeyValue(const leveldb::Slice& key,
                                              const leveldb::Slice& value) {
    // The event stores append ascending sequence keys and then rewrite their "next_key", which
    // sorts after them: each write lands at, after or just before the entry written last. A
    // search from the root took a dozen comparisons a write over a few thousand records, 2.6 k
    // of the 37.6 k instructions of a telemetry record's consume into a store in memory
    // (callgrind, EcsConverterConsume<FileIoReadWriteEvent>); from the last entry it takes two
    // comparisons, or none. Identical bytes are one key under any comparator; a key that only
    // compares equal takes the search, which the hint never changes the outcome of.
    const std::string_view text(key.data(), key.size());
    if (lastWritten_ != entries_.end()) {
        if (lastWritten_->first == text) {
            lastWritten_->second.assign(value.data(), value.size());
            return leveldb::Status::OK();
        }
        const auto next = std::next(lastWritten_);
        if (next != entries_.end() && next->first == text) {
            next->second.assign(value.data(), value.size());
            lastWritten_ = next;
            return leveldb::Status::OK();
        }
    }
    lastWritten_ = entries_.insert_or_assign(lastWritten_, key.ToString(), value.ToString());
    return leveldb::Status::OK();
}

}  // namespace utils::levelDb
