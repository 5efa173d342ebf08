#include "ETWMonitorCommon/transport/OfflineStorage.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <sstream>
#include <string_view>

#include <boost/algorithm/string/predicate.hpp>
#include <boost/filesystem/operations.hpp>

#include "ETWMonitorCommon/Utility/IReporting.h"
#include "ETWMonitorCommon/transport/OfflineConfig.h"

namespace bfs = boost::filesystem;

namespace {

constexpr std::string_view kBatchTemporarySuffix = ".tmp";

// The standard signed conversion of the name's leading integer ("0042x" is 42); none when
// there is no integer or it leaves the signed 32-bit range.
std::optional<std::uint32_t> batchNumberFromStem(const std::string& stem) {
    errno = 0;
    char* end = nullptr;
    const long value = std::strtol(stem.c_str(), &end, 10);
    if (end == stem.c_str() || errno == ERANGE || value < INT_MIN || value > INT_MAX) {
        return std::nullopt;
    }
    return static_cast<std::uint32_t>(static_cast<std::int32_t>(value));
}

bool writeWhole(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    return true;
}

// The rename of a batch file only survives a power cut once its folder is on the disk too.
bool syncFolder(const bfs::path& folder) {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    const bool synced = ::fsync(fd) == 0;
    ::close(fd);
    return synced;
}

}  // namespace

OfflineStorage::OfflineStorage(const OfflineConfig* config, IReporting* reporting)
    : config_(config), reporting_(reporting) {
    if (config_->offlineDirectory.empty()) {
        logFormatted(reporting_, ReportingLevelError,
                     "Offline mode directory creation failed, events will not be saved");
        return;
    }
    boost::system::error_code error;
    const bool created = bfs::create_directories(config_->offlineDirectory, error);
    if (!created && error) {
        logFormatted(reporting_, ReportingLevelError,
                     "Offline mode directory creation failed, events will not be saved");
    }
}

bfs::path OfflineStorage::batchFilePath(std::uint32_t number) const {
    return config_->offlineDirectory / (std::to_string(number) + config_->batchExtension);
}

std::vector<BatchFileEntry> OfflineStorage::listBatchFiles() const {
    std::vector<BatchFileEntry> entries;
    for (const bfs::directory_entry& entry : bfs::directory_iterator(config_->offlineDirectory)) {
        const bfs::path& path = entry.path();
        if (!bfs::is_regular_file(entry.status()) ||
            !boost::iequals(path.extension().string(), config_->batchExtension)) {
            continue;
        }
        const std::optional<std::uint32_t> number = batchNumberFromStem(path.stem().string());
        if (!number) {
            continue;
        }
        entries.push_back({path.string(), *number, bfs::file_size(path)});
    }
    return entries;
}

bool OfflineStorage::writeBatchFile(std::string_view bytes, std::uint32_t number) {
    const bfs::path target = batchFilePath(number);
    const bfs::path temporary = target.string() + std::string(kBatchTemporarySuffix);
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
        logFormatted(reporting_, -1, ReportingLevelError,
                     "Failed during flush of the queue, some events may have been lost");
        return false;
    }
    bool stored = writeWhole(fd, bytes) && ::fsync(fd) == 0;
    stored = ::close(fd) == 0 && stored;
    stored = stored && ::rename(temporary.c_str(), target.c_str()) == 0;
    if (!stored) {
        logFormatted(reporting_, -1, ReportingLevelError,
                     "Failed during flush of the queue, some events may have been lost");
        ::unlink(temporary.c_str());
        return false;
    }
    // The batch is complete under its name now; a folder that cannot be synced only risks
    // it at a power cut, which the log line records.
    if (!syncFolder(config_->offlineDirectory)) {
        logFormatted(reporting_, -1, ReportingLevelError, "Failed while processing file {}",
                     config_->offlineDirectory.string());
    }
    totalBytes_ += bytes.size();
    return true;
}

