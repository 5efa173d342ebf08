#include "ETWMonitorCommon/transport/BatchUploader.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ETWMonitorCommon/Utility/AllocationTracking.h"
#include "ETWMonitorCommon/Utility/TextConversion.h"
#include "ETWMonitorCommon/transport/LoopbackHttpsServer.h"
#include "ETWMonitorCommon/transport/OfflineConfig.h"
#include "ETWMonitorCommon/transport/UploadTestSupport.h"
#include "support/MockEndpoint.h"
#include "support/MockReporting.h"
#include "support/TestPaths.h"

namespace {

using ::testing::NiceMock;
using ::testing::Return;

const char kUploaderReply200[] = R"({"raw": "HTTP/1.0 200 OK\r\nContent-Length: 0\r\n\r\n"})";
const char kUploaderReply500[] = R"({"raw": "HTTP/1.0 500 Oops\r\nContent-Length: 0\r\n\r\n"})";
const char kUploaderUuid[] = "00112233-4455-6677-8899-aabbccddeeff";

// Batches are told apart by their build number.
std::string numberedBatch(int buildNumber) {
    return upload_test::encodeBatch("buildNumber: " + std::to_string(buildNumber));
}

std::vector<std::string> decodedBodies(const std::vector<upload_test::ReceivedRequest>& requests) {
    std::vector<std::string> bodies;
    for (const auto& request : requests) {
        bodies.push_back(upload_test::decodeBatch(request.body));
    }
    return bodies;
}

std::string decodedBatch(int buildNumber) {
    return "buildNumber: " + std::to_string(buildNumber) + "\n";
}

// An event log told apart by its build number (field 5), with `padding` bytes of database id
// (field 7) after it.
std::string paddedBatch(std::uint32_t buildNumber, std::size_t padding) {
    const auto varint = [](std::uint64_t value) {
        std::string bytes;
        for (; value > 0x7F; value >>= 7) {
            bytes += static_cast<char>((value & 0x7F) | 0x80);
        }
        return bytes + static_cast<char>(value);
    };
    return "\x28" + varint(buildNumber) + "\x3A" + varint(padding) + std::string(padding, 'p');
}

// What the uploader holds in memory, as its allocator counts it.
std::int64_t batchBytesHeld() {
    return static_cast<std::int64_t>(
        hvalloc::track::TaggedAllocationCounter<BatchStringTag>::GlobalCounter::instance()
            .value.load());
}

class BatchUploaderTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { server_ = new transport_test::LoopbackHttpsServer(); }
    static void TearDownTestSuite() {
        delete server_;
        server_ = nullptr;
    }

    BatchUploaderTest() {
        settings_.set("Agent.OfflineFilesPath", offlineFolder().string());
        settings_.set("Agent.CaStorePath", test_support::tlsFixturesDir() + "/ca");
        settings_.set("Agent.ServerAddress", "localhost");
        settings_.set("Agent.ConnectionTimeout", "5s");
        settings_.set("Offline.uploadTimeout", "1ms");
        settings_.set("Offline.failureUploadTimeout", "1ms");
        settings_.set("Offline.MaxUploadTimeout", "1");
        serverUp();
        ON_CALL(machineState_, getMachineInfo())
            .WillByDefault(Return(MachineInfo::fromText(
                std::wstring(L"host:") + L"00112233-4455-6677-8899-aabbccddeeff", ':')));
    }

    // The loopback server doubles as debug server 0, which takes two copies of every batch
    // `delay` seconds apart.
    void oneDebugServerWithTwoCopies(const std::string& delay) {
        settings_.set("ServerMultiplier.Instances", "1");
        settings_.set("ServerMultiplier_0.ServerAddress", "localhost");
        settings_.set("ServerMultiplier_0.ServerDataPort", std::to_string(server_->port()));
        settings_.set("ServerMultiplier_0.ServerDataMultiplier", "2");
        settings_.set("Offline.DebugServerUploadsDelay", delay);
    }

