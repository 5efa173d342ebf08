#pragma once
// A test module's two ways of calling a host entry: directly with eight argument slots, and
// forwarded, handing on its own variadic list as module code does. Services read only the
// slots they need.

#include <array>
#include <cstdint>
#include <cstring>

#include <gtest/gtest.h>

#include "modules/HostServiceDispatcher.h"

namespace host_entry_test {

using Slots = std::array<std::uint64_t, 8>;

template <typename T>
std::uint64_t slot(T* pointer) {
    return reinterpret_cast<std::uintptr_t>(pointer);
}

inline std::int32_t callDirect(HostServiceEntry host, std::uint32_t service, const Slots& s) {
    return host(service, s[0], s[1], s[2], s[3], s[4], s[5], s[6], s[7]);
}

// Forwards its variadic arguments to the host in one block.
__attribute__((ms_abi)) inline std::int32_t forwardingModule(HostServiceEntry host,
                                                             std::uint32_t service, ...) {
    __builtin_ms_va_list arguments;
    __builtin_ms_va_start(arguments, service);
    const std::int32_t result = host(service | kHostServiceForwarded, arguments);
    __builtin_ms_va_end(arguments);
    return result;
}

inline std::int32_t callForwarded(HostServiceEntry host, std::uint32_t service, const Slots& s) {
    return forwardingModule(host, service, s[0], s[1], s[2], s[3], s[4], s[5], s[6], s[7]);
}

// The loader's side of a forwarded call: what the current module's entry point received.
struct LoaderCall {
    std::uint32_t code = 0;
    const void* block = nullptr;
    std::array<std::uint64_t, 3> firstSlots{};  // read during the call: a block lives no longer
    int calls = 0;
};
inline LoaderCall loaderCall;
inline int loaderReleases = 0;
inline constexpr std::int32_t kLoaderAnswer = 4242;

__attribute__((ms_abi)) inline std::int32_t fakeLoaderEntry(std::uint32_t code, ...) {
    __builtin_ms_va_list arguments;
    __builtin_ms_va_start(arguments, code);
    loaderCall.code = code;
    loaderCall.block = __builtin_va_arg(arguments, const void*);
    std::memcpy(loaderCall.firstSlots.data(), loaderCall.block, sizeof loaderCall.firstSlots);
    ++loaderCall.calls;
    __builtin_ms_va_end(arguments);
    return kLoaderAnswer;
}

inline int loaderContext = 0;
inline const CurrentModuleHooks kFakeLoaderHooks{
    [] {
        return LoadedModule{&loaderContext, &fakeLoaderEntry};
    },
    [](const LoadedModule&) { ++loaderReleases; },
    nullptr,
    nullptr,
};

// Makes the fake loader the current module for a test's length.
class FakeLoaderScope {
public:
    FakeLoaderScope() {
        loaderCall = {};
        loaderReleases = 0;
        setCurrentModuleHooks(&kFakeLoaderHooks);
    }
    ~FakeLoaderScope() { setCurrentModuleHooks(nullptr); }
    FakeLoaderScope(const FakeLoaderScope&) = delete;
    FakeLoaderScope& operator=(const FakeLoaderScope&) = delete;
};

}  // namespace host_entry_test
