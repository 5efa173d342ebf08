#pragma once
// A sorted in-memory map behind `AbstractDatabase`, for stores that must not touch the disk.
//
// Keys are ordered by the given comparator, or leveldb's bytewise order when it is null; the
// comparator is borrowed. Everything is lost at destruction, `destroy` and `open`. Reads and
// writes never fail. There is no lock: the owner serialises every call.

#include <map>
#include <string>

#include "ETWMonitorCommon/Utility/AbstractDatabase.h"

namespace utils::levelDb {

class InMemoryDatabase final : public AbstractDatabase {
public:
    InMemoryDatabase(IReporting* reporting, const leveldb::Comparator* comparator);

    void forEachRecord(const RecordCallback& callback) override;
    void whileTrue(const RecordPredicate& callback) override;
    // Replays the batch in order; false only when the batch itself is malformed.
    bool writeBatch(Batch& batch) override;
    // Always "Memory".
    const boost::filesystem::path& getPath() const override;
    void destroy() override;
    void open() override;
    // The bytes of the keys and values in [from, to).
    std::uint64_t getApproximateSize(const std::string& from, const std::string& to) override;
    // NotFound "Key not found" when absent.
    leveldb::Status getKey(const leveldb::Slice& key, std::string* value) override;
    leveldb::Status putKeyValue(const leveldb::Slice& key, const leveldb::Slice& value) override;

private:
    class BatchAdapter;

    struct KeyOrder {
        const leveldb::Comparator* comparator;
        bool operator()(const std::string& a, const std::string& b) const {
            return comparator->Compare(a, b) < 0;
        }
    };

    using Entries = std::map<std::string, std::string, KeyOrder>;

    Entries entries_;
    // The entry written last, or end(): the next write most likely goes at it, next to it or
    // just before the one after it. Reset by every erasure.
    Entries::iterator lastWritten_;
};

}  // namespace utils::levelDb
