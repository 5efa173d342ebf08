#include "ETWMonitorCommon/acquisition/process/ProcessInfoBuilder.h"

#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ETWMonitorCommon/Utility/AllocationTracking.h"
#include "support/MockReporting.h"
#include "support/ProcessTestSupport.h"

namespace {

using test_support::makeChain;
using test_support::makeProcess;

class ProcessInfoBuilderTest : public ::testing::Test {
protected:
    ProcessInfoBuilder& buildTool(ProcessInfoBuilder& builder, std::uint32_t pid) {
        return builder.build(pid, UniqueModuleIdentifier(), false, false, false,
                             UserInfo{L"user", L"", L"S-1", 1}, Path(64, L"/usr/bin/Tool"),
                             Path(64, L"/tmp"), L"tool --run", 1700000000000000, std::nullopt, 0,
                             Path(64, L"/links/tool"));
    }

    RecordingReporting log;
    ProcessInfoBuilder builder{&log, 2000, true};
};

TEST_F(ProcessInfoBuilderTest, ReleaseComputesTheStartKeyUnlessOneWasSet) {
    auto parent = makeProcess(1);
    const auto computed = buildTool(builder, 5).attachToParent(parent).release();
    EXPECT_EQ(computed->startKey, computed->computeStartKey());
    EXPECT_EQ(computed->parent(), parent);
    EXPECT_EQ(builder.current(), nullptr);

    EXPECT_EQ(buildTool(builder, 5).setStartKey(1234).release()->startKey, 1234U);
    EXPECT_EQ(buildTool(builder, 5)
                  .attachToParent(parent)
                  .setStartKey(ProcessInfo::kNoStartKey)
                  .release()
                  ->startKey,
              computed->startKey);

    ProcessInfoBuilder noKeys(&log, 2000, false);
    EXPECT_EQ(buildTool(noKeys, 5).release()->startKey, ProcessInfo::kNoStartKey);
    EXPECT_EQ(buildTool(noKeys, 5).setStartKey(ProcessInfo::kNoStartKey).release()->startKey,
              ProcessInfo::kNoStartKey);
}

TEST_F(ProcessInfoBuilderTest, FailedAttachLogsAndKeepsTheRecordUnlinked) {
    auto tooDeep = makeChain(2001);
    const auto record = buildTool(builder, 5).attachToParent(tooDeep).release();
    EXPECT_EQ(record->parent(), nullptr);
    EXPECT_EQ(tooDeep->childrenCount(), 0U);
    buildTool(builder, 6).attachToParent(nullptr).release();
    ASSERT_EQ(log.lines.size(), 2U);
    EXPECT_EQ(log.lines[0], RecordingReporting::Line(
                                ReportingLevelInfo,
                                "Process hierarchy too long. Process: 'tool' (5), Parent: 'tool' "
                                "(2001)"));
    EXPECT_EQ(log.lines[1].second,
              "Missing process ancestor or self parenting. Process: 'tool' (6)");
}

TEST_F(ProcessInfoBuilderTest, ForkCopiesTheParentsIdentity) {
    auto parent = buildTool(builder, 10).release();
    parent->setCompromiseState(1);
    parent->integrityLevel = ProcessInfo::IntegrityLevel::INTEGRITY_LEVEL_HIGH;
    parent->addRiskScore(50, 0, 10);
    const auto fork = builder.buildFork(parent, 11, 1800000000000000).generateUuid({}).release();

    EXPECT_EQ(fork->pid, 11U);
    EXPECT_EQ(fork->startTime, 1800000000000000);
    EXPECT_TRUE(fork->forked);
    EXPECT_TRUE(fork->isUnreportedFork());
    EXPECT_EQ(&fork->commandLine.get(), &parent->commandLine.get());  // one intern entry
    EXPECT_EQ(fork->owner, (UserInfo{L"user", L"", L"S-1", 0}));
    EXPECT_TRUE(fork->lnkPath.isEmpty());
    EXPECT_EQ(fork->imagePath.remainderW(), L"/usr/bin/tool");
    EXPECT_EQ(fork->currentDirPath.remainderW(), L"/tmp");
    EXPECT_EQ(fork->integrityLevel, parent->integrityLevel);
    EXPECT_EQ(fork->compromiseState(), 1);
    EXPECT_EQ(fork->riskScore(), 0U);
    EXPECT_EQ(fork->parent(), parent);
    EXPECT_EQ(fork->depth(), 2U);
    EXPECT_EQ(parent->childrenCount(), 1U);
    EXPECT_EQ(fork->uuid, makeCommonProcessUuid(fork.get()));

    EXPECT_THROW(builder.buildFork(nullptr, 12, 0), std::invalid_argument);
}

TEST_F(ProcessInfoBuilderTest, UuidFollowsTheStartKeyOption) {
    const auto common = buildTool(builder, 5).generateUuid({false, 99}).release();
    EXPECT_EQ(common->uuid, makeCommonProcessUuid(common.get()));
    EXPECT_TRUE(log.lines.empty());

    const auto keyed = buildTool(builder, 5).generateUuid({true, 99}).release();
    EXPECT_EQ(decodeStartKeyProcessUuid(*keyed->uuid).startKey, 99U);

    const auto missing = buildTool(builder, 5).generateUuid({true, std::nullopt}).release();
    EXPECT_EQ(missing->uuid, common->uuid);
    ASSERT_EQ(log.lines.size(), 1U);
    EXPECT_EQ(log.lines[0], RecordingReporting::Line(ReportingLevelDebug,
                                                     "Process UUID generation: start key "
                                                     "enabled, but value not provided - using "
                                                     "common algorithm"));

    EXPECT_EQ(buildTool(builder, 5).setUuid(std::nullopt).release()->uuid, std::nullopt);
    EXPECT_EQ(builder.adopt(keyed).setUuid(ProcessUuid{}).release(), keyed);
    EXPECT_EQ(keyed->uuid, ProcessUuid{});
}

TEST_F(ProcessInfoBuilderTest, StepsWithoutARecordAreRefused) {
    EXPECT_THROW(builder.release(), std::logic_error);
    EXPECT_THROW(builder.setStartKey(1), std::logic_error);
    EXPECT_THROW(builder.generateUuid({}), std::logic_error);
    EXPECT_THROW(builder.attachToParent(makeProcess(1)), std::logic_error);
}

std::uint64_t processInfoBytes() {
    return hvalloc::track::TaggedAllocationCounter<ProcessInfo>::GlobalCounter::instance()
        .value.load();
}

// Each thread publishes its counts at exit, so the builds run on threads of their own.
TEST_F(ProcessInfoBuilderTest, CountsRecordsOfTheCountedFlavourOnly) {
    constexpr int kRecords = 8;
    std::vector<std::shared_ptr<ProcessInfo>> kept;
    const auto buildOnThread = [&](bool counted) {
        std::thread([&] {
            ProcessInfoBuilder local(&log, 2000, true);
            for (int i = 0; i < kRecords; ++i) {
                if (counted) {
                    buildTool(local, i);
                } else {
                    local.build(ProcessInfoBuilder::plainAllocation, i, {}, false, false, false, {},
                                {}, {}, L"", 0, std::nullopt, 0, {});
                }
                kept.push_back(local.release());
            }
        }).join();
    };
    const std::uint64_t before = processInfoBytes();
    buildOnThread(false);
    EXPECT_EQ(processInfoBytes(), before);
    buildOnThread(true);
    EXPECT_GE(processInfoBytes() - before, kRecords * sizeof(ProcessInfo));
}

}  // namespace
