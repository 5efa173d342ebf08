#pragma once
// Where this installation keeps its files: the system-wide application-support folder,
// the program's bundle, the event-collection library, the default main settings file,
// and the per-kind names of the data folder and of the settings and policy files.
//
// One process-wide instance (`instance()`), built on first use, asks the platform's
// bundle and file-manager services afresh at every call; it reads and creates no files
// (the library path choice probes for existence only) and never logs. All operations
// may be called from any thread.

#include <string>

#include <boost/filesystem/path.hpp>

#include "ETWMonitorCommon/Utility/ApplicationKind.h"

class ApplicationFileLocations {
public:
    virtual ~ApplicationFileLocations() = default;

    static ApplicationFileLocations& instance();

    // The local domain's application-support folder (normally /Library/Application Support).
    virtual boost::filesystem::path getApplicationSupportDir() const = 0;
    // The main bundle's path as UTF-8; empty when there is none.
    virtual std::string getBundlePath() const = 0;
    // Where the event-collection library is loaded from. The default body is the
    // canonical Libraries/libwardhook.dylib beside the bundle and throws
    // boost::filesystem::filesystem_error when that file does not exist.
    virtual boost::filesystem::path getHipsLibraryPath() const;
    // The main settings file used when none is given on the command line.
    virtual boost::filesystem::path getDefaultConfigFilePath() const;

    // "hvconnector.ini", "hvserver.ini" or "Norv/.ini".
    static std::wstring getConfigFileName(ApplicationKind kind);
    // "hvconnector.policy.ini", "hvserver.policy.ini" or "Norv/.policy.ini".
    static std::wstring getPolicyFileName(ApplicationKind kind);
    // The data folder relative to the application-support folder: "Norv/norvs_hva",
    // "Norv/norvs_hvs" or "Norv/".
    static boost::filesystem::path getAppDataDirName(ApplicationKind kind);

protected:
    ApplicationFileLocations() = default;
};
