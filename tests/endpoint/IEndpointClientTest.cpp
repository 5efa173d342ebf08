#include "endpoint/IEndpointClient.h"

#include <fcntl.h>

#include <cerrno>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/DiskArbitration/DiskArbitration_control.h"
#include "platform/volfs/volfs_control.h"
#include "support/FileTestSupport.h"
#include "support/MockEndpoint.h"

namespace {

using ::testing::ElementsAre;
using ::testing::Return;

UniqueModuleIdentifier identifierOf(bool sha1, std::uint8_t sha1Byte, bool sha256,
                                    std::uint8_t sha256Byte) {
    std::array<std::uint8_t, 20> one{};
    std::array<std::uint8_t, 32> two{};
    one[19] = sha1Byte;
    two[31] = sha256Byte;
    return UniqueModuleIdentifier(sha1 ? Sha1Hash(StaticBufferHash<20>(one)) : Sha1Hash(),
                                  sha256 ? Sha256Hash(StaticBufferHash<32>(two)) : Sha256Hash());
}

TEST(EndpointClientInterface, KillRequestsThatNameNoProcessOrFileAreRefused) {
    struct Row {
        const char* name;
        std::uint32_t pid;
        UniqueModuleIdentifier id;
        bool refused;
    };
    const Row rows[] = {
        {"init, whatever the hash", 1, identifierOf(true, 7, false, 0), true},
        {"every process, no hash", 0, identifierOf(false, 0, false, 0), true},
        {"every process, zero SHA-1 only", 0, identifierOf(true, 0, false, 0), true},
        {"every process, both zero", 0, identifierOf(true, 0, true, 0), true},
        {"every process, a SHA-1", 0, identifierOf(true, 1, false, 0), false},
        {"every process, zero SHA-1 and a SHA-256", 0, identifierOf(true, 0, true, 9), false},
        {"one process, no hash", 4242, identifierOf(false, 0, false, 0), false},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(IEndpointClient::isRefusedKillRequest(row.pid, row.id), row.refused) << row.name;
    }
}

TEST(EndpointClientInterface, KillByIdentifierMeansEveryProcess) {
    MockEndpointClient client;
    const UniqueModuleIdentifier id = identifierOf(true, 3, false, 0);
    EXPECT_CALL(client, killProcess(0u, id))
        .WillOnce(Return(IEndpointClient::KillProcessResult::SystemProcess));
    EXPECT_EQ(client.killProcess(id), IEndpointClient::KillProcessResult::SystemProcess);
    EXPECT_EQ(killProcessResultText(static_cast<IEndpointClient::KillProcessResult>(7)),
              "unknown error");
}

// Volume files are the files of a temporary folder; only the second location still opens.
TEST(EndpointClientInterface, FilePathsKeepOnlyTheLocationsThatOpen) {
    test_support::TempFolder tmp;
    const std::string present = tmp.addFile("present", "content").string();
    DADiskDescription disk;
    disk.volumeMountable = true;
    disk.volumeNetwork = false;
    disk.volumePath = "/Volumes/x";
    disk.volumeUUID = "11111111-2222-3333-4455-667788990011";
    disk.mediaBSDMajor = 1;
    disk.mediaBSDMinor = 4;
    platform_control::setDisks(
        std::vector<std::pair<std::string, DADiskDescription>>{{"disk1s1", disk}});
    platform_control::setVolumeFileOpener([present](std::int32_t, std::uint64_t fileId, int flags) {
        if (fileId != 22) {
            errno = ENOENT;
            return -1;
        }
        return ::open(present.c_str(), flags);
    });
    constexpr std::uint32_t kVid = 0x77665544;

    MockEndpointClient client;
    EXPECT_CALL(client, getFileIds(::testing::_))
        .WillOnce(Return(std::vector<FidVid>{{kVid, 11}, {kVid, 22}}));
    const std::vector<std::wstring> paths = client.getFilePaths(identifierOf(true, 1, false, 0));
    platform_control::setDisks(std::nullopt);
    platform_control::setVolumeFileOpener({});
    EXPECT_THAT(paths, ElementsAre(L"/.vol/16777220/22"));
}

}  // namespace
