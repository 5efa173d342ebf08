#include "ETWMonitorCommon/Utility/MachineData.h"

#include <algorithm>
#include <array>
#include <limits>
#include <utility>

#include "ETWMonitorCommon/Utility/CoreFoundationText.h"
#include "ETWMonitorCommon/Utility/FileUtils.h"
#include "libwardhook/tutils/TextCase.h"
#include "platform/CoreFoundation/CoreFoundation.h"
#include "platform/Foundation/Foundation.h"

namespace machine_data {

namespace {

// A piece with an optional sign and decimal digits whose value fits in 32 bits; a leading
// '-' negates the value modulo 2^32.
std::optional<std::uint32_t> readPart(std::string_view piece) {
    bool negative = false;
    if (!piece.empty() && (piece.front() == '+' || piece.front() == '-')) {
        negative = piece.front() == '-';
        piece.remove_prefix(1);
    }
    if (piece.empty()) {
        return std::nullopt;
    }
    std::uint64_t value = 0;
    for (const char c : piece) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
        if (value > std::numeric_limits<std::uint32_t>::max()) {
            return std::nullopt;
        }
    }
    const auto part = static_cast<std::uint32_t>(value);
    return negative ? static_cast<std::uint32_t>(0u - part) : part;
}

// The server edition's list wins over the plain one: it names the server product.
constexpr std::array<const char*, 2> kOsVersionLists{
    "/System/Library/CoreServices/ServerVersion.plist",
    "/System/Library/CoreServices/SystemVersion.plist",
};

// The property list of a macOS system path as a dictionary; empty when the file is missing,
// is no property list, or holds something else.
utils::CFRef<CFDictionaryRef> readPlistDictionary(const char* macPath) {
    const std::string bytes = utils::readFile(platform::foundation::systemPath(macPath), true);
    if (bytes.empty()) {
        return {};
    }
    const utils::CFRef<CFDataRef> data = utils::makeCFData(bytes.data(), bytes.size());
    utils::CFRef<CFTypeRef> list(CFPropertyListCreateWithData(
        kCFAllocatorDefault, data.get(), kCFPropertyListImmutable, nullptr, nullptr));
    if (!list || CFGetTypeID(list.get()) != CFDictionaryGetTypeID()) {
        return {};
    }
    CFRetain(list.get());
    return utils::CFRef<CFDictionaryRef>(static_cast<CFDictionaryRef>(list.get()));
}

// The first of the version lists that can be read.
utils::CFRef<CFDictionaryRef> readOsVersionList() {
    for (const char* path : kOsVersionLists) {
        if (auto dictionary = readPlistDictionary(path)) {
            return dictionary;
        }
    }
    return {};
}

// The text under a key path (keys joined by '.', each but the last naming a dictionary);
// empty when a step is missing or the value is no string.
std::string plistString(CFDictionaryRef dictionary, std::string_view keyPath) {
    CFTypeRef value = dictionary;
    while (value != nullptr) {
        if (CFGetTypeID(value) != CFDictionaryGetTypeID()) {
            return {};
        }
        const std::size_t dot = keyPath.find('.');
        const std::string_view key = keyPath.substr(0, dot);
        const utils::CFRef<CFStringRef> keyString = utils::makeCFString(key.data(), key.size());
        if (!keyString) {
            return {};
        }
        value = CFDictionaryGetValue(static_cast<CFDictionaryRef>(value), keyString.get());
        if (dot == std::string_view::npos) {
            break;
        }
        keyPath.remove_prefix(dot + 1);
    }
    if (value == nullptr || CFGetTypeID(value) != CFStringGetTypeID()) {
        return {};
    }
    return utils::cfStringToString(static_cast<CFStringRef>(value));
}

}  // namespace

OsVersion readOsVersion() {
    const utils::CFRef<CFDictionaryRef> list = readOsVersionList();
    if (!list) {
        return OsVersion();
    }
    return OsVersion(plistString(list.get(), "ProductVersion") + " " +
                     plistString(list.get(), "ProductBuildVersion"));
}

std::optional<std::string> readOsProductName() {
    const utils::CFRef<CFDictionaryRef> list = readOsVersionList();
    return list ? plistString(list.get(), "ProductName") : std::string();
}

OsVersion::OsVersion(std::string text) : text_(std::move(text)) {
    std::optional<std::uint32_t>* const parts[] = {&major_, &minor_, &patch_};
    std::string_view rest = text_;
    for (std::optional<std::uint32_t>* part : parts) {
        const std::size_t end = rest.find_first_of(" .");
        *part = readPart(rest.substr(0, end));
        if (!*part || end == std::string_view::npos) {
            return;
        }
        rest.remove_prefix(end + 1);
    }
}

constexpr std::array<std::string_view, 4> kOsFamilyNames{"Windows", "OSX", "Linux", "Any"};

std::string_view osFamilyName(OsFamily family) {
    return family >= 0 && family < static_cast<OsFamily>(kOsFamilyNames.size())
               ? kOsFamilyNames[static_cast<std::size_t>(family)]
               : std::string_view();
}

OsFamily osFamilyFromName(std::wstring_view name) {
    for (std::size_t i = 0; i < kOsFamilyNames.size(); ++i) {
        const std::string_view candidate = kOsFamilyNames[i];
        if (name.size() == candidate.size() &&
            std::equal(name.begin(), name.end(), candidate.begin(), [](wchar_t a, char b) {
                return tutils::ascii_wcstolower(a) ==
                       static_cast<wchar_t>(tutils::ascii_tolower(b));
            })) {
            return static_cast<OsFamily>(i);
        }
    }
    return -1;
}

}  // namespace machine_data
