// The sorting of events into the seven action categories (which class and operation lands
// where, under which key), the protocol names gathered on a connection, and the filling of a
// da::Actions: byte-ordered keys, each process fetched once per call, and a process that
// cannot be fetched stopping the categories where it was met.

#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ETWMonitorCommon/Utility/TextConversion.h"
#include "ETWMonitorCommon/events/EventSamples.h"
#include "server/dataaccess/ProcessActions.h"

namespace {

// The start key and the pid differ on purpose: id 1 gives start key 1 and pid 101. Tests that look
// up processes.at(1) therefore show that entries are counted under the start key and not under the
// pid.
std::shared_ptr<ProcessInfo> actionProcess(std::uint64_t id) {
    auto process = test_support::makeProcess(static_cast<std::uint32_t>(id) + 100);
    process->startKey = id;
    return process;
}

// "category key" of the one entry the event made, "none" when it made none.
std::string onlyEntryOf(const ProcessInfoGenerator& generator) {
    std::string found = "none";
    const std::pair<const char*, const ActionCategoryMap*> maps[] = {
        {"registry", &generator.registry},   {"fileModifications", &generator.fileModifications},
        {"fileReads", &generator.fileReads}, {"network", &generator.networkConnections},
        {"url", &generator.urlConnections},  {"dropped", &generator.droppedExecutables},
        {"dns", &generator.dnsResolutions},
    };
    // Walks all seven maps, so an event that landed in a second category, or made a second key in
    // one map, shows up as "more than one" instead of hiding behind the first hit. Once set, that
    // text stays, as it no longer equals "none".
    for (const auto& [name, map] : maps) {
        for (const auto& [key, entry] : *map) {
            found = found == "none" ? std::string(name) + " " + key : "more than one";
        }
    }
    return found;
}

// Takes the event and hands it back, so it can wrap makeSample in one expression. The path is the
// one from which the sorting test builds its expected key.
template <typename Event>
std::unique_ptr<Event> withPath(std::unique_ptr<Event> event) {
    event->path = Path(64, L"Users/a/x.txt");
    return event;
}

// Builds a table of events with the "category key" text each should produce, then feeds each to a
// generator of its own. The operation numbers are read per event class: 73 is a write for a
// read-write event but makes no entry for a file info event.
TEST(ProcessInfoGenerator, EachClassAndOperationLandsInItsCategory) {
    const auto process = actionProcess(7);
    const auto time = event_samples::kTime;
    // File and registry entries share this key, the UTF-8 form of toString(false), so the category
    // name alone tells them apart in the results.
    const std::string path = utils::wideToUtf8(Path(64, L"Users/a/x.txt").toString(false));
    const auto registry = [&](std::uint32_t type) {
        auto event = event_samples::makeSample<RegistryEvent>(process, time);
        event->type = type;
        event->keyPath = Path(64, L"Users/a/x.txt");
        return std::unique_ptr<BaseEvent>(std::move(event));
    };
    // The unnamed pointer only carries the event class, letting the compiler deduce `Event` from
    // the argument; its value is never used. Naming the type directly would need the clumsy
    // template operator() call syntax.
    const auto file = [&]<typename Event>(Event*, std::uint32_t type) {
        auto event = withPath(event_samples::makeSample<Event>(process, time));
        event->type = type;
        return std::unique_ptr<BaseEvent>(std::move(event));
    };
    const auto tcp = [&](std::uint32_t type, const wchar_t* endpoint, const wchar_t* host) {
        auto event = std::make_unique<TcpIpEvent>(process, time, type, utils::ciwstring(host));
        // A null endpoint leaves the event without an address, for the case that expects no entry
        // although a host name is present.
        if (endpoint != nullptr) {
            event->endpoint = *ipEndpointFromText(endpoint);
        }
        return std::unique_ptr<BaseEvent>(std::move(event));
    };
    auto dns = event_samples::makeSample<DnsResolveEvent>(process, time);
    dns->query = utils::ciwstring(L"example.com");
    // Computed while `dns` still owns the event; it is moved into the table further down and is
    // null from then on.
    const std::string dnsKey =
        "REQUEST: example.com; REPLIES: " + utils::wideToUtf8(formatDnsReplies(*dns, false));
    // Has a valid path but no process, so the lack of a process is what must keep it out of
    // fileModifications and fileReads.
    auto orphan = withPath(event_samples::makeSample<FileIoReadWriteEvent>(nullptr, time));

    // Null pointers that serve as type tags for the `file` lambda and are never dereferenced.
    FileIoCreateEvent* create = nullptr;
    FileIoInfoEvent* info = nullptr;
    FileIoReadWriteEvent* readWrite = nullptr;
    struct Case {
        const char* name;
        std::unique_ptr<BaseEvent> event;
        std::string expected;
    };
    std::vector<Case> cases;
    // Types 34 and 36 to 38 count as changes of a key, while 32 and 33 below leave no trace.
    for (std::uint32_t type : {34U, 36U, 37U, 38U}) {
        cases.push_back({"registry change", registry(type), "registry " + path});
    }
    for (std::uint32_t type : {32U, 33U}) {
        cases.push_back({"registry create or open", registry(type), "none"});
    }
    // Two operation numbers of a create event count as a modification; 64, which opens a file,
    // does not.
    for (std::uint32_t type : {255U, 2U}) {
        cases.push_back({"new file or pipe", file(create, type), "fileModifications " + path});
    }
    cases.push_back({"file open by create", file(create, 64), "none"});
    // The four values 69 to 72 are tried in full, and 73 just past them must give nothing.
    for (std::uint32_t type : {69U, 70U, 71U, 72U}) {
        cases.push_back({"file info", file(info, type), "fileModifications " + path});
    }
    cases.push_back({"file info outside", file(info, 73), "none"});
    cases.push_back({"rename", withPath(event_samples::makeSample<FileRenameEvent>(process, time)),
                     "fileModifications " + path});
    // Write operations share the fileModifications map with creates, infos and renames, so a file
    // touched in several of these ways gets a single entry.
    for (std::uint32_t type : {68U, 73U}) {
        cases.push_back({"write", file(readWrite, type), "fileModifications " + path});
    }
    for (std::uint32_t type : {67U, 1U}) {
        cases.push_back({"read", file(readWrite, type), "fileReads " + path});
    }
    cases.push_back({"read-write outside", file(readWrite, 69), "none"});
    // The host follows the endpoint in parentheses and in lower case: "Example.com" becomes
    // "example.com". The next case has an empty host and so no parentheses, and its IPv6 address
    // keeps the brackets.
    cases.push_back({"connect", tcp(12, L"10.0.0.1:443", L"Example.com"),
                     "network 10.0.0.1:443 (example.com)"});
    cases.push_back(
        {"accept over IPv6", tcp(15, L"[2001:db8::1]:22", L""), "network [2001:db8::1]:22"});
    // Type 10 has an address like the connect above but makes no entry, so traffic on a connection
    // does not raise its count.
    cases.push_back({"send", tcp(10, L"10.0.0.1:443", L""), "none"});
    cases.push_back({"connect without address", tcp(12, nullptr, L"example.com"), "none"});
    cases.push_back(
        {"http", event_samples::makeSample<HttpEvent>(process, time), "url https://example.com/"});
    cases.push_back({"dns", std::move(dns), "dns " + dnsKey});
    cases.push_back({"no process", std::move(orphan), "none"});
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        ProcessInfoGenerator generator;
        // The result is true even where no entry is made, as for the event without a process. It
        // tells that the class is one the generator handles, not that something was stored.
        EXPECT_TRUE(generator.consume(c.event.get()));
        EXPECT_EQ(onlyEntryOf(generator), c.expected);
    }

