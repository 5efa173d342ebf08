// Scripted packet streams through the parser: the exact events that leave it, in order.
// Fork, exec and exit packets come from the event-collection library's own builders;
// the endpoint product's packets (create, exist, open, injection, driver) are assembled
// attribute by attribute.

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ETWMonitorCommon/Utility/OsEnv.h"
#include "ETWMonitorCommon/acquisition/ParserStreamSupport.h"
#include "ETWMonitorCommon/acquisition/RawPacketsParser.h"
#include "ETWMonitorCommon/acquisition/RawPacketsParserTestAccess.h"
#include "ETWMonitorCommon/acquisition/process/ModuleHashes.h"
#include "ETWMonitorCommon/acquisition/process/ProcessInfo.h"
#include "ETWMonitorCommon/events/AgentEvents.h"
#include "ETWMonitorCommon/events/IKnownPathsProvider.h"
#include "ETWMonitorCommon/events/NetworkEvents.h"
#include "ETWMonitorCommon/events/ProcessEvents.h"
#include "ETWMonitorCommon/events/RuleActionEvents.h"
#include "libwardhook/events/Events.h"
#include "libwardhook/packets/PacketBuilders.h"
#include "support/MockReporting.h"

namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

constexpr std::uint32_t kStreamAgentPid = 4321;

// "type:pid<parent" for process events ("<-" without a parent), "open:src>dst",
// "inject:src>dst", "driver:pid", "script:pid", "traffic:pid", "zombies:n".
class EventTranscript : public IEventsConsumer {
public:
    bool consume(BaseEvent* event) override {
        if (onConsume) {
            onConsume();
        }
        const auto pidOf = [](const std::shared_ptr<ProcessInfo>& p) {
            return p ? std::to_string(p->pid) : std::string("-");
        };
        if (auto* process = dynamic_cast<ProcessEvent*>(event)) {
            lines.push_back(std::to_string(process->type) + ":" + pidOf(process->process) + "<" +
                            pidOf(process->process ? process->process->parent() : nullptr));
            times.push_back(process->timestamp.time_since_epoch().count());
            processWays.push_back(handedOn_ ? "handed on" : "lent");
        } else if (auto* open = dynamic_cast<OpenProcessEvent*>(event)) {
            lines.push_back("open:" + pidOf(open->process) + ">" + pidOf(open->targetProcess));
        } else if (auto* injection = dynamic_cast<CodeInjectionEvent*>(event)) {
            lines.push_back("inject:" + pidOf(injection->process) + ">" +
                            pidOf(injection->targetProcess));
        } else if (dynamic_cast<DriverEvent*>(event) != nullptr) {
            lines.push_back("driver:" + pidOf(event->process));
        } else if (dynamic_cast<ScriptExecutedEvent*>(event) != nullptr) {
            lines.push_back("script:" + pidOf(event->process));
        } else if (dynamic_cast<OutboundTrafficEvent*>(event) != nullptr) {
            lines.push_back("traffic:" + pidOf(event->process));
        } else if (auto* zombies = dynamic_cast<ZombiesDisposedEvent*>(event)) {
            lines.push_back("zombies:" + std::to_string(zombies->processes.size()));
        }
        return true;
    }

    // Process events only, for streams where disposals are beside the point.
    std::vector<std::string> processLines() const {
        std::vector<std::string> out;
        for (const std::string& line : lines) {
            if (line.find('<') != std::string::npos) {
                out.push_back(line);
            }
        }
        return out;
    }

    // Deleted at once, so that a stage that still reads an event it handed on is caught.
    bool consumeOwned(std::unique_ptr<BaseEvent> event) override {
        handedOn_ = true;
        const bool result = consume(event.get());
        handedOn_ = false;
        return result;
    }

    std::vector<std::string> lines;
    std::vector<std::int64_t> times;
    // For each process event, "handed on" or "lent".
    std::vector<std::string> processWays;
    std::function<void()> onConsume;

private:
    bool handedOn_ = false;
};

