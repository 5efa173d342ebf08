#include "modules/NorvModulesFramework.h"

#include <fmt/format.h>

#include <atomic>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "ETWMonitorCommon/Utility/IReporting.h"
#include "ETWMonitorCommon/Utility/TextConversion.h"
#include "legacy/ModuleServiceInstance.h"
#include "legacy/platform/ModuleContainer.h"
#include "modules/ConfengExports.h"
#include "modules/HostFileTrust.h"
#include "modules/HostServiceDispatcher.h"
#include "modules/LoaderLock.h"
#include "modules/LogPathText.h"
#include "modules/ModuleContainers.h"
#include "modules/ModuleExportsBase.h"
#include "modules/ModuleManager.h"

namespace {

namespace sfs = std::filesystem;

using FrameworkManager = ModuleManager<QznOsApi::Mutex, QznOsApi::RWLock>;

// Open flags: 0x2800 on every open that only looks at a module; 0x40 for modules opened with
// the open option.
constexpr std::uint32_t kProbeOpenFlags = 0x2800;
constexpr std::uint32_t kOpenOptionFlags = 0x40;
// The service id under which the loader reports its own build.
constexpr std::int32_t kLoaderServiceId = 1;

constexpr std::uint32_t kLoaderHandover = 3039;
constexpr std::uint32_t kInstanceAlive = 60006;

constexpr std::int32_t kModuleFailureFrom = 3000;
constexpr std::int32_t kModuleAlreadyCurrent = 3104;
constexpr std::int32_t kModuleRefused = 5000;

constexpr std::string_view kLoaderName = "loader";

bool acceptedByLoader(std::int32_t result) {
    return result == 0 || result == 7000;
}

bool hasLoader(const LoadedModule& loader) {
    return loader.context != nullptr || loader.entry != nullptr;
}

std::string quotedPathText(const sfs::path& path) {
    return quotedLogPath(path.string());
}

bool alwaysInitialised(FrameworkManager&) {
    return true;
}

// One known module: how the framework loads it and what it calls once it is loaded.
struct ModuleDescriptor {
    int id;
    std::string_view name;
    bool lazy;        // not loaded by loadModules, but on first request
    bool openOption;  // opened with the flags 0x40
    bool (*initialise)(FrameworkManager&);
    void (*release)(FrameworkManager&);
};

constexpr ModuleDescriptor kModuleDescriptors[] = {
    {40, "confeng2_zoa", false, false, &checkConfengModule, nullptr},
    {18, "translator", false, false, &alwaysInitialised, nullptr},
    {59, "edrserver", true, true, &alwaysInitialised, nullptr},
};

const ModuleDescriptor* findModuleDescriptor(int id) {
    for (const ModuleDescriptor& descriptor : kModuleDescriptors) {
        if (descriptor.id == id) {
            return &descriptor;
        }
    }
    return nullptr;
}

class NorvModuleManager final : public FrameworkManager {
public:
    NorvModuleManager(const ModuleDescriptor& descriptor, HostServiceEntry hostEntry)
        : FrameworkManager(descriptor.id, hostEntry, descriptor.openOption ? kOpenOptionFlags : 0u),
          descriptor_(&descriptor) {}

