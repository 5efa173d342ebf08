#include "ETWMonitorCommon/Utility/ApplicationFileLocations.h"

#include <boost/filesystem/operations.hpp>

#include "platform/Foundation/Foundation.h"

namespace fs = boost::filesystem;

namespace {

constexpr const char* kHipsLibraryName = "libwardhook.dylib";

struct KindNames {
    const wchar_t* dataFolder;
    const wchar_t* fileStem;
};

KindNames namesOf(ApplicationKind kind) {
    switch (kind) {
        case ApplicationKind::Agent:
            return {L"Norv/norvs_hva", L"hvconnector"};
        case ApplicationKind::Server:
            return {L"Norv/norvs_hvs", L"hvserver"};
        default:
            // Other products of the maker share its folder, whose name doubles as stem.
            return {L"Norv/", L"Norv/"};
    }
}

class MacOSApplicationFileLocations final : public ApplicationFileLocations {
public:
    fs::path getApplicationSupportDir() const override {
        if (auto dir = platform::foundation::localApplicationSupportDirectory()) {
            return fs::path(*dir);
        }
        // Callers create the data folder beneath this, so give the usual place rather
        // than an empty path that would put it into the working directory.
        return fs::path(platform::foundation::systemPath("/Library/Application Support"));
    }

    std::string getBundlePath() const override {
        return platform::foundation::mainBundlePath().value_or(std::string());
    }

    fs::path getHipsLibraryPath() const override {
        const fs::path folder =
            fs::path(platform::foundation::mainBundleExecutablePath().value_or(std::string()))
                .parent_path();
        fs::path candidate = folder / "Libraries" / kHipsLibraryName;
        boost::system::error_code ec;
        const fs::file_status status = fs::status(candidate, ec);
        if (status.type() != fs::status_error && status.type() != fs::file_not_found) {
            return candidate;
        }
        return folder / kHipsLibraryName;
    }

    fs::path getDefaultConfigFilePath() const override {
        if (auto resource = platform::foundation::mainBundleResourcePath("hvconnector", "ini")) {
            return fs::path(*resource);
        }
        return (fs::path(getBundlePath()) / "hvconnector").replace_extension("ini");
    }
};

}  // namespace

ApplicationFileLocations& ApplicationFileLocations::instance() {
    static MacOSApplicationFileLocations locations;
    return locations;
}

fs::path ApplicationFileLocations::getHipsLibraryPath() const {
    return fs::canonical(fs::path("Libraries") / kHipsLibraryName,
                         fs::path(getBundlePath()).parent_path());
}

fs::path ApplicationFileLocations::getDefaultConfigFilePath() const {
    const fs::path bundle(getBundlePath());
    if (bundle.empty()) {
        return bundle;
    }
    fs::path sameName = bundle;
    sameName.replace_extension(".ini");
    boost::system::error_code ec;
    if (fs::exists(sameName, ec)) {
        return sameName;
    }
    const fs::path shortName = bundle.parent_path() / "hv.ini";
    if (fs::exists(shortName, ec)) {
        return shortName;
    }
    return sameName;
}

std::wstring ApplicationFileLocations::getConfigFileName(ApplicationKind kind) {
    return std::wstring(namesOf(kind).fileStem) + L".ini";
}

std::wstring ApplicationFileLocations::getPolicyFileName(ApplicationKind kind) {
    return std::wstring(namesOf(kind).fileStem) + L".policy.ini";
}

fs::path ApplicationFileLocations::getAppDataDirName(ApplicationKind kind) {
    return fs::path(std::wstring(namesOf(kind).dataFolder));
}
