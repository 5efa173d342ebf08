#include "ETWMonitorCommon/acquisition/MultifilePacketsWriter.h"

#include <algorithm>
#include <charconv>
#include <limits>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <fmt/format.h>

#include "ETWMonitorCommon/Utility/ConfigurationManager.h"
#include "ETWMonitorCommon/Utility/IReporting.h"
#include "ETWMonitorCommon/acquisition/SingleFilePacketsWriter.h"

namespace bfs = boost::filesystem;

namespace {

constexpr std::uint32_t kDumpSizeLimitDefaultMb = 1024;
constexpr std::uint64_t kDumpPreserveDefault = 172800000000;  // 48 hours
constexpr std::uint64_t kDumpSwapDefault = 3600000000;        // 1 hour

struct DumpFileEntry {
    bfs::path path;
    std::uint64_t number;
    OsEnv::TimePoint written;
    std::uint64_t size;
};

// Saturates rather than overflows for write times that no real file has.
OsEnv::TimePoint dumpFileWriteTime(std::time_t seconds) {
    constexpr std::int64_t limit =
        std::numeric_limits<std::int64_t>::max() / utils::kMicrosecondsPerSecond;
    const std::int64_t clamped = std::clamp<std::int64_t>(seconds, -limit, limit);
    return utils::toTimePoint(clamped * utils::kMicrosecondsPerSecond);
}

[[noreturn]] void throwDumpDirectoryError(const bfs::path& directory) {
    throw std::runtime_error(fmt::format("Cannot access directory {}", directory.string()));
}

}  // namespace

MultifilePacketsWriter::MultifilePacketsWriter(IReporting* reporting,
                                               const ConfigurationManager* configuration)
    : MultifilePacketsWriter(reporting, configuration,
                             std::make_unique<SingleFilePacketsWriter>(reporting),
                             std::make_unique<OsEnv>()) {}

MultifilePacketsWriter::MultifilePacketsWriter(IReporting* reporting,
                                               const ConfigurationManager* configuration,
                                               std::unique_ptr<RawPacketsWriter> writer,
                                               std::unique_ptr<OsEnv> environment)
    : RawPacketsWriter(reporting),
      writer_(std::move(writer)),
      environment_(std::move(environment)) {
    std::uint32_t sizeLimitMb = configuration->getUnsigned(
        L"Agent", L"DumpFilesHistorySizeLimitInMB", kDumpSizeLimitDefaultMb);
    if (sizeLimitMb == 0) {
        logFormatted(reporting, ReportingLevelError,
                     "Clearing the size limit would cause logs to be constantly removed. "
                     "Resorting to default value {} MB.",
                     kDumpSizeLimitDefaultMb);
        sizeLimitMb = kDumpSizeLimitDefaultMb;
    }
    sizeLimit_ = static_cast<std::uint64_t>(sizeLimitMb) << 20;

    // Durations are never negative and fit 63 bits (the duration reader refuses more).
    preserveDuration_ = static_cast<std::int64_t>(
        configuration->getUInt64(L"Agent", L"DurationToPreserveDumpPackets", kDumpPreserveDefault));
    const std::uint64_t swap =
        configuration->getUInt64(L"Agent", L"DurationToSwapDumpPacketsFile", kDumpSwapDefault);
    // swap > preserve / 2 is preserve < 2 * swap without the overflow.
    if (swap == 0 || swap > static_cast<std::uint64_t>(preserveDuration_ / 2)) {
        swapDuration_ = preserveDuration_ / 2;
        logFormatted(reporting, ReportingLevelError,
                     "MultifilePacketsWriter: SwapDumpPacketsFileDuration value is incorrect. It "
                     "cannot be 0 and it cannot be hiher than half of the "
                     "DurationToPreserveDumpPackets.");
    } else {
        swapDuration_ = static_cast<std::int64_t>(swap);
    }
}

MultifilePacketsWriter::~MultifilePacketsWriter() = default;

std::optional<std::uint64_t> MultifilePacketsWriter::dumpFileNumber(const bfs::path& entry) {
    const std::string name = entry.filename().string();
    constexpr std::string_view prefix = "log_";
    constexpr std::string_view suffix = ".rp";
    if (name.size() <= prefix.size() + suffix.size() || !name.starts_with(prefix) ||
        !name.ends_with(suffix)) {
        return std::nullopt;
    }
    const char* first = name.data() + prefix.size();
    const char* last = name.data() + name.size() - suffix.size();
    if (!std::all_of(first, last, [](char c) { return c >= '0' && c <= '9'; })) {
        return std::nullopt;
    }
    std::uint64_t number = 0;
    const auto [end, error] = std::from_chars(first, last, number);
    // A number beyond 64 bits names no file of ours: such a file is neither counted nor
    // removed.
    if (error != std::errc() || end != last) {
        return std::nullopt;
    }
    return number;
}

