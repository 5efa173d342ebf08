/*
 * Checks how machines, processes and alarms become ECS field sets, and that the faster ways of
 * producing them give the same result. Host and process texts also go into a RelatedValues
 * accumulator, which a record reads at its end as sorted, unique lists. Blocks prepared once, and
 * functions that append serialised bytes directly, are held to what protobuf serialises from the
 * plainly built messages. Order matters throughout: turning the accumulator into a field set
 * empties it, and its getters move texts held aside into its sets, so comparisons use separate
 * accumulators, copies or reads in a fixed order.
 */
#include <arpa/inet.h>

#include <array>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <google/protobuf/arena.h>

#include "ETWMonitorCommon/events/AlarmEvents.h"
#include "ETWMonitorCommon/modinfo/MachineInfo.h"
#include "ecs/v8/event.pb.h"
#include "ecs/v8/hash.pb.h"
#include "ecs/v8/host.pb.h"
#include "ecs/v8/process.pb.h"
#include "ecs/v8/related.pb.h"
#include "ecs_management/adapters/EcsAdapters.h"
#include "tests/support/MockModuleInfo.h"
#include "tests/support/ProcessTestSupport.h"
#include "tests/support/PythonOracle.h"

namespace {

using namespace ecs_management::adapters;
using ::testing::_;
using ::testing::ElementsAre;
using ::testing::NiceMock;
using ::testing::Return;

// Only the name varies between tests. The UUID text mixes upper and lower case on purpose, so that
// the host id test can see it come out in lower case alone.
MachineInfo frameMachine(const std::wstring& name) {
    MachineInfo machine;
    machine.name = name;
    machine.uuid =
        MachineInfo::Uuid(utils::uuidFromString("0123ABCD-4567-89ab-cdef-0123456789AB", 36));
    return machine;
}

// Family, name and interfaces are what the tests vary; the version and the remaining arguments
// stay the same. In these tests family 1 gives the type "macos" and family 3 gives none.
MachineOsData frameOsData(std::int32_t family, std::string name,
                          std::vector<machine_data::InterfaceData> interfaces = {}) {
    return MachineOsData(machine_data::OsVersion("14.2.1 23C71"), family, 1, std::move(name), false,
                         interfaces);
}

// A machine of one interface with the addresses 10.0.0.2 and fd00::1.
MachineOsData frameOsDataWithTwoAddresses() {
    machine_data::InterfaceData interface;
    interface.macAddress = {0x001A2B3C4D5Eull, false};
    machine_data::IPv4Address v4;
    // inet_pton stores the address in network byte order, the form in which the structures hold
    // it.
    inet_pton(AF_INET, "10.0.0.2", &v4.address);
    interface.ipv4Addresses = {v4};
    in6_addr v6{};
    inet_pton(AF_INET6, "fd00::1", &v6);
    interface.ipv6Addresses = {v6};
    return frameOsData(1, "macOS", {interface});
}

// A domain without a value means that the field must be unset, which is not the same as set and
// empty.
struct HostNameRow {
    std::wstring name;
    std::string hostname;
    std::optional<std::string> domain;
};

// A dot counts only with text on both sides. In ".a.b" the dot at the start is passed over and the
// next one splits the name into ".a" and "b"; in "mac." nothing follows the dot, so the name stays
// whole. Later dots belong to the domain, as in "b.c".
TEST(EcsHostFrom, ComputerNameSplitsAtItsFirstInnerDot) {
    const std::vector<HostNameRow> rows{
        {L"Mac.Corp", "Mac", "Corp"},      {L".local", ".local", std::nullopt},
        {L"mac.", "mac.", std::nullopt},   {L"a.b.c", "a", "b.c"},
        {L"plain", "plain", std::nullopt}, {L".a.b", ".a", "b"},
        {L"", "", std::nullopt},
    };
    for (const HostNameRow& row : rows) {
        RelatedValues related;
        const ecs::v8::Host host = ecsHostFrom(std::nullopt, frameMachine(row.name), related);
        SCOPED_TRACE(host.hostname());
        EXPECT_EQ(host.hostname(), row.hostname);
        // Presence is compared first, because reading an unset domain gives an empty text and
        // would hide the difference.
        EXPECT_EQ(host.has_domain(), row.domain.has_value());
        if (row.domain) {
            EXPECT_EQ(host.domain(), *row.domain);
        }
    }
}

TEST(EcsHostFrom, NameIsAsciiLowerCaseAndRelatedKeepsCase) {
    RelatedValues related;
    const ecs::v8::Host host = ecsHostFrom(std::nullopt, frameMachine(L"\u00C9Mac.Corp"), related);
    // Only A to Z are lowered. The accented capital keeps its bytes C3 89, where a lowering by
    // Unicode rules would give C3 A9.
    EXPECT_EQ(host.name(), "\xC3\x89mac.corp");
    EXPECT_EQ(host.id(), "0123abcd-4567-89ab-cdef-0123456789ab");
    // The related list takes the computer name whole and as it was given, before it is split at
    // the dot or lowered.
    EXPECT_THAT(related.hosts(), ElementsAre("\xC3\x89Mac.Corp"));
    // Without machine data the host is the identity alone.
    EXPECT_FALSE(host.has_architecture());
    // Without OS data these fields must be absent, not present with empty or default values.
    EXPECT_FALSE(host.has_os());
    EXPECT_FALSE(host.has_type());
    EXPECT_EQ(host.ip_size(), 0);
    EXPECT_EQ(host.mac_size(), 0);
}

TEST(EcsHostFrom, AddressesInInterfaceOrderAsThePythonRuntimeWritesThem) {
    machine_data::InterfaceData interface;
    interface.macAddress = {0x001A2B3C4D5Eull, false};
    machine_data::IPv4Address first;
    inet_pton(AF_INET, "10.0.0.2", &first.address);
    machine_data::IPv4Address second;
    inet_pton(AF_INET, "192.168.1.1", &second.address);
    interface.ipv4Addresses = {first, second};
    in6_addr v6{};
    // Two runs of zeros of equal length, where the text depends on which run is shortened. Python
    // decides what is expected, so the test carries no opinion of its own.
    inet_pton(AF_INET6, "2001:db8:0:0:1:0:0:1", &v6);
    interface.ipv6Addresses = {v6};

    RelatedValues related;
    const ecs::v8::Host host =
        ecsHostFrom(frameOsData(1, "macOS", {interface}), frameMachine(L"m"), related);
    const std::vector<std::string> expected = test_support::splitLines(test_support::runPython(
        "import socket\n"
        "print(socket.inet_ntop(socket.AF_INET, socket.inet_pton(socket.AF_INET, '10.0.0.2')))\n"
        "print(socket.inet_ntop(socket.AF_INET, socket.inet_pton(socket.AF_INET, "
        "'192.168.1.1')))\n"
        "print(socket.inet_ntop(socket.AF_INET6, socket.inet_pton(socket.AF_INET6, "
        "'2001:db8:0:0:1:0:0:1')))\n"));
    // Fatal, since the lines below index into the list; a Python run that printed less would
    // otherwise be read past its end.
    ASSERT_EQ(expected.size(), 3u);
    // The host keeps the order of the interface, IPv4 before IPv6, while the related addresses
    // below are compared without regard to order because that accumulator sorts them as text.
    EXPECT_THAT(host.ip(), ElementsAre(expected[0], expected[1], expected[2]));
    // The number is written as six bytes in upper case, so the leading zero byte stays visible as
    // "00".
    EXPECT_THAT(host.mac(), ElementsAre("00-1A-2B-3C-4D-5E"));
    EXPECT_THAT(related.ips(),
                ::testing::UnorderedElementsAre(expected[0], expected[1], expected[2]));
    EXPECT_EQ(host.architecture(), "x86-64");
    EXPECT_EQ(host.os().type(), "macos");
    EXPECT_EQ(host.os().name(), "macOS");
    EXPECT_EQ(host.os().version(), "14.2.1 23C71");
    EXPECT_EQ(host.type(), "workstation");
}

TEST(EcsHostFrom, FamilyAnyHasNoTypeAndBadUtf8NameBecomesEmpty) {
    RelatedValues related;
    // The byte C3 opens a two-byte sequence, but "(" cannot continue one, so the whole name is
    // invalid UTF-8.
    const ecs::v8::Host host =
        ecsHostFrom(frameOsData(3, "mac\xC3(OS"), frameMachine(L"m"), related);
    ASSERT_TRUE(host.has_os());
    EXPECT_FALSE(host.os().has_type());
    // The name is set and empty, not left out and not repaired: one bad sequence costs the whole
    // text.
    EXPECT_TRUE(host.os().has_name());
    EXPECT_EQ(host.os().name(), "");
    // The record stays readable: the parse of a proto3 string checks UTF-8.
    ecs::v8::Host reread;
    EXPECT_TRUE(reread.ParseFromString(host.SerializeAsString()));

    EXPECT_EQ(validUtf8OrEmpty("caf\xC3\xA9"), "caf\xC3\xA9");
    EXPECT_EQ(validUtf8OrEmpty("\xED\xA0\x80"), "");  // a surrogate
    EXPECT_EQ(validUtf8OrEmpty("\xC0\xAF"), "");      // an overlong form
}

// Makes process 42 with a fixed path and a start given in microseconds, which reads back as
// 1700000000 seconds. The last argument left out means a process without a module identifier, and
// so without a hash or an end unless a test supplies more.
std::shared_ptr<ProcessInfo> frameProcess(const std::wstring& commandLine,
                                          const std::wstring& userName,
                                          const UniqueModuleIdentifier& umid = {}) {
    auto process = test_support::makeProcess(42, L"/bin/tool", 1700000000000000, umid, commandLine);
    process->owner.userName = userName;
    process->owner.sid = L"501";
    return process;
}

TEST(EcsProcessFrom, CommandLineArgumentsAndNames) {
    RelatedValues related;
    // The process stores its arguments without the program. The command line in the record is the
    // image path, a space and this text unchanged, while args holds the split arguments with their
    // quotes removed.
    auto process = frameProcess(L"-v \"a b\"", L"alice");
    process->uuid = utils::uuidFromString("00112233-4455-6677-8899-aabbccddeeff", 36);
    const auto result = maybeEcsProcessFrom(nullptr, process.get(), related);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->command_line(), "/bin/tool -v \"a b\"");
    EXPECT_THAT(result->args(), ElementsAre("-v", "a b"));
    EXPECT_EQ(result->args_count(), 2);
    EXPECT_EQ(result->executable(), "/bin/tool");
    EXPECT_EQ(result->name(), "tool");
    EXPECT_EQ(result->pid(), 42u);
    EXPECT_EQ(result->entity_id(), "00112233-4455-6677-8899-aabbccddeeff");
    EXPECT_EQ(result->start().seconds(), 1700000000);
    EXPECT_FALSE(result->has_parent());
    // There is neither a cache nor a module identifier here, so nothing can supply a hash.
    EXPECT_FALSE(result->has_hash());

