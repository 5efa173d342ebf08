/*
 * Checks that copies of the wrapper share one open instance, closed with the last copy, and that a
 * failed open leaves a null handle and keeps its error. Each test compares the platform's count of
 * open instances with the count at its own start, so instances opened elsewhere do not matter.
 */
#include "ETWMonitorCommon/Utility/SigarWrapper.h"

#include <cerrno>
#include <cstring>
#include <optional>

#include <gtest/gtest.h>

#include "platform/sigar/sigar_control.h"

namespace {

TEST(SigarWrapper, CopiesShareOneInstanceClosedByTheLast) {
    const int before = platform_control::openSigarInstances();
    std::optional<machine_data::SigarWrapper> first(std::in_place);
    EXPECT_EQ(first->status().code, sigar::kOk);
    ASSERT_NE(first->get(), nullptr);
    EXPECT_EQ(platform_control::openSigarInstances(), before + 1);
    {
        const machine_data::SigarWrapper copy = *first;
        EXPECT_EQ(copy.get(), first->get());
        // Destroying the original first shows that the copy alone keeps the instance open; the
        // optional makes this possible before the scope ends.
        first.reset();
        EXPECT_EQ(platform_control::openSigarInstances(), before + 1);
    }
    EXPECT_EQ(platform_control::openSigarInstances(), before);
}

TEST(SigarWrapper, AFailedOpenKeepsItsStatusAndClosesNothing) {
    const int before = platform_control::openSigarInstances();
    platform_control::setSigarOpenFailure(EACCES);
    {
        const machine_data::SigarWrapper failed;
        const machine_data::SigarWrapper copy = failed;
        // Cleared before the checks so that later opens work again; the status read below is the
        // one stored at construction.
        platform_control::setSigarOpenFailure(std::nullopt);
        EXPECT_EQ(failed.get(), nullptr);
        EXPECT_EQ(copy.status().code, EACCES);
        EXPECT_EQ(copy.status().text, std::strerror(EACCES));
    }
    EXPECT_EQ(platform_control::openSigarInstances(), before);
}

}  // namespace
