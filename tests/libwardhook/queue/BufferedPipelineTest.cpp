// Library events through the event buffer, the connection table and the reporter, chained
// as the engine chains them, against the packet sequences make_packets.py writes. The wall
// clock is injected, so holding and flush passes need no waiting.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <string>
#include <variant>
#include <vector>

#include "libwardhook/packets/HVReporter.h"
#include "libwardhook/packets/NetworkMonitor.h"
#include "libwardhook/packets/PacketRecorder.h"
#include "libwardhook/queue/EventBuffer.h"
#include "libwardhook/util/Overloaded.h"
#include "libwardhook/util/Time.h"
#include "platform/libproc/libproc_control.h"

namespace macOS_hips {
namespace {

using namespace test;
using platform_control::FakeProcess;

// A flush pass with the wall clock at this moment.
struct FlushAt {
    // Copied into the fixture's clock before the flush runs, so the buffer measures holding times
    // against exactly this moment.
    timespec wall;
};
using Action = std::variant<EventVariant, FlushAt>;

struct Step {
    Action action;
    // Counts only what comes out between this step and the one before it. 0 means the step must
    // deliver nothing, whether its event is held or dropped.
    std::size_t packets;  // how many packets of the golden sequence this step delivers
};

struct Script {
    const char* golden;
    // The packet counts over all steps must add up to the length of the golden sequence; the test
    // checks this after the last step.
    std::vector<Step> steps;
};

// What the engine does with every event: the buffer first, then every event it makes
// ready through the table and the reporter, in the engine's order.
struct Pipeline {
    // Must stay above reporter: members are built in declaration order, and the reporter is given
    // the recorder's address.
    PacketRecorder recorder;
    HVReporter reporter{&PacketRecorder::callback, &recorder};
    NetworkMonitor monitor;
    EventBuffer buffer;

    // Runs until the buffer has nothing ready, since one input can release several events, such as
    // a rebuilt fork and exec ahead of a held write.
    void drain() {
        while (auto event = buffer.next()) {
            // True means the table has dealt with the event itself, so neither the plain report
            // nor the fork step may follow, or the event would be reported twice.
            if (monitor.handle_event(*event, reporter)) {
                continue;
            }
            // The fork's own packet goes out before the table acts on the fork. In the first
            // script a fork from a process with an open connection gives 3 packets, where one
            // without gives 1.
            reporter.report_event(*event);
            monitor.handle_fork_event(*event, reporter);
        }
    }
};

class BufferedPipelineTest : public ::testing::Test {
protected:
    // Static because the clock hook is a plain function pointer and cannot reach a fixture object.
    static inline timespec now{};
    static int clock(timespec* time) {
        *time = now;
        return 0;
    }

    void SetUp() override {
        // The hook is process-wide, so the old clock is kept here and put back in TearDown;
        // otherwise later tests would run on this frozen time.
        previousClock = set_realtime_clock(&clock);
        platform_control::setFakeProcesses(table);
    }
    void TearDown() override {
        set_realtime_clock(previousClock);
        platform_control::clearFakeProcesses();
    }