macOS_hips::HighResolutionTimestamp streamTime(std::uint64_t second) {
    return {second, second * macOS_hips::kTicksPerSecond};
}

class PacketStream : public ::testing::Test {
protected:
    // The parser's clock is `steady` unless another is given.
    void makeParser(RawPacketsParser::Configuration configuration = {},
                    RawPacketsParser::Clock clock = {}) {
        if (!clock) {
            clock = [this] { return steady; };
        }
        parser = std::make_unique<RawPacketsParser>(
            &reporting, &transcript, nullptr, nullptr, &knownPaths, nullptr, nullptr, nullptr,
            std::move(configuration), false, false, true, kStreamAgentPid, nullptr,
            std::move(clock), std::make_unique<StandingClockOsEnv>());
    }

    void feed(const CRawPacket& packet) {
        parser->process(CRawPacket(packet.GetData(), packet.GetLength()));
    }
    void feed(const macOS_hips::PacketPtr& packet) { feed(*packet); }

    void fork(std::int32_t parent, std::int32_t child, std::uint64_t second = 1000) {
        feed(macOS_hips::build(
            macOS_hips::ForkEvent(parent, streamTime(second), "root:wheel", child)));
    }
    void exec(std::int32_t pid, const std::string& path, std::uint64_t second = 1000,
              std::optional<std::int32_t> suspected = std::nullopt) {
        macOS_hips::ExecveEvent event(pid, streamTime(second), "Bob:Staff", path, {path, "-x"},
                                      std::string("/tmp"));
        event.suspected_pid = suspected;
        feed(macOS_hips::build(event));
    }
    void exit(std::int32_t pid, std::uint64_t second = 1000) {
        feed(macOS_hips::build(macOS_hips::ExitEvent(pid, streamTime(second), std::nullopt)));
    }
    // A creation as the endpoint product reports it.
    void create(std::uint32_t creator, std::uint32_t pid, const char16_t* path = u"/bin/zsh") {
        CRawPacket packet;
        packet.AddAttributeDword(hv::ATT_EVENT_TYPE, hv::EVENT_PROCESS_CREATE_PROCESS);
        packet.AddAttributeDword(hv::ATT_PROCESS_PID, creator);
        packet.AddAttributeDword(hv::ATT_PROCESS_TARGET_PID, pid);
        packet.AddAttributeString(hv::ATT_PROCESS_PATH, path);
        packet.AddAttributeQword(hv::ATT_TIMESTAMP, 1000);
        feed(packet);
    }
    void twoProcessPacket(std::uint32_t eventType, std::uint32_t source, std::uint32_t target,
                          hv::PacketAttribs extra, std::uint32_t value) {
        CRawPacket packet;
        packet.AddAttributeDword(hv::ATT_EVENT_TYPE, eventType);
        packet.AddAttributeDword(hv::ATT_PROCESS_PID, source);
        packet.AddAttributeDword(hv::ATT_PROCESS_TARGET_PID, target);
        packet.AddAttributeDword(extra, value);
        feed(packet);
    }
    void idle() {
        CRawPacket packet;
        packet.AddAttributeDword(hv::ATT_EVENT_TYPE, 0x3);  // no handler
        feed(packet);
    }
    std::shared_ptr<ProcessInfo> live(std::uint32_t pid) {
        return parser->isProcessLive(pid) ? parser->findProcess(pid, 0) : nullptr;
    }

    RecordingReporting reporting;
    EventTranscript transcript;
    DummyIKnownPathsProvider knownPaths;
    RawPacketsParser::SteadyTime steady{std::chrono::seconds(100)};
    std::unique_ptr<RawPacketsParser> parser;
};