    const auto empty = maybeEcsProcessFrom(nullptr, frameProcess(L"", L"alice").get(), related);
    // With no arguments the path stands alone, without a space after it.
    EXPECT_EQ(empty->command_line(), "/bin/tool");
    // The count is present and zero, so a reader can tell a process without arguments from one
    // whose arguments are not known.
    EXPECT_TRUE(empty->has_args_count());
    EXPECT_EQ(empty->args_count(), 0);
    EXPECT_EQ(empty->args_size(), 0);
    // This process was given no UUID, and the field is then left out.
    EXPECT_FALSE(empty->has_entity_id());

    // A null process gives no field set at all, which callers must test for before they use the
    // result.
    EXPECT_FALSE(maybeEcsProcessFrom(nullptr, nullptr, related));
}

TEST(EcsProcessFrom, UserNameSplitsAtExactlyOneBackslash) {
    struct Row {
        std::wstring userName;
        std::optional<std::string> domain;
        std::string name;
    };
    // No backslash, exactly one, two, and an empty name. With two there is no telling which part
    // is the domain, so the whole text stays the name and the domain is unset.
    const std::vector<Row> rows{{L"alice", std::nullopt, "alice"},
                                {L"CORP\\alice", "CORP", "alice"},
                                {L"a\\b\\c", std::nullopt, "a\\b\\c"},
                                {L"", std::nullopt, ""}};
    for (const Row& row : rows) {
        RelatedValues related;
        const auto result =
            maybeEcsProcessFrom(nullptr, frameProcess(L"", row.userName).get(), related);
        SCOPED_TRACE(row.name);
        ASSERT_TRUE(result->has_user());
        EXPECT_EQ(result->user().has_domain(), row.domain.has_value());
        EXPECT_EQ(result->user().domain(), row.domain.value_or(""));
        EXPECT_EQ(result->user().name(), row.name);
        EXPECT_EQ(result->user().id(), "501");
        // The user id is related whatever the name is. A name adds itself both split and in full:
        // a domain user gives three texts, while a plain user gives two, as the split and full
        // name are the same text.
        std::set<std::string> users{"501"};
        if (!row.name.empty()) {
            users.insert(row.name);
            users.insert(utils::wideToUtf8(row.userName));
        }
        EXPECT_EQ(related.users(), users);
    }
}