    std::filesystem::path offlineFolder() const { return settings_.folder() / "offline"; }
    void serverUp() { settings_.set("Agent.ServerDataPort", std::to_string(server_->port())); }
    void serverDown() {
        settings_.set("Agent.ServerDataPort", std::to_string(transport_test::closedLoopbackPort()));
    }

    // Settings are read now: change them only while no uploader runs.
    std::unique_ptr<BatchUploader> startUploader(bool purge = false) {
        configuration_ = settings_.make();
        config_ = readOfflineConfig(*configuration_, false);
        return std::make_unique<BatchUploader>(&reporting_, configuration_.get(), &config_,
                                               &machineState_, purge);
    }

    std::string storedProgress() const {
        return utils::wideToUtf8(settings_.make()->getString(L"Offline.ServerState", L""));
    }
    void storeProgress(const std::string& text) {
        auto configuration = settings_.make();
        ASSERT_TRUE(configuration->setPolicyValue(L"Offline.ServerState",
                                                  std::wstring(text.begin(), text.end())));
        configuration->sync();
    }
    std::set<std::string> batchFiles() const {
        std::set<std::string> names;
        std::error_code ignored;
        for (const auto& entry : std::filesystem::directory_iterator(offlineFolder(), ignored)) {
            names.insert(entry.path().filename().string());
        }
        return names;
    }
    bool logged(const std::string& text) const {
        const auto lines = reporting_.messages();
        return std::any_of(lines.begin(), lines.end(), [&](const std::string& line) {
            return line.find(text) != std::string::npos;
        });
    }

    static transport_test::LoopbackHttpsServer* server_;
    mutable upload_test::UploadSettings settings_;
    std::unique_ptr<ConfigurationManager> configuration_;
    OfflineConfig config_;
    RecordingReporting reporting_;
    NiceMock<MockMachineStateManager> machineState_;
};

transport_test::LoopbackHttpsServer* BatchUploaderTest::server_ = nullptr;

// Suites of their own so that CTest runs them in parallel: storage trouble, debug servers and
// shutdown, crashes of the agent, and a slow server.
class BatchUploaderFaultTest : public BatchUploaderTest {};
class BatchUploaderDebugTest : public BatchUploaderTest {};
class BatchUploaderKillTest : public BatchUploaderTest {};
class BatchUploaderSlowServerTest : public BatchUploaderTest {};

// While the server is down batches go to the folder; the next start sends them in order and
// empties the folder.
TEST_F(BatchUploaderTest, BatchesOutliveAnOutageAndARestart) {
    serverDown();
    {
        auto uploader = startUploader();
        EXPECT_TRUE(logged("Offline handler started (0 batches found)"));
        for (int i = 1; i <= 3; ++i) {
            uploader->addBatch(numberedBatch(i));
        }
        EXPECT_TRUE(upload_test::waitUntil([&] { return batchFiles().size() == 3; }));
    }
    EXPECT_EQ(batchFiles(), (std::set<std::string>{"0.pbd", "1.pbd", "2.pbd"}));
    EXPECT_EQ(storedProgress(), "0,0");

    serverUp();
    // A failure limit of 0 sets no limit rather than stopping the main server.
    settings_.set("Offline.MaxFailure", "0");
    server_->plan(kUploaderReply200);
    {
        auto uploader = startUploader();
        EXPECT_TRUE(logged("Offline handler started (3 batches found)"));
        EXPECT_TRUE(upload_test::waitUntil([&] { return batchFiles().empty(); }));
    }
    const auto requests = upload_test::receivedRequests(*server_);
    ASSERT_EQ(requests.size(), 3U);
    EXPECT_EQ(requests[0].target, std::string("/EVENTS/V2/host:") + kUploaderUuid);
    EXPECT_EQ(decodedBodies(requests),
              (std::vector<std::string>{decodedBatch(1), decodedBatch(2), decodedBatch(3)}));
    EXPECT_EQ(storedProgress(), "");
}