    const ModuleDescriptor& descriptor() const { return *descriptor_; }

private:
    const ModuleDescriptor* descriptor_;
};

// "{version} build {build}", or "??" without a version.
std::string versionText(const std::optional<ModuleVersionInfo>& version) {
    return version ? fmt::format("{} build {}", version->text, version->build) : "??";
}

// A module's instance made current for its manager: 3104 when the installed one is the same
// build and alive, 0 when a new one was installed, 5000 when the manager refused it, or the
// open's own result.
std::int32_t openModuleInstance(FrameworkManager& manager) {
    ModuleServiceInstance instance(manager.moduleId(),
                                   reinterpret_cast<void*>(manager.hostEntry()));
    if (!instance.open(manager.openFlags() | kProbeOpenFlags, nullptr)) {
        return instance.lastResult();
    }
    if (const auto current = manager.currentInstance();
        current && current->optionWord() == instance.optionWord()) {
        const auto function = reinterpret_cast<ModuleEntryPoint>(current->information());
        if (function != nullptr &&
            acceptedByLoader(invokeModuleFunction(function, kInstanceAlive))) {
            return kModuleAlreadyCurrent;
        }
    }
    if (!instance.open(manager.openFlags(), nullptr)) {
        return instance.lastResult();
    }
    return manager.installInstance(std::move(instance)) ? 0 : kModuleRefused;
}

bool loadModule(IReporting* reporting, NorvModuleManager& manager, bool lazy) {
    const ModuleDescriptor& descriptor = manager.descriptor();
    if (lazy) {
        logFormatted(reporting, ReportingLevelInfo, "NORV Modules: {} will be lazy loaded",
                     descriptor.name);
        return true;
    }
    const std::int32_t result = openModuleInstance(manager);
    if ((result < 0 || result >= kModuleFailureFrom) && result != kModuleAlreadyCurrent) {
        logFormatted(reporting, ReportingLevelError, "NORV Modules: failed loading module {}",
                     descriptor.name);
        return false;
    }
    if (descriptor.initialise != nullptr && !descriptor.initialise(manager)) {
        unloadModuleManager(manager);
        logFormatted(reporting, ReportingLevelInfo, "NORV Modules: failed initializing module {}",
                     descriptor.name);
        return false;
    }
    manager.lock().lockShared();
    const std::optional<ModuleVersionInfo> version = readModuleVersion(manager);
    manager.lock().unlock();
    logFormatted(reporting, ReportingLevelDebug, "NORV Modules: loaded module {} ({})",
                 descriptor.name, versionText(version));
    return true;
}

// The loader container, its lock and what it is loaded with.
class LoaderSlot {
public:
    LoaderSlot(HostServiceEntry hostEntry, ContainerOpener opener)
        : hostEntry_(hostEntry), opener_(std::move(opener)) {}
    ~LoaderSlot() { replaceLoader(std::nullopt); }
    LoaderSlot(const LoaderSlot&) = delete;
    LoaderSlot& operator=(const LoaderSlot&) = delete;

    void setFolder(const char16_t* folder) { folder_ = folder; }
    const ContainerOpener& opener() const { return opener_; }

    LoadedModule acquire() {
        lock_.lockShared();
        if (loader_) {
            return *loader_;
        }
        lock_.unlockShared();
        return {};
    }

    void release(const LoadedModule& loader) {
        if (hasLoader(loader)) {
            lock_.unlockShared();
        }
    }

    // A loader of the build the loaded one reports for itself: kept when it is there, else
    // (re)loaded from the folder. False when no loader could be installed.
    bool ensureLoader() {
        bool needed = true;
        lock_.lockShared();
        if (loader_) {
            const std::uint32_t loadedBuild = opener_.build(*loader_);
            ModuleServiceInstance probe(kLoaderServiceId, nullptr);
            const std::uint32_t reportedBuild =
                probe.open(kProbeOpenFlags, nullptr) ? probe.optionWord() : 0;
            probe.close();
            needed = loadedBuild != reportedBuild;
        }
        lock_.unlockShared();
        if (!needed) {
            return true;
        }
        const LoadedModule fresh = opener_.open(hostEntry_, folder_);
        if (fresh.context == nullptr || fresh.entry == nullptr || !replaceLoader(fresh)) {
            opener_.close(fresh);
            return false;
        }
        return true;
    }

