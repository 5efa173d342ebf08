#pragma once
// One module id and the module service instance currently installed for it.
//
// The manager owns its instance through a shared pointer, so that a user who copied it keeps
// it open while a newer instance is installed. The mutex guards only reading and swapping that
// pointer and is never held across a call into module code. The read-write lock is held
// exclusive while an instance is installed or removed, and shared while the module is used
// (its exports, its version, a visit of loadDeferredModules); lock order: the loader's lock
// (through an instance being installed), then this read-write lock, then the mutex.
//
// Every installed instance holds the loader's shared lock for as long as it lives.

#include <cstdint>
#include <memory>

#include "legacy/ModuleServiceInstance.h"
#include "legacy/platform/QznOsApi.h"
#include "modules/ModuleEntry.h"

template <typename MutexType, typename RWLockType>
class ModuleManager {
public:
    ModuleManager(std::int32_t moduleId, HostServiceEntry hostEntry, std::uint32_t openFlags)
        : moduleId_(moduleId), hostEntry_(hostEntry), openFlags_(openFlags) {}
    virtual ~ModuleManager() = default;
    ModuleManager(const ModuleManager&) = delete;
    ModuleManager& operator=(const ModuleManager&) = delete;

    // Installs the open instance in place of the current one. The new instance's function is
    // told the current instance's handle (60001); any answer but 0 or 7000 refuses it, and the
    // refused instance is closed. False when refused.
    virtual bool installInstance(ModuleServiceInstance&& instance);

    std::int32_t moduleId() const { return moduleId_; }
    HostServiceEntry hostEntry() const { return hostEntry_; }
    std::uint32_t openFlags() const { return openFlags_; }
    RWLockType& lock() { return lock_; }

    // A copy of the current instance (empty while the module is not loaded).
    std::shared_ptr<ModuleServiceInstance> currentInstance();
    // Takes the current instance out under the exclusive lock and drops it.
    void unloadInstance();

private:
    std::int32_t moduleId_;
    HostServiceEntry hostEntry_;
    std::uint32_t openFlags_;
    MutexType mutex_;
    RWLockType lock_;
    std::shared_ptr<ModuleServiceInstance> instance_;
};

extern template class ModuleManager<QznOsApi::Mutex, QznOsApi::RWLock>;

// Takes the manager's instance out and drops it; nothing when the module is not loaded.
void unloadModuleManager(ModuleManager<QznOsApi::Mutex, QznOsApi::RWLock>& manager);
