// The consumer half of AuditPipe on records of the python writer: which events every audit
// event number gives, and how paths, pids and working directories come out.

#include <gtest/gtest.h>

#include <map>
#include <set>

#include "libwardhook/audit/AuditPipe.h"
#include "libwardhook/audit/BsmFixtures.h"
#include "libwardhook/process/SSIDCache.h"
#include "platform/libproc/libproc_control.h"

namespace macOS_hips {
namespace {

using namespace test;
using Names = std::vector<std::string>;

constexpr pid_t kPid = 4242;  // the subject of make_records.py's records
const std::string kAbsolute = "/srv/data/notes.txt";
const HighResolutionTimestamp kAuditTime{1'700'000'000, 17'000'000'002'500'000};

const Event& common(const EventVariant& event) {
    return std::visit(
        [](const auto& e) -> const Event& {
            if constexpr (std::is_base_of_v<Event, std::decay_t<decltype(e)>>) {
                return e;
            } else {
                throw std::logic_error("a marker");
            }
        },
        event);
}

std::string pathOf(const EventVariant& event) {
    return std::visit(
        [](const auto& e) -> std::string {
            if constexpr (requires { e.path; }) {
                return e.path;
            } else {
                return "";
            }
        },
        event);
}

class AuditTranslation : public ::testing::Test {
protected:
    AuditTranslation() {
        // Only the translation runs here: the pipe finds no device and stays unusable.
        AUDITPIPE_DEV = "/nonexistent/auditpipe";
        platform_control::setFakeProcesses({
            {.pid = kPid, .ppid = 1, .path = "/usr/bin/tool", .cwd = "/srv/data"},
            {.pid = 100, .ppid = 1, .cwd = "/home/hundred"},
            {.pid = 1, .ppid = 0, .path = "/sbin/launchd", .cwd = "/"},
        });
        pipe = std::make_unique<AuditPipe>();
    }
    ~AuditTranslation() override {
        platform_control::clearFakeProcesses();
        AUDITPIPE_DEV = "/dev/auditpipe";
    }

    std::vector<EventVariant> translate(const std::string& fixture, std::size_t index = 0) {
        return pipe->process_record(bsmRecords(fixture).at(index));
    }

