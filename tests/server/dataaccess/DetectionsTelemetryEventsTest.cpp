// The hashes the detections-telemetry generator records per event (whose module, primary and
// secondary, the first for an id winning) and the JSON arrays of description texts, read back
// by Python's json module.

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ETWMonitorCommon/events/EventSamples.h"
#include "server/dataaccess/DetectionsTelemetryEvents.h"
#include "support/PythonOracle.h"

namespace {

// Repeats one digit, so '1' gives forty '1' characters, or twenty bytes of 0x11, and identifiers
// made from different digits never compare equal. Without `withSha256` the SHA-256 half stays as
// the 40-digit parse left it, which the first test relies on being invalid.
UniqueModuleIdentifier telemetryIdentifier(char digit, bool withSha256) {
    const std::string sha1(40, digit);
    UniqueModuleIdentifier identifier = UniqueModuleIdentifier::fromHexText(sha1.data(), 40);
    if (withSha256) {
        const std::string sha256(64, digit);
        // The 64-digit text is parsed into a second identifier and just its SHA-256 is copied
        // over, so the SHA-1 set above survives.
        identifier.sha256() = UniqueModuleIdentifier::fromHexText(sha256.data(), 64).sha256();
    }
    return identifier;
}

std::shared_ptr<ProcessInfo> processWithImage(const UniqueModuleIdentifier& image) {
    return test_support::makeProcess(40, L"/bin/tool", 1700000000000000, image);
}

// Three digits keep the candidates apart: '1' is the acting process, '2' the other process and '3'
// a module. No expectation names '1', so a generator that recorded the acting process's own image
// would fail here.
TEST(DetectionsTelemetryEventsGenerator, HashesOfTheModulesAnEventConcerns) {
    const auto own = processWithImage(telemetryIdentifier('1', true));
    const auto other = processWithImage(telemetryIdentifier('2', false));
    const auto module = telemetryIdentifier('3', true);
    const auto time = event_samples::kTime;

    auto open = event_samples::makeSample<OpenProcessEvent>(own, time);
    open->targetProcess = other;
    // Gets no target process, unlike `open` above, and so must yield a row without hashes.
    auto openUnknown = event_samples::makeSample<OpenProcessEvent>(own, time);
    auto inject = event_samples::makeSample<CodeInjectionEvent>(own, time);
    inject->targetProcess = other;
    auto load = event_samples::makeSample<DllLoadEvent>(own, time);
    load->umid = module;
    auto drop = event_samples::makeSample<ModuleDropEvent>(own, time);
    drop->umid = module;
    auto query = std::make_unique<WmiQueryEvent>(own, time);
    query->clientProcess = other;
    auto execution = std::make_unique<WmiExecutionEvent>(own, time);
    execution->clientProcess = other;
    auto executionUnknown = std::make_unique<WmiExecutionEvent>(own, time);
    auto write = event_samples::makeSample<FileIoReadWriteEvent>(own, time);

    // `expected` holds the primary hashes, then the secondary ones. The WMI execution is the one
    // case with both, and both are the client's; std::nullopt stands for an event that leaves the
    // map empty.
    const struct {
        const char* name;
        BaseEvent* event;
        std::optional<da::AdditionalHashes> expected;
    } cases[] = {
        {"open", open.get(), da::AdditionalHashes{other->umid, {}}},
        {"open of an unknown process", openUnknown.get(), std::nullopt},
        {"injection", inject.get(), da::AdditionalHashes{other->umid, {}}},
        {"library load", load.get(), da::AdditionalHashes{module, {}}},
        {"drop", drop.get(), da::AdditionalHashes{module, {}}},
        {"WMI query", query.get(), da::AdditionalHashes{other->umid, {}}},
        {"WMI execution", execution.get(), da::AdditionalHashes{other->umid, other->umid}},
        {"WMI execution without a client", executionUnknown.get(), std::nullopt},
        {"file write", write.get(), std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<da::EventDescription> rows;
        DetectionsTelemetryEventsGenerator generator(&rows);
        // The database id becomes the key in hashes(), which is why the lookup below asks for 8.
        c.event->databaseEventId = 8;
        EXPECT_TRUE(EventsGeneratorWrapper(&generator).consume(c.event));
        // A row is described for each event, whether or not it adds hashes.
        EXPECT_EQ(rows.size(), 1U);
        if (c.expected) {
            // Asserted rather than expected, because at(8) would throw on an empty map.
            ASSERT_EQ(generator.hashes().size(), 1U);
            EXPECT_EQ(generator.hashes().at(8), *c.expected);
        } else {
            EXPECT_TRUE(generator.hashes().empty());
        }
    }
    // A missing SHA-256 stays missing.
    EXPECT_FALSE(other->umid.sha256().isValid());
}

// Two library loads share id 5 but carry modules '4' and '5'. Both are described, giving two rows,
// while the map keeps '4' because it was consumed first.
TEST(DetectionsTelemetryEventsGenerator, TheFirstHashesOfAnIdWin) {
    std::vector<da::EventDescription> rows;
    DetectionsTelemetryEventsGenerator generator(&rows);
    EventsGeneratorWrapper wrapper(&generator);
    // The acting process has an empty image identifier, so the hashes found can come from the
    // loaded modules alone.
    const auto process = processWithImage({});
    auto late = event_samples::makeSample<DllLoadEvent>(process, event_samples::kTime);
    late->databaseEventId = 5;
    late->umid = telemetryIdentifier('4', false);
    auto again = event_samples::makeSample<DllLoadEvent>(process, event_samples::kTime);
    again->databaseEventId = 5;
    again->umid = telemetryIdentifier('5', false);
    wrapper.consume(late.get());
    wrapper.consume(again.get());
    EXPECT_EQ(rows.size(), 2U);
    EXPECT_EQ(generator.hashes().at(5).primary, late->umid);
}

TEST(DescribedArgumentsJson, ReadsBackAsTheTextsOfTheParts) {
    // Covers no parts, one plain text, and a mix of text with a process and a module link. The
    // mixed text holds a quote, a backslash, a tab and two non-ASCII characters, which must
    // survive JSON quoting.
    const std::vector<::EventDescription> descriptions = {
        {},
        {std::string("opened ")},
        {std::string("say \"hi\"\\ \t\xc3\xa9 \xe2\x82\xac"), ProcessLink{"zsh(4)", 10},
         ModuleLink(77, 0x5, std::string("/bin/ls"))},
    };
    std::string ours;
    for (const auto& description : descriptions) {
        // One array per line, since the Python script splits its input into lines before parsing.
        ours += describedArgumentsJson(description) + "\n";
    }
    // Each line parsed by Python, then its texts joined by "|" (or "<none>" for an empty list).
    const auto lines = test_support::runPython(
        "import json, sys\n"
        "for line in sys.stdin.read().splitlines():\n"
        "    value = json.loads(line)\n"
        "    assert isinstance(value, list) and all(isinstance(v, str) for v in value)\n"
        "    print(('|'.join(value) if value else '<none>').encode('unicode_escape').decode())\n",
        ours);
    EXPECT_EQ(lines, (std::vector<std::string>{"<none>", "opened ",
                                               R"(say "hi"\\ \t\xe9 \u20ac|zsh(4)|/bin/ls)"}));
    // Compares the exact spelling, because the Python check would accept "[ ]" as well.
    EXPECT_EQ(describedArgumentsJson({}), "[]");
}

}  // namespace
