#include "libwardhook/util/SystemInfo.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <optional>
#include <string>

#include "platform/IOKit/IOKit_control.h"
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

class Nvram : public ::testing::Test {
protected:
    void TearDown() override {
        // Every lookup released the registry entry it took.
        EXPECT_EQ(platform_control::liveRegistryEntries(), 0u);
        platform_control::setNvramVariables(std::map<std::string, platform_control::NvramValue>{});
        platform_control::setRegistryPropertiesFail(false);
    }
};

TEST_F(Nvram, VariablesAsText) {
    platform_control::setNvramVariables(std::map<std::string, platform_control::NvramValue>{
        {"boot-args", std::string("kcsuffix=development -v")},
        {"SystemAudioVolume", std::vector<std::uint8_t>{0x41, 0x42}},
    });
    EXPECT_EQ(obtain_nvram_parameter("boot-args"), "kcsuffix=development -v");
    EXPECT_EQ(obtain_nvram_parameter("SystemAudioVolume"), "");  // bytes, not text
    EXPECT_EQ(obtain_nvram_parameter("unset"), "");
    platform_control::setRegistryPropertiesFail(true);
    EXPECT_EQ(obtain_nvram_parameter("boot-args"), std::nullopt);
    platform_control::setRegistryPropertiesFail(false);
    platform_control::setNvramVariables(std::nullopt);
    EXPECT_EQ(obtain_nvram_parameter("boot-args"), std::nullopt);
}

TEST_F(Nvram, KernelPathFromBootArguments) {
    const std::pair<std::optional<std::string>, std::string> cases[] = {
        {std::nullopt, "/System/Library/Kernels/kernel"},
        {"-v", "/System/Library/Kernels/kernel"},
        {"kcsuffix=development -v", "/System/Library/Kernels/kernel.development"},
        {"-v kcsuffix=development", "/System/Library/Kernels/kernel"},
    };
    for (const auto& [arguments, path] : cases) {
        std::map<std::string, platform_control::NvramValue> variables;
        if (arguments) {
            variables["boot-args"] = *arguments;
        }
        platform_control::setNvramVariables(variables);
        EXPECT_EQ(get_kernel_path(), path) << arguments.value_or("(none)");
    }
    platform_control::setNvramVariables(std::nullopt);
    EXPECT_EQ(get_kernel_path(), std::nullopt);
}

}  // namespace
}  // namespace macOS_hips
