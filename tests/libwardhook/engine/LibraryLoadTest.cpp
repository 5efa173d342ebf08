// The built libwardhook.dylib, loaded and driven the way the agent does: by name, through
// its C functions, with the stand-ins (shared with this test) playing the system.

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/dll/shared_library.hpp>

#include "libwardhook/files/CountedReads.h"
#include "libwardhook/files/DigestTools.h"
#include "libwardhook/files/LibraryDigests.h"
#include "libwardhook/files/ShasumCache.h"
#include "libwardhook/macho/DylibResolver.h"
#include "libwardhook/macho/MachoFixtures.h"
#include "libwardhook/macho/MachoWriter.h"
#include "libwardhook/tutils/RawPacketFormat.h"
#include "platform/libproc/libproc_control.h"
#include "platform/sysctl/sysctl_control.h"
#include "support/EsMessageBuilder.h"
#include "support/TestPaths.h"

namespace {

using namespace std::chrono_literals;
using Callback = void (*)(const void*, std::uint64_t, void*);

// What a test needs of one packet.
struct Packet {
    std::uint32_t type = 0;
    std::optional<std::uint32_t> pid;
    std::optional<std::uint32_t> target;
    std::string path;
    std::optional<std::uint32_t> programType;
    bool sha1 = false;
    bool sha256 = false;
    bool empty = false;
};

Packet parse(const void* data, std::uint64_t length) {
    Packet packet;
    packet.empty = data == nullptr;
    hv::RawAttributeWalker walker(data, length);
    while (const auto attribute = walker.next()) {
        const auto dword = [&] { return hv::loadLe32(attribute->value); };
        if (attribute->id == hv::ATT_EVENT_TYPE && attribute->length == 4) {
            packet.type = dword();
        } else if (attribute->id == hv::ATT_PROCESS_PID && attribute->length == 4) {
            packet.pid = dword();
        } else if (attribute->id == hv::ATT_PROCESS_TARGET_PID && attribute->length == 4) {
            packet.target = dword();
        } else if (attribute->id == hv::ATT_MACOS_PROGRAM_TYPE && attribute->length == 4) {
            packet.programType = dword();
        } else if (attribute->id == hv::ATT_MODULE_HASH_SHA1) {
            packet.sha1 = true;
        } else if (attribute->id == hv::ATT_MODULE_HASH_SHA256) {
            packet.sha256 = true;
        } else if (attribute->id == hv::ATT_PROCESS_PATH ||
                   attribute->id == hv::ATT_PROCESS_FILE1) {
            packet.path.assign(reinterpret_cast<const char*>(attribute->value),
                               attribute->length > 0 ? attribute->length - 1 : 0);
        }
    }
    return packet;
}

// The host side: every packet, in arrival order, from whichever thread delivers it.
class Host {
public:
    static void callback(const void* data, std::uint64_t length, void* context) {
        auto* self = static_cast<Host*>(context);
        std::lock_guard lock(self->mutex_);
        self->packets_.push_back(parse(data, length));
        self->arrived_.notify_all();
    }

    std::vector<Packet> packets() {
        std::lock_guard lock(mutex_);
        return packets_;
    }

