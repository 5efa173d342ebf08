#include "ETWMonitorCommon/Utility/VolumeNames.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ETWMonitorCommon/Utility/TextConversion.h"
#include "ETWMonitorCommon/Utility/Uuid.h"
#include "legacy/platform/OsFile.h"
#include "platform/DiskArbitration/DiskArbitration_control.h"
#include "platform/volfs/volfs_control.h"
#include "support/FileTestSupport.h"

namespace {

using Disks = std::vector<std::pair<std::string, DADiskDescription>>;

DADiskDescription localVolume(const char* uuid, std::int64_t major, std::int64_t minor) {
    DADiskDescription d;
    d.volumeMountable = true;
    d.volumeNetwork = false;
    d.volumePath = "/Volumes/x";
    d.volumeUUID = uuid;
    d.mediaBSDMajor = major;
    d.mediaBSDMinor = minor;
    return d;
}

// Volume ids are bytes 8 to 11 of the UUID, little endian: ...-4455-6677... gives 0x77665544.
constexpr const char* kVolumeUuid = "11111111-2222-3333-4455-667788990011";
constexpr std::uint32_t kVid = 0x77665544;

class VolumeNames : public ::testing::Test {
protected:
    void TearDown() override {
        platform_control::setDisks(std::nullopt);
        platform_control::setVolumeFileOpener({});
    }
    // Volume files are the files of a temporary folder, by (device, file id).
    // Each file holds its own name.
    void serveFiles(const std::map<std::pair<std::int32_t, std::uint64_t>, std::string>& names) {
        std::map<std::pair<std::int32_t, std::uint64_t>, std::string> files;
        for (const auto& [id, name] : names) {
            files[id] = tmp_.addFile(name, name).string();
        }
        platform_control::setVolumeFileOpener(
            [this, files](std::int32_t device, std::uint64_t fileId, int flags) {
                ++opens_;
                const auto found = files.find({device, fileId});
                if (found == files.end()) {
                    errno = ENOENT;
                    return -1;
                }
                return ::open(found->second.c_str(), flags);
            });
    }