// The recorded progress decides where the main server resumes; progress that names no stored
// batch is reported and every stored batch is sent again.
TEST_F(BatchUploaderTest, ResumesFromTheRecordedProgress) {
    struct Case {
        std::string progress;
        std::vector<int> sent;
        bool reported;
    };
    const Case cases[] = {
        {"0,7", {7, 8, 9}, false},
        {"0,12", {5, 6, 7, 8, 9}, true},
        {"1|0,9|1,5,2,6", {9}, false},  // shapes that are not entries are ignored
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.progress);
        reporting_.lines.clear();
        std::filesystem::create_directories(offlineFolder());
        for (int n = 5; n <= 9; ++n) {
            test_support::writeFile(offlineFolder() / (std::to_string(n) + ".pbd"),
                                    numberedBatch(n));
        }
        storeProgress(c.progress);
        server_->plan(kUploaderReply200);
        {
            auto uploader = startUploader();
            EXPECT_TRUE(upload_test::waitUntil([&] { return batchFiles().empty(); }));
        }
        std::vector<std::string> expected;
        for (const int n : c.sent) {
            expected.push_back(decodedBatch(n));
        }
        EXPECT_EQ(decodedBodies(upload_test::receivedRequests(*server_)), expected);
        EXPECT_EQ(logged("Failure during batches loading (initialization/purging)"), c.reported);
    }
}

// Nothing is due for an hour: batches beyond MaxBatches in memory push the waiting ones to
// the folder, requestUpload sends one batch at once, and the destructor stores the rest.
TEST_F(BatchUploaderTest, MemoryLimitRequestUploadAndShutdown) {
    settings_.set("Offline.uploadTimeout", "1h");
    settings_.set("Offline.MaxBatches", "2");
    server_->plan(kUploaderReply200);
    {
        auto uploader = startUploader();
        for (int i = 1; i <= 3; ++i) {
            uploader->addBatch(numberedBatch(i));
        }
        EXPECT_EQ(batchFiles(), (std::set<std::string>{"0.pbd", "1.pbd"}));
        EXPECT_TRUE(uploader->requestUpload());
        ASSERT_TRUE(upload_test::waitUntil([&] { return batchFiles().count("0.pbd") == 0; }));
    }
    EXPECT_EQ(decodedBodies(upload_test::receivedRequests(*server_)),
              std::vector<std::string>{decodedBatch(1)});
    EXPECT_EQ(batchFiles(), (std::set<std::string>{"1.pbd", "2.pbd"}));
    EXPECT_EQ(test_support::readFile(offlineFolder() / "2.pbd"), numberedBatch(3));
    EXPECT_EQ(storedProgress(), "0,1");
}

// A slow server holds up only the upload thread: adding a batch or asking for an upload while a
// batch is on its way costs a file write at most.
TEST_F(BatchUploaderSlowServerTest, ASlowServerDoesNotHoldUpAddingBatches) {
    settings_.set("Offline.MaxBatches", "1");
    // The server's delay is twice the bound, so that a loaded machine's slow file write cannot
    // pass for a wait on the server, nor a wait on the server for a slow file write.
    server_->plan(R"({"delay": 4, "raw": "HTTP/1.0 200 OK\r\nContent-Length: 0\r\n\r\n"})");
    auto uploader = startUploader();
    uploader->addBatch(numberedBatch(1));
    ASSERT_TRUE(upload_test::waitUntil([&] { return !server_->requests().empty(); }));
    const auto started = std::chrono::steady_clock::now();
    for (int n = 2; n <= 3; ++n) {
        uploader->addBatch(numberedBatch(n));  // the second one writes a file
    }
    EXPECT_TRUE(uploader->requestUpload());
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_LT(took, std::chrono::milliseconds(2000))
        << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
    EXPECT_EQ(batchFiles(), (std::set<std::string>{"0.pbd", "1.pbd"}));
    server_->plan(kUploaderReply200);
    ASSERT_TRUE(upload_test::waitUntil([&] { return batchFiles().empty(); }));
    uploader.reset();
    EXPECT_EQ(storedProgress(), "");
}