    // Waits (bounded) until a packet matches; true when one did.
    bool waitFor(const std::function<bool(const Packet&)>& match,
                 std::chrono::milliseconds timeout = 10s) {
        std::unique_lock lock(mutex_);
        return arrived_.wait_for(
            lock, timeout, [&] { return std::any_of(packets_.begin(), packets_.end(), match); });
    }

private:
    std::mutex mutex_;
    std::condition_variable arrived_;
    std::vector<Packet> packets_;
};

// The functions the agent binds by name, and the rest of the interface.
struct Library {
    boost::dll::shared_library library{test_support::wardhookLibrary()};
    std::function<void*(const char*, Callback, void*)> create =
        library.get<void*(const char*, Callback, void*)>("macOS_hips_create");
    std::function<void*(Callback, void*)> create2 =
        library.get<void*(Callback, void*)>("macOS_hips_create2");
    std::function<void(void*)> destroy = library.get<void(void*)>("macOS_hips_destroy");
    std::function<bool(void*)> is_valid = library.get<bool(void*)>("macOS_hips_is_valid");
    std::function<bool(void*)> start = library.get<bool(void*)>("macOS_hips_start");
    std::function<bool(void*)> stop = library.get<bool(void*)>("macOS_hips_stop");
    std::function<bool(void*, const std::uint8_t*)> kill_by_hash =
        library.get<bool(void*, const std::uint8_t*)>("macOS_hips_kill_by_hash");
    std::function<bool(void*, const std::uint8_t*, std::uint64_t)> kill_by_hash_v2 =
        library.get<bool(void*, const std::uint8_t*, std::uint64_t)>("macOS_hips_kill_by_hash_v2");
    std::function<bool(void*, std::int32_t)> kill_by_pid =
        library.get<bool(void*, std::int32_t)>("macOS_hips_kill_by_pid");
    std::function<bool(void*, std::int32_t, const std::uint8_t*)> kill_by_pid_and_hash =
        library.get<bool(void*, std::int32_t, const std::uint8_t*)>(
            "macOS_hips_kill_by_pid_and_hash");
    std::function<bool(void*, std::uint32_t, bool)> set_bool_option =
        library.get<bool(void*, std::uint32_t, bool)>("macOS_hips_set_bool_option");
    std::function<bool(void*)> serialize_start =
        library.get<bool(void*)>("macOS_hips_serialize_start");
    std::function<bool(void*)> serialize_stop =
        library.get<bool(void*)>("macOS_hips_serialize_stop");
};

platform_control::FakeProcess fake(pid_t pid, pid_t ppid, std::string path) {
    platform_control::FakeProcess process;
    process.pid = pid;
    process.ppid = ppid;
    process.start = {1'700'000'000, 0};
    process.argv = std::vector<std::string>{path, "--flag"};
    process.path = std::move(path);
    process.cwd = "/";
    return process;
}

class LoadedLibrary : public ::testing::Test {
protected:
    void SetUp() override {
        platform_control::resetEndpointSecurity();
        platform_control::setOsRelease(std::nullopt);
        // Children listed before their parents; 77 cannot be read and is left out.
        std::vector<platform_control::FakeProcess> table = {
            fake(60, 50, "/usr/libexec/child"), fake(50, 1, "/usr/sbin/parent"),
            fake(1, 0, "/sbin/launchd"), fake(77, 1, "/unreadable")};
        table.back().path.reset();
        table.back().argv.reset();
        platform_control::setFakeProcesses(table);
    }
    void TearDown() override {
        if (handle != nullptr && running) {
            lib.stop(handle);
        }
        if (handle != nullptr) {
            lib.destroy(handle);
        }
        platform_control::clearFakeProcesses();
        platform_control::resetEndpointSecurity();
    }

    void startEngine() {
        handle = lib.create("", &Host::callback, &host);
        ASSERT_TRUE(lib.is_valid(handle));
        ASSERT_TRUE(lib.start(handle));
        running = true;
    }

    Library lib;
    Host host;
    void* handle = nullptr;
    bool running = false;
};

std::size_t indexOf(const std::vector<Packet>& packets, std::uint32_t type, std::uint32_t target) {
    for (std::size_t i = 0; i < packets.size(); ++i) {
        if (packets[i].type == type && packets[i].target == target) {
            return i;
        }
    }
    return packets.size();
}

TEST_F(LoadedLibrary, ExportsOnlyTheInterfaceFunctions) {
    for (const char* name :
         {"_ZN10macOS_hips18HipsImplementation5startEv", "silence_logging", "get_proclist"}) {
        EXPECT_FALSE(lib.library.has(name)) << name;
    }
    EXPECT_TRUE(lib.library.has("macOS_hips_kill_by_pid_and_hash_v2"));
}

TEST_F(LoadedLibrary, StartReportsVersionAndRunningProcessesThenInjectedMessages) {
    startEngine();
    // Everything up to here arrived on this thread, before start returned.
    const std::vector<Packet> atStart = host.packets();
    ASSERT_FALSE(atStart.empty());
    EXPECT_EQ(atStart.front().type, hv::EVENT_MISC_HIPS_VERSIONS);
    std::vector<std::size_t> forks;
    for (const std::uint32_t pid : {1u, 50u, 60u}) {
        const std::size_t fork = indexOf(atStart, hv::EVENT_PROCESS_FORK, pid);
        ASSERT_LT(fork, atStart.size()) << pid;
        ASSERT_LT(fork + 1, atStart.size());
        EXPECT_EQ(atStart[fork + 1].type, hv::EVENT_PROCESS_EXEC) << pid;
        EXPECT_EQ(atStart[fork + 1].pid, pid);
        forks.push_back(fork);
    }
    EXPECT_TRUE(std::is_sorted(forks.begin(), forks.end())) << "parents first";
    EXPECT_EQ(atStart[forks[1] + 1].path, "/usr/sbin/parent");
    EXPECT_EQ(indexOf(atStart, hv::EVENT_PROCESS_FORK, 77), atStart.size());

    // A new process: its fork from a known parent, its exec, then a file it reads.
    ASSERT_EQ(test_support::deliver([] {
                  auto m = test_support::esMessage(ES_EVENT_TYPE_NOTIFY_FORK, 60);
                  m->message.event.fork.child = m->process(61);
                  return m;
              }()),
              1u);
    auto exec = test_support::esMessage(ES_EVENT_TYPE_NOTIFY_EXEC, 61);
    exec->message.event.exec.target = exec->process(61, 0, 0, exec->file("/usr/bin/tool"));
    exec->arguments({"/usr/bin/tool", "-x"});
    ASSERT_EQ(test_support::deliver(exec), 1u);
    auto open = test_support::esMessage(ES_EVENT_TYPE_NOTIFY_OPEN, 61);
    open->message.event.open.file = open->file("/etc/hosts");
    open->message.event.open.fflag = 1;  // FREAD
    ASSERT_EQ(test_support::deliver(open), 1u);

    ASSERT_TRUE(host.waitFor([](const Packet& p) {
        return p.type == hv::EVENT_PROCESS_OPEN_FILE && p.path == "/etc/hosts";
    }));
    const auto all = host.packets();
    const std::size_t fork = indexOf(all, hv::EVENT_PROCESS_FORK, 61);
    ASSERT_LT(fork + 1, all.size());
    EXPECT_EQ(all[fork].pid, 60u);
    EXPECT_EQ(all[fork + 1].type, hv::EVENT_PROCESS_EXEC);
    EXPECT_EQ(all[fork + 1].path, "/usr/bin/tool");

    const auto before = std::chrono::steady_clock::now();
    EXPECT_TRUE(lib.stop(handle));
    running = false;
    // The flush thread finishes its current two-second wait at most.
    EXPECT_LT(std::chrono::steady_clock::now() - before, 3500ms);
    EXPECT_EQ(platform_control::openEndpointSecurityClients(), 0u);
}

// An exec is followed at once by one packet per library its executable loads, in load
// order, each with the library's SHA-1.
TEST_F(LoadedLibrary, ExecReportsTheLibrariesItLoads) {
    const test_support::MachoFixtures fixtures;
    const std::string app = fixtures("bin/app");
    const auto libraries = macOS_hips::resolve_dylibs(app);
    ASSERT_TRUE(libraries && !libraries->empty());
    startEngine();
    auto fork = test_support::esMessage(ES_EVENT_TYPE_NOTIFY_FORK, 1);
    fork->message.event.fork.child = fork->process(95);
    ASSERT_EQ(test_support::deliver(fork), 1u);
    auto exec = test_support::esMessage(ES_EVENT_TYPE_NOTIFY_EXEC, 95);
    exec->message.event.exec.target = exec->process(95, 0, 0, exec->file(app));
    exec->arguments({app});
    ASSERT_EQ(test_support::deliver(exec), 1u);
    ASSERT_TRUE(host.waitFor([&](const Packet& p) {
        return p.type == hv::EVENT_PROCESS_LOAD_MODULE && p.path == libraries->back();
    }));
    const auto all = host.packets();
    std::size_t at = 0;
    while (at < all.size() && !(all[at].type == hv::EVENT_PROCESS_EXEC && all[at].path == app)) {
        ++at;
    }
    ASSERT_LT(at + libraries->size(), all.size());
    for (std::size_t i = 0; i < libraries->size(); ++i) {
        const Packet& load = all[at + 1 + i];
        EXPECT_EQ(load.type, hv::EVENT_PROCESS_LOAD_MODULE);
        EXPECT_EQ(load.pid, 95u);
        EXPECT_EQ(load.path, (*libraries)[i]);
        EXPECT_TRUE(load.sha1) << load.path;
    }
}

// The file's content decides that an exec runs a script, whatever the source said.
TEST_F(LoadedLibrary, ExecOfAScriptIsReportedAsScript) {
    char script[] = "/tmp/wardhook-script-XXXXXX";
    const int fd = ::mkstemp(script);
    ASSERT_GE(fd, 0);
    const std::string text = "#!/bin/sh\nexit 0\n";
    ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    ::close(fd);
    startEngine();
    for (const auto& [pid, path] : {std::pair<pid_t, std::string>{96, script},
                                    std::pair<pid_t, std::string>{97, "/bin/sleep"}}) {
        auto fork = test_support::esMessage(ES_EVENT_TYPE_NOTIFY_FORK, 1);
        fork->message.event.fork.child = fork->process(pid);
        ASSERT_EQ(test_support::deliver(fork), 1u);
        auto exec = test_support::esMessage(ES_EVENT_TYPE_NOTIFY_EXEC, pid);
        exec->message.event.exec.target = exec->process(pid, 0, 0, exec->file(path));
        exec->arguments({path});
        ASSERT_EQ(test_support::deliver(exec), 1u);
    }
    const auto execOf = [&](std::uint32_t pid) -> std::optional<Packet> {
        for (const Packet& p : host.packets()) {
            if (p.type == hv::EVENT_PROCESS_EXEC && p.pid == pid) {
                return p;
            }
        }
        return std::nullopt;
    };
    ASSERT_TRUE(host.waitFor(
        [](const Packet& p) { return p.type == hv::EVENT_PROCESS_EXEC && p.pid == 97u; }));
    ::unlink(script);
    ASSERT_TRUE(execOf(96));
    EXPECT_EQ(execOf(96)->programType, 1u);  // the host's number for a script
    ASSERT_TRUE(execOf(97));
    EXPECT_EQ(execOf(97)->programType, std::nullopt);
}

// A process first seen by a file event is held; the flush pass releases it once its time
// is old enough and reports it then, while the source stays quiet.
TEST_F(LoadedLibrary, FlushPassReportsWhatItReleases) {
    startEngine();
    platform_control::setFakeProcesses({fake(1, 0, "/sbin/launchd"), fake(90, 1, "/usr/bin/late")});
    auto open = test_support::esMessage(ES_EVENT_TYPE_NOTIFY_OPEN, 90);
    open->message.event.open.file = open->file("/etc/passwd");
    open->message.event.open.fflag = 1;
    ASSERT_EQ(test_support::deliver(open), 1u);
    ASSERT_TRUE(host.waitFor(
        [](const Packet& p) {
            return p.type == hv::EVENT_PROCESS_OPEN_FILE && p.path == "/etc/passwd";
        },
        6s));
    const auto all = host.packets();
    EXPECT_LT(indexOf(all, hv::EVENT_PROCESS_FORK, 90), all.size());
}

// What is still held when the engine stops is reported by stop, not lost.
TEST_F(LoadedLibrary, StopReportsWhatIsStillHeld) {
    startEngine();
    platform_control::setFakeProcesses({fake(1, 0, "/sbin/launchd"), fake(91, 1, "/usr/bin/held")});
    auto open = test_support::esMessage(ES_EVENT_TYPE_NOTIFY_OPEN, 91);
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    // Recent enough that no flush pass releases it before the stop.
    open->message.time = {std::chrono::duration_cast<std::chrono::seconds>(now).count() + 60, 0};
    open->message.event.open.file = open->file("/etc/group");
    open->message.event.open.fflag = 1;
    ASSERT_EQ(test_support::deliver(open), 1u);
    // A fork passes straight through; once it is reported, the open before it is held.
    auto fork = test_support::esMessage(ES_EVENT_TYPE_NOTIFY_FORK, 1);
    fork->message.event.fork.child = fork->process(92);
    ASSERT_EQ(test_support::deliver(fork), 1u);
    ASSERT_TRUE(host.waitFor(
        [](const Packet& p) { return p.type == hv::EVENT_PROCESS_FORK && p.target == 92u; }));
    const auto beforeStop = host.packets();
    EXPECT_FALSE(std::any_of(beforeStop.begin(), beforeStop.end(),
                             [](const Packet& p) { return p.path == "/etc/group"; }));
    EXPECT_TRUE(lib.stop(handle));
    running = false;
    const auto all = host.packets();
    EXPECT_TRUE(std::any_of(all.begin(), all.end(), [](const Packet& p) {
        return p.type == hv::EVENT_PROCESS_OPEN_FILE && p.path == "/etc/group";
    }));
}

TEST_F(LoadedLibrary, HandlesOptionsAndKillsWithoutTarget) {
    EXPECT_FALSE(lib.is_valid(nullptr));
    EXPECT_FALSE(lib.start(nullptr));
    EXPECT_FALSE(lib.stop(nullptr));
    EXPECT_FALSE(lib.kill_by_pid(nullptr, 1));
    lib.destroy(nullptr);
    std::uint32_t foreign = 0x12345678;
    EXPECT_FALSE(lib.is_valid(&foreign));

    handle = lib.create2(nullptr, nullptr);
    ASSERT_TRUE(lib.is_valid(handle));
    EXPECT_FALSE(lib.set_bool_option(handle, 0, true));
    EXPECT_FALSE(lib.set_bool_option(handle, 5, true));
    EXPECT_TRUE(lib.set_bool_option(handle, 2, true));
    // A null callback: the engine runs, the packets go nowhere.
    ASSERT_TRUE(lib.start(handle));
    running = true;
    std::array<std::uint8_t, 32> digest{};
    digest.fill(0x5A);
    EXPECT_FALSE(lib.kill_by_hash_v2(handle, digest.data(), 16));
    EXPECT_TRUE(lib.kill_by_hash(handle, digest.data()));  // nothing recorded, nothing to kill
    EXPECT_FALSE(lib.kill_by_pid(handle, 0));
    EXPECT_FALSE(lib.kill_by_pid(handle, -1));
    EXPECT_FALSE(lib.kill_by_pid_and_hash(handle, 424242, digest.data()));
    EXPECT_TRUE(lib.serialize_start(handle));
    EXPECT_TRUE(lib.stop(handle));
    running = false;
}

// A real child, recorded through an injected exec of the file it runs, and killed by that
// file's SHA-1 as sha1sum computes it.
class RealChild {
public:
    RealChild() {
        pid_ = ::fork();
        if (pid_ == 0) {
            ::execl("/bin/sleep", "sleep", "30", static_cast<char*>(nullptr));
            ::_exit(127);
        }
    }
    ~RealChild() {
        if (!reaped_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    pid_t pid() const { return pid_; }
    // The signal that ended the child, waiting at most `tries` times 10 ms; 0 when it
    // still runs.
    int endingSignal(int tries = 500) {
        for (int i = 0; i < tries; ++i) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                reaped_ = true;
                return WIFSIGNALED(status) ? WTERMSIG(status) : -1;
            }
            ::usleep(10'000);
        }
        return 0;
    }

private:
    pid_t pid_;
    bool reaped_ = false;
};

std::array<std::uint8_t, 20> sha1sum(const char* path) {
    std::array<std::uint8_t, 20> digest{};
    const std::string hex = test_support::toolDigest("sha1sum", path);
    EXPECT_EQ(hex.size(), 40u);
    for (std::size_t i = 0; i < digest.size() && 2 * i + 1 < hex.size(); ++i) {
        digest[i] = static_cast<std::uint8_t>(std::stoi(hex.substr(2 * i, 2), nullptr, 16));
    }
    return digest;
}

void recordExec(pid_t pid, const char* path) {
    auto fork = test_support::esMessage(ES_EVENT_TYPE_NOTIFY_FORK, 1);
    fork->message.event.fork.child = fork->process(pid);
    ASSERT_EQ(test_support::deliver(fork), 1u);
    auto exec = test_support::esMessage(ES_EVENT_TYPE_NOTIFY_EXEC, pid);
    exec->message.event.exec.target = exec->process(pid, 0, 0, exec->file(path));
    exec->arguments({path, "30"});
    ASSERT_EQ(test_support::deliver(exec), 1u);
}

TEST_F(LoadedLibrary, KillsRealChildrenByPidAndByDigest) {
    startEngine();
    const auto digest = sha1sum("/bin/sleep");
    auto other = digest;
    other[0] ^= 0xFF;

    RealChild byPid;
    EXPECT_TRUE(lib.kill_by_pid(handle, byPid.pid()));
    EXPECT_EQ(byPid.endingSignal(), SIGKILL);

    RealChild byHash;
    recordExec(byHash.pid(), "/bin/sleep");
    const auto recorded = [&](pid_t pid) {
        return host.waitFor([pid](const Packet& p) {
            return p.type == hv::EVENT_PROCESS_EXEC && p.pid == static_cast<std::uint32_t>(pid);
        });
    };
    ASSERT_TRUE(recorded(byHash.pid()));
    EXPECT_TRUE(lib.kill_by_hash_v2(handle, digest.data(), digest.size()));
    EXPECT_EQ(byHash.endingSignal(), SIGKILL);

    RealChild byPidAndHash;
    recordExec(byPidAndHash.pid(), "/bin/sleep");
    ASSERT_TRUE(recorded(byPidAndHash.pid()));
    // The wrong digest for a recorded pid kills nothing.
    EXPECT_FALSE(lib.kill_by_pid_and_hash(handle, byPidAndHash.pid(), other.data()));
    EXPECT_EQ(byPidAndHash.endingSignal(20), 0);
    EXPECT_TRUE(lib.kill_by_pid_and_hash(handle, byPidAndHash.pid(), digest.data()));
    EXPECT_EQ(byPidAndHash.endingSignal(), SIGKILL);
}

// The digests the engine computes, counted by the reader of the library's digests (the
// stand-in's positional reads, which the built library shares with this test), per file.
class LoadedLibraryDigests : public LoadedLibrary {
protected:
    // A fork from launchd and an exec of `path` by the child; returns once the exec's packet
    // came.
    Packet exec(pid_t pid, const std::string& path) {
        recordExec(pid, path.c_str());
        const auto isExec = [pid](const Packet& p) {
            return p.type == hv::EVENT_PROCESS_EXEC && p.pid == static_cast<std::uint32_t>(pid);
        };
        EXPECT_TRUE(host.waitFor(isExec)) << path;
        for (const Packet& p : host.packets()) {
            if (isExec(p)) {
                return p;
            }
        }
        return {};
    }

    // The packets from the exec of `pid` on, up to the first that is neither it nor one of
    // its library loads.
    std::vector<Packet> execAndLoads(pid_t pid) {
        std::vector<Packet> found;
        for (const Packet& p : host.packets()) {
            if (p.pid == static_cast<std::uint32_t>(pid) &&
                (p.type == hv::EVENT_PROCESS_EXEC ||
                 (!found.empty() && p.type == hv::EVENT_PROCESS_LOAD_MODULE))) {
                found.push_back(p);
            } else if (!found.empty()) {
                break;
            }
        }
        return found;
    }

    // The executables of the repeated events, made once per process: their last change must be
    // a settle time old before a digest of them outlives a file event, and the wait passes
    // while the other case runs.
    static void SetUpTestSuite() {
        executables = std::make_unique<test_support::TempDir>();
        for (const char* name : {"tool", "daemon"}) {
            ASSERT_TRUE(test_support::writeSparse((executables->path() / name).string(),
                                                  kExecutableSize, {{0, "#!/bin/sh\nexit 0\n"}}));
        }
        const std::string tool = (executables->path() / "tool").string();
        std::filesystem::create_hard_link(tool, tool + "-2");
        const std::string daemon = (executables->path() / "daemon").string();
        for (int i = 0; i < 3; ++i) {
            std::filesystem::create_hard_link(daemon, daemon + "-" + std::to_string(i));
        }
        settled = std::chrono::steady_clock::now() + macOS_hips::kSettleTime + 100ms;
    }
    static void TearDownTestSuite() { executables.reset(); }

    static constexpr std::uint64_t kExecutableSize = 64ull * 1024 * 1024;
    static inline std::unique_ptr<test_support::TempDir> executables;
    static inline std::chrono::steady_clock::time_point settled;
    test_support::TempDir dir;
};

// An exec of a library that names four others, each a valid header on a sparse file of
// 200 MiB: the digests stop at their bound in bytes, every library is still reported, in
// order, and the next event comes once the bound's bytes are read. A second exec answers
// from the cache what the first read and reads the rest within a bound of its own; a third
// reads nothing.
TEST_F(LoadedLibraryDigests, AnExecsLibraryDigestsStopAtTheirBoundAndEveryLibraryIsReported) {
    constexpr std::uint64_t kLibrarySize = 200ull * 1024 * 1024;
    static_assert(2 * kLibrarySize < macOS_hips::kMaxExecLibraryDigestBytes &&
                  3 * kLibrarySize > macOS_hips::kMaxExecLibraryDigestBytes);
    std::vector<std::string> names;
    for (int i = 0; i < 4; ++i) {
        names.push_back((dir.path() / ("lib" + std::to_string(i) + ".dylib")).string());
        ASSERT_TRUE(test_support::writeSparse(names.back(), kLibrarySize,
                                              {{0, test_support::bareImage(6)}}));
    }
    const std::string root = (dir.path() / "root.dylib").string();
    test_support::writeFile(
        root, test_support::addCommands(test_support::bareImage(6),
                                        test_support::AddedCommands{{}, {}, 0, names}));
    const auto listed = macOS_hips::resolve_dylibs(root);
    ASSERT_TRUE(listed);
    ASSERT_EQ(listed->size(), 5u);  // the root, a library, and the four it names
    startEngine();

    const test_support::CountedReads reads;
    const auto digestBytes = [&] {
        std::uint64_t bytes = 0;
        for (const std::string& name : names) {
            bytes += test_support::CountedReads::bytesOf(name);
        }
        return bytes;
    };
    // Digests read once an exec's libraries came, and whether each library had one.
    struct Run {
        std::vector<bool> digests;
        std::uint64_t bytes = 0;
    };
    std::uint64_t before = 0;
    const auto run = [&](pid_t pid) {
        const auto started = std::chrono::steady_clock::now();
        exec(pid, root);
        // The next event is held no longer than the bounded digests take.
        auto open = test_support::esMessage(ES_EVENT_TYPE_NOTIFY_OPEN, pid);
        open->message.event.open.file = open->file("/etc/hosts");
        open->message.event.open.fflag = 1;
        EXPECT_EQ(test_support::deliver(open), 1u);
        EXPECT_TRUE(host.waitFor([pid](const Packet& p) {
            return p.type == hv::EVENT_PROCESS_OPEN_FILE &&
                   p.pid == static_cast<std::uint32_t>(pid);
        }));
        EXPECT_LT(std::chrono::steady_clock::now() - started,
                  macOS_hips::kMaxExecLibraryDigestTime);
        Run done;
        const auto packets = execAndLoads(pid);
        EXPECT_EQ(packets.size(), 1 + listed->size());
        for (std::size_t i = 0; i + 1 < packets.size() && i < listed->size(); ++i) {
            EXPECT_EQ(packets[1 + i].path, (*listed)[i]) << "in the walk's order";
            done.digests.push_back(packets[1 + i].sha1);
        }
        const std::uint64_t now = digestBytes();
        done.bytes = now - before;
        before = now;
        return done;
    };

    const Run first = run(120);
    EXPECT_EQ(first.digests, (std::vector<bool>{true, true, true, false, false}));
    EXPECT_LE(first.bytes, macOS_hips::kMaxExecLibraryDigestBytes);
    EXPECT_GE(first.bytes, 2 * kLibrarySize);
    const Run second = run(121);
    EXPECT_EQ(second.digests, (std::vector<bool>{true, true, true, true, true}));
    EXPECT_GE(second.bytes, 2 * kLibrarySize);
    EXPECT_LT(second.bytes, 2 * kLibrarySize + 1024) << "the first two read again";
    const Run third = run(122);
    EXPECT_EQ(third.digests, second.digests);
    EXPECT_LT(third.bytes, 1024u) << "all from the cache";
}

// An unchanged executable costs one digest, whatever the events around it: one read for
// both digests, however many of its names the running processes ran at start, and none for
// an exec after an open for writing that wrote nothing, after a rename that left it as it
// was, or through another of its names. A changed file is hashed again, and so is one whose
// status changed (a new hard link): its identity cannot tell that from a rewrite whose
// modification time was set back.
TEST_F(LoadedLibraryDigests, RepeatedEventsOfAnUnchangedExecutableCostNoDigest) {
    constexpr std::uint64_t kSize = kExecutableSize;
    const std::string script = (executables->path() / "tool").string();
    const std::string second = script + "-2";
    const std::string daemon = (executables->path() / "daemon").string();
    std::vector<platform_control::FakeProcess> table = {fake(1, 0, "/sbin/launchd")};
    for (int i = 0; i < 3; ++i) {
        table.push_back(fake(130 + i, 1, daemon + "-" + std::to_string(i)));
    }
    platform_control::setFakeProcesses(table);
    std::this_thread::sleep_until(settled);

    const test_support::CountedReads reads;
    handle = lib.create("", &Host::callback, &host);
    ASSERT_TRUE(lib.set_bool_option(handle, 2, true));  // SHA-256 beside SHA-1
    ASSERT_TRUE(lib.start(handle));
    running = true;
    EXPECT_GE(test_support::CountedReads::bytesOf(daemon), kSize);
    EXPECT_LT(test_support::CountedReads::bytesOf(daemon), kSize + 1024)
        << "three names at start, two digests: one read";

    std::uint64_t before = 0;
    const auto digested = [&] {
        const std::uint64_t now = test_support::CountedReads::bytesOf(script);
        const std::uint64_t read = now - before;
        before = now;
        // What the type check of each exec reads aside.
        return read >= kSize ? read / kSize : 0;
    };
    pid_t pid = 140;
    const Packet first = exec(pid++, script);
    EXPECT_TRUE(first.sha1 && first.sha256);
    EXPECT_EQ(digested(), 1u) << "one read for both digests";

    auto write = test_support::esMessage(ES_EVENT_TYPE_NOTIFY_OPEN, 1);
    write->message.event.open.file = write->file(script);
    write->message.event.open.fflag = 2;  // FWRITE, and nothing written
    ASSERT_EQ(test_support::deliver(write), 1u);
    EXPECT_TRUE(exec(pid++, script).sha256);
    EXPECT_EQ(digested(), 0u) << "after an open for writing";

    auto rename = test_support::esMessage(ES_EVENT_TYPE_NOTIFY_RENAME, 1);
    rename->message.event.rename.source = rename->file(script + ".new");
    rename->message.event.rename.destination_type = ES_DESTINATION_TYPE_EXISTING_FILE;
    rename->message.event.rename.destination.existing_file = rename->file(script);
    ASSERT_EQ(test_support::deliver(rename), 1u);
    EXPECT_TRUE(exec(pid++, script).sha256);
    EXPECT_EQ(digested(), 0u) << "after a rename";
    const auto packets = host.packets();
    const auto renamed = std::find_if(packets.begin(), packets.end(), [](const Packet& p) {
        return p.type == hv::EVENT_PROCESS_RENAME_FILE;
    });
    ASSERT_NE(renamed, packets.end());
    EXPECT_TRUE(renamed->sha1 && renamed->sha256);

    EXPECT_TRUE(exec(pid++, second).sha256);
    EXPECT_EQ(digested(), 0u) << "through another name";

    const std::string third = script + "-3";
    std::filesystem::create_hard_link(script, third);
    EXPECT_TRUE(exec(pid++, third).sha256);
    EXPECT_EQ(digested(), 1u) << "a new hard link changes the file's status";

    {
        std::fstream rewrite(script, std::ios::in | std::ios::out | std::ios::binary);
        rewrite.seekp(1000);
        rewrite.put('x');
    }
    EXPECT_TRUE(exec(pid++, script).sha256);
    EXPECT_EQ(digested(), 1u) << "a changed file";
}

}  // namespace
