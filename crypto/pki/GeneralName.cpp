#include "crypto/pki/GeneralName.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

namespace {

constexpr uint8_t kRfc822NameTag = 0x81;
constexpr uint8_t kDnsNameTag = 0x82;
constexpr uint8_t kUriTag = 0x86;
constexpr uint8_t kIpAddressTag = 0x87;
// "hhhh:" eight times, the last colon being the NUL.
constexpr size_t kIpAddressTextSize = 40;

char* copyGeneralNameText(const char* text, size_t length) {
    auto* copy = static_cast<char*>(std::malloc(length + 1));
    if (copy != nullptr) {
        std::memcpy(copy, text, length);
        copy[length] = '\0';
    }
    return copy;
}

}  // namespace

GeneralName::GeneralName(int32_t kind, const char* text) noexcept : kind_(kind) {
    if (text != nullptr) {
        text_ = copyGeneralNameText(text, std::strlen(text));
    }
}

GeneralName::~GeneralName() {
    std::free(text_);
}

void GeneralName::AdoptText(char* text) noexcept {
    std::free(text_);
    text_ = text;
}

GeneralNameList::~GeneralNameList() {
    for (GeneralName* name : *this) {
        delete name;
    }
}

bool SetGeneralNameText(GeneralName& name, const ByteArray& bytes) noexcept {
    if (bytes.isEmpty() || std::memchr(bytes.data(), 0, static_cast<size_t>(bytes.length()))) {
        return false;
    }
    char* text = copyGeneralNameText(reinterpret_cast<const char*>(bytes.data()),
                                     static_cast<size_t>(bytes.length()));
    if (text == nullptr) {
        return false;
    }
    name.AdoptText(text);
    return true;
}

bool FormatIpAddress(GeneralName& name, const ByteArray& octets) noexcept {
    name.AdoptText(nullptr);
    char text[kIpAddressTextSize];
    const unsigned char* o = octets.data();
    if (octets.length() == 4) {
        std::snprintf(text, sizeof text, "%u.%u.%u.%u", o[0], o[1], o[2], o[3]);
    } else if (octets.length() == 16) {
        unsigned groups[8];
        for (int i = 0; i < 8; ++i) {
            groups[i] = static_cast<unsigned>(o[2 * i] << 8 | o[2 * i + 1]);
        }
        std::snprintf(text, sizeof text, "%04x:%04x:%04x:%04x:%04x:%04x:%04x:%04x", groups[0],
                      groups[1], groups[2], groups[3], groups[4], groups[5], groups[6], groups[7]);
    } else {
        return false;
    }
    char* copy = copyGeneralNameText(text, std::strlen(text));
    name.AdoptText(copy);
    return copy != nullptr;
}

bool ReadGeneralName(GeneralName& name, ASN1& element) noexcept {
    switch (element.tag()) {
        case kRfc822NameTag:
            name.SetKind(kGeneralNameRfc822);
            break;
        case kDnsNameTag:
            name.SetKind(kGeneralNameDns);
            break;
        case kUriTag:
            name.SetKind(kGeneralNameUri);
            break;
        case kIpAddressTag:
            name.SetKind(kGeneralNameIpAddress);
            return FormatIpAddress(name, element.getValue());
        default:
            return false;
    }
    return SetGeneralNameText(name, element.getValue());
}

bool ReadGeneralNames(GeneralNameList& list, ASN1& element) noexcept {
    if (element.valueLength() == 0 || !element.ensureExpanded(false)) {
        return false;
    }
    const int64_t count = element.childCount();
    for (int64_t i = 0; i < count; ++i) {
        auto* name = new (std::nothrow) GeneralName();
        if (name == nullptr) {
            return false;
        }
        if (!ReadGeneralName(*name, element.child(i)) || !list.add(name)) {
            delete name;
            return false;
        }
    }
    return true;
}

bool IsValidHostPattern(const char* pattern) noexcept {
    if (pattern == nullptr || pattern[0] == '\0' || pattern[0] == '.') {
        return false;
    }
    // The rest is examined from its first character on, which is a "." after a wildcard.
    const char* rest = pattern;
    if (pattern[0] == '*') {
        if (pattern[1] != '.') {
            return false;
        }
        rest = pattern + 1;
    }
    int dots = 0;
    for (const char* c = rest + 1; *c != '\0'; ++c) {
        if (*c == '*' || (*c == '.' && c[-1] == '.')) {
            return false;
        }
        if (*c == '.') {
            ++dots;
        }
    }
    return dots > 0 && rest[std::strlen(rest) - 1] != '.';
}

bool MatchHostPattern(const char* host, const char* pattern) noexcept {
    if (host == nullptr || !IsValidHostPattern(pattern)) {
        return false;
    }
    while (*host != '\0' && *pattern != '\0') {
        if (*host == *pattern) {
            ++host;
            ++pattern;
            continue;
        }
        if (*host == '.' || *pattern != '*') {
            return false;
        }
        // The wildcard takes the rest of this label of the host.
        while (*host != '\0' && *host != '.') {
            ++host;
        }
        ++pattern;
    }
    return *host == '\0' && *pattern == '\0';
}

bool MatchesHost(const GeneralName& name, const char* host) noexcept {
    const char* text = name.GetText();
    if (text == nullptr || host == nullptr) {
        return false;
    }
    if (name.GetKind() == kGeneralNameDns) {
        return MatchHostPattern(host, text);
    }
    return std::strcmp(text, host) == 0;
}
