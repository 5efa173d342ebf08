// The engine with the audit pipe as its source: records written into the stand-in device
// come out of the engine's callback as packets. The engine is driven directly, since the
// device path lives in this binary's copy of the library, not in the loaded dylib's.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "libwardhook/audit/AuditPipe.h"
#include "libwardhook/engine/EventSourceChoice.h"
#include "libwardhook/engine/HipsImplementation.h"
#include "libwardhook/queue/EventQueue.h"
#include "libwardhook/tutils/RawPacketFormat.h"
#include "platform/bsm/auditpipe_control.h"
#include "platform/libproc/libproc_control.h"
#include "platform/sysctl/sysctl_control.h"
#include "support/BsmFixture.h"

namespace macOS_hips {
namespace {

using namespace std::chrono_literals;

struct Seen {
    std::uint32_t type = 0;
    std::optional<std::uint32_t> pid;
    std::optional<std::uint32_t> target;
};

// Ids the expectation leaves out match anything.
bool matches(const Seen& seen, const Seen& want) {
    return seen.type == want.type && (!want.pid || seen.pid == want.pid) &&
           (!want.target || seen.target == want.target);
}

// Every packet's event id and pids, in arrival order, from whichever thread delivers it.
class Packets {
public:
    static void callback(const void* data, std::uint64_t length, void* context) {
        Seen seen;
        std::optional<std::uint32_t> dropped;
        hv::RawAttributeWalker walker(data, length);
        while (const auto attribute = walker.next()) {
            if (attribute->length != 4) {
                continue;
            }
            if (attribute->id == hv::ATT_EVENT_TYPE) {
                seen.type = hv::loadLe32(attribute->value);
            } else if (attribute->id == hv::ATT_PROCESS_PID) {
                seen.pid = hv::loadLe32(attribute->value);
            } else if (attribute->id == hv::ATT_PROCESS_TARGET_PID) {
                seen.target = hv::loadLe32(attribute->value);
            } else if (attribute->id == hv::ATT_MISC_DROPPED_EVENTS) {
                dropped = hv::loadLe32(attribute->value);
            }
        }
        auto* self = static_cast<Packets*>(context);
        std::unique_lock lock(self->mutex_);
        self->all_.push_back(seen);
        if (dropped) {
            self->dropped_.push_back(*dropped);
        }
        self->arrived_.notify_all();
        // A host that cannot keep up: the engine waits in the callback while it is held.
        self->released_.wait(lock, [self] { return !self->held_; });
    }

    // From now on the next packet's callback waits until release.
    void hold() {
        std::lock_guard lock(mutex_);
        held_ = true;
    }
    void release() {
        {
            std::lock_guard lock(mutex_);
            held_ = false;
        }
        released_.notify_all();
    }

    // The counts of the status packets that told of dropped events, in order.
    std::vector<std::uint32_t> dropped() {
        std::lock_guard lock(mutex_);
        return dropped_;
    }

    // Waits (bounded) until `expected` has arrived after the first `from` packets, in that
    // order though not necessarily back to back; true when it did.
    bool waitForInOrder(std::size_t from, const std::vector<Seen>& expected) {
        std::unique_lock lock(mutex_);
        return arrived_.wait_for(lock, 10s, [&] {
            auto at = all_.begin() + static_cast<std::ptrdiff_t>(from);
            for (const Seen& want : expected) {
                at = std::find_if(at, all_.end(),
                                  [&](const Seen& seen) { return matches(seen, want); });
                if (at == all_.end()) {
                    return false;
                }
                ++at;
            }
            return true;
        });
    }

