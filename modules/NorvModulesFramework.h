#pragma once
// Creating the detection-modules framework, and the process-wide current-module slot that
// holds it.
//
// The framework owns the modules folder, the loader container ("vx000_64.dat" in that folder)
// and one module manager per known module id (40 "confeng2_zoa", 18 "translator", 59
// "edrserver", which loads only when first asked for). Modules are reached through the loader;
// the loader through the slot: while a framework sits there, acquireCurrentModule and
// releaseCurrentModule (modules/ModuleEntry.h) pin and give back its loader, so every module
// service instance opened anywhere holds the loader's shared lock for as long as it lives.
//
// Unload a framework before its last reference goes (clearCurrentModule does): its module
// instances give their loader back through the slot, so they must close while it is there.
//
// Thread safety: the slot is read and replaced atomically from any thread; the framework's
// operations may be called from any thread (see INorvModulesFramework.h for what must not
// nest).

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "modules/INorvModulesFramework.h"

class IReporting;

// How the framework loads and unloads the loader container. Any loader that, given the host
// entry and the folder text (UTF-16, zero-terminated, ending in '/'), answers a context and an
// entry point serves.
struct ContainerOpener {
    // Both null when the container is missing or refused.
    std::function<LoadedModule(HostServiceEntry hostEntry, const char16_t* folder)> open;
    // Unloads the code and frees the context; an empty pair is ignored.
    std::function<void(const LoadedModule& loader)> close;
    // The loaded container's version text, or null.
    std::function<const char16_t*(const LoadedModule& loader)> version;
    // The loaded container's build number, 0 when none.
    std::function<std::uint32_t(const LoadedModule& loader)> build;
};

// The signed module container of the base library (OpenModuleContainer and its companions).
ContainerOpener moduleContainerOpener();

// The initialise hook of the configuration engine (module 40): true when the loaded engine
// accepts the host's introduction (ConfengExports::initialize); false, also when that throws,
// makes the framework unload the engine again.
bool checkConfengModule(ModuleManager<QznOsApi::Mutex, QznOsApi::RWLock>& manager);

namespace norv_modules_framework {

// Makes the framework for `moduleIds` over `modulesDir`, installs it in the current-module slot
// and returns the slot's value. When `staticModulesDir` is given, its files are first copied
// into `modulesDir` (created when missing), overwriting what is there; a failed copy is logged
// and creation goes on. Ids without a known module are logged and left out. Loads nothing.
std::shared_ptr<INorvModulesFramework> createModulesFramework(
    IReporting* reporting, const std::filesystem::path& modulesDir,
    const std::optional<std::filesystem::path>& staticModulesDir, const std::vector<int>& moduleIds,
    ContainerOpener opener = moduleContainerOpener());

}  // namespace norv_modules_framework

// Replaces the process-wide current framework (may be empty) and returns the value now there.
std::shared_ptr<INorvModulesFramework> setCurrentModule(
    std::shared_ptr<INorvModulesFramework> framework);
// The process-wide current framework, or empty.
std::shared_ptr<INorvModulesFramework> currentModule();

// Unloads the modules of the framework `holder` holds (when it holds one), then empties both the
// process-wide slot and `holder`.
void clearCurrentModule(std::shared_ptr<INorvModulesFramework>& holder);