TEST_F(PacketStream, AForkThatExecsShowsAsOneExecUnderTheForkingProcess) {
    makeParser();
    create(1, 10);
    fork(10, 11);
    exec(11, "/bin/ls");
    EXPECT_THAT(transcript.processLines(), ElementsAre("1:10<-", "40:11<10"));
    EXPECT_EQ(live(10)->pendingForkCount, 0u);

    // Without the filter every fork is a creation of its own, and the exec hangs off it.
    RawPacketsParser::Configuration unfiltered;
    unfiltered.filterOutForkedProcesses = false;
    transcript.lines.clear();
    makeParser(std::move(unfiltered));
    create(1, 10);
    fork(10, 11);
    exec(11, "/bin/ls");
    EXPECT_THAT(transcript.processLines(), ElementsAre("1:10<-", "1:11<10", "40:11<11"));
}

// The parser gives up the process events it is done with, fork filter or not, so that the
// queue behind keeps each one instead of a clone; only a held creation, which the filter makes
// itself when the fork is first seen to act, is lent.
TEST_F(PacketStream, ProcessEventsAreHandedOnAndHeldCreationsLent) {
    struct Case {
        bool filtered;
        std::vector<std::string> lines;
        std::vector<std::string> ways;
    };
    const std::string on = "handed on";
    const std::string lent = "lent";
    const Case cases[] = {
        {true, {"1:10<-", "40:11<10", "1:12<10", "2:12<10", "2:10<-"}, {on, on, lent, on, on}},
        {false,
         {"1:10<-", "1:11<10", "40:11<11", "1:12<10", "2:12<10", "2:10<-"},
         {on, on, on, on, on, on}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.filtered ? "filtered" : "unfiltered");
        transcript.lines.clear();
        transcript.processWays.clear();
        RawPacketsParser::Configuration configuration;
        configuration.filterOutForkedProcesses = c.filtered;
        makeParser(std::move(configuration));
        create(1, 10);
        fork(10, 11);
        exec(11, "/bin/ls");
        fork(10, 12);
        exit(12);
        exit(10);
        EXPECT_EQ(transcript.processLines(), c.lines);
        EXPECT_EQ(transcript.processWays, c.ways);
    }
}

TEST_F(PacketStream, AParentsEndWaitsUntilItsForksAreReported) {
    makeParser();
    create(1, 10);
    fork(10, 11, 1001);
    fork(10, 12, 1002);
    exit(10, 1003);
    EXPECT_THAT(transcript.processLines(), ElementsAre("1:10<-"));
    exec(11, "/bin/ls");
    EXPECT_THAT(transcript.processLines(), ElementsAre("1:10<-", "40:11<10"));
    // The second fork ends without exec: its creation (at its own start) comes first, which
    // releases the parent's end (with the time recorded when it ended), then its own end.
    exit(12, 1004);
    EXPECT_THAT(transcript.processLines(),
                ElementsAre("1:10<-", "40:11<10", "1:12<10", "2:10<-", "2:12<10"));
    EXPECT_THAT(transcript.times,
                ElementsAre(1000000000, 1000000000, 1002000000, 1003000000, 1004000000));
}

TEST_F(PacketStream, AForkThatActsIsReportedBeforeItsFirstEvent) {
    makeParser();
    create(1, 10);
    create(1, 20);
    fork(10, 11);
    twoProcessPacket(hv::EVENT_PROCESS_OPEN_PROCESS, 11, 20, hv::ATT_PROCESS_ACCESS_MASK, 0x10);
    EXPECT_THAT(transcript.lines, ElementsAre("1:10<-", "1:20<-", "1:11<10", "open:11>20"));
    EXPECT_TRUE(live(11)->forkStartReported);

    // So is one whose first event is handed on rather than lent: its traffic at its end.
    transcript.lines.clear();
    fork(10, 12);
    live(12)->pendingSentBytes = 4096;
    live(12)->trafficWindowStart = 0;
    live(12)->lastSendTime = 5500000000;
    exit(12);
    EXPECT_THAT(transcript.lines, ElementsAre("1:12<10", "traffic:12", "2:12<10"));
}

