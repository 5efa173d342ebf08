// The audit pipe against the stand-in device: configuration, the reader thread, start and
// stop, and records written into the device coming out of the provider as events.

#include "libwardhook/audit/AuditPipe.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <thread>
#include <vector>

#include "libwardhook/audit/AuditPipeEventProvider.h"
#include "libwardhook/audit/BsmFixtures.h"
#include "libwardhook/packets/HVReporter.h"
#include "libwardhook/packets/NetworkMonitor.h"
#include "libwardhook/packets/PacketRecorder.h"
#include "libwardhook/tutils/RawPacketFormat.h"
#include "platform/bsm/auditpipe_control.h"
#include "platform/libproc/libproc_control.h"
#include "platform/sysctl/sysctl_control.h"
#include "support/HeapInUse.h"
#include "support/TempRoot.h"

namespace macOS_hips {
namespace {

using namespace std::chrono_literals;
using namespace test;
using platform_control::FakeAuditPipe;

constexpr auto kBound = 5s;
constexpr std::uint32_t kClasses = 0x400001F3;

// Points new pipes at a stand-in device, with a kernel release that picks the watcher.
class DeviceEnvironment {
public:
    explicit DeviceEnvironment(const std::string& release = "23.4.0") {
        AUDITPIPE_DEV = device.path().c_str();
        platform_control::setOsRelease(release);
        platform_control::setFakeProcesses({
            {.pid = 4242, .ppid = 1, .cwd = "/srv/data"},
            {.pid = 100, .ppid = 1, .cwd = "/home/hundred"},
        });
    }
    ~DeviceEnvironment() {
        platform_control::clearFakeProcesses();
        platform_control::setOsRelease(std::nullopt);
        AUDITPIPE_DEV = "/dev/auditpipe";
    }

