#include "libwardhook/util/Executable.h"

#include <gtest/gtest.h>

namespace macOS_hips {
namespace {

// This machine holds no signed code: every check answers "not signed", and a file that is
// not there cannot be signed anywhere.
TEST(Executable, NothingHereIsSigned) {
    for (const char* path : {"/bin/sh", "/nonexistent/tool", ""}) {
        const Executable executable(path);
        EXPECT_EQ(executable.path(), path);
        EXPECT_FALSE(executable.is_signed()) << path;
    }
}

}  // namespace
}  // namespace macOS_hips
