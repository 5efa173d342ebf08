/*
 * Reads the upload mode and looks through the first level of the dumps folder. The lister and
 * findCrashDumps share one directory walk, but the lister accepts any regular file, while
 * findCrashDumps filters by extension and sorts by modification time. File system errors are taken
 * as error codes, so a folder that cannot be opened looks like an empty one.
 */
#include "ETWMonitorCommon/telemetry/crash/DumpUploader.h"

#include <algorithm>
#include <array>
#include <ctime>
#include <optional>
#include <string_view>
#include <utility>

#include <boost/algorithm/string/predicate.hpp>
#include <boost/filesystem/operations.hpp>

#include "ETWMonitorCommon/Utility/ConfigurationManager.h"

namespace crash {

namespace {

namespace bfs = boost::filesystem;

// The numbers must match the DumpUploadMode enumerators, since readDumpUploadMode casts the result
// directly.
constexpr std::array<std::pair<std::wstring_view, std::int32_t>, 3> kDumpUploadModes = {{
    {L"No", 0},
    {L"Yes", 1},
    {L"Debug", 2},
}};

bool isCrashDumpName(const bfs::path& path) {
    const std::string extension = path.extension().string();
    return boost::algorithm::iequals(extension, ".dmp") ||
           boost::algorithm::iequals(extension, ".mdmp");
}

// Every regular file (links followed) of the folder's first level, up to a listing error.
template <typename Visit>
void forEachRegularFile(const std::string& folder, Visit visit) {
    boost::system::error_code error;
    bfs::directory_iterator it(folder, error);
    for (; !error && it != bfs::directory_iterator(); it.increment(error)) {
        // Kept apart from the walk's own error code, so an entry whose status cannot be read is
        // skipped without ending the loop.
        boost::system::error_code statusError;
        if (bfs::is_regular_file(bfs::status(it->path(), statusError))) {
            visit(it->path());
        }
    }
}

}  // namespace

DumpUploadMode readDumpUploadMode(const ConfigurationManager& configuration) {
    return static_cast<DumpUploadMode>(
        configuration.getEnum(L"Common", L"DumpUpload", 1, kDumpUploadModes));
}

bool DummyAgentUploader::uploadDumps() {
    bool found = false;
    forEachRegularFile(dumpsFolder_, [&](const bfs::path&) { found = true; });
    return found;
}

std::vector<std::string> findCrashDumps(const std::string& folder) {
    std::vector<std::pair<std::optional<std::time_t>, std::string>> dumps;
    forEachRegularFile(folder, [&](const bfs::path& path) {
        if (isCrashDumpName(path)) {
            boost::system::error_code error;
            const std::time_t modified = bfs::last_write_time(path, error);
            dumps.emplace_back(error ? std::nullopt : std::optional(modified), path.string());
        }
    });
    // Times 100, unknown and 300 come out as 300, 100, unknown. Two entries without a time compare
    // as equal, and the stable sort leaves them in listing order.
    std::stable_sort(dumps.begin(), dumps.end(), [](const auto& a, const auto& b) {
        if (a.first && b.first) {
            return *a.first > *b.first;
        }
        return a.first.has_value() && !b.first.has_value();
    });
    std::vector<std::string> paths;
    for (auto& dump : dumps) {
        paths.push_back(std::move(dump.second));
    }
    return paths;
}

}  // namespace crash
