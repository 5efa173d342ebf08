#include "legacy/platform/OsLayer.h"

#include <array>
#include <cstddef>
#include <cstdlib>
#include <mutex>

namespace {

constexpr std::size_t kOnceRegistrySize = 10;

struct OnceRegistry {
    std::mutex lock;
    std::array<OsOnceRecord*, kOnceRegistrySize> records{};
    std::size_t count = 0;
    int users = 0;
};

OnceRegistry& onceRegistry() {
    static OnceRegistry registry;
    return registry;
}

}  // namespace

int OsLayerInit() {
    OnceRegistry& registry = onceRegistry();
    std::lock_guard guard(registry.lock);
    ++registry.users;
    return 0;
}

int OsOnceInit(OsOnceRecord* record) {
    if (record->initialised.load(std::memory_order_acquire) != 0) {
        return 0;
    }
    OnceRegistry& registry = onceRegistry();
    std::lock_guard guard(registry.lock);
    if (record->initialised.load(std::memory_order_relaxed) != 0) {
        return 0;
    }
    if (record->start() != 0) {
        return 1;
    }
    record->initialised.store(1, std::memory_order_release);
    if (registry.count == kOnceRegistrySize) {
        std::abort();
    }
    registry.records[registry.count++] = record;
    return 0;
}

void OsLayerShutdown() {
    OnceRegistry& registry = onceRegistry();
    std::lock_guard guard(registry.lock);
    if (registry.users <= 0) {
        std::abort();
    }
    if (--registry.users > 0) {
        return;
    }
    for (std::size_t i = 0; i < registry.count; ++i) {
        OsOnceRecord* record = registry.records[i];
        if (record->initialised.load(std::memory_order_relaxed) == 0) {
            std::abort();
        }
        if (record->stop != nullptr) {
            record->stop();
        }
        record->initialised.store(0, std::memory_order_relaxed);
    }
    registry.count = 0;
}