void OfflineStorage::removeBatchFile(std::uint32_t number) {
    const bfs::path path = batchFilePath(number);
    try {
        const std::uint64_t size = bfs::file_size(path);
        bfs::remove(path);
        totalBytes_ -= std::min(size, totalBytes_);
    } catch (const bfs::filesystem_error& e) {
        logFormatted(reporting_, ReportingLevelError, "Failed while removing file {}",
                     e.path1().string());
    }
}

std::uint64_t OfflineStorage::purgeThreshold() const {
    if (config_->maxOfflineStorageSize == 0) {
        // No limit: a threshold of 0 would delete every stored batch at each cleanup.
        return std::numeric_limits<std::uint64_t>::max();
    }
    return static_cast<std::uint64_t>(static_cast<double>(config_->maxOfflineStorageSize) * 0.9);
}

std::optional<std::vector<std::uint32_t>> OfflineStorage::scanAndPurge(bool purgeAll) {
    const std::uint64_t threshold = purgeAll ? 0 : purgeThreshold();
    std::vector<BatchFileEntry> entries;
    try {
        // Temporaries left by a crash mid-write hold no acknowledged batch.
        for (const bfs::directory_entry& entry :
             bfs::directory_iterator(config_->offlineDirectory)) {
            const std::string name = entry.path().filename().string();
            if (boost::ends_with(name,
                                 config_->batchExtension + std::string(kBatchTemporarySuffix))) {
                boost::system::error_code ignored;
                bfs::remove(entry.path(), ignored);
            }
        }
        entries = listBatchFiles();
    } catch (const bfs::filesystem_error& e) {
        logFormatted(reporting_, ReportingLevelError, "Failed while processing file {}",
                     e.path1().string());
        return std::nullopt;
    }
    std::sort(entries.begin(), entries.end(),
              [](const BatchFileEntry& a, const BatchFileEntry& b) { return a.number < b.number; });
    totalBytes_ = 0;
    for (const BatchFileEntry& entry : entries) {
        totalBytes_ += entry.size;
    }
    if (threshold != 0 && totalBytes_ >= threshold) {
        logFormatted(reporting_, ReportingLevelInfo, "Offline data size exceeded maximum ({})",
                     config_->maxOfflineStorageSize);
    }
    std::size_t deleted = 0;
    while (deleted < entries.size() && totalBytes_ >= threshold) {
        removeBatchFile(entries[deleted].number);
        ++deleted;
    }
    if (deleted != 0) {
        logFormatted(reporting_, ReportingLevelInfo, "...{} data batches deleted", deleted);
        // Asked-for purges aside, these batches go before every server has confirmed them:
        // events are lost, which must not pass as a mere notice.
        if (!purgeAll) {
            logFormatted(reporting_, ReportingLevelError,
                         "Offline data batches {} to {} deleted before every server confirmed "
                         "them",
                         entries.front().number, entries[deleted - 1].number);
        }
    }
    std::vector<std::uint32_t> numbers;
    for (std::size_t i = deleted; i < entries.size(); ++i) {
        numbers.push_back(entries[i].number);
    }
    return numbers;
}

BatchSource openBatch(const OfflineStorage& storage, const QueuedBatch& item) {
    BatchSource source;
    if (item.isStored()) {
        const bfs::path path = storage.batchFilePath(item.number());
        auto file = std::make_unique<std::ifstream>(path.string(), std::ios::binary);
        struct stat status {};
        source.missing = !file->is_open() && ::stat(path.c_str(), &status) != 0 && errno == ENOENT;
        source.stream = std::move(file);
        source.name = "offline" + std::to_string(item.number());
    } else {
        const BatchString& bytes = std::get<BatchString>(item.content);
        source.stream =
            std::make_unique<std::stringstream>(std::string(bytes.data(), bytes.size()),
                                                std::ios::in | std::ios::out | std::ios::binary);
        source.name = "live";
    }
    return source;
}
