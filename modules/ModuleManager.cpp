#include "modules/ModuleManager.h"

#include <mutex>
#include <utility>

namespace {

constexpr std::uint32_t kInstanceHandover = 60001;

bool acceptedByModule(std::int32_t result) {
    return result == 0 || result == 7000;
}

}  // namespace

template <typename MutexType, typename RWLockType>
bool ModuleManager<MutexType, RWLockType>::installInstance(ModuleServiceInstance&& instance) {
    auto fresh = std::make_shared<ModuleServiceInstance>(std::move(instance));
    lock_.lockExclusive();
    std::shared_ptr<ModuleServiceInstance> previous = currentInstance();
    if (fresh->information() != nullptr) {
        const auto function = reinterpret_cast<ModuleEntryPoint>(fresh->information());
        const std::int32_t answer = invokeModuleFunction(function, kInstanceHandover,
                                                         previous ? previous->handle() : nullptr);
        if (!acceptedByModule(answer)) {
            fresh.reset();
            lock_.unlock();
            return false;
        }
    }
    {
        std::lock_guard guard(mutex_);
        instance_.swap(fresh);
    }
    lock_.unlock();
    // `fresh` now holds the instance that was current; it closes here unless someone copied it.
    fresh.reset();
    return true;
}

template <typename MutexType, typename RWLockType>
std::shared_ptr<ModuleServiceInstance> ModuleManager<MutexType, RWLockType>::currentInstance() {
    std::lock_guard guard(mutex_);
    return instance_;
}

template <typename MutexType, typename RWLockType>
void ModuleManager<MutexType, RWLockType>::unloadInstance() {
    std::shared_ptr<ModuleServiceInstance> taken;
    lock_.lockExclusive();
    {
        std::lock_guard guard(mutex_);
        taken.swap(instance_);
    }
    lock_.unlock();
}

template class ModuleManager<QznOsApi::Mutex, QznOsApi::RWLock>;

void unloadModuleManager(ModuleManager<QznOsApi::Mutex, QznOsApi::RWLock>& manager) {
    manager.unloadInstance();
}
