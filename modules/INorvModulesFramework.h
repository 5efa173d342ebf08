#pragma once

// The detection-modules framework as the agent's components see it: the loader container and
// one module manager per module id.
//
// acquireLoader pins the loaded loader (its lock held shared) until the pair is given back with
// releaseLoader; an empty pair means no loader is loaded and nothing is held, and giving back an
// empty pair does nothing. A thread that holds a pinned loader, an open module service instance
// or a module's exports must not call loadModules or unloadModules: they wait for every pin to
// be given back. Every operation may be called from any thread.

#include <cstdint>
#include <functional>
#include <string_view>

#include "modules/ModuleEntry.h"

namespace QznOsApi {
class Mutex;
class RWLock;
}  // namespace QznOsApi
// One module id and the module instance installed for it (modules/ModuleManager.h).
template <typename MutexType, typename RWLockType>
class ModuleManager;

class INorvModulesFramework {
public:
    using Manager = ModuleManager<QznOsApi::Mutex, QznOsApi::RWLock>;
    // Called with a module's name and its manager while the manager's lock is held shared. The
    // visitor takes the hold over by setting the pointer to null (it then gives the lock back
    // itself); otherwise the lock is given back when it returns.
    using DeferredModuleVisitor = std::function<void(std::string_view name, Manager*& manager)>;

    virtual ~INorvModulesFramework() = default;

    virtual LoadedModule acquireLoader() = 0;
    virtual void releaseLoader(const LoadedModule& loader) = 0;
    // The modules folder as UTF-16 text, always ending in '/'.
    virtual std::u16string_view getModulesDirectory() const = 0;
    // "loader" followed by "," and the name of every module, in the order of the module ids.
    virtual std::string_view getLoaderModuleName() const = 0;
    // Unloads everything, then loads the loader and every module that is not loaded on
    // demand; true when all of them loaded.
    virtual bool loadModules() = 0;
    virtual void unloadModules() = 0;
    // Loads every module in turn and shows it to the visitor; a module loaded on demand is
    // unloaded again after its visit.
    virtual void loadDeferredModules(const DeferredModuleVisitor& visitor) = 0;
    // The manager of the module with this id, or null when there is none. A module loaded on
    // demand is loaded first; null when that fails.
    virtual Manager* findModuleManager(int moduleId) = 0;
};
