// Blocks the telemetry converter makes once and keeps between records (a process's field set
// and related texts, its vendor block's head, tree and libraries, a library load's `dll`): after
// every change of what they are made of, over a mocked module cache and over the agent's own,
// whose change generation they follow, the stored blocks must be what the builder makes now.

#include "ecs_management/converters/EcsConverters.h"

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ETWMonitorCommon/modinfo/cache/ModuleInfoCache.h"
#include "ETWMonitorCommon/modinfo/cloud/ICloudUtils.h"
#include "ecs/norv/v1/process.pb.h"
#include "ecs/norv/v1/telemetry_event_log.pb.h"
#include "ecs/v8/dll.pb.h"
#include "ecs/v8/process.pb.h"
#include "ecs/v8/related.pb.h"
#include "ecs_management/EcsEventClassSamples.h"
#include "ecs_management/adapters/EcsAdapters.h"
#include "ecs_management/converters/EcsConvertersFixture.h"
#include "support/MockModuleInfoStorage.h"

namespace {

using ecs_converters_test::EcsConvertersTest;
using ::testing::_;
using ::testing::NiceMock;
using ::testing::Return;

// A process's field set is made once and written as its bytes while nothing it is made of
// changes: after each change below, the stored record's process and related texts must be
// what the builder makes of the process as it now is.
TEST_F(EcsConvertersTest, AProcessFieldSetMadeOnceFollowsEveryChangeOfItsProcess) {
    const auto configuration = makeConfiguration();
    const auto indicators = indicatorsOver(*configuration, indicatorsStore);
    const auto telemetry = telemetryOver(*configuration, telemetryStore, indicators.get());
    telemetry->enable();
    const auto umid = event_samples::sampleModuleIdentifier();
    auto subject =
        test_support::makeProcess(900, L"/usr/bin/tool", 1700000000000000, umid, L"-v one");
    subject->uuid = utils::generateUuid();
    const auto parent = test_support::makeProcess(1, L"/sbin/launchd");
    auto entry = std::make_shared<ModuleMetadata>(umid);
    ON_CALL(cache, getMetadata(umid)).WillByDefault([&] { return entry; });
    const std::vector<std::pair<std::string, std::function<void()>>> changes{
        {"nothing", [] {}},
        {"a parent", [&] { subject->setParent(parent, 16); }},
        {"the parent's command line",
         [&] { parent->commandLine = CommandLine(std::wstring(L"--system")); }},
        {"the parent's image", [&] { parent->imagePath = Path(64, L"/sbin/init"); }},
        {"the end",
         [&] {
             subject->stop = ProcessStop{1700000000500000, true};
         }},
        {"the command line", [&] { subject->commandLine = CommandLine(std::wstring(L"-v two")); }},
        {"the image", [&] { subject->imagePath = Path(64, L"/usr/bin/other"); }},
        {"the owner", [&] { subject->owner.userName = L"ad\\bob"; }},
        {"the owner's SID", [&] { subject->owner.sid = L"S-1-5-18"; }},
        {"the start", [&] { subject->startTime += 1; }},
        {"the pid", [&] { subject->pid = 901; }},
        {"the UUID", [&] { subject->uuid = utils::generateUuid(); }},
        {"the module entry",
         [&] {
             auto changed = std::make_shared<ModuleMetadata>(*entry);
             changed->processSignType = ModuleSignType::Valid;
             entry = changed;
         }},
        {"the identifier",
         [&] {
             subject->umid = UniqueModuleIdentifier::fromHexText(
                 "00112233445566778899AABBCCDDEEFF00112233", 40);
         }},
    };
    for (const auto& [name, change] : changes) {
        SCOPED_TRACE(name);
        change();
        const ecs::norv::v1::TelemetryEventLog record = storedWriteOf(*telemetry, subject);
        ecs_management::adapters::RelatedValues related;
        ecs::v8::Process expected;
        ecs_management::adapters::fillEcsProcess(&cache, *subject, related, expected);
        EXPECT_EQ(record.process().SerializeAsString(), expected.SerializeAsString());
        for (const std::string& user : related.users()) {
            EXPECT_THAT(record.related().user(), ::testing::Contains(user));
        }
        for (const std::string& hash : related.hashes()) {
            EXPECT_THAT(record.related().hash(), ::testing::Contains(hash));
        }
    }
}

// With the cache's generation standing, a process's block is used without asking the cache
// for its image again, and only the process's own inputs are compared: after each change of
// one of them (or of its parent's), with the generation unmoved by the record, the stored
// process field set must be what the builder makes of the process as it now is.
TEST_F(EcsConvertersTest, AProcessFieldSetKeptWhileTheCacheStandsFollowsEveryChangeOfItsProcess) {
    const auto over = convertersOverRealCache();
    ModuleInfoCache& modules = over->modules;
    const auto& telemetry = over->telemetry;
    const auto image = event_samples::sampleModuleIdentifier();
    modules.updateModuleMetadata(image, [](ModuleMetadata* record) {
        record->processSignType = ModuleSignType::Valid;
        return true;
    });
    auto subject =
        test_support::makeProcess(900, L"/usr/bin/tool", 1700000000000000, image, L"-v one");
    subject->uuid = utils::generateUuid();
    const auto parent = test_support::makeProcess(1, L"/sbin/launchd");
    const auto otherParent = test_support::makeProcess(2, L"/sbin/launchd");
    subject->setParent(parent, 16);
    const std::vector<std::pair<std::string, std::function<void()>>> changes{
        {"nothing", [] {}},
        {"the parent's command line",
         [&] { parent->commandLine = CommandLine(std::wstring(L"--system")); }},
        {"the parent's image", [&] { parent->imagePath = Path(64, L"/sbin/init"); }},
        {"the parent's image's folder", [&] { parent->imagePath = Path(77, L"/sbin/init"); }},
        {"the parent's pid", [&] { parent->pid = 3; }},
        {"the parent's start", [&] { parent->startTime += 1; }},
        {"the parent's UUID", [&] { parent->uuid = utils::generateUuid(); }},
        {"another parent", [&] { subject->setParent(otherParent, 16); }},
        {"the end",
         [&] {
             subject->stop = ProcessStop{1700000000500000, true};
         }},
        {"another end",
         [&] {
             subject->stop = ProcessStop{1700000000600000, true};
         }},
        {"no end", [&] { subject->stop.reset(); }},
        {"the command line", [&] { subject->commandLine = CommandLine(std::wstring(L"-v two")); }},
        {"the image", [&] { subject->imagePath = Path(64, L"/usr/bin/other"); }},
        {"the image's folder", [&] { subject->imagePath = Path(77, L"/usr/bin/other"); }},
        {"an image of the same length", [&] { subject->imagePath = Path(77, L"/usr/bin/othex"); }},
        {"the owner", [&] { subject->owner.userName = L"ad\\bob"; }},
        {"the owner's SID", [&] { subject->owner.sid = L"S-1-5-18"; }},
        {"the start", [&] { subject->startTime += 1; }},
        {"the pid", [&] { subject->pid = 901; }},
        {"the UUID", [&] { subject->uuid = utils::generateUuid(); }},
        {"no UUID", [&] { subject->uuid.reset(); }},
        {"nothing at the end", [] {}},
    };
    for (const auto& [name, change] : changes) {
        SCOPED_TRACE(name);
        change();
        const std::optional<std::uint64_t> before = modules.changeGeneration();
        const ecs::norv::v1::TelemetryEventLog record = storedWriteOf(*telemetry, subject);
        ASSERT_TRUE(before);
        EXPECT_EQ(modules.changeGeneration(), before);
        ecs_management::adapters::RelatedValues related;
        ecs::v8::Process expected;
        ecs_management::adapters::fillEcsProcess(&modules, *subject, related, expected);
        EXPECT_EQ(record.process().SerializeAsString(), expected.SerializeAsString());
    }
}

// A standing block is known for its process by the image's identifier without asking the cache:
// with the generation standing through the record before, a change of the identifier in one byte
// only, the first or the last, must still give the process field set the builder makes of it.
TEST_F(EcsConvertersTest, AProcessFieldSetKeptWhileTheCacheStandsFollowsItsIdentifierToTheByte) {
    const auto over = convertersOverRealCache();
    ModuleInfoCache& modules = over->modules;
    const auto image = event_samples::sampleModuleIdentifier();
    std::array<std::uint8_t, 32> sha256Bytes{};
    sha256Bytes.fill(0x5A);
    // SHA-256 alone: with a SHA-1 they share, the cache would hand out one entry for both.
    const UniqueModuleIdentifier sha256Only{Sha1Hash{},
                                            Sha256Hash(StaticBufferHash<32>(sha256Bytes))};
    sha256Bytes.back() ^= 1;
    const UniqueModuleIdentifier lastByteOther{Sha1Hash{},
                                               Sha256Hash(StaticBufferHash<32>(sha256Bytes))};
    const UniqueModuleIdentifier firstByteOther =
        UniqueModuleIdentifier::fromHexText("d939a3ee5e6b4b0d3255bfef95601890afd80709", 40);
    const std::vector<std::pair<std::string, UniqueModuleIdentifier>> identifiers{
        {"the first byte", firstByteOther},
        {"a SHA-256 alone", sha256Only},
        {"the last byte", lastByteOther},
        {"the first again", image},
    };
    for (const UniqueModuleIdentifier& id : {image, sha256Only, lastByteOther, firstByteOther}) {
        modules.updateModuleMetadata(id, [](ModuleMetadata* record) {
            record->processSignType = ModuleSignType::Valid;
            return true;
        });
    }
    auto subject = test_support::makeProcess(900, L"/usr/bin/tool", 1700000000000000, image);
    for (const auto& [name, id] : identifiers) {
        SCOPED_TRACE(name);
        // Records until one leaves the generation as it found it: the next finds its block
        // standing.
        bool stood = false;
        for (int attempt = 0; attempt < 4 && !stood; ++attempt) {
            const std::optional<std::uint64_t> before = modules.changeGeneration();
            storedWriteOf(*over->telemetry, subject);
            stood = before && modules.changeGeneration() == before;
        }
        ASSERT_TRUE(stood);
        subject->umid = id;
        const ecs::norv::v1::TelemetryEventLog record = storedWriteOf(*over->telemetry, subject);
        ecs_management::adapters::RelatedValues related;
        ecs::v8::Process expected;
        ecs_management::adapters::fillEcsProcess(&modules, *subject, related, expected);
        EXPECT_EQ(record.process().SerializeAsString(), expected.SerializeAsString());
    }
}

// Processes whose blocks are made of the same program, owner, parent and module entry share
// what those make, each with its own UUID, pid, start and end: a record of a sibling that
// differs in any one of them, taken between records of the first, must be what the builder
// makes of it, and the first's records stay its own.
TEST_F(EcsConvertersTest, ProcessBlocksOfOneProgramKeepEachProcessOwnAndFollowEveryDifference) {
    seeMachineData(0x0100000A);
    const auto configuration = makeConfiguration();
    const auto indicators = indicatorsOver(*configuration, indicatorsStore);
    const auto telemetry = telemetryOver(*configuration, telemetryStore, indicators.get());
    telemetry->enable();
    const auto umid = event_samples::sampleModuleIdentifier();
    auto entry = std::make_shared<ModuleMetadata>(umid);
    std::shared_ptr<const ModuleMetadata> otherEntry;
    ON_CALL(cache, getMetadata(_)).WillByDefault([&](const UniqueModuleIdentifier& asked) {
        return asked == umid ? entry : otherEntry;
    });
    const auto parent = test_support::makeProcess(1, L"/sbin/launchd");
    const auto otherParent = test_support::makeProcess(2, L"/sbin/launchd");
    const auto made = [&](std::uint32_t pid) {
        auto subject = test_support::makeProcess(pid, L"/usr/bin/tool", 1700000000000000 + pid,
                                                 umid, L"-v one");
        subject->uuid = utils::generateUuid();
        subject->setParent(parent, 16);
        return subject;
    };
    const auto first = made(900);
    const auto expectBuilders = [&](const std::shared_ptr<ProcessInfo>& subject) {
        const auto event = event_samples::makeSample<ProcessEvent>(subject, event_samples::kTime);
        const auto record = storedRecordOf(*telemetry, *event);
        ecs_management::adapters::EventLogAdapterCtx ctx = builderContext();
        ctx.osData = collector.machineData();
        const auto expected = ecs_management::adapters::norvTelemetryEventLogFrom(event.get(), ctx);
        EXPECT_EQ(record.process().SerializeAsString(), expected.process().SerializeAsString());
        EXPECT_EQ(record.related().SerializeAsString(), expected.related().SerializeAsString());
    };
    const std::vector<std::pair<std::string, std::function<void(ProcessInfo&)>>> differences{
        {"nothing but its own", [](ProcessInfo&) {}},
        {"no UUID", [](ProcessInfo& sibling) { sibling.uuid.reset(); }},
        {"an end",
         [](ProcessInfo& sibling) {
             sibling.stop = ProcessStop{1700000000500000, true};
         }},
        {"the image",
         [](ProcessInfo& sibling) { sibling.imagePath = Path(64, L"/usr/bin/other"); }},
        {"the image's folder",
         [](ProcessInfo& sibling) { sibling.imagePath = Path(77, L"/usr/bin/tool"); }},
        // A path that differs only ahead of its last characters, of the same length.
        {"an image of the same length and end",
         [](ProcessInfo& sibling) { sibling.imagePath = Path(64, L"/usr/xin/tool"); }},
        {"the command line",
         [](ProcessInfo& sibling) { sibling.commandLine = CommandLine(std::wstring(L"-v two")); }},
        {"no command line",
         [](ProcessInfo& sibling) { sibling.commandLine = CommandLine(std::wstring()); }},
        {"the owner", [](ProcessInfo& sibling) { sibling.owner.userName = L"ad\\bob"; }},
        {"the owner's SID", [](ProcessInfo& sibling) { sibling.owner.sid = L"S-1-5-18"; }},
        {"another parent", [&](ProcessInfo& sibling) { sibling.setParent(otherParent, 16); }},
        {"the identifier",
         [](ProcessInfo& sibling) {
             sibling.umid = UniqueModuleIdentifier::fromHexText(
                 "00112233445566778899AABBCCDDEEFF00112233", 40);
         }},
        {"another identifier's entry",
         [&](ProcessInfo& sibling) {
             auto other = std::make_shared<ModuleMetadata>(UniqueModuleIdentifier::fromHexText(
                 "00112233445566778899AABBCCDDEEFF00112233", 40));
             other->processSignType = ModuleSignType::Valid;
             otherEntry = other;
             sibling.umid = other->identifier;
         }},
    };
    std::uint32_t pid = 901;
    for (const auto& [name, difference] : differences) {
        SCOPED_TRACE(name);
        const auto sibling = made(pid++);
        difference(*sibling);
        expectBuilders(first);
        expectBuilders(sibling);
        expectBuilders(first);
    }
    // The module entry of the program changed: the first and a new sibling both follow it.
    auto changed = std::make_shared<ModuleMetadata>(*entry);
    changed->processSignType = ModuleSignType::Valid;
    entry = changed;
    expectBuilders(first);
    expectBuilders(made(pid++));
}

// A record whose related texts are its process's and the host's alone takes them as bytes
// made once per process and host texts: after each change of either, the stored related field
// set must be what the builder makes without any block.
TEST_F(EcsConvertersTest, RelatedTextsMadeOnceFollowTheProcessAndTheHost) {
    const auto configuration = makeConfiguration();
    const auto indicators = indicatorsOver(*configuration, indicatorsStore);
    const auto telemetry = telemetryOver(*configuration, telemetryStore, indicators.get());
    telemetry->enable();
    const auto machineData = [&](std::uint32_t address) { seeMachineData(address); };
    machineData(0x0100000A);
    const auto umid = event_samples::sampleModuleIdentifier();
    auto subject = test_support::makeProcess(900, L"/usr/bin/tool", 1700000000000000, umid);
    auto entry = std::make_shared<ModuleMetadata>(umid);
    ON_CALL(cache, getMetadata(umid)).WillByDefault([&] { return entry; });
    const std::vector<std::pair<std::string, std::function<void()>>> changes{
        {"nothing", [] {}},
        {"again nothing", [] {}},
        {"the host's address", [&] { machineData(0x0200000A); }},
        {"the owner", [&] { subject->owner.userName = L"ad\\bob"; }},
        // The user's texts once each, and none empty.
        {"a SID that is the user's name", [&] { subject->owner.sid = L"bob"; }},
        {"no SID", [&] { subject->owner.sid.clear(); }},
        {"the identifier",
         [&] {
             subject->umid = UniqueModuleIdentifier::fromHexText(
                 "00112233445566778899AABBCCDDEEFF00112233", 40);
         }},
        {"the host's address again", [&] { machineData(0x0300000A); }},
    };
    for (const auto& [name, change] : changes) {
        SCOPED_TRACE(name);
        change();
        const auto event = event_samples::makeSample<ProcessEvent>(subject, event_samples::kTime);
        const auto record = storedRecordOf(*telemetry, *event);
        ecs_management::adapters::EventLogAdapterCtx ctx = builderContext();
        ctx.osData = collector.machineData();
        const auto expected = ecs_management::adapters::norvTelemetryEventLogFrom(event.get(), ctx);
        ASSERT_TRUE(expected.has_related());
        EXPECT_EQ(record.related().SerializeAsString(), expected.related().SerializeAsString());
    }
}

// A library load's related texts are its process's, the host's and its module's, whose field
// set is kept with the process's program for the last two modules: for processes of one program
// and of another loading modules in turn, more modules than are kept, and after the host's
// change, the stored related field set must be the builder's.
TEST_F(EcsConvertersTest, LibraryLoadsRelatedTextsFollowTheModuleTheProgramAndTheHost) {
    seeMachineData(0x0100000A);
    const auto configuration = makeConfiguration();
    const auto indicators = indicatorsOver(*configuration, indicatorsStore);
    const auto telemetry = telemetryOver(*configuration, telemetryStore, indicators.get());
    telemetry->enable();
    const std::vector<UniqueModuleIdentifier> modules{
        event_samples::sampleModuleIdentifier(),
        UniqueModuleIdentifier::fromHexText("00112233445566778899AABBCCDDEEFF00112233", 40),
        UniqueModuleIdentifier::fromHexText("FFEEDDCCBBAA99887766554433221100FFEEDDCC", 40)};
    const std::vector<std::shared_ptr<ProcessInfo>> subjects{
        test_support::makeProcess(900, L"/usr/bin/tool", 1700000000000000),
        test_support::makeProcess(901, L"/usr/bin/tool", 1700000000000001),
        test_support::makeProcess(902, L"/usr/bin/other", 1700000000000002)};
    struct Step {
        std::size_t subject;
        std::size_t module;
        std::uint32_t hostAddress;  // 0: as before
    };
    const std::vector<Step> steps{{0, 0, 0},          {0, 1, 0}, {1, 0, 0}, {1, 1, 0},
                                  {0, 2, 0},          {0, 0, 0}, {2, 0, 0}, {0, 1, 0},
                                  {1, 0, 0x0200000A}, {0, 0, 0}, {2, 2, 0}, {1, 1, 0}};
    for (std::size_t i = 0; i < steps.size(); ++i) {
        const Step& step = steps[i];
        SCOPED_TRACE(i);
        if (step.hostAddress != 0) {
            seeMachineData(step.hostAddress);
        }
        DllLoadEvent load(subjects[step.subject], event_samples::kTime, 0,
                          Path(64, L"/usr/lib/libtool.dylib"), modules[step.module], false);
        const auto record = storedRecordOf(*telemetry, load);
        ecs_management::adapters::EventLogAdapterCtx ctx = builderContext();
        ctx.osData = collector.machineData();
        const auto expected = ecs_management::adapters::norvTelemetryEventLogFrom(&load, ctx);
        ASSERT_GT(expected.related().hash_size(), 0);
        EXPECT_EQ(record.related().SerializeAsString(), expected.related().SerializeAsString());
    }
}

// The library blocks of a vendor process block are made once per module and written as their
// bytes while the cache hands out the same module entry and reputation: after each change the
// stored vendor process block must be what the builder makes now.
TEST_F(EcsConvertersTest, LibraryBlocksMadeOnceFollowTheirModuleEntryAndReputation) {
    const auto configuration = makeConfiguration();
    const auto indicators = indicatorsOver(*configuration, indicatorsStore);
    const auto telemetry = telemetryOver(*configuration, telemetryStore, indicators.get());
    telemetry->enable();
    const auto library = event_samples::sampleModuleIdentifier();
    const auto load = event_samples::makeSample<DllLoadEvent>(process, event_samples::kTime);
    statistics.consume(load.get());
    std::shared_ptr<const ModuleMetadata> entry;
    std::shared_ptr<const cloudutils::CloudData> reputation;
    ON_CALL(cache, getMetadata(library)).WillByDefault([&] { return entry; });
    ON_CALL(cache, getModuleNimbra(library, _)).WillByDefault([&] { return reputation; });
    const std::vector<std::pair<std::string, std::function<void()>>> changes{
        {"no entry", [] {}},
        {"an entry", [&] { entry = std::make_shared<ModuleMetadata>(library); }},
        {"the entry changed",
         [&] {
             auto changed = std::make_shared<ModuleMetadata>(*entry);
             changed->fileSize = 4096;
             entry = changed;
         }},
        {"reputation",
         [&] { reputation = std::make_shared<cloudutils::CloudData>(12, 9, std::nullopt, 3); }},
        {"other reputation",
         [&] { reputation = std::make_shared<cloudutils::CloudData>(12, 2, std::nullopt, 3); }},
        {"nothing", [] {}},
    };
    for (const auto& [name, change] : changes) {
        SCOPED_TRACE(name);
        change();
        const auto event =
            event_samples::makeSample<FileIoReadWriteEvent>(process, event_samples::kTime);
        ASSERT_TRUE(telemetry->consume(event.get()));
        ecs::norv::v1::TelemetryEventLog record;
        ASSERT_TRUE(record.ParseFromString(telemetryStore.snapshot().rbegin()->second));
        const auto expected = ecs_management::adapters::norvProcessFrom(
            process, &cache, ecs_management::adapters::imageIdentifierOf(*process), &statistics);
        ASSERT_EQ(record.norv().process().loaded_libraries_size(), 1);
        EXPECT_EQ(record.norv().process().SerializeAsString(), expected->SerializeAsString());
    }
}

// A library load's `dll` field set is made once per module and written as its bytes while the
// cache hands out the same module entry and the path is the same: after each change the stored
// field set must be what the builder makes now, its hashes among the related ones, and the
// stored record protobuf's own serialisation of it. Loads without a measured identity are built.
TEST_F(EcsConvertersTest, DllFieldSetsMadeOnceFollowTheirModuleEntryAndPath) {
    const auto configuration = makeConfiguration();
    const auto indicators = indicatorsOver(*configuration, indicatorsStore);
    const auto telemetry = telemetryOver(*configuration, telemetryStore, indicators.get());
    telemetry->enable();
    auto load = event_samples::makeSample<DllLoadEvent>(process, event_samples::kTime);
    load->umid = event_samples::sampleModuleIdentifier();
    load->fakeHash = false;
    std::shared_ptr<const ModuleMetadata> entry;
    ON_CALL(cache, getMetadata(load->umid)).WillByDefault([&] { return entry; });
    const std::vector<std::pair<std::string, std::function<void()>>> changes{
        {"no entry", [] {}},
        {"an entry", [&] { entry = std::make_shared<ModuleMetadata>(load->umid); }},
        {"nothing", [] {}},
        {"the entry changed",
         [&] {
             auto changed = std::make_shared<ModuleMetadata>(*entry);
             changed->fileSize = 4096;
             entry = changed;
         }},
        {"the path", [&] { load->modulePath = Path(64, L"/usr/lib/libother.dylib"); }},
        {"the path's folder", [&] { load->modulePath = Path(77, L"/usr/lib/libother.dylib"); }},
        {"fake hashes", [&] { load->fakeHash = true; }},
        {"measured again", [&] { load->fakeHash = false; }},
        {"no identity", [&] { load->umid = UniqueModuleIdentifier(); }},
    };
    for (const auto& [name, change] : changes) {
        SCOPED_TRACE(name);
        change();
        ASSERT_TRUE(telemetry->consume(load.get()));
        const std::string stored = telemetryStore.snapshot().rbegin()->second;
        ecs::norv::v1::TelemetryEventLog record;
        ASSERT_TRUE(record.ParseFromString(stored));
        EXPECT_EQ(stored, record.SerializeAsString());
        ecs_management::adapters::RelatedValues related;
        ecs::v8::Dll expected;
        ecs_management::adapters::fillEcsDll(*load, &cache, related, expected);
        EXPECT_EQ(record.dll().SerializeAsString(), expected.SerializeAsString());
        for (const std::string& hash : related.hashes()) {
            EXPECT_THAT(record.related().hash(), ::testing::Contains(hash));
        }
    }
}

// A vendor process block's first fields are made once per process and written as their bytes
// while nothing they are made of changes: after each change the stored vendor process block
// must be what the builder makes now, and the stored record protobuf's own serialisation of it.
TEST_F(EcsConvertersTest, AVendorProcessHeadMadeOnceFollowsEveryChangeOfItsProcess) {
    const auto configuration = makeConfiguration();
    const auto indicators = indicatorsOver(*configuration, indicatorsStore);
    const auto telemetry = telemetryOver(*configuration, telemetryStore, indicators.get());
    telemetry->enable();
    auto subject = test_support::makeProcess(900, L"/usr/bin/tool");
    const std::vector<std::pair<std::string, std::function<void()>>> changes{
        {"no UUID", [] {}},
        {"a UUID", [&] { subject->uuid = utils::generateUuid(); }},
        {"nothing", [] {}},
        {"another UUID", [&] { subject->uuid = utils::generateUuid(); }},
        {"the owner", [&] { subject->owner.userName = L"ad\\bob"; }},
        {"no owner", [&] { subject->owner.userName.clear(); }},
        // Past 127 bytes a text's length takes two bytes.
        {"a long owner", [&] { subject->owner.userName = std::wstring(150, L'\u00e9'); }},
        {"an integrity level",
         [&] { subject->integrityLevel = ProcessInfo::IntegrityLevel::INTEGRITY_LEVEL_HIGH; }},
        {"another integrity level",
         [&] { subject->integrityLevel = ProcessInfo::IntegrityLevel::INTEGRITY_LEVEL_SYSTEM; }},
        {"a shortcut", [&] { subject->lnkPath = Path(64, L"/Users/bob/tool.lnk"); }},
        {"the shortcut's remainder", [&] { subject->lnkPath = Path(64, L"/Users/eve/tool.lnk"); }},
        {"no UUID again", [&] { subject->uuid.reset(); }},
    };
    // Processes of one owner, level and shortcut share what those make: one that keeps the
    // first inputs, and one made with the subject's inputs as they now are, must each be the
    // builder's too.
    const auto sibling = test_support::makeProcess(901, L"/usr/bin/tool");
    sibling->uuid = utils::generateUuid();
    std::uint32_t pid = 902;
    for (const auto& [name, change] : changes) {
        SCOPED_TRACE(name);
        change();
        expectStoredVendorProcessIsTheBuilders(*telemetry, subject);
        expectStoredVendorProcessIsTheBuilders(*telemetry, sibling);
        const auto twin = test_support::makeProcess(pid++, L"/usr/bin/tool");
        twin->uuid = utils::generateUuid();
        twin->owner.userName = subject->owner.userName;
        twin->integrityLevel = subject->integrityLevel;
        twin->lnkPath = subject->lnkPath;
        expectStoredVendorProcessIsTheBuilders(*telemetry, twin);
    }
}

// The process field sets, the vendor heads and the libraries' runs are kept by their processes'
// and sets' addresses, a bounded number at once: records of more processes than are kept, taken
// in turn twice (so that processes share where theirs are kept, and each comes back after
// others), must each hold their own process's field set, head and libraries.
TEST_F(EcsConvertersTest, VendorProcessBlocksOfManyProcessesInTurnAreEachTheirOwn) {
    const auto over = convertersOverRealCache();
    const auto& telemetry = over->telemetry;
    const std::array<UniqueModuleIdentifier, 2> libraries{
        event_samples::sampleModuleIdentifier(),
        UniqueModuleIdentifier::fromHexText("FFEEDDCCBBAA99887766554433221100FFEEDDCC", 40)};
    std::vector<std::shared_ptr<ProcessInfo>> processes;
    for (std::uint32_t pid = 1000; pid < 1300; ++pid) {
        auto process = test_support::makeProcess(pid, pid % 2 == 0 ? L"/usr/bin/tool" : L"/bin/sh");
        process->uuid = utils::generateUuid();
        // Programs, owners and libraries in turn, so that another's head or run would show.
        process->owner.userName = pid % 3 == 0 ? L"ad\\bob" : pid % 3 == 1 ? L"eve" : L"";
        if (pid % 4 != 0) {
            countLoad(process, libraries[pid % 2]);
        }
        if (pid % 4 == 3) {
            countLoad(process, libraries[(pid + 1) % 2]);
        }
        processes.push_back(std::move(process));
    }
    for (int round = 0; round < 2; ++round) {
        for (const auto& process : processes) {
            SCOPED_TRACE(process->pid);
            const ecs::norv::v1::TelemetryEventLog record = storedWriteOf(*telemetry, process);
            const auto expected = ecs_management::adapters::norvProcessFrom(
                process, &over->modules, ecs_management::adapters::imageIdentifierOf(*process),
                &statistics);
            EXPECT_EQ(record.norv().process().SerializeAsString(), expected->SerializeAsString());
            ecs_management::adapters::RelatedValues related;
            ecs::v8::Process expectedProcess;
            ecs_management::adapters::fillEcsProcess(&over->modules, *process, related,
                                                     expectedProcess);
            EXPECT_EQ(record.process().SerializeAsString(), expectedProcess.SerializeAsString());
        }
    }
}

// A vendor process block's counts, ancestors and children are written as bytes in front of its
// libraries: after each change the stored block must be what the builder makes now, and the
// stored record protobuf's own serialisation of it.
TEST_F(EcsConvertersTest, AVendorProcessTreeAndCountsWrittenAsBytesAreTheBuildersOwn) {
    const auto configuration = makeConfiguration();
    const auto indicators = indicatorsOver(*configuration, indicatorsStore);
    const auto telemetry = telemetryOver(*configuration, telemetryStore, indicators.get());
    telemetry->enable();
    auto subject = test_support::makeProcess(900, L"/usr/bin/tool");
    const auto parent = test_support::makeProcess(20, L"/bin/zsh");
    const auto root = test_support::makeProcess(1, L"/sbin/launchd");
    std::vector<std::shared_ptr<ProcessInfo>> children;
    const auto addChild = [&](std::uint32_t pid, const std::wstring& image) {
        auto child = test_support::makeProcess(pid, image);
        child->setParent(subject, ~std::uint32_t{0});
        subject->addChild(child);
        children.push_back(child);
        return child;
    };
    const auto library = event_samples::sampleModuleIdentifier();
    ON_CALL(cache, getMetadata(library))
        .WillByDefault(Return(std::make_shared<ModuleMetadata>(library)));
    const std::vector<std::pair<std::string, std::function<void()>>> changes{
        {"no statistics, no tree", [] {}},
        {"excluded from performance", [&] { subject->performanceExcluded = true; }},
        {"a parent", [&] { subject->setParent(parent, ~std::uint32_t{0}); }},
        {"a grandparent with a UUID and a level",
         [&] {
             parent->setParent(root, ~std::uint32_t{0});
             root->uuid = utils::generateUuid();
             root->integrityLevel = ProcessInfo::IntegrityLevel::INTEGRITY_LEVEL_SYSTEM;
         }},
        {"a child", [&] { addChild(901, L"/bin/ls"); }},
        // Past 127 bytes a node's length takes two bytes.
        {"a child with a long name, ended",
         [&] {
             const auto child = addChild(902, L"/bin/" + std::wstring(150, L'\u00e9'));
             child->uuid = utils::generateUuid();
             child->exited = true;
         }},
        {"a library",
         [&] {
             statistics.consume(
                 event_samples::makeSample<DllLoadEvent>(subject, event_samples::kTime).get());
         }},
        // Past 127 a count takes two bytes.
        {"many queries",
         [&] {
             const auto query =
                 event_samples::makeSample<DnsResolveEvent>(subject, event_samples::kTime);
             for (int i = 0; i < 130; ++i) {
                 statistics.consume(query.get());
             }
         }},
        {"a child gone", [&] { children.erase(children.begin()); }},
    };
    for (const auto& [name, change] : changes) {
        SCOPED_TRACE(name);
        change();
        expectStoredVendorProcessIsTheBuilders(*telemetry, subject);
    }
    // The cases above reached what they mean to.
    const ecs::norv::v1::TelemetryEventLog last = storedWriteOf(*telemetry, subject);
    EXPECT_EQ(last.norv().process().ancestors_size(), 2);
    EXPECT_EQ(last.norv().process().children_size(), 1);
    EXPECT_EQ(last.norv().process().loaded_libraries_size(), 1);
    EXPECT_EQ(last.norv().process().dns_query_count(), 130u);
}

// A cloud service that knows no module, counting the modules it is asked about.
class UnansweringCloud final : public cloudutils::ICloudUtils {
public:
    std::int32_t queryBatch(
        std::span<const UniqueModuleIdentifier> ids,
        std::unordered_map<UniqueModuleIdentifier, cloudutils::CloudData>*) override {
        for (const UniqueModuleIdentifier& id : ids) {
            ++asked[id];
        }
        return 5000;
    }
    std::unordered_map<UniqueModuleIdentifier, int> asked;
};

// Over the agent's own cache, which signals its changes, a process's field set and its
// libraries' entries are used again while nothing changed: after each change of a module
// entry, a library's reputation or the libraries loaded, the stored blocks must be what the
// builder makes now. Where nothing changed, the cache's generation stood through the record
// and the builder, so that nothing else made the record new.
TEST_F(EcsConvertersTest, BlocksKeptWhileTheCacheStandsFollowEveryChangeOfItsModules) {
    const auto over = convertersOverRealCache();
    ModuleInfoCache& modules = over->modules;
    const auto& telemetry = over->telemetry;
    const auto image =
        UniqueModuleIdentifier::fromHexText("00112233445566778899AABBCCDDEEFF00112233", 40);
    const auto subject =
        test_support::makeProcess(900, L"/usr/bin/tool", 1700000000000000, image, L"-v");
    const auto library = event_samples::sampleModuleIdentifier();
    const auto other =
        UniqueModuleIdentifier::fromHexText("FFEEDDCCBBAA99887766554433221100FFEEDDCC", 40);
    const auto loadOf = [&](const UniqueModuleIdentifier& id) { countLoad(subject, id); };
    const auto setSize = [&](const UniqueModuleIdentifier& id, std::uint64_t size) {
        modules.updateModuleMetadata(id, [size](ModuleMetadata* record) {
            record->fileSize = size;
            return true;
        });
    };
    loadOf(library);
    struct Step {
        const char* name;
        std::function<void()> change;
        bool nothingChanged;
    };
    const std::vector<Step> steps{
        {"the first record", [] {}, false},
        {"nothing", [] {}, true},
        {"the library's entry", [&] { setSize(library, 4096); }, false},
        {"nothing again", [] {}, true},
        {"the library's entry changed", [&] { setSize(library, 8192); }, false},
        {"the library's reputation",
         [&] {
             modules.updateModuleNimbra(library, cloudutils::CloudData(12, 9, std::nullopt, 3),
                                        utils::systemNow(), 1, true);
         },
         false},
        {"nothing with reputation", [] {}, true},
        {"the image's entry",
         [&] {
             modules.updateModuleMetadata(image, [](ModuleMetadata* record) {
                 record->processSignType = ModuleSignType::Valid;
                 return true;
             });
         },
         false},
        {"a second library", [&] { loadOf(other); }, false},
        {"nothing after both", [] {}, true},
        {"the second library's entry", [&] { setSize(other, 1); }, false},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        step.change();
        const std::optional<std::uint64_t> before = modules.changeGeneration();
        const ecs::norv::v1::TelemetryEventLog record = storedWriteOf(*telemetry, subject);
        const auto expected = ecs_management::adapters::norvProcessFrom(
            subject, &modules, ecs_management::adapters::imageIdentifierOf(*subject), &statistics);
        EXPECT_EQ(record.norv().process().SerializeAsString(), expected->SerializeAsString());
        ecs_management::adapters::RelatedValues related;
        ecs::v8::Process expectedProcess;
        ecs_management::adapters::fillEcsProcess(&modules, *subject, related, expectedProcess);
        EXPECT_EQ(record.process().SerializeAsString(), expectedProcess.SerializeAsString());
        // A load of the library: its field set as made now.
        auto load = event_samples::makeSample<DllLoadEvent>(subject, event_samples::kTime);
        load->umid = library;
        const ecs::norv::v1::TelemetryEventLog loadRecord = storedRecordOf(*telemetry, *load);
        ecs::v8::Dll expectedDll;
        ecs_management::adapters::fillEcsDll(*load, &modules, related, expectedDll);
        EXPECT_EQ(loadRecord.dll().SerializeAsString(), expectedDll.SerializeAsString());
        if (step.nothingChanged) {
            EXPECT_EQ(modules.changeGeneration(), before);
        }
    }
    const ecs::norv::v1::TelemetryEventLog last = storedWriteOf(*telemetry, subject);
    EXPECT_EQ(last.norv().process().loaded_libraries_size(), 2);
}

// A library with an entry but no reputation may have the cloud service asked at any record, as
// the cache spaces its queries: each record past the spacing asks again, also after records
// that asked nothing.
TEST_F(EcsConvertersTest, ALibraryWithoutReputationHasTheCacheAskedAtEveryRecord) {
    UnansweringCloud cloud;
    std::int64_t micros = 1'700'000'000'000'000;
    ModuleInfoCache modules(
        100, std::make_shared<NiceMock<MockModuleInfoStorage>>(), &cloud, nullptr,
        [&micros] { return utils::TimePoint(std::chrono::microseconds(micros)); });
    const auto configuration = makeConfiguration();
    const auto indicators = indicatorsOver(*configuration, indicatorsStore, &modules);
    const auto telemetry =
        telemetryOver(*configuration, telemetryStore, indicators.get(), &modules);
    telemetry->enable();
    const auto library = event_samples::sampleModuleIdentifier();
    statistics.consume(
        event_samples::makeSample<DllLoadEvent>(process, event_samples::kTime).get());
    modules.updateModuleMetadata(library, [](ModuleMetadata*) { return true; });
    // Each round's second record comes within the spacing and asks nothing of the service.
    for (int round = 0; round < 3; ++round) {
        micros += 901'000'000;
        storedWriteOf(*telemetry, process);
        micros += 1'000'000;
        storedWriteOf(*telemetry, process);
    }
    EXPECT_EQ(cloud.asked[library], 3);
}

// Processes that load the same libraries share what their entries are made of while the cache
// stands: each record's vendor process block must still be what the builder makes of its own
// process and set, after each change of the cache or of one process's set.
TEST_F(EcsConvertersTest, LibraryEntriesSharedByProcessesFollowTheCacheAndEachProcessSet) {
    const auto over = convertersOverRealCache();
    ModuleInfoCache& modules = over->modules;
    const auto& telemetry = over->telemetry;
    const auto library = event_samples::sampleModuleIdentifier();
    const auto other =
        UniqueModuleIdentifier::fromHexText("FFEEDDCCBBAA99887766554433221100FFEEDDCC", 40);
    std::vector<std::shared_ptr<ProcessInfo>> subjects;
    for (const std::vector<UniqueModuleIdentifier>& loads :
         std::vector<std::vector<UniqueModuleIdentifier>>{
             {library}, {library}, {other}, {library, other}, {other, library}, {}}) {
        subjects.push_back(
            test_support::makeProcess(900 + static_cast<std::uint32_t>(subjects.size())));
        for (const UniqueModuleIdentifier& id : loads) {
            countLoad(subjects.back(), id);
        }
    }
    const std::vector<std::pair<std::string, std::function<void()>>> changes{
        {"the first records", [] {}},
        {"nothing", [] {}},
        {"the library's entry",
         [&] {
             modules.updateModuleMetadata(library, [](ModuleMetadata* record) {
                 record->fileSize = 4096;
                 return true;
             });
         }},
        {"the library's reputation",
         [&] {
             modules.updateModuleNimbra(library, cloudutils::CloudData(12, 9, std::nullopt, 3),
                                        utils::systemNow(), 1, true);
         }},
        {"another library for the first process", [&] { countLoad(subjects[0], other); }},
        {"a library for the last process", [&] { countLoad(subjects.back(), library); }},
    };
    for (const auto& [name, change] : changes) {
        SCOPED_TRACE(name);
        change();
        for (const std::shared_ptr<ProcessInfo>& subject : subjects) {
            SCOPED_TRACE(subject->pid);
            const ecs::norv::v1::TelemetryEventLog record = storedWriteOf(*telemetry, subject);
            const auto expected = ecs_management::adapters::norvProcessFrom(
                subject, &modules, ecs_management::adapters::imageIdentifierOf(*subject),
                &statistics);
            EXPECT_EQ(record.norv().process().SerializeAsString(), expected->SerializeAsString());
        }
    }
}

}  // namespace
