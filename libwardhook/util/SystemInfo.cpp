/*
 * Queries the effective user, the kernel release and the NVRAM options. get_kernel_path chains the
 * parts: obtain_nvram_parameter reads the boot arguments, extract_kcsuffix parses them, and the
 * suffix is appended to a fixed path. An absent result is passed up the chain, except that a
 * missing suffix just leaves the plain path. Nothing checks that the resulting kernel file exists.
 */
#include "libwardhook/util/SystemInfo.h"

#include <unistd.h>

#include <cstdio>
#include <vector>

#include "platform/CFPP/CFPP.h"
#include "platform/sysctl/sysctl.h"

namespace macOS_hips {

bool is_root() {
    return geteuid() == 0;
}

std::optional<std::pair<std::int32_t, std::int32_t>> query_macos_version() {
    const int name[] = {platform::CTL_KERN, platform::KERN_OSRELEASE};
    std::size_t length = 0;
    // The first call, with a null buffer, only asks for the size; the second takes the same
    // variable as its capacity.
    if (platform::sysctl(name, 2, nullptr, &length, nullptr, 0) != 0) {
        return std::nullopt;
    }
    // The spare byte, set to zero again after the read, keeps the text terminated for sscanf even
    // when the value fills the whole reported length.
    std::vector<char> release(length + 1, '\0');
    if (platform::sysctl(name, 2, release.data(), &length, nullptr, 0) != 0) {
        return std::nullopt;
    }
    release.back() = '\0';
    int major = 0;
    int minor = 0;
    // The zeros set above stand for whatever does not parse: a release text of "23" gives 23 and
    // 0.
    std::sscanf(release.data(), "%d.%d", &major, &minor);
    return std::pair{major, minor};
}

std::optional<std::string> extract_kcsuffix(const std::string& boot_arguments) {
    constexpr std::string_view key = "kcsuffix";
    // Ten is the eight letters of the key, '=' and at least one more character. Testing the size
    // first also keeps the index of '=' in range.
    if (boot_arguments.size() < 10 || boot_arguments.compare(0, key.size(), key) != 0 ||
        boot_arguments[key.size()] != '=') {
        return std::nullopt;
    }
    // For "kcsuffix=dev -v" the space is at 12 and start is 9, so three characters, "dev", are
    // taken.
    const std::size_t end = boot_arguments.find_first_of(" \t\n", key.size());
    const std::size_t start = key.size() + 1;
    return boot_arguments.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

IORegEntry::~IORegEntry() {
    if (entry_ != 0) {
        IOObjectRelease(entry_);
    }
}

std::optional<std::string> obtain_nvram_parameter(const std::string& name) {
    const IORegEntry options(IORegistryEntryFromPath(kIOMainPortDefault, "IODeviceTree:/options"));
    if (!options) {
        return std::nullopt;
    }
    CFMutableDictionaryRef properties = nullptr;
    if (IORegistryEntryCreateCFProperties(options.get(), &properties, kCFAllocatorDefault, 0) !=
            KERN_SUCCESS ||
        properties == nullptr) {
        return std::nullopt;
    }
    // The create call passes ownership of the dictionary to the caller, so it is wrapped before
    // anything is looked up in it.
    const CF::AutoPointer owned(properties);
    return CF::String(CF::Dictionary(owned)[name]).GetValue();
}

std::optional<std::string> get_kernel_path() {
    const auto boot_arguments = obtain_nvram_parameter("boot-args");
    if (!boot_arguments) {
        return std::nullopt;
    }
    std::string path = "/System/Library/Kernels/kernel";
    // Boot arguments of "kcsuffix=development" give "/System/Library/Kernels/kernel.development".
    if (const auto suffix = extract_kcsuffix(*boot_arguments)) {
        path += "." + *suffix;
    }
    return path;
}

}  // namespace macOS_hips
