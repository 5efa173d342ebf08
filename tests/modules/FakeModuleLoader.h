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

#include "modules/ModuleContainers.h"
#include "modules/NorvModulesFramework.h"

namespace fake_module_loader {

// One service of the loader: service id 1 is the loader's own, the others are modules.
struct FakeService {
    std::int32_t createAnswer = 0;       // 3018
    std::uint32_t build = 7;             // the out build of 3022
    std::uint32_t versionNumber = 1946;  // the out number of 3022
    std::int32_t versionAnswer = 0;      // 3022 when a version text is asked for
    std::int32_t handoverAnswer = 0;     // 60001
    std::int32_t aliveAnswer = 0;        // 60006
    std::int32_t initializeAnswer = 0;   // 21500 (the configuration engine's start)
    // The translator (18017, 18014).
    std::int32_t translateAnswer = 0;
    std::u16string translation;
    std::uint32_t queriedValue = 0;
    // Resources by id (3032; kind 1 only): the stored bytes, which 3033 gives back.
    std::map<std::uint32_t, std::string> resources;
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
    std::u16string loaderVersion = u"1.2.3";               // the container's version text
    bool loaderVersionMissing = false;
    std::vector<const void*> releasedResources;  // what 3033 got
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
inline constexpr char16_t kModuleVersionText[] = u"2.0";

// How many argument slots an instance function's code carries.
inline int instanceArgumentCount(std::uint32_t code) {
    switch (code) {
        case 18017:
            return 4;
        case 18014:
            return 3;
        case 60006:
            return 0;
        default:
            return 1;
    }
}

template <std::int32_t ServiceId>
__attribute__((ms_abi)) std::int32_t fakeInstanceFunction(std::uint32_t code, ...) {
    std::uint64_t slots[4] = {};
    __builtin_ms_va_list arguments;
    __builtin_ms_va_start(arguments, code);
    for (int index = 0; index < instanceArgumentCount(code); ++index) {
        slots[index] = __builtin_va_arg(arguments, std::uint64_t);
    }
    __builtin_ms_va_end(arguments);
    std::lock_guard lock(loaderState->mutex);
    FakeService& service = loaderState->services[ServiceId];
    switch (code) {
        case 60001:
            loaderState->calls.push_back(
                fmt::format("60001 {} {}", ServiceId, slots[0] != 0 ? "previous" : "first"));
            return service.handoverAnswer;
        case 21500:
            loaderState->calls.push_back(fmt::format("21500 {}", ServiceId));
            return service.initializeAnswer;
        case 18017: {  // resource id, LCID, 1, the module string to fill
            loaderState->calls.push_back(fmt::format(
                "18017 {} {} {} {}", ServiceId, static_cast<std::int64_t>(slots[0]),
                static_cast<std::uint32_t>(slots[1]), static_cast<std::uint32_t>(slots[2])));
            auto* text = reinterpret_cast<nstd::u16string*>(slots[3]);
            if (!text->append(std::u16string_view(service.translation))) {
                return 3002;
            }
            return service.translateAnswer;
        }
        case 18014:
            loaderState->calls.push_back(fmt::format(
                "18014 {} {} {}", ServiceId, static_cast<std::uint32_t>(slots[0]), slots[1]));
            *reinterpret_cast<std::uint32_t*>(slots[2]) = service.queriedValue;
            return 3000;
        default:
            loaderState->calls.push_back(fmt::format("{} {}", code, ServiceId));
            return code == 60006 ? service.aliveAnswer : 7000;
    }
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
        case 3032:
            return 5;
        case 3033:
            return 2;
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
            const FakeService& service = state.services[serviceId];
            if (auto* text = static_cast<const char16_t**>(pointer(1))) {
                if (service.versionAnswer != 0) {
                    return service.versionAnswer;
                }
                *text = kModuleVersionText;
            }
            if (auto* number = static_cast<std::uint32_t*>(pointer(2))) {
                *number = service.versionNumber;
            }
            if (auto* build = static_cast<std::uint32_t*>(pointer(3))) {
                *build = serviceId == 1 ? state.containerBuild : service.build;
            }
            return 0;
        }
        case 3032: {  // handle, resource id, kind, out data, out size
            const std::int32_t serviceId = state.openInstances[slots[0]];
            const auto id = static_cast<std::uint32_t>(slots[1]);
            const auto kind = static_cast<std::uint32_t>(slots[2]);
            state.calls.push_back(fmt::format("3032 {} {} {}", serviceId, id, kind));
            auto& resources = state.services[serviceId].resources;
            const auto found = resources.find(id);
            if (kind != 1 || found == resources.end()) {
                return 5000;
            }
            *static_cast<const void**>(pointer(3)) = found->second.data();
            *static_cast<std::uint32_t*>(pointer(4)) =
                static_cast<std::uint32_t>(found->second.size());
            return 0;
        }
        case 3033:
            state.calls.push_back(fmt::format("3033 {}", state.openInstances[slots[0]]));
            state.releasedResources.push_back(pointer(1));
            return 0;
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
            if (loader.context == nullptr || loaderState->loaderVersionMissing) {
                return nullptr;
            }
            return loaderState->loaderVersion.c_str();
        },
        [](const LoadedModule& loader) -> std::uint32_t {
            return loader.context != nullptr ? loaderState->containerBuild : 0;
        },
    };
}

}  // namespace fake_module_loader
