/*
 * Writes log messages to one file per local day, and can copy those of the persistent level to a
 * second directory with a longer history. The date of each message selects the file: a new date
 * closes the old one, prunes surplus files if the day's file does not exist yet, and opens it. A
 * size limit is checked around each write. One mutex covers the open file and its date, so several
 * threads may report at once.
 */
#include "ETWMonitorCommon/Utility/FileLogReporting.h"

#include <sys/stat.h>

#include <algorithm>
#include <vector>

#include <fmt/chrono.h>
#include <boost/algorithm/string/predicate.hpp>
#include <boost/filesystem/operations.hpp>

#include "ETWMonitorCommon/Utility/ApplicationFileLocations.h"
#include "ETWMonitorCommon/Utility/ApplicationKind.h"
#include "ETWMonitorCommon/Utility/BuildInfo.h"
#include "ETWMonitorCommon/Utility/ConfigurationManager.h"
#include "ETWMonitorCommon/Utility/ConsoleReporting.h"
#include "ETWMonitorCommon/Utility/TelemetryIdentification.h"
#include "ETWMonitorCommon/Utility/TextConversion.h"
#include "platform/sigar/sigar.h"

namespace fs = boost::filesystem;

namespace {

// In KiB like the setting it stands in for: 524288 * 1024 bytes is 512 MiB per file.
constexpr std::int64_t kDefaultMaxSizeKiB = 524288;

std::wstring settingPath(std::string_view section, const wchar_t* key) {
    return utils::utf8ToWide(section) + L"." + key;
}

int configuredLevel(const ConfigurationManager* config, std::string_view section) {
    const int level = config->getInt(settingPath(section, L"LoggingLevel"), 5);
    // The cast turns negative numbers into very large ones, so a single comparison rejects both -1
    // and anything from 5 up. The default of 5 is itself out of range, which makes an absent
    // setting mean the info level.
    return static_cast<unsigned>(level) >= 5 ? ReportingLevelInfo : level;
}

// Returns empty text when the processor or memory data cannot be read, and log files then start
// without a header. The memory figure is a whole-number division, so 16384 MB is shown as 16GB.
std::string makeHeader() {
    const auto cpus = sigar::cpuInfoList();
    const auto memory = sigar::memory();
    if (!cpus || cpus->empty() || !memory) {
        return {};
    }
    const sigar::CpuInfo& cpu = cpus->front();
    const telemetry::TelemetryClientIdentification id = makeTelemetryClientIdentification(nullptr);
    return fmt::format(
        "Version: {}.{}.{} ({} {})\nCompiled with: {} Version: {}\nNpm: {}\n"
        "HardwareInfo: CPU: {}{}, cores: {}, RAM: {}GB\nTelemetryId: {} {}\n",
        build_info::versionMajor(), build_info::versionMinor(), build_info::versionBuild(),
        __DATE__, __TIME__, build_info::compilerId(), build_info::compilerVersion(),
        build_info::npmVersion(), cpu.vendor, cpu.model, cpu.totalCores,
        memory->ramMegabytes / 1000, applicationKindName(id.application), id.machineId);
}

}  // namespace

