/*
 * Loads a property tree from an ini file and writes it back. The constructor notes the file's time
 * and loads it; after that `sync` is the entry point, and the unit's kind decides whether it saves
 * or reloads. Saving renders the tree to UTF-8 in memory before the disk is touched, then swaps
 * the file in by a rename. The load and save hooks signal failure by an empty result or false,
 * though an ini writing error leaves as an exception.
 */
#include "ETWMonitorCommon/Utility/IniFileConfigurationUnit.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <fstream>
#include <limits>
#include <sstream>

#include <boost/filesystem/operations.hpp>
#include <boost/property_tree/ini_parser.hpp>

#include "ETWMonitorCommon/Utility/IReporting.h"
#include "ETWMonitorCommon/Utility/TextConversion.h"

namespace fs = boost::filesystem;
namespace pt = boost::property_tree;

namespace {

// Lower than any real time, so a file that is missing at construction counts as newer once it
// appears, and the next `sync` of a Main unit loads it.
constexpr std::int64_t kUnknownTime = std::numeric_limits<std::int64_t>::min();

std::int64_t readLastWriteTime(const std::string& path, bool& ok) {
    boost::system::error_code ec;
    const std::time_t time = fs::last_write_time(fs::path(path), ec);
    ok = !ec;
    return ok ? static_cast<std::int64_t>(time) : kUnknownTime;
}

bool writeAll(int fd, const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        // `write` may take only part of the bytes or be interrupted by a signal, so the loop goes
        // on from what was really written.
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// Writes `bytes` to a new file beside `path`, flushes it to disk and renames it over
// `path`, so that readers and a crash see either the old or the new content whole.
bool replaceFileAtomically(const std::string& path, const std::string& bytes) {
    // Process id and counter together keep the temporary names of parallel saves apart; should the
    // name exist all the same, O_EXCL makes the open fail instead of sharing the file.
    static std::atomic<unsigned> counter{0};
    const std::string temporary =
        path + ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
    // The policy holds what the server pushed: for the owner only. An existing file keeps the
    // owner's part of its permissions.
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
        return false;
    }
    struct stat existing {};
    bool ok = true;
    if (::stat(path.c_str(), &existing) == 0) {
        // Masking with 0700 drops group and other rights: a file of mode 0644 is replaced by one
        // of mode 0600.
        ok = ::fchmod(fd, existing.st_mode & 0700) == 0;
    }
    // The data must be on disk before the rename, or a crash could leave the new name on
    // incomplete content.
    ok = ok && writeAll(fd, bytes) && ::fsync(fd) == 0;
    // `close` stands first so that it runs even after an earlier failure; its own failure also
    // stops the rename.
    ok = (::close(fd) == 0) && ok;
    ok = ok && ::rename(temporary.c_str(), path.c_str()) == 0;
    if (!ok) {
        ::unlink(temporary.c_str());
        return false;
    }
    // The rename itself reaches the disk with the folder.
    const std::string folder = fs::path(path).parent_path().string();
    // A bare file name has no parent folder, hence ".". A failure from here on is not reported,
    // since the new file is already in place.
    const int dirFd =
        ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd >= 0) {
        ::fsync(dirFd);
        ::close(dirFd);
    }
    return true;
}

}  // namespace

IniFileConfigurationUnit::IniFileConfigurationUnit(IReporting* reporting, std::string path,
                                                   Kind kind)
    : ConfigurationUnit(reporting, kind), path_(std::move(path)) {
    bool ok = false;
    // The time is taken before the content: a change made between the two steps then looks newer
    // at a later `sync` and is loaded, not missed.
    lastWriteTime_ = readLastWriteTime(path_, ok);
    loadConfig();
}

IniFileConfigurationUnit::~IniFileConfigurationUnit() {
    // An exception must not leave a destructor, and writing the ini text can throw.
    try {
        sync();
    } catch (const std::exception& e) {
        logFormatted(reporting(), e, ReportingLevelError, "{} ini file not saved. File: {}",
                     kindName(kind_), path_);
    }
}

void IniFileConfigurationUnit::reportConfigPath() const {
    logFormatted(reporting(), ReportingLevelDebug, "{} ini path: '{}'", kindName(kind_), path_);
}

std::string IniFileConfigurationUnit::getConfigFilePath() const {
    return path_;
}

bool IniFileConfigurationUnit::sync() {
    std::lock_guard saveLock(saveMutex_);
    if (kind_ == Kind::Policy) {
        return saveModified();
    }
    bool ok = false;
    const std::int64_t time = readLastWriteTime(path_, ok);
    // An unreadable time, or one that has not moved forward, means there is nothing to load, and
    // the values in memory stay.
    if (!ok || time <= lastWriteTime_) {
        return false;
    }
    // Stored before loading, so a file that fails to parse is not parsed and logged again at each
    // `sync`.
    lastWriteTime_ = time;
    return loadConfig();
}

bool IniFileConfigurationUnit::saveConfigImpl(const PropertyTree& tree) {
    std::wostringstream text;
    pt::write_ini(text, tree);
    const std::wstring wide = text.str();
    const std::string bytes = utils::wideToUtf8(wide);
    if (bytes.empty() && !wide.empty()) {
        return false;  // not convertible to UTF-8; writing nothing would lose the policy
    }
    return replaceFileAtomically(path_, bytes);
}

std::optional<ConfigurationUnit::PropertyTree> IniFileConfigurationUnit::loadConfigImpl() {
    boost::system::error_code ec;
    if (!fs::exists(fs::path(path_), ec) || ec) {
        return std::nullopt;
    }
    std::wifstream file;
    // The locale is set before opening so that the very first bytes are already decoded as UTF-8.
    file.imbue(utils::makeUtf8Locale(false));
    file.open(path_, std::ios::in | std::ios::binary);
    if (!file) {
        logFormatted(reporting(), ReportingLevelError, "Unable to open INI file. File: {}", path_);
        return std::nullopt;
    }
    PropertyTree tree;
    try {
        pt::read_ini(file, tree);
    } catch (const pt::ini_parser_error& e) {
        logFormatted(reporting(), e, ReportingLevelError, "Failed to parse INI file. File: {}",
                     path_);
        return std::nullopt;
    }
    return tree;
}
