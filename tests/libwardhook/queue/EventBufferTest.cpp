/*
 * Feeds scripted events, flush passes and stops to an EventBuffer and compares what it releases,
 * in order, as short text lines. Each scripted action goes through perform(), which hands it to
 * the buffer and then drains next() until nothing is ready. The buffer sees a fake process table
 * and a fake wall clock, both installed in SetUp through process-wide hooks and removed in
 * TearDown. Tests move time by setting the static second before a flush. Further tests check the
 * count of dropped events, the fields of rebuilt events and what clearing forgets.
 */
#include "libwardhook/queue/EventBuffer.h"

#include <string>
#include <variant>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "libwardhook/process/SSIDCache.h"
#include "libwardhook/util/Overloaded.h"
#include "libwardhook/util/Time.h"
#include "platform/libproc/libproc_control.h"

namespace {

using namespace macOS_hips;
using platform_control::FakeProcess;

// Both fields name the same moment, so second 1000 also has the tick count of second 1000 and no
// fraction.
HighResolutionTimestamp at(std::uint64_t seconds) {
    return {seconds, seconds * kTicksPerSecond};
}

EventVariant forkOf(pid_t parent, pid_t child, std::uint64_t time) {
    return ForkEvent(parent, at(time), std::nullopt, child);
}
EventVariant execOf(pid_t pid, const std::string& path, std::uint64_t time) {
    return ExecveEvent(pid, at(time), "ann:staff", path, {path}, "/");
}
// The event belongs to the parent, with the child carried as a field. The buffer has to look at
// the child to decide whether to split it.
EventVariant spawnOf(pid_t parent, pid_t child, const std::string& path, std::uint64_t time) {
    return PosixSpawnEvent(parent, at(time), std::nullopt, child, path, {path}, "/");
}
// The plain event of these tests: it introduces no process, so it is held unless its pid is
// already known.
EventVariant writeOf(pid_t pid, std::uint64_t time) {
    return FileModifyEvent(pid, at(time), std::nullopt, "/tmp/notes");
}
EventVariant exitOf(pid_t pid, std::uint64_t time) {
    return ExitEvent(pid, at(time), std::nullopt);
}
// The event's pid is the process that was killed; the sender is only a field, so it is the
// target's state that changes.
EventVariant killed(pid_t pid, pid_t sender, std::uint64_t time) {
    return KilledEvent(pid, at(time), std::nullopt, sender);
}

// One line per event: what it is, whose it is, and its second.
std::string describe(const EventVariant& event) {
    // Markers have no process or second to print, so they are named from the whole variant.
    const auto marker = [&event](const auto&) { return event2string(event); };
    return std::visit(
        Overloaded{
            [](const ForkEvent& e) {
                return fmt::format("fork {}>{} @{}", e.pid, e.child_pid, e.timestamp.seconds);
            },
            [](const ExecveEvent& e) {
                return fmt::format("exec {} {} @{}", e.pid, e.path, e.timestamp.seconds);
            },
            [](const PosixSpawnEvent& e) {
                // Printed differently from a fork and an exec, so a script can tell a spawn that
                // was split from one passed on whole.
                return fmt::format("spawn {}>{} @{}", e.pid, e.child_pid, e.timestamp.seconds);
            },
            [](const Event& e) {
                // Takes the remaining event types through their base class. The overloads above
                // win for their own types, because an exact match beats a conversion to the base.
                return fmt::format("{} {} @{}", e.to_string(), e.pid, e.timestamp.seconds);
            },
            [&](const InvalidEvent& e) { return marker(e); },
            [&](const StoppedEvent& e) { return marker(e); },
            [&](const ErrorEvent& e) { return marker(e); }},
        event);
}

// A flush pass at this wall-clock second; the source had read `read` records by then, and
// `handled` of them have been given to the buffer (both 0: everything read is handled).
struct FlushAt {
    std::int64_t seconds;
    // The mark for a vanished process is the read count at the first pass to find it gone.
    // Example: a pass with read 8, handled 2 sets the mark to 8; the next with 12 and 7 is still
    // short of it; one with 12 and 8 reaches it and the exit comes out, although 12 had been read
    // by then.
    std::uint64_t read = 0;
    std::uint64_t handled = 0;
};
// Stands for the engine stopping: held events come out without waiting for their time.
struct ReleaseAll {};
using Action = std::variant<EventVariant, FlushAt, ReleaseAll>;

struct Step {
    Action action;
    // The whole list must match, in order. An empty list means nothing came out, which does not
    // tell held from dropped; the dropped count has its own test.
    std::vector<std::string> released;  // what next() gives right after the action
};

struct Script {
    const char* name;
    std::vector<Step> steps;
};

class EventBufferTest : public ::testing::Test {
protected:
    // Whole seconds are enough here. Static because the clock hook is a plain function without
    // access to the fixture.
    static inline std::int64_t now = 0;
    static int clock(timespec* time) {
        time->tv_sec = now;
        time->tv_nsec = 0;
        return 0;
    }

