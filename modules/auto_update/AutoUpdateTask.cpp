#include "modules/auto_update/AutoUpdateTask.h"

#include "ETWMonitorCommon/Utility/BuildInfo.h"
#include "ETWMonitorCommon/Utility/IReporting.h"
#include "ETWMonitorCommon/Utility/TextConversion.h"
#include "update/engine/UpdaterVersions.h"

namespace auto_update {

std::int64_t parseVersionNumber(const std::wstring& version) {
    const std::string text = utils::wideToUtf8(version);
    return static_cast<std::int64_t>(UpdaterParseVersion(text.c_str()));
}

std::optional<std::size_t> selectAutoUpdatePackage(const std::vector<UpdatePackage>& packages,
                                                   const utils::NorvProductVersion& server,
                                                   const std::wstring& upToVersion) {
    std::optional<std::int64_t> limit;
    if (!upToVersion.empty())
        limit = parseVersionNumber(upToVersion);
    std::int64_t best = 0;
    std::optional<std::size_t> chosen;
    for (std::size_t i = 0; i < packages.size(); ++i) {
        const auto version = utils::parseVersion(utils::wideToUtf8(packages[i].version));
        if (!version)
            continue;
        // An agent may be as new as its server's release line, never of a newer one; the
        // third and fourth parts do not matter.
        if (version->major > server.major ||
            (version->major == server.major && version->minor > server.minor))
            continue;
        const std::int64_t number = parseVersionNumber(packages[i].version);
        if (number <= best || (limit && number > *limit))
            continue;
        chosen = i;
        best = number;
    }
    return chosen;
}

void AutoUpdateTaskDetails::run() {
    logFormatted(reporting_, ReportingLevelInfo,
                 "AutoUpdateTask: Starting auto-update task. Current version: {}",
                 build_info::versionString());
    const std::optional<utils::NorvProductVersion> server =
        serverVersion_ ? serverVersion_() : std::nullopt;
    if (!server) {
        logFormatted(
            reporting_, ReportingLevelInfo,
            "AutoUpdateTask: Aborting auto-update task. Server did not return its version");
        return;
    }
    const std::unique_ptr<IAutoUpdateHandler> handler = factory_();
    const std::vector<UpdatePackage> packages = handler->checkForUpdate();
    if (packages.empty()) {
        logFormatted(
            reporting_, ReportingLevelInfo,
            "AutoUpdateTask: No newer packages in repository. Update will not be performed");
        return;
    }
    if (reporting_ != nullptr && reporting_->isEnabled(ReportingLevelInfo)) {
        std::string versions;
        for (const UpdatePackage& package : packages) {
            if (!versions.empty())
                versions += '\n';
            versions += utils::wideToUtf8(package.version);
        }
        const std::string limit =
            config_.upToVersion.empty() ? "max" : utils::wideToUtf8(config_.upToVersion);
        logFormatted(reporting_, ReportingLevelInfo,
                     "AutoUpdateTask: Obtained available packages:\n{}\nSelecting up to version: "
                     "{} OR server version: {}",
                     versions, limit, *server);
    }
    const std::optional<std::size_t> chosen =
        selectAutoUpdatePackage(packages, *server, config_.upToVersion);
    if (!chosen) {
        logFormatted(reporting_, ReportingLevelInfo,
                     "AutoUpdateTask: No package matching criteria. Update will not be performed.");
        return;
    }
    const UpdatePackage& package = packages[*chosen];
    logFormatted(reporting_, ReportingLevelInfo,
                 "AutoUpdateTask: New version {} available. Starting update",
                 utils::wideToUtf8(package.version));
    handler->performUpdate(package);
}

}  // namespace auto_update
