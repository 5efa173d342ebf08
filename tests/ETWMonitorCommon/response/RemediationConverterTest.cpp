// The remediation converter: switched on at run time and kept on across restarts, and the
// records it stores for the block actions, read back by protoc and by the generated code.

#include <memory>
#include <regex>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/uuid/uuid_io.hpp>

#include "ETWMonitorCommon/Utility/ConfigurationManager.h"
#include "ETWMonitorCommon/Utility/Uuid.h"
#include "ETWMonitorCommon/acquisition/process/ProcessInfo.h"
#include "ETWMonitorCommon/events/RuleActionEvents.h"
#include "ETWMonitorCommon/response/RemediationConverter.h"
#include "ipc/Halvik.pb.h"
#include "support/FakeEnvironment.h"
#include "support/InMemoryRewindableStorage.h"
#include "support/MockModuleInfo.h"
#include "support/MockReporting.h"
#include "support/ProcessTestSupport.h"
#include "support/Protoc.h"
#include "support/PythonOracle.h"

namespace {

using ::testing::_;
using ::testing::NiceMock;
using ::testing::Return;
using StoredAction = GetRemediationActionsResponse::RemediationAction;

// SHA-1 and SHA-256 of "abc" (FIPS 180-2 examples) and SHA-1 of "" as module identities.
constexpr const char* kAbcSha1 = "A9993E364706816ABA3E25717850C26C9CD0D89D";
constexpr const char* kAbcSha256 =
    "BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD";
// The executable of the test process has this hash, different from the module hashes above, so a
// record that mixed up module and process would show it.
constexpr const char* kEmptySha1 = "DA39A3EE5E6B4B0D3255BFEF95601890AFD80709";

// The length of the text decides which hash is filled: 40 digits give a SHA-1, 64 a SHA-256, and
// the other one stays empty.
UniqueModuleIdentifier converterId(const std::string& hex) {
    return UniqueModuleIdentifier::fromHexText(hex.data(), hex.size());
}

// One hex text yields one hash, so the full identity is put together from two half-filled ones.
UniqueModuleIdentifier converterBothHashes() {
    return UniqueModuleIdentifier(converterId(kAbcSha1).sha1(), converterId(kAbcSha256).sha256());
}

// The name should come back as blocked_by and guid as the triggering rule's uuid. The alarm must
// not become the uuid of the record, which RecordUuidIsTheActionsOwn checks.
TriggeredRule converterRule(const std::wstring& name, const boost::uuids::uuid& guid,
                            const boost::uuids::uuid& alarm) {
    TriggeredRule rule;
    rule.ruleId = 12;
    rule.description = makeRuleDescription(name, 3, L"", L"", guid);
    rule.alarmUuid = alarm;
    return rule;
}

class RemediationConverterTest : public ::testing::Test {
protected:
    // Each call opens the same two files, so a second configuration stands for a restarted agent.
    // It uses log, dir and environment, which must already exist when it is called.
    std::unique_ptr<ConfigurationManager> makeConfiguration() {
        return std::make_unique<ConfigurationManager>(
            &log, ApplicationKind::Agent, (dir.path() / "main.ini").string(),
            (dir.path() / "policy.ini").string(), &environment);
    }

    // Parses the records in the order of the snapshot's keys, oldest first, which lets callers
    // take back() as the newest and compare positions with the order of consumption. EXPECT is
    // used because a fatal ASSERT cannot stand in a function that returns a value.
    std::vector<StoredAction> stored() const {
        std::vector<StoredAction> actions;
        for (const auto& [key, value] : store.snapshot()) {
            StoredAction action;
            EXPECT_TRUE(action.ParseFromString(value)) << key;
            actions.push_back(action);
        }
        return actions;
    }

