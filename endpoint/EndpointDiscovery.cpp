#include "endpoint/EndpointDiscovery.h"

#include <sys/stat.h>

#include <exception>
#include <filesystem>
#include <memory>

#include "ETWMonitorCommon/Utility/CoreFoundationText.h"
#include "ETWMonitorCommon/Utility/FileUtils.h"
#include "ETWMonitorCommon/Utility/IReporting.h"
#include "ETWMonitorCommon/Utility/JsonAccess.h"
#include "ETWMonitorCommon/Utility/JsonParser.h"
#include "ETWMonitorCommon/Utility/JsonParserError.h"
#include "endpoint/framework/PluginIds.h"
#include "platform/Foundation/Foundation.h"
#include "platform/Security/SecStaticCode.h"

namespace {

namespace fs = std::filesystem;

constexpr const char* kApplicationsFolder = "/Applications";
constexpr const char* kDaemonFolder = "Contents/MacOS/";
constexpr const char* kConnectorDaemonName = "nconnd";
constexpr const char* kMainDaemonName = "norvs_daemon";

// A failed step of the pkgid reading, logged with its message by the caller.
struct PkgidFailure {
    const char* message;
};

constexpr PkgidFailure kPkgidParseFailure{"Failed to parse pkgid file at: {}"};
constexpr PkgidFailure kPkgidNoDaemonFailure{"Failed to find deamon from pkgid file at: {}"};

// The first four numbers of `version`; all zeros when it is missing, not an array or holds
// something else than numbers there.
utils::NorvProductVersion readPkgidVersion(const std::shared_ptr<JsonValue>& root) {
    const std::shared_ptr<JsonValue> member = root->asObject()->find("version");
    if (!member || !member->isArray()) {
        return {};
    }
    std::uint16_t parts[4] = {0, 0, 0, 0};
    std::size_t index = 0;
    for (const std::shared_ptr<JsonValue>& element : *member->asArray()) {
        if (index == 4) {
            break;
        }
        if (!element->isInteger() && !element->isUnsigned() && !element->isDouble()) {
            return {};
        }
        try {
            parts[index++] = static_cast<std::uint16_t>(element->asInt64());
        } catch (const std::exception&) {
            return {};  // a double beyond the 64-bit range
        }
    }
    return {parts[0], parts[1], parts[2], parts[3]};
}

// The socket path of the plug-in in `daemons`, joined to the run directory; throws
// PkgidFailure or the JSON getters' errors.
std::string findPluginSocketPath(const std::shared_ptr<JsonValue>& root,
                                 const std::string& runDirectory, std::uint32_t pluginId) {
    const JsonObject* daemons = getJsonMember(root, "daemons")->asObject();
    for (const auto& [daemonName, daemon] : *daemons) {
        const JsonObject* sockets = daemon->asObject()->get("unix_socks")->asObject();
        for (const auto& [pluginName, socket] : *sockets) {
            if (pluginIdFromName(pluginName.c_str(), 0) == pluginId) {
                const std::string socketPath = getJsonMember(socket, "path")->asString();
                return (fs::path(runDirectory) / socketPath).string();
            }
        }
    }
    throw kPkgidNoDaemonFailure;
}

PkgidEntry parsePkgid(const std::string& bytes, std::int32_t pluginId) {
    std::shared_ptr<JsonValue> root;
    std::string path;
    try {
        root = parseJsonText(bytes, true);
        path = getJsonPath(root, "paths/varrun_dir")->asString();
        if (pluginId != 0) {
            path = findPluginSocketPath(root, path, static_cast<std::uint32_t>(pluginId));
        }
    } catch (const PkgidFailure&) {
        throw;
    } catch (const std::exception&) {
        throw kPkgidParseFailure;
    }
    PkgidEntry entry{path, readPkgidVersion(root)};
    if (entry.path.empty()) {
        throw kPkgidNoDaemonFailure;
    }
    return entry;
}

}  // namespace

const std::string& endpointCodeRequirement() {
    static const std::string requirement =
        std::string("certificate leaf[subject.OU] = \"") + NORVS_ENDPOINT_TEAM_ID + "\"";
    return requirement;
}

bool isRootOwnedRegularFile(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && info.st_uid == 0 && S_ISREG(info.st_mode);
}