    std::size_t count() {
        std::lock_guard lock(mutex_);
        return all_.size();
    }

private:
    std::mutex mutex_;
    std::condition_variable arrived_;
    std::condition_variable released_;
    bool held_ = false;
    std::vector<Seen> all_;
    std::vector<std::uint32_t> dropped_;
};

platform_control::FakeProcess process(pid_t pid, pid_t ppid, const std::string& path,
                                      const std::string& cwd) {
    platform_control::FakeProcess process;
    process.pid = pid;
    process.ppid = ppid;
    process.start = {1'700'000'000, 0};
    process.path = path;
    process.argv = std::vector<std::string>{path};
    process.cwd = cwd;
    return process;
}

// A system whose library reads the audit pipe: a stand-in device, a Darwin release below 26,
// and the processes the records name, so the start-up snapshot stays small.
struct DeviceSystem {
    DeviceSystem() {
        AUDITPIPE_DEV = device.path().c_str();
        platform_control::setOsRelease("23.4.0");
        platform_control::setFakeProcesses({
            process(1, 0, "/sbin/launchd", "/"),
            process(100, 1, "/usr/bin/hundred", "/home/hundred"),
            process(4242, 1, "/usr/bin/data", "/srv/data"),
        });
    }
    ~DeviceSystem() {
        platform_control::clearFakeProcesses();
        platform_control::setOsRelease(std::nullopt);
        AUDITPIPE_DEV = "/dev/auditpipe";
    }

    platform_control::FakeAuditPipe device;
};

// A record of an audit event the library has no use for: a header and a trailer.
std::string unusedRecord() {
    const unsigned char record[25] = {0x14, 0, 0, 0, 25, 11,   0x27, 0x0F, 0, 0, 0, 0, 0,
                                      0,    0, 0, 0, 0,  0x13, 0xB1, 0x05, 0, 0, 0, 25};
    return std::string(reinterpret_cast<const char*>(record), sizeof record);
}

// Writes `records` into the device a part at a time, as the reader takes them.
void feed(const platform_control::FakeAuditPipe& device, const std::string& records) {
    constexpr std::size_t kPart = 25 * 1280;
    for (std::size_t at = 0; at < records.size();) {
        if (device.pending() > kPart) {
            std::this_thread::sleep_for(1ms);
            continue;
        }
        ASSERT_TRUE(device.write(records.substr(at, kPart)));
        at += kPart;
    }
}

TEST(AuditSource, DeviceRecordsComeOutAsPackets) {
    // Below 26, with nothing asked for, the audit pipe is the source.
    const DeviceSystem system;
    const platform_control::FakeAuditPipe& device = system.device;
    ASSERT_EQ(choose_event_source(probe_system(), false, false), SourceKind::AuditPipe);

    Packets packets;
    {
        HipsImplementation engine(nullptr, &Packets::callback, &packets);
        ASSERT_TRUE(engine.start());
        EXPECT_FALSE(device.requests().empty()) << "the engine configured the device";

        std::size_t from = packets.count();
        ASSERT_TRUE(device.write(bsm_test::fixture("execve.bsm")));
        EXPECT_TRUE(packets.waitForInOrder(from, {{hv::EVENT_PROCESS_EXEC, 4242, {}}}));

        from = packets.count();
        ASSERT_TRUE(device.write(bsm_test::fixture("connect_v4.bsm")));
        EXPECT_TRUE(packets.waitForInOrder(from, {{hv::EVENT_PROCESS_IP_CONNECT, 4242, {}},
                                                  {hv::EVENT_PROCESS_IP_ESTABLISHED, 4242, {}}}));

        // Two records in one write: the device becomes readable once, both are delivered.
        from = packets.count();
        ASSERT_TRUE(device.write(bsm_test::fixture("fork.bsm") + bsm_test::fixture("exit.bsm")));
        EXPECT_TRUE(packets.waitForInOrder(from, {{hv::EVENT_PROCESS_FORK, 100, 1234},
                                                  {hv::EVENT_PROCESS_EXIT_PROCESS, 4242, {}}}));

        const auto before = std::chrono::steady_clock::now();
        engine.stop();
        // The flush thread finishes its current two-second wait at most.
        EXPECT_LT(std::chrono::steady_clock::now() - before, 3500ms) << "stop is prompt";
    }
}

// A host that cannot keep up: what the record queue cannot hold is dropped and counted, and the
// host is told how many in a status packet (EVENT_MISC_HV), at the latest when the engine stops.
TEST(AuditSource, RecordsTheFullQueueDropsAreToldToTheHost) {
    const DeviceSystem system;
    const platform_control::FakeAuditPipe& device = system.device;

    constexpr std::uint32_t kDropped = 1000;
    Packets packets;
    {
        HipsImplementation engine(nullptr, &Packets::callback, &packets);
        ASSERT_TRUE(engine.start());
        const std::size_t from = packets.count();
        packets.hold();
        ASSERT_TRUE(device.write(bsm_test::fixture("fork.bsm")));
        ASSERT_TRUE(packets.waitForInOrder(from, {{hv::EVENT_PROCESS_FORK, 100, 1234}}));
        // The engine is inside the callback: the reader fills the queue behind it.
        std::string records;
        for (std::size_t i = 0; i < EventQueue<AuRecord>::kLimit + 1 + kDropped; ++i) {
            records += unusedRecord();
        }
        feed(device, records);
        const auto until = std::chrono::steady_clock::now() + 10s;
        while (device.pending() != 0 && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(1ms);
        }
        // The reader's last read queued before it sees the stop.
        std::this_thread::sleep_for(50ms);
        packets.release();
        engine.stop();
    }
    EXPECT_EQ(packets.dropped(), std::vector<std::uint32_t>{kDropped});
}

}  // namespace
}  // namespace macOS_hips
