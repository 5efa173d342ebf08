#include "modules/auto_update/AutoUpdateHandler.h"

#include <cstring>
#include <stdexcept>
#include <string_view>
#include <utility>
#include <vector>

#include "ETWMonitorCommon/Utility/BuildInfo.h"
#include "ETWMonitorCommon/Utility/IReporting.h"
#include "ETWMonitorCommon/Utility/TextConversion.h"
#include "libwardhook/tutils/TextCopy.h"
#include "modules/ModuleExportsBase.h"
#include "update/app/AppUpdateRecords.h"
#include "update/app/CRepositoryClient.h"
#include "update/engine/UpdaterSettings.h"
#include "update/run/UpdaterEngine.h"
#include "update/run/UpdaterEngineOperations.h"

namespace auto_update {

namespace {

constexpr const char* kAutoUpdateProductCode = "nhvagent";
constexpr std::string_view kAutoUpdateUserAgentName = "NhvAutoUpdate";
// The package formats the agent installs: the platform's installer packages.
constexpr std::uint32_t kAgentInstallerFormat = 10;
constexpr std::int64_t kStateHandled = 0;
constexpr std::int64_t kStateNotHandled = 3;

template <std::size_t N>
void copyAutoUpdateField(char (&field)[N], std::string_view text) {
    const std::string copy(text);
    tutils::strcpy_m(field, N, copy.c_str());
}

nstd::string moduleText(std::string_view value) {
    nstd::string text;
    // A failed allocation leaves the text empty, which the engine reads as "the newest".
    if (!text.append(value))
        text.clear();
    return text;
}

std::string plainText(const char* field, std::size_t size) {
    return std::string(field, strnlen(field, size));
}

class AutoUpdateHandler final : public IAutoUpdateHandler {
public:
    AutoUpdateHandler(IReporting* reporting, HandlerConfig config, const HandlerHost& host)
        : reporting_(reporting), config_(std::move(config)) {
        context_.reporting = reporting_;
        context_.workingFolder = config_.workingFolder.string();
        context_.os = host.osDescription ? host.osDescription() : machine_data::OsDescription{};
        context_.launcher = host.launcher;
        std::memset(&settings_, 0, sizeof settings_);
        fillAutoUpdateSettingsBlock(settings_, config_, context_);
        const std::string version(build_info::versionString());
        const std::string certificates = (config_.workingFolder / "certificates").string();
        instance_ = UpdaterCreateCheckingServers(
            context_.workingFolder.c_str(), config_.modulesFolder.string().c_str(), version.c_str(),
            kAutoUpdateProductCode, certificates.c_str());
        if (instance_ == nullptr)
            throw std::runtime_error("AutoUpdateHandler: Failed initializing updater");
        UpdaterSetReporting(instance_, reporting_);
    }
    ~AutoUpdateHandler() override { UpdaterDestroy(instance_); }
    AutoUpdateHandler(const AutoUpdateHandler&) = delete;
    AutoUpdateHandler& operator=(const AutoUpdateHandler&) = delete;

    std::vector<UpdatePackage> checkForUpdate() override {
        UPDATER_CHECK_APP_UPDATE_REQUEST request;
        request.instance = instance_;
        request.settings = &settings_;
        request.listAll = 1;
        request.agreementSelector = 1;
        UPDATER_CHECK_APP_UPDATE_RESULT result;
        std::vector<UpdatePackage> packages;
        if (!request.installerFormats.push_back(kAgentInstallerFormat))
            return packages;
        if (UpdaterCheckAppUpdate(&request, &result) != 0)
            return packages;
        for (const UPDATER_APP_UPDATE_INFO& info : result.updates)
            packages.push_back({utils::utf8ToWide(info.version.view()), info.severity});
        return packages;
    }