TEST_F(PacketStream, AnExitBeforeItsCreateIsReplayedAfterIt) {
    makeParser();
    exit(50);
    EXPECT_TRUE(transcript.lines.empty());
    EXPECT_EQ(parser->dependencyQueue().pendingCount(), 1u);
    create(1, 50);
    EXPECT_THAT(transcript.processLines(), ElementsAre("1:50<-", "2:50<-"));
    EXPECT_EQ(parser->dependencyQueue().pendingCount(), 0u);
}

// The timer is set while a packet waits and left with nothing to wake for once the packets
// that emptied the queue are handled.
TEST_F(PacketStream, TheQueuesTimerIsSetOnlyWhileAPacketWaits) {
    makeParser();
    EXPECT_FALSE(RawPacketsParserTestAccess::queueTimerSet(*parser));
    exit(50);
    EXPECT_TRUE(RawPacketsParserTestAccess::queueTimerSet(*parser));
    create(1, 50);
    EXPECT_EQ(parser->dependencyQueue().pendingCount(), 0u);
    EXPECT_FALSE(RawPacketsParserTestAccess::queueTimerSet(*parser));
    create(1, 51);
    EXPECT_FALSE(RawPacketsParserTestAccess::queueTimerSet(*parser));
}

TEST_F(PacketStream, AResolvedPacketIsReplayedWithTheNextPacket) {
    makeParser();
    exit(50);
    parser->resolveDependency(event_dependencies::WaitingProcess{50});
    parser->resolveDependency(event_dependencies::WaitingProcess{50});  // nobody waits now
    const auto messages = reporting.messages();
    EXPECT_EQ(std::count(messages.begin(), messages.end(),
                         "Event queue: resolving Waiting for process creation(50)"),
              1);
    EXPECT_TRUE(transcript.lines.empty());
    idle();
    EXPECT_THAT(transcript.processLines(), ElementsAre("2:50<-"));  // a placeholder's end
}

TEST_F(PacketStream, PacketsQueueBehindAStalledHeadAndLeaveInOrder) {
    makeParser();
    create(1, 10);
    create(1, 20);
    exit(50);  // waits for 50
    twoProcessPacket(hv::EVENT_PROCESS_OPEN_PROCESS, 10, 20, hv::ATT_PROCESS_ACCESS_MASK, 1);
    exit(20);
    EXPECT_THAT(transcript.lines, ElementsAre("1:10<-", "1:20<-"));
    const auto stalled = [&](const std::string& event) {
        return std::count_if(reporting.lines.begin(), reporting.lines.end(), [&](const auto& l) {
            return l.second.find("packet processing stalled for event " + event) !=
                   std::string::npos;
        });
    };
    EXPECT_EQ(stalled("EVENT_PROCESS_EXIT_PROCESS"), 1);  // the head only
    EXPECT_EQ(stalled("EVENT_PROCESS_OPEN_PROCESS"), 0);
    // The creation of 50 goes in front of the head it releases.
    create(1, 50);
    EXPECT_THAT(transcript.lines,
                ElementsAre("1:10<-", "1:20<-", "1:50<-", "2:50<-", "open:10>20", "2:20<-"));
    EXPECT_TRUE(parser->dependencyQueue().empty());
}

// On macOS a new process arrives as a fork (which creates the child's record) and an exec,
// and the library holds process events back for up to two seconds, so the child's own
// packets may come first. A creation that is queued must release what waits for it at once,
// also when it waits itself for a creation queued behind it.
TEST_F(PacketStream, ACreationQueuedBehindItsWaitersReleasesThemAtOnce) {
    makeParser();
    create(1, 10);
    twoProcessPacket(hv::EVENT_PROCESS_OPEN_PROCESS, 800, 10, hv::ATT_PROCESS_ACCESS_MASK, 1);
    fork(10, 500);   // queued behind the open, which does not wait for 500
    fork(500, 800);  // waits for 500, resolves what the open waits for
    EXPECT_THAT(transcript.lines, ElementsAre("1:10<-", "1:500<10", "1:800<500", "open:800>10"));
    EXPECT_TRUE(parser->dependencyQueue().empty());

    // A packet that does not wait for the creation keeps its place in front of it.
    transcript.lines.clear();
    exit(90);  // waits for a creation that does not come
    twoProcessPacket(hv::EVENT_PROCESS_OPEN_PROCESS, 801, 10, hv::ATT_PROCESS_ACCESS_MASK, 1);
    fork(10, 801);
    EXPECT_TRUE(transcript.lines.empty());
    EXPECT_EQ(parser->dependencyQueue().pendingCount(), 3u);
    create(1, 90);
    EXPECT_THAT(transcript.processLines(), ElementsAre("1:90<-", "2:90<-", "1:801<10"));
    EXPECT_TRUE(parser->dependencyQueue().empty());
}

