#include "ETWMonitorCommon/Utility/InMemoryDatabase.h"

namespace utils::levelDb {

class InMemoryDatabase::BatchAdapter final : public leveldb::WriteBatch::Handler {
public:
    explicit BatchAdapter(InMemoryDatabase& database) : database_(database) {}
    void Put(const leveldb::Slice& key, const leveldb::Slice& value) override {
        database_.putKeyValue(key, value);
    }
    void Delete(const leveldb::Slice& key) override { database_.entries_.erase(key.ToString()); }

private:
    InMemoryDatabase& database_;
};

InMemoryDatabase::InMemoryDatabase(IReporting* reporting, const leveldb::Comparator* comparator)
    : AbstractDatabase(reporting),
      entries_(KeyOrder{comparator ? comparator : bytewiseComparator()}) {}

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
    BatchAdapter adapter(*this);
    return batch.iterate(&adapter).ok();
}

const boost::filesystem::path& InMemoryDatabase::getPath() const {
    static const boost::filesystem::path memory("Memory");
    return memory;
}

void InMemoryDatabase::destroy() {
    entries_.clear();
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
    entries_.insert_or_assign(key.ToString(), value.ToString());
    return leveldb::Status::OK();
}

}  // namespace utils::levelDb