// Parent and child have the same identifier and both have ended, so what the parent lacks is left
// out by rule and not for want of data.
TEST(EcsProcessFrom, ParentCarriesNoHashUserOrEnd) {
    const auto umid =
        UniqueModuleIdentifier::fromHexText("00112233445566778899AABBCCDDEEFF00112233", 40);
    auto parent = frameProcess(L"--parent", L"root", umid);
    parent->stop = ProcessStop{1700000005000000, true};
    auto child = frameProcess(L"", L"alice", umid);
    child->setParent(parent, 10);
    child->stop = ProcessStop{1700000009000000, true};

    RelatedValues related;
    const auto result = maybeEcsProcessFrom(nullptr, child.get(), related);
    ASSERT_TRUE(result->has_parent());
    const ecs::v8::Process_Parent& p = result->parent();
    EXPECT_EQ(p.command_line(), "/bin/tool --parent");
    EXPECT_THAT(p.args(), ElementsAre("--parent"));
    EXPECT_EQ(p.pid(), 42u);
    EXPECT_FALSE(p.has_code_signature());
    // The child's own hash comes from its identifier, so its end is known too.
    EXPECT_EQ(result->hash().sha1(), "00112233445566778899AABBCCDDEEFF00112233");
    // The stop time is in microseconds too, so 1700000009000000 becomes 1700000009 seconds.
    EXPECT_EQ(result->end().seconds(), 1700000009);
    EXPECT_THAT(related.hashes(), ElementsAre("00112233445566778899AABBCCDDEEFF00112233"));
}

