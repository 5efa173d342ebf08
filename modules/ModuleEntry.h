#pragma once
// The boundary to loaded module code: the calling convention of its entry points, the
// current-module slot through which the host reaches the loaded module container, and the one
// way to call a module's entry point.
//
// Module code and every host entry handed to it use the Microsoft x64 calling convention on
// every platform; they are variadic, and every argument takes one 8-byte slot (a 32-bit
// argument is the low half of its slot). Header only, so that the base library below the
// modules framework can open service instances without linking the framework.
//
// The slot is a pair of hooks that the modules framework installs when a framework enters its
// current-module slot; they reach that framework's loader, and no module is current while it
// has none (or before any framework was made). Acquiring the current module pins it (the framework
// holds its loader lock shared) until the pair is released; every non-empty pair must be released
// exactly once. Any thread may acquire and release.

#include <atomic>
#include <cstdint>
#include <type_traits>

// A loaded module's entry point: the function code first, then its arguments.
using ModuleEntryPoint = std::int32_t(__attribute__((ms_abi)) *)(std::uint32_t code, ...);
// The host-services entry handed to module code: the service number first.
using HostServiceEntry = std::int32_t(__attribute__((ms_abi)) *)(std::uint32_t service, ...);

// A loaded container: the loader's context for it and its entry point (either may be null).
struct LoadedModule {
    void* context = nullptr;
    ModuleEntryPoint entry = nullptr;
};

// What the modules framework installs: the loaded module pinned, and its release; and, for a
// pinned module, its container's version text (null when none) and build (0 when none). Any
// hook may be null.
struct CurrentModuleHooks {
    LoadedModule (*acquire)();
    void (*release)(const LoadedModule& module);
    const char16_t* (*containerVersion)(const LoadedModule& module);
    std::uint32_t (*containerBuild)(const LoadedModule& module);
};

// Function codes of module entry points.
namespace module_function {
inline constexpr std::uint32_t kCreateInstance = 3018;
inline constexpr std::uint32_t kCloseInstance = 3020;
inline constexpr std::uint32_t kQueryInstanceInformation = 3021;
inline constexpr std::uint32_t kConfigureInstance = 3022;
}  // namespace module_function

// The answer of invokeModuleFunction for a missing entry point.
inline constexpr std::int32_t kModuleEntryMissing = 7015;

namespace module_entry_detail {
inline std::atomic<const CurrentModuleHooks*> currentModuleHooks{nullptr};

// One argument as its 8-byte slot: integers and enumerations widened (the callee reads the
// low half of a 32-bit one), pointers as they are.
template <typename T>
auto moduleSlot(T value) {
    if constexpr (std::is_null_pointer_v<T>) {
        return static_cast<void*>(nullptr);
    } else if constexpr (std::is_pointer_v<T>) {
        return value;
    } else if constexpr (std::is_enum_v<T>) {
        return static_cast<std::uint64_t>(static_cast<std::underlying_type_t<T>>(value));
    } else {
        static_assert(std::is_integral_v<T>, "module arguments are integers and pointers");
        if constexpr (std::is_signed_v<T>) {
            return static_cast<std::int64_t>(value);
        } else {
            return static_cast<std::uint64_t>(value);
        }
    }
}
}  // namespace module_entry_detail

// Installs the framework's hooks (null: no module is current). The hooks object must outlive
// every pair acquired through it.
inline void setCurrentModuleHooks(const CurrentModuleHooks* hooks) {
    module_entry_detail::currentModuleHooks.store(hooks, std::memory_order_release);
}

// The current module, pinned; an empty pair when none is loaded.
inline LoadedModule acquireCurrentModule() {
    const CurrentModuleHooks* hooks =
        module_entry_detail::currentModuleHooks.load(std::memory_order_acquire);
    return hooks != nullptr && hooks->acquire != nullptr ? hooks->acquire() : LoadedModule{};
}

// Gives back a pair from acquireCurrentModule; an empty one is ignored.
inline void releaseCurrentModule(const LoadedModule& module) {
    if (module.context == nullptr && module.entry == nullptr) {
        return;
    }
    const CurrentModuleHooks* hooks =
        module_entry_detail::currentModuleHooks.load(std::memory_order_acquire);
    if (hooks != nullptr && hooks->release != nullptr) {
        hooks->release(module);
    }
}

// The container version text of a module from acquireCurrentModule, or null.
inline const char16_t* currentModuleContainerVersion(const LoadedModule& module) {
    const CurrentModuleHooks* hooks =
        module_entry_detail::currentModuleHooks.load(std::memory_order_acquire);
    return hooks != nullptr && hooks->containerVersion != nullptr ? hooks->containerVersion(module)
                                                                  : nullptr;
}

// The container build of a module from acquireCurrentModule, or 0.
inline std::uint32_t currentModuleContainerBuild(const LoadedModule& module) {
    const CurrentModuleHooks* hooks =
        module_entry_detail::currentModuleHooks.load(std::memory_order_acquire);
    return hooks != nullptr && hooks->containerBuild != nullptr ? hooks->containerBuild(module) : 0;
}

// Calls the entry point with the function code and the arguments, one slot each: its answer,
// or kModuleEntryMissing without calling anything when the entry point is null.
template <typename... Args>
std::int32_t invokeModuleFunction(ModuleEntryPoint entry, std::uint32_t code, Args... args) {
    if (entry == nullptr) {
        return kModuleEntryMissing;
    }
    return entry(code, module_entry_detail::moduleSlot(args)...);
}