    void SetUp() override {
        previousClock = set_realtime_clock(&clock);
        // The table is handed over as a function and not as a fixed list, so a test can still
        // change an entry after SetUp and the buffer will see it.
        platform_control::setFakeProcessTable([this] { return table; });
    }
    void TearDown() override {
        set_realtime_clock(previousClock);
        // The function installed in SetUp holds a pointer to this fixture, so it must be gone
        // before the fixture is destroyed.
        platform_control::clearFakeProcesses();
    }

    std::vector<std::string> drain() {
        std::vector<std::string> out;
        while (auto event = buffer.next()) {
            out.push_back(describe(*event));
        }
        return out;
    }

    // Draining right after each action means that whatever it returns was released by that action
    // and by no earlier one.
    std::vector<std::string> perform(const Action& action) {
        std::visit(Overloaded{[&](const EventVariant& event) { buffer.process_event(event); },
                              [&](const FlushAt& flush) {
                                  // Set before the flush, which compares held events with this
                                  // time and stamps a made-up exit with it.
                                  now = flush.seconds;
                                  buffer.flush(flush.read, flush.handled);
                              },
                              [&](const ReleaseAll&) { buffer.release_all(); }},
                   action);
        return drain();
    }

    // Pids 20, 41 and 50 are not running.
    std::vector<FakeProcess> table{
        {.pid = 1, .ppid = 0, .start = {100, 0}, .path = "/sbin/launchd", .argv = {{"launchd"}}},
        {.pid = 10, .ppid = 1, .start = {800, 0}, .path = "/bin/launcher", .argv = {{"l"}}},
        {.pid = 30,
         .ppid = 10,
         .start = {900, 500000},
         .path = "/usr/bin/editor",
         .argv = {{"editor", "notes.txt"}},
         .cwd = "/home/ann"},
        {.pid = 40, .ppid = 10, .start = {950, 0}, .path = "/bin/ls", .argv = {{"ls"}}},
        {.pid = 60, .ppid = 10, .start = {960, 0}, .path = "/bin/sleep", .argv = {{"sleep"}}},
    };
    EventBuffer buffer;
    RealtimeClock previousClock = nullptr;
};

// Events are held for three seconds: a write at 1000 stays through the pass at 1002 and comes out
// at 1003. A rebuilt fork and exec carry the process's start time, 900 for pid 30, so they sort
// before the held write. With no kernel record, the fork is invented from the exec itself: parent
// 1 and the exec's own second. A known process that vanished is noted at one pass and gets its
// exit at a later one, stamped with that pass's time.
TEST_F(EventBufferTest, ReleaseSequences) {
    const Script scripts[] = {
        {"fork first passes straight through",
         {{forkOf(10, 60, 1000), {"fork 10>60 @1000"}},
          {execOf(60, "/bin/sleep", 1000), {"exec 60 /bin/sleep @1000"}},
          {writeOf(60, 1000), {"FileModifyEvent 60 @1000"}}}},
        {"file first is held until the time is up, then introduced from the kernel",
         {{writeOf(30, 1000), {}},
          {FlushAt{1002}, {}},
          {FlushAt{1003},
           {"fork 10>30 @900", "exec 30 /usr/bin/editor @900", "FileModifyEvent 30 @1000"}},
          {writeOf(30, 1004), {"FileModifyEvent 30 @1004"}}}},
        {"exec first brings the kernel's fork",
         {{execOf(40, "/bin/ls", 1000), {"fork 10>40 @950", "exec 40 /bin/ls @1000"}}}},
        {"exec first without a record invents the fork",
         {{execOf(41, "/bin/x", 1000), {"fork 1>41 @1000", "exec 41 /bin/x @1000"}}}},
        {"a late fork is released ahead of the held events",
         {{writeOf(30, 1000), {}},
          {forkOf(10, 30, 999), {}},
          {execOf(30, "/usr/bin/editor", 1000),
           {"fork 10>30 @999", "exec 30 /usr/bin/editor @1000", "FileModifyEvent 30 @1000"}}}},
        {"exit while held releases everything, and the next event starts afresh",
         {{writeOf(30, 1000), {}},
          {exitOf(30, 1001),
           {"fork 10>30 @900", "exec 30 /usr/bin/editor @900", "FileModifyEvent 30 @1000",
            "ExitEvent 30 @1001"}},
          {writeOf(30, 1002), {}}}},
        {"a process gone before the flush pass is dropped",
         {{writeOf(50, 1000), {}}, {FlushAt{1001}, {}}, {FlushAt{1010}, {}}}},
        {"a passing process that vanished gets its exit at the second pass to find it gone",
         {{forkOf(10, 20, 1000), {"fork 10>20 @1000"}},
          {FlushAt{1001}, {}},
          {FlushAt{1003}, {"ExitEvent 20 @1003"}},
          {writeOf(20, 1004), {}}}},
        {"an ended process's records read before the pass still pass, ended by its own exit",
         {{forkOf(10, 20, 1000), {"fork 10>20 @1000"}},
          {execOf(20, "/bin/x", 1000), {"exec 20 /bin/x @1000"}},
          {FlushAt{1001, 8, 2}, {}},
          {FlushAt{1003, 9, 7}, {}},
          {writeOf(20, 1000), {"FileModifyEvent 20 @1000"}},
          {exitOf(20, 1000), {"ExitEvent 20 @1000"}},
          {FlushAt{1005, 9, 9}, {}},
          {writeOf(20, 1006), {}}}},
        {"without its own exit, the exit comes once the records read before are handled",
         {{forkOf(10, 20, 1000), {"fork 10>20 @1000"}},
          {FlushAt{1001, 8, 2}, {}},
          {FlushAt{1003, 12, 7}, {}},
          {writeOf(20, 1000), {"FileModifyEvent 20 @1000"}},
          {FlushAt{1005, 12, 8}, {"ExitEvent 20 @1005"}}}},
        {"a held process found gone waits for its records, which may bring its exec",
         {{writeOf(20, 1000), {}},
          {FlushAt{1003, 4, 1}, {}},
          {FlushAt{1005, 4, 1}, {}},
          {execOf(20, "/bin/x", 1000),
           {"fork 1>20 @1000", "exec 20 /bin/x @1000", "FileModifyEvent 20 @1000"}}}},
        {"killed and surviving: introduced a second time",
         {{forkOf(10, 60, 1000), {"fork 10>60 @1000"}},
          {execOf(60, "/bin/sleep", 1000), {"exec 60 /bin/sleep @1000"}},
          {killed(60, 10, 1001), {"KilledEvent 60 @1001"}},
          {writeOf(60, 1002), {}},
          {FlushAt{1005},
           {"fork 10>60 @960", "exec 60 /bin/sleep @960", "FileModifyEvent 60 @1002"}}}},
        {"a spawn becomes a fork and an exec, unless the child already passes",
         {{spawnOf(10, 60, "/bin/sleep", 1000), {"fork 10>60 @1000", "exec 60 /bin/sleep @1000"}},
          {spawnOf(10, 60, "/bin/sleep", 1001), {"spawn 10>60 @1001"}}}},
        {"markers come out at once",
         {{EventVariant(ErrorEvent{}), {"ErrorEvent"}},
          {EventVariant(StoppedEvent{}), {"StoppedEvent"}}}},
        {"stop releases what is held, however young",
         {{writeOf(30, 1000), {}},
          {writeOf(20, 1000), {}},
          {execOf(41, "/bin/x", 999), {"fork 1>41 @999", "exec 41 /bin/x @999"}},
          {ReleaseAll{},
           {"fork 10>30 @900", "exec 30 /usr/bin/editor @900", "FileModifyEvent 30 @1000"}}}},
    };
    for (const Script& script : scripts) {
        SCOPED_TRACE(script.name);
        // The scripts share one buffer and reuse pids, so known processes must be forgotten too.
        // The killed script ends with pid 60 introduced; if that stayed, the spawn script after it
        // would get its first spawn back whole and not as a fork and an exec.
        buffer.clear();
        now = 0;
        for (std::size_t i = 0; i < script.steps.size(); ++i) {
            EXPECT_EQ(perform(script.steps[i].action), script.steps[i].released) << "step " << i;
        }
    }
}

// Events of a process that cannot be introduced are counted as they are dropped; the end of
// a process the host never learns about is not an event it misses.
TEST_F(EventBufferTest, DroppedEventsAreCounted) {
    // Two writes of pid 50 count as 2. One write followed by the exit counts as 1, because the
    // exit is not counted. Pid 30's write counts as 0, since the process table can introduce it.
    const struct {
        const char* name;
        std::vector<Action> actions;
        std::uint64_t dropped;
    } cases[] = {
        {"held events of a process gone without a trace",
         {writeOf(50, 1000), writeOf(50, 1000), FlushAt{1001}, FlushAt{1003}},
         2},
        {"its exit with them", {writeOf(50, 1000), exitOf(50, 1001)}, 1},
        {"an exit alone", {exitOf(50, 1001)}, 0},
        {"a killed process's own exit", {killed(50, 10, 1001)}, 0},
        {"released at stop without a fork", {writeOf(50, 1000), ReleaseAll{}}, 1},
        {"introduced from the kernel", {writeOf(30, 1000), FlushAt{1003}}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new buffer and not clear(), so the count starts from zero for each case.
        buffer = EventBuffer{};
        now = 0;
        for (const Action& action : c.actions) {
            perform(action);
        }
        EXPECT_EQ(buffer.dropped(), c.dropped);
    }
}

// Uses release_all(), so the held write comes out at once and the clock plays no part. The fork
// has to come first, then the exec.
TEST_F(EventBufferTest, RebuiltEventsDescribeTheRunningProcess) {
    buffer.process_event(writeOf(30, 1000));
    buffer.release_all();
    const auto forkEvent = buffer.next();
    const auto execEvent = buffer.next();
    // Stops here if either is absent, since both are dereferenced below.
    ASSERT_TRUE(forkEvent && execEvent);
    // The table entry for pid 30 names no user, so the rebuilt events are expected to carry the
    // identity made from zeros.
    const auto ssid = create_ssid(0, 0);
    ASSERT_TRUE(ssid);

    const auto& fork = std::get<ForkEvent>(*forkEvent);
    // The start is 900 s and 500,000 µs. In ticks of 100 ns that is 9,000,000,000 + 5,000,000 =
    // 9,005,000,000, while the seconds field drops the fraction.
    EXPECT_EQ(fork.timestamp, (HighResolutionTimestamp{900, 9'005'000'000}));
    EXPECT_EQ(fork.ssid, ssid);
    EXPECT_EQ(fork.connection_id, 0u);
    EXPECT_TRUE(fork.success);

    const auto& exec = std::get<ExecveEvent>(*execEvent);
    EXPECT_EQ(exec.pid, 30);
    // Both are dated by the one start time the process table gives.
    EXPECT_EQ(exec.timestamp, fork.timestamp);
    EXPECT_EQ(exec.ssid, ssid);
    EXPECT_EQ(exec.argv, (std::vector<std::string>{"editor", "notes.txt"}));
    EXPECT_EQ(exec.cwd, "/home/ann");
    EXPECT_EQ(exec.program_type, program_type::undetermined);
    // Fails if even one of the four is set: a rebuilt exec leaves empty what the process table
    // cannot tell.
    EXPECT_FALSE(exec.sha1 || exec.sha256 || exec.second_path || exec.suspected_pid);
}

TEST_F(EventBufferTest, WithoutRebuiltExecTheForkLeadsTheHeldEvents) {
    // Index 2 is pid 30, so this depends on the order of the table. Without arguments no exec can
    // be rebuilt, but parent and start time still give the fork.
    table[2].argv.reset();  // arguments not readable
    buffer.process_event(writeOf(30, 1000));
    now = 1003;
    buffer.flush();
    EXPECT_EQ(drain(), (std::vector<std::string>{"fork 10>30 @900", "FileModifyEvent 30 @1000"}));
}

TEST_F(EventBufferTest, ClearDropsHeldAndReady) {
    buffer.process_event(writeOf(30, 1000));
    // Leaves one event ready while the write is still held, so the clear below has both kinds to
    // drop.
    buffer.process_event(EventVariant(ErrorEvent{}));
    buffer.clear();
    EXPECT_EQ(buffer.next(), std::nullopt);
    // Well past the three seconds: a write that had survived the clear would come out at this
    // flush.
    now = 1010;
    buffer.flush();
    EXPECT_EQ(buffer.next(), std::nullopt);
}

}  // namespace
