#include "libwardhook/util/SystemInfo.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <optional>
#include <string>

#include "platform/sysctl/sysctl_control.h"

namespace macOS_hips {
namespace {

TEST(SystemInfo, KernelCollectionSuffix) {
    const std::pair<std::string, std::optional<std::string>> cases[] = {
        {"kcsuffix=development -v", "development"},
        {"kcsuffix=release", "release"},
        {"kcsuffix=kasan\tdebug=0x144", "kasan"},
        {"-v kcsuffix=development", std::nullopt},
        {"kcsuffix", std::nullopt},
        {"kcsuffix=", std::nullopt},
        {"kcsuffix:development", std::nullopt},
    };
    for (const auto& [arguments, suffix] : cases) {
        EXPECT_EQ(extract_kcsuffix(arguments), suffix) << arguments;
    }
}

TEST(SystemInfo, KernelReleaseNumbers) {
    struct Reset {
        ~Reset() { platform_control::setOsRelease(std::nullopt); }
    } reset;
    const std::pair<std::string, std::pair<std::int32_t, std::int32_t>> cases[] = {
        {"23.4.0", {23, 4}}, {"19.6.0", {19, 6}}, {"24", {24, 0}},
        {"release", {0, 0}}, {"", {0, 0}},
    };
    for (const auto& [release, version] : cases) {
        platform_control::setOsRelease(release);
        EXPECT_EQ(query_macos_version(), version) << release;
    }
}

TEST(SystemInfo, RootIsTheEffectiveUser) {
    EXPECT_EQ(is_root(), geteuid() == 0);
}

}  // namespace
}  // namespace macOS_hips
