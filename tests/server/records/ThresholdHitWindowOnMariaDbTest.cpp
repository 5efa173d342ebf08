// The threshold window search over stored hits on a real MariaDB with the project's schema:
// a batch of tools started by three launchers, each tool raising an alarm of one threshold rule
// and a hit of it, goes through the whole server event writer
// (server/tools/ComputerEventWriter.h); the hits read back by the data access are searched with
// what each alarm counts for each cardinality dimension, the parent process command lines read
// from the database by the alarms' ids. Two of the launchers run one command line as two
// processes, so a window of their tools has two parent processes but one parent command line.

#include <array>
#include <chrono>
#include <cstdint>
#include <iterator>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "ETWMonitorCommon/Utility/StaticBufferHash.h"
#include "ETWMonitorCommon/Utility/Uuid.h"
#include "ETWMonitorCommon/events/AgentEvents.h"
#include "ETWMonitorCommon/events/AlarmEvents.h"
#include "ETWMonitorCommon/events/EventParts.h"
#include "ETWMonitorCommon/events/Events.h"
#include "rules/engine/ExtendedIncidentRules.h"
#include "server/IDataAccess.h"
#include "server/access/AuditContext.h"
#include "server/eventwriter/worker/ComputerWriterTestSupport.h"
#include "server/eventwriter/worker/SqlSyncWriter.h"
#include "server/eventwriter/worker/SqlWriterIdCounters.h"
#include "server/records/AlarmRecords.h"
#include "server/records/RuleRecords.h"
#include "server/records/ThresholdHitRecords.h"
#include "server/records/ThresholdHitWindow.h"
#include "server/tools/ComputerEventWriter.h"
#include "support/FileTestSupport.h"
#include "support/MariaDbSuite.h"
#include "support/MockReporting.h"
#include "support/ProcessTestSupport.h"

namespace {

using namespace std::chrono_literals;

constexpr const char* kThresholdWindowDatabase = test_support::MariaDbServer::kSchemaDatabase;
constexpr const char* kThresholdRuleName = "Tools from launchers";
constexpr int kParentProcessDimension = 3;
constexpr int kParentCommandLineDimension = 6;

// A hit's aggregate hash: every byte `byte`.
std::array<std::uint8_t, 20> aggregateHashOf(std::uint8_t byte) {
    std::array<std::uint8_t, 20> hash{};
    hash.fill(byte);
    return hash;
}

class ThresholdHitWindowOnMariaDb : public test_support::MariaDbSuite {
protected:
    static void SetUpTestSuite() { startMariaDbWithSchema(kThresholdWindowDatabase, ""); }

    void SetUp() override {
        MariaDbSuite::SetUp();
        if (!server_) {
            return;
        }
        // The writer fills tables all over the schema: a server of the case's own.
        server_ = test_support::MariaDbServer::withSchema(kThresholdWindowDatabase);
        writer_ = writer_worker_test::openComputerWriter(*server_, kThresholdWindowDatabase,
                                                         folder_.path(), &reporting_);
        access_ = writer_->dataAccess();
        storeRule();
        writeBatch();
    }

    void TearDown() override {
        access_.reset();
        writer_.reset();
        sql_writer_ids::clearIdCounters();
    }

    // Two hits within a minute whose alarms have two parent command lines.
    void storeRule() {
        hvr::threshold::Cardinality cardinality;
        cardinality.setLimit(kParentCommandLineDimension, 2);
        da::Rule rule;
        rule.name = kThresholdRuleName;
        rule.enabled = true;
        rule.xml =
            "<rule><description><name>Tools from launchers</name></description>"
            "<definition><threshold count=\"2\" interval=\"1m\"><cardinality><property "
            "name=\"parentProcessCommandLine\" value=\"2\"/></cardinality><detection>"
            "<process><condition component=\"ProcessInfo\" property=\"CommandLine\" "
            "condition=\"contains\" value=\"tool\"/></process></detection></threshold>"
            "</definition><actions><action>ReportIncident</action></actions></rule>";
        rule.extendedIncidentRuleDefinition =
            hvr::threshold::ThresholdRuleDefinition(2, 60'000'000, {}, cardinality);
        audit_log::NullAuditContext audit;
        ASSERT_TRUE(access_->newRule(&ruleId_, rule, rule.xml, true, &audit, 0, {}, {},
                                     std::nullopt, std::nullopt));
    }