    std::unique_ptr<AuditPipe> pipe;
};

// Open-like calls, as the audit event numbers name them.
const std::map<std::uint32_t, Names>& fileTable() {
    static const std::map<std::uint32_t, Names> table{
        {4, {"FileCreateEvent"}},
        {6, {"UnlinkEvent"}},
        {43, {"FileTruncateEvent"}},
        {44, {"FileTruncateEvent"}},
        {72, {"FileReadEvent"}},
        {73, {}},
        {74, {}},
        {75, {}},
        {76, {"FileModifyEvent"}},
        {77, {"FileCreateEvent"}},
        {78, {"FileTruncateEvent"}},
        {79, {"FileCreateEvent"}},
        {80, {"FileReadEvent", "FileModifyEvent"}},
        {81, {"FileReadEvent", "FileCreateEvent"}},
        {82, {"FileTruncateEvent"}},
        {83, {"FileCreateEvent"}},
        {270, {"FileReadEvent"}},
        {271, {"FileCreateEvent", "FileReadEvent"}},
        {272, {"FileTruncateEvent", "FileReadEvent"}},
        {273, {"FileCreateEvent", "FileTruncateEvent", "FileReadEvent"}},
        {274, {"FileModifyEvent"}},
        {275, {"FileCreateEvent"}},
        {276, {"FileTruncateEvent"}},
        {277, {"FileCreateEvent", "FileTruncateEvent"}},
        {278, {"FileReadEvent", "FileModifyEvent"}},
        {279, {"FileReadEvent", "FileCreateEvent"}},
        {280, {"FileTruncateEvent"}},
        {281, {"FileCreateEvent", "FileTruncateEvent", "FileReadEvent"}},
        {286, {"UnlinkEvent"}},
        {43170, {"FileReadEvent"}},
        {43171, {}},
        {43172, {}},
        {43173, {}},
        {43174, {"FileModifyEvent"}},
        {43175, {}},
        {43176, {"FileTruncateEvent"}},
        {43177, {"FileTruncateEvent"}},
        {43178, {"FileReadEvent", "FileModifyEvent"}},
        {43179, {"FileCreateEvent"}},
        {43180, {"FileTruncateEvent"}},
        {43181, {}},
    };
    return table;
}

// The numbers whose failed calls give nothing.
const std::set<std::uint32_t> kIgnoredWhenFailed{
    2,   4,   6,   7,   23,    43,    44,    76,    77,    78,    79,   80,
    81,  82,  83,  270, 271,   272,   273,   274,   275,   276,   277,  278,
    279, 280, 281, 286, 43131, 43174, 43176, 43177, 43178, 43179, 43180};

TEST_F(AuditTranslation, FileCallsFollowTheTable) {
    const auto records = bsmRecords("file_calls.bsm");
    ASSERT_EQ(records.size(), fileTable().size());
    const auto ssid = create_ssid(0, 0).value_or("0:0");
    for (const auto& record : records) {
        const auto event = BSMRecord(record).event_type.value();
        const auto events = pipe->process_record(record);
        EXPECT_EQ(names(events), fileTable().at(event)) << event;
        for (const auto& one : events) {
            EXPECT_EQ(pathOf(one), kAbsolute) << event;  // the second path, as recorded
            EXPECT_EQ(common(one).pid, kPid) << event;
            EXPECT_EQ(common(one).timestamp, kAuditTime) << event;
            EXPECT_EQ(common(one).ssid, ssid) << event;
        }
    }
}

TEST_F(AuditTranslation, FailedFileCallsAreIgnoredOnlyWhereTheTableSays) {
    for (const auto& record : bsmRecords("file_calls_failed.bsm")) {
        const auto event = BSMRecord(record).event_type.value();
        const Names expected = kIgnoredWhenFailed.contains(event) ? Names{} : fileTable().at(event);
        EXPECT_EQ(names(pipe->process_record(record)), expected) << event;
    }
}

TEST_F(AuditTranslation, RelativePathIsResolvedAgainstTheWorkingDirectory) {
    const auto events = translate("open_rw_relative.bsm");
    ASSERT_EQ(names(events), (Names{"FileReadEvent", "FileModifyEvent"}));
    EXPECT_EQ(pathOf(events[0]), kAbsolute);
    EXPECT_EQ(pathOf(events[1]), kAbsolute);

    // Without a known working directory the record gives nothing.
    platform_control::setFakeProcesses({{.pid = kPid, .ppid = 1}});
    pipe = std::make_unique<AuditPipe>();
    EXPECT_TRUE(translate("open_rw_relative.bsm").empty());
}

TEST_F(AuditTranslation, ExecPathsByTheirNumber) {
    // The second record is the first as the kernel writes it when the environment is asked
    // for: the environment after the arguments, the attributes of each file after its path.
    for (const char* fixture : {"execve.bsm", "execve_env_attr.bsm"}) {
        const auto three = translate(fixture, 0);
        ASSERT_EQ(names(three), Names{"ExecveEvent"}) << fixture;
        const auto& exec = std::get<ExecveEvent>(three[0]);
        EXPECT_EQ(exec.path, "/bin/sh") << fixture;
        EXPECT_EQ(exec.second_path, "/home/u/run.sh") << fixture;
        EXPECT_EQ(exec.program_type, program_type::several_paths) << fixture;
        EXPECT_EQ(exec.argv, (Names{"/bin/sh", "run.sh", "--now"})) << fixture;
        EXPECT_EQ(exec.cwd, "/srv/data") << fixture;
        EXPECT_EQ(exec.pid, kPid) << fixture;
    }

    const auto two = translate("execve.bsm", 1);
    ASSERT_EQ(names(two), Names{"ExecveEvent"});
    EXPECT_EQ(std::get<ExecveEvent>(two[0]).path, "/bin/ls");
    EXPECT_FALSE(std::get<ExecveEvent>(two[0]).second_path);
    EXPECT_EQ(std::get<ExecveEvent>(two[0]).program_type, program_type::undetermined);

    EXPECT_TRUE(translate("execve.bsm", 2).empty());  // one path
}

// A command line padded past 128 arguments keeps every one of them.
TEST_F(AuditTranslation, ExecKeepsEveryArgument) {
    for (std::size_t index : {0u, 1u}) {
        const auto events = translate("execve_many_args.bsm", index);
        ASSERT_EQ(names(events), Names{"ExecveEvent"}) << index;
        const auto& exec = std::get<ExecveEvent>(events[0]);
        Names expected;
        for (std::size_t i = 0; i < (index == 0 ? 129u : 1000u); ++i) {
            expected.push_back("arg" + std::to_string(i));
        }
        EXPECT_EQ(exec.argv, expected) << index;
        EXPECT_EQ(exec.path, "/bin/echo") << index;
    }
}

TEST_F(AuditTranslation, ForkChildStartsInTheParentsDirectory) {
    EXPECT_EQ(pipe->expand_path(100, "f"), "/home/hundred/f");  // now in the table
    const auto events = translate("fork.bsm");
    ASSERT_EQ(names(events), Names{"ForkEvent"});
    EXPECT_EQ(std::get<ForkEvent>(events[0]).pid, 100);
    EXPECT_EQ(std::get<ForkEvent>(events[0]).child_pid, 1234);
    EXPECT_EQ(pipe->expand_path(1234, "f"), "/home/hundred/f");  // 1234 is in no table
}

// A failed vfork returns an error, not a child: no fork of a negative pid.
TEST_F(AuditTranslation, FailedVforkGivesNoFork) {
    EXPECT_TRUE(translate("vfork_failed.bsm").empty());
    EXPECT_FALSE(pipe->expand_path(-1, "f"));
}

TEST_F(AuditTranslation, KillOfTheReportedSignalsOnly) {
    const auto killed = translate("kill.bsm", 0);
    ASSERT_EQ(names(killed), Names{"KilledEvent"});
    EXPECT_EQ(std::get<KilledEvent>(killed[0]).pid, 900);
    EXPECT_EQ(std::get<KilledEvent>(killed[0]).sender_pid, kPid);
    EXPECT_TRUE(translate("kill.bsm", 1).empty());  // SIGINT
    EXPECT_TRUE(translate("kill.bsm", 2).empty());  // refused
}

TEST_F(AuditTranslation, ConnectSuccessFromReturnAndStatus) {
    const std::tuple<const char*, std::int32_t, bool> cases[] = {
        {"connect_v4.bsm", 5, true},        // returned 0
        {"connect_v6.bsm", 6, true},        // -1, status 150: still under way
        {"connect_refused.bsm", 7, false},  // -1, status 61
    };
    for (const auto& [fixture, fd, success] : cases) {
        const auto events = translate(fixture);
        ASSERT_EQ(names(events), Names{"ConnectEvent"}) << fixture;
        const auto& connect = std::get<ConnectEvent>(events[0]);
        EXPECT_EQ(connect.fd, fd) << fixture;
        EXPECT_EQ(connect.success, success) << fixture;
        EXPECT_EQ(connect.pid, kPid) << fixture;
    }
    EXPECT_TRUE(translate("connect_no_address.bsm").empty());
}

TEST_F(AuditTranslation, SpawnThroughXpcproxy) {
    const auto events = translate("spawn_xpcproxy.bsm");
    ASSERT_EQ(names(events), Names{"PosixSpawnEvent"});
    const auto& spawn = std::get<PosixSpawnEvent>(events[0]);
    EXPECT_EQ(spawn.pid, 1);
    EXPECT_EQ(spawn.child_pid, 777);
    EXPECT_EQ(spawn.path, "/usr/libexec/xpcproxy");
    EXPECT_EQ(spawn.argv, (Names{"xpcproxy", "x"}));
    EXPECT_EQ(spawn.cwd, "/");
    EXPECT_EQ(spawn.program_type, program_type::undetermined);
    EXPECT_EQ(pipe->expand_path(777, "f"), "/f");  // the child starts where launchd is
}

// A program started with an empty argument list is reported like any other start, so that
// it cannot hide from this source. No first text: the xpcproxy rule and the fall-back for
// /dev/null have nothing to go on.
TEST_F(AuditTranslation, StartsWithoutArgumentTextsGiveTheirEvent) {
    const auto exec = translate("exec_no_args.bsm");  // no exec-arguments token
    ASSERT_EQ(names(exec), Names{"ExecveEvent"});
    EXPECT_EQ(std::get<ExecveEvent>(exec[0]).path, "/bin/true");
    EXPECT_EQ(std::get<ExecveEvent>(exec[0]).pid, kPid);
    EXPECT_TRUE(std::get<ExecveEvent>(exec[0]).argv.empty());

    const struct {
        std::size_t index;
        std::optional<pid_t> child;  // none: an ExecveEvent
        pid_t pid;
        std::string path;
    } cases[] = {
        {0, 778, kPid, "/usr/bin/x"},           // empty token
        {1, std::nullopt, kPid, "/usr/bin/x"},  // empty token, no child pid
        {2, 779, kPid, "/usr/bin/x"},           // no token
        {3, kPid, 100, "/usr/bin/tool"},        // /dev/null: the known child's own path
        {4, 780, 100, "/dev/null"},             // /dev/null, and the child is unknown
    };
    for (const auto& c : cases) {
        const auto events = translate("spawn_no_args.bsm", c.index);
        if (c.child) {
            ASSERT_EQ(names(events), Names{"PosixSpawnEvent"}) << c.index;
            const auto& spawn = std::get<PosixSpawnEvent>(events[0]);
            EXPECT_EQ(spawn.child_pid, *c.child) << c.index;
            EXPECT_EQ(spawn.pid, c.pid) << c.index;
            EXPECT_EQ(spawn.path, c.path) << c.index;
            EXPECT_TRUE(spawn.argv.empty()) << c.index;
            EXPECT_EQ(spawn.program_type, program_type::undetermined) << c.index;
        } else {
            ASSERT_EQ(names(events), Names{"ExecveEvent"}) << c.index;
            const auto& start = std::get<ExecveEvent>(events[0]);
            EXPECT_EQ(start.pid, c.pid) << c.index;
            EXPECT_EQ(start.path, c.path) << c.index;
            EXPECT_TRUE(start.argv.empty()) << c.index;
        }
    }
    EXPECT_EQ(pipe->expand_path(778, "f"), "/srv/data/f");  // the child starts in its parent's
}

// A spawn that names /dev/null is reported under the path the system knows for the child, and
// only without one under its first argument.
TEST_F(AuditTranslation, DevNullSpawnPrefersTheKnownChildsPathToItsFirstArgument) {
    const struct {
        std::size_t index;
        pid_t child;
        std::string path;
    } cases[] = {
        {0, kPid, "/usr/bin/tool"},  // known
        {1, 780, "sh"},              // unknown
    };
    for (const auto& c : cases) {
        const auto events = translate("spawn_dev_null.bsm", c.index);
        ASSERT_EQ(names(events), Names{"PosixSpawnEvent"}) << c.index;
        const auto& spawn = std::get<PosixSpawnEvent>(events[0]);
        EXPECT_EQ(spawn.child_pid, c.child) << c.index;
        EXPECT_EQ(spawn.path, c.path) << c.index;
        EXPECT_EQ(spawn.argv, (Names{"sh", "-c", "true"})) << c.index;
    }
}

// A failed chdir leaves the directory; an exit forgets it, so the system is asked again.
TEST_F(AuditTranslation, DirectoryChangesAndExit) {
    EXPECT_TRUE(translate("chdir.bsm", 0).empty());
    EXPECT_EQ(pipe->expand_path(kPid, "f"), "/var/tmp/f");
    EXPECT_TRUE(translate("chdir.bsm", 1).empty());
    EXPECT_EQ(pipe->expand_path(kPid, "f"), "/var/tmp/f");

    EXPECT_EQ(names(translate("exit.bsm")), Names{"ExitEvent"});
    EXPECT_EQ(pipe->expand_path(kPid, "f"), "/srv/data/f");
}

TEST_F(AuditTranslation, CloseAndRename) {
    const auto closed = translate("close.bsm");
    ASSERT_EQ(names(closed), Names{"CloseEvent"});
    EXPECT_EQ(std::get<CloseEvent>(closed[0]).fd, 9);

    const auto renamed = translate("rename.bsm");
    ASSERT_EQ(names(renamed), Names{"RenameEvent"});
    EXPECT_EQ(std::get<RenameEvent>(renamed[0]).source, "/srv/a");
    EXPECT_EQ(std::get<RenameEvent>(renamed[0]).destination, "/srv/b");
}

TEST_F(AuditTranslation, RecordsLackingWhatTheyNeedAreDropped) {
    // The parser's record with a bad second token: an open without paths or subject.
    EXPECT_TRUE(translate("parser.bsm", 1).empty());
    // An exec record without paths.
    EXPECT_TRUE(translate("parser.bsm", 2).empty());
    EXPECT_TRUE(pipe->process_record(AuRecord()).empty());
}

}  // namespace
}  // namespace macOS_hips
