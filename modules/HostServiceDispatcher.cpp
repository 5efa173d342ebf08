#include "modules/HostServiceDispatcher.h"

#include <cstddef>
#include <cstring>
#include <type_traits>
#include <utility>

#include "legacy/HostFileServices.h"
#include "legacy/HostResultCodes.h"
#include "legacy/HostSystemServices.h"
#include "legacy/HostTextServices.h"
#include "legacy/platform/OsLibrary.h"
#include "modules/HostFileTrust.h"
#include "modules/HostSignatureServices.h"

namespace {

constexpr std::size_t kHostSlotBytes = 8;
constexpr std::uint32_t kFirstLoaderService = 3000;
constexpr std::uint32_t kLastLoaderService = 3999;

// Argument `index` of the block as the service's parameter type: a pointer or a 64-bit value
// fills its slot, a 32-bit value is its low half.
template <typename T>
T hostArgument(const unsigned char* block, std::size_t index) {
    std::uint64_t slot = 0;
    std::memcpy(&slot, block + index * kHostSlotBytes, sizeof slot);
    if constexpr (std::is_pointer_v<T>) {
        return reinterpret_cast<T>(static_cast<std::uintptr_t>(slot));
    } else {
        static_assert(std::is_integral_v<T> && (sizeof(T) == 4 || sizeof(T) == 8),
                      "host service arguments are pointers and 32- or 64-bit integers");
        return static_cast<T>(slot);
    }
}

template <typename Result, typename... Parameters, std::size_t... Index>
std::int32_t callHostService(Result (*service)(Parameters...), const unsigned char* block,
                             std::index_sequence<Index...>) {
    if constexpr (std::is_void_v<Result>) {
        service(hostArgument<Parameters>(block, Index)...);
        return static_cast<std::int32_t>(host_result::kOk);
    } else {
        return static_cast<std::int32_t>(service(hostArgument<Parameters>(block, Index)...));
    }
}

template <typename Result, typename... Parameters>
std::int32_t callHostService(Result (*service)(Parameters...), const unsigned char* block) {
    return callHostService(service, block, std::index_sequence_for<Parameters...>{});
}

// Which entries offer a number: bit 0 the full one, bit 1 the restricted one.
constexpr unsigned kOfferedByFull = 1;
constexpr unsigned kOfferedByUpdater = 2;
constexpr unsigned kHostScopeFULL = kOfferedByFull;
constexpr unsigned kHostScopeUPDATER = kOfferedByUpdater;
constexpr unsigned kHostScopeBOTH = kOfferedByFull | kOfferedByUpdater;

unsigned hostServiceScope(std::uint32_t service) {
    switch (service) {
#define HOST_SERVICE(scope, number, function) \
    case number:                              \
        return kHostScope##scope;
#include "modules/HostServices.def"
#undef HOST_SERVICE
        default:
            return 0;
    }
}

// The loader's own numbers go to the current module, forwarded with the caller's block.
std::int32_t forwardToLoader(std::uint32_t service, const unsigned char* block) {
    const LoadedModule loader = acquireCurrentModule();
    std::int32_t result = static_cast<std::int32_t>(host_result::kNotSupported);
    if (loader.entry != nullptr) {
        result = loader.entry(service | kHostServiceForwarded, static_cast<const void*>(block));
    }
    releaseCurrentModule(loader);
    return result;
}

// The service of a number at the entry that offers `Entry`'s scope, or what the number gets
// when the entry does not offer it.
template <unsigned Entry>
std::int32_t dispatchHostService(std::uint32_t service, const unsigned char* block) {
    switch (service) {
#define HOST_SERVICE(scope, number, function)             \
    case number:                                          \
        if constexpr ((kHostScope##scope & Entry) != 0) { \
            return callHostService(&function, block);     \
        }                                                 \
        break;
#include "modules/HostServices.def"
#undef HOST_SERVICE
        default:
            break;
    }
    if (Entry == kOfferedByFull && service >= kFirstLoaderService &&
        service <= kLastLoaderService) {
        return forwardToLoader(service, block);
    }
    return static_cast<std::int32_t>(host_result::kNotSupported);
}

// The block of a call: the variadic slots, or in the forwarded form the block the second
// argument points to. Null for a forwarded call without one.
const unsigned char* hostArgumentBlock(std::uint32_t& service,
                                       const __builtin_ms_va_list& arguments) {
    const auto* slots = reinterpret_cast<const unsigned char*>(arguments);
    if ((service & kHostServiceForwarded) == 0) {
        return slots;
    }
    service &= ~kHostServiceForwarded;
    return hostArgument<const unsigned char*>(slots, 0);
}

template <unsigned Entry>
std::int32_t dispatchHostCall(std::uint32_t service, const __builtin_ms_va_list& arguments) {
    const unsigned char* block = hostArgumentBlock(service, arguments);
    if (block == nullptr) {
        const bool offered = (hostServiceScope(service) & Entry) != 0 ||
                             (Entry == kOfferedByFull && service >= kFirstLoaderService &&
                              service <= kLastLoaderService);
        return static_cast<std::int32_t>(offered ? host_result::kInvalidArgument
                                                 : host_result::kNotSupported);
    }
    return dispatchHostService<Entry>(service, block);
}

}  // namespace

__attribute__((ms_abi)) std::int32_t HostServiceDispatcher(std::uint32_t service, ...) {
    __builtin_ms_va_list arguments;
    __builtin_ms_va_start(arguments, service);
    const std::int32_t result = dispatchHostCall<kOfferedByFull>(service, arguments);
    __builtin_ms_va_end(arguments);
    return result;
}

__attribute__((ms_abi)) std::int32_t UpdaterHostServiceDispatcher(std::uint32_t service, ...) {
    __builtin_ms_va_list arguments;
    __builtin_ms_va_start(arguments, service);
    const std::int32_t result = dispatchHostCall<kOfferedByUpdater>(service, arguments);
    __builtin_ms_va_end(arguments);
    return result;
}
