#include "ETWMonitorCommon/Utility/CoreFoundationText.h"

#include <cstring>

namespace {

// The whole string in `encoding`, in units of Char; unconvertible characters
// become "?".
template <typename Char>
std::basic_string<Char> convertWhole(CFStringRef string, CFStringEncoding encoding) {
    const CFIndex length = CFStringGetLength(string);
    const CFIndex maximum = CFStringGetMaximumSizeForEncoding(length, encoding);
    if (maximum < 0) {
        return {};
    }
    std::string bytes(static_cast<std::size_t>(maximum) + 1, '\0');
    CFIndex used = 0;
    CFStringGetBytes(string, CFRange{0, length}, encoding, '?', false,
                     reinterpret_cast<UInt8*>(bytes.data()), maximum, &used);
    std::basic_string<Char> text(static_cast<std::size_t>(used) / sizeof(Char), Char());
    std::memcpy(text.data(), bytes.data(), text.size() * sizeof(Char));
    return text;
}

}  // namespace

namespace utils {

std::string cfStringToString(CFStringRef string) {
    if (string == nullptr) {
        return {};
    }
    if (const char* direct = CFStringGetCStringPtr(string, kCFStringEncodingUTF8)) {
        return direct;
    }
    return convertWhole<char>(string, kCFStringEncodingUTF8);
}

std::wstring cfStringToWString(CFStringRef string) {
    if (string == nullptr) {
        return {};
    }
    static_assert(sizeof(wchar_t) == 4, "wide text is UTF-32");
    return convertWhole<wchar_t>(string, kCFStringEncodingUTF32);
}

std::string cfDataToString(CFDataRef data) {
    if (data == nullptr) {
        return {};
    }
    return std::string(reinterpret_cast<const char*>(CFDataGetBytePtr(data)),
                       static_cast<std::size_t>(CFDataGetLength(data)));
}

std::string cfDescription(CFTypeRef object) {
    const CFRef<CFStringRef> description(object ? CFCopyDescription(object) : nullptr);
    return cfStringToString(description.get());
}

std::string securityErrorText(OSStatus status) {
    const CFRef<CFStringRef> text(SecCopyErrorMessageString(status, nullptr));
    return cfStringToString(text.get());
}

CFRef<CFStringRef> makeCFString(const char* bytes, std::size_t length) {
    return CFRef<CFStringRef>(
        CFStringCreateWithBytes(kCFAllocatorDefault, reinterpret_cast<const UInt8*>(bytes),
                                static_cast<CFIndex>(length), kCFStringEncodingUTF8, false));
}

CFRef<CFDataRef> makeCFData(const void* bytes, std::size_t length) {
    return CFRef<CFDataRef>(CFDataCreate(kCFAllocatorDefault, static_cast<const UInt8*>(bytes),
                                         static_cast<CFIndex>(length)));
}

}  // namespace utils