bool ValidateClient(IReporting* reporting, const std::string& path) {
    if (!isRootOwnedRegularFile(path)) {
        return false;
    }
    const utils::CFRef<CFStringRef> pathText = utils::makeCFString(path.data(), path.size());
    const utils::CFRef<CFURLRef> url(
        pathText ? CFURLCreateWithFileSystemPath(kCFAllocatorDefault, pathText.get(),
                                                 kCFURLPOSIXPathStyle, false)
                 : nullptr);
    SecStaticCodeRef codeRef = nullptr;
    OSStatus status = SecStaticCodeCreateWithPath(url.get(), kSecCSDefaultFlags, &codeRef);
    const utils::CFRef<SecStaticCodeRef> code(codeRef);
    if (status == errSecSuccess) {
        const std::string& text = endpointCodeRequirement();
        const utils::CFRef<CFStringRef> requirementText =
            utils::makeCFString(text.data(), text.size());
        SecRequirementRef requirementRef = nullptr;
        status = SecRequirementCreateWithString(requirementText.get(), kSecCSDefaultFlags,
                                                &requirementRef);
        const utils::CFRef<SecRequirementRef> requirement(requirementRef);
        if (status == errSecSuccess) {
            status = SecStaticCodeCheckValidity(code.get(), kSecCSDefaultFlags, requirement.get());
        }
    }
    if (status != errSecSuccess) {
        logFormatted(reporting, ReportingLevelDebug, "ValidateClient {} has failed with error: {}",
                     path, utils::securityErrorText(status));
        return false;
    }
    return true;
}

EndpointDaemonLocation findEndpointDaemon(IReporting* reporting) {
    const fs::path applications = platform::foundation::systemPath(kApplicationsFolder);
    if (!fs::is_directory(fs::status(applications))) {
        return {};
    }
    for (const fs::directory_entry& entry : fs::directory_iterator(applications)) {
        if (entry.is_symlink()) {
            continue;
        }
        const fs::path daemons = entry.path() / kDaemonFolder;
        const std::string connector = (daemons / kConnectorDaemonName).string();
        if (ValidateClient(reporting, connector)) {
            return {true, connector, false};
        }
        const std::string mainDaemon = (daemons / kMainDaemonName).string();
        if (ValidateClient(reporting, mainDaemon)) {
            return {true, mainDaemon, true};
        }
    }
    return {};
}

std::optional<EndpointInstallation> locateEndpointInstallation(IReporting* reporting,
                                                               const std::string& daemonPath) {
    const fs::path pkgIdPath = fs::path(daemonPath).parent_path().parent_path() / "Resources";
    std::optional<PkgidEntry> entry = readPkgidFile(reporting, (pkgIdPath / "pkgid").string(), 0);
    if (!entry) {
        return std::nullopt;
    }
    return EndpointInstallation{pkgIdPath.string(), std::move(entry->path), entry->version};
}

std::optional<PkgidEntry> readPkgidFile(IReporting* reporting, const std::string& file,
                                        std::int32_t pluginId) {
    struct stat info {};
    if (::stat(file.c_str(), &info) != 0) {
        logFormatted(reporting, ReportingLevelError, "Can't find pkgid file at: {}", file);
        return std::nullopt;
    }
    if (!isRootOwnedRegularFile(file)) {
        logFormatted(reporting, ReportingLevelError,
                     "Wrong ownershipd (not root) of pkgid file at: {}", file);
        return std::nullopt;
    }
    const std::string bytes = utils::readFile(file, true);
    if (bytes.empty()) {
        logFormatted(reporting, ReportingLevelError, "Empty file pkgid at: {}", file);
        return std::nullopt;
    }
    try {
        return parsePkgid(bytes, pluginId);
    } catch (const PkgidFailure& failure) {
        logFormatted(reporting, ReportingLevelError, fmt::runtime(failure.message), file);
        return std::nullopt;
    }
}

std::optional<std::string> readAgentSocketPath(IReporting* reporting, const std::string& file,
                                               std::int32_t pluginId) {
    std::optional<PkgidEntry> entry = readPkgidFile(reporting, file, pluginId);
    if (!entry) {
        return std::nullopt;
    }
    return std::move(entry->path);
}