TEST(EcsProcessFrom, EndOnlyWithAPartialProcess) {
    auto process = frameProcess(L"", L"alice");
    process->stop = ProcessStop{1700000009000000, true};
    RelatedValues related;
    // The process has ended, but with no identifier and no cache entry nothing more is known of
    // its module, and the end is left out.
    EXPECT_FALSE(maybeEcsProcessFrom(nullptr, process.get(), related)->has_end());

    // A cache entry makes a partial process even without hashes of its own to show.
    const auto umid =
        UniqueModuleIdentifier::fromHexText("00112233445566778899AABBCCDDEEFF00112233", 40);
    auto known = frameProcess(L"", L"alice", umid);
    known->stop = process->stop;
    MockModuleInfoCache cache;
    // An entry with an empty identifier and no MD5. It can give a signature but no hash, which
    // separates "an entry was found" from "a hash is there".
    auto entry = std::make_shared<ModuleMetadata>(UniqueModuleIdentifier{});
    entry->processSignType = ModuleSignType::Valid;
    // Exactly one lookup is allowed: a second call, or none, fails the test.
    EXPECT_CALL(cache, getMetadata(umid)).WillOnce(Return(entry));
    const auto result = maybeEcsProcessFrom(&cache, known.get(), related);
    EXPECT_TRUE(result->has_end());
    EXPECT_EQ(result->code_signature().status(), "valid");
    // The process has an identifier, yet no hash appears: once the cache gives an entry, the hash
    // is taken from the entry and not from the process.
    EXPECT_FALSE(result->has_hash());
}

// The process field set written as bytes is protobuf's own serialisation of the field set
// fillEcsProcess builds, with the same related texts, for every shape of process: each
// optional part there or not, times before 1970 and at zero, field sets past 127 bytes (whose
// lengths take two bytes), a command line the splitter refuses, texts beyond ASCII.
TEST(EcsProcessBytes, AreProtobufsSerialisationOfTheBuiltFieldSet) {
    const auto umid =
        UniqueModuleIdentifier::fromHexText("00112233445566778899AABBCCDDEEFF00112233", 40);
    // With 150 characters a single text is already longer than 127 bytes, and so are the messages
    // around it, so the lengths at each level of nesting take two bytes.
    const std::wstring longText(150, L'x');
    auto withEverything = std::make_shared<ModuleMetadata>(umid);
    withEverything->processSignType = ModuleSignType::Valid;
    withEverything->processSignerName = L"Developer ID: Corp";
    // The digest bytes not listed are zero, so its text must keep its zeros to the end.
    withEverything->md5 = Md5Hash(StaticBufferHash<16>(std::array<std::uint8_t, 16>{1, 2, 3}));
    withEverything->moduleFlags = hv::ScannerModuleFlags{0x40};
    PEMetadata pe;
    pe.fileVersionInfo.companyName = L"Corp";
    pe.fileVersionInfo.productName = L"Tool";
    withEverything->moduleTypeMetaData = pe;
    // No identifier and no MD5: a code signature without a hash.
    auto signatureOnly = std::make_shared<ModuleMetadata>(UniqueModuleIdentifier{});
    signatureOnly->processSignType = ModuleSignType::None;
    const auto parent = frameProcess(L"--parent \"quoted arg\"", L"root");
    parent->uuid = utils::uuidFromString("ffeeddcc-bbaa-9988-7766-554433221100", 36);
    // A parent with long arguments, so that the nested parent message also needs a length of two
    // bytes.
    const auto longParent = frameProcess(L"--x " + longText, L"root");

    // The shape changes a fresh process in place; the entry is what the cache answers, and null
    // stands for a module the cache does not know.
    struct Row {
        std::string name;
        std::function<void(ProcessInfo&)> shape;
        std::shared_ptr<ModuleMetadata> entry;
    };
    const std::vector<Row> rows{
        {"plain", [](ProcessInfo&) {}, nullptr},
        {"arguments, UUID and parent",
         [&](ProcessInfo& p) {
             p.commandLine = CommandLine(std::wstring(L"-v \"a b\" c"));
             p.uuid = utils::uuidFromString("00112233-4455-6677-8899-aabbccddeeff", 36);
             p.setParent(parent, 10);
         },
         nullptr},
        {"a command line the splitter refuses",
         [](ProcessInfo& p) { p.commandLine = CommandLine(std::wstring(L"a \\q")); }, nullptr},
        {"start before 1970 and at zero",
         [&](ProcessInfo& p) {
             // One and a half seconds before 1970. A valid Timestamp holds this as -2 seconds and
             // 500000000 nanos, so the division has to round down and not towards zero.
             p.startTime = -1500000;
             auto zero = frameProcess(L"", L"root");
             // At zero both seconds and nanos are proto3 defaults, so a Timestamp holding them has
             // an empty body; the parent's start tests that such a message is still treated as the
             // built one is.
             zero->startTime = 0;
             p.setParent(zero, 10);
         },
         nullptr},
        {"domain user", [](ProcessInfo& p) { p.owner.userName = L"CORP\\alice"; }, nullptr},
        {"two backslashes", [](ProcessInfo& p) { p.owner.userName = L"a\\b\\c"; }, nullptr},
        {"no user",
         [](ProcessInfo& p) {
             p.owner = UserInfo{L"", L"", L"", 0};
         },
         nullptr},
        {"identifier without entry, ended",
         [&](ProcessInfo& p) {
             p.umid = umid;
             // The extra microsecond gives the end a fraction, 1000 nanos, where the other rows
             // end on a whole second.
             p.stop = ProcessStop{1700000009000001, true};
         },
         nullptr},
        {"entry with everything, ended",
         [&](ProcessInfo& p) {
             p.umid = umid;
             p.stop = ProcessStop{1700000009000000, true};
             p.setParent(parent, 10);
         },
         withEverything},
        {"entry with a signature only",
         [&](ProcessInfo& p) {
             p.umid = umid;
             p.stop = ProcessStop{1700000009000000, true};
         },
         signatureOnly},
        {"ended without identity",
         [](ProcessInfo& p) {
             // An end without an identifier or an entry, the case in which the built field set
             // leaves the end out and the bytes must do the same.
             p.stop = ProcessStop{5, true};
         },
         nullptr},
        {"long texts",
         [&](ProcessInfo& p) {
             p.commandLine = CommandLine(longText);
             p.owner.userName = L"D\\" + longText;
             p.setParent(longParent, 10);
         },
         nullptr},
        {"beyond ASCII",
         [](ProcessInfo& p) {
             p.imagePath = Path(64, L"/Applications/Caf\u00e9.app/caf\u00e9");
             p.owner.userName = L"Jos\u00e9";
             // The last character lies beyond the first 65536 code points and takes four bytes in
             // UTF-8, the accented ones two, so lengths must be counted in bytes and not in
             // characters.
             p.commandLine = CommandLine(std::wstring(L"\u00fcber \U0001F600"));
         },
         nullptr},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        auto process = frameProcess(L"", L"alice");
        row.shape(*process);
        NiceMock<MockModuleInfoCache> cache;
        // The answer is the same for whatever identifier is asked for, and the nice mock accepts
        // any number of calls. How often each path looks into the cache is therefore not compared
        // here.
        ON_CALL(cache, getMetadata(_)).WillByDefault(Return(row.entry));
        RelatedValues expectedRelated;
        ecs::v8::Process expected;
        fillEcsProcess(&cache, *process, expectedRelated, expected);
        // Each path gets its own accumulator, so that texts one of them forgets to add cannot come
        // from the other.
        RelatedValues actualRelated;
        std::string written = "kept";
        appendEcsProcessBytes(&cache, *process, actualRelated, written);
        // Equal bytes ask for more than equal meaning: the writer has to emit the fields in the
        // serialiser's order and with the same choice of what to leave out. The "kept" in front
        // shows that it appends.
        EXPECT_EQ(written, "kept" + expected.SerializeAsString()) << expected.ShortDebugString();
        EXPECT_EQ(actualRelated.hashes(), expectedRelated.hashes());
        EXPECT_EQ(actualRelated.users(), expectedRelated.users());
    }
}

