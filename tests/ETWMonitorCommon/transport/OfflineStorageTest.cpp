#include "ETWMonitorCommon/transport/OfflineStorage.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <iterator>
#include <set>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ETWMonitorCommon/transport/OfflineConfig.h"
#include "support/MockReporting.h"
#include "support/PythonOracle.h"

namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

class OfflineStorageTest : public ::testing::Test {
protected:
    OfflineStorageTest() { config_.offlineDirectory = (dir_.path() / "offline").string(); }

    std::filesystem::path folder() const { return config_.offlineDirectory.string(); }
    void put(const std::string& name, const std::string& bytes) {
        test_support::writeFile(folder() / name, bytes);
    }
    bool logged(const std::string& text) const {
        const auto lines = reporting_.messages();
        return std::any_of(lines.begin(), lines.end(), [&](const std::string& line) {
            return line.find(text) != std::string::npos;
        });
    }

    test_support::TempDir dir_;
    OfflineConfig config_;
    RecordingReporting reporting_;
};

TEST_F(OfflineStorageTest, ScanListsBatchFilesInNumberOrder) {
    OfflineStorage storage(&config_, &reporting_);
    put("3.pbd", "aaa");
    put("10.pbd", "b");
    put("2.PBD", "cc");
    put("0042x.pbd", "dddd");
    put("notes.txt", "ignored");
    put("x.pbd", "ignored");
    put("4294967296.pbd", "out of range");
    std::filesystem::create_directory(folder() / "5.pbd");
    put("7.pbd.tmp", "torn");

    const auto numbers = storage.scanAndPurge(false);
    ASSERT_TRUE(numbers);
    EXPECT_THAT(*numbers, ElementsAre(2, 3, 10, 42));
    EXPECT_EQ(storage.totalBytes(), 10U);
    // A temporary left by a crash mid-write goes; what is not ours stays.
    EXPECT_FALSE(std::filesystem::exists(folder() / "7.pbd.tmp"));
    EXPECT_TRUE(std::filesystem::exists(folder() / "notes.txt"));
    EXPECT_TRUE(reporting_.lines.empty());
}

// The storage limit deletes from the oldest batch until the size is below 90 % of it.
TEST_F(OfflineStorageTest, PurgeDeletesOldestBatchesFirst) {
    config_.maxOfflineStorageSize = 1000;  // threshold 900
    OfflineStorage storage(&config_, &reporting_);
    for (int i = 0; i < 10; ++i) {
        put(std::to_string(i) + ".pbd", std::string(100, 'x'));
    }
    const auto numbers = storage.scanAndPurge(false);
    ASSERT_TRUE(numbers);
    EXPECT_THAT(*numbers, ElementsAre(2, 3, 4, 5, 6, 7, 8, 9));
    EXPECT_EQ(storage.totalBytes(), 800U);
    EXPECT_TRUE(logged("Offline data size exceeded maximum (1000)"));
    EXPECT_TRUE(logged("...2 data batches deleted"));
    EXPECT_THAT(reporting_.messagesAt(ReportingLevelError),
                ElementsAre("Offline data batches 0 to 1 deleted before every server confirmed "
                            "them"));

    const auto none = storage.scanAndPurge(true);
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());
    EXPECT_TRUE(std::filesystem::is_empty(folder()));
    EXPECT_EQ(storage.totalBytes(), 0U);
    EXPECT_EQ(reporting_.messagesAt(ReportingLevelError).size(), 1U);  // asked for: no loss
}

// A maximum of 0 sets no limit: every stored batch stays.
TEST_F(OfflineStorageTest, ZeroMaximumKeepsEveryBatch) {
    config_.maxOfflineStorageSize = 0;
    OfflineStorage storage(&config_, &reporting_);
    for (int i = 0; i < 3; ++i) {
        put(std::to_string(i) + ".pbd", std::string(100, 'x'));
    }
    const auto numbers = storage.scanAndPurge(false);
    ASSERT_TRUE(numbers);
    EXPECT_THAT(*numbers, ElementsAre(0, 1, 2));
    EXPECT_EQ(storage.totalBytes(), 300U);
    EXPECT_GT(storage.purgeThreshold(), storage.totalBytes());
    EXPECT_FALSE(logged("data batches deleted"));
}