// Each debug server gets its copies of every batch, each as a computer of its own.
TEST_F(BatchUploaderDebugTest, DebugServersGetTheirCopies) {
    oneDebugServerWithTwoCopies("0");
    server_->plan(kUploaderReply200);
    {
        auto uploader = startUploader();
        uploader->addBatch(numberedBatch(1));
        EXPECT_TRUE(upload_test::waitUntil(
            [&] { return upload_test::receivedRequests(*server_).size() == 3; }));
    }
    std::multiset<std::string> targets;
    for (const auto& request : upload_test::receivedRequests(*server_)) {
        targets.insert(request.target);
        EXPECT_EQ(upload_test::decodeBatch(request.body), decodedBatch(1));
    }
    EXPECT_EQ(targets, (std::multiset<std::string>{
                           std::string("/EVENTS/V2/host:") + kUploaderUuid,
                           "/EVENTS/V2/host_dbg0:00112233-4455-6677-8899-000000000001",
                           "/EVENTS/V2/host_dbg1:00112233-4455-6677-8899-000000000002"}));
    EXPECT_TRUE(batchFiles().empty());
    EXPECT_EQ(storedProgress(), "");
}

// Copies still due survive a restart: the recorded counts say which copies went out.
TEST_F(BatchUploaderDebugTest, DebugCopiesResumeAfterARestart) {
    oneDebugServerWithTwoCopies("3600");
    server_->plan(kUploaderReply200);
    {
        auto uploader = startUploader();
        uploader->addBatch(numberedBatch(1));
        uploader->addBatch(numberedBatch(2));
        // Both batches reach the main server and get their first copy; the second copies wait.
        ASSERT_TRUE(upload_test::waitUntil(
            [&] { return upload_test::receivedRequests(*server_).size() == 4; }));
    }
    EXPECT_EQ(batchFiles(), (std::set<std::string>{"0.pbd", "1.pbd"}));
    EXPECT_EQ(storedProgress(), "0,2|1,0,1,1,1");

    settings_.set("Offline.DebugServerUploadsDelay", "0");
    server_->plan(kUploaderReply200);
    {
        auto uploader = startUploader();
        ASSERT_TRUE(upload_test::waitUntil([&] { return batchFiles().empty(); }));
    }
    const auto requests = upload_test::receivedRequests(*server_);
    ASSERT_EQ(requests.size(), 2U);
    for (const auto& request : requests) {
        EXPECT_EQ(request.target, "/EVENTS/V2/host_dbg1:00112233-4455-6677-8899-000000000002");
    }
    EXPECT_EQ(decodedBodies(requests),
              (std::vector<std::string>{decodedBatch(1), decodedBatch(2)}));
    EXPECT_EQ(storedProgress(), "");
}

// With sending forced at shutdown, stop sends every queued batch in order whatever the
// back-off. A debug server that is down keeps the batches in the folder, and its failed copy
// is not recorded as sent.
TEST_F(BatchUploaderDebugTest, StopSendsEverythingWhenForced) {
    settings_.set("Offline.ForceSendEventsBeforeShutdown", "true");
    settings_.set("Offline.failureUploadTimeout", "1h");
    settings_.set("Offline.MaxUploadTimeout", "7200");
    settings_.set("ServerMultiplier.Instances", "1");
    settings_.set("ServerMultiplier_0.ServerAddress", "localhost");
    settings_.set("ServerMultiplier_0.ServerDataPort",
                  std::to_string(transport_test::closedLoopbackPort()));
    server_->plan(kUploaderReply500);
    auto uploader = startUploader();
    for (int i = 1; i <= 3; ++i) {
        uploader->addBatch(numberedBatch(i));
    }
    // The first attempt failed; the next one would be an hour away.
    ASSERT_TRUE(upload_test::waitUntil([&] { return !server_->requests().empty(); }));
    server_->plan(kUploaderReply200);
    uploader->stop();
    EXPECT_EQ(decodedBodies(upload_test::receivedRequests(*server_)),
              (std::vector<std::string>{decodedBatch(1), decodedBatch(2), decodedBatch(3)}));
    uploader.reset();
    EXPECT_EQ(batchFiles(), (std::set<std::string>{"0.pbd", "1.pbd", "2.pbd"}));
    EXPECT_EQ(storedProgress(), "0,3");
}

