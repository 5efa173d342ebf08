#include "crypto/pki/UserAgentProvider.h"

#include <cstdlib>
#include <cstring>

#include "libwardhook/tutils/TextCopy.h"
#include "libwardhook/tutils/TextFormat.h"

namespace Authenticode {

namespace {

// The product words of the User-Agent texts, as the servers expect them.
constexpr char kUserAgentProduct[] = "zIdoduv";
constexpr char kUserAgentPlatform[] = "MacOS";
constexpr char kUserAgentArchitecture[] = "64bit";
constexpr size_t kUserAgentPartSize = 32;

void copyBounded(char* buffer, size_t size, const char* text) {
    if (buffer != nullptr && size != 0 && text != nullptr) {
        tutils::strcpy_m(buffer, size, text);
    }
}

}  // namespace

bool UserAgentProviderBase::GetUserAgent(char* buffer, size_t size, UserAgentKind kind) {
    if (kind == kUserAgentNone) {
        return true;
    }
    if (buffer == nullptr || size == 0) {
        return false;
    }
    char name[kUserAgentPartSize] = {};
    char version[kUserAgentPartSize] = {};
    if (!GetAppName(name, sizeof name) || name[0] == '\0' ||
        !GetAppVersion(version, sizeof version) || version[0] == '\0') {
        return false;
    }
    if (kind == kUserAgentLong) {
        tutils::sprintf_m(buffer, size, "%s %s (%s; A; %s; APP %s; BPC %s)", name,
                          kUserAgentProduct, kUserAgentPlatform, kUserAgentArchitecture, name,
                          version);
    } else if (kind == kUserAgentShort) {
        tutils::sprintf_m(buffer, size, "%s %s/%s", name, kUserAgentProduct, version);
    } else {
        return false;
    }
    return buffer[0] != '\0';
}

StaticUserAgentProvider::StaticUserAgentProvider(const char* name, const char* version,
                                                 bool copy) noexcept
    : name_(copy && name != nullptr ? strdup(name) : name),
      version_(copy && version != nullptr ? strdup(version) : version),
      owns_(copy) {}

StaticUserAgentProvider::~StaticUserAgentProvider() {
    if (owns_) {
        std::free(const_cast<char*>(name_));
        std::free(const_cast<char*>(version_));
    }
}

bool StaticUserAgentProvider::GetAppName(char* buffer, size_t size) {
    copyBounded(buffer, size, name_);
    return true;
}

bool StaticUserAgentProvider::GetAppVersion(char* buffer, size_t size) {
    copyBounded(buffer, size, version_);
    return true;
}

bool ForwardingUserAgentProvider::GetUserAgent(char* buffer, size_t size, UserAgentKind kind) {
    if (kind == kUserAgentLong) {
        copyBounded(buffer, size, text_);
    }
    return true;
}

}  // namespace Authenticode