    ProcessInfoGenerator generator;
    auto start = event_samples::makeSample<ProcessEvent>(process, time);
    // A process start belongs to none of the categories, and consume answers false for it.
    EXPECT_FALSE(generator.consume(start.get()));
}

TEST(ProcessInfoGenerator, ADroppedExecutableIsKeyedByItsJsonDescription) {
    auto drop = event_samples::makeSample<ModuleDropEvent>(actionProcess(7), event_samples::kTime);
    drop->path = Path(64, L"tmp/tool");
    // Larger than 4294967295, the greatest 32-bit value, so a narrowed module id would change the
    // key.
    drop->moduleId = 9000000000;
    // 0x5 has bits 0 and 2 set and bit 1 clear, which must read as URL and rdpclip origin true and
    // e-mail origin false.
    drop->moduleOriginFlags = 0x5;
    ProcessInfoGenerator generator;
    ASSERT_TRUE(generator.consume(drop.get()));
    ASSERT_EQ(generator.droppedExecutables.size(), 1U);
    const std::string& key = generator.droppedExecutables.begin()->first;
    // Parsing and dumping again removes differences in white space, while ordered_json keeps the
    // members as written. The comparison therefore still fails if their order changes, as that
    // would change the key.
    const auto parsed = nlohmann::ordered_json::parse(key);
    EXPECT_EQ(parsed.dump(),
              nlohmann::ordered_json({{"path", utils::wideToUtf8(drop->path.toString(false))},
                                      {"moduleId", 9000000000},
                                      {"hasUrlOrigin", true},
                                      {"hasEmailOrigin", false},
                                      {"hasRdpclipOrigin", true}})
                  .dump());
}