// Runs `body` in a child process, which must end killed by SIGKILL: a crash at a chosen moment,
// with no destructor storing anything afterwards.
void runUntilKilled(const std::function<void()>& body) {
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        body();
        _exit(3);  // the kill never came
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
}

// A crash right after the clean-up deleted the last delivered file leaves the record behind
// an empty folder; the next run numbers from 0 again and dies before its first cycle. The run
// after that must still deliver every batch that reached the disk.
TEST_F(BatchUploaderKillTest, KillsAroundTheCleanUpLoseNoStoredBatch) {
    std::filesystem::create_directories(offlineFolder());
    for (int n = 0; n <= 2; ++n) {
        test_support::writeFile(offlineFolder() / (std::to_string(n) + ".pbd"), numberedBatch(n));
    }
    server_->plan(kUploaderReply200);
    runUntilKilled([&] {
        auto uploader = startUploader();
        uploader->setCleanupSeam([&] {
            if (batchFiles().empty()) {
                raise(SIGKILL);
            }
        });
        std::this_thread::sleep_for(std::chrono::seconds(20));
    });
    ASSERT_TRUE(batchFiles().empty());
    ASSERT_NE(storedProgress(), "");  // the crash came before the save

    serverDown();
    settings_.set("Offline.uploadTimeout", "1h");
    settings_.set("Offline.MaxBatches", "1");
    runUntilKilled([&] {
        auto uploader = startUploader();
        for (int n = 10; n <= 14; ++n) {
            uploader->addBatch(numberedBatch(n));
        }
        raise(SIGKILL);
    });
    const std::set<std::string> written = batchFiles();
    ASSERT_EQ(written.size(), 4U);  // the last batch was still in memory

    serverUp();
    settings_.set("Offline.uploadTimeout", "1ms");
    {
        auto uploader = startUploader();
        ASSERT_TRUE(upload_test::waitUntil([&] { return batchFiles().empty(); }));
    }
    std::map<std::string, int> received;
    for (const std::string& body : decodedBodies(upload_test::receivedRequests(*server_))) {
        ++received[body];
    }
    for (const int n : {0, 1, 2, 10, 11, 12, 13}) {
        EXPECT_GE(received[decodedBatch(n)], 1) << n;
    }
    EXPECT_FALSE(logged("deleted before every server confirmed"));
}

// A restart with the purge flag deletes every stored batch and numbers from 0 again.
TEST_F(BatchUploaderFaultTest, StartWithPurgeDeletesStoredBatches) {
    serverDown();
    auto uploader = startUploader();
    uploader->addBatch(numberedBatch(1));
    uploader->addBatch(numberedBatch(2));
    ASSERT_TRUE(upload_test::waitUntil([&] { return batchFiles().size() == 2; }));
    uploader->stop();
    reporting_.lines.clear();
    uploader->start(true);
    EXPECT_TRUE(batchFiles().empty());
    EXPECT_TRUE(logged("Offline handler started (0 batches found)"));
    uploader->addBatch(numberedBatch(3));
    ASSERT_TRUE(upload_test::waitUntil([&] { return batchFiles().size() == 1; }));
    EXPECT_EQ(test_support::readFile(offlineFolder() / "0.pbd"), numberedBatch(3));
}

// A folder that could not be scanned at start gets no batch file until it lists, and then
// numbering goes on after the files already there: none is overwritten.
TEST_F(BatchUploaderFaultTest, UnscannedFolderIsNeverOverwritten) {
    serverDown();
    test_support::writeFile(offlineFolder(), "not a folder yet");
    auto uploader = startUploader();
    EXPECT_TRUE(logged("Failure during batches loading (initialization/purging)"));
    const std::string added = numberedBatch(2);
    uploader->addBatch(added);

    // The folder appears with its batch file at once.
    const std::filesystem::path ready = settings_.folder() / "ready";
    std::filesystem::create_directory(ready);
    const std::string old = numberedBatch(1);
    test_support::writeFile(ready / "0.pbd", old);
    std::filesystem::remove(offlineFolder());
    std::filesystem::rename(ready, offlineFolder());
    ASSERT_TRUE(upload_test::waitUntil([&] { return batchFiles().count("1.pbd") == 1; }));
    uploader.reset();
    EXPECT_EQ(test_support::readFile(offlineFolder() / "0.pbd"), old);
    EXPECT_EQ(test_support::readFile(offlineFolder() / "1.pbd"), added);
}