// A wait that ran out does not wait for a later packet: the parser's timer replays it, at a
// time read from the parser's own clock.
TEST_F(PacketStream, AStalledPacketIsReleasedByTheParsersTimerWithoutALaterPacket) {
    RawPacketsParser::Configuration configuration;
    configuration.processStallDuration = 60000000;  // 60 s of the test's clock
    makeParser(std::move(configuration));
    exit(77);
    steady += std::chrono::seconds(61);
    RawPacketsParserTestAccess::wakeQueueTimer(*parser);
    ASSERT_TRUE(
        RawPacketsParserTestAccess::awaitQueueTimerDrains(*parser, 1, std::chrono::seconds(10)));
    // Replayed anyway: the placeholder of the unknown pid ends.
    EXPECT_THAT(transcript.processLines(), ElementsAre("2:77<-"));
    EXPECT_EQ(parser->receiveTime(), steady);
    EXPECT_TRUE(parser->dependencyQueue().empty());
    EXPECT_THAT(reporting.messages(),
                ::testing::Contains(HasSubstr("Event queue: waiting time exceeded, resolving; "
                                              "depends: Waiting for process creation(77)")));
}

// On the steady clock, as the agent runs it, nothing wakes the timer but its deadline.
TEST_F(PacketStream, TheParsersTimerReleasesAnExpiredWaitWithinABoundedTime) {
    RawPacketsParser::Configuration configuration;
    configuration.processStallDuration = 100000;  // 100 ms
    makeParser(std::move(configuration), [] {
        return std::chrono::time_point_cast<std::chrono::nanoseconds>(
            std::chrono::steady_clock::now());
    });
    const auto start = std::chrono::steady_clock::now();
    exit(77);
    ASSERT_TRUE(
        RawPacketsParserTestAccess::awaitQueueTimerDrains(*parser, 1, std::chrono::seconds(10)));
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(100));
    EXPECT_THAT(transcript.processLines(), ElementsAre("2:77<-"));
    // Once the queue is empty the timer has nothing to wake for; the stop ends it.
    parser->stop();
    EXPECT_THAT(transcript.processLines(), ElementsAre("2:77<-"));
}

TEST_F(PacketStream, AtTheMemoryLimitPacketsAreForcedThroughAtOnce) {
    RawPacketsParser::Configuration configuration;
    configuration.maxQueueMemoryConsumptionMB = 0;
    makeParser(std::move(configuration));
    exit(77);
    EXPECT_THAT(transcript.processLines(), ElementsAre("2:77<-"));
    EXPECT_TRUE(parser->dependencyQueue().empty());
}

TEST_F(PacketStream, StopFlushesTheQueueAndEndsEveryLiveProcessInPidOrder) {
    RawPacketsParser::Configuration configuration;
    configuration.createUnknownProcesses = false;
    makeParser(std::move(configuration));
    create(1, 30);
    create(1, 10);
    fork(10, 11);
    fork(10, 12);
    exit(90);  // never created: given up at stop, and no placeholder
    parser->stop();
    EXPECT_THAT(transcript.processLines(), ElementsAre("1:30<-", "1:10<-", "1:11<10", "4:11<10",
                                                       "1:12<10", "4:10<-", "4:12<10", "4:30<-"));
    EXPECT_FALSE(parser->isOnline());
    EXPECT_TRUE(parser->dependencyQueue().empty());
    const auto messages = reporting.messages();
    EXPECT_THAT(messages, ::testing::Contains("Event queue: flushing unprocessed events (1)"));
    EXPECT_THAT(messages, ::testing::Contains("Discarded 0 events (0|0|0)"));
    EXPECT_THAT(messages, ::testing::Contains(HasSubstr("max dependency queue size 1")));
}

