#include "modules/ModulesUpdater.h"

#include <array>
#include <chrono>
#include <cstring>
#include <utility>

#include "ETWMonitorCommon/Utility/BuildInfo.h"
#include "ETWMonitorCommon/Utility/ConfigurationManager.h"
#include "ETWMonitorCommon/Utility/IReporting.h"
#include "ETWMonitorCommon/Utility/PeriodicScheduler.h"
#include "ETWMonitorCommon/Utility/TextConversion.h"
#include "ETWMonitorCommon/control/DbMigrationListener.h"
#include "libwardhook/tutils/TextCopy.h"
#include "modules/HostServiceDispatcher.h"
#include "modules/INorvModulesFramework.h"
#include "modules/ModuleExportsBase.h"
#include "modules/NorvModulesFramework.h"
#include "update/engine/UpdaterInstance.h"
#include "update/engine/UpdaterResultCodes.h"
#include "update/engine/UpdaterSettings.h"
#include "update/run/UpdaterEngine.h"
#include "update/run/UpdaterEngineOperations.h"

namespace {

constexpr std::array<std::pair<std::wstring_view, std::int32_t>, 3> kUpdaterChannelNames{{
    {L"Generic", 0},
    {L"Prerelease", 1},
    {L"Deferred", 2},
}};

constexpr std::uint32_t kUpdaterDefaultFrequencyMin = 60;

constexpr const char* kModulesLocationPath = "/norv_upd/zoa_agent/";
constexpr const char* kUpdaterProductCode = "nhvagent";
constexpr const char* kModulesUpdaterStateFile = "updater_state.ini";

bool isUpdateSuccess(std::uint32_t code) {
    namespace result = updater_result;
    return code == 0 || code == result::kRollbackPauseChanged ||
           code == result::kNothingInstalled || code == result::kUpdateOutcome5008 ||
           code == result::kUpdateOutcome500A || code == result::kUpdateOutcome500C;
}

template <std::size_t N>
void copyField(char (&field)[N], std::string_view text) {
    const std::string copy(text);
    tutils::strcpy_m(field, N, copy.c_str());
}

}  // namespace

void fillModulesUpdaterSettingsBlock(UPDATER_SETTINGS& block,
                                     const ModulesUpdaterSettings& settings,
                                     UpdaterCallbackContext& context) {
    block.reserved3 = 1024;
    copyField(block.server, settings.url);
    copyField(block.defaultServer, modulesUpdateLocation(settings));
    if (settings.proxy.enabled) {
        block.useProxy = 1;
        copyField(block.proxyHost, settings.proxy.address);
        block.proxyPort = settings.proxy.port;
        copyField(block.proxyUserName, settings.proxy.user);
        copyField(block.proxyPassword, settings.proxy.password);
        block.retryWithoutProxy = settings.proxy.useDirectConnectionIfServerNotAvailable ? 1 : 0;
    }
    block.stateCallback = &onModulesUpdaterStateChanged;
    block.callbackContext = reinterpret_cast<std::uintptr_t>(&context);
    copyField(block.stateStoreLocation, modulesUpdaterStateStoreLocation(settings));
    block.lcid = 1033;
    block.releaseChannel = static_cast<std::uint32_t>(settings.channel);
    copyField(block.language, "en-us");
    copyField(block.productIdentifier, build_info::bundleId());
    copyField(block.productVersion, build_info::versionString());
    block.numericProductIdentifier = static_cast<std::uint32_t>(build_info::updateProductId());
}

