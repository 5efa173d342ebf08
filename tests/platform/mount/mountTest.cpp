#include "platform/mount/mount.h"

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/DiskArbitration/DiskArbitration_control.h"
#include "support/TestPaths.h"

namespace {

class Getmntinfo : public ::testing::Test {
protected:
    void TearDown() override { platform_control::setMountInfoPath(std::nullopt); }

    static std::vector<std::string> folders() {
        platform::mount::statfs* table = nullptr;
        const int count = platform::mount::getmntinfo(&table, platform::mount::MNT_NOWAIT);
        std::vector<std::string> names;
        for (int i = 0; i < count; ++i) {
            names.emplace_back(table[i].f_mntonname);
        }
        return names;
    }
};

TEST_F(Getmntinfo, ListsTheKernelsMountsWithTheRootAmongThem) {
    const auto names = folders();
    EXPECT_NE(std::find(names.begin(), names.end(), "/"), names.end());
}

TEST_F(Getmntinfo, DecodesTheTablesEscapesInOrder) {
    platform_control::setMountInfoPath(test_support::dataPath("mount/mountinfo"));
    EXPECT_EQ(folders(), (std::vector<std::string>{
                             "/sys", "/", "/Volumes/USB Disk", "/Volumes/Data", "/Volumes/Database",
                             "/Volumes/", "/mnt/Volumes/Net", "/VOLUMES/Tab\tNäme\\x"}));
}

TEST_F(Getmntinfo, AnUnreadableTableGivesNoEntries) {
    platform_control::setMountInfoPath(test_support::dataPath("mount/absent"));
    platform::mount::statfs* table = nullptr;
    EXPECT_EQ(platform::mount::getmntinfo(&table, platform::mount::MNT_NOWAIT), 0);
}

}  // namespace