namespace utils {

FileLogReporting::FileLogReporting(ConfigurationManager* config, std::string_view section,
                                   std::optional<fs::path> directory, std::optional<int> history,
                                   Clock clock)
    : IReporting(configuredLevel(config, section)),
      header_(makeHeader()),
      clock_(clock ? std::move(clock) : Clock(systemNow)) {
    directory_ = directory ? *directory : fs::path(config->getAppDataDir()) / "Logs";
    // The error is dropped so that construction does not fail here; if the directory is unusable,
    // opening the file fails later and messages are lost. Only the last path component is created,
    // so its parent must exist.
    boost::system::error_code ignored;
    fs::create_directory(directory_, ignored);
    history_ =
        history
            ? *history
            : static_cast<int>(config->getUnsigned(settingPath(section, L"LogFilesInHistory"), 10));
    maxSize_ = static_cast<std::uint64_t>(config->getValue<std::int64_t>(
                   settingPath(section, L"LogFileMaxSize"), kDefaultMaxSizeKiB)) *
               1024;
}

FileLogReporting::~FileLogReporting() {
    if (file_ != nullptr) {
        std::fclose(file_);
    }
}

// Makes room for one more file, so it must run before the new one is created. Every entry whose
// name starts with the stem counts, whatever follows it. Errors from the directory walk or a
// removal are thrown to chooseFile.
void FileLogReporting::pruneOldFiles(const std::string& stem) {
    struct Entry {
        fs::path path;
        std::time_t time;
    };
    std::vector<Entry> entries;
    for (const fs::directory_entry& entry : fs::directory_iterator(directory_)) {
        // Case-insensitively, as the volume the logs live on usually is.
        if (boost::algorithm::istarts_with(entry.path().filename().string(), stem)) {
            entries.push_back({entry.path(), fs::last_write_time(entry.path())});
        }
    }
    std::stable_sort(entries.begin(), entries.end(),
                     [](const Entry& a, const Entry& b) { return a.time < b.time; });
    const auto count = static_cast<std::int64_t>(entries.size());
    if (count < history_) {
        return;
    }
    // With a history of 10 and 10 files present, 10 - 10 + 1 = 1 file goes, and the new one brings
    // the count back to 10. The cap matters for a history of 0: 3 files would give 4, beyond the
    // end of the list.
    const std::int64_t surplus = std::min<std::int64_t>(count - history_ + 1, count);
    for (std::int64_t i = 0; i < surplus; ++i) {
        fs::remove(entries[static_cast<std::size_t>(i)].path);
    }
}

// Expects the caller to hold the mutex. The old file is closed and the pointer cleared first, so
// that after a failure report sees no file instead of a closed one.
void FileLogReporting::chooseFile(const std::tm& local) {
    if (file_ != nullptr) {
        std::fclose(file_);
        file_ = nullptr;
    }
    try {
        const std::string stem =
            fs::path(ApplicationFileLocations::instance().getBundlePath()).stem().string();
        const fs::path name = directory_ / (stem + fmt::format("-{:%Y-%m-%d}.log", local));
        // When the day's file is already there, as after a restart, it is appended to and nothing
        // is pruned, since the number of files does not grow.
        if (!fs::exists(name)) {
            pruneOldFiles(stem);
        }
        file_ = std::fopen(name.c_str(), "a");
    } catch (const fs::filesystem_error&) {
        // Messages of this date are lost; the next date tries again.
    }
    // Written at each opening, so a file reopened on the same day holds the header more than once.
    if (file_ != nullptr && !header_.empty()) {
        std::fputs(header_.c_str(), file_);
    }
}

void FileLogReporting::report(int level, const std::string& message) {
    std::tm local{};
    // If the time cannot be broken down, the file already open stays in use and the message is
    // written without its time, thread and level.
    const bool converted = toTm(clock_(), local, true);
    std::lock_guard lock(mutex_);
    if (converted) {
        // Packs the date into one number for comparison: 7 March 2024 becomes 20240307.
        const int date = (local.tm_year + 1900) * 10000 + (local.tm_mon + 1) * 100 + local.tm_mday;
        if (date != currentDate_) {
            chooseFile(local);
            // Set even when opening failed, so a broken directory costs one attempt per date and
            // not one per message.
            currentDate_ = date;
        }
    }
    if (file_ == nullptr) {
        return;
    }
    struct stat status {};
    // Flushed first because fstat does not see bytes still in the stdio buffer, such as a header
    // just written.
    std::fflush(file_);
    // A full file takes nothing more until the date changes.
    if (::fstat(::fileno(file_), &status) != 0 ||
        static_cast<std::uint64_t>(status.st_size) >= maxSize_) {
        return;
    }
    // Formatted first and written with stdio, which reports a short write (a full disk) by
    // its result alone: printing to the file would throw it into whatever logged, and only
    // the message is to be lost.
    const std::string line = converted
                                 ? fmt::format("{:%Y-%m-%d %H:%M:%S} {} {}: {}\n", local,
                                               threadIdText(), reportingLevelName(level), message)
                                 : message + "\n";
    std::fwrite(line.data(), 1, line.size(), file_);
    std::fflush(file_);
    // The message that crosses the limit is kept whole and followed by the notice. Later messages
    // stop at the check above, so the notice is not repeated for them.
    if (::fstat(::fileno(file_), &status) == 0 &&
        static_cast<std::uint64_t>(status.st_size) >= maxSize_) {
        std::fputs("Maximum log size exceeded\n", file_);
    }
    std::fflush(file_);
}

// Both inner reporters read the same section and so share its level and size limit. They differ in
// directory and history: the regular one gets no count and reads its own setting, while the
// persistent one is given a count that defaults to 60.
PersistentFileLogReporting::PersistentFileLogReporting(ConfigurationManager* config,
                                                       std::string_view section,
                                                       const fs::path& regularDirectory,
                                                       const fs::path& persistentDirectory,
                                                       FileLogReporting::Clock clock)
    : IReporting(configuredLevel(config, section)),
      regular_(std::make_unique<FileLogReporting>(config, section, regularDirectory, std::nullopt,
                                                  clock)),
      persistent_(std::make_unique<FileLogReporting>(
          config, section, persistentDirectory,
          static_cast<int>(
              config->getUnsigned(settingPath(section, L"PersistentLogFilesInHistory"), 60)),
          clock)) {}

PersistentFileLogReporting::~PersistentFileLogReporting() {
    persistent_.reset();
    regular_.reset();
}

// The inner reporters each keep a level of their own, so a change must be passed on to both.
void PersistentFileLogReporting::setLevel(int level) {
    IReporting::setLevel(level);
    regular_->setLevel(level);
    persistent_->setLevel(level);
}

// A persistent message goes to both files, so the regular log stays complete.
void PersistentFileLogReporting::report(int level, const std::string& message) {
    regular_->reportIfEnabled(level, message);
    if (level == ReportingLevelPersistent) {
        persistent_->reportIfEnabled(level, message);
    }
}

}  // namespace utils