TEST(EcsRelatedFrom, SortedUniqueAndEmptiesTheAccumulator) {
    RelatedValues related;
    // With nothing gathered there is no field set, so a record does not carry an empty one.
    EXPECT_FALSE(maybeEcsRelatedFrom(related));
    related.addIp("10.0.0.2");
    related.addIp("10.0.0.10");
    related.addIp("10.0.0.2");
    related.addUser("");
    related.addHash("B");
    related.addHash("A");
    const auto result = maybeEcsRelatedFrom(related);
    ASSERT_TRUE(result);
    // The order is that of text, not of numbers: the address ending in .10 comes before the one
    // ending in .2, as "1" sorts before "2". The address added twice appears once, and the empty
    // user is dropped.
    EXPECT_THAT(result->ip(), ElementsAre("10.0.0.10", "10.0.0.2"));
    EXPECT_THAT(result->hash(), ElementsAre("A", "B"));
    EXPECT_EQ(result->user_size(), 0);
    // Making the field set takes the texts out, so the same accumulator can serve the next record.
    EXPECT_TRUE(related.empty());
}

// A record's one address is held beside the set until the set is read, and reads, empties and
// clears as the set would; a second address, a duplicate among them, puts both in the set.
TEST(EcsRelatedFrom, OneAddressHeldAsideActsAsTheSet) {
    RelatedValues related;
    related.addIp("10.0.0.2");
    EXPECT_FALSE(related.empty());
    ASSERT_NE(related.loneOwnIp(), nullptr);
    EXPECT_EQ(*related.loneOwnIp(), "10.0.0.2");
    // The clear has to reach the address held aside too, not just the set, or it would turn up in
    // the next record.
    related.clear();
    EXPECT_TRUE(related.empty());
    EXPECT_TRUE(related.ips().empty());
    related.addIp("b");
    related.addIp("a");
    related.addIp("b");
    // From the second address on there is no lone one, and all of them, the first included, are in
    // the set.
    EXPECT_EQ(related.loneOwnIp(), nullptr);
    EXPECT_THAT(related.ownIps(), ElementsAre("a", "b"));
    RelatedValues one;
    one.addIp("x");
    EXPECT_THAT(one.ips(), ElementsAre("x"));
    // Reading through ips() has moved the address into the set, so the pointer is null from then
    // on. Code that wants the lone address must ask for it before it reads the set.
    EXPECT_EQ(one.loneOwnIp(), nullptr);
    EXPECT_THAT(maybeEcsRelatedFrom(one)->ip(), ElementsAre("x"));
}

