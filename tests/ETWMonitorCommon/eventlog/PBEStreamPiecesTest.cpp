// The event log written piece by piece (PBEWriter on a stream) against the same events written
// as one batch: both streams are read back through PBEParser and every event it rebuilds,
// module references included, is compared field by field.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <streambuf>
#include <string>
#include <typeinfo>
#include <vector>

#include <google/protobuf/text_format.h>

#include "ETWMonitorCommon/eventlog/PBEParser.h"
#include "ETWMonitorCommon/eventlog/PBEStreamWriter.h"
#include "ETWMonitorCommon/events/EventSamples.h"
#include "ETWMonitorCommon/events/Events.h"
#include "pbEvents/pbEvents.pb.h"
#include "support/EventLogWriterStream.h"
#include "support/HeapInUse.h"
#include "support/Mutations.h"
#include "support/ProcessTestSupport.h"

namespace {

using Clock = std::chrono::steady_clock;
using Time = BaseEvent::Timestamp;

constexpr Time kEpoch{};
constexpr Time kT1{std::chrono::microseconds(1'700'000'000'000'000)};
constexpr Time kT2 = kT1 + std::chrono::seconds(1);
constexpr Time kT3 = kT2 + std::chrono::seconds(1);

// One step of a run: a change to the processes, or an event, made beforehand or when the step
// comes (an event whose making changes its process).
struct Step {
    std::function<void()> change;
    std::unique_ptr<BaseEvent> event;
    std::function<std::unique_ptr<BaseEvent>()> makeEvent;
};

// The events of a run and the changes between them. Made afresh for every run: the changes
// act on the run's own processes.
struct Script {
    std::vector<Step> steps;
    // The pids whose command lines the writer hides from now on.
    std::shared_ptr<std::set<std::uint32_t>> hidden = std::make_shared<std::set<std::uint32_t>>();

    void add(std::unique_ptr<BaseEvent> event) {
        steps.push_back({nullptr, std::move(event), nullptr});
    }
    void addWhenDue(std::function<std::unique_ptr<BaseEvent>()> make) {
        steps.push_back({nullptr, nullptr, std::move(make)});
    }
    void change(std::function<void()> change) {
        steps.push_back({std::move(change), nullptr, nullptr});
    }
    std::size_t eventCount() const {
        return static_cast<std::size_t>(
            std::count_if(steps.begin(), steps.end(),
                          [](const Step& step) { return step.event || step.makeEvent; }));
    }
};
using MakeScript = Script (*)();

UniqueModuleIdentifier moduleOf(std::uint32_t n) {
    std::string hex = std::to_string(n);
    hex.insert(0, 40 - hex.size(), 'a');
    return UniqueModuleIdentifier::fromHexText(hex.data(), hex.size());
}

std::shared_ptr<ProcessInfo> tool(std::uint32_t pid,
                                  const std::shared_ptr<ProcessInfo>& parent = nullptr) {
    auto process = test_support::makeProcess(pid, L"/usr/bin/tool" + std::to_wstring(pid),
                                             1'600'000'000'000'000 + pid, moduleOf(pid),
                                             L"tool --secret " + std::to_wstring(pid));
    if (parent) {
        process->setParent(parent, ~std::uint32_t{0});
    }
    return process;
}

TriggeredRule ruleOf(const std::shared_ptr<ProcessInfo>& process) {
    TriggeredRule rule = event_samples::makeTriggeredRule(process);
    // The same in every run of a script.
    rule.alarmUuid = boost::uuids::uuid{{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}};
    return rule;
}

std::unique_ptr<BaseEvent> created(const std::shared_ptr<ProcessInfo>& process, Time time,
                                   const std::wstring& name) {
    auto event = std::make_unique<FileIoCreateEvent>(process, time, 64u);
    event->path = Path(64, L"/tmp/" + name);
    return event;
}

std::unique_ptr<BaseEvent> readWrite(const std::shared_ptr<ProcessInfo>& process, Time time,
                                     const std::wstring& name, std::uint32_t opcode = 67) {
    auto event = std::make_unique<FileIoReadWriteEvent>(process, time, opcode);
    event->path = Path(64, L"/Users/jo/" + name);
    return event;
}

std::unique_ptr<BaseEvent> processEvent(const std::shared_ptr<ProcessInfo>& process, Time time,
                                        std::uint32_t type) {
    return std::make_unique<ProcessEvent>(process, time, type);
}

// The process ends: its record shows the stop from now on, and its end event follows.
void end(Script& script, const std::shared_ptr<ProcessInfo>& process, Time time) {
    script.change([process, time] {
        process->stop = ProcessStop{
            std::chrono::duration_cast<std::chrono::microseconds>(time.time_since_epoch()).count(),
            true};
    });
    script.add(processEvent(process, time, 2));
}

// ---- The small cases ----------------------------------------------------------------------

// Events of no time of their own (the epoch) after one with a time.
Script timeOfAnEarlierPiece() {
    Script script;
    const auto p = tool(10);
    script.add(created(p, kT1, L"a"));
    script.add(created(p, kEpoch, L"b"));
    script.add(created(p, kEpoch, L"c"));
    script.add(created(p, kT1, L"d"));
    script.add(std::make_unique<IsolationByRuleEvent>(p, kT2, ruleOf(p)));
    script.add(created(p, kT1, L"e"));
    return script;
}

// Events of no process after events of one: one the reader needs a process for, one it takes
// without.
Script noProcessAfterAProcess() {
    Script script;
    const auto p = tool(11);
    script.add(created(p, kT1, L"a"));
    script.add(created(nullptr, kT1, L"b"));
    script.add(created(p, kT1, L"c"));
    script.add(std::make_unique<WinVirtualDiskMountedEvent>(nullptr, kT1, Path(64, L"/d.dmg")));
    script.add(std::make_unique<WinVirtualDiskMountedEvent>(nullptr, kT1, Path(64, L"/e.dmg")));
    script.add(created(p, kT2, L"d"));
    return script;
}

// Processes, their parents and the targets of opens and injections, named again in later
// pieces.
Script processesOfEarlierPieces() {
    Script script;
    const auto parent = tool(20);
    const auto child = tool(21, parent);
    const auto target = tool(22);
    script.add(processEvent(parent, kT1, 1));
    script.add(created(child, kT1, L"a"));
    script.add(created(parent, kT2, L"b"));
    auto open = std::make_unique<OpenProcessEvent>(child, kT2, 0x1000);
    open->targetProcess = target;
    script.add(std::move(open));
    auto injection = std::make_unique<CodeInjectionEvent>(parent, kT2, 0);
    injection->targetProcess = target;
    script.add(std::move(injection));
    auto tcp = event_samples::makeSample<TcpIpEvent>(target, kT3);
    tcp->endpoint = *ipEndpointFromText(L"10.0.0.1:443");
    script.add(std::move(tcp));
    script.add(std::make_unique<DllLoadEvent>(child, kT3, 3, Path(64, L"/usr/lib/libz.dylib"),
                                              moduleOf(900), false));
    return script;
}

// A process ends between pieces; its child and a late event of its own come after.
Script aProcessEndsBetweenPieces() {
    Script script;
    const auto parent = tool(30);
    const auto p = tool(31, parent);
    script.add(processEvent(p, kT1, 1));
    script.add(created(p, kT1, L"a"));
    end(script, p, kT2);
    script.add(created(tool(32, p), kT2, L"b"));
    script.add(created(p, kT3, L"late"));
    // One that had ended before it was first needed.
    const auto gone = tool(33, parent);
    end(script, gone, kT3);
    script.add(created(parent, kT3, L"c"));
    return script;
}

// The flags of written processes change between pieces: the compromise mark with and without
// its event, the substitute-digest mark.
Script flagsChangeBetweenPieces() {
    Script script;
    const auto p = tool(40);
    script.add(created(p, kT1, L"a"));
    script.change([p] { p->fakeHash = true; });
    script.add(created(p, kT1, L"b"));
    // Made when due: building the event marks its process.
    script.addWhenDue([p] { return std::make_unique<MarkAsCompromisedEvent>(p, kT2, ruleOf(p)); });
    script.add(created(tool(41, p), kT2, L"c"));
    const auto q = tool(42);
    script.add(created(q, kT2, L"d"));
    script.change([q] { q->setCompromiseState(1); });
    script.add(created(q, kT3, L"e"));
    script.add(created(tool(43, q), kT3, L"f"));
    return script;
}

// Command lines hidden after the processes were written, and of processes not yet written.
Script commandLinesHiddenBetweenPieces() {
    Script script;
    const auto p = tool(50);
    const auto q = tool(51, p);
    script.add(created(p, kT1, L"a"));
    script.change([hidden = script.hidden] {
        hidden->insert(50);
        hidden->insert(51);
    });
    script.add(std::make_unique<HideCommandLineEvent>(p, kT1, ruleOf(p)));
    script.add(created(p, kT2, L"b"));
    script.add(created(q, kT2, L"c"));
    return script;
}

// Repeats of one read merge into one record, also across pieces: with a machine-data record
// between them, and a repeat of an earlier time.
Script repeatedReadsAcrossPieces() {
    Script script;
    const auto p = tool(60);
    script.add(readWrite(p, kT2, L"r"));
    script.add(readWrite(p, kT2, L"r"));
    script.add(std::make_unique<MachineDataEvent>(kT2));
    script.add(readWrite(p, kT2, L"r"));
    script.add(readWrite(p, kT1, L"r"));
    script.add(readWrite(p, kT2, L"r", 68));
    script.add(readWrite(p, kT2, L"r", 68));
    script.add(readWrite(p, kT3, L"r", 68));
    return script;
}

// Module metadata and cloud data repeated, and changed, over pieces.
Script moduleRecordsOverPieces() {
    Script script;
    const auto metadata = [](std::optional<std::uint64_t> size) {
        auto record = std::make_shared<ModuleMetadata>(moduleOf(70));
        record->fileSize = size;
        return std::make_unique<MetadataEvent>(kT1, std::move(record), Path(64, L"/usr/lib/a"),
                                               PathSourceField::PathAttribute);
    };
    const auto cloud = [](std::uint32_t age) {
        return std::make_unique<NimbraEvent>(kT2, moduleOf(71),
                                             std::make_shared<cloudutils::CloudData>(
                                                 age, 7, cloudutils::CloudDetectionStatus{0}, 1));
    };
    script.add(metadata(100));
    script.add(metadata(100));
    script.add(cloud(3));
    script.add(cloud(3));
    script.add(metadata(200));
    script.add(metadata(200));
    script.add(cloud(4));
    return script;
}

// The evaluation state set in one piece and another, with an alarm between.
Script evaluationStateAndAlarmsOverPieces() {
    Script script;
    const auto p = tool(80);
    script.add(std::make_unique<ProcessingStateEvent>(EventsEvaluatedWith{1, 2, 3, 4}));
    script.add(std::make_unique<RuleActivatedAlarmEvent>(
        p, kT1, ruleOf(p), TriggeredAlarmContext(*ruleOf(p).alarmUuid)));
    script.add(std::make_unique<ProcessingStateEvent>(std::nullopt));
    script.add(created(p, kT1, L"a"));
    script.add(std::make_unique<ProcessingStateEvent>(EventsEvaluatedWith{5, 6, 7, 8}));
    script.add(created(p, kT2, L"b"));
    return script;
}

struct SmallCase {
    const char* name;
    MakeScript make;
};
void PrintTo(const SmallCase& smallCase, std::ostream* out) {
    *out << smallCase.name;
}
const SmallCase kSmallCases[] = {
    {"TimeOfAnEarlierPiece", timeOfAnEarlierPiece},
    {"NoProcessAfterAProcess", noProcessAfterAProcess},
    {"ProcessesOfEarlierPieces", processesOfEarlierPieces},
    {"AProcessEndsBetweenPieces", aProcessEndsBetweenPieces},
    {"FlagsChangeBetweenPieces", flagsChangeBetweenPieces},
    {"CommandLinesHiddenBetweenPieces", commandLinesHiddenBetweenPieces},
    {"RepeatedReadsAcrossPieces", repeatedReadsAcrossPieces},
    {"ModuleRecordsOverPieces", moduleRecordsOverPieces},
    {"EvaluationStateAndAlarmsOverPieces", evaluationStateAndAlarmsOverPieces},
};

// ---- Writing and reading back ---------------------------------------------------------------

// The stream that PBEWriter writes for the script, with a piece going out after each event
// that `cutAfter` names by its number (from 0), and the rest with the flush at the end.
std::string writeStream(Script script, const std::function<bool(std::size_t)>& cutAfter) {
    PBEWriter writer(dummyReporting());
    std::ostringstream out;
    writer.inner().setOutputStream(&out);
    writer.inner().setCommandLineHidden([hidden = script.hidden](const ProcessInfo& process) {
        return hidden->count(process.pid) != 0;
    });
    std::size_t number = 0;
    for (Step& step : script.steps) {
        if (step.change) {
            step.change();
        }
        if (step.makeEvent) {
            step.event = step.makeEvent();
        }
        if (step.event) {
            // A piece of one byte goes out after the event; none at all keeps the batch.
            writer.setPieceLimits(cutAfter(number++) ? 1 : 0, Clock::duration::zero());
            writer.consume(step.event.get());
        }
    }
    writer.flush();
    return std::move(out).str();
}

// What the log holds of an event: its class and time, and the records that a writer of that
// one event gives (its processes' records with every field they carry, then its own record).
// The reader's module references, which no writer takes, are given as a library load of their
// process and module.
std::string describe(BaseEvent& event) {
    std::string text = typeid(event).name();
    text += " at " + std::to_string(event.timestamp.time_since_epoch().count()) + '\n';
    std::unique_ptr<BaseEvent> carrier;
    BaseEvent* written = &event;
    if (auto* reference = dynamic_cast<ReferencedModuleEvent*>(&event)) {
        carrier = std::make_unique<DllLoadEvent>(event.process, event.timestamp, 0, Path(),
                                                 reference->umid, false);
        written = carrier.get();
    }
    pbEvents::EventLog log;
    EXPECT_TRUE(log.ParseFromString(serializeEventToPbe(written)));
    log.clear_bundleuuid();
    return text + log.SerializeAsString();
}

// A description as text.
std::string readable(const std::string& description) {
    const std::size_t end = description.find('\n') + 1;
    pbEvents::EventLog log;
    log.ParseFromString(description.substr(end));
    std::string records;
    google::protobuf::TextFormat::PrintToString(log, &records);
    return description.substr(0, end) + records;
}

struct Replayed {
    std::vector<std::string> events;
    std::optional<EventsEvaluatedWith> evaluatedWith;
};

Replayed replay(const std::string& stream) {
    class Recorder : public IEventsConsumer {
    public:
        bool consume(BaseEvent* event) override {
            events.push_back(describe(*event));
            return true;
        }
        std::vector<std::string> events;
    } recorder;
    std::istringstream in(stream);
    PBEParser parser(dummyReporting(), &recorder, 64);
    EXPECT_TRUE(parser.load(in)) << "the pieces do not read as one log";
    return {std::move(recorder.events), parser.eventsEvaluatedWith()};
}

// The first event that differs, if any.
void expectSameReplay(const Replayed& whole, const Replayed& pieces) {
    const std::size_t common = std::min(whole.events.size(), pieces.events.size());
    for (std::size_t i = 0; i < common; ++i) {
        if (whole.events[i] != pieces.events[i]) {
            ADD_FAILURE() << "event " << i << " differs; whole:\n"
                          << readable(whole.events[i]) << "in pieces:\n"
                          << readable(pieces.events[i]);
            return;
        }
    }
    EXPECT_EQ(whole.events.size(), pieces.events.size());
    if (pieces.events.size() > common) {
        ADD_FAILURE() << "an event more in pieces:\n" << readable(pieces.events[common]);
    } else if (whole.events.size() > common) {
        ADD_FAILURE() << "an event missing in pieces:\n" << readable(whole.events[common]);
    }
    EXPECT_EQ(whole.evaluatedWith, pieces.evaluatedWith);
}

std::string cutsText(const std::vector<bool>& cuts) {
    std::string text;
    for (std::size_t i = 0; i < cuts.size(); ++i) {
        if (cuts[i]) {
            text += " " + std::to_string(i);
        }
    }
    return "pieces after events" + text;
}

class PBEStreamPiecesSmall : public ::testing::TestWithParam<SmallCase> {};

// Cut after every set of its events, each small case reads back as the whole batch does.
TEST_P(PBEStreamPiecesSmall, ReadsBackAsTheWholeBatchWhereverItIsCut) {
    const MakeScript make = GetParam().make;
    const Replayed whole = replay(writeStream(make(), [](std::size_t) { return false; }));
    ASSERT_FALSE(whole.events.empty());
    const std::size_t events = make().eventCount();
    ASSERT_LE(events, 12u);
    for (std::uint32_t set = 1; set < (1u << events); ++set) {
        std::vector<bool> cuts(events);
        for (std::size_t i = 0; i < events; ++i) {
            cuts[i] = ((set >> i) & 1) != 0;
        }
        SCOPED_TRACE(cutsText(cuts));
        const Replayed pieces =
            replay(writeStream(make(), [&cuts](std::size_t event) { return cuts[event]; }));
        expectSameReplay(whole, pieces);
        if (HasFailure()) {
            return;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, PBEStreamPiecesSmall, ::testing::ValuesIn(kSmallCases),
                         [](const ::testing::TestParamInfo<SmallCase>& info) {
                             return std::string(info.param.name);
                         });

// The benchmark's stream with, at random places, what the small cases do one at a time:
// processes that end, change flags or get their command line hidden, new children, events of
// no time of their own and of no process, runs of equal reads.
Script benchStreamWithChanges(std::uint32_t seed) {
    Script script;
    test_support::mutation_detail::Draw draw(seed);
    std::set<std::uint32_t> ended;
    std::uint32_t nextPid = 5000;
    for (auto& event : test_support::eventLogStream(2000)) {
        const std::shared_ptr<ProcessInfo> p = event->process;
        const Time time = event->timestamp;
        script.add(std::move(event));
        if (draw.below(12) != 0) {
            continue;
        }
        switch (draw.below(8)) {
            case 0:
                script.change([p] { p->setCompromiseState(1); });
                break;
            case 1:
                script.addWhenDue([p, time] {
                    return std::make_unique<MarkAsCompromisedEvent>(p, time, ruleOf(p));
                });
                break;
            case 2:
                script.change([hidden = script.hidden, pid = p->pid] { hidden->insert(pid); });
                script.add(std::make_unique<HideCommandLineEvent>(p, time, ruleOf(p)));
                break;
            case 3:
                if (ended.insert(p->pid).second) {
                    end(script, p, time);
                }
                break;
            case 4:
                script.add(created(p, kEpoch, L"no-time"));
                break;
            case 5:
                script.add(created(nullptr, time, L"no-process"));
                script.add(
                    std::make_unique<WinVirtualDiskMountedEvent>(nullptr, time, Path(64, L"/v")));
                break;
            case 6:
                for (std::size_t i = 0, n = 1 + draw.below(4); i < n; ++i) {
                    script.add(readWrite(p, time, L"again"));
                }
                break;
            default: {
                const auto child = tool(nextPid++, p);
                script.add(processEvent(child, time, 1));
                script.add(created(child, time, L"child"));
                break;
            }
        }
    }
    return script;
}

// Cut after every event, and at random, each event boundary a cut at odds of one in two,
// thirteen or a hundred and one, the benchmark's stream reads back as the whole batch does.
TEST(PBEStreamPieces, TheBenchStreamReadsBackAsTheWholeBatchCutAtRandom) {
    struct Run {
        std::uint32_t seed;
        std::vector<std::size_t> odds;
    };
    for (const Run& run : {Run{1, {1, 13}}, Run{2, {2, 101}}}) {
        const std::uint32_t seed = run.seed;
        SCOPED_TRACE("seed " + std::to_string(seed));
        const Replayed whole =
            replay(writeStream(benchStreamWithChanges(seed), [](std::size_t) { return false; }));
        ASSERT_GT(whole.events.size(), 2000u);
        for (const std::size_t odds : run.odds) {
            SCOPED_TRACE("a cut at odds of one in " + std::to_string(odds));
            test_support::mutation_detail::Draw draw(seed * 1000 +
                                                     static_cast<std::uint32_t>(odds));
            const Replayed pieces = replay(writeStream(
                benchStreamWithChanges(seed), [&](std::size_t) { return draw.below(odds) == 0; }));
            expectSameReplay(whole, pieces);
        }
    }
}

// A stream that keeps what it is given only as a count.
class CountingBuffer : public std::streambuf {
public:
    std::uint64_t bytes = 0;

protected:
    std::streamsize xsputn(const char*, std::streamsize count) override {
        bytes += static_cast<std::uint64_t>(count);
        return count;
    }
    int_type overflow(int_type c) override {
        ++bytes;
        return traits_type::not_eof(c);
    }
};

// Over tens of thousands of short process lives under one long-lived parent, each with a
// command line and files of its own, the writer that sends its pieces out holds about a piece:
// what it keeps of the processes it wrote does not grow with the lives that ended.
TEST(PBEWriterPieces, HoldsAboutAPieceOverManyProcessLives) {
    PBEWriter writer(dummyReporting());
    CountingBuffer buffer;
    std::ostream out(&buffer);
    writer.inner().setOutputStream(&out);
    writer.setPieceLimits(16 << 10, Clock::duration::zero());
    const auto launchd = tool(1);
    Time time = kT1;
    const auto live = [&](std::uint32_t n) {
        const auto p = tool(1000 + n, launchd);
        time += std::chrono::milliseconds(1);
        const auto write = [&](std::unique_ptr<BaseEvent> event) { writer.consume(event.get()); };
        write(processEvent(p, time, 1));
        write(readWrite(p, time, L"life" + std::to_wstring(n)));
        write(readWrite(p, time, L"life" + std::to_wstring(n)));
        write(created(p, time, L"out" + std::to_wstring(n)));
        p->stop = ProcessStop{0, true};
        write(processEvent(p, time, 2));
    };
    constexpr std::uint32_t kWarmUp = 2000;
    constexpr std::uint32_t kLives = 16000;
    constexpr std::uint32_t kSample = 500;
    std::size_t firstHeld = 0;
    std::size_t lastHeld = 0;
    for (std::uint32_t n = 0; n < kLives; ++n) {
        live(n);
        if (n >= kWarmUp && n % kSample == 0) {
            // The most the first and the last few samples found.
            const std::size_t held = test_support::heapInUse();
            if (n < kWarmUp + 4 * kSample) {
                firstHeld = std::max(firstHeld, held);
            } else if (n >= kLives - 4 * kSample) {
                lastHeld = std::max(lastHeld, held);
            }
        }
    }
    EXPECT_GT(buffer.bytes, 40u * (16 << 10)) << "the log did not go out as it grew";
    EXPECT_LT(lastHeld, firstHeld + (64 << 10))
        << "grew by " << (lastHeld - std::min(lastHeld, firstHeld)) << " bytes over "
        << kLives - kWarmUp << " lives";
}

}  // namespace
