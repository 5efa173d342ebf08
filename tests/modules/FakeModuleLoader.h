#pragma once
// An in-process loader container and its modules, made of ms_abi functions, for the modules
// framework's tests: the loader's entry point answers the codes the framework and module
// service instances send (3039, 3018, 3020, 3021, 3022, forwarded host calls) and every
// module's instance function answers 60001 and 60006. What each answers is set per test in
// FakeLoaderState; every call is written to its call list, and open instances and containers
// are counted so that a test can see nothing was left open.

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "modules/NorvModulesFramework.h"

namespace fake_module_loader {

// One service of the loader: service id 1 is the loader's own, the others are modules.
struct FakeService {
    std::int32_t createAnswer = 0;    // 3018
    std::uint32_t build = 7;          // the out build of 3022
    std::int32_t handoverAnswer = 0;  // 60001
    std::int32_t aliveAnswer = 0;     // 60006
};

struct FakeLoaderState {
    // Container behaviour.
    bool openFails = false;                 // open answers an empty pair
    bool entryMissing = false;              // open answers a context without an entry point
    std::int32_t loaderHandoverAnswer = 0;  // 3039
    std::uint32_t containerBuild = 100;
    std::map<std::int32_t, FakeService> services;

    // What happened.
    std::vector<std::string> calls;
    std::map<std::uintptr_t, std::int32_t> openInstances;  // handle -> service id
    std::vector<void*> instanceContexts;                   // the context of every 3018
    std::u16string folder;                                 // what open was given
    HostServiceEntry hostEntry = nullptr;
    int containersOpened = 0;     // opens asked for
    int containersHandedOut = 0;  // opens that answered a context
    int containersClosed = 0;
    std::uintptr_t nextHandle = 1;
    std::recursive_mutex mutex;

    std::vector<std::string> callsStartingWith(const std::string& prefix) {
        std::lock_guard lock(mutex);
        std::vector<std::string> found;
        for (const auto& call : calls) {
            if (call.rfind(prefix, 0) == 0) {
                found.push_back(call);
            }
        }
        return found;
    }
};

inline FakeLoaderState* loaderState = nullptr;
inline int containerContexts[64];
inline constexpr std::int32_t kForwardedAnswer = 4242;
inline constexpr char16_t kLoaderVersionText[] = u"1.2.3";
inline constexpr char16_t kModuleVersionText[] = u"2.0";

template <std::int32_t ServiceId>
__attribute__((ms_abi)) std::int32_t fakeInstanceFunction(std::uint32_t code, ...) {
    __builtin_ms_va_list arguments;
    __builtin_ms_va_start(arguments, code);
    void* previous = __builtin_va_arg(arguments, void*);
    __builtin_ms_va_end(arguments);
    std::lock_guard lock(loaderState->mutex);
    const FakeService& service = loaderState->services[ServiceId];
    if (code == 60001) {
        loaderState->calls.push_back(
            fmt::format("60001 {} {}", ServiceId, previous != nullptr ? "previous" : "first"));
        return service.handoverAnswer;
    }
    loaderState->calls.push_back(fmt::format("{} {}", code, ServiceId));
    return code == 60006 ? service.aliveAnswer : 7000;
}

inline ModuleEntryPoint instanceFunctionOf(std::int32_t serviceId) {
    switch (serviceId) {
        case 18:
            return &fakeInstanceFunction<18>;
        case 40:
            return &fakeInstanceFunction<40>;
        case 59:
            return &fakeInstanceFunction<59>;
        default:
            return nullptr;  // the loader's own service has none
    }
}

// How many argument slots each code carries (reading more would read the caller's frame).
inline int loaderArgumentCount(std::uint32_t code) {
    switch (code) {
        case 3018:
            return 6;
        case 3021:
            return 2;
        case 3022:
            return 7;
        default:
            return 1;  // 3039, 3020, and a forwarded call's block
    }
}

__attribute__((ms_abi)) inline std::int32_t fakeLoaderEntry(std::uint32_t code, ...) {
    std::uint64_t slots[7] = {};
    __builtin_ms_va_list arguments;
    __builtin_ms_va_start(arguments, code);
    for (int index = 0; index < loaderArgumentCount(code); ++index) {
        slots[index] = __builtin_va_arg(arguments, std::uint64_t);
    }
    __builtin_ms_va_end(arguments);
    auto pointer = [&](int index) { return reinterpret_cast<void*>(slots[index]); };

    FakeLoaderState& state = *loaderState;
    std::lock_guard lock(state.mutex);
    switch (code) {
        case 3039:
            state.calls.push_back(fmt::format("3039 {}", slots[0] != 0 ? "previous" : "first"));
            return state.loaderHandoverAnswer;
        case 3018: {
            const auto serviceId = static_cast<std::int32_t>(slots[0]);
            const auto flags = static_cast<std::uint32_t>(slots[2]);
            state.calls.push_back(fmt::format("3018 {} {:#x}", serviceId, flags));
            state.instanceContexts.push_back(pointer(4));
            const std::int32_t answer = state.services[serviceId].createAnswer;
            if (answer == 0) {
                const std::uintptr_t handle = state.nextHandle++;
                state.openInstances[handle] = serviceId;
                *static_cast<void**>(pointer(5)) = reinterpret_cast<void*>(handle);
            }
            return answer;
        }
        case 3020: {
            const auto handle = static_cast<std::uintptr_t>(slots[0]);
            state.calls.push_back(fmt::format("3020 {}", state.openInstances[handle]));
            state.openInstances.erase(handle);
            return 0;
        }
        case 3021:
            *static_cast<ModuleEntryPoint*>(pointer(1)) =
                instanceFunctionOf(state.openInstances[slots[0]]);
            return 0;
        case 3022: {
            const std::int32_t serviceId = state.openInstances[slots[0]];
            if (auto* text = static_cast<const char16_t**>(pointer(1))) {
                *text = kModuleVersionText;
            }
            if (auto* number = static_cast<std::uint32_t*>(pointer(2))) {
                *number = 1946;
            }
            if (auto* build = static_cast<std::uint32_t*>(pointer(3))) {
                *build = serviceId == 1 ? state.containerBuild : state.services[serviceId].build;
            }
            return 0;
        }
        default:
            state.calls.push_back(fmt::format("call {}", code & 0x7FFFFFFFu));
            return kForwardedAnswer;
    }
}

// The container side: opens hand out a new context each time.
inline ContainerOpener fakeContainerOpener() {
    return ContainerOpener{
        [](HostServiceEntry hostEntry, const char16_t* folder) {
            FakeLoaderState& state = *loaderState;
            std::lock_guard lock(state.mutex);
            state.folder = folder;
            state.hostEntry = hostEntry;
            const int index = ++state.containersOpened;
            state.calls.push_back(fmt::format("open {}", index));
            if (state.openFails) {
                return LoadedModule{};
            }
            ++state.containersHandedOut;
            return LoadedModule{&containerContexts[index],
                                state.entryMissing ? nullptr : &fakeLoaderEntry};
        },
        [](const LoadedModule& loader) {
            if (loader.context == nullptr) {
                return;
            }
            std::lock_guard lock(loaderState->mutex);
            ++loaderState->containersClosed;
            loaderState->calls.push_back(
                fmt::format("close {}", static_cast<int*>(loader.context) - containerContexts));
        },
        [](const LoadedModule& loader) -> const char16_t* {
            return loader.context != nullptr ? kLoaderVersionText : nullptr;
        },
        [](const LoadedModule& loader) -> std::uint32_t {
            return loader.context != nullptr ? loaderState->containerBuild : 0;
        },
    };
}

}  // namespace fake_module_loader