// Empty means nothing a related field set would hold: a pending block counts only by its texts,
// and a clear empties whatever the values held.
TEST(EcsRelatedFrom, EmptyOnlyWithoutTextsAnywhere) {
    const std::optional<MachineOsData> osData = frameOsDataWithTwoAddresses();
    const EcsHostBlock fullHost(osData, frameMachine(L"Mac.Corp"));
    // No OS data and an unnamed machine: a block that exists and yet has no text to relate.
    const EcsHostBlock bareHost(std::nullopt, MachineInfo{});
    // Checks the two blocks first, since the cases below mean nothing if one block has no texts or
    // the other has some.
    ASSERT_FALSE(fullHost.ipTexts().empty());
    ASSERT_TRUE(bareHost.hostTexts().empty() && bareHost.ipTexts().empty());
    // Kept outside the cases because the accumulator is lent these vectors; they have to outlive
    // each RelatedValues that refers to them.
    const std::vector<std::string> none;
    const std::vector<std::string> one{"h"};
    struct Case {
        const char* name;
        std::function<void(RelatedValues&)> add;
        bool empty;
    };
    const std::vector<Case> cases{
        {"nothing", [](RelatedValues&) {}, true},
        {"host block with texts", [&](RelatedValues& r) { r.addHostBlock(fullHost); }, false},
        {"host block without texts", [&](RelatedValues& r) { r.addHostBlock(bareHost); }, true},
        {"bare host block and an address",
         [&](RelatedValues& r) {
             r.addHostBlock(bareHost);
             r.addIp("10.0.0.1");
         },
         false},
        {"bare host block and a user",
         [&](RelatedValues& r) {
             r.addHostBlock(bareHost);
             r.addUser("u");
         },
         false},
        {"empty process block", [&](RelatedValues& r) { r.addProcessBlockTexts(none, none); },
         true},
        {"process block hash", [&](RelatedValues& r) { r.addProcessBlockTexts(one, none); }, false},
        {"process block user", [&](RelatedValues& r) { r.addProcessBlockTexts(none, one); }, false},
        {"empty module block", [&](RelatedValues& r) { r.addModuleBlockHashes(none); }, true},
        {"module block hash", [&](RelatedValues& r) { r.addModuleBlockHashes(one); }, false},
        {"host read into the sets",
         [&](RelatedValues& r) {
             // The read moves the block's texts into the sets and nothing is pending afterwards,
             // so emptiness must then be found in the sets.
             r.addHostBlock(fullHost);
             (void)r.ips();
         },
         false},
        {"a host name", [](RelatedValues& r) { r.addHost("h"); }, false},
        {"a hash", [](RelatedValues& r) { r.addHash("a"); }, false},
    };
    for (const Case& c : cases) {
        RelatedValues related;
        c.add(related);
        EXPECT_EQ(related.empty(), c.empty) << c.name;
        // Clearing is tested from each of these states, and afterwards each getter is read, since
        // a block still pending would bring its texts back at that moment.
        related.clear();
        EXPECT_TRUE(related.empty()) << c.name;
        EXPECT_TRUE(related.hashes().empty() && related.hosts().empty() && related.ips().empty() &&
                    related.users().empty())
            << c.name;
    }
}

// A host block made once gives every record the host and related texts that building the
// host for that record gives, whatever the record adds of its own around the block's texts,
// also as the related bytes written without a field set.
TEST(EcsHostBlock, RecordsGetWhatBuildingTheHostGives) {
    const std::optional<MachineOsData> osData = frameOsDataWithTwoAddresses();
    const MachineInfo machine = frameMachine(L"Mac.Corp");
    // This context has the OS data and no block, so setEcsHost builds the host anew for each
    // record. The other one has the block and no OS data, so what it gives can come from the block
    // alone. The block is held by pointer and must outlive that context.
    EventLogAdapterCtx building;
    building.osData = osData;
    const EcsHostBlock block(osData, machine);
    EventLogAdapterCtx cached;
    cached.hostBlock = &block;

    struct OwnTexts {
        std::vector<std::string> ips;
        std::vector<std::string> hosts;
    };
    // The record's own texts fall before, between and after the block's and repeat them. The
    // second row sorts ahead of the block's address because "." comes before "0", and the fourth
    // puts one address ahead and one between the block's two. Capitals sort before small letters,
    // so "n.corp" follows "Mac.Corp".
    const std::vector<OwnTexts> rows{
        {{}, {}},
        {{"1.1.1.1"}, {"A.corp"}},
        {{"10.0.0.2"}, {"Mac.Corp"}},
        {{"10.0.0.10", "93.184.216.1"}, {"n.corp"}},
        {{"fd00::1", "fe80::1"}, {"zz"}},
    };
    for (const OwnTexts& row : rows) {
        RelatedValues expected;
        RelatedValues actual;
        ecs::v8::Host expectedHost;
        ecs::v8::Host actualHost;
        // The host comes first and the record's own texts after it, so the own texts are added
        // while the block is still pending.
        setEcsHost(expectedHost, building, machine, expected);
        setEcsHost(actualHost, cached, machine, actual);
        for (RelatedValues* related : {&expected, &actual}) {
            for (const std::string& ip : row.ips) {
                related->addIp(ip);
            }
            for (const std::string& host : row.hosts) {
                related->addHost(host);
            }
        }
        EXPECT_EQ(actualHost.SerializeAsString(), expectedHost.SerializeAsString());
        EXPECT_FALSE(actual.empty());
        std::string written = "kept";
        // Must come before maybeEcsRelatedFrom: writing the bytes leaves the accumulator's texts
        // in place, while making the field set empties it.
        appendEcsRelatedBytes(actual, written);
        const auto expectedRelated = maybeEcsRelatedFrom(expected);
        const auto actualRelated = maybeEcsRelatedFrom(actual);
        ASSERT_TRUE(expectedRelated && actualRelated);
        EXPECT_EQ(actualRelated->SerializeAsString(), expectedRelated->SerializeAsString())
            << actualRelated->ShortDebugString();
        EXPECT_EQ(written, "kept" + expectedRelated->SerializeAsString());
        EXPECT_TRUE(actual.empty());
    }

    // Read through the getters, the block's texts are in the sets.
    RelatedValues related;
    related.addHostBlock(block);
    related.addIp("10.0.0.1");
    EXPECT_THAT(related.ips(), ElementsAre("10.0.0.1", "10.0.0.2", "fd00::1"));
    EXPECT_THAT(related.hosts(), ElementsAre("Mac.Corp"));
    // The getters have merged the block into the sets, and the accumulator gives up its pointer to
    // it so that its texts are not merged a second time.
    EXPECT_FALSE(related.pendingHostBlock());
}

