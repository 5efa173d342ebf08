#include "ETWMonitorCommon/Utility/OsEnv.h"

#include <sys/stat.h>

#include <cerrno>

#include <boost/filesystem/directory.hpp>
#include <boost/filesystem/operations.hpp>

namespace fs = boost::filesystem;

std::time_t OsEnv::lastWriteTime(const fs::path& path, boost::system::error_code& ec) {
    return fs::last_write_time(path, ec);
}

std::uint64_t OsEnv::fileSize(const fs::path& path, boost::system::error_code& ec) {
    return fs::file_size(path, ec);
}

bool OsEnv::isDirectory(const fs::path& path, boost::system::error_code& ec) {
    return fs::is_directory(path, ec);
}

bool OsEnv::ensureDirectory(const fs::path& path) {
    boost::system::error_code ec;
    const fs::file_status status = fs::status(path, ec);
    if (status.type() != fs::status_error && status.type() != fs::file_not_found) {
        // Whatever exists there, a directory or not, is left to the caller's next step.
        return !ec;
    }
    // Parents first, each made like the leaf, so no level of the new tree is readable by
    // others. A parent that exists as something else makes the leaf's mkdir fail.
    const fs::path parent = path.parent_path();
    if (!parent.empty() && parent != path && !ensureDirectory(parent)) {
        return false;
    }
    createDirectory(path, ec);
    return !ec;
}

bool OsEnv::createDirectory(const fs::path& path, boost::system::error_code& ec) {
    ec.clear();
    if (::mkdir(path.c_str(), S_IRWXU) == 0) {
        return true;
    }
    const int error = errno;
    if (error == EEXIST) {
        boost::system::error_code ignored;
        if (fs::is_directory(path, ignored)) {
            return false;
        }
    }
    ec.assign(error, boost::system::system_category());
    return false;
}

bool OsEnv::remove(const fs::path& path, boost::system::error_code& ec) {
    return fs::remove(path, ec);
}

std::uint64_t OsEnv::removeAll(const fs::path& path, boost::system::error_code& ec) {
    return fs::remove_all(path, ec);
}

OsEnv::TimePoint OsEnv::now() {
    return std::chrono::time_point_cast<std::chrono::microseconds>(
        std::chrono::system_clock::now());
}

std::vector<fs::path> OsEnv::listDirectory(const fs::path& path, boost::system::error_code& ec) {
    std::vector<fs::path> entries;
    fs::directory_iterator it(path, ec);
    if (ec) {
        return entries;
    }
    // Stepping without an error code: a failure here throws filesystem_error.
    for (; it != fs::directory_iterator(); ++it) {
        entries.push_back(it->path());
    }
    return entries;
}
