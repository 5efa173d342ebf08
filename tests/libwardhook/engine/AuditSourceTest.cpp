// The engine with the audit pipe as its source: records written into the stand-in device
// come out of the engine's callback as packets. The engine is driven directly, since the
// device path lives in this binary's copy of the library, not in the loaded dylib's.

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <functional>
#include <iterator>
#include <mutex>
#include <numeric>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "libwardhook/audit/AuditPipe.h"
#include "libwardhook/engine/EventSourceChoice.h"
#include "libwardhook/engine/HipsImplementation.h"
#include "libwardhook/files/DigestTools.h"
#include "libwardhook/packets/NetworkMonitor.h"
#include "libwardhook/queue/EventQueue.h"
#include "libwardhook/tutils/RawPacketFormat.h"
#include "platform/base/HexText.h"
#include "platform/bsm/auditpipe_control.h"
#include "platform/libproc/libproc_control.h"
#include "platform/sysctl/sysctl_control.h"
#include "support/BsmFixture.h"
#include "support/PythonOracle.h"
#include "support/TestPaths.h"

namespace macOS_hips {
namespace {

using namespace std::chrono_literals;

struct Seen {
    std::uint32_t type = 0;
    std::optional<std::uint32_t> pid;
    std::optional<std::uint32_t> target;
    std::thread::id thread{};  // the one that delivered it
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
        std::string sha1;
        std::optional<std::uint32_t> dropped;
        hv::RawAttributeWalker walker(data, length);
        while (const auto attribute = walker.next()) {
            if (attribute->id == hv::ATT_MODULE_HASH_SHA1) {
                sha1 = platform_base::hexText(attribute->value, attribute->length, true);
            }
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
        seen.thread = std::this_thread::get_id();
        auto* self = static_cast<Packets*>(context);
        std::unique_lock lock(self->mutex_);
        self->all_.push_back(seen);
        self->sha1_.push_back(std::move(sha1));
        if (dropped) {
            self->dropped_.push_back(*dropped);
        }
        self->arrived_.notify_all();
        // A host that cannot keep up: the engine waits in the callback of a packet held for.
        for (Stop& stop : self->stops_) {
            if (!stop.reached && matches(seen, stop.want)) {
                stop.reached = true;
                self->arrived_.notify_all();
                self->released_.wait(lock, [&stop] { return stop.released; });
                break;
            }
        }
    }

    // The callback of the next packet that matches `want` waits until release.
    std::size_t holdAt(const Seen& want) {
        std::lock_guard lock(mutex_);
        stops_.push_back({want});
        return stops_.size() - 1;
    }
    // Waits (bounded) until the engine waits at `stop`; true when it does.
    bool waitHeld(std::size_t stop) {
        std::unique_lock lock(mutex_);
        return arrived_.wait_for(lock, 10s, [&] { return stops_[stop].reached; });
    }
    void release(std::size_t stop) {
        {
            std::lock_guard lock(mutex_);
            stops_[stop].released = true;
        }
        released_.notify_all();
    }

