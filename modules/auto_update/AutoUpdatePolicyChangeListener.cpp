#include "modules/AutoUpdatePolicyChangeListener.h"

#include <chrono>
#include <string>
#include <utility>

#include "ETWMonitorCommon/Utility/ConfigurationManager.h"
#include "ETWMonitorCommon/Utility/IReporting.h"
#include "ETWMonitorCommon/Utility/PeriodicScheduler.h"
#include "ETWMonitorCommon/Utility/TextConversion.h"
#include "modules/INorvModulesFramework.h"
#include "modules/auto_update/AutoUpdateHandler.h"
#include "modules/auto_update/AutoUpdateTask.h"

namespace auto_update {

namespace {

constexpr std::uint64_t kAutoUpdateDefaultIntervalUs = 86400000000;

// Reads the server's version from the configuration on every call. It holds the configuration
// and not the listener: the agent destroys the listener before the scheduler, so a run still
// going at shutdown must not reach the listener.
std::optional<utils::NorvProductVersion> readServerVersion(
    const ConfigurationManager& configuration) {
    const std::wstring text = configuration.getString(L"Agent.ServerVersion", L"");
    return utils::parseVersion(utils::wideToUtf8(text));
}

}  // namespace

AutoUpdatePolicyChangeListener::AutoUpdatePolicyChangeListener(
    IPeriodicScheduler* scheduler, ConfigurationManager* configuration, IReporting* reporting,
    INorvModulesFramework* modulesFramework, HandlerCreator createHandler)
    : scheduler_(scheduler),
      configuration_(configuration),
      reporting_(reporting),
      modulesFramework_(modulesFramework),
      createHandler_(std::move(createHandler)) {
    if (!createHandler_) {
        createHandler_ = [](IReporting* sink, const HandlerConfig& config) {
            return createAutoUpdateHandler(sink, config);
        };
    }
    settings_ = readSettings();
}

AutoUpdateConfig AutoUpdatePolicyChangeListener::readSettings() const {
    AutoUpdateConfig config;
    config.handler.repositoryUrl =
        configuration_->getString(L"Agent.AutoUpdateRepositoryUrl", L"AUTOSELECT");
    config.handler.workingFolder =
        std::filesystem::path(configuration_->getAppDataDir()) / "AutoUpdate";
    if (modulesFramework_ != nullptr)
        config.handler.modulesFolder =
            std::filesystem::path(utils::utf16ToUtf8(modulesFramework_->getModulesDirectory()));
    config.upToVersion = configuration_->getString(L"Agent.UpdateUpToVersion", L"");
    return config;
}

std::optional<utils::NorvProductVersion> AutoUpdatePolicyChangeListener::serverVersion() const {
    return readServerVersion(*configuration_);
}

void AutoUpdatePolicyChangeListener::onPolicyChanged() {
    // Two policies applied in quick succession notify from two pool tasks at once: without the
    // lock both could find no task and add one each.
    std::lock_guard lock(evaluation_);
    const bool present = scheduler_->findTask(kAutoUpdateTaskName) != nullptr;
    // Absent counts as off, so the default given here decides nothing else.
    const bool enabled = configuration_->getBool(L"Agent", L"EnableAutoUpdates", false);
    AutoUpdateConfig fresh = readSettings();
    const bool changed = !(fresh == settings_);
    settings_ = std::move(fresh);

    if (!present && enabled)
        startTask();
    else if (present && !enabled)
        stopTask();
    else if (present && changed)
        restartTask();
}

void AutoUpdatePolicyChangeListener::startTask() {
    logFormatted(reporting_, ReportingLevelInfo, "AutoUpdateTask: Starting auto update checks");
    std::uint64_t interval = configuration_->getUnsigned64(L"Agent", L"AutoUpdatetaskInterval",
                                                           kAutoUpdateDefaultIntervalUs);
    if (interval == 0 || interval > static_cast<std::uint64_t>(utils::Duration::max().count())) {
        // The scheduler refuses a task without a positive interval, which would end the
        // start-up that asked for the task.
        logFormatted(reporting_, ReportingLevelError,
                     "AutoUpdateTask: Agent.AutoUpdatetaskInterval {} is no interval, using the "
                     "default of {} microseconds",
                     interval, kAutoUpdateDefaultIntervalUs);
        interval = kAutoUpdateDefaultIntervalUs;
    }
    HandlerFactory factory = [create = createHandler_, config = settings_.handler,
                              sink = reporting_] { return create(sink, config); };
    ServerVersionSource source = [configuration = configuration_] {
        return readServerVersion(*configuration);
    };
    auto details = std::make_unique<AutoUpdateTaskDetails>(reporting_, settings_,
                                                           std::move(factory), std::move(source));
    auto task = std::make_unique<SimplePeriodicTask<AutoUpdateTaskDetails>>(
        std::move(details), reporting_, kAutoUpdateTaskName,
        utils::Duration(static_cast<utils::Duration::rep>(interval)), utils::systemNow());
    task->setLogExecution(false);
    scheduler_->addTask(std::move(task));
}

void AutoUpdatePolicyChangeListener::stopTask() {
    logFormatted(reporting_, ReportingLevelInfo, "AutoUpdateTask: Stopping auto update checks");
    scheduler_->removeTask(kAutoUpdateTaskName);
}

void AutoUpdatePolicyChangeListener::restartTask() {
    stopTask();
    startTask();
}

}  // namespace auto_update