// The kept related bytes of a process block and a host block, with a connection's one address
// of its own, are the field set merging the texts one by one gives, wherever the address falls
// among the host's (before, between, after, the same as one); a second address of its own or a
// user of its own is left to the caller.
TEST(EcsProcessBlocks, RelatedBytesWithOneOwnAddressAreTheMergedFieldSet) {
    // This host brings one name and two addresses, one IPv4 and one IPv6, between and around which
    // the connection's own address has to be placed.
    const EcsHostBlock host(frameOsDataWithTwoAddresses(), frameMachine(L"Mac.Corp"));
    const auto umid =
        UniqueModuleIdentifier::fromHexText("00112233445566778899AABBCCDDEEFF00112233", 40);
    auto entry = std::make_shared<ModuleMetadata>(umid);
    entry->md5 = Md5Hash(StaticBufferHash<16>(std::array<std::uint8_t, 16>{1, 2, 3}));
    const auto process = frameProcess(L"", L"alice");
    process->umid = umid;
    NiceMock<MockModuleInfoCache> cache;
    ON_CALL(cache, getMetadata(_)).WillByDefault(Return(entry));
    EcsProcessBlocks blocks;

    // The empty text stands for a connection without an address of its own. Of the others, two
    // sort before the host's first address, one equals it, one falls between the two and one comes
    // after both.
    for (const char* ip : {"", "1.1.1.1", "10.0.0.10", "10.0.0.2", "9.9.9.9", "fe80::1"}) {
        SCOPED_TRACE(ip);
        RelatedValues related;
        // Finds or makes the process's block and adds its hashes and users to the accumulator,
        // which must happen before the bytes are asked for.
        blocks.blockFor(&cache, *process, related);
        related.addHostBlock(host);
        related.addIp(ip);
        // A copy, because filling the field set empties the accumulator and merges what is
        // pending, while relatedBytesWithHost needs the blocks and the lone address still held
        // apart.
        RelatedValues merged = related;
        ecs::v8::Related expected;
        fillEcsRelated(merged, expected);
        // Without a hash the process block would add little, and the comparison would say nothing
        // about joining the two blocks.
        ASSERT_GT(expected.hash_size(), 0);
        // The earlier content must not show in the result: unlike the functions that append, this
        // one starts the text afresh.
        std::string spliced = "stale";
        const std::string* bytes = blocks.relatedBytesWithHost(related, spliced);
        ASSERT_NE(bytes, nullptr);
        EXPECT_EQ(*bytes, expected.SerializeAsString()) << expected.ShortDebugString();
    }
    // Each of these adds one text too many for the kept bytes: a second address, a user or a host
    // name of the record's own.
    for (const auto& more : std::vector<std::function<void(RelatedValues&)>>{
             [](RelatedValues& r) { r.addIp("2.2.2.2"); },
             [](RelatedValues& r) { r.addUser("bob"); },
             [](RelatedValues& r) { r.addHost("n.corp"); }}) {
        RelatedValues related;
        blocks.blockFor(&cache, *process, related);
        related.addHostBlock(host);
        related.addIp("1.1.1.1");
        more(related);
        std::string spliced;
        // Null tells the caller to merge the texts and build the field set itself.
        EXPECT_EQ(blocks.relatedBytesWithHost(related, spliced), nullptr);
    }
}

