#include "ETWMonitorCommon/Utility/Database.h"

#include <sys/stat.h>

#include <mutex>
#include <utility>

#include <fmt/format.h>
#include <boost/filesystem/operations.hpp>

#include "ETWMonitorCommon/Utility/TimeFormatters.h"

namespace utils::levelDb {

namespace {

// The last component of the directory, also when the path ends with a separator.
std::string databaseName(const boost::filesystem::path& path) {
    boost::filesystem::path name = path.filename();
    if (name.empty() || name == ".") {
        name = path.parent_path().filename();
    }
    return name.string();
}

boost::filesystem::path withoutTrailingSeparator(const boost::filesystem::path& path) {
    const boost::filesystem::path name = path.filename();
    if ((name.empty() || name == ".") && path.has_parent_path()) {
        return path.parent_path();
    }
    return path;
}

}  // namespace

Database::Database(IReporting* reporting, boost::filesystem::path path, bool failHard,
                   const leveldb::Comparator* comparator)
    : AbstractDatabase(reporting),
      path_(std::move(path)),
      failHard_(failHard),
      comparator_(comparator) {
    boost::system::error_code ec;
    const boost::filesystem::path parent = withoutTrailingSeparator(path_).parent_path();
    if (!parent.empty()) {
        const auto status = boost::filesystem::status(parent, ec);
        if (status.type() == boost::filesystem::status_error ||
            status.type() == boost::filesystem::file_not_found) {
            boost::filesystem::create_directories(parent, ec);
        }
    }
    open();
}

Database::~Database() = default;

leveldb::Options Database::makeOptions() const {
    leveldb::Options options;
    if (comparator_ != nullptr) {
        options.comparator = comparator_;
    }
    return options;
}

void Database::reportError(const std::string& message, const std::optional<leveldb::Status>& status,
                           bool throwError) {
    const std::string text =
        status ? fmt::format("Leveldb {}: {}. {}", databaseName(path_), message, status->ToString())
               : fmt::format("Leveldb {}: {}", databaseName(path_), message);
    logFormatted(reporting(), ReportingLevelError, "{}", text);
    if (throwError) {
        throw Error(text);
    }
}

leveldb::Status Database::openStep() {
    // The previous handle holds the directory's lock, so it is closed before the open.
    handle_.reset();
    // What the stores keep (rules, exclusions, module records) is for the agent only; the
    // files inside are created readable by all, so the folder is what keeps them private.
    const std::string folder = withoutTrailingSeparator(path_).string();
    struct stat folderStatus {};
    if (::stat(folder.c_str(), &folderStatus) != 0) {
        ::mkdir(folder.c_str(), 0700);
    } else if (S_ISDIR(folderStatus.st_mode)) {
        ::chmod(folder.c_str(), 0700);
    }
    leveldb::Options options = makeOptions();
    options.create_if_missing = true;
    leveldb::DB* db = nullptr;
    const leveldb::Status status = leveldb::DB::Open(options, path_.string(), &db);
    handle_.reset(status.ok() ? db : nullptr);
    if (!status.ok()) {
        delete db;
    }
    return status;
}

void Database::open() {
    leveldb::Status status;
    {
        std::unique_lock lock(lock_);
        status = openStep();
    }
    if (!status.ok()) {
        repair();
    }
}

void Database::destroy() {
    std::unique_lock lock(lock_);
    handle_.reset();
    const leveldb::Status status = leveldb::DestroyDB(path_.string(), leveldb::Options());
    if (!status.ok()) {
        reportError("Database destroy failed", status, false);
    }
    // A failed re-open leaves the handle null; later operations then report it.
    openStep();
}

leveldb::Status Database::repair() {
    std::unique_lock lock(lock_);
    if (repairAttempted_) {
        return leveldb::Status::OK();
    }
    logFormatted(reporting(), ReportingLevelInfo, "Trying to repair database {}...",
                 path_.string());
    handle_.reset();
    const leveldb::Status repaired = leveldb::RepairDB(path_.string(), makeOptions());
    repairAttempted_ = true;
    if (!repaired.ok()) {
        return failHardReport("Database repair failed", repaired);
    }
    logFormatted(reporting(), ReportingLevelInfo, "Database {} successfully repaired",
                 path_.string());
    // leveldb's repair parks the files it could not read here.
    boost::system::error_code ec;
    boost::filesystem::remove_all(path_ / "lost", ec);
    const leveldb::Status opened = openStep();
    if (!opened.ok()) {
        return failHardReport("Database cannot be opened", opened);
    }
    return opened;
}

leveldb::Status Database::failHardReport(const std::string& message,
                                         const leveldb::Status& status) {
    reportError(message, status, !failHard_);
    // The owner asked to carry on whatever happens: keep the damaged files for diagnosis
    // and start again with an empty database rather than end the process.
    handle_.reset();
    if (!moveDamagedStoreAside()) {
        return status;
    }
    const leveldb::Status opened = openStep();
    if (!opened.ok()) {
        reportError("Database cannot be opened", opened, false);
    }
    return opened;
}

bool Database::moveDamagedStoreAside() {
    boost::system::error_code ec;
    const boost::filesystem::path directory = withoutTrailingSeparator(path_);
    if (!boost::filesystem::exists(directory, ec)) {
        return !ec;
    }
    const std::string stamp =
        fmt::format("{:%Y%m%dT%H%M%SZ}", utils::time::NoSubsecondPrecision{utils::systemNow()});
    // A second failure within the same second gets a counter so nothing is overwritten.
    for (int attempt = 0; attempt < 100; ++attempt) {
        boost::filesystem::path target = directory;
        target += ".damaged-" + stamp;
        if (attempt > 0) {
            target += "-" + std::to_string(attempt);
        }
        if (boost::filesystem::exists(target, ec)) {
            continue;
        }
        boost::filesystem::rename(directory, target, ec);
        if (!ec) {
            reportError("Damaged database moved to " + target.string(), std::nullopt, false);
            return true;
        }
        break;
    }
    reportError(fmt::format("Damaged database could not be moved aside ({})",
                            ec ? ec.message() : std::string("no free name")),
                std::nullopt, false);
    return false;
}

leveldb::Status Database::runShared(const Operation& operation) {
    std::shared_lock lock(lock_);
    if (!handle_) {
        reportError("Database is not opened", std::nullopt, true);
    }
    return operation(*handle_);
}

leveldb::Status Database::guardedRun(const Operation& operation) {
    const leveldb::Status first = runShared(operation);
    if (first.ok() || first.IsNotFound()) {
        return first;
    }
    repair();
    return runShared(operation);
}

leveldb::Status Database::scan(const RecordPredicate& callback) {
    // Survives the retry after a repair, so the second pass starts after the last record
    // the callback already saw.
    std::string lastDelivered;
    bool delivered = false;
    const leveldb::Comparator* order = comparator_ ? comparator_ : bytewiseComparator();
    return guardedRun([&](leveldb::DB& db) {
        leveldb::ReadOptions options;
        options.verify_checksums = false;
        options.fill_cache = true;
        std::unique_ptr<leveldb::Iterator> it(db.NewIterator(options));
        if (delivered) {
            it->Seek(lastDelivered);
            if (it->Valid() && order->Compare(it->key(), lastDelivered) == 0) {
                it->Next();
            }
        } else {
            it->SeekToFirst();
        }
        for (; it->Valid(); it->Next()) {
            const leveldb::Slice key = it->key();
            const leveldb::Slice value = it->value();
            const bool more = callback(std::string_view(key.data(), key.size()),
                                       std::string_view(value.data(), value.size()));
            lastDelivered.assign(key.data(), key.size());
            delivered = true;
            if (!more) {
                return leveldb::Status::OK();
            }
        }
        return it->status();
    });
}

void Database::forEachRecord(const RecordCallback& callback) {
    scan([&callback](std::string_view key, std::string_view value) {
        callback(key, value);
        return true;
    });
}

void Database::whileTrue(const RecordPredicate& callback) {
    scan(callback);
}

bool Database::writeBatch(Batch& batch) {
    const leveldb::Status status = guardedRun([&batch](leveldb::DB& db) {
        leveldb::WriteOptions options;
        options.sync = false;
        return db.Write(options, batch.native());
    });
    if (!status.ok()) {
        reportError("Error while writing batch", status, false);
    }
    return status.ok();
}

std::uint64_t Database::getApproximateSize(const std::string& from, const std::string& to) {
    const leveldb::Range range(from, to);
    std::uint64_t size = 0;
    runShared([&](leveldb::DB& db) {
        db.GetApproximateSizes(&range, 1, &size);
        return leveldb::Status::OK();
    });
    return size;
}

leveldb::Status Database::getKey(const leveldb::Slice& key, std::string* value) {
    return guardedRun([&](leveldb::DB& db) {
        leveldb::ReadOptions options;
        options.verify_checksums = false;
        options.fill_cache = true;
        return db.Get(options, key, value);
    });
}

leveldb::Status Database::putKeyValue(const leveldb::Slice& key, const leveldb::Slice& value) {
    return guardedRun([&](leveldb::DB& db) {
        leveldb::WriteOptions options;
        options.sync = false;
        return db.Put(options, key, value);
    });
}

}  // namespace utils::levelDb