ModulesUpdaterSettings readModulesUpdaterSettings(const ConfigurationManager& configuration) {
    ModulesUpdaterSettings settings;
    settings.url = utils::wideToUtf8(configuration.getString(L"Updater.URL", L"AUTOSELECT"));
    settings.channel = configuration.getEnum(L"Updater", L"Channel", 0, kUpdaterChannelNames);
    if (auto dir = configuration.getPathOrInlineData(L"Updater.TempModuleUpdaterDownloadDir")) {
        settings.tempDownloadDir = utils::wideToUtf8(*dir);
    } else {
        settings.tempDownloadDir = std::filesystem::path(configuration.getAppDataDir()) / "Updater";
    }
    settings.proxy = readServiceProxyConfig(kServicesProxyService, configuration);
    if (!settings.proxy.enabled)
        settings.proxy = ServiceProxyConfig{};
    settings.modulesHost = utils::wideToUtf8(
        configuration.getString(L"Updater.ModulesHost", utils::utf8ToWide(settings.modulesHost)));
    return settings;
}

std::string modulesUpdateLocation(const ModulesUpdaterSettings& settings) {
    if (settings.modulesHost.empty())
        return {};
    return "http://" + settings.modulesHost + kModulesLocationPath;
}

std::string modulesUpdaterStateStoreLocation(const ModulesUpdaterSettings& settings) {
    // The engine's store opens only "file://" locations naming the ini file itself; a bare
    // folder would leave every run without its last times and validators.
    return "file://" + (settings.tempDownloadDir / kModulesUpdaterStateFile).string();
}

std::int64_t onModulesUpdaterStateChanged(std::uint32_t code, void* payload,
                                          std::uintptr_t contextWord) {
    auto* context = reinterpret_cast<UpdaterCallbackContext*>(contextWord);
    if (context == nullptr)
        return 0;
    switch (code) {
        case updater_callback::kItemProgress: {
            const auto* progress = static_cast<const UpdaterProgressPayload*>(payload);
            const std::string_view name(progress->fileName,
                                        strnlen(progress->fileName, sizeof progress->fileName));
            if (name != context->lastFileName) {
                logFormatted(context->reporting, ReportingLevelDebug, "NORV Modules Updater: {} {}",
                             progress->phase == kUpdaterPhaseTransfer ? "downloading" : "compiling",
                             name);
                context->lastFileName = name;
            }
            return 0;
        }
        case updater_callback::kStateChanged:
            logFormatted(context->reporting, ReportingLevelDebug,
                         "NORV Modules Updater: changed state to {}",
                         updaterStateName(*static_cast<const std::int32_t*>(payload)));
            return 0;
        case updater_callback::kUserAgentName:
            tutils::strcpy_m(static_cast<char*>(payload), 512,
                             std::string(context->updaterName).c_str());
            return 0;
        case updater_callback::kModuleGroups:
            tutils::strcpy_m(static_cast<char*>(payload), 512,
                             context->framework == nullptr
                                 ? ""
                                 : std::string(context->framework->getLoaderModuleName()).c_str());
            return 0;
        case updater_callback::kOpenModuleContainer: {
            auto* open = static_cast<UpdaterOpenContainerPayload*>(payload);
            *open->result = moduleContainerOpener().open(&UpdaterHostServiceDispatcher, open->path);
            return open->result->context != nullptr && open->result->entry != nullptr
                       ? 0
                       : updater_result::kContainerNotOpened;
        }
        case updater_callback::kCloseModuleContainer:
            moduleContainerOpener().close(*static_cast<const LoadedModule*>(payload));
            return 0;
        case updater_callback::kAcquireLoader: {
            auto* loader = static_cast<LoadedModule*>(payload);
            *loader = context->framework == nullptr ? LoadedModule{}
                                                    : context->framework->acquireLoader();
            if (loader->context != nullptr && loader->entry != nullptr)
                return 0;
            // A half pair holds no lock: nothing to give back.
            *loader = LoadedModule{};
            return updater_result::kContainerNotOpened;
        }
        case updater_callback::kReleaseLoader:
            if (context->framework != nullptr)
                context->framework->releaseLoader(*static_cast<const LoadedModule*>(payload));
            return 0;
        default:
            return 0;
    }
}

