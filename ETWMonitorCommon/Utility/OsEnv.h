#pragma once
// The file system and the clock as the raw-packet dump writer sees them. The
// writer holds one OsEnv and reaches disk and time only through it, so a test
// can derive from OsEnv and substitute any operation.
//
// No operation throws except listDirectory, and that only for an error met while
// stepping through entries after the directory was opened. Errors come back
// through the error-code out-parameter or, where there is none, the result.
// An OsEnv holds no state; one instance may be shared between threads.

#include <chrono>
#include <cstdint>
#include <ctime>
#include <vector>

#include <boost/filesystem/path.hpp>
#include <boost/system/error_code.hpp>

#include "ETWMonitorCommon/Utility/TimeUtils.h"

class OsEnv {
public:
    using TimePoint = utils::TimePoint;

    OsEnv() = default;
    virtual ~OsEnv() = default;
    OsEnv(const OsEnv&) = delete;
    OsEnv& operator=(const OsEnv&) = delete;

    // Seconds since 1970.
    virtual std::time_t lastWriteTime(const boost::filesystem::path& path,
                                      boost::system::error_code& ec);
    virtual std::uint64_t fileSize(const boost::filesystem::path& path,
                                   boost::system::error_code& ec);
    virtual bool isDirectory(const boost::filesystem::path& path, boost::system::error_code& ec);
    // True when `path` already exists as any kind of entry, or was created now
    // with every missing parent. Dumps hold command lines and URLs, so every directory
    // created here is the owner's alone (mode 0700); existing ones keep their mode.
    virtual bool ensureDirectory(const boost::filesystem::path& path);
    // Creates the one directory `path` (its parent must exist) with mode 0700. True when
    // it was created; false without an error when a directory is already there.
    virtual bool createDirectory(const boost::filesystem::path& path,
                                 boost::system::error_code& ec);
    // True when something was removed.
    virtual bool remove(const boost::filesystem::path& path, boost::system::error_code& ec);
    // The number of entries removed, recursively.
    virtual std::uint64_t removeAll(const boost::filesystem::path& path,
                                    boost::system::error_code& ec);
    virtual TimePoint now();
    // Full paths of the entries in the order the directory yields them, without
    // "." and "..". A directory that cannot be opened sets `ec` and gives none.
    virtual std::vector<boost::filesystem::path> listDirectory(const boost::filesystem::path& path,
                                                               boost::system::error_code& ec);
};
