#pragma once
// The product's identity as the build stamps it. Every component that reports a
// version or product name asks here. All values are fixed at build time; the
// operations never fail and may be called from any thread.

#include <cstdint>
#include <string_view>

namespace build_info {

int32_t versionMajor();
int32_t versionMinor();
int32_t versionBuild();
int32_t versionRevision();
std::string_view versionString();      // "3.0.5767.0"
std::wstring_view versionWString();    // the same, wide
std::string_view versionMajorMinor();  // "3.0"
std::string_view productName();
std::string_view productShortName();
uint32_t productDxCode();
std::string_view productType();
uint32_t productCode();
int32_t updateProductId();
std::string_view bundleId();
std::string_view compilerVersion();
std::string_view compilerId();
std::string_view npmVersion();

}  // namespace build_info