    // Installs `fresh` (none: removes the loader) and closes the previous one. A new loader is
    // first told the previous one's entry point (3039); unless it accepts, the previous one
    // stays and the answer is false (the caller closes the new one).
    bool replaceLoader(const std::optional<LoadedModule>& fresh) {
        lock_.lockExclusive();
        if (fresh) {
            const ModuleEntryPoint previousEntry = loader_ ? loader_->entry : nullptr;
            if (!acceptedByLoader(
                    invokeModuleFunction(fresh->entry, kLoaderHandover, previousEntry))) {
                lock_.unlockExclusive();
                return false;
            }
        }
        const std::optional<LoadedModule> previous = std::exchange(loader_, fresh);
        lock_.unlockExclusive();
        if (previous) {
            opener_.close(*previous);
        }
        return true;
    }

private:
    HostServiceEntry hostEntry_;
    const char16_t* folder_ = u"/";
    LoaderLock lock_;
    std::optional<LoadedModule> loader_;
    ContainerOpener opener_;
};

class NorvModulesFramework final : public INorvModulesFramework {
public:
    NorvModulesFramework(IReporting* reporting, const sfs::path& modulesDir, ContainerOpener opener)
        : reporting_(reporting), slot_(&HostServiceDispatcher, std::move(opener)) {
        const std::u16string folder = utils::utf8ToUtf16(modulesDir.string());
        if (!folder_.append(std::u16string_view(folder))) {
            folder_.clear();  // out of memory: the root, as for an empty path
        }
        if (folder_.empty() || folder_.view().back() != u'/') {
            folder_.append(std::u16string_view(u"/"));
        }
        slot_.setFolder(folder_.c_str());
        setHostFileTrustReporting(reporting_);
    }

    ~NorvModulesFramework() override {
        // Managers in reverse order; each closes its instance unless someone copied it.
        while (!managers_.empty()) {
            managers_.pop_back();
        }
        resetHostFileTrustReporting(reporting_);
    }

    // Adds a manager for every known id in order; an unknown id is logged and left out.
    void addModules(const std::vector<int>& moduleIds) {
        moduleList_ = kLoaderName;
        for (const int id : moduleIds) {
            const ModuleDescriptor* descriptor = findModuleDescriptor(id);
            if (descriptor == nullptr) {
                logFormatted(reporting_, ReportingLevelError,
                             "NORV Modules: no module is known by id {}", id);
                continue;
            }
            managers_.push_back(
                std::make_unique<NorvModuleManager>(*descriptor, &HostServiceDispatcher));
            moduleList_ += ',';
            moduleList_ += descriptor->name;
        }
    }

    LoadedModule acquireLoader() override { return slot_.acquire(); }
    void releaseLoader(const LoadedModule& loader) override { slot_.release(loader); }
    std::u16string_view getModulesDirectory() const override { return folder_.view(); }
    std::string_view getLoaderModuleName() const override { return moduleList_; }

    bool loadModules() override {
        unloadModules();
        if (!slot_.ensureLoader()) {
            logFormatted(reporting_, ReportingLevelError, "NORV Modules: failed loading module {}",
                         kLoaderName);
            return false;
        }
        logFormatted(reporting_, ReportingLevelDebug, "NORV Modules: loaded module {} ({})",
                     kLoaderName, versionText(readLoaderVersion()));
        for (const auto& manager : managers_) {
            if (!loadModule(reporting_, *manager, manager->descriptor().lazy)) {
                return false;
            }
        }
        return true;
    }

    void unloadModules() override {
        for (const auto& manager : managers_) {
            if (manager->descriptor().release != nullptr) {
                manager->descriptor().release(*manager);
            }
            unloadModuleManager(*manager);
        }
        slot_.replaceLoader(std::nullopt);
    }

    void loadDeferredModules(const DeferredModuleVisitor& visitor) override {
        for (const auto& manager : managers_) {
            const ModuleDescriptor& descriptor = manager->descriptor();
            if (!loadModule(reporting_, *manager, false)) {
                logFormatted(reporting_, ReportingLevelError, "The modules were not loaded\n");
                continue;
            }
            manager->lock().lockShared();
            Manager* visited = manager.get();
            visitor(descriptor.name, visited);
            if (visited != nullptr) {
                manager->lock().unlock();
            }
            if (descriptor.lazy) {
                if (descriptor.release != nullptr) {
                    descriptor.release(*manager);
                }
                unloadModuleManager(*manager);
            }
        }
    }

    Manager* findModuleManager(int moduleId) override {
        for (const auto& manager : managers_) {
            if (manager->moduleId() != moduleId) {
                continue;
            }
            if (manager->descriptor().lazy && !loadModule(reporting_, *manager, false)) {
                return nullptr;
            }
            return manager.get();
        }
        return nullptr;
    }

