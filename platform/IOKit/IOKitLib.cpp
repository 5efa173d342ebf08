/*
 * Keeps a registry of one entry in memory and hands out numbered handles to it. A lookup issues a
 * new handle, the property call turns the current variables into a dictionary for a live handle,
 * and the release call retires the handle. One mutex guards the variables, the failure switch, the
 * live handles and the counter, and the test controls work on the same state under it.
 */
#include "platform/IOKit/IOKitLib.h"

#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "platform/CoreFoundation/CFObjects.h"
#include "platform/IOKit/IOKit_control.h"

namespace {

using platform_control::NvramValue;

constexpr std::string_view kOptionsPath = "IODeviceTree:/options";
// Mach kernel return for a port name that names nothing.
constexpr kern_return_t kInvalidName = 15;

std::mutex registryMutex;
// std::in_place makes the map present but empty, so the entry exists without variables; nullopt
// would mean no entry at all.
std::optional<std::map<std::string, NvramValue>> nvram{std::in_place};
bool propertiesFail = false;
std::set<io_object_t> liveEntries;
io_object_t nextEntry = 1;

}  // namespace

extern "C" {

const mach_port_t kIOMainPortDefault = 0;

io_registry_entry_t IORegistryEntryFromPath(mach_port_t mainPort, const char* path) {
    std::lock_guard lock(registryMutex);
    if (mainPort != kIOMainPortDefault || path == nullptr || path != kOptionsPath || !nvram) {
        return 0;
    }
    // Two lookups give two handles, such as 1 and 2, and each needs its own release. Counting
    // starts at 1 because 0 is the answer for no entry.
    const io_object_t entry = nextEntry++;
    liveEntries.insert(entry);
    return entry;
}

kern_return_t IORegistryEntryCreateCFProperties(io_registry_entry_t entry,
                                                CFMutableDictionaryRef* properties, CFAllocatorRef,
                                                IOOptionBits) {
    using namespace platform_detail::cf;
    if (properties == nullptr) {
        return KERN_INVALID_ARGUMENT;
    }
    std::lock_guard lock(registryMutex);
    if (liveEntries.count(entry) == 0) {
        return kInvalidName;
    }
    // The variables can be taken away after a handle was issued, so a live handle does not prove
    // that they are still there.
    if (propertiesFail || !nvram) {
        return KERN_INVALID_ARGUMENT;
    }
    auto* dictionary = new DictionaryObject;
    for (const auto& [name, value] : *nvram) {
        CFTypeRef object;
        if (const auto* text = std::get_if<std::string>(&value)) {
            object = makeStringFromUtf8(*text);
        } else {
            const auto& bytes = std::get<std::vector<std::uint8_t>>(value);
            object = CFDataCreate(nullptr, bytes.data(), static_cast<CFIndex>(bytes.size()));
        }
        CFTypeRef key = makeStringFromUtf8(name);
        if (key == nullptr || object == nullptr) {
            // Only text that is not UTF-8 gets here; such a variable is left out.
            CFRelease(key);
            CFRelease(object);
            continue;
        }
        addEntry(*dictionary, key, object);
    }
    *properties = static_cast<CFMutableDictionaryRef>(
        const_cast<void*>(static_cast<const void*>(static_cast<const Object*>(dictionary))));
    return KERN_SUCCESS;
}

kern_return_t IOObjectRelease(io_object_t object) {
    std::lock_guard lock(registryMutex);
    // erase returns how many elements went, so releasing the same handle a second time gives
    // kInvalidName.
    return liveEntries.erase(object) == 1 ? KERN_SUCCESS : kInvalidName;
}

}  // extern "C"

// Test builds only: the release agent cannot be steered.
#ifdef NORVS_TEST_CONTROL
namespace platform_control {

void setNvramVariables(std::optional<std::map<std::string, NvramValue>> variables) {
    std::lock_guard lock(registryMutex);
    nvram = std::move(variables);
}

void setRegistryPropertiesFail(bool fail) {
    std::lock_guard lock(registryMutex);
    propertiesFail = fail;
}

std::size_t liveRegistryEntries() {
    std::lock_guard lock(registryMutex);
    return liveEntries.size();
}

}  // namespace platform_control
#endif