// A folder that is no folder: nothing lists, nothing is written, each is said.
TEST_F(OfflineStorageTest, UnusableFolderIsReported) {
    test_support::writeFile(folder(), "a file where the folder belongs");
    OfflineStorage storage(&config_, &reporting_);
    EXPECT_TRUE(logged("Offline mode directory creation failed, events will not be saved"));
    EXPECT_FALSE(storage.scanAndPurge(false));
    EXPECT_TRUE(logged("Failed while processing file " + folder().string()));
    EXPECT_FALSE(storage.writeBatchFile("batch", 0));
    EXPECT_TRUE(logged("Failed during flush of the queue, some events may have been lost"));
    EXPECT_EQ(storage.totalBytes(), 0U);
    storage.removeBatchFile(3);
    EXPECT_TRUE(logged("Failed while removing file " + (folder() / "3.pbd").string()));
}

TEST_F(OfflineStorageTest, OpenedBatchesAndMissingFiles) {
    OfflineStorage storage(&config_, &reporting_);
    ASSERT_TRUE(storage.writeBatchFile("stored bytes", 7));
    EXPECT_EQ(storage.totalBytes(), 12U);
    EXPECT_EQ(test_support::readFile(folder() / "7.pbd"), "stored bytes");

    BatchSource stored = openBatch(storage, QueuedBatch{std::uint32_t{7}, {}});
    EXPECT_EQ(stored.name, "offline7");
    EXPECT_FALSE(stored.missing);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(*stored.stream), {}), "stored bytes");

    BatchSource live = openBatch(storage, QueuedBatch{BatchString("in memory"), {}});
    EXPECT_EQ(live.name, "live");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(*live.stream), {}), "in memory");

    storage.removeBatchFile(7);
    EXPECT_EQ(storage.totalBytes(), 0U);
    EXPECT_TRUE(openBatch(storage, QueuedBatch{std::uint32_t{7}, {}}).missing);
}

std::string killTestBatch(std::uint32_t number) {
    std::string bytes(1 << 20, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        bytes[i] = static_cast<char>('a' + (i + number) % 26);
    }
    return bytes;
}

// A writer killed at an arbitrary point leaves every batch it had reported stored intact, and
// nothing that the next scan takes for a batch is torn.
TEST_F(OfflineStorageTest, KillDuringWritesLosesNoAcknowledgedBatch) {
    int acknowledgements[2];
    ASSERT_EQ(pipe(acknowledgements), 0);
    const pid_t writer = fork();
    ASSERT_GE(writer, 0);
    if (writer == 0) {
        close(acknowledgements[0]);
        DummyIReporting quiet;
        OfflineStorage storage(&config_, &quiet);
        for (std::uint32_t number = 0;; ++number) {
            if (!storage.writeBatchFile(killTestBatch(number), number) ||
                write(acknowledgements[1], &number, sizeof number) != sizeof number) {
                _exit(1);
            }
        }
    }
    close(acknowledgements[1]);
    std::set<std::uint32_t> acknowledged;
    std::uint32_t number = 0;
    while (acknowledged.size() < 5 &&
           read(acknowledgements[0], &number, sizeof number) == sizeof number) {
        acknowledged.insert(number);
    }
    kill(writer, SIGKILL);
    waitpid(writer, nullptr, 0);
    while (read(acknowledgements[0], &number, sizeof number) == sizeof number) {
        acknowledged.insert(number);
    }
    close(acknowledgements[0]);
    ASSERT_EQ(acknowledged.size() >= 5, true);

    OfflineStorage storage(&config_, &reporting_);
    const auto numbers = storage.scanAndPurge(false);
    ASSERT_TRUE(numbers);
    for (const std::uint32_t stored : *numbers) {
        EXPECT_EQ(test_support::readFile(folder() / (std::to_string(stored) + ".pbd")),
                  killTestBatch(stored))
            << "batch " << stored << " is torn";
    }
    for (const std::uint32_t done : acknowledged) {
        EXPECT_THAT(*numbers, Contains(done));
    }
}

}  // namespace
