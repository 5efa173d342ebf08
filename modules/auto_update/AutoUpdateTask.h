#pragma once
// One check of the agent's self-update, as the periodic task "RozerededAutoUpdateTask" runs it:
// read the server's version, ask a fresh handler for the offered packages, pick the newest one
// allowed by the server's version and the configured upper limit, and have it installed.
//
// The details hold copies of the settings made when the task was created; a run touches only
// them, the reporting sink and what its two callables read. A run ends early without a server
// version (no engine instance is then made), without packages or without a match.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ETWMonitorCommon/Utility/PeriodicScheduler.h"
#include "ETWMonitorCommon/Utility/VersionAndSize.h"
#include "modules/auto_update/AutoUpdateConfig.h"
#include "modules/auto_update/IAutoUpdateHandler.h"

class IReporting;

namespace auto_update {

inline constexpr const char* kAutoUpdateTaskName = "RozerededAutoUpdateTask";

using HandlerFactory = std::function<std::unique_ptr<IAutoUpdateHandler>()>;
using ServerVersionSource = std::function<std::optional<utils::NorvProductVersion>()>;

// The engine's version number of the text (16 bits per part, the first highest); 0 for text
// that does not begin with a number.
std::int64_t parseVersionNumber(const std::wstring& version);

// The index of the package to install: not newer than the server in its first two parts, not
// above the limit (none when `upToVersion` is empty), the highest number, the first of equals.
// Packages whose version does not parse are skipped.
std::optional<std::size_t> selectAutoUpdatePackage(const std::vector<UpdatePackage>& packages,
                                                   const utils::NorvProductVersion& server,
                                                   const std::wstring& upToVersion);

class AutoUpdateTaskDetails {
public:
    AutoUpdateTaskDetails(IReporting* reporting, AutoUpdateConfig config, HandlerFactory factory,
                          ServerVersionSource serverVersion)
        : reporting_(reporting),
          config_(std::move(config)),
          factory_(std::move(factory)),
          serverVersion_(std::move(serverVersion)) {}

    // One check; errors of the handler's creation or of the installer start pass through.
    void run();

    const AutoUpdateConfig& config() const { return config_; }

private:
    IReporting* reporting_;
    AutoUpdateConfig config_;
    HandlerFactory factory_;
    ServerVersionSource serverVersion_;
};

// A periodic task that owns its body's object and runs its `run` on every turn. The body owns
// the object, so it lives until the base has waited for the last run.
template <typename Details>
class SimplePeriodicTask final : public PeriodicTask {
public:
    SimplePeriodicTask(std::unique_ptr<Details> details, IReporting* reporting, std::string name,
                       utils::Duration interval, std::optional<utils::TimePoint> firstRunTime)
        : SimplePeriodicTask(std::shared_ptr<Details>(std::move(details)), reporting,
                             std::move(name), interval, firstRunTime) {}

    Details& details() { return *details_; }

private:
    SimplePeriodicTask(std::shared_ptr<Details> details, IReporting* reporting, std::string name,
                       utils::Duration interval, std::optional<utils::TimePoint> firstRunTime)
        : PeriodicTask([details] { details->run(); }, reporting, std::move(name), Action{},
                       interval, firstRunTime),
          details_(details.get()) {}

    Details* details_;
};

}  // namespace auto_update