// The product going away for good (reason 2) gives up every wait at once: nothing it would
// have resolved is coming.
TEST_F(PacketStream, AGoodbyeWithReasonTwoReplaysTheQueueAtOnce) {
    makeParser();
    exit(50);
    EXPECT_EQ(parser->dependencyQueue().pendingCount(), 1u);
    CRawPacket goodbye;
    goodbye.AddAttributeDword(hv::ATT_EVENT_TYPE, hv::EVENT_MISC_GOODBYE);
    goodbye.AddAttributeDword(hv::ATT_MISC_HV_STATUS, 2);
    feed(goodbye);
    EXPECT_THAT(transcript.processLines(), ElementsAre("2:50<-"));
    EXPECT_TRUE(parser->dependencyQueue().empty());
    EXPECT_THAT(reporting.messages(),
                ::testing::Contains("Event queue: flushing unprocessed events (1)"));
}

TEST_F(PacketStream, AnExecMissingItsCommandLineLeavesTheOldRecordLive) {
    makeParser();
    create(1, 10);
    const auto before = live(10);
    CRawPacket packet;  // an exec without ATT_PROCESS_CMDLINE
    packet.AddAttributeDword(hv::ATT_EVENT_TYPE, hv::EVENT_PROCESS_EXEC);
    packet.AddAttributeDword(hv::ATT_PROCESS_PID, 10);
    packet.AddAttributeString(hv::ATT_PROCESS_PATH, u"/bin/ls");
    packet.AddAttributeString(hv::ATT_PROCESS_SID, u"bob:staff");
    feed(packet);
    EXPECT_EQ(live(10), before);
    EXPECT_THAT(transcript.processLines(), ElementsAre("1:10<-"));
    EXPECT_THAT(reporting.messages(),
                ::testing::Contains(HasSubstr("Missing packet properties in EVENT_PROCESS_EXEC")));
}

TEST_F(PacketStream, AnExecUnderADelegatingProcessLeavesItsForkCountAtZero) {
    makeParser();
    create(1, 10);
    create(1, 20);
    exec(20, "/bin/ls", 1000, 10);  // launched on behalf of 10, which holds no fork
    ASSERT_TRUE(live(20));
    EXPECT_EQ(live(20)->parent()->pid, 10u);
    EXPECT_EQ(live(10)->pendingForkCount, 0u);
    // 10 still holds forks properly afterwards, and ends once.
    fork(10, 11);
    exit(10);
    exit(11);
    EXPECT_THAT(transcript.processLines(),
                ElementsAre("1:10<-", "1:20<-", "40:20<10", "1:11<10", "2:10<-", "2:11<10"));
}

TEST_F(PacketStream, ExecsOfScriptsAndDuplicateCreationsFollowTheirRules) {
    makeParser();
    create(1, 10);
    create(1, 10);  // same start, same identity: ignored... unless the identity is made up
    macOS_hips::ExecveEvent script(10, streamTime(1000), "bob:staff", "/tmp/run.sh", {"sh"},
                                   std::nullopt);
    script.program_type = macOS_hips::program_type::script;
    feed(macOS_hips::build(script));
    // Made-up identities never count as duplicates: the old record ends first.
    EXPECT_THAT(transcript.lines,
                ElementsAre("1:10<-", "2:10<-", "zombies:1", "1:10<-", "script:10"));
}

