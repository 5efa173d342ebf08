#include "ETWMonitorCommon/Utility/BuildInfo.h"

#include <string>

namespace build_info {
namespace {
constexpr int32_t kMajor = 3;
constexpr int32_t kMinor = 0;
constexpr int32_t kBuild = 5767;
constexpr int32_t kRevision = 0;
constexpr std::string_view kVersion = "3.0.5767.0";
static_assert(kMajor == 3 && kMinor == 0 && kBuild == 5767 && kRevision == 0,
              "kVersion must be the four numbers joined by dots");
}  // namespace

int32_t versionMajor() {
    return kMajor;
}
int32_t versionMinor() {
    return kMinor;
}
int32_t versionBuild() {
    return kBuild;
}
int32_t versionRevision() {
    return kRevision;
}
std::string_view versionString() {
    return kVersion;
}

std::wstring_view versionWString() {
    // The version text is ASCII, so widening each byte is the UTF-8 conversion.
    static const std::wstring wide(kVersion.begin(), kVersion.end());
    return wide;
}

std::string_view versionMajorMinor() {
    static const std::string majorMinor = [] {
        const std::string_view threePart = kVersion.substr(0, 8);
        const auto dot = threePart.rfind('.');
        return std::string(dot == std::string_view::npos ? threePart : threePart.substr(0, dot));
    }();
    return majorMinor;
}

std::string_view productName() {
    return "Norv Tarvik";
}
std::string_view productShortName() {
    return "hv";
}
uint32_t productDxCode() {
    return 0x142;
}
std::string_view productType() {
    return "BETA";
}
uint32_t productCode() {
    return 0xbe1a;
}
int32_t updateProductId() {
    return 33689089;
}
std::string_view bundleId() {
    return "com.norv.apps.business.nhv.agent";
}
std::string_view compilerVersion() {
    return "16.0.0.16000026";
}
std::string_view compilerId() {
    return "AppleClang";
}
std::string_view npmVersion() {
    return "NOT REQUIRED/INSTALLED";
}

}  // namespace build_info
