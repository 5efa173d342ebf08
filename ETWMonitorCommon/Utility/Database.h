#pragma once
// One leveldb database in one directory, behind `AbstractDatabase`.
//
// The database is open when the constructor returns. A read, write or scan that fails with
// anything but NotFound repairs the database once in the object's life and is run once
// more; the second status goes back to the caller. A scan that is run again resumes after
// the last record it delivered, so no callback sees a record twice.
//
// When the repair itself fails (or the repaired database cannot be opened) and `failHard`
// is clear, `Error` is thrown to the caller of the operation or constructor. With
// `failHard` set the damaged directory is moved aside, renamed with the suffix
// ".damaged-<UTC time>" and kept for diagnosis, and an empty database is opened in its
// place, so the owner carries on without the lost data instead of the process ending.
//
// Thread safety: every operation may be called from any thread. Reads, writes and scans run
// concurrently under a shared lock; `open`, `destroy` and the repair replace the leveldb
// handle under the exclusive lock. Scan callbacks run under the shared lock and must not
// call `open` or `destroy` of the same object. An operation on a database that could not
// be opened again throws `Error` "Database is not opened", whatever `failHard` says.

#include <memory>
#include <optional>
#include <shared_mutex>

#include <leveldb/db.h>

#include "ETWMonitorCommon/Utility/AbstractDatabase.h"

namespace utils::levelDb {

class Database final : public AbstractDatabase {
public:
    // Creates the parent folder when missing; leveldb creates the database directory. A null
    // comparator means leveldb's bytewise order. The comparator is borrowed.
    Database(IReporting* reporting, boost::filesystem::path path, bool failHard,
             const leveldb::Comparator* comparator = nullptr);
    ~Database() override;

    void forEachRecord(const RecordCallback& callback) override;
    void whileTrue(const RecordPredicate& callback) override;
    bool writeBatch(Batch& batch) override;
    const boost::filesystem::path& getPath() const override { return path_; }
    void destroy() override;
    void open() override;
    std::uint64_t getApproximateSize(const std::string& from, const std::string& to) override;
    leveldb::Status getKey(const leveldb::Slice& key, std::string* value) override;
    leveldb::Status putKeyValue(const leveldb::Slice& key, const leveldb::Slice& value) override;

private:
    using Operation = std::function<leveldb::Status(leveldb::DB&)>;

    leveldb::Status guardedRun(const Operation& operation);
    leveldb::Status runShared(const Operation& operation);
    leveldb::Status scan(const RecordPredicate& callback);
    leveldb::Status repair();
    // Both expect the exclusive lock to be held.
    leveldb::Status openStep();
    leveldb::Status failHardReport(const std::string& message, const leveldb::Status& status);
    bool moveDamagedStoreAside();
    void reportError(const std::string& message, const std::optional<leveldb::Status>& status,
                     bool throwError);
    leveldb::Options makeOptions() const;

    std::unique_ptr<leveldb::DB> handle_;
    boost::filesystem::path path_;
    bool failHard_;
    const leveldb::Comparator* comparator_;
    std::shared_mutex lock_;
    bool repairAttempted_ = false;
};

}  // namespace utils::levelDb