// A process block's lent hashes and users give the related field set that adding them one by
// one gives, merged in order with the record's own texts and their duplicates, on the heap and
// on an arena (where the block's texts are lent to the record rather than copied), and as the
// bytes written without a field set.
TEST(EcsRecordFrame, ProcessBlockTextsMergeAsAddedOnes) {
    // Both lists are sorted as the sets would sort them, capitals before small letters, so they
    // can be merged with the record's own texts in one pass. They are lent, and must outlive the
    // accumulators and any message on an arena made from them.
    const std::vector<std::string> blockHashes{"AA", "CC", "EE"};
    const std::vector<std::string> blockUsers{"S-1-5-18", "root"};
    struct OwnTexts {
        std::vector<std::string> hashes;
        std::vector<std::string> users;
    };
    // The own texts fall ahead of the block's, between them, behind them, or equal one of them. In
    // the second row "00" precedes all hashes and "ZZ" falls between the two users.
    const std::vector<OwnTexts> rows{
        {{}, {}},
        {{"00"}, {"ZZ"}},
        {{"CC", "DD"}, {"root"}},
        {{"AA", "FF"}, {"S-1-5-18", "admin"}},
    };
    for (const OwnTexts& row : rows) {
        for (const bool onArena : {false, true}) {
            RelatedValues expected;
            RelatedValues actual;
            for (const std::string& text : blockHashes) {
                expected.addHash(text);
            }
            for (const std::string& text : blockUsers) {
                expected.addUser(text);
            }
            // The block is lent before the record adds its own texts, the order in which a record
            // meets them.
            actual.addProcessBlockTexts(blockHashes, blockUsers);
            for (RelatedValues* related : {&expected, &actual}) {
                for (const std::string& text : row.hashes) {
                    related->addHash(text);
                }
                for (const std::string& text : row.users) {
                    related->addUser(text);
                }
            }
            EXPECT_FALSE(actual.empty());
            std::string written;
            // Written first, while the texts are still there; the fill further down takes them
            // out.
            appendEcsRelatedBytes(actual, written);
            ecs::v8::Related expectedRelated;
            fillEcsRelated(expected, expectedRelated);
            EXPECT_EQ(written, expectedRelated.SerializeAsString());
            // Made anew for each round and destroyed with it. The arena owns the message created
            // on it, so that message is not deleted by hand.
            google::protobuf::Arena arena;
            ecs::v8::Related heapRelated;
            ecs::v8::Related* actualRelated =
                onArena ? google::protobuf::Arena::CreateMessage<ecs::v8::Related>(&arena)
                        : &heapRelated;
            fillEcsRelated(actual, *actualRelated);
            EXPECT_EQ(actualRelated->SerializeAsString(), expectedRelated.SerializeAsString())
                << actualRelated->ShortDebugString();
            EXPECT_TRUE(actual.empty());
        }
    }

    // Read through the getters, the block's texts are in the sets; an empty block adds nothing.
    RelatedValues related;
    related.addProcessBlockTexts(blockHashes, blockUsers);
    related.addHash("BB");
    EXPECT_THAT(related.hashes(), ElementsAre("AA", "BB", "CC", "EE"));
    EXPECT_THAT(related.users(), ElementsAre("S-1-5-18", "root"));
    // Reading the hashes has merged the lent list into the set, so no list is pending any more.
    EXPECT_FALSE(related.pendingBlockHashes());
    const std::vector<std::string> none;
    RelatedValues empty;
    empty.addProcessBlockTexts(none, none);
    EXPECT_TRUE(empty.empty());
}

TEST(EcsRecordFrame, MovesKeepEarlierValuesAndOrder) {
    ecs::v8::Event event;
    event.add_category("old");
    std::vector<std::string> more{"a", "b"};
    // The texts are added behind those the field already has and keep their own order; they are
    // not sorted and do not replace anything.
    moveToRepeatedField(std::move(more), event.mutable_category());
    EXPECT_THAT(event.category(), ElementsAre("old", "a", "b"));

    ecs::v8::Process process;
    process.mutable_hash()->set_md5("KEEP");
    // The accessor is passed, not called, because calling mutable_hash() would itself create the
    // message. With an empty optional the field must stay exactly as it was.
    moveIfPresent(process, &ecs::v8::Process::mutable_hash, std::optional<ecs::v8::Hash>());
    EXPECT_EQ(process.hash().md5(), "KEEP");
    ecs::v8::Hash replacement;
    replacement.set_sha1("NEW");
    // With a value present, the target is fetched through the accessor and the value is moved into
    // it.
    moveIfPresent(process, &ecs::v8::Process::mutable_hash, std::optional(replacement));
    EXPECT_EQ(process.hash().sha1(), "NEW");
}

TEST(EcsRecordFrame, IndicatorSeverityFollowsTheScore) {
    // The scores sit on both sides of each border: 1 to 39 gives severity 1, 40 to 69 gives 2 and
    // 70 to 100 gives 3. Zero and anything above 100 lie outside these bands and give 0.
    const std::vector<std::pair<std::int32_t, std::int64_t>> rows{
        {0, 0}, {1, 1}, {39, 1}, {40, 2}, {69, 2}, {70, 3}, {100, 3}, {101, 0}};
    for (const auto& [score, severity] : rows) {
        // The alarm needs no process or module for this, so those arguments are null or empty;
        // just the score and the alarm's id reach the fields checked here.
        const ExploitDetectedAlarmEvent alarm(nullptr, {}, nullptr,
                                              TriggeredAlarmContext(score, boost::uuids::uuid{}));
        ecs::v8::Event event;
        setCommonIndicatorEventValues(event, alarm);
        EXPECT_EQ(event.severity(), severity) << score;
        // The risk score is passed on as it is, also for 101, where the severity has fallen back
        // to 0.
        EXPECT_EQ(event.risk_score(), static_cast<float>(score));
        EXPECT_EQ(event.kind(), "alert");
        // The braces set the UUID to all zeros, and such an id is still written out in full
        // instead of being left empty.
        EXPECT_EQ(event.id(), "00000000-0000-0000-0000-000000000000");
    }
}

}  // namespace
