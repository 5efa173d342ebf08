#include "ETWMonitorCommon/transport/OfflineConfig.h"

#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "ETWMonitorCommon/transport/UploadTestSupport.h"

namespace {

TEST(OfflineConfig, DefaultsAreTheDocumentedOnes) {
    upload_test::UploadSettings settings;
    const OfflineConfig config = readOfflineConfig(*settings.make(), false);
    EXPECT_EQ(config.uploadThreshold, 5000);
    EXPECT_EQ(config.batchRotationThreshold, 33'554'432U);
    EXPECT_EQ(config.offlineDirectory, (settings.folder() / "data" / "offline").string());
    EXPECT_EQ(config.maxFailure, 65535);
    EXPECT_EQ(config.maxBatches, 20);
    EXPECT_EQ(config.batchExtension, ".pbd");
    EXPECT_EQ(config.serializeTimeout, 420'000'000U);
    EXPECT_EQ(config.uploadTimeout, 100'000U);
    EXPECT_EQ(config.failureUploadTimeout, 5'000'000U);
    EXPECT_EQ(config.maxUploadTimeout, 1200);
    EXPECT_EQ(config.debugServerUploadsDelay, 10);
    EXPECT_EQ(config.minutesBeforeReporting, 30);
    EXPECT_EQ(config.maxOfflineStorageSize, 1'073'741'824U);
    EXPECT_FALSE(config.synchronous);
    EXPECT_FALSE(config.forceSendEventsBeforeShutdown);
}

// How each kind of value reads.
TEST(OfflineConfig, ValuesReadByTheirKind) {
    struct Case {
        const char* path;
        const char* value;
        std::function<std::uint64_t(const OfflineConfig&)> field;
        std::uint64_t expected;
    };
    const auto serialize = [](const OfflineConfig& c) { return c.serializeTimeout; };
    const auto upload = [](const OfflineConfig& c) { return c.uploadTimeout; };
    const Case cases[] = {
        {"Offline.SerializeTimeout", "45s", serialize, 45'000'000},
        {"Offline.SerializeTimeout", "3", serialize, 180'000'000},
        {"Offline.SerializeTimeout", "soon", serialize, 420'000'000},
        {"Offline.uploadTimeout", "250ms", upload, 250'000},
        {"Offline.uploadTimeout", "250", upload, 100'000},
        {"Offline.uploadTimeout", "0", upload, 0},
        {"Offline.MaxBatches", "70000", [](const OfflineConfig& c) { return c.maxBatches; }, 4464},
        {"Offline.MaxFailure", "0", [](const OfflineConfig& c) { return c.maxFailure; }, 0},
        {"Offline.MaxOfflineStorageSize", "5000",
         [](const OfflineConfig& c) { return c.maxOfflineStorageSize; }, 5000},
        {"Offline.ForceSendEventsBeforeShutdown", "true",
         [](const OfflineConfig& c) { return c.forceSendEventsBeforeShutdown; }, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.path) + "=" + c.value);
        upload_test::UploadSettings settings;
        settings.set(c.path, c.value);
        EXPECT_EQ(c.field(readOfflineConfig(*settings.make(), false)), c.expected);
    }

    upload_test::UploadSettings settings;
    settings.set("Agent.OfflineFilesPath", "/var/tmp/batches");
    const OfflineConfig config = readOfflineConfig(*settings.make(), true);
    EXPECT_EQ(config.offlineDirectory, "/var/tmp/batches");
    EXPECT_TRUE(config.synchronous);
}

}  // namespace