    const std::shared_ptr<ProcessInfo> process = test_support::makeProcess(
        77, L"/Applications/Tool.app/Contents/MacOS/tool", 0, converterId(kEmptySha1));
    const boost::uuids::uuid alarm = utils::generateUuid();
    const boost::uuids::uuid ruleGuid = utils::generateUuid();
    test_support::TempDir dir;
    FakeEnvironment environment;
    RecordingReporting log;
    // Initialised by a member function that reads dir, environment and log. Members are
    // constructed in the order of their declaration, so this one has to stay below those three.
    std::unique_ptr<ConfigurationManager> configuration = makeConfiguration();
    test_support::InMemoryRewindableStorage store{&log, 1 << 20};
    NiceMock<MockModuleInfoCache> cache;
};

TEST_F(RemediationConverterTest, StoresNothingUntilEnabledAndStaysEnabledAfterARestart) {
    auto converter = createRemediationConverter(&store, configuration.get(), &cache);
    BlockModuleEvent block(converterBothHashes(), process, utils::toTimePoint(0),
                           converterRule(L"r", ruleGuid, alarm), false);
    // While disabled the converter returns false and stores nothing, so a block action from that
    // time does not turn up later.
    EXPECT_FALSE(converter->isEnabled());
    EXPECT_FALSE(converter->consume(&block));
    EXPECT_TRUE(store.snapshot().empty());

    converter->enable();
    EXPECT_TRUE(converter->isEnabled());
    // The very same event is accepted now, so the change comes from enable() and from nothing in
    // the event.
    EXPECT_TRUE(converter->consume(&block));
    EXPECT_EQ(store.snapshot().size(), 1u);

    // The periodic synchronisation saves the policy file; a restarted agent reads it.
    configuration->sync();
    // Has to be built after sync(): the setting made by enable() reaches a second configuration
    // through the file, not through memory.
    const auto restarted = makeConfiguration();
    EXPECT_TRUE(restarted->getBool(L"RemediationStorage.Enabled", false));
    // enable() is not called on this new converter; the saved setting alone switches it on.
    EXPECT_TRUE(createRemediationConverter(&store, restarted.get(), &cache)->isEnabled());
}

TEST_F(RemediationConverterTest, OnlyBlockActionsMakeRecords) {
    auto converter = createRemediationConverter(&store, configuration.get(), &cache);
    converter->enable();
    // The converter is enabled, so the false result comes from the kind of event and not from the
    // switch.
    KillProcessEvent kill(process, utils::toTimePoint(0), TriggeredRule{}, false, false);
    EXPECT_FALSE(converter->consume(&kill));
    EXPECT_TRUE(store.snapshot().empty());
}

// A blocked module with everything the cache knows, as protoc decodes the stored record: the
// module's hashes rather than those of the process's executable, and the process's image name.
TEST_F(RemediationConverterTest, RecordOfABlockedModuleAsAnOutsideReaderSeesIt) {
    const UniqueModuleIdentifier module = converterBothHashes();
    ON_CALL(cache, getModuleNimbra(module, _))
        .WillByDefault(Return(std::make_shared<const cloudutils::CloudData>(
            30, 7, cloudutils::CloudDetectionStatus{0}, 10)));  // reputation 3, popularity 2
    auto metadata = std::make_shared<ModuleMetadata>(module);
    PEMetadata pe;
    // The accented letter checks the conversion from wide text to UTF-8: U+00E9 becomes the bytes
    // C3 A9, which protoc prints in octal as \303\251 in the expected text below.
    pe.fileVersionInfo.fileDescription = L"Tool d\u00e9mo";
    metadata->moduleTypeMetaData = pe;
    metadata->processSignType = ModuleSignType::Valid;
    metadata->processSignerName = L"Signer Ltd";
    ON_CALL(cache, getMetadata(module))
        .WillByDefault(Return(std::shared_ptr<const ModuleMetadata>(metadata)));

    auto converter = createRemediationConverter(&store, configuration.get(), &cache);
    converter->enable();
    // The final true comes out as should_clean. The module's identity differs from that of the
    // process, so the record shows which of the two was used.
    BlockModuleEvent block(module, process, utils::toTimePoint(0),
                           converterRule(L"Block rule", ruleGuid, alarm), true);
    ASSERT_TRUE(converter->consume(&block));

    const auto records = store.snapshot();
    ASSERT_EQ(records.size(), 1u);
    // Doubled braces are literal ones for fmt. The whole text is compared, so a field too many
    // fails the test just as a missing one does. ModuleSignType::Valid is stored as the number 80,
    // and the name is the last part of the process path.
    const std::string expected = fmt::format(
        "uuid: \"{}\"\n"
        "triggering_rule {{\n  uuid: \"{}\"\n}}\n"
        "block_hashes {{\n"
        "  hashes {{\n"
        "    sha1: \"{}\"\n"
        "    sha256: \"{}\"\n"
        "    metadata {{\n"
        "      blocked_by: \"Block rule\"\n"
        "      file_description: \"Tool d\\303\\251mo\"\n"
        "      name: \"tool\"\n"
        "      popularity: 2\n"
        "      reputation: 3\n"
        "      signature_type: 80\n"
        "      signer_name: \"Signer Ltd\"\n"
        "    }}\n"
        "  }}\n"
        "  should_clean: true\n"
        "}}\n",
        boost::uuids::to_string(block.actionUuid), boost::uuids::to_string(ruleGuid), kAbcSha1,
        kAbcSha256);
    // protoc reads the bytes by the schema file, independently of the generated code that wrote
    // them, so a mistake common to writing and reading through that code cannot hide.
    EXPECT_EQ(test_support::runProtocOn("Halvik.proto",
                                        "--decode=GetRemediationActionsResponse.RemediationAction",
                                        records.begin()->second, {"ipc"}),
              expected);
}

TEST_F(RemediationConverterTest, HashesOfEachAction) {
    auto converter = createRemediationConverter(&store, configuration.get(), &cache);
    converter->enable();
    const auto time = utils::toTimePoint(0);
    // Builds a new rule on each call, so that every event owns its copy, with the same name, guid
    // and alarm.
    const auto rule = [&] { return converterRule(L"r", ruleGuid, alarm); };

    BlockModuleEvent sha256Only(converterId(kAbcSha256), process, time, rule(), false);
    // The empty identity in the middle must be left out without ending the list: three modules go
    // in, two hashes come out, in the same order.
    std::vector<UniqueModuleIdentifier> modules = {converterId(kAbcSha1), UniqueModuleIdentifier(),
                                                   converterId(kAbcSha256)};
    BlockProcessSuspiciousModulesEvent suspicious(process, time, rule(), std::move(modules), true);
    BlockProcessExecutableEvent executable(process, time, rule(), false, false);
    // No process means no executable to name, yet the action is still recorded, with an empty list
    // of hashes.
    BlockProcessExecutableEvent executableWithoutProcess(nullptr, time, rule(), false, false);
    // Here the hash comes from the event itself and survives the missing process; what is lost is
    // the metadata.
    BlockModuleEvent moduleWithoutProcess(converterId(kAbcSha1), nullptr, time, rule(), false);

    struct Case {
        const char* name;
        const BaseEvent* event;
        std::vector<std::pair<std::string, std::string>> hashes;  // sha1, sha256
        bool metadata;
    };
    const Case cases[] = {
        {"SHA-256 only", &sha256Only, {{"", kAbcSha256}}, true},
        {"suspicious modules, one empty", &suspicious, {{kAbcSha1, ""}, {"", kAbcSha256}}, true},
        {"the process's executable", &executable, {{kEmptySha1, ""}}, true},
        {"executable without a process", &executableWithoutProcess, {}, false},
        {"module without a process", &moduleWithoutProcess, {{kAbcSha1, ""}}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The store is not emptied between cases, so each one is checked by growth: it must add
        // exactly one record, the last in the list.
        const std::uint64_t before = store.snapshot().size();
        // consume takes an event it may change, while the table holds const pointers, so a clone
        // is passed. The temporary clone lives until the end of this statement.
        EXPECT_TRUE(converter->consume(c.event->clone().get()));
        const auto actions = stored();
        ASSERT_EQ(actions.size(), before + 1);
        const auto& hashes = actions.back().block_hashes().hashes();
        // Fatal on failure, because the loop below indexes both lists with the same i.
        ASSERT_EQ(static_cast<std::size_t>(hashes.size()), c.hashes.size());
        for (int i = 0; i < hashes.size(); ++i) {
            EXPECT_EQ(hashes[i].sha1(), c.hashes[i].first);
            EXPECT_EQ(hashes[i].sha256(), c.hashes[i].second);
            EXPECT_EQ(hashes[i].has_metadata(), c.metadata);
            if (c.metadata) {
                // The cache knows nothing here: only what the event itself gives.
                EXPECT_EQ(hashes[i].metadata().name(), "tool");
                EXPECT_EQ(hashes[i].metadata().blocked_by(), "r");
                EXPECT_EQ(hashes[i].metadata().signer_name(), "");
            }
        }
    }
}

TEST_F(RemediationConverterTest, RecordUuidIsTheActionsOwn) {
    auto converter = createRemediationConverter(&store, configuration.get(), &cache);
    converter->enable();
    BlockModuleEvent first(converterBothHashes(), process, utils::toTimePoint(0),
                           converterRule(L"r", ruleGuid, alarm), false);
    // Built from the same module, process, rule and alarm as the first event, so a record uuid
    // derived from any of those would come out equal for both.
    BlockModuleEvent second(converterBothHashes(), process, utils::toTimePoint(0),
                            converterRule(L"r", ruleGuid, alarm), false);
    // A rule with an alarm but no description, and so with neither a name nor a guid to store.
    TriggeredRule unnamed;
    unnamed.alarmUuid = alarm;
    BlockModuleEvent withoutDescription(converterBothHashes(), process, utils::toTimePoint(0),
                                        std::move(unnamed), false);
    converter->consume(&first);
    converter->consume(&second);
    converter->consume(&withoutDescription);

    const auto actions = stored();
    ASSERT_EQ(actions.size(), 3u);
    const std::regex form("[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}");
    // In the order of the consume calls above, which is also the order in which stored() returns
    // the records.
    const BlockModuleEvent* events[] = {&first, &second, &withoutDescription};
    for (std::size_t i = 0; i < actions.size(); ++i) {
        EXPECT_TRUE(std::regex_match(actions[i].uuid(), form)) << actions[i].uuid();
        EXPECT_EQ(actions[i].uuid(), boost::uuids::to_string(events[i]->actionUuid));
        EXPECT_NE(actions[i].uuid(), boost::uuids::to_string(alarm));
        // An action has three identifiers around it: its own, its alarm's and its event's. The
        // record must carry the first, and these checks rule out the other two.
        EXPECT_NE(actions[i].uuid(), boost::uuids::to_string(events[i]->uuid));
    }
    EXPECT_NE(actions[0].uuid(), actions[1].uuid());
    EXPECT_EQ(actions[0].triggering_rule().uuid(), boost::uuids::to_string(ruleGuid));
    // Without a rule description the whole triggering_rule message is absent, rather than present
    // with an empty uuid.
    EXPECT_FALSE(actions[2].has_triggering_rule());
    // The metadata as such is still written, because the process is known; just the rule's name in
    // it stays empty.
    EXPECT_EQ(actions[2].block_hashes().hashes(0).metadata().blocked_by(), "");
}

}  // namespace
