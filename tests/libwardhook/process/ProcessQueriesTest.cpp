/*
 * Checks the process table queries against two sources: live processes, compared with ps and the C
 * library, and fake tables with chosen contents. The fake tables force cases a live system seldom
 * shows, such as parent loops, repeated pids, malformed argument blocks and a table that grows
 * with each read. get_proclist gives raw records that may end in all-zero ones, and
 * topological_sort and get_running leave those out. The fixture removes the fake table after each
 * test, so the live tests see the real one.
 */
#include "libwardhook/process/ProcessQueries.h"

#include <unistd.h>

#include <chrono>
#include <cstring>
#include <ctime>
#include <map>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include "platform/libproc/libproc_control.h"
#include "support/LiveProcessSupport.h"

namespace {

using platform_control::FakeProcess;
using namespace macOS_hips;
using namespace std::string_literals;

class ProcessQueries : public ::testing::Test {
protected:
    void TearDown() override { platform_control::clearFakeProcesses(); }
};

// Fields other than the pid and its parent stay zero. A record(0, 0) is therefore all zero, just
// like the unused room at the end of a table.
kinfo_proc record(pid_t pid, pid_t ppid) {
    kinfo_proc r{};
    r.kp_proc.p_pid = pid;
    r.kp_eproc.e_ppid = ppid;
    return r;
}

std::vector<pid_t> pidsOf(const std::vector<kinfo_proc>& records) {
    std::vector<pid_t> pids;
    for (const auto& r : records) {
        pids.push_back(r.kp_proc.p_pid);
    }
    return pids;
}

// Lays out an argument block: the argument count as a 32-bit integer in host byte order, then the
// path, padding NULs, the arguments and the environment as given in `rest`.
std::string procargs(std::int32_t count, const std::string& rest) {
    return std::string(reinterpret_cast<const char*>(&count), sizeof(count)) + rest;
}

TEST_F(ProcessQueries, LiveTableSortsParentsBeforeChildrenAsPsSeesThem) {
    test_support::SpawnedProcess child({"/bin/sh", "-c", "sleep 30; exit 0"});
    const auto sorted = topological_sort(get_proclist());
    std::map<pid_t, std::size_t> position;
    for (std::size_t i = 0; i < sorted.size(); ++i) {
        // emplace refuses a pid that is already in the map, so this both fills the map and proves
        // that no pid occurs twice.
        ASSERT_TRUE(position.emplace(sorted[i].kp_proc.p_pid, i).second) << "repeated pid";
    }
    for (const auto& r : sorted) {
        // A parent missing from the sorted list makes the process a root, with no order to check.
        if (auto parent = position.find(r.kp_eproc.e_ppid); parent != position.end()) {
            EXPECT_LT(parent->second, position[r.kp_proc.p_pid]) << "pid " << r.kp_proc.p_pid;
        }
    }
    // ps agrees on every parent, and our own line of ancestors comes in order.
    std::istringstream ps(test_support::commandOutput("ps -e -o pid=,ppid="));
    std::map<pid_t, pid_t> psParent;
    for (pid_t pid, ppid; ps >> pid >> ppid;) {
        psParent[pid] = ppid;
    }
    // Processes given to another parent while ps ran (other tests start and end processes
    // meanwhile) read differently before and after it, and are not compared.
    std::map<pid_t, pid_t> parentAfter;
    // A second look at the table once ps is done. A parent is compared below if this reading and
    // the sorted one agree on it.
    for (const auto& r : get_proclist()) {
        parentAfter[r.kp_proc.p_pid] = r.kp_eproc.e_ppid;
    }
    for (const auto& r : sorted) {
        const auto it = psParent.find(r.kp_proc.p_pid);
        const auto after = parentAfter.find(r.kp_proc.p_pid);
        if (it != psParent.end() && after != parentAfter.end() &&
            after->second == r.kp_eproc.e_ppid) {
            EXPECT_EQ(it->second, r.kp_eproc.e_ppid) << "pid " << r.kp_proc.p_pid;
        }
    }
    ASSERT_TRUE(position.count(child.pid()));
    std::size_t below = position[child.pid()];
    // Climbs from this test process, the child's parent, towards the root; each ancestor must
    // stand before the one below it. The climb ends at a pid the sorted list lacks, such as 0. The
    // break comes before the step upwards, so psParent[pid] is not read for a pid that ps did not
    // list.
    for (pid_t pid = ::getpid(); position.count(pid); pid = psParent[pid]) {
        EXPECT_LT(position[pid], below) << "ancestor " << pid;
        below = position[pid];
        if (!psParent.count(pid)) {
            break;
        }
    }
}

TEST_F(ProcessQueries, TableIsSizedByTheEstimateWithZeroRecordsBehind) {
    platform_control::setFakeProcesses(
        {FakeProcess{.pid = 1, .ppid = 0}, FakeProcess{.pid = 50, .ppid = 1}});
    const auto list = get_proclist();
    // The unused room is kept in the result rather than trimmed, so callers must expect zero
    // records behind the real ones.
    ASSERT_EQ(list.size(), 7u);  // two processes and room for five more
    EXPECT_EQ(list[1].kp_proc.p_pid, 50);
    const kinfo_proc zero{};
    for (std::size_t i = 2; i < list.size(); ++i) {
        EXPECT_EQ(std::memcmp(&list[i], &zero, sizeof(kinfo_proc)), 0);
    }
    EXPECT_EQ(get_running(), (std::vector<pid_t>{1, 50}));
    EXPECT_EQ(pidsOf(topological_sort(list)), (std::vector<pid_t>{1, 50}));
}

TEST_F(ProcessQueries, TableThatKeepsGrowingIsSizedAgain) {
    // Eight more processes every time the table is read: more than the estimate's room,
    // so the first buffer can never hold it.
    int reads = 0;
    platform_control::setFakeProcessTable([&reads] {
        std::vector<FakeProcess> table;
        // Gives 100 processes on the first read, 108 on the second, 116 on the third. Each step of
        // 8 is more than the five spare records.
        const int count = 100 + 8 * reads++;
        for (int i = 1; i <= count; ++i) {
            FakeProcess& process = table.emplace_back();
            process.pid = i;
            process.ppid = i - 1;
        }
        return table;
    });
    const auto started = std::chrono::steady_clock::now();
    const auto list = get_proclist();
    // Bounds the time spent on sizing again, since this table would never stop growing.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(900));
    ASSERT_FALSE(list.empty());
    const auto running = get_running();
    // get_proclist has read the table at least once by now, so any later read finds 108 processes
    // or more.
    EXPECT_GE(running.size(), 108u);
    EXPECT_EQ(running.front(), 1);
}

TEST_F(ProcessQueries, TopologicalOrder) {
    struct Case {
        const char* what;
        std::vector<std::pair<pid_t, pid_t>> table;  // (pid, parent) in table order
        std::vector<pid_t> expected;
    };
    // Roots come first in table order, then their descendants. In the second case 900 and 901 are
    // not in the table, so 10 and 20 are roots and come before 11, 12 and 21. Pid 1 leads even
    // when its recorded parent is present, as in the loop 1 to 5 to 1; without a fixed start that
    // loop would have no root. Pid 0 is not emitted, yet its child 1 is.
    const Case cases[] = {
        {"kernel task and launchd", {{0, 0}, {1, 0}, {70, 1}}, {1, 70}},
        {"roots before any child",
         {{10, 900}, {11, 10}, {20, 901}, {12, 10}, {21, 20}},
         {10, 20, 11, 12, 21}},
        {"orphan is a root", {{1, 0}, {5, 1}, {6, 5}, {9, 777}}, {1, 9, 5, 6}},
        {"all-zero records never appear", {{1, 0}, {0, 0}, {0, 0}}, {1}},
        {"loop through pid 1", {{1, 5}, {5, 1}, {6, 5}}, {1, 5, 6}},
        {"pid 1 its own parent", {{1, 1}, {2, 1}}, {1, 2}},
        {"repeated pid emitted once", {{1, 0}, {3, 1}, {3, 1}}, {1, 3}},
    };
    for (const Case& c : cases) {
        std::vector<kinfo_proc> records;
        for (auto [pid, ppid] : c.table) {
            records.push_back(record(pid, ppid));
        }
        EXPECT_EQ(pidsOf(topological_sort(records)), c.expected) << c.what;
    }
}

TEST_F(ProcessQueries, RepeatedPidKeepsItsLastRecord) {
    auto first = record(3, 1);
    auto last = record(3, 1);
    // The two records for pid 3 differ in nothing but this user id, which tells which of them was
    // kept.
    last.kp_eproc.e_pcred.p_ruid = 501;
    // Pid 1 takes the first place, so sorted[1] is the single record left for pid 3.
    const auto sorted = topological_sort({record(1, 0), first, last});
    ASSERT_EQ(sorted.size(), 2u);
    EXPECT_EQ(sorted[1].kp_eproc.e_pcred.p_ruid, 501u);
}

TEST_F(ProcessQueries, ArgumentBlocks) {
    struct Case {
        const char* what;
        std::string block;
        std::vector<std::string> expected;
    };
    const std::string path = "/bin/tool";
    // The count covers empty arguments too: with 3, the texts "tool", "" and "last" use it up, two
    // are listed, and ENV=1 is not reached. The "s" suffix matters, because a plain literal would
    // end at its first NUL. The last block has 2 bytes where the count alone needs 4.
    const Case cases[] = {
        {"plain", procargs(2, path + "\0\0\0tool\0-v\0HOME=/\0"s), {"tool", "-v"}},
        {"empty argument is counted, not listed",
         procargs(3, path + "\0\0tool\0\0last\0ENV=1\0"s),
         {"tool", "last"}},
        {"count stops before the environment",
         procargs(1, path + "\0tool\0PATH=/bin\0"s),
         {"tool"}},
        {"count 0", procargs(0, path + "\0tool\0"s), {}},
        {"no NUL after the path", procargs(1, path), {}},
        {"nothing but NULs", procargs(1, path + "\0\0\0\0"s), {}},
        {"last text without its NUL", procargs(2, path + "\0tool\0-x"s), {"tool", "-x"}},
        {"shorter than the count", "\x01\x00"s, {}},
    };
    for (const Case& c : cases) {
        platform_control::setFakeProcesses(
            {FakeProcess{.pid = 40, .ppid = 1, .path = path, .procargs = c.block}});
        // An entry put in beforehand shows that get_params appends to the vector and does not
        // clear it.
        std::vector<std::string> argv{"kept"};
        // Malformed blocks still count as success and simply add no arguments. Failure is kept for
        // a process whose block cannot be had, as the next test shows.
        EXPECT_TRUE(get_params(40, argv)) << c.what;
        std::vector<std::string> expected{"kept"};
        expected.insert(expected.end(), c.expected.begin(), c.expected.end());
        EXPECT_EQ(argv, expected) << c.what;
    }
}

TEST_F(ProcessQueries, ArgumentsOfHiddenOrMissingProcessFail) {
    // Process 40 is in the table but has no argument block; 41 is not in the table at all.
    platform_control::setFakeProcesses({FakeProcess{.pid = 40, .ppid = 1, .path = "/bin/x"}});
    std::vector<std::string> argv;
    EXPECT_FALSE(get_params(40, argv));
    EXPECT_FALSE(get_params(41, argv));
    EXPECT_TRUE(argv.empty());
}

TEST_F(ProcessQueries, LiveProcessDetails) {
    // These two readings enclose the spawn, so the child's start time must fall between them, give
    // or take the slack allowed below.
    const std::time_t before = std::time(nullptr);
    test_support::SpawnedProcess child({"/bin/sh", "-c", "sleep 30; exit 0", "", "two words"});
    const std::time_t after = std::time(nullptr);
    std::vector<std::string> argv;
    ASSERT_TRUE(get_params(child.pid(), argv));
    // The empty argument is dropped, while "two words" stays one entry, since arguments are split
    // at NULs and not at spaces.
    EXPECT_EQ(argv, (std::vector<std::string>{"/bin/sh", "-c", "sleep 30; exit 0", "two words"}));

    char shell[PATH_MAX];
    ASSERT_NE(::realpath("/bin/sh", shell), nullptr);
    EXPECT_EQ(path_for_pid(child.pid()), shell);
    EXPECT_EQ(get_parent(child.pid()), ::getpid());
    char cwd[PATH_MAX];
    ASSERT_NE(::getcwd(cwd, sizeof(cwd)), nullptr);
    EXPECT_EQ(proc_cwd(child.pid()), cwd);

    std::uint64_t started = 0;
    ASSERT_TRUE(get_starttime(child.pid(), started));
    // Checked against the wall clock around the spawn: ps's elapsed time is not reliable in
    // every container. The start is read in clock ticks since boot, and the boot time is whole
    // seconds, so it may read up to two seconds early.
    EXPECT_GE(static_cast<std::int64_t>(started), static_cast<std::int64_t>(before) - 2);
    EXPECT_LE(static_cast<std::int64_t>(started), static_cast<std::int64_t>(after) + 1);
}

TEST_F(ProcessQueries, MissingProcessGivesNothing) {
    int reads = 0;
    platform_control::setFakeProcessTable([&reads] {
        ++reads;
        return std::vector<FakeProcess>{{.pid = 1, .ppid = 0}};
    });
    EXPECT_EQ(get_procinfo(2), std::nullopt);
    EXPECT_EQ(get_parent(2), std::nullopt);
    EXPECT_EQ(path_for_pid(2), std::nullopt);
    EXPECT_EQ(proc_cwd(2), std::nullopt);
    // A start value other than 0 proves that the failing call sets its output to 0 rather than
    // leaving it alone.
    std::uint64_t started = 99;
    EXPECT_FALSE(get_starttime(2, started));
    EXPECT_EQ(started, 0u);
    // The kernel task's directory is known without asking.
    reads = 0;
    EXPECT_EQ(proc_cwd(0), "/");
    EXPECT_EQ(reads, 0);
}

}  // namespace
