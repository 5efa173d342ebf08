#pragma once
// The agent's log files: one file per local calendar day, named after the bundle
// ("<stem>-2025-03-07.log"), each starting with a header that names the build and the
// machine, in a folder that keeps a limited number of such files.
//
// A file is chosen when a message arrives on a date other than the current file's (the
// whole date counts, so a month later on the same day number a new file is started).
// A new day's file that does not exist yet first prunes the folder's oldest files of the
// same stem, so that with it at most the history count remain. Every line is flushed at
// once. A file that reaches the size limit gets the line "Maximum log size exceeded" and
// takes no more messages that day.
//
// The sinks never report their own failures: a folder or file that cannot be made or
// written only loses messages; a failed choice is retried on the next date.
//
// Thread safety: each FileLogReporting does a whole report under its own mutex.
// PersistentFileLogReporting has no lock of its own.

#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <boost/filesystem/path.hpp>

#include "ETWMonitorCommon/Utility/IReporting.h"
#include "ETWMonitorCommon/Utility/TimeUtils.h"

class ConfigurationManager;

namespace utils {

class FileLogReporting : public IReporting {
public:
    using Clock = std::function<TimePoint()>;

    // Reads LoggingLevel (0 to 4, else 1), LogFilesInHistory (10) unless `history` is
    // given, and LogFileMaxSize in KiB (524288) from `section`. Without `directory` the
    // files go to the data folder's "Logs". The folder itself is created when missing.
    // An empty clock is the system clock.
    FileLogReporting(ConfigurationManager* config, std::string_view section,
                     std::optional<boost::filesystem::path> directory = std::nullopt,
                     std::optional<int> history = std::nullopt, Clock clock = {});
    ~FileLogReporting() override;

    void report(int level, const std::string& message) override;

    const boost::filesystem::path& directory() const { return directory_; }

private:
    void chooseFile(const std::tm& local);
    void pruneOldFiles(const std::string& stem);

    boost::filesystem::path directory_;
    int currentDate_ = 0;  // yyyymmdd of the open file's day; 0 before the first choice
    std::FILE* file_ = nullptr;
    int history_;
    std::uint64_t maxSize_;
    std::mutex mutex_;
    std::string header_;
    Clock clock_;
};

// A regular sink and a persistent one (with its own folder and the longer history
// PersistentLogFilesInHistory, 60) that receives the Persistent messages too.
class PersistentFileLogReporting : public IReporting {
public:
    PersistentFileLogReporting(ConfigurationManager* config, std::string_view section,
                               const boost::filesystem::path& regularDirectory,
                               const boost::filesystem::path& persistentDirectory,
                               FileLogReporting::Clock clock = {});
    ~PersistentFileLogReporting() override;

    void setLevel(int level) override;
    void report(int level, const std::string& message) override;

private:
    std::unique_ptr<FileLogReporting> regular_;
    std::unique_ptr<FileLogReporting> persistent_;
};

}  // namespace utils