    // The counts of the status packets that told of dropped events, in order.
    std::vector<std::uint32_t> dropped() {
        std::lock_guard lock(mutex_);
        return dropped_;
    }
    std::uint64_t droppedInAll() {
        const auto counts = dropped();
        return std::accumulate(counts.begin(), counts.end(), std::uint64_t{0});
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

    // Waits (bounded) for the first packet after the first `from` that matches `want`; the
    // SHA-1 digest it carries, in lower-case hexadecimal (empty for none), when one came.
    std::optional<std::string> waitForSha1(std::size_t from, const Seen& want) {
        std::unique_lock lock(mutex_);
        std::optional<std::string> found;
        arrived_.wait_for(lock, 10s, [&] {
            const auto at =
                std::find_if(all_.begin() + static_cast<std::ptrdiff_t>(from), all_.end(),
                             [&](const Seen& seen) { return matches(seen, want); });
            if (at != all_.end()) {
                found = sha1_[static_cast<std::size_t>(at - all_.begin())];
            }
            return found.has_value();
        });
        return found;
    }

    std::size_t count() {
        std::lock_guard lock(mutex_);
        return all_.size();
    }

    // The index of the first packet from `from` on that matches `want`, and the packet.
    std::optional<std::pair<std::size_t, Seen>> find(std::size_t from, const Seen& want) {
        std::lock_guard lock(mutex_);
        for (std::size_t i = from; i < all_.size(); ++i) {
            if (matches(all_[i], want)) {
                return std::pair{i, all_[i]};
            }
        }
        return std::nullopt;
    }

    // Every packet from the first `from` on that matches `want`.
    std::vector<Seen> matching(std::size_t from, const Seen& want) {
        std::lock_guard lock(mutex_);
        std::vector<Seen> found;
        std::copy_if(all_.begin() + static_cast<std::ptrdiff_t>(from), all_.end(),
                     std::back_inserter(found),
                     [&](const Seen& seen) { return matches(seen, want); });
        return found;
    }

private:
    struct Stop {
        Seen want;
        bool reached = false;
        bool released = false;
    };

    std::mutex mutex_;
    std::condition_variable arrived_;
    std::condition_variable released_;
    std::deque<Stop> stops_;  // a deque: a waiting callback keeps a reference to its own
    std::vector<Seen> all_;
    std::vector<std::string> sha1_;  // of each packet of all_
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

// The processes the records name, so the start-up snapshot stays small.
std::vector<platform_control::FakeProcess> namedProcesses() {
    return {
        process(1, 0, "/sbin/launchd", "/"),
        process(100, 1, "/usr/bin/hundred", "/home/hundred"),
        process(4242, 1, "/usr/bin/data", "/srv/data"),
    };
}

// A system whose library reads the audit pipe: a stand-in device, a Darwin release below 26,
// and the processes the records name.
struct DeviceSystem {
    DeviceSystem() {
        AUDITPIPE_DEV = device.path().c_str();
        platform_control::setOsRelease("23.4.0");
        platform_control::setFakeProcesses(namedProcesses());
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

std::string unusedRecords(std::size_t count) {
    std::string records;
    records.reserve(count * 25);
    for (std::size_t i = 0; i < count; ++i) {
        records += unusedRecord();
    }
    return records;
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

// What the fixtures' encoder writes in `mode` with `arguments` after its output file; empty,
// with a test failure, when it did not run.
std::string encodedRecords(const char* mode, const std::vector<std::string>& arguments) {
    const test_support::TempDir dir;
    const std::filesystem::path file = dir.path() / "records.bsm";
    std::string command = std::string(test_support::kPython) + " '" +
                          test_support::dataPath("bsm/make_records.py") + "' " + mode + " '" +
                          file.string() + "'";
    for (const std::string& word : arguments) {
        command += " '" + word + "'";
    }
    if (std::system(command.c_str()) != 0) {
        ADD_FAILURE() << command;
        return {};
    }
    return test_support::readFile(file);
}

// The records of file operations ("exec PID PATH", "write PID PATH", "unlink PID PATH",
// "rename PID SOURCE DESTINATION"), stamped with the present time.
std::string fileRecords(const std::vector<std::string>& operations) {
    return encodedRecords("--file-records", operations);
}

// Rewrites the file in place with other bytes of its length and gives it back its
// modification time: the same inode, size and time, so that only the write's record shows
// the change.
void rewriteKeepingIdentity(const std::string& path) {
    struct stat before {};
    ASSERT_EQ(::stat(path.c_str(), &before), 0);
    std::string content = test_support::readFile(path);
    for (char& c : content) {
        c = c == 'x' ? 'y' : 'x';
    }
    const int fd = ::open(path.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, content.data(), content.size(), 0),
              static_cast<ssize_t>(content.size()));
    ::close(fd);
    const timespec times[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    struct stat after {};
    ASSERT_EQ(::stat(path.c_str(), &after), 0);
    ASSERT_EQ(after.st_ino, before.st_ino);
    ASSERT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
}

// The audit pipe names an executed file by its path alone. A file gone by the time its exec
// is handled (a program that deleted itself as it ran) gets the digest remembered for that
// path, as long as no write or rename has named the path since; and a write or rename
// names it at once, also when the process that made it is introduced only later or never.
TEST(AuditSource, AnExecGetsTheDigestOfItsPathUntilAWriteOrRenameNamesIt) {
    const DeviceSystem system;
    const platform_control::FakeAuditPipe& device = system.device;
    const test_support::TempDir dir;
    enum class Second { TheFirst, AFreshOne, None };
    struct Case {
        const char* name;
        // What happens to the file between the two execs, and the records telling of it.
        std::function<void(const std::string& path, const std::string& scratch)> change;
        std::vector<std::string> told;
        // The second exec runs the file for real, and it deletes itself.
        bool runs;
        Second second;
    };
    constexpr char kPath[] = "{path}";
    constexpr char kScratch[] = "{scratch}";
    const auto nothing = [](const std::string&, const std::string&) {};
    const auto rewrite = [](const std::string& path, const std::string&) {
        rewriteKeepingIdentity(path);
    };
    const auto replace = [](const std::string& path, const std::string& scratch) {
        test_support::writeFile(scratch, "#!/bin/sh\nrm -f -- \"$0\"\n# the replacement\n");
        ASSERT_EQ(::chmod(scratch.c_str(), 0755), 0);
        std::filesystem::rename(scratch, path);
    };
    const Case cases[] = {
        {"self-deleting", nothing, {}, true, Second::TheFirst},
        {"written by a process the library knows",
         rewrite,
         {"write", "4242", kPath},
         false,
         Second::AFreshOne},
        // Its fork was not seen: its events wait until the kernel's record introduces it.
        {"written by a process not introduced yet",
         rewrite,
         {"write", "4300", kPath},
         false,
         Second::AFreshOne},
        // Neither its fork nor the kernel's record of it: its events are never reported.
        {"written by a process never introduced",
         rewrite,
         {"write", "5555", kPath},
         false,
         Second::AFreshOne},
        {"replaced by a rename, then self-deleting",
         replace,
         {"rename", "5555", kScratch, kPath},
         true,
         Second::None},
    };

    Packets packets;
    HipsImplementation engine(nullptr, &Packets::callback, &packets);
    ASSERT_TRUE(engine.start());
    // Known to the kernel from now on, after the start-up snapshot.
    auto processes = namedProcesses();
    processes.push_back(process(4300, 1, "/usr/bin/writer", "/"));
    platform_control::setFakeProcesses(processes);

    int number = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = (dir.path() / ("tool" + std::to_string(++number))).string();
        const std::string scratch = path + ".new";
        const auto placed = [&](std::vector<std::string> words) {
            for (std::string& word : words) {
                word = word == kPath ? path : word == kScratch ? scratch : word;
            }
            return words;
        };
        test_support::writeFile(path,
                                "#!/bin/sh\nrm -f -- \"$0\"\n# " + std::string(c.name) + "\n");
        ASSERT_EQ(::chmod(path.c_str(), 0755), 0);
        const std::string first = test_support::toolDigest("sha1sum", path);

        std::size_t from = packets.count();
        ASSERT_TRUE(device.write(fileRecords({"exec", "4242", path})));
        const auto firstExec = packets.waitForSha1(from, {hv::EVENT_PROCESS_EXEC, 4242, {}});
        ASSERT_TRUE(firstExec);
        EXPECT_EQ(*firstExec, first);

        c.change(path, scratch);
        const std::string fresh = test_support::toolDigest("sha1sum", path);
        if (c.runs) {
            ASSERT_EQ(std::system(path.c_str()), 0);
            ASSERT_FALSE(std::filesystem::exists(path));
        }
        std::vector<std::string> records = placed(c.told);
        records.insert(records.end(), {"exec", "100", path});
        if (c.runs) {
            records.insert(records.end(), {"unlink", "100", path});
        }
        from = packets.count();
        ASSERT_TRUE(device.write(fileRecords(records)));
        const auto secondExec = packets.waitForSha1(from, {hv::EVENT_PROCESS_EXEC, 100, {}});
        ASSERT_TRUE(secondExec);
        EXPECT_EQ(*secondExec, c.second == Second::TheFirst    ? first
                               : c.second == Second::AFreshOne ? fresh
                                                               : "");
    }
    engine.stop();
}

// Writes `records` as feed does and waits until the reader has queued them all.
void feedAll(const platform_control::FakeAuditPipe& device, const std::string& records) {
    feed(device, records);
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (device.pending() != 0 && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(1ms);
    }
    // The reader's last read is queued a moment after the device is empty.
    std::this_thread::sleep_for(50ms);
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
        const std::size_t stall = packets.holdAt({hv::EVENT_PROCESS_FORK, 100, 1234});
        ASSERT_TRUE(device.write(bsm_test::fixture("fork.bsm")));
        ASSERT_TRUE(packets.waitHeld(stall));
        // The engine is inside the callback: the reader fills the queue behind it.
        feedAll(device, unusedRecords(EventQueue<AuRecord>::kLimit + 1 + kDropped));
        packets.release(stall);
        engine.stop();
    }
    EXPECT_EQ(packets.dropped(), std::vector<std::uint32_t>{kDropped});
}

// A host that stalls while the event loop holds a large batch of records it has taken and not
// translated yet: those count against the bound, so the reader queues only the room the bound
// leaves, and drops and counts the rest (records held in all: never more than the bound).
TEST(AuditSource, RecordsTakenAndNotYetTranslatedCountAgainstTheBound) {
    const DeviceSystem system;
    const platform_control::FakeAuditPipe& device = system.device;

    constexpr std::size_t kLater = 10'000;
    Packets packets;
    {
        HipsImplementation engine(nullptr, &Packets::callback, &packets);
        ASSERT_TRUE(engine.start());
        const std::size_t first = packets.holdAt({hv::EVENT_PROCESS_FORK, 100, 1234});
        ASSERT_TRUE(device.write(bsm_test::fixture("fork.bsm")));
        ASSERT_TRUE(packets.waitHeld(first));

        // A full queue behind the stalled host, its first record one that gives a packet.
        feedAll(device,
                bsm_test::fixture("exit.bsm") + unusedRecords(EventQueue<AuRecord>::kLimit));

        // The event loop takes the whole queue, translates its first batch and stalls again
        // in the host, the rest of the records in hand.
        const std::size_t second = packets.holdAt({hv::EVENT_PROCESS_EXIT_PROCESS, 4242, {}});
        packets.release(first);
        ASSERT_TRUE(packets.waitHeld(second));
        feedAll(device, unusedRecords(kLater));
        packets.release(second);
        engine.stop();
    }
    // Room for the records of the translated batch, and no more.
    EXPECT_EQ(packets.droppedInAll(), kLater - AuditPipe::kRecordsPerBatch);
}

// A child process that ran and was reaped: its pid is free, as for any process that ended.
pid_t endedChild() {
    char program[] = "/bin/true";
    char* argv[] = {program, nullptr};
    pid_t child = 0;
    if (::posix_spawn(&child, program, nullptr, nullptr, argv, environ) != 0) {
        return 0;
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    return child;
}

// The eight records of one short life of `parent`'s child `child` (fork, exec, four opens, a
// connect, the exit), from the fixtures' encoder, one string each.
std::vector<std::string> lifeRecords(pid_t parent, pid_t child) {
    const std::string bytes =
        encodedRecords("--process-lives",
                       {"1", std::to_string(parent), std::to_string(child), "127.0.0.1", "443"});
    std::vector<std::string> records;
    for (std::size_t at = 0; at + 5 <= bytes.size();) {
        const auto byte = [&](std::size_t i) {
            return static_cast<std::size_t>(static_cast<unsigned char>(bytes[at + i]));
        };
        const std::size_t length = byte(1) << 24 | byte(2) << 16 | byte(3) << 8 | byte(4);
        records.push_back(bytes.substr(at, length));
        at += length;
    }
    return records;
}

// The processes the library sees: launchd and this process. A closed gate stops the event
// loop in its next question about a process (the translation of a record that asks for a
// working directory), so that the records behind it wait in the queue, while the flush
// thread's passes, which ask about every buffered process, go on and are counted.
class ProcessGate {
public:
    std::vector<platform_control::FakeProcess> table() {
        std::unique_lock lock(mutex_);
        if (closed_ && std::this_thread::get_id() == event_loop_) {
            entered_ = std::chrono::steady_clock::now();
            changed_.notify_all();
            changed_.wait(lock, [this] { return !closed_; });
        } else if (closed_) {
            // A pass asks about its processes back to back, two seconds after the last pass.
            const auto now = std::chrono::steady_clock::now();
            if (entered_ && (!last_pass_call_ || now - *last_pass_call_ > 500ms)) {
                ++passes_begun_;
                changed_.notify_all();
            }
            last_pass_call_ = now;
        }
        return {process(1, 0, "/sbin/launchd", "/"),
                process(::getpid(), ::getppid(), "/usr/bin/wardhook-tests", "/")};
    }

    void close(std::thread::id event_loop) {
        std::lock_guard lock(mutex_);
        closed_ = true;
        event_loop_ = event_loop;
    }
    // Waits (bounded) until the event loop waits in the gate and `count` passes have begun
    // since; all but the last of them have then ended.
    bool waitForPasses(int count) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, 15s, [&] { return passes_begun_ >= count; });
    }
    void open() {
        {
            std::lock_guard lock(mutex_);
            closed_ = false;
        }
        changed_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool closed_ = false;
    std::thread::id event_loop_;
    std::optional<std::chrono::steady_clock::time_point> entered_;
    std::optional<std::chrono::steady_clock::time_point> last_pass_call_;
    int passes_begun_ = 0;
};

// A process that ended while its records waited in the record queue: the flush pass finds it
// gone while the event loop is behind, and the records read before still come through, ended
// by the process's own exit and nothing before it.
TEST(AuditSource, RecordsReadBeforeAProcessEndedAreNotLostToTheFlushPass) {
    const auto self = static_cast<std::uint32_t>(::getpid());
    const pid_t ended = endedChild();
    ASSERT_GT(ended, 0);
    const auto child = static_cast<std::uint32_t>(ended);
    const std::vector<std::string> life = lifeRecords(::getpid(), ended);
    ASSERT_EQ(life.size(), 8u);

    const DeviceSystem system;
    const platform_control::FakeAuditPipe& device = system.device;
    ProcessGate gate;
    platform_control::setFakeProcessTable([&gate] { return gate.table(); });
    Packets packets;
    HipsImplementation engine(nullptr, &Packets::callback, &packets);
    ASSERT_TRUE(engine.start());

    const std::size_t from = packets.count();
    ASSERT_TRUE(device.write(life[0] + life[1] + life[2]));
    ASSERT_TRUE(packets.waitForInOrder(from, {{hv::EVENT_PROCESS_FORK, self, child},
                                              {hv::EVENT_PROCESS_EXEC, child, {}},
                                              {hv::EVENT_PROCESS_OPEN_FILE, child, {}}}));
    const auto opened = packets.find(from, {hv::EVENT_PROCESS_OPEN_FILE, child, {}});
    ASSERT_TRUE(opened);

    // The rest of the life behind a record that stops the event loop in the gate; the flush
    // thread meanwhile runs a whole pass with the child gone and its records read.
    gate.close(opened->second.thread);
    std::string rest = bsm_test::fixture("open_rw_relative.bsm");
    for (std::size_t i = 3; i < life.size(); ++i) {
        rest += life[i];
    }
    ASSERT_TRUE(device.write(rest));
    const bool passed = gate.waitForPasses(2);
    gate.open();
    ASSERT_TRUE(passed) << "no flush pass while the records waited";

    EXPECT_TRUE(
        packets.waitForInOrder(opened->first + 1, {{hv::EVENT_PROCESS_OPEN_FILE, child, {}},
                                                   {hv::EVENT_PROCESS_OPEN_FILE, child, {}},
                                                   {hv::EVENT_PROCESS_OPEN_FILE, child, {}},
                                                   {hv::EVENT_PROCESS_IP_CONNECT, child, {}},
                                                   {hv::EVENT_PROCESS_EXIT_PROCESS, child, {}}}))
        << "the records read before the pass arrive";
    engine.stop();
    EXPECT_EQ(packets.matching(from, {hv::EVENT_PROCESS_EXIT_PROCESS, child, {}}).size(), 1u)
        << "one exit, the process's own";
    EXPECT_EQ(packets.droppedInAll(), 0u);
}

// What the buffer must drop, a process that cannot be introduced, is told to the host as the
// full queue's drops are.
TEST(AuditSource, EventsOfAProcessThatCannotBeIntroducedAreToldAsLost) {
    const pid_t ended = endedChild();
    ASSERT_GT(ended, 0);
    const std::vector<std::string> life = lifeRecords(::getpid(), ended);
    ASSERT_EQ(life.size(), 8u);

    const DeviceSystem system;
    const platform_control::FakeAuditPipe& device = system.device;
    Packets packets;
    {
        HipsImplementation engine(nullptr, &Packets::callback, &packets);
        ASSERT_TRUE(engine.start());
        // Opens and a connect of a process never introduced, whose pid the system no longer
        // knows; the stop releases what is held.
        const std::size_t from = packets.count();
        ASSERT_TRUE(device.write(life[2] + life[3] + life[6] + bsm_test::fixture("fork.bsm")));
        ASSERT_TRUE(packets.waitForInOrder(from, {{hv::EVENT_PROCESS_FORK, 100, 1234}}));
        engine.stop();
    }
    EXPECT_EQ(packets.dropped(), std::vector<std::uint32_t>{3});
}

// A fork of a process that holds more connections than one fork reports: the copies past the
// bound are told to the host as lost events.
TEST(AuditSource, TheConnectionsAForkLeavesUnreportedAreToldAsLost) {
    constexpr std::size_t kLeftOut = 5;
    constexpr std::size_t kHeld = kMaxForkedConnections + kLeftOut;
    const std::string records =
        encodedRecords("--connections", {"4242", std::to_string(kHeld), "5000"});
    ASSERT_FALSE(records.empty());

    const DeviceSystem system;
    Packets packets;
    std::size_t from = 0;
    {
        HipsImplementation engine(nullptr, &Packets::callback, &packets);
        ASSERT_TRUE(engine.start());
        from = packets.count();
        ASSERT_TRUE(system.device.write(records));
        ASSERT_TRUE(packets.waitForInOrder(from, {{hv::EVENT_PROCESS_FORK, 4242, 5000}}));
        engine.stop();
    }
    EXPECT_EQ(packets.matching(from, {hv::EVENT_PROCESS_IP_CONNECT, 4242, {}}).size(), kHeld);
    EXPECT_EQ(packets.matching(from, {hv::EVENT_PROCESS_IP_CONNECT, 5000, {}}).size(),
              kMaxForkedConnections);
    EXPECT_EQ(packets.dropped(), std::vector<std::uint32_t>{kLeftOut});
}

}  // namespace
}  // namespace macOS_hips