    const ContainerOpener& opener() const { return slot_.opener(); }

private:
    IReporting* reporting_;
    nstd::u16string folder_;
    LoaderSlot slot_;
    std::string moduleList_;
    std::vector<std::unique_ptr<NorvModuleManager>> managers_;
};

std::shared_ptr<INorvModulesFramework>& currentModuleSlot() {
    static std::shared_ptr<INorvModulesFramework> slot;
    return slot;
}

// What acquireCurrentModule and releaseCurrentModule reach: the framework in the slot, held for
// the call's length.
const CurrentModuleHooks kFrameworkModuleHooks{
    [] {
        const auto framework = std::atomic_load(&currentModuleSlot());
        return framework ? framework->acquireLoader() : LoadedModule{};
    },
    [](const LoadedModule& loader) {
        if (const auto framework = std::atomic_load(&currentModuleSlot())) {
            framework->releaseLoader(loader);
        }
    },
    [](const LoadedModule& loader) -> const char16_t* {
        const auto framework =
            std::dynamic_pointer_cast<NorvModulesFramework>(std::atomic_load(&currentModuleSlot()));
        return framework ? framework->opener().version(loader) : nullptr;
    },
    [](const LoadedModule& loader) -> std::uint32_t {
        const auto framework =
            std::dynamic_pointer_cast<NorvModulesFramework>(std::atomic_load(&currentModuleSlot()));
        return framework ? framework->opener().build(loader) : 0;
    },
};

void copyStaticModules(IReporting* reporting, const sfs::path& from, const sfs::path& to) {
    std::error_code error;
    if (!sfs::exists(to, error)) {
        sfs::create_directories(to, error);
    }
    if (!error) {
        sfs::copy(from, to, sfs::copy_options::recursive | sfs::copy_options::overwrite_existing,
                  error);
    }
    if (error) {
        logFormatted(reporting, ReportingLevelError, "Failed copying static modules. {} ({})",
                     error.message(), error.value());
        return;
    }
    logFormatted(reporting, ReportingLevelInfo, "Modules successfully copied {} -> {}",
                 quotedPathText(from), quotedPathText(to));
}

ModuleContainerHandle containerHandle(const LoadedModule& loader) {
    return {static_cast<ModuleContainerContext*>(loader.context), loader.entry};
}

}  // namespace

ContainerOpener moduleContainerOpener() {
    return ContainerOpener{
        [](HostServiceEntry hostEntry, const char16_t* folder) {
            const ModuleContainerHandle handle = OpenModuleContainer(hostEntry, folder);
            return LoadedModule{handle.context, handle.serviceEntry};
        },
        [](const LoadedModule& loader) {
            ModuleContainerHandle handle = containerHandle(loader);
            CloseModuleContainer(&handle);
        },
        [](const LoadedModule& loader) {
            const ModuleContainerHandle handle = containerHandle(loader);
            return GetModuleContainerVersion(&handle);
        },
        [](const LoadedModule& loader) {
            const ModuleContainerHandle handle = containerHandle(loader);
            return GetModuleContainerBuild(&handle);
        },
    };
}

bool checkConfengModule(ModuleManager<QznOsApi::Mutex, QznOsApi::RWLock>& manager) {
    try {
        ConfengExports exports(manager);
        return exports.initialize();
    } catch (...) {
        return false;
    }
}

namespace norv_modules_framework {

std::shared_ptr<INorvModulesFramework> createModulesFramework(
    IReporting* reporting, const std::filesystem::path& modulesDir,
    const std::optional<std::filesystem::path>& staticModulesDir, const std::vector<int>& moduleIds,
    ContainerOpener opener) {
    if (reporting == nullptr) {
        reporting = dummyReporting();
    }
    auto framework =
        std::make_shared<NorvModulesFramework>(reporting, modulesDir, std::move(opener));
    if (staticModulesDir) {
        copyStaticModules(reporting, *staticModulesDir, modulesDir);
    }
    logFormatted(reporting, ReportingLevelInfo, "NORV Modules: loading modules from {}",
                 quotedPathText(modulesDir));
    framework->addModules(moduleIds);
    return setCurrentModule(std::move(framework));
}

}  // namespace norv_modules_framework

std::shared_ptr<INorvModulesFramework> setCurrentModule(
    std::shared_ptr<INorvModulesFramework> framework) {
    setCurrentModuleHooks(&kFrameworkModuleHooks);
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