bfs::path MultifilePacketsWriter::dumpFilePath(std::uint64_t index) const {
    return directory_ / fmt::format("log_{}.rp", index);
}

bool MultifilePacketsWriter::open(const bfs::path& directory) {
    try {
        environment_->ensureDirectory(directory);
        boost::system::error_code ec;
        const bool isDirectory = environment_->isDirectory(directory, ec);
        if (ec) {
            throwDumpDirectoryError(directory);
        }
        if (!isDirectory) {
            logFormatted(reporting(), ReportingLevelError,
                         "MultifilePacketsWriter: Provided directory {} is incorrect!!!",
                         directory.string());
            return false;
        }
        directory_ = directory;
        scanDirectory();
        if (!writer_->open(dumpFilePath(fileIndex_))) {
            logFormatted(reporting(), ReportingLevelError,
                         "MultifilePacketsWriter: Failed to open log file");
            return false;
        }
        fileStart_ = environment_->now();
        return true;
    } catch (const std::runtime_error& e) {
        logFormatted(reporting(), e, ReportingLevelError, "MultifilePacketsWriter Error");
        return false;
    }
}

bool MultifilePacketsWriter::process(const CRawPacket& packet) {
    if (directory_.empty()) {
        return false;  // never opened: a rotation would write into the working directory
    }
    // A packet the file did not take still counts towards the rotation, so that a failed
    // rotation is tried again, with the next number, at the next packet.
    const bool written = writer_->process(packet);
    try {
        const OsEnv::TimePoint now = environment_->now();
        if (now < fileStart_ + utils::Duration(swapDuration_)) {
            return written;
        }
        ++fileIndex_;
        const bfs::path next = dumpFilePath(fileIndex_);
        if (!writer_->open(next)) {
            logFormatted(reporting(), ReportingLevelError,
                         "MultifilePacketsWriter: Cannot open new log file: {}", next.string());
            return false;
        }
        fileStart_ = now;
        cleanUp();
        return written;
    } catch (const std::runtime_error& e) {
        logFormatted(reporting(), e, ReportingLevelError, "MultifilePacketsWriter Error");
        return false;
    }
}

void MultifilePacketsWriter::scanDirectory() {
    boost::system::error_code ec;
    const std::vector<bfs::path> entries = environment_->listDirectory(directory_, ec);
    if (ec) {
        throwDumpDirectoryError(directory_);
    }
    std::optional<std::uint64_t> largest;
    for (const bfs::path& entry : entries) {
        const std::optional<std::uint64_t> number = dumpFileNumber(entry);
        if (number && (!largest || *number > *largest)) {
            largest = number;
        }
    }
    if (largest) {
        fileIndex_ = *largest + 1;
    }
}

void MultifilePacketsWriter::cleanUp() {
    boost::system::error_code ec;
    const std::vector<bfs::path> entries = environment_->listDirectory(directory_, ec);
    if (ec) {
        throwDumpDirectoryError(directory_);
    }
    std::vector<DumpFileEntry> files;
    for (const bfs::path& entry : entries) {
        const std::optional<std::uint64_t> number = dumpFileNumber(entry);
        if (!number) {
            continue;
        }
        const std::time_t written = environment_->lastWriteTime(entry, ec);
        if (ec) {
            throw std::runtime_error(
                fmt::format("Cannot get last write time for file {}", entry.string()));
        }
        const std::uint64_t size = environment_->fileSize(entry, ec);
        if (ec) {
            throw std::runtime_error(fmt::format("Cannot get file size for {}", entry.string()));
        }
        files.push_back({entry, *number, dumpFileWriteTime(written), size});
    }
    std::sort(files.begin(), files.end(), [](const DumpFileEntry& a, const DumpFileEntry& b) {
        return std::tie(a.written, a.number) < std::tie(b.written, b.number);
    });

    std::uint64_t total = 0;
    for (const DumpFileEntry& file : files) {
        total += file.size;
    }
    std::size_t bySize = 0;
    for (const DumpFileEntry& file : files) {
        if (total <= sizeLimit_) {
            break;
        }
        total -= file.size;
        ++bySize;
    }

    const OsEnv::TimePoint oldestKept = environment_->now() - utils::Duration(preserveDuration_);
    std::size_t byAge = 0;
    while (byAge < files.size() && files[byAge].written <= oldestKept) {
        ++byAge;
    }
    if (byAge == files.size()) {
        byAge = 0;  // never every file, the current one among them
    }

    const std::size_t removed = std::max(bySize, byAge);
    for (std::size_t i = 0; i < removed; ++i) {
        environment_->remove(files[i].path, ec);
        if (ec) {
            throw std::runtime_error(fmt::format("Cannot remove {}", files[i].path.string()));
        }
    }
}
