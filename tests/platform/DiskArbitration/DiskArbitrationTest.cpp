#include "platform/DiskArbitration/DiskArbitration.h"

#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/filesystem.hpp>

#include "platform/DiskArbitration/DiskArbitration_control.h"
#include "support/FileTestSupport.h"

namespace bfs = boost::filesystem;

namespace {

class DiskArbitration : public ::testing::Test {
protected:
    void TearDown() override {
        platform_control::setMountInfoPath(std::nullopt);
        platform_control::setDiskByUuidFolder(std::nullopt);
        platform_control::setDisks(std::nullopt);
    }

    std::optional<DADiskDescription> describe(const std::string& name) {
        const auto session = DASessionCreate();
        EXPECT_TRUE(session);
        const auto disk = DADiskCreateFromBSDName(*session, name.c_str());
        return disk ? DADiskCopyDescription(*disk) : std::nullopt;
    }

    test_support::TempFolder tmp_;
};

TEST_F(DiskArbitration, DisksComeFromTheMountList) {
    const std::string uuid = "0f3e2d1c-aaaa-4bbb-8ccc-123456789abc";
    bfs::create_directory(tmp_.path() / "by-uuid");
    bfs::create_symlink("/dev/null", tmp_.path() / "by-uuid" / uuid);
    struct stat null {};
    ASSERT_EQ(::stat("/dev/null", &null), 0);
    const auto nullDevice =
        std::to_string(major(null.st_rdev)) + ":" + std::to_string(minor(null.st_rdev));
    const auto realFolder = tmp_.path().string();
    const auto mountInfo = tmp_.addFile(
        "mountinfo",
        // a bind mount of a sub-folder comes first; the mount of the file system's root
        // names the volume
        "30 1 " + nullDevice + " /sub /bound rw - ext4 /dev/x rw\n" + "31 1 " + nullDevice +
            " / /Volumes/My\\040Disk rw shared:1 master:2 - ext4 /dev/x rw\n" +
            "32 1 0:26 / /tmp rw - tmpfs tmpfs rw\n" +
            "33 1 0:51 / /mnt/share rw - nfs4 server:/export rw\n" + "34 1 254:0 / " + realFolder +
            " rw - ext4 /dev/vda rw\n" + "not a mount line\n" +
            "35 1 x:1 / /bad rw - ext4 /dev/y rw\n");
    platform_control::setMountInfoPath(mountInfo.string());
    platform_control::setDiskByUuidFolder((tmp_.path() / "by-uuid").string());

    const std::string nullName =
        "disk" + std::to_string(major(null.st_rdev)) + "s" + std::to_string(minor(null.st_rdev));
    EXPECT_EQ(DACopyBSDNames(),
              (std::vector<std::string>{nullName, "disk0s26", "disk0s51", "disk254s0"}));

    const auto linked = describe(nullName);
    ASSERT_TRUE(linked);
    EXPECT_EQ(linked->volumePath, "/Volumes/My Disk");
    EXPECT_EQ(linked->volumeUUID, "0F3E2D1C-AAAA-4BBB-8CCC-123456789ABC");
    EXPECT_EQ(linked->volumeMountable, true);
    EXPECT_EQ(linked->volumeNetwork, false);
    EXPECT_EQ(linked->mediaBSDMajor, major(null.st_rdev));
    EXPECT_EQ(linked->mediaBSDMinor, minor(null.st_rdev));

    // No UUID for a file system without a device: the volume table skips it.
    EXPECT_EQ(describe("disk0s26")->volumeUUID, std::nullopt);
    EXPECT_EQ(describe("disk0s51")->volumeNetwork, true);

    // A block device without a link gets the device numbers and the file system id,
    // when the file system has one.
    const auto block = describe("disk254s0");
    ASSERT_TRUE(block);
    struct statfs info {};
    ASSERT_EQ(::statfs(realFolder.c_str(), &info), 0);
    const int* fsid = reinterpret_cast<const int*>(&info.f_fsid);
    if (fsid[0] == 0 && fsid[1] == 0) {
        EXPECT_FALSE(block->volumeUUID);
    } else {
        ASSERT_TRUE(block->volumeUUID);
        EXPECT_EQ(block->volumeUUID->substr(0, 18), "000000FE-0000-0000");
        EXPECT_EQ(block->volumeUUID->size(), 36u);
    }

    EXPECT_FALSE(describe("disk9s9"));
    EXPECT_FALSE(describe("vda"));
}

TEST_F(DiskArbitration, InjectedDisksReplaceTheMountList) {
    DADiskDescription description;
    description.volumePath = "/x";
    platform_control::setDisks(
        std::vector<std::pair<std::string, DADiskDescription>>{{"disk7", description}});
    EXPECT_EQ(DACopyBSDNames(), std::vector<std::string>{"disk7"});
    const auto found = describe("disk7");
    ASSERT_TRUE(found);
    EXPECT_EQ(found->volumePath, "/x");
    EXPECT_FALSE(found->volumeUUID);
}

TEST_F(DiskArbitration, UnreadableMountListGivesNoDisks) {
    platform_control::setMountInfoPath((tmp_.path() / "missing").string());
    EXPECT_TRUE(DACopyBSDNames().empty());
    EXPECT_TRUE(DASessionCreate());
}

}  // namespace
