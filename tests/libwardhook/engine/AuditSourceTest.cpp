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
#include <vector>

#include "libwardhook/audit/AuditPipe.h"
#include "libwardhook/engine/EventSourceChoice.h"
#include "libwardhook/engine/HipsImplementation.h"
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
            }
        }
        auto* self = static_cast<Packets*>(context);
        std::lock_guard lock(self->mutex_);
        self->all_.push_back(seen);
        self->arrived_.notify_all();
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
    std::vector<Seen> all_;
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

TEST(AuditSource, DeviceRecordsComeOutAsPackets) {
    platform_control::FakeAuditPipe device;
    AUDITPIPE_DEV = device.path().c_str();
    // Below 26, with nothing asked for, the audit pipe is the source.
    platform_control::setOsRelease("23.4.0");
    ASSERT_EQ(choose_event_source(probe_system(), false, false), SourceKind::AuditPipe);
    // The processes the records name, so the start-up snapshot stays small.
    platform_control::setFakeProcesses({
        process(1, 0, "/sbin/launchd", "/"),
        process(100, 1, "/usr/bin/hundred", "/home/hundred"),
        process(4242, 1, "/usr/bin/data", "/srv/data"),
    });
    struct Restore {
        ~Restore() {
            platform_control::clearFakeProcesses();
            platform_control::setOsRelease(std::nullopt);
            AUDITPIPE_DEV = "/dev/auditpipe";
        }
    } restore;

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

}  // namespace
}  // namespace macOS_hips