    // Hits of key 0xAA from tools of the launchers with two command lines, of key 0xBB from
    // tools of the two launchers with one, of key 0xCC as 0xAA's but a second more than the
    // rule's minute apart.
    void writeBatch() {
        const auto now = std::chrono::time_point_cast<std::chrono::microseconds>(
            std::chrono::system_clock::now());
        // Recent enough for the writer to keep the hits.
        const auto at = [&](std::chrono::seconds offset) {
            return BaseEvent::Timestamp(now - 10min + offset);
        };
        const std::int64_t started = (now - 1h).time_since_epoch().count();
        // Processes are stored with the module of their image.
        const auto launcherImage =
            UniqueModuleIdentifier::fromHexText("1111111111111111111111111111111111111111", 40);
        const auto toolImage =
            UniqueModuleIdentifier::fromHexText("2222222222222222222222222222222222222222", 40);
        const auto launcher = [&](std::uint32_t pid, const wchar_t* commandLine) {
            return test_support::makeProcess(pid, L"/usr/sbin/launcher", started, launcherImage,
                                             commandLine);
        };
        const auto serving = launcher(100, L"launcher --serve");
        const auto batching = launcher(200, L"launcher --batch");
        const auto servingAgain = launcher(300, L"launcher --serve");
        struct Tool {
            std::uint32_t pid;
            std::shared_ptr<ProcessInfo> parent;
            std::uint8_t key;
            std::chrono::seconds offset;
        };
        const Tool tools[] = {
            {101, serving, 0xAA, 0s},       {201, batching, 0xAA, 10s}, {102, serving, 0xBB, 0s},
            {301, servingAgain, 0xBB, 10s}, {103, serving, 0xCC, 0s},   {202, batching, 0xCC, 61s},
        };
        std::vector<std::unique_ptr<BaseEvent>> batch;
        for (const Tool& tool : tools) {
            const auto process =
                test_support::makeProcess(tool.pid, L"/usr/bin/tool", started + 1'000'000,
                                          toolImage, L"tool --run " + std::to_wstring(tool.pid));
            process->setParent(tool.parent, 16);
            batch.push_back(std::make_unique<ProcessEvent>(process, at(tool.offset), 1u));
            TriggeredRule rule;
            rule.ruleId = ruleId_;
            rule.description = makeRuleDescriptionFromName(L"Tools from launchers", 2);
            rule.matchedProcess = process;
            const boost::uuids::uuid alarm = utils::generateUuid();
            batch.push_back(std::make_unique<RuleActivatedAlarmEvent>(
                process, at(tool.offset), std::move(rule), TriggeredAlarmContext(alarm)));
            RuleMatchInfo hit;
            hit.ruleId = ruleId_;
            hit.alarmUuid = alarm;
            hit.aggregateHash = aggregateHashOf(tool.key);
            hit.triggerTime = at(tool.offset);
            batch.push_back(std::make_unique<RuleMatchedThresholdHitEvent>(at(tool.offset), hit));
        }
        for (const auto& event : batch) {
            writer_->writer().consume(event.get());
        }
        writer_->flush();
        ASSERT_TRUE(access_->getThresholdHits(&hits_));
        ASSERT_EQ(hits_.size(), 3U) << testing::PrintToString(reporting_.messages());
    }

    // The key whose hash bytes are all `byte`, with its stored hits.
    const da::ThresholdHits::value_type& keyOf(std::uint8_t byte) const {
        for (const auto& entry : hits_) {
            if (entry.first.aggregateHash ==
                Sha1Hash(StaticBufferHash<20>(aggregateHashOf(byte)))) {
                return entry;
            }
        }
        throw std::runtime_error("no hits of the key");
    }

