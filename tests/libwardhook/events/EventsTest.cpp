/*
 * Checks the event classes, the variant that holds them and the free functions that read a pid, a
 * timestamp and a name out of it. A table of events in variant order compares all three answers;
 * the other tests look at default fields, copying, the turning of a spawn into an exec, and a
 * variant that has lost its value. The tests share nothing but one constant timestamp.
 */
#include "libwardhook/events/Events.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <variant>

namespace macOS_hips {
namespace {

// The second part is nonzero to show that get_timestamp gives the whole seconds, 5, and nothing of
// the rest.
const HighResolutionTimestamp kTime{5, 50'000'003};

TEST(Events, PidTimestampAndNameOfEveryAlternative) {
    struct Case {
        EventVariant event;
        std::int32_t pid;
        std::uint64_t seconds;
        std::string name;
    };
    const Ipv4Addr peer{{10, 0, 0, 1}, 0x5000};
    // Row i must hold the alternative with index i, because the loop compares the two. A new
    // alternative needs its row at its own position, or the rows after it fail. Events built
    // without arguments answer pid 0 and time 0.
    const Case cases[] = {
        {AcceptEvent(1, kTime, {}, 3, peer, true), 1, 5, "AcceptEvent"},
        {ConnectEvent(1, kTime, {}, 3, peer, false), 1, 5, "ConnectEvent"},
        {ConnEstablished(1, kTime, {}, 3, peer), 1, 5, "ConnEstablishedEvent"},
        {CloseEvent(1, kTime, {}, 3), 1, 5, "CloseEvent"},
        {InvalidEvent{}, 0, 0, "InvalidEvent"},
        // A fork and a spawn belong to the new process.
        {ForkEvent(10, kTime, {}, 20), 20, 5, "ForkEvent"},
        {ExecveEvent(20, kTime, {}, "/bin/ls", {"ls"}, {}), 20, 5, "ExecveEvent"},
        {ExitEvent(20, kTime, {}), 20, 5, "ExitEvent"},
        {RenameEvent(2, kTime, {}, "/b", "/a"), 2, 5, "RenameEvent"},
        {UnlinkEvent(2, kTime, {}, "/a"), 2, 5, "UnlinkEvent"},
        {LoadLibraryEvent(Event(2, kTime, {}), "/l", {}, {}), 2, 5, "LoadLibraryEvent"},
        {KilledEvent(30, kTime, {}, 2), 30, 5, "KilledEvent"},
        {FileModifyEvent(2, kTime, {}, "/m"), 2, 5, "FileModifyEvent"},
        {FileCreateEvent(2, kTime, {}, "/c"), 2, 5, "FileCreateEvent"},
        {FileTamperEvent(2, kTime, {}, "/t"), 2, 5, "FileTamperEvent"},
        {FileTruncateEvent(2, kTime, {}, "/t"), 2, 5, "FileTruncateEvent"},
        {PosixSpawnEvent(10, kTime, {}, 40, "/bin/ls", {"ls"}, {}), 40, 5, "PosixSpawnEvent"},
        {StoppedEvent{}, 0, 0, "StoppedEvent"},
        {ErrorEvent{}, 0, 0, "ErrorEvent"},
        {FileReadEvent(2, kTime, {}, "/r"), 2, 5, "FileReadEvent"},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const auto& c = cases[i];
        EXPECT_EQ(c.event.index(), i) << c.name;
        EXPECT_EQ(get_pid(c.event), c.pid) << c.name;
        EXPECT_EQ(get_timestamp(c.event), c.seconds) << c.name;
        EXPECT_EQ(event2string(c.event), c.name);
    }
    // These two are asked directly, not through the variant.
    EXPECT_EQ(Event(1, kTime, {}).to_string(), "internal_event");
    EXPECT_EQ(OpenEvent(1, kTime, {}, "/o").to_string(), "OpenEvent");
}

TEST(Events, ConstructorDefaults) {
    const ExecveEvent exec(20, kTime, "u:g", "/bin/ls", {"ls"}, "/tmp");
    EXPECT_EQ(exec.connection_id, 0u);
    EXPECT_TRUE(exec.success);
    EXPECT_FALSE(exec.suspected_pid);
    EXPECT_EQ(exec.program_type, program_type::undetermined);
    EXPECT_FALSE(exec.sha1 || exec.sha256 || exec.second_path);
    // success is expected to follow the last constructor argument, here false for the connect and
    // true for the accept.
    EXPECT_FALSE(ConnectEvent(1, kTime, {}, 3, Ipv6Addr{}, false).success);
    EXPECT_TRUE(AcceptEvent(1, kTime, {}, 3, Ipv6Addr{}, true).success);
}

TEST(Events, CopiesKeepEveryField) {
    ExecveEvent exec(20, kTime, "u:g", "/bin/ls", {"ls", "-l"}, "/tmp");
    exec.sha1 = Sha1Digest{1, 2, 3};
    exec.sha256 = Sha256Digest{4, 5, 6};
    exec.suspected_pid = 7;
    exec.second_path = "/usr/bin/env";
    // exec is copied into a variant and that variant is copied again, so a field lost in either
    // step differs from exec below.
    const EventVariant original = exec;
    const EventVariant copy = original;
    const auto& copied = std::get<ExecveEvent>(copy);
    EXPECT_EQ(copied.sha1, exec.sha1);
    EXPECT_EQ(copied.sha256, exec.sha256);
    EXPECT_EQ(copied.cwd, std::optional<std::string>("/tmp"));
    EXPECT_EQ(copied.argv, exec.argv);
    EXPECT_EQ(copied.ssid, std::optional<std::string>("u:g"));
    EXPECT_EQ(copied.suspected_pid, 7);
    EXPECT_EQ(copied.second_path, exec.second_path);
}

TEST(Events, SpawnAsExecIsTheChildsExec) {
    PosixSpawnEvent spawn(100, kTime, "u:g", 200, "/bin/ls", {"ls", "-l"}, "/tmp");
    spawn.sha256 = Sha256Digest{9};
    spawn.program_type = program_type::script;
    spawn.second_path = "/x";
    spawn.suspected_pid = 1;
    // Process 100 spawned process 200, and the exec must carry 200, the pid that get_pid also
    // reports for a spawn.
    const ExecveEvent exec = spawn.as_execve();
    EXPECT_EQ(exec.pid, 200);
    EXPECT_EQ(exec.timestamp, kTime);
    EXPECT_EQ(exec.ssid, spawn.ssid);
    EXPECT_EQ(exec.suspected_pid, 1);
    EXPECT_EQ(exec.path, "/bin/ls");
    EXPECT_EQ(exec.argv, spawn.argv);
    EXPECT_EQ(exec.cwd, spawn.cwd);
    // Never set on the spawn, so it must stay empty while sha256 is carried over.
    EXPECT_FALSE(exec.sha1);
    EXPECT_EQ(exec.sha256, spawn.sha256);
    EXPECT_EQ(exec.program_type, program_type::script);
    EXPECT_EQ(exec.second_path, spawn.second_path);
}

// An exception while a new alternative is being constructed leaves the variant without a
// value; everything refuses it.
TEST(Events, VariantWithoutValueThrows) {
    // The conversion runs when the constructor's vector parameter is initialised, which is after
    // emplace has destroyed the ExitEvent. A vector built beforehand would throw outside emplace
    // and leave the old value in place.
    struct ThrowingArguments {
        operator std::vector<std::string>() const { throw std::runtime_error("argv"); }
    };
    EventVariant event = ExitEvent(1, kTime, {});
    EXPECT_THROW(event.emplace<ExecveEvent>(1, kTime, std::nullopt, "/bin/ls", ThrowingArguments{},
                                            std::nullopt),
                 std::runtime_error);
    // If a value were left, the three calls below would return normally, so the test ends here
    // instead.
    ASSERT_TRUE(event.valueless_by_exception());
    EXPECT_THROW(get_pid(event), std::bad_variant_access);
    EXPECT_THROW(get_timestamp(event), std::bad_variant_access);
    EXPECT_THROW(event2string(event), std::bad_variant_access);
}

}  // namespace
}  // namespace macOS_hips