bool runModulesUpdate(IReporting* reporting, INorvModulesFramework* framework,
                      const ModulesUpdaterSettings& settings) {
    std::string modulesFolder;
    if (framework != nullptr)
        modulesFolder = utils::utf16ToUtf8(framework->getModulesDirectory());
    if (!modulesFolder.empty() && modulesFolder.back() != '/')
        modulesFolder.push_back('/');
    const std::string version(build_info::versionString());
    const std::string certificates = (settings.tempDownloadDir / "certificates").string();
    UPDATER_INSTANCE* instance = UpdaterCreateCheckingServers(
        settings.tempDownloadDir.string().c_str(), modulesFolder.c_str(), version.c_str(),
        kUpdaterProductCode, certificates.c_str());
    if (instance == nullptr)
        return false;
    // Refused version and update files say why in the agent's log, not only by a code.
    UpdaterSetReporting(instance, reporting);
    UpdaterCallbackContext context{reporting, framework, "hva_updater", {}};
    auto block = std::make_unique<UPDATER_SETTINGS>();
    std::memset(block.get(), 0, sizeof(UPDATER_SETTINGS));
    fillModulesUpdaterSettingsBlock(*block, settings, context);
    std::uint32_t runFlags = 0;
    const std::uint32_t code = UpdaterRunUpdate(instance, block.get(), &runFlags);
    UpdaterCleanup(instance, block.get());
    UpdaterDestroy(instance);
    if (!isUpdateSuccess(code)) {
        logFormatted(reporting, ReportingLevelDebug, "NORV Modules Updater: failed({:x})", code);
        return false;
    }
    return true;
}

bool updateAndLoadModules(IReporting* reporting, INorvModulesFramework* framework,
                          const ModulesUpdaterSettings& settings) {
    if (!runModulesUpdate(reporting, framework, settings))
        return false;
    logFormatted(reporting, ReportingLevelInfo,
                 "NORV Modules: Modules were successfully downloaded");
    if (framework->loadModules()) {
        logFormatted(reporting, ReportingLevelInfo,
                     "NORV Modules: Downloaded modules were successfully loaded");
        return true;
    }
    logFormatted(reporting, ReportingLevelError, "NORV Modules: Failed to load downloaded modules");
    return false;
}

namespace norv_modules_framework {

std::unique_ptr<PeriodicTask> createUpdater(IReporting* reporting, INorvModulesFramework* framework,
                                            ConfigurationManager* configuration,
                                            std::function<void()> onUpdated, bool delayFirstRun) {
    auto minutes =
        configuration->getUnsigned(L"Updater", L"FrequencyMin", kUpdaterDefaultFrequencyMin);
    if (minutes == 0) {
        // The scheduler refuses a task without an interval, and the start-up would end with it.
        logFormatted(reporting, ReportingLevelError,
                     "NORV Modules Updater: Updater.FrequencyMin 0 is no interval, using the "
                     "default of {} minutes",
                     kUpdaterDefaultFrequencyMin);
        minutes = kUpdaterDefaultFrequencyMin;
    }
    const utils::Duration interval = std::chrono::minutes(std::int64_t{minutes});
    std::optional<utils::TimePoint> firstRun;
    if (delayFirstRun) {
        firstRun = utils::systemNow() + interval;
    }
    auto settings = readModulesUpdaterSettings(*configuration);
    auto migration = std::make_shared<DbMigrationListener>(reporting);
    configuration->addListener(migration->getListener());
    auto body = [reporting, framework, settings = std::move(settings),
                 onUpdated = std::move(onUpdated), migration = std::move(migration)] {
        if (migration->isTaskSkippedForMigration("UpdateModules"))
            return;
        if (!runModulesUpdate(reporting, framework, settings))
            return;
        // The framework logs its own failures.
        framework->loadModules();
        if (onUpdated)
            onUpdated();
    };
    return std::make_unique<PeriodicTask>(std::move(body), reporting, "UpdateModules",
                                          PeriodicTask::Action{}, interval, firstRun);
}

}  // namespace norv_modules_framework
