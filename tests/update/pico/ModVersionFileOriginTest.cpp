// The origin of "mod.ver" kept beside it: what each copy leaves, a copy that did not land
// included, as a process started afterwards reads it.
#include "update/pico/ModVersionFileOrigin.h"

#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "support/FileTestSupport.h"

namespace {

namespace fs = std::filesystem;

TEST(ModVersionFileOrigin, EachCopyLeavesTheOriginOfWhatItLeft) {
    // Before: the origin of the "mod.ver" there (none: no file). A copy from a source that
    // does not exist does not land and leaves the file as it was.
    const struct {
        const char* name;
        std::optional<bool> before;
        bool sourceExists;
        bool fromNetwork;
        bool fromNetworkAfter;
    } cases[] = {
        {"folder copy", std::nullopt, true, false, false},
        {"network copy", std::nullopt, true, true, true},
        {"folder copy over a network file", true, true, false, false},
        {"failed folder copy over a folder file", false, false, false, false},
        {"failed folder copy over a network file", true, false, false, true},
        {"failed network copy over a folder file", false, false, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test_support::TempDir dir;
        const std::string folder = dir.path().string() + "/updfiles/";
        const std::string source = (dir.path() / "upd.ver").string();
        test_support::writeFile(source, "[ALPHA]\r\nfile=file:///local/\r\n");
        if (c.before) {
            ASSERT_TRUE(CopyModVersionFile(source.c_str(), *c.before, folder.c_str()));
            ASSERT_EQ(ModVersionFileFromNetwork(folder.c_str()), *c.before);
        }
        const std::string copied = c.sourceExists ? source : source + ".missing";
        EXPECT_EQ(CopyModVersionFile(copied.c_str(), c.fromNetwork, folder.c_str()),
                  c.sourceExists);
        EXPECT_EQ(ModVersionFileFromNetwork(folder.c_str()), c.fromNetworkAfter);
    }
}

}  // namespace