    std::string observed(const std::string& query) const {
        const auto rows = server_->run(query, kThresholdWindowDatabase);
        return rows.empty() || rows[0].empty() ? std::string() : rows[0][0];
    }

    RecordingReporting reporting_;
    test_support::TempDir folder_;
    std::unique_ptr<server_tools::ComputerEventWriter> writer_;
    std::shared_ptr<da::IDataAccess> access_;
    int ruleId_ = -1;
    da::ThresholdHits hits_;
};

TEST_F(ThresholdHitWindowOnMariaDb, TheParentCommandLinesOfTheDatabaseDecideTheWindow) {
    const auto& [key, twoCommandLines] = keyOf(0xAA);
    EXPECT_EQ(key.ruleId, ruleId_);
    ASSERT_EQ(key.count, 2);
    ASSERT_EQ(key.cardinality.limit(kParentCommandLineDimension), 2U);
    const auto search = [&](const da::StoredThresholdHits& hits,
                            const hvr::threshold::Cardinality& cardinality) {
        auto cursor = hits.begin();
        const auto [first, last] = hvr::threshold::findThresholdWindow(
            cursor, hits.end(), cardinality, static_cast<std::uint64_t>(key.timeWindow.count()),
            static_cast<std::uint32_t>(key.count), access_);
        EXPECT_EQ(cursor, last);
        return std::pair(first == hits.end() ? -1 : std::distance(hits.begin(), first),
                         std::distance(hits.begin(), last));
    };

    // Met: "launcher --serve" and "launcher --batch".
    ASSERT_EQ(twoCommandLines.size(), 2U);
    EXPECT_EQ(search(twoCommandLines, key.cardinality), std::pair(0L, 2L));
    // Not met: two launchers, both "launcher --serve"; the search ends at the end.
    const da::StoredThresholdHits& oneCommandLine = keyOf(0xBB).second;
    ASSERT_EQ(oneCommandLine.size(), 2U);
    EXPECT_EQ(search(oneCommandLine, key.cardinality), std::pair(-1L, 2L));
    // Two parent processes all the same.
    hvr::threshold::Cardinality parents;
    parents.setLimit(kParentProcessDimension, 2);
    EXPECT_EQ(search(oneCommandLine, parents), std::pair(0L, 2L));
    // Two command lines, but no two hits within the interval.
    EXPECT_EQ(search(keyOf(0xCC).second, key.cardinality), std::pair(-1L, 2L));
}

TEST_F(ThresholdHitWindowOnMariaDb, EachDimensionCountsWhatTheDatabaseHoldsOfTheAlarm) {
    const da::StoredThresholdHit& hit = *keyOf(0xAA).second.begin();
    const da::Alarm& alarm = *hit.alarm;
    const std::string id = std::to_string(alarm.id);
    const std::string process = observed("SELECT process FROM alarms WHERE alarmId = " + id);
    const std::vector<std::string> expected = {
        observed("SELECT name FROM computer_groups WHERE groupId = " +
                 std::to_string(writer_->computerId())),
        kThresholdRuleName,
        process,
        observed("SELECT parentId FROM processes WHERE processId = " + process),
        observed("SELECT moduleId FROM alarms WHERE alarmId = " + id),
        "tool --run 101",
        "launcher --serve",
        // No directory user has the owner's SID, and no writer stores an alarm's category.
        "",
        "",
    };
    ASSERT_EQ(expected.size(), hvr::threshold::kCardinalityDimensionNames.size());
    ASSERT_EQ(observed("SELECT pid FROM processes WHERE processId = " + process), "101");
    for (int dimension = 0; dimension < hvr::threshold::kCardinalityDimensionCount; ++dimension) {
        EXPECT_EQ(da::thresholdDimensionValue(alarm, dimension, *access_),
                  expected[static_cast<std::size_t>(dimension)])
            << hvr::threshold::kCardinalityDimensionNames[static_cast<std::size_t>(dimension)];
    }
    EXPECT_EQ(
        da::thresholdDimensionValue(alarm, hvr::threshold::kCardinalityDimensionCount, *access_),
        "");
}

}  // namespace
