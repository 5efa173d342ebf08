#pragma once
// Creating the detection-modules framework and the process-wide slot that holds it.
//
// This build carries no module loader: a framework made here records its folder and module
// ids, but `loadModules` finds nothing to load (false), `findModuleManager` finds no manager
// (null) and `unloadModules` has nothing to do. The start-up path and its shutdown run as they
// will once the loader arrives.
//
// Thread safety: the slot is read and replaced atomically from any thread; the framework's
// operations may be called from any thread.

#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include "modules/INorvModulesFramework.h"

class IReporting;

namespace norv_modules_framework {

// Makes the framework for `moduleIds` over `modulesDir`, installs it in the current-module slot
// and returns the slot's value. When `staticModulesDir` is given, its files are first copied
// into `modulesDir` (created when missing), overwriting what is there; a failed copy is logged
// and creation goes on. Loads nothing.
std::shared_ptr<INorvModulesFramework> createModulesFramework(
    IReporting* reporting, const std::filesystem::path& modulesDir,
    const std::optional<std::filesystem::path>& staticModulesDir,
    const std::vector<int>& moduleIds);

}  // namespace norv_modules_framework

// Replaces the process-wide current framework (may be empty) and returns the value now there.
std::shared_ptr<INorvModulesFramework> setCurrentModule(
    std::shared_ptr<INorvModulesFramework> framework);
// The process-wide current framework, or empty.
std::shared_ptr<INorvModulesFramework> currentModule();

// Unloads the modules of the framework `holder` holds (when it holds one), then empties both the
// process-wide slot and `holder`.
void clearCurrentModule(std::shared_ptr<INorvModulesFramework>& holder);
