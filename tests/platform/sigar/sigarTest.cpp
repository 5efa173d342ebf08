#include "platform/sigar/sigar.h"

#include <gtest/gtest.h>

#include "platform/sigar/sigar_control.h"
#include "support/TestPaths.h"

namespace {

TEST(Sigar, FiguresFromProcFiles) {
    platform_control::setSigarSources(test_support::dataPath("sigar/cpuinfo"),
                                      test_support::dataPath("sigar/meminfo"));
    const auto cpus = sigar::cpuInfoList();
    const auto memory = sigar::memory();
    platform_control::setSigarSources(std::nullopt, std::nullopt);
    ASSERT_TRUE(cpus);
    ASSERT_EQ(cpus->size(), 4u);
    EXPECT_EQ((*cpus)[3].vendor, "Intel");
    EXPECT_EQ((*cpus)[3].model, "Core(TM) i7-9750H CPU @ 2.60GHz");
    EXPECT_EQ((*cpus)[0].totalCores, 4);
    ASSERT_TRUE(memory);
    EXPECT_EQ(memory->ramMegabytes, 16384u);
}

TEST(Sigar, MissingFiguresAreAbsent) {
    platform_control::setSigarSources("/nonexistent/cpuinfo", "/nonexistent/meminfo");
    EXPECT_FALSE(sigar::cpuInfoList());
    EXPECT_FALSE(sigar::memory());
    platform_control::setSigarSources(std::nullopt, std::nullopt);
    // This machine's own figures.
    const auto cpus = sigar::cpuInfoList();
    ASSERT_TRUE(cpus);
    EXPECT_FALSE(cpus->empty());
    ASSERT_TRUE(sigar::memory());
    EXPECT_GT(sigar::memory()->ramMegabytes, 0u);
}

}  // namespace