    void performUpdate(const UpdatePackage& package) override {
        UPDATER_DOWNLOAD_APP_UPDATE_REQUEST request;
        request.instance = instance_;
        request.settings = &settings_;
        request.requestedVersion = moduleText(utils::wideToUtf8(package.version));
        request.requestedSeverity = package.severity;
        request.skipAgreementGate = 1;
        request.agreementSelector = 1;
        UPDATER_DOWNLOAD_APP_UPDATE_RESULT result;
        if (!request.installerFormats.push_back(kAgentInstallerFormat))
            return;
        // The engine's own state lines are the only trace of a failed download.
        UpdaterDownloadAppUpdate(&request, &result);
    }

private:
    IReporting* reporting_;
    HandlerConfig config_;
    CallbackContext context_;
    UPDATER_SETTINGS settings_;
    UPDATER_INSTANCE* instance_ = nullptr;
};

}  // namespace

void fillAutoUpdateSettingsBlock(UPDATER_SETTINGS& block, const HandlerConfig& config,
                                 CallbackContext& context) {
    const std::string url = utils::wideToUtf8(config.repositoryUrl);
    copyAutoUpdateField(block.server, url.empty() ? std::string_view("AUTOSELECT") : url);
    block.stateCallback = &updaterStateCallback;
    block.callbackContext = reinterpret_cast<std::uintptr_t>(&context);
    copyAutoUpdateField(block.language, "en-us");
    copyAutoUpdateField(block.productIdentifier, build_info::bundleId());
    copyAutoUpdateField(block.productVersion, build_info::versionString());
    block.numericProductIdentifier = static_cast<std::uint32_t>(build_info::updateProductId());
}

std::int64_t updaterStateCallback(std::uint32_t code, void* payload, std::uintptr_t context) {
    auto* host = reinterpret_cast<CallbackContext*>(context);
    if (host == nullptr || payload == nullptr)
        return kStateNotHandled;
    switch (code) {
        case updater_callback::kStateChanged:
            logFormatted(host->reporting, ReportingLevelDebug,
                         "AutoUpdateTask: changed state to {}",
                         updaterStateName(*static_cast<const std::int32_t*>(payload)));
            return kStateHandled;
        case updater_callback::kUserAgentName: {
            auto* request = static_cast<UpdaterUserAgentPayload*>(payload);
            // Out of memory the name stays as it was; the engine still has its own.
            if (request->userAgent != nullptr)
                request->userAgent->append(kAutoUpdateUserAgentName);
            return kStateHandled;
        }
        case updater_callback::kOperatingSystem: {
            auto* os = static_cast<UpdaterOsDescription*>(payload);
            copyAutoUpdateField(os->type, host->os.family);
            os->version = host->os.version;
            copyAutoUpdateField(os->bits, host->os.bits);
            copyAutoUpdateField(os->edition, host->os.flag ? "server" : "client");
            logFormatted(host->reporting, ReportingLevelInfo,
                         "AutoUpdateTask: OS Info. OS Type: {}, Version: {}, Bits: {}, Edition: {}",
                         plainText(os->type, sizeof os->type), os->version,
                         plainText(os->bits, sizeof os->bits),
                         plainText(os->edition, sizeof os->edition));
            return kStateHandled;
        }
        case updater_callback::kRunInstaller: {
            const char* path = *static_cast<const char* const*>(payload);
            if (path == nullptr)
                return kStateNotHandled;
            logFormatted(host->reporting, ReportingLevelInfo,
                         "AutoUpdateTask: Downloaded installer");
            runInstaller(path, host->workingFolder, *host->reporting, host->launcher);
            return kStateHandled;
        }
        default:
            return kStateNotHandled;
    }
}

std::unique_ptr<IAutoUpdateHandler> createAutoUpdateHandler(IReporting* reporting,
                                                            const HandlerConfig& config,
                                                            const HandlerHost& host) {
    return std::make_unique<AutoUpdateHandler>(reporting, config, host);
}

}  // namespace auto_update