TEST_F(PacketStream, AnImageWithoutHashesIsKnownByItsOwnNameWhateverItsReadingHeldBefore) {
    makeParser();
    // More images than the parser keeps readings of, then the first ones again once theirs
    // were taken by others, and one started twice in a row: every record has the identity
    // made up from its own image's name.
    constexpr std::uint32_t kImages = 300;
    std::vector<std::uint32_t> images;
    for (std::uint32_t n = 0; n < kImages; ++n) {
        images.push_back(n);
    }
    for (std::uint32_t n = 0; n < 40; ++n) {
        images.push_back(n);
    }
    images.push_back(7);
    std::uint32_t pid = 100;
    for (const std::uint32_t image : images) {
        const std::u16string path = u"/bin/tool" + std::u16string(1, u'a' + image % 26) +
                                    std::u16string(1, u'a' + image / 26);
        create(1, pid, path.c_str());
        const std::shared_ptr<ProcessInfo> record = live(pid);
        ASSERT_NE(record, nullptr) << pid;
        const std::wstring name = std::wstring(L"tool") + static_cast<wchar_t>(L'a' + image % 26) +
                                  static_cast<wchar_t>(L'a' + image / 26);
        EXPECT_TRUE(record->fakeHash) << pid;
        EXPECT_EQ(record->umid, makeFakeModuleIdentifier(name)) << "pid " << pid;
        ++pid;
    }
}

TEST_F(PacketStream, PendingOutboundTrafficIsReportedBeforeTheEnd) {
    makeParser();
    create(1, 10);
    create(1, 20);
    for (std::uint32_t pid : {10u, 20u}) {
        live(pid)->pendingSentBytes = 4096;
        live(pid)->trafficWindowStart = 0;
        live(pid)->lastSendTime = 5500000000;  // 5.5 s of sending
    }
    exit(10);
    parser->stop();
    EXPECT_THAT(transcript.lines,
                ElementsAre("1:10<-", "1:20<-", "traffic:10", "2:10<-", "traffic:20", "4:20<-"));
    EXPECT_EQ(parser->findProcess(10, 0)->pendingSentBytes, 0u);
}

TEST_F(PacketStream, OpenInjectionAndDriverPacketsNameTheirProcesses) {
    RawPacketsParser::Configuration configuration;
    configuration.createUnknownProcesses = false;
    configuration.processStallDuration = 0;  // no waiting for unknown pids
    makeParser(std::move(configuration));
    create(1, 10);
    create(1, 20);
    twoProcessPacket(hv::EVENT_PROCESS_OPEN_PROCESS, 10, 20, hv::ATT_PROCESS_ACCESS_MASK, 0x1F);
    twoProcessPacket(hv::EVENT_PROCESS_OPEN_PROCESS, 10, 99, hv::ATT_PROCESS_ACCESS_MASK, 0x1F);
    twoProcessPacket(hv::EVENT_PROCESS_CODE_INJECTION, 20, 10, hv::ATT_PROCESS_CODE_INJECTION_TYPE,
                     0xFFFFFFFF);
    twoProcessPacket(hv::EVENT_PROCESS_CODE_INJECTION, 20, 10, hv::ATT_PROCESS_CODE_INJECTION_TYPE,
                     3);
    CRawPacket driver;
    driver.AddAttributeDword(hv::ATT_EVENT_TYPE, hv::EVENT_PROCESS_UNLOAD_DRIVER);
    driver.AddAttributeDword(hv::ATT_PROCESS_PID, 10);
    driver.AddAttributeString(hv::ATT_PROCESS_DRIVER_NAME, "kext.sys");
    feed(driver);
    EXPECT_THAT(transcript.lines,
                ElementsAre("1:10<-", "1:20<-", "open:10>20", "inject:20>10", "driver:10"));
    EXPECT_THAT(reporting.messages(), ::testing::Contains("Invalid process injection type 3!"));
}

TEST_F(PacketStream, AConsumerCallingBackIntoTheParserIsRefusedNotDeadlocked) {
    makeParser();
    transcript.onConsume = [this] { idle(); };
    EXPECT_THROW(create(1, 10), std::logic_error);
    transcript.onConsume = nullptr;
    create(1, 20);  // the lock was released
    EXPECT_TRUE(live(20));
}

}  // namespace