TEST(ProcessInfoGenerator, CountsFirstEventsAndProtocolsOfAConnection) {
    const auto first = actionProcess(1);
    const auto second = actionProcess(2);
    ProcessInfoGenerator generator;
    // Sets the database id just before consuming, because the generator reads it to fill
    // firstEventId.
    const auto consume = [&](std::unique_ptr<BaseEvent> event, std::int64_t id) {
        event->databaseEventId = id;
        generator.consume(event.get());
    };
    const auto write = [&](const std::shared_ptr<ProcessInfo>& process) {
        return withPath(
            event_samples::makeSample<FileIoReadWriteEvent>(process, event_samples::kTime));
    };
    const auto protocol = [&](const std::shared_ptr<ProcessInfo>& process, const wchar_t* name) {
        auto event = std::make_unique<TcpIpProtocolIdentifiedEvent>(
            process, event_samples::kTime, utils::ciwstring(L""), utils::ciwstring(name),
            std::nullopt);
        event->endpoint = *ipEndpointFromText(L"10.0.0.1:443");
        return event;
    };
    consume(write(first), 0);
    consume(write(first), 11);
    consume(write(second), 12);
    consume(write(first), 13);
    const ActionCategoryEntry& written = generator.fileModifications.begin()->second;
    // The write with id 0 is counted but not taken as the first event, so the first id is 11. The
    // counter of process 1 is 3, for the ids 0, 11 and 13.
    EXPECT_EQ(written.firstEventId, 11);
    EXPECT_EQ(written.processes.at(1).counter, 3U);
    EXPECT_EQ(written.processes.at(2).counter, 1U);

    // A protocol seen before its connection is counted changes nothing.
    consume(protocol(first, L"TLS"), 20);
    EXPECT_TRUE(generator.networkConnections.empty());
    auto connect =
        std::make_unique<TcpIpEvent>(first, event_samples::kTime, 12, utils::ciwstring(L""));
    connect->endpoint = *ipEndpointFromText(L"10.0.0.1:443");
    consume(std::move(connect), 21);
    consume(protocol(first, L"TLS"), 22);
    // An empty protocol name must add no empty string to the parameters.
    consume(protocol(first, L""), 23);
    // Process 2 never connected to this endpoint, so its protocol event must not create a process
    // entry under the connection.
    consume(protocol(second, L"HTTP"), 24);
    const ActionCategoryEntry& connection = generator.networkConnections.at("10.0.0.1:443");
    EXPECT_EQ(connection.processes.size(), 1U);
    // Still 1 after the protocol events: they add names and do not count as connections.
    EXPECT_EQ(connection.processes.at(1).counter, 1U);
    // "TLS" is stored in lower case.
    EXPECT_EQ(connection.processes.at(1).parameters, (std::unordered_set<std::string>{"tls"}));
}

// Serves records by id and counts the fetches; fails the `failAt`-th fetch (1-based).
struct ProcessFetches {
    bool operator()(da::Process* process, long long id) {
        // Counted before the failure check, so a failed fetch appears in `calls` too. It returns
        // with `process` untouched.
        ++calls[id];
        if (++total == failAt) {
            return false;
        }
        process->processId = id;
        // Ten times the id, so that a mix-up of the two numbers would show.
        process->systemProcessId = static_cast<std::int32_t>(id * 10);
        process->moduleName = "tool" + std::to_string(id);
        process->integrityLevel = 3;
        // Set here so that the test can tell a uuid that was dropped on purpose from one that was
        // never there.
        process->processUuid = boost::uuids::uuid{{1}};
        return true;
    }
    std::map<long long, int> calls;
    int total = 0;
    // Zero means that no fetch fails, because `total` is already 1 at the first comparison.
    int failAt = 0;
};