    // Pids 41 and 50 are not running. The start times and user are make_packets.py's.
    const std::vector<FakeProcess> table{
        {.pid = 1, .ppid = 0, .start = {1735600000, 0}, .path = "/sbin/launchd"},
        {.pid = 10, .ppid = 1, .start = {1735675200, 0}, .path = "/bin/launcher"},
        {.pid = 30,
         .ppid = 10,
         .start = {1735689540, 500000},
         .path = "/usr/bin/editor",
         .argv = {{"editor", "notes.txt"}},
         .cwd = "/home/ann"},
        {.pid = 40, .ppid = 10, .start = {1735689570, 0}, .path = "/bin/ls", .argv = {{"ls"}}},
        {.pid = 60,
         .ppid = 10,
         .start = {1735689590, 250000},
         .path = "/bin/sleep",
         .argv = {{"sleep", "60"}},
         .cwd = "/tmp"},
    };
    RealtimeClock previousClock = nullptr;
};

// The nanoseconds are the result's whole fraction and are not added to one in the timestamp.
// secondsAfter(T0, 2, 999'999'999) is one nanosecond short of secondsAfter(T0, 3), which pins the
// edge of the holding time.
timespec secondsAfter(const HighResolutionTimestamp& time, long seconds, long nanoseconds = 0) {
    return {static_cast<time_t>(time.seconds) + seconds, nanoseconds};
}

TEST_F(BufferedPipelineTest, ScriptedEventsGiveThePythonEncodersPackets) {
    const Script scripts[] = {
        {"wardhook_buffer_fork_first.pkts",
         {{ForkEvent(1, T0, {}, 10), 1},
          {ConnectEvent(10, T0, {}, 4, V4_TLS, true), 2},
          {ForkEvent(10, T0, {}, 60), 3},
          {ExecveEvent(60, T0, "alice:staff", "/bin/sleep", {"sleep", "5"}, "/tmp"), 2},
          {FileModifyEvent(60, T1, {}, "/tmp/out"), 1},
          {ExitEvent(60, T1, {}), 1},
          {FlushAt{secondsAfter(T1, 10)}, 0}}},
        {"wardhook_buffer_file_first.pkts",
         {{FileModifyEvent(30, T0, {}, "/home/ann/notes.txt"), 0},
          {ConnectEvent(30, T0, {}, 5, V6_PEER, true), 0},
          {FlushAt{secondsAfter(T0, 2, 999'999'999)}, 0},
          {FlushAt{secondsAfter(T0, 3)}, 5},
          {CloseEvent(30, T1, {}, 5), 1}}},
        {"wardhook_buffer_exec_first.pkts",
         {{ExecveEvent(40, T0, "alice:staff", "/bin/ls", {"ls", "-l"}, "/Users/alice"), 2},
          {ExecveEvent(41, T0, {}, "/opt/tool", {"tool"}, {}), 2},
          {AcceptEvent(41, T1, {}, 6, V4_WEB, true), 2},
          {FlushAt{secondsAfter(T1, 0)}, 0},
          {FlushAt{secondsAfter(T1, 1, 250'000'000)}, 2}}},
        {"wardhook_buffer_exit_before_flush.pkts",
         {{FileModifyEvent(30, T0, {}, "/home/ann/notes.txt"), 0},
          {ConnectEvent(30, T0, {}, 5, V4_SSH, true), 0},
          {ExitEvent(30, T1, {}), 7},
          {FileModifyEvent(50, T1, {}, "/tmp/gone"), 0},
          {FlushAt{secondsAfter(T1, 1)}, 0},
          {FlushAt{secondsAfter(T1, 5)}, 0}}},
        {"wardhook_buffer_killed.pkts",
         {{ForkEvent(10, T0, {}, 60), 1},
          {ExecveEvent(60, T0, "alice:staff", "/bin/sleep", {"sleep", "60"}, "/tmp"), 1},
          {ConnectEvent(60, T0, {}, 5, V4_TLS, true), 2},
          {KilledEvent(60, T1, {}, 10), 2},
          {CloseEvent(60, T1, {}, 5), 0},
          {FileModifyEvent(60, T1, {}, "/tmp/still-here"), 0},
          {FlushAt{secondsAfter(T1, 2)}, 0},
          {FlushAt{secondsAfter(T1, 3)}, 3}}},
    };
    for (const Script& script : scripts) {
        SCOPED_TRACE(script.golden);
        const auto golden = readPacketSequence(script.golden);
        // A new pipeline for each script, so no held event, known process or open connection
        // carries over from the one before.
        Pipeline pipeline;
        std::size_t expectedSoFar = 0;
        std::size_t deliveredSoFar = 0;
        for (std::size_t i = 0; i < script.steps.size(); ++i) {
            SCOPED_TRACE(testing::Message() << "step " << i);
            const Step& step = script.steps[i];
            std::visit(
                Overloaded{[&](const EventVariant& event) { pipeline.buffer.process_event(event); },
                           [&](const FlushAt& flush) {
                               // The time must be set before flush(), which reads it through the
                               // hook.
                               now = flush.wall;
                               pipeline.buffer.flush();
                           }},
                step.action);
            // Draining after every step ties each packet to the step that caused it.
            pipeline.drain();
            const auto& packets = pipeline.recorder.packets;
            // Stops at the end of the golden sequence when a script counts more packets than it
            // holds, so the slice below stays a valid range and the mismatch shows up as a failed
            // check.
            const auto goldenAt = [&](std::size_t index) {
                return golden.begin() + static_cast<std::ptrdiff_t>(std::min(index, golden.size()));
            };
            expectSequence(
                {packets.begin() + static_cast<std::ptrdiff_t>(deliveredSoFar), packets.end()},
                {goldenAt(expectedSoFar), goldenAt(expectedSoFar + step.packets)});
            // The two positions move separately: one by what the script promises, the other by
            // what really came. A step with a packet too many fails alone and does not shift the
            // comparison of later steps.
            expectedSoFar += step.packets;
            deliveredSoFar = packets.size();
        }
        // Catches golden packets that no step claims. The first script's steps add up to
        // 1+2+3+2+1+1+0 = 10, so its file must hold ten.
        EXPECT_EQ(expectedSoFar, golden.size()) << "steps and golden file disagree";
    }
}

}  // namespace
}  // namespace macOS_hips
