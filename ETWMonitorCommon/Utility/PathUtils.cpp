#include "ETWMonitorCommon/Utility/PathUtils.h"

#include <boost/filesystem/operations.hpp>

#include "ETWMonitorCommon/Utility/ApplicationFileLocations.h"
#include "ETWMonitorCommon/Utility/ProcessUtils.h"
#include "ETWMonitorCommon/Utility/TextConversion.h"

namespace fs = boost::filesystem;

namespace utils {

void resolvePath(std::wstring& path, const fs::path& base) {
    if (path.empty()) {
        return;
    }
    const fs::path given(wideToUtf8(path));
    if (given.has_root_directory()) {
        if (path.find(L"..") != std::wstring::npos) {
            path = utf8ToWide(given.lexically_normal().string());
        }
        return;
    }
    path = utf8ToWide((base / given).lexically_normal().string());
}

std::wstring pathToString(const fs::path& path) {
    return utf8ToWide(path.generic_string());
}

fs::path pathBesideExecutable(const fs::path& path) {
    if (path.has_root_directory()) {
        return path;
    }
    return (fs::path(getExecutablePath()).parent_path() / path).lexically_normal();
}

std::string appDataDirectory(const std::optional<fs::path>& configured, ApplicationKind kind) {
    const fs::path directory =
        configured ? *configured
                   : ApplicationFileLocations::instance().getApplicationSupportDir() /
                         ApplicationFileLocations::getAppDataDirName(kind);
    boost::system::error_code ignored;
    fs::create_directories(directory, ignored);
    return directory.string();
}

}  // namespace utils