// Makes an entry in which each listed process occurs once, as if the generator had already
// consumed the events.
ActionCategoryEntry countedBy(std::initializer_list<std::int64_t> processes, std::int64_t first) {
    ActionCategoryEntry entry;
    for (const std::int64_t id : processes) {
        entry.processes[id].counter = 1;
    }
    entry.firstEventId = first;
    return entry;
}

// Processes 1 and 2 each occur twice, in some cases across categories, and process 3 once: five
// mentions that must cost three fetches.
TEST(ProcessActions, KeysInByteOrderAndEachProcessFetchedOnce) {
    ProcessInfoGenerator generator;
    generator.fileModifications["b"] = countedBy({1, 2}, 4);
    generator.fileModifications["Z"] = countedBy({1}, 5);
    generator.registry["key"] = countedBy({2}, 6);
    generator.dnsResolutions["q"] = countedBy({3}, 7);
    da::Actions actions;
    ProcessFetches fetches;
    // Passed by reference, since a copied functor would count the calls in itself and leave
    // `fetches` empty.
    ASSERT_TRUE(fillActions(&actions, generator, std::ref(fetches)));
    EXPECT_EQ(fetches.calls, (std::map<long long, int>{{1, 1}, {2, 1}, {3, 1}}));
    ASSERT_EQ(actions.fileModifications.size(), 2U);
    // "Z" is byte 0x5A and "b" is 0x62, so "Z" comes first although it was inserted second; an
    // order that ignores case would reverse them.
    EXPECT_EQ(actions.fileModifications[0].value, "Z");
    EXPECT_EQ(actions.fileModifications[0].firstEventId, 5);
    EXPECT_EQ(actions.fileModifications[1].value, "b");
    EXPECT_EQ(actions.fileModifications[1].processesAndQuantities.size(), 2U);
    const auto& pair = actions.dnsResolutions.at(0).processesAndQuantities.at(0);
    EXPECT_EQ(pair.first.processId, 3);
    EXPECT_EQ(pair.first.systemProcessId, 30);
    EXPECT_EQ(pair.first.moduleName, "tool3");
    EXPECT_EQ(pair.first.integrityLevel, std::optional<std::uint32_t>(3));
    // The uuids are not the process record's to give.
    EXPECT_FALSE(pair.first.processUuid);
    EXPECT_EQ(pair.second.counter, 1U);
}

// The fetches run 1 for registry "r", 2 for modification "m", then none for read "a", as process 1
// is already known. Read "b" needs process 3, the third fetch, which fails, so "c" is never
// reached.
TEST(ProcessActions, AProcessThatCannotBeFetchedStopsWhereItWasMet) {
    ProcessInfoGenerator generator;
    generator.registry["r"] = countedBy({1}, 1);
    generator.fileModifications["m"] = countedBy({2}, 2);
    generator.fileReads["a"] = countedBy({1}, 3);
    generator.fileReads["b"] = countedBy({3}, 4);
    generator.fileReads["c"] = countedBy({4}, 5);
    generator.urlConnections["u"] = countedBy({1}, 6);
    da::Actions actions;
    // A marker put in beforehand, to see what happens to a category that comes after the failure.
    actions.urlConnections.resize(1);
    ProcessFetches fetches;
    fetches.failAt = 3;
    EXPECT_FALSE(fillActions(&actions, generator, std::ref(fetches)));
    EXPECT_EQ(actions.regKeysModifications.size(), 1U);
    EXPECT_EQ(actions.fileModifications.size(), 1U);
    // "a" and the failing "b" are there and "c" is not. What was filled before the failure is
    // kept, so a caller has to go by the returned false.
    ASSERT_EQ(actions.fileReads.size(), 2U);
    EXPECT_EQ(actions.fileReads[0].processesAndQuantities.at(0).first.processId, 1);
    // The pair of the process that failed stays, with an empty process half.
    EXPECT_EQ(actions.fileReads[1].processesAndQuantities.at(0).first, da::ProcessBasicInfo{});
    EXPECT_EQ(actions.fileReads[1].processesAndQuantities.at(0).second.counter, 1U);
    // Still the one marker element; appending "u" would have made it two.
    EXPECT_EQ(actions.urlConnections.size(), 1U);
    EXPECT_TRUE(actions.networkConnections.empty());
}

}  // namespace