// A batch whose file could not be written stays in memory and is still delivered.
TEST_F(BatchUploaderFaultTest, FailedWriteKeepsTheBatch) {
    server_->plan(kUploaderReply500);
    auto uploader = startUploader();
    std::filesystem::remove_all(offlineFolder());
    test_support::writeFile(offlineFolder(), "the folder is gone");
    const std::string batch = numberedBatch(4);
    uploader->addBatch(batch);
    ASSERT_TRUE(upload_test::waitUntil([&] {
        return logged("Failed during flush of the queue, some events may have been lost");
    }));
    server_->plan(kUploaderReply200);
    ASSERT_TRUE(upload_test::waitUntil([&] {
        const auto requests = upload_test::receivedRequests(*server_);
        return !requests.empty() && requests.back().body == batch;
    }));
}

// With the server down and a folder that takes no batch (not listable from the start, or
// failing every write), the batches held in memory keep to the folder's limits: at most
// MaxBatches, and their bytes below 90 % of the storage limit. The oldest go first, with an
// Error line; once the folder takes batches again, the next cycle stores those still held,
// in order.
TEST_F(BatchUploaderFaultTest, AFolderThatTakesNoBatchLeavesMemoryBounded) {
    constexpr std::size_t kPadding = 65536;
    const std::size_t batchSize = paddedBatch(0, kPadding).size();
    struct Case {
        const char* name;
        bool brokenAtStart;
        const char* maxBatches;
        const char* storageLimit;
        std::uint32_t held;
    };
    // 4 batches take 262,168 bytes, below 90 % of 300,000; 5 would not.
    for (const Case& c : {Case{"NotListableAtStart", true, "3", "1073741824", 3},
                          Case{"WritesFail", false, "20", "300000", 4}}) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(offlineFolder());
        reporting_.lines.clear();
        serverDown();
        // No cycle runs until the test asks for one.
        settings_.set("Offline.uploadTimeout", "1h");
        settings_.set("Offline.failureUploadTimeout", "1h");
        settings_.set("Offline.MaxBatches", c.maxBatches);
        settings_.set("Offline.MaxOfflineStorageSize", c.storageLimit);
        const auto breakFolder = [&] {
            std::filesystem::remove_all(offlineFolder());
            test_support::writeFile(offlineFolder(), "no folder");
        };
        if (c.brokenAtStart) {
            std::filesystem::create_directories(offlineFolder().parent_path());
            breakFolder();
        }
        const std::int64_t before = batchBytesHeld();
        auto uploader = startUploader();
        if (!c.brokenAtStart) {
            breakFolder();
        }
        constexpr std::uint32_t kAdded = 40;
        std::int64_t most = 0;
        for (std::uint32_t i = 0; i < kAdded; ++i) {
            uploader->addBatch(paddedBatch(i, kPadding));
            most = std::max(most, batchBytesHeld() - before);
        }
        // The one added before a drop makes room, and the counter's slack.
        EXPECT_LE(most, static_cast<std::int64_t>((c.held + 1) * batchSize + 16384));
        EXPECT_TRUE(
            logged("The offline folder takes no batches: 1 batches held in memory "
                   "dropped, oldest first (" +
                   std::to_string(batchSize) + " bytes)"));

        std::filesystem::remove(offlineFolder());
        std::filesystem::create_directory(offlineFolder());
        EXPECT_TRUE(uploader->requestUpload());
        ASSERT_TRUE(upload_test::waitUntil([&] { return batchFiles().size() == c.held; }));
        uploader.reset();
        EXPECT_EQ(batchFiles().size(), c.held);
        for (std::uint32_t k = 0; k < c.held; ++k) {
            EXPECT_EQ(test_support::readFile(offlineFolder() / (std::to_string(k) + ".pbd")),
                      paddedBatch(kAdded - c.held + k, kPadding))
                << k;
        }
        EXPECT_LE(batchBytesHeld() - before, 16384);
    }
}

