#include "modules/NorvModulesFramework.h"

#include <atomic>
#include <system_error>
#include <utility>

#include "ETWMonitorCommon/Utility/IReporting.h"

namespace {

// A framework with its folder and module ids but no loader to load them with.
class LoaderlessModulesFramework final : public INorvModulesFramework {
public:
    LoaderlessModulesFramework(std::filesystem::path modulesDir, std::vector<int> moduleIds)
        : modulesDir_(std::move(modulesDir)), moduleIds_(std::move(moduleIds)) {}

    bool loadModules() override { return false; }
    void unloadModules() override {}
    ModuleManagerBase* findModuleManager(int) override { return nullptr; }

private:
    std::filesystem::path modulesDir_;
    std::vector<int> moduleIds_;
};

std::shared_ptr<INorvModulesFramework>& currentModuleSlot() {
    static std::shared_ptr<INorvModulesFramework> slot;
    return slot;
}

void copyStaticModules(IReporting* reporting, const std::filesystem::path& from,
                       const std::filesystem::path& to) {
    std::error_code error;
    if (!std::filesystem::exists(to, error)) {
        std::filesystem::create_directories(to, error);
    }
    if (!error) {
        std::filesystem::copy(from, to,
                              std::filesystem::copy_options::recursive |
                                  std::filesystem::copy_options::overwrite_existing,
                              error);
    }
    if (error) {
        logFormatted(reporting, ReportingLevelError, "Failed copying static modules. {} ({})",
                     error.message(), error.value());
        return;
    }
    logFormatted(reporting, ReportingLevelInfo, "Modules successfully copied {} -> {}",
                 from.string(), to.string());
}

}  // namespace

namespace norv_modules_framework {

std::shared_ptr<INorvModulesFramework> createModulesFramework(
    IReporting* reporting, const std::filesystem::path& modulesDir,
    const std::optional<std::filesystem::path>& staticModulesDir,
    const std::vector<int>& moduleIds) {
    if (staticModulesDir) {
        copyStaticModules(reporting, *staticModulesDir, modulesDir);
    }
    logFormatted(reporting, ReportingLevelInfo, "NORV Modules: loading modules from {}",
                 modulesDir.string());
    return setCurrentModule(std::make_shared<LoaderlessModulesFramework>(modulesDir, moduleIds));
}

}  // namespace norv_modules_framework

std::shared_ptr<INorvModulesFramework> setCurrentModule(
    std::shared_ptr<INorvModulesFramework> framework) {
    // The previous framework is released here, outside the slot's exchange.
    auto previous = std::atomic_exchange(&currentModuleSlot(), std::move(framework));
    previous.reset();
    return std::atomic_load(&currentModuleSlot());
}

std::shared_ptr<INorvModulesFramework> currentModule() {
    return std::atomic_load(&currentModuleSlot());
}

void clearCurrentModule(std::shared_ptr<INorvModulesFramework>& holder) {
    if (holder) {
        holder->unloadModules();
    }
    setCurrentModule(nullptr);
    holder.reset();
}