    test_support::TempFolder tmp_;
    int opens_ = 0;
};

TEST_F(VolumeNames, OnlyMountedLocalVolumesWithAllKeysAreKnown) {
    struct Row {
        const char* bsdName;
        DADiskDescription description;
        std::optional<std::wstring> name;
    };
    std::vector<Row> rows;
    std::uint32_t next = 1;
    // Every row gets its own UUID whose volume id (byte 8) is its row number, from 1.
    const auto add = [&](const char* bsdName, DADiskDescription d,
                         std::optional<std::wstring> name) {
        if (d.volumeUUID) {
            d.volumeUUID = fmt::format("00000000-0000-0000-{:02x}00-000000000000", next);
        }
        rows.push_back({bsdName, std::move(d), std::move(name)});
        ++next;
    };
    add("disk1s1", localVolume(kVolumeUuid, 1, 4), L"16777220");
    add("disk2", localVolume(kVolumeUuid, 254, 3), L"-33554429");  // majors from 128 turn negative
    add("disk3", localVolume(kVolumeUuid, 0, 0x7FFFFFFF), L"2147483647");
    add("rdisk1s1", localVolume(kVolumeUuid, 1, 5), std::nullopt);  // not a "disk" name
    auto d = localVolume(kVolumeUuid, 1, 6);
    d.volumeNetwork = true;
    add("disk5", d, std::nullopt);
    d.volumeNetwork.reset();
    add("disk6", d, std::nullopt);
    d = localVolume(kVolumeUuid, 1, 7);
    d.volumeMountable = false;
    add("disk7", d, std::nullopt);
    d.volumeMountable.reset();
    add("disk8", d, std::nullopt);
    d = localVolume(kVolumeUuid, 1, 9);
    d.volumePath.reset();
    add("disk9", d, std::nullopt);
    d = localVolume(kVolumeUuid, 1, 10);
    d.mediaBSDMajor.reset();
    add("disk10", d, std::nullopt);
    add("disk11", localVolume(kVolumeUuid, 1, -1), std::nullopt);
    add("disk12", localVolume(kVolumeUuid, std::int64_t{1} << 31, 0), std::nullopt);
    d = localVolume(kVolumeUuid, 1, 13);
    d.volumeUUID.reset();
    add("disk13", d, std::nullopt);

    // A UUID that does not parse is skipped without ending the enumeration.
    Disks disks{{"disk0", localVolume("not-a-uuid", 1, 14)}};
    for (const auto& row : rows) {
        disks.emplace_back(row.bsdName, row.description);
    }
    platform_control::setDisks(disks);

    for (std::uint32_t i = 0; i < rows.size(); ++i) {
        EXPECT_EQ(getVolumeName(i + 1), rows[i].name) << rows[i].bsdName;
    }
}

TEST_F(VolumeNames, EveryMissRebuildsTheWholeTable) {
    class Counting : public VidToVolumeNamesBase {
    public:
        Table next;
        int rebuilds = 0;

    protected:
        Table enumerateVolumes() override {
            ++rebuilds;
            return next;
        }
    } volumes;
    volumes.next = {{1, L"10"}, {2, L"20"}, {1, L"11"}};
    EXPECT_EQ(volumes.getVolumeName(1), L"10");  // the first entry of an id wins
    EXPECT_EQ(volumes.rebuilds, 1);
    EXPECT_EQ(volumes.getVolumeName(2), L"20");
    EXPECT_EQ(volumes.rebuilds, 1);
    EXPECT_EQ(volumes.getVolumeName(3), std::nullopt);
    EXPECT_EQ(volumes.getVolumeName(3), std::nullopt);
    EXPECT_EQ(volumes.rebuilds, 3);

    volumes.next = {{3, L"30"}};
    EXPECT_EQ(volumes.getVolumeName(3), L"30");
    EXPECT_EQ(volumes.getVolumeName(1), std::nullopt);  // replaced, not merged
    EXPECT_EQ(volumes.rebuilds, 5);
}

TEST_F(VolumeNames, FilesOpenByVolumeAndFileId) {
    platform_control::setDisks(Disks{{"disk1s1", localVolume(kVolumeUuid, 1, 4)}});
    serveFiles({{{16777220, 12345}, "present"}});

    std::wstring path;
    OsFile* file = openFidVid({kVid, 12345}, 1, &path);
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(path, L"/.vol/16777220/12345");
    EXPECT_EQ(test_support::readDescriptor(OsFileGetDescriptor(file)), "present");
    OsFileClose(file);
    EXPECT_EQ(getFidVidPath({kVid, 12345}), L"/.vol/16777220/12345");

    path = L"untouched";
    EXPECT_EQ(openFidVid({kVid, 999}, 1, &path), nullptr);  // the file no longer exists
    EXPECT_EQ(path, L"untouched");
    EXPECT_EQ(getFidVidPath({kVid, 999}), std::nullopt);

    opens_ = 0;
    EXPECT_EQ(openFidVid({kVid + 1, 12345}, 1), nullptr);  // volume not mounted
    EXPECT_EQ(getFidVidPath({kVid + 1, 12345}), std::nullopt);
    EXPECT_EQ(opens_, 0);

    file = openVolumeFile(L"16777220", 12345, 2);  // writes without truncating
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(::write(OsFileGetDescriptor(file), "P", 1), 1);
    OsFileClose(file);
    file = openVolumeFile(L"16777220", 12345, 1);
    EXPECT_EQ(test_support::readDescriptor(OsFileGetDescriptor(file)), "Present");
    OsFileClose(file);
}

// Through the real mount list and the default volume file opener, which needs the
// privilege to open files by handle; without it the test ends early.
TEST_F(VolumeNames, RealFileOnItsRealVolume) {
    const auto file = tmp_.addFile("real", "on disk");
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    std::optional<std::uint32_t> vid;
    for (const auto& name : DACopyBSDNames()) {
        const auto session = DASessionCreate();
        const auto disk = DADiskCreateFromBSDName(*session, name.c_str());
        const auto d = disk ? DADiskCopyDescription(*disk) : std::nullopt;
        if (d && d->volumeUUID && d->mediaBSDMajor == major(st.st_dev) &&
            d->mediaBSDMinor == minor(st.st_dev)) {
            const auto uuid = utils::uuidFromString(d->volumeUUID->data(), d->volumeUUID->size());
            vid = uuid.data[8] | uuid.data[9] << 8 | uuid.data[10] << 16 |
                  static_cast<std::uint32_t>(uuid.data[11]) << 24;
        }
    }
    if (!vid) {
        GTEST_SKIP() << "the temporary folder's file system has no volume UUID here";
    }
    const auto path = getFidVidPath({*vid, st.st_ino});
    if (!path && (errno == EPERM || errno == EOPNOTSUPP)) {
        GTEST_SKIP() << "no open by handle here";
    }
    const auto device = static_cast<std::int32_t>(major(st.st_dev) << 24 | minor(st.st_dev));
    EXPECT_EQ(path, utils::utf8ToWide(fmt::format("/.vol/{}/{}", device, st.st_ino)));
    OsFile* handle = openFidVid({*vid, st.st_ino}, 1);
    ASSERT_NE(handle, nullptr);
    EXPECT_EQ(test_support::readDescriptor(OsFileGetDescriptor(handle)), "on disk");
    OsFileClose(handle);
}

}  // namespace
