#include "libwardhook/util/SystemInfo.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <optional>
#include <string>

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

TEST(SystemInfo, RootIsTheEffectiveUser) {
    EXPECT_EQ(is_root(), geteuid() == 0);
}

}  // namespace
}  // namespace macOS_hips
