#include "ETWMonitorCommon/transport/output/LocalFilterRules.h"

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ETWMonitorCommon/Utility/Base64.h"
#include "ETWMonitorCommon/acquisition/process/ProcessInfo.h"
#include "ETWMonitorCommon/events/Events.h"
#include "ETWMonitorCommon/modinfo/MachineInfo.h"
#include "ETWMonitorCommon/modinfo/ModuleMetadata.h"
#include "ETWMonitorCommon/transport/MockBatchUploader.h"
#include "ETWMonitorCommon/transport/OfflineConfig.h"
#include "ETWMonitorCommon/transport/UploadTestSupport.h"
#include "ETWMonitorCommon/transport/output/BatchSerializer.h"
#include "support/MockEndpoint.h"
#include "support/MockModuleInfo.h"
#include "support/MockReporting.h"
#include "support/ProcessTestSupport.h"
#include "support/PythonOracle.h"

namespace {

using ::testing::_;
using ::testing::NiceMock;
using ::testing::Return;

constexpr BaseEvent::Timestamp kFilterTime{std::chrono::microseconds(1'700'000'000'000'000)};

UniqueModuleIdentifier filterModuleId(char digit) {
    const std::string hex(40, digit);
    return UniqueModuleIdentifier::fromHexText(hex.c_str(), hex.size());
}

std::string policyValue(const std::string& document) {
    return base64::encode(document.data(), document.size(), true);
}

// Rules of the policy on processes whose image is "tool": drop their events and hide their
// command line; raise an alarm on them.
const std::string kQuietToolPolicy =
    "<rules><rule><description><name>Quiet tool</name><category>c</category></description>"
    "<definition><process><condition component=\"FileItem\" property=\"FileName\" "
    "condition=\"is\" value=\"tool\"/></process></definition>"
    "<actions><action>HideCommandLine</action><action>DropEvent</action></actions>"
    "</rule><rule><description><name>Watch tool</name><category>c</category></description>"
    "<definition><process><condition component=\"FileItem\" property=\"FileName\" "
    "condition=\"is\" value=\"tool\"/></process></definition></rule></rules>";

// A rule of the policy whose only action hides the command line of processes whose image is
// "tool".
const std::string kHideToolPolicy =
    "<rule><description><name>Hide</name><category>c</category></description><definition>"
    "<process><condition component=\"FileItem\" property=\"FileName\" condition=\"is\" "
    "value=\"tool\"/></process></definition><action name=\"HideCommandLine\"/></rule>";

// Processes the built-in rule knows apart: the server's executable signed trusted by the
// maker, the same name signed only valid, and another program signed by the maker.
class LocalFilterRulesTest : public ::testing::Test {
protected:
    LocalFilterRulesTest() {
        signedRecord(filterModuleId('1'), L"\"Norv Ltd.\"", ModuleSignType::Trusted);
        signedRecord(filterModuleId('2'), L"\"Norv Ltd.\"", ModuleSignType::Valid);
        signedRecord(filterModuleId('3'), L"Norv Ltd.", ModuleSignType::Trusted);
    }

    void signedRecord(const UniqueModuleIdentifier& id, const std::wstring& signer,
                      ModuleSignType type) {
        auto record = std::make_shared<ModuleMetadata>(id);
        record->processSignerName = signer;
        record->processSignType = type;
        ON_CALL(cache_, getMetadata(id)).WillByDefault(Return(record));
    }

    std::unique_ptr<filters::LocalFilterRules> makeFilter() {
        configuration_ = settings_.make();
        return std::make_unique<filters::LocalFilterRules>(&reporting_, configuration_.get(),
                                                           &cache_);
    }

    static std::shared_ptr<ProcessInfo> process(std::uint32_t pid, const std::wstring& image,
                                                char module, const std::wstring& commandLine) {
        return test_support::makeProcess(pid, image, 1'700'000'000'000'000, filterModuleId(module),
                                         commandLine);
    }
    static std::unique_ptr<BaseEvent> fileOf(const std::shared_ptr<ProcessInfo>& owner,
                                             const std::wstring& path) {
        auto event = std::make_unique<FileIoCreateEvent>(owner, kFilterTime, 64u);
        event->path = Path(64, path);
        return event;
    }

    // Which of the three kinds of events the filter keeps, as "kept"/"dropped".
    std::vector<std::string> decisions(filters::ILocalFilterRules& filter) {
        const auto evaluator = filter.createEvaluator(machine());
        std::vector<std::string> out;
        for (const auto& event : {fileOf(signedServer_, L"/tmp/a"), fileOf(validServer_, L"/tmp/b"),
                                  fileOf(tool_, L"/tmp/c")}) {
            out.push_back((*evaluator)(event.get()) ? "kept" : "dropped");
        }
        return out;
    }

    static MachineInfo machine() {
        return MachineInfo::fromText(L"host:00112233-4455-6677-8899-aabbccddeeff", ':');
    }

    upload_test::UploadSettings settings_;
    std::unique_ptr<ConfigurationManager> configuration_;
    RecordingReporting reporting_;
    NiceMock<MockModuleInfoCache> cache_;
    std::shared_ptr<ProcessInfo> signedServer_ =
        process(501, L"/applications/hv/hvserver.exe", '1', L"hvserver --serve");
    std::shared_ptr<ProcessInfo> validServer_ =
        process(502, L"/applications/hv/hvserver.exe", '2', L"hvserver --serve");
    std::shared_ptr<ProcessInfo> tool_ = process(503, L"/usr/bin/tool", '3', L"tool --token 42");
};

// The stored built-in rule is standard base64 of its document with CR LF line ends, as
// Python's strict decoder reads it; the signer keeps its quotation marks.
TEST_F(LocalFilterRulesTest, BuiltInRuleIsStandardBase64OfItsDocument) {
    const std::string decoded = test_support::runPython(
        "import base64, sys\nsys.stdout.write(base64.b64decode('" +
        std::string(filters::kBuiltInFilterRuleBase64) + "', validate=True).hex())\n");
    std::string text;
    for (std::size_t i = 0; i + 1 < decoded.size(); i += 2) {
        text += static_cast<char>(std::stoi(decoded.substr(i, 2), nullptr, 16));
    }
    EXPECT_EQ(text,
              "<rule>\r\n"
              "\t<description>\r\n"
              "\t\t<name>Filter events for: hvserver.exe</name>\r\n"
              "\t\t<category>default</category>\r\n"
              "\t</description>\r\n"
              "\t<definition>\r\n"
              "\t\t<process>\r\n"
              "\t\t\t<operator type=\"AND\">\r\n"
              "\t\t\t\t<condition component=\"Module\" property=\"SignatureType\" "
              "condition=\"greaterOrEqual\" value=\"90\"/>\r\n"
              "\t\t\t\t<condition component=\"FileItem\" property=\"FileName\" condition=\"is\" "
              "value=\"hvserver.exe\"/>\r\n"
              "\t\t\t\t<condition component=\"Module\" property=\"SignerName\" condition=\"is\" "
              "value=\"&quot;Norv Ltd.&quot;\"/>\r\n"
              "\t\t\t</operator>\r\n"
              "\t\t</process>\r\n"
              "\t</definition>\r\n"
              "\t<action name=\"DropEvent\"/>\r\n"
              "</rule>\r\n");
}

struct FilterPolicyCase {
    const char* name;
    std::optional<std::string> policy;  // the value of Agent.LocalEventFilter
    bool enabled;
    // signed server, valid-only server, tool
    std::vector<std::string> decisions;
    int logLevel;
    std::string logLine;  // a line at logLevel matches this regular expression
};

class LocalFilterPolicyTest : public LocalFilterRulesTest,
                              public ::testing::WithParamInterface<FilterPolicyCase> {};

TEST_P(LocalFilterPolicyTest, PolicyValueDecidesTheFilterInForce) {
    const FilterPolicyCase& c = GetParam();
    if (c.policy) {
        settings_.set("Agent.LocalEventFilter", *c.policy);
    }
    auto filter = makeFilter();
    EXPECT_EQ(decisions(*filter), c.decisions);
    EXPECT_THAT(reporting_.messagesAt(ReportingLevelDebug),
                ::testing::Contains(std::string("Rule filtering is ") +
                                    (c.enabled ? "enabled" : "disabled")));
    EXPECT_THAT(reporting_.messagesAt(c.logLevel),
                ::testing::Contains(::testing::MatchesRegex(c.logLine)));
    // A policy change reads the setting again with the same outcome.
    EXPECT_EQ(filter->reload(), c.enabled);
    EXPECT_EQ(decisions(*filter), c.decisions);
}

const std::vector<std::string> kBuiltInDecisions{"dropped", "kept", "kept"};
const std::vector<std::string> kKeepAll{"kept", "kept", "kept"};

INSTANTIATE_TEST_SUITE_P(
    Cases, LocalFilterPolicyTest,
    ::testing::Values(
        FilterPolicyCase{"NoPolicy", std::nullopt, false, kBuiltInDecisions, ReportingLevelDebug,
                         "Rule filtering is disabled"},
        FilterPolicyCase{"PolicyRuleReplacesTheBuiltIn",
                         policyValue(kQuietToolPolicy),
                         true,
                         {"kept", "kept", "dropped"},
                         ReportingLevelDebug,
                         "Rule filtering is enabled"},
        // "==" decodes to nothing.
        FilterPolicyCase{"EmptyDocument", "==", false, kBuiltInDecisions, ReportingLevelDebug,
                         "Rule filtering is disabled"},
        FilterPolicyCase{"MalformedXml", policyValue("<rules><rule></rules>"), false, kKeepAll,
                         ReportingLevelDebug,
                         "Document position: [0-9]+, error message: Start-end tags mismatch"},
        FilterPolicyCase{"NoRuleInTheDocument", policyValue("<rules><other/></rules>"), false,
                         kKeepAll, ReportingLevelDebug, "Error while parsing filtering rules .+"},
        FilterPolicyCase{"NotBase64", "not base64!", false, kBuiltInDecisions, ReportingLevelError,
                         "LocalFilterRules: Agent\\.LocalEventFilter is not base64, the "
                         "built-in filter stays in force\\. .+"}),
    [](const ::testing::TestParamInfo<FilterPolicyCase>& info) { return info.param.name; });

// A process event on which filter rules fire (an alarm among them) is kept, yet the rule's
// HideCommandLine hides the command line of its process from what is written; the shared
// process record, which other threads read, stays as it is. The process's other events are
// dropped.
TEST_F(LocalFilterRulesTest, ProcessEventsAreKeptWhileTheirCommandLineIsHidden) {
    settings_.set("Agent.LocalEventFilter", policyValue(kQuietToolPolicy));
    auto filter = makeFilter();
    const auto evaluator = filter->createEvaluator(machine());
    ProcessEvent start(tool_, kFilterTime, 1);
    EXPECT_FALSE(evaluator->hidesCommandLineOf(*tool_));
    EXPECT_TRUE((*evaluator)(&start));
    EXPECT_TRUE(evaluator->hidesCommandLineOf(*tool_));
    EXPECT_EQ(tool_->commandLineText(), L"tool --token 42");
    EXPECT_FALSE(evaluator->hidesCommandLineOf(*signedServer_));
    EXPECT_EQ(signedServer_->commandLineText(), L"hvserver --serve");
    const auto file = fileOf(tool_, L"/tmp/x");
    EXPECT_FALSE((*evaluator)(file.get()));
}

// A process's later events, which the rules settle from what its first evaluation left, get
// the decision of its first, whatever comes between them: other processes' events, the
// clearing after every dropped event that the serializer makes, an exec of the process.
TEST_F(LocalFilterRulesTest, LaterEventsOfAProcessGetTheDecisionOfItsFirst) {
    struct Case {
        std::optional<std::string> policy;
        std::vector<std::string> decisions;  // signed server, valid-only server, tool
    };
    for (const Case& c : {Case{std::nullopt, kBuiltInDecisions},
                          Case{policyValue(kQuietToolPolicy), {"kept", "kept", "dropped"}}}) {
        if (c.policy) {
            settings_.set("Agent.LocalEventFilter", *c.policy);
        }
        auto filter = makeFilter();
        const auto evaluator = filter->createEvaluator(machine());
        const std::shared_ptr<ProcessInfo> processes[] = {signedServer_, validServer_, tool_};
        for (const auto& process : processes) {
            ProcessEvent start(process, kFilterTime, 1);
            EXPECT_TRUE((*evaluator)(&start));
        }
        for (int round = 0; round < 4; ++round) {
            if (round == 2) {
                ProcessEvent exec(tool_, kFilterTime, 40);
                EXPECT_TRUE((*evaluator)(&exec));
            }
            for (std::size_t i = 0; i < 3; ++i) {
                const auto file = fileOf(processes[i], L"/tmp/f" + std::to_wstring(round));
                const bool kept = (*evaluator)(file.get());
                if (!kept) {
                    evaluator->clearCache();
                }
                EXPECT_EQ(kept ? "kept" : "dropped", c.decisions[i])
                    << "process " << i << ", round " << round;
            }
        }
        EXPECT_EQ(evaluator->hidesCommandLineOf(*tool_), c.policy.has_value());
    }
}

// A rule whose only action hides the command line keeps the event it fires on.
TEST_F(LocalFilterRulesTest, HideCommandLineAloneKeepsTheEvent) {
    settings_.set("Agent.LocalEventFilter", policyValue(kHideToolPolicy));
    auto filter = makeFilter();
    const auto evaluator = filter->createEvaluator(machine());
    const auto file = fileOf(tool_, L"/tmp/x");
    EXPECT_TRUE((*evaluator)(file.get()));
    EXPECT_TRUE(evaluator->hidesCommandLineOf(*tool_));
    EXPECT_EQ(tool_->commandLineText(), L"tool --token 42");
}

// An evaluator keeps the rules it was made with; a reload reaches the next one.
TEST_F(LocalFilterRulesTest, ReloadReachesOnlyLaterEvaluators) {
    auto filter = makeFilter();
    const auto before = filter->createEvaluator(machine());
    ASSERT_TRUE(configuration_->setPolicyValue(L"Agent.LocalEventFilter",
                                               test_support::wide(policyValue(kQuietToolPolicy))));
    EXPECT_TRUE(filter->reload());
    const auto serverFile = fileOf(signedServer_, L"/tmp/a");
    const auto toolFile = fileOf(tool_, L"/tmp/c");
    EXPECT_FALSE((*before)(serverFile.get()));
    EXPECT_TRUE((*before)(toolFile.get()));
    const auto after = filter->createEvaluator(machine());
    EXPECT_TRUE((*after)(serverFile.get()));
    EXPECT_FALSE((*after)(toolFile.get()));
}

// The filter in front of real batches: what it drops is absent from the event log that
// protoc reads, and a policy change acts from the next segment on.
class LocalFilterBatchTest : public LocalFilterRulesTest {
protected:
    LocalFilterBatchTest() {
        config_.uploadThreshold = 60000;
        config_.serializeTimeout = 3'600'000'000;
        ON_CALL(machineState_, getMachineInfo()).WillByDefault(Return(machine()));
        ON_CALL(uploader_, addBatch(_)).WillByDefault([this](const std::string& batch) {
            std::lock_guard lock(batchesMutex_);
            batches_.push_back(upload_test::decodeBatch(batch));
        });
    }

    std::vector<std::string> takeBatches() {
        std::lock_guard lock(batchesMutex_);
        return std::exchange(batches_, {});
    }
    void send(BatchSerializer& serializer, bool withToolStart = false) {
        IOwnedBatchEventsConsumer::Batch batch;
        if (withToolStart) {
            batch.push_back(std::make_unique<ProcessEvent>(tool_, kFilterTime, 1));
        }
        batch.push_back(fileOf(signedServer_, L"/tmp/from-server.txt"));
        batch.push_back(fileOf(tool_, L"/tmp/from-tool.txt"));
        serializer.consumeBatch(batch);
        serializer.finish();
    }

    OfflineConfig config_;
    NiceMock<MockMachineStateManager> machineState_;
    NiceMock<MockBatchUploader> uploader_;
    std::mutex batchesMutex_;
    std::vector<std::string> batches_;
};

TEST_F(LocalFilterBatchTest, DroppedEventsAreAbsentFromTheBatches) {
    auto filter = makeFilter();
    BatchSerializer serializer(&reporting_, &config_, &uploader_, configuration_.get(),
                               &machineState_, std::move(filter), nullptr);
    send(serializer);
    auto batches = takeBatches();
    ASSERT_EQ(batches.size(), 1U);
    EXPECT_THAT(batches[0], ::testing::HasSubstr("from-tool.txt"));
    EXPECT_THAT(batches[0], ::testing::Not(::testing::HasSubstr("from-server.txt")));

    EXPECT_THAT(batches[0], ::testing::HasSubstr("tool --token 42"));

    ASSERT_TRUE(configuration_->setPolicyValue(L"Agent.LocalEventFilter",
                                               test_support::wide(policyValue(kQuietToolPolicy))));
    serializer.onPolicyChanged();
    send(serializer, true);
    batches = takeBatches();
    ASSERT_EQ(batches.size(), 1U);
    EXPECT_THAT(batches[0], ::testing::HasSubstr("from-server.txt"));
    EXPECT_THAT(batches[0], ::testing::Not(::testing::HasSubstr("from-tool.txt")));
    // The tool's start is written, with its command line hidden.
    EXPECT_THAT(batches[0], ::testing::HasSubstr("startProcessRecord"));
    EXPECT_THAT(batches[0], ::testing::HasSubstr("pid: 503"));
    EXPECT_THAT(batches[0], ::testing::Not(::testing::HasSubstr("tool --token 42")));
    // Only the batch lost it: the process record is shared with the other stages.
    EXPECT_EQ(tool_->commandLineText(), L"tool --token 42");
}

// A hidden command line stays hidden in the later batches, each filtered by an evaluator of
// its own: also where the process is only the parent of another process's event, on which
// no rule fires.
TEST_F(LocalFilterBatchTest, AHiddenCommandLineStaysHiddenInLaterBatches) {
    settings_.set("Agent.LocalEventFilter", policyValue(kHideToolPolicy));
    BatchSerializer serializer(&reporting_, &config_, &uploader_, configuration_.get(),
                               &machineState_, makeFilter(), nullptr);
    const auto child = process(504, L"/usr/bin/helper", '3', L"helper --child");
    child->setParent(tool_, ~std::uint32_t{0});
    IOwnedBatchEventsConsumer::Batch first;
    first.push_back(std::make_unique<ProcessEvent>(tool_, kFilterTime, 1));
    serializer.consumeBatch(first);
    serializer.finish();
    IOwnedBatchEventsConsumer::Batch second;
    second.push_back(fileOf(child, L"/tmp/from-child.txt"));
    serializer.consumeBatch(second);
    serializer.finish();

    const auto batches = takeBatches();
    ASSERT_EQ(batches.size(), 2U);
    EXPECT_THAT(batches[0], ::testing::HasSubstr("pid: 503"));
    EXPECT_THAT(batches[1], ::testing::HasSubstr("from-child.txt"));
    EXPECT_THAT(batches[1], ::testing::HasSubstr("helper --child"));
    EXPECT_THAT(batches[1], ::testing::HasSubstr("pid: 503"));
    for (const std::string& batch : batches) {
        EXPECT_THAT(batch, ::testing::Not(::testing::HasSubstr("tool --token 42")));
    }
}

}  // namespace
