#include "modules/ModulesUpdater.h"

#include <array>
#include <chrono>
#include <utility>

#include "ETWMonitorCommon/Utility/ConfigurationManager.h"
#include "ETWMonitorCommon/Utility/IReporting.h"
#include "ETWMonitorCommon/Utility/PeriodicScheduler.h"
#include "ETWMonitorCommon/Utility/TextConversion.h"
#include "modules/INorvModulesFramework.h"

namespace {

constexpr std::array<std::pair<std::wstring_view, std::int32_t>, 3> kUpdaterChannelNames{{
    {L"Generic", 0},
    {L"Prerelease", 1},
    {L"Deferred", 2},
}};

constexpr std::uint32_t kUpdaterDefaultFrequencyMin = 60;

constexpr const char* kModulesCannotBeDownloaded =
    "NORV Modules: modules cannot be downloaded in this build";

}  // namespace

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
    return settings;
}

bool updateAndLoadModules(IReporting* reporting, INorvModulesFramework*,
                          const ModulesUpdaterSettings&) {
    logFormatted(reporting, ReportingLevelError, "{}", kModulesCannotBeDownloaded);
    return false;
}

namespace norv_modules_framework {

std::unique_ptr<PeriodicTask> createUpdater(IReporting* reporting, INorvModulesFramework*,
                                            const ConfigurationManager* configuration,
                                            std::function<void()>, bool delayFirstRun) {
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
    auto body = [reporting] {
        logFormatted(reporting, ReportingLevelDebug, "{}", kModulesCannotBeDownloaded);
    };
    return std::make_unique<PeriodicTask>(std::move(body), reporting, "UpdateModules",
                                          PeriodicTask::Action{}, interval, firstRun);
}

}  // namespace norv_modules_framework
