#include "platform/sysctl/sysctl.h"

#include <sys/utsname.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/libproc/libproc_control.h"
#include "platform/sysctl/sysctl_control.h"
#include "support/LiveProcessSupport.h"

namespace {

using platform::kinfo_proc;
using platform_control::FakeProcess;

class Sysctl : public ::testing::Test {
protected:
    void TearDown() override {
        platform_control::clearFakeProcesses();
        platform_control::setOsRelease(std::nullopt);
    }
};

std::vector<kinfo_proc> readTable() {
    int mib[] = {platform::CTL_KERN, platform::KERN_PROC, platform::KERN_PROC_ALL};
    // Processes may start between the size query and the fill (ENOMEM then): leave room
    // and ask again, as a real caller of the table does.
    for (int attempt = 0; attempt < 10; ++attempt) {
        std::size_t size = 0;
        EXPECT_EQ(platform::sysctl(mib, 3, nullptr, &size, nullptr, 0), 0);
        std::vector<kinfo_proc> table(size / sizeof(kinfo_proc) + 64);
        size = table.size() * sizeof(kinfo_proc);
        if (platform::sysctl(mib, 3, table.data(), &size, nullptr, 0) == 0) {
            table.resize(size / sizeof(kinfo_proc));
            return table;
        }
    }
    ADD_FAILURE() << "the process table kept outgrowing its size";
    return {};
}

std::optional<kinfo_proc> readRecord(pid_t pid, std::size_t* returned = nullptr) {
    int mib[] = {platform::CTL_KERN, platform::KERN_PROC, platform::KERN_PROC_PID, pid};
    kinfo_proc record{};
    std::size_t size = sizeof(record);
    if (platform::sysctl(mib, 4, &record, &size, nullptr, 0) != 0 || size == 0) {
        if (returned != nullptr) {
            *returned = size;
        }
        return std::nullopt;
    }
    return record;
}

std::string readArguments(pid_t pid) {
    int mib[] = {platform::CTL_KERN, platform::KERN_PROCARGS2, pid};
    std::string block(1 << 20, '\0');
    std::size_t size = block.size();
    if (platform::sysctl(mib, 3, block.data(), &size, nullptr, 0) != 0) {
        return {};
    }
    block.resize(size);
    return block;
}

TEST_F(Sysctl, ProcessTableAgreesWithPs) {
    const auto parentsNow = [] {
        std::map<pid_t, pid_t> parentOf;
        for (const auto& record : readTable()) {
            parentOf[record.kp_proc.p_pid] = record.kp_eproc.e_ppid;
        }
        return parentOf;
    };
    const auto before = parentsNow();
    ASSERT_TRUE(before.count(::getpid()));
    EXPECT_EQ(before.at(::getpid()), ::getppid());
    std::istringstream ps(test_support::commandOutput("ps -e -o pid=,ppid="));
    const auto after = parentsNow();
    std::size_t compared = 0;
    for (pid_t pid, ppid; ps >> pid >> ppid;) {
        // Processes that came, went or were given to another parent while ps ran (other
        // tests start and end processes meanwhile) are not compared.
        const auto first = before.find(pid);
        const auto second = after.find(pid);
        if (first != before.end() && second != after.end() && first->second == second->second) {
            EXPECT_EQ(first->second, ppid) << "pid " << pid;
            ++compared;
        }
    }
    EXPECT_GE(compared, 2u);
}

TEST_F(Sysctl, ProcessRecordCarriesRealIdsAndStartTime) {
    // The start time is checked against the wall clock around the spawn rather than against
    // ps's elapsed time: in some containers ps derives that from a boot time that does not
    // belong to the container and reports centuries.
    const std::time_t before = std::time(nullptr);
    test_support::SpawnedProcess child({"/bin/sleep", "30"});
    const std::time_t after = std::time(nullptr);
    const auto record = readRecord(child.pid());
    ASSERT_TRUE(record);
    EXPECT_EQ(record->kp_proc.p_pid, child.pid());
    EXPECT_EQ(record->kp_eproc.e_ppid, ::getpid());
    std::istringstream ps(
        test_support::commandOutput("ps -o ruid=,rgid= -p " + std::to_string(child.pid())));
    uid_t ruid = 0;
    gid_t rgid = 0;
    ASSERT_TRUE(ps >> ruid >> rgid);
    EXPECT_EQ(record->kp_eproc.e_pcred.p_ruid, ruid);
    EXPECT_EQ(record->kp_eproc.e_pcred.p_rgid, rgid);
    // Start times are read from clock ticks since boot, and the boot time is whole seconds, so they
    // may read up to two seconds early.
    EXPECT_GE(record->kp_proc.p_starttime.tv_sec, before - 2);
    EXPECT_LE(record->kp_proc.p_starttime.tv_sec, after + 1);
}

TEST_F(Sysctl, RecordOfMissingProcessIsEmptySuccess) {
    platform_control::setFakeProcesses({FakeProcess{.pid = 5, .ppid = 1}});
    int mib[] = {platform::CTL_KERN, platform::KERN_PROC, platform::KERN_PROC_PID, 6};
    kinfo_proc record{};
    std::size_t size = sizeof(record);
    EXPECT_EQ(platform::sysctl(mib, 4, &record, &size, nullptr, 0), 0);
    EXPECT_EQ(size, 0u);
}

TEST_F(Sysctl, TableSizeLeavesRoomAndShortBufferGivesWholeRecords) {
    std::vector<FakeProcess> processes;
    for (pid_t pid = 1; pid <= 4; ++pid) {
        processes.push_back({.pid = pid, .ppid = pid - 1});
    }
    platform_control::setFakeProcesses(processes);
    int mib[] = {platform::CTL_KERN, platform::KERN_PROC, platform::KERN_PROC_ALL};
    std::size_t size = 0;
    ASSERT_EQ(platform::sysctl(mib, 3, nullptr, &size, nullptr, 0), 0);
    EXPECT_EQ(size, 9 * sizeof(kinfo_proc));

    std::vector<kinfo_proc> table(3);
    size = 3 * sizeof(kinfo_proc) + 100;
    errno = 0;
    EXPECT_EQ(platform::sysctl(mib, 3, table.data(), &size, nullptr, 0), -1);
    EXPECT_EQ(errno, ENOMEM);
    EXPECT_EQ(size, 3 * sizeof(kinfo_proc));
    EXPECT_EQ(table[2].kp_proc.p_pid, 3);
    EXPECT_EQ(table[2].kp_eproc.e_ppid, 2);
}

TEST_F(Sysctl, ArgumentBlockOfLiveProcess) {
    test_support::SpawnedProcess child({"/bin/sh", "-c", "sleep 30; exit 0", "first arg", ""});
    const std::string block = readArguments(child.pid());
    ASSERT_GE(block.size(), 4u);
    std::int32_t count = 0;
    std::memcpy(&count, block.data(), sizeof(count));
    EXPECT_EQ(count, 5);
    // The executable path, then NUL padding, then the arguments each with its NUL.
    const std::string path(block.c_str() + 4);
    char resolved[PATH_MAX];
    ASSERT_NE(::realpath("/bin/sh", resolved), nullptr);
    EXPECT_EQ(path, resolved);
    std::size_t at = 4 + path.size();
    while (at < block.size() && block[at] == '\0') {
        ++at;
    }
    constexpr char kArguments[] = "/bin/sh\0-c\0sleep 30; exit 0\0first arg\0";
    const std::string expected(kArguments, sizeof(kArguments));
    EXPECT_EQ(block.substr(at, expected.size()), expected);
}

TEST_F(Sysctl, ArgumentBlockOfMissingOrHiddenProcessFails) {
    platform_control::setFakeProcesses({FakeProcess{.pid = 7, .ppid = 1}});
    for (pid_t pid : {7, 8}) {
        int mib[] = {platform::CTL_KERN, platform::KERN_PROCARGS2, pid};
        char block[64];
        std::size_t size = sizeof(block);
        errno = 0;
        EXPECT_EQ(platform::sysctl(mib, 3, block, &size, nullptr, 0), -1);
        EXPECT_EQ(errno, EINVAL);
    }
}

TEST_F(Sysctl, ArgumentMaximumIsTheSystemsLimit) {
    int mib[] = {platform::CTL_KERN, platform::KERN_ARGMAX};
    int value = 0;
    std::size_t size = sizeof(value);
    ASSERT_EQ(platform::sysctl(mib, 2, &value, &size, nullptr, 0), 0);
    EXPECT_EQ(size, sizeof(value));
    EXPECT_EQ(value, ::sysconf(_SC_ARG_MAX));
}

TEST_F(Sysctl, ReleaseIsADarwinOneUnlessReplaced) {
    int mib[] = {platform::CTL_KERN, platform::KERN_OSRELEASE};
    std::size_t size = 0;
    ASSERT_EQ(platform::sysctl(mib, 2, nullptr, &size, nullptr, 0), 0);
    std::string release(size, 'x');
    ASSERT_EQ(platform::sysctl(mib, 2, release.data(), &size, nullptr, 0), 0);
    EXPECT_EQ(release, std::string("26.0.0") + '\0');

    platform_control::setOsRelease("23.4.0");
    char text[4] = {};
    size = sizeof(text);
    errno = 0;
    EXPECT_EQ(platform::sysctlbyname("kern.osrelease", text, &size, nullptr, 0), -1);
    EXPECT_EQ(errno, ENOMEM);
    EXPECT_EQ(std::string(text, size), "23.4");
}

TEST_F(Sysctl, ReleaseFromTheEnvironmentYieldsToATestsChoice) {
    std::array<char, 16> text{};
    const auto release = [&] {
        std::size_t size = text.size();
        EXPECT_EQ(platform::sysctlbyname("kern.osrelease", text.data(), &size, nullptr, 0), 0);
        return std::string(text.data());
    };
    ASSERT_EQ(::setenv("NORVS_OS_RELEASE", "13.0.0", 1), 0);
    EXPECT_EQ(release(), "13.0.0");
    platform_control::setOsRelease("23.4.0");
    EXPECT_EQ(release(), "23.4.0");
    platform_control::setOsRelease(std::nullopt);
    ASSERT_EQ(::setenv("NORVS_OS_RELEASE", "", 1), 0);
    EXPECT_EQ(release(), "26.0.0");
    ::unsetenv("NORVS_OS_RELEASE");
}

TEST_F(Sysctl, ProcessorTypeOfThisMachine) {
    if (test_support::commandOutput("uname -m") != "x86_64\n") {
        GTEST_SKIP() << "only x86-64 machines are described";
    }
    for (const auto& [name, expected] : std::map<std::string, int>{
             {"hw.cputype", 7}, {"hw.cpusubtype", 3}, {"hw.cpu64bit_capable", 1}}) {
        int value = -1;
        std::size_t size = sizeof(value);
        ASSERT_EQ(platform::sysctlbyname(name.c_str(), &value, &size, nullptr, 0), 0) << name;
        EXPECT_EQ(value, expected) << name;
    }
}

TEST_F(Sysctl, ProcessorTypeSetByTest) {
    struct Reset {
        ~Reset() { platform_control::setProcessorType(std::nullopt); }
    } reset;
    const auto read = [](const char* name) -> std::optional<int> {
        int value = -1;
        std::size_t size = sizeof(value);
        errno = 0;
        if (platform::sysctlbyname(name, &value, &size, nullptr, 0) != 0) {
            EXPECT_EQ(errno, ENOENT) << name;
            return std::nullopt;
        }
        return value;
    };
    platform_control::setProcessorType(platform_control::ProcessorType{7, 8, std::nullopt});
    EXPECT_EQ(read("hw.cputype"), 7);
    EXPECT_EQ(read("hw.cpusubtype"), 8);
    EXPECT_EQ(read("hw.cpu64bit_capable"), std::nullopt);
    platform_control::setProcessorType(platform_control::ProcessorType{});
    EXPECT_EQ(read("hw.cputype"), std::nullopt);
}

TEST_F(Sysctl, RejectsWritesAndUnknownNames) {
    int mib[] = {platform::CTL_KERN, platform::KERN_ARGMAX};
    int value = 0;
    std::size_t size = sizeof(value);
    errno = 0;
    EXPECT_EQ(platform::sysctl(mib, 2, &value, &size, &value, sizeof(value)), -1);
    EXPECT_EQ(errno, EPERM);
    int unknown[] = {platform::CTL_KERN, 999};
    errno = 0;
    EXPECT_EQ(platform::sysctl(unknown, 2, &value, &size, nullptr, 0), -1);
    EXPECT_EQ(errno, ENOENT);
    errno = 0;
    EXPECT_EQ(platform::sysctlbyname("kern.nothing", &value, &size, nullptr, 0), -1);
    EXPECT_EQ(errno, ENOENT);
}

}  // namespace