    FakeAuditPipe device;
};

// The next batch of the provider, waited for a bounded time; a provider that delivers
// nothing in time is stopped so that the waiting thread ends.
std::vector<EventVariant> fetchBounded(EventProvider& provider) {
    auto batch = std::async(std::launch::async, [&] { return provider.fetch_events(); });
    if (batch.wait_for(kBound) != std::future_status::ready) {
        ADD_FAILURE() << "no events in time";
        provider.stop();
    }
    return batch.get();
}

// The events of the next batches, until at least `count` have come (bounded).
std::vector<EventVariant> fetchAtLeast(EventProvider& provider, std::size_t count) {
    std::vector<EventVariant> events;
    while (events.size() < count && !::testing::Test::HasFailure()) {
        for (EventVariant& event : fetchBounded(provider)) {
            events.push_back(std::move(event));
        }
    }
    return events;
}

// Until the device has handed out everything written into it.
bool drained(const FakeAuditPipe& device) {
    const auto until = std::chrono::steady_clock::now() + kBound;
    while (device.pending() != 0) {
        if (std::chrono::steady_clock::now() > until) {
            return false;
        }
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

TEST(AuditPipeSetup, ConfiguresTheDeviceInOrder) {
    DeviceEnvironment environment;
    environment.device.setQueueLimitMax(4096);
    AuditPipe pipe;
    EXPECT_TRUE(pipe.is_valid());
    const auto requests = environment.device.requests();
    ASSERT_EQ(requests.size(), 5u);
    EXPECT_EQ(requests[0].code, AUDITPIPE_SET_PRESELECT_MODE);
    EXPECT_EQ(requests[1].code, AUDITPIPE_GET_QLIMIT_MAX);
    EXPECT_EQ(requests[2].code, AUDITPIPE_SET_QLIMIT);
    EXPECT_EQ(requests[3].code, AUDITPIPE_SET_PRESELECT_FLAGS);
    EXPECT_EQ(requests[4].code, AUDITPIPE_SET_PRESELECT_NAFLAGS);
    EXPECT_EQ(environment.device.preselectMode(), AUDITPIPE_PRESELECT_MODE_LOCAL);
    EXPECT_EQ(environment.device.queueLimit(), 4096u);
    for (const au_mask_t mask :
         {environment.device.preselectFlags(), environment.device.preselectNaFlags()}) {
        EXPECT_EQ(mask.am_success, kClasses);
        EXPECT_EQ(mask.am_failure, kClasses);
    }
}

// The configuration stops at the first request refused, and the pipe is unusable.
TEST(AuditPipeSetup, FailureAtEachStepLeavesThePipeUnusable) {
    const unsigned long steps[] = {AUDITPIPE_SET_PRESELECT_MODE, AUDITPIPE_GET_QLIMIT_MAX,
                                   AUDITPIPE_SET_QLIMIT, AUDITPIPE_SET_PRESELECT_FLAGS,
                                   AUDITPIPE_SET_PRESELECT_NAFLAGS};
    for (std::size_t failing = 0; failing < std::size(steps); ++failing) {
        DeviceEnvironment environment;
        environment.device.failRequest(steps[failing], EIO);
        AuditPipeEventProvider provider;
        EXPECT_FALSE(provider.start()) << failing;
        provider.stop();  // nothing to stop; must not block
        const auto requests = environment.device.requests();
        ASSERT_EQ(requests.size(), failing + 1) << failing;
        for (std::size_t i = 0; i <= failing; ++i) {
            EXPECT_EQ(requests[i].code, steps[i]) << failing;
        }
    }
}

TEST(AuditPipeSetup, WithoutDeviceThePipeIsUnusable) {
    DeviceEnvironment environment;
    AUDITPIPE_DEV = "/nonexistent/auditpipe";
    AuditPipeEventProvider provider;
    EXPECT_FALSE(provider.start());
    provider.stop();
    EXPECT_FALSE(provider.reset());
    EXPECT_FALSE(provider.serialize_start());
    EXPECT_FALSE(provider.serialize_stop());
}

class AuditPipeReading : public ::testing::TestWithParam<const char*> {
protected:
    AuditPipeReading() : environment(GetParam()) {}

    bool write(const std::string& name) { return environment.device.write(fixture(name)); }

    DeviceEnvironment environment;  // outlives the provider, which holds the device open
    AuditPipeEventProvider provider;
};

// Darwin 23 watches with the kernel queue, Darwin 14 with select.
INSTANTIATE_TEST_SUITE_P(Watchers, AuditPipeReading, ::testing::Values("23.4.0", "14.5.0"));

TEST_P(AuditPipeReading, RecordsComeOutAsEvents) {
    ASSERT_TRUE(provider.start());
    ASSERT_TRUE(write("execve.bsm"));  // three records: three paths, two, one
    const auto events = fetchAtLeast(provider, 2);
    ASSERT_EQ(names(events), (std::vector<std::string>{"ExecveEvent", "ExecveEvent"}));
    EXPECT_EQ(std::get<ExecveEvent>(events[0]).path, "/bin/sh");
    EXPECT_EQ(std::get<ExecveEvent>(events[0]).second_path, "/home/u/run.sh");
    EXPECT_EQ(std::get<ExecveEvent>(events[1]).path, "/bin/ls");
    provider.stop();
    // The one-path record gave nothing, so the next batch is the stop.
    EXPECT_EQ(names(fetchBounded(provider)), std::vector<std::string>{"StoppedEvent"});
}

// Several records in one write of the device are all read, though the device becomes
// readable only once.
TEST_P(AuditPipeReading, RecordsOfOneWriteAreAllDelivered) {
    ASSERT_TRUE(provider.start());
    ASSERT_TRUE(environment.device.write(fixture("fork.bsm") + fixture("exit.bsm")));
    EXPECT_EQ(names(fetchAtLeast(provider, 2)),
              (std::vector<std::string>{"ForkEvent", "ExitEvent"}));
}

// A read that ends inside a record keeps its start for the next, and bytes that begin no
// record are passed over (a stray byte, and a header whose length is out of bounds), as
// au_read_rec passes them; the records around them come out whole and in order.
TEST_P(AuditPipeReading, RecordsCutAcrossReadsAndStrayBytesBetweenThem) {
    ASSERT_TRUE(provider.start());
    const std::string fork = fixture("fork.bsm");
    const std::string exit = fixture("exit.bsm");
    ASSERT_TRUE(environment.device.write(fork.substr(0, 3)));
    ASSERT_TRUE(drained(environment.device));
    std::this_thread::sleep_for(20ms);
    ASSERT_TRUE(environment.device.write(fork.substr(3, 10)));
    ASSERT_TRUE(drained(environment.device));
    std::this_thread::sleep_for(20ms);
    const std::string outOfBounds("\x14\x00\x00\x00\x02", 5);
    ASSERT_TRUE(environment.device.write(fork.substr(13) + "\x07" + outOfBounds + exit));
    EXPECT_EQ(names(fetchAtLeast(provider, 2)),
              (std::vector<std::string>{"ForkEvent", "ExitEvent"}));
}

TEST_P(AuditPipeReading, WholeFileTableThroughTheDevice) {
    ASSERT_TRUE(provider.start());
    ASSERT_TRUE(write("file_calls.bsm"));  // 41 records in one write
    std::vector<std::string> all;
    // 33 of the numbers give events: 45 events in all.
    while (all.size() < 45 && !HasFailure()) {
        for (auto& name : names(fetchBounded(provider))) {
            all.push_back(std::move(name));
        }
    }
    EXPECT_EQ(all.size(), 45u);
    EXPECT_EQ(all.front(), "FileCreateEvent");   // 4, AUE_CREAT
    EXPECT_EQ(all.back(), "FileTruncateEvent");  // 43180
}

TEST_P(AuditPipeReading, ConnectGivesConnectAndEstablishedPackets) {
    ASSERT_TRUE(provider.start());
    ASSERT_TRUE(write("connect_v4.bsm"));
    auto events = fetchBounded(provider);
    ASSERT_EQ(names(events), std::vector<std::string>{"ConnectEvent"});

    PacketRecorder recorder;
    HVReporter reporter(&PacketRecorder::callback, &recorder);
    NetworkMonitor monitor;
    EXPECT_TRUE(monitor.handle_event(events[0], reporter));
    ASSERT_EQ(recorder.packets.size(), 2u);
    std::vector<std::uint32_t> kinds;
    for (const auto& packet : recorder.packets) {
        const auto type = hv::findRawAttribute(packet.data(), packet.size(), hv::ATT_EVENT_TYPE);
        ASSERT_TRUE(type);
        kinds.push_back(hv::loadLe32(type->value));
    }
    EXPECT_EQ(kinds, (std::vector<std::uint32_t>{hv::EVENT_PROCESS_IP_CONNECT,
                                                 hv::EVENT_PROCESS_IP_ESTABLISHED}));
}

TEST_P(AuditPipeReading, StopReleasesAWaitingConsumer) {
    ASSERT_TRUE(provider.start());
    auto batch = std::async(std::launch::async, [&] { return provider.fetch_events(); });
    EXPECT_EQ(batch.wait_for(50ms), std::future_status::timeout);  // nothing arrived
    provider.stop();
    ASSERT_EQ(batch.wait_for(kBound), std::future_status::ready);
    EXPECT_EQ(names(batch.get()), std::vector<std::string>{"StoppedEvent"});
}

// Records the reader queued before a stop wait for the next start; a flush of the device
// does not touch them.
TEST_P(AuditPipeReading, QueuedRecordsSurviveStopAndReset) {
    ASSERT_TRUE(provider.start());
    ASSERT_TRUE(write("close.bsm"));
    // Once the reader has taken the record off the device, it queues it before it sees
    // the stop.
    ASSERT_TRUE(drained(environment.device));
    provider.stop();
    EXPECT_EQ(names(fetchBounded(provider)), std::vector<std::string>{"StoppedEvent"});

    ASSERT_TRUE(write("exit.bsm"));
    EXPECT_TRUE(provider.reset());
    EXPECT_EQ(environment.device.pending(), 0u);

    ASSERT_TRUE(provider.start());
    EXPECT_EQ(names(fetchBounded(provider)), std::vector<std::string>{"CloseEvent"});
    ASSERT_TRUE(write("fork.bsm"));
    EXPECT_EQ(names(fetchBounded(provider)), std::vector<std::string>{"ForkEvent"});
}

// Without a test's device, the library reads the FIFO at /dev/auditpipe under the root, as
// the agent does in every build: opened before anyone feeds it, and read on after a feeder
// has gone.
TEST(AuditPipeAtTheRoot, RecordsWrittenToTheFifoComeOutAsEvents) {
    test_support::TempRoot root;
    platform_control::setOsRelease("23.4.0");
    std::filesystem::create_directories(root / "/dev");
    const std::string fifo = (root / "/dev/auditpipe").string();
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    {
        AuditPipeEventProvider provider;
        ASSERT_TRUE(provider.start());
        for (const char* name : {"fork.bsm", "exit.bsm"}) {
            const int feeder = open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
            ASSERT_GE(feeder, 0);
            const std::string bytes = fixture(name);
            EXPECT_EQ(::write(feeder, bytes.data(), bytes.size()),
                      static_cast<ssize_t>(bytes.size()));
            close(feeder);
        }
        EXPECT_EQ(names(fetchAtLeast(provider, 2)),
                  (std::vector<std::string>{"ForkEvent", "ExitEvent"}));
        provider.stop();
    }
    platform_control::setOsRelease(std::nullopt);
}

// What waiting records cost is their own bytes: a full record queue holds a million of them.
// Each read of one small record (as a reader that keeps up with a feed reads) used to keep
// the read's whole room of 64 KiB alive for as long as the record waited.
TEST(AuditPipe, WaitingRecordsHoldTheirBytesNotTheReadsRoom) {
    DeviceEnvironment environment;
    AuditPipe pipe;
    ASSERT_TRUE(pipe.is_valid());
    const std::string fork = fixture("fork.bsm");
    constexpr std::size_t kReads = 200;
    std::vector<AuRecord> waiting;
    waiting.reserve(kReads);
    // The reader's own buffer, made at the first read, is no record's.
    ASSERT_TRUE(environment.device.write(fork));
    ASSERT_EQ(pipe.read_records().size(), 1u);
    const std::size_t before = test_support::heapInUse();
    for (std::size_t i = 0; i < kReads; ++i) {
        ASSERT_TRUE(environment.device.write(fork));
        std::vector<AuRecord> read = pipe.read_records();
        ASSERT_EQ(read.size(), 1u);
        ASSERT_EQ(read[0].length, fork.size());
        waiting.push_back(std::move(read[0]));
    }
    const std::size_t held = test_support::heapInUse() - before;
    // The records' bytes, and the allocator's and the shared block's overhead for each.
    EXPECT_LT(held, kReads * (fork.size() + 128)) << held / kReads << " bytes a record";
}

TEST(AuditPipe, DropCountAndAddressText) {
    DeviceEnvironment environment;
    AuditPipe pipe;
    environment.device.setDrops(0x1'0000'0005);
    EXPECT_EQ(pipe.report_stats(), 5);  // the low 32 bits
    environment.device.failRequest(AUDITPIPE_GET_DROPS, EIO);
    EXPECT_EQ(pipe.report_stats(), -1);
    EXPECT_EQ(AuditPipe::ip_to_str(0x0100007F), "127.0.0.1");
}

}  // namespace
}  // namespace macOS_hips