// A batch on its way to the server is not dropped for the limits: it is delivered, and the
// upload goes on with the newest batch held.
TEST_F(BatchUploaderSlowServerTest, ABatchOnItsWayIsNeverDropped) {
    settings_.set("Offline.MaxBatches", "2");
    server_->plan(R"({"delay": 1, "raw": "HTTP/1.0 200 OK\r\nContent-Length: 0\r\n\r\n"})");
    auto uploader = startUploader();
    uploader->addBatch(paddedBatch(0, 4096));
    ASSERT_TRUE(upload_test::waitUntil([&] { return !server_->requests().empty(); }));
    std::filesystem::remove_all(offlineFolder());
    test_support::writeFile(offlineFolder(), "no folder");
    for (std::uint32_t i = 1; i <= 6; ++i) {
        uploader->addBatch(paddedBatch(i, 4096));
    }
    ASSERT_TRUE(upload_test::waitUntil([&] { return server_->requests().size() == 2; }));
    uploader.reset();
    std::vector<std::string> bodies;
    for (const auto& request : upload_test::receivedRequests(*server_)) {
        bodies.push_back(request.body);
    }
    EXPECT_EQ(bodies, (std::vector<std::string>{paddedBatch(0, 4096), paddedBatch(6, 4096)}));
}

// A stored batch whose file vanished is passed over: no request goes out without its body.
TEST_F(BatchUploaderFaultTest, MissingBatchFileIsNeverSentEmpty) {
    std::filesystem::create_directories(offlineFolder());
    test_support::writeFile(offlineFolder() / "5.pbd", numberedBatch(5));
    test_support::writeFile(offlineFolder() / "6.pbd", numberedBatch(6));
    server_->plan(R"({"delay": 0.5, "raw": "HTTP/1.0 200 OK\r\nContent-Length: 0\r\n\r\n"})");
    auto uploader = startUploader();
    // Batch 5 is on its way (the server holds its reply) when batch 6 disappears.
    ASSERT_TRUE(upload_test::waitUntil([&] { return !server_->requests().empty(); }));
    std::filesystem::remove(offlineFolder() / "6.pbd");
    ASSERT_TRUE(upload_test::waitUntil([&] {
        return logged("Failed while processing file " + (offlineFolder() / "6.pbd").string());
    }));
    uploader.reset();
    const auto requests = upload_test::receivedRequests(*server_);
    ASSERT_EQ(requests.size(), 1U);
    EXPECT_EQ(upload_test::decodeBatch(requests[0].body), decodedBatch(5));
    EXPECT_EQ(storedProgress(), "");
}

// A client certificate that does not load fails each attempt instead of ending the agent, also
// in the sending at shutdown; the batch waits for a setting that works.
TEST_F(BatchUploaderFaultTest, UnloadableClientCertificateKeepsTheBatch) {
    std::filesystem::create_directories(offlineFolder());
    test_support::writeFile(offlineFolder() / "5.pbd", numberedBatch(5));
    const std::filesystem::path junk = settings_.folder() / "agent.p12";
    test_support::writeFile(junk, "not a PKCS#12 bundle");
    settings_.set("Agent.AgentCertificateForServerConnection", junk.string());
    settings_.set("Offline.ForceSendEventsBeforeShutdown", "true");
    server_->plan(kUploaderReply200);
    {
        auto uploader = startUploader();
        ASSERT_TRUE(upload_test::waitUntil([&] { return logged("Failed to upload batch"); }));
    }
    EXPECT_TRUE(server_->requests().empty());
    EXPECT_EQ(batchFiles(), std::set<std::string>{"5.pbd"});

    settings_.set("Agent.AgentCertificateForServerConnection", "");
    {
        auto uploader = startUploader();
        ASSERT_TRUE(upload_test::waitUntil([&] { return batchFiles().empty(); }));
    }
    const auto requests = upload_test::receivedRequests(*server_);
    ASSERT_EQ(requests.size(), 1U);
    EXPECT_EQ(upload_test::decodeBatch(requests[0].body), decodedBatch(5));
}

}  // namespace
