#include "ETWMonitorCommon/acquisition/process/ParserBase.h"

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ETWMonitorCommon/Utility/ConfigurationManager.h"
#include "support/FakeEnvironment.h"
#include "support/MockReporting.h"
#include "support/MockTelemetry.h"
#include "support/ProcessTestSupport.h"
#include "support/PythonOracle.h"
#include "support/TempRoot.h"

namespace {

using test_support::makeProcess;

constexpr std::int64_t kSecond = 1000000000;  // the raw-packet parser's steady nanoseconds

std::string_view eventName(std::uint32_t id) {
    return id == 0x102 ? "EVENT_PROCESS_EXIT" : "UnknownEvent";
}

// Records every hook call, in order.
class RecordingParser : public ParserBase {
public:
    using ParserBase::ParserBase;

    const std::shared_ptr<ProcessInfo>& addProcess(
        const std::shared_ptr<ProcessInfo>& record) override {
        calls.push_back("add " + (record ? std::to_string(record->pid) : "null"));
        return ParserBase::addProcess(record);
    }

    std::vector<std::string> calls;
    std::vector<std::shared_ptr<ProcessInfo>> removed;
    std::vector<std::vector<std::shared_ptr<ProcessInfo>>> disposed;

protected:
    void onProcessRemoved(std::shared_ptr<ProcessInfo>& process) override {
        calls.push_back("removed " + std::to_string(process->pid));
        removed.push_back(process);
    }
    void onProcessesDisposed(std::vector<std::shared_ptr<ProcessInfo>> processes) override {
        calls.push_back("disposed " + std::to_string(processes.size()));
        disposed.push_back(std::move(processes));
    }
};

class ParserBaseTest : public ::testing::Test {
protected:
    // The table is driven by the caller's clock; this one only moves when told.
    std::int64_t now = 1000 * kSecond;
    RecordingReporting log;
    RecordingParser parser{&log, 2000, true, nullptr, true, &eventName};
};

TEST_F(ParserBaseTest, EndedRecordsStayFindableWhileLookedUp) {
    auto p = makeProcess(42);
    parser.addProcess(p);
    EXPECT_EQ(parser.findProcess(42, now), p);
    parser.removeProcess(42, now);
    EXPECT_TRUE(p->exited);
    EXPECT_FALSE(parser.isProcessLive(42));

    now += 179 * kSecond;
    EXPECT_EQ(parser.findProcess(42, now), p);  // restarts its idle time
    now += 179 * kSecond;
    EXPECT_EQ(parser.findProcess(42, now), p);
    EXPECT_TRUE(parser.disposed.empty());
    EXPECT_EQ(parser.calls, (std::vector<std::string>{"add 42", "removed 42"}));
}

TEST_F(ParserBaseTest, IdleEndedRecordsAreDisposedTogetherBeforeTheLookup) {
    for (std::uint32_t pid : {1U, 2U, 3U}) {
        parser.addProcess(makeProcess(pid));
        parser.removeProcess(pid, now);
    }
    now += 100 * kSecond;
    ASSERT_NE(parser.findProcess(3, now), nullptr);  // keeps 3 fresh
    now += 80 * kSecond;
    // The pass runs first, so the idle pid is gone when it is looked up.
    EXPECT_EQ(parser.findProcess(1, now), nullptr);
    ASSERT_EQ(parser.disposed.size(), 1U);
    EXPECT_EQ(parser.disposed[0].size(), 2U);
    EXPECT_NE(parser.findProcess(3, now), nullptr);
}

// A pass goes by each ended record's last access, whatever order they ended and were looked up
// in, also when a lookup's clock went back.
TEST_F(ParserBaseTest, DisposalFollowsTheLastAccessOfEachRecord) {
    for (std::uint32_t pid = 1; pid <= 5; ++pid) {
        parser.addProcess(makeProcess(pid));
        parser.removeProcess(pid, now + pid * kSecond);
    }
    ASSERT_NE(parser.findProcess(1, now + 10 * kSecond), nullptr);
    ASSERT_NE(parser.findProcess(4, now - 20 * kSecond), nullptr);
    const auto pidsOf = [](const std::vector<std::shared_ptr<ProcessInfo>>& records) {
        std::vector<std::uint32_t> pids;
        for (const auto& record : records) {
            pids.push_back(record->pid);
        }
        std::sort(pids.begin(), pids.end());
        return pids;
    };
    parser.findProcess(ParserBase::kNoPid, now + 183 * kSecond + kSecond / 2);
    ASSERT_EQ(parser.disposed.size(), 1U);
    EXPECT_EQ(pidsOf(parser.disposed[0]), (std::vector<std::uint32_t>{2, 3, 4}));
    parser.findProcess(ParserBase::kNoPid, now + 185 * kSecond + kSecond / 2);
    ASSERT_EQ(parser.disposed.size(), 2U);
    EXPECT_EQ(pidsOf(parser.disposed[1]), std::vector<std::uint32_t>{5});
    EXPECT_NE(parser.findProcess(1, now + 186 * kSecond), nullptr);
}

TEST_F(ParserBaseTest, DisposalRunsAtMostEveryHalfSecondEvenForTheNoPid) {
    parser.addProcess(makeProcess(1));
    parser.removeProcess(1, 0);
    // lastDisposeTime starts at 0: the first lookup at 180 s runs a pass.
    EXPECT_EQ(parser.findProcess(ParserBase::kNoPid, 180 * kSecond), nullptr);
    EXPECT_EQ(parser.disposed.size(), 1U);

    parser.addProcess(makeProcess(2));
    parser.removeProcess(2, 0);
    parser.findProcess(ParserBase::kNoPid, 180 * kSecond + 4 * kSecond / 10);
    EXPECT_EQ(parser.disposed.size(), 1U);  // 0.4 s later: no pass
    parser.findProcess(ParserBase::kNoPid, 180 * kSecond + 5 * kSecond / 10);
    EXPECT_EQ(parser.disposed.size(), 2U);
}

TEST_F(ParserBaseTest, AddingOverAnEndedPidDisposesOfTheOldRecord) {
    auto old = makeProcess(7);
    parser.addProcess(old);
    parser.removeProcess(7, now);
    auto fresh = makeProcess(7);
    EXPECT_EQ(&parser.addProcess(fresh), &fresh);
    ASSERT_EQ(parser.disposed.size(), 1U);
    EXPECT_EQ(parser.disposed[0], std::vector<std::shared_ptr<ProcessInfo>>{old});
    EXPECT_EQ(parser.findProcess(7, now), fresh);
}

TEST_F(ParserBaseTest, ReplacingALiveRecordReleasesItLikeADisposedOne) {
    auto old = makeProcess(7);
    parser.addProcess(old);
    parser.addProcess(old);  // the same record again changes nothing
    auto fresh = makeProcess(7);
    parser.addProcess(fresh);
    EXPECT_EQ(parser.calls,
              (std::vector<std::string>{"add 7", "add 7", "add 7", "removed 7", "disposed 1"}));
    EXPECT_EQ(parser.removed, std::vector<std::shared_ptr<ProcessInfo>>{old});
    EXPECT_EQ(parser.disposed[0], std::vector<std::shared_ptr<ProcessInfo>>{old});
    EXPECT_FALSE(old->exited);
    EXPECT_EQ(parser.findProcess(7, now), fresh);
    EXPECT_THROW(parser.addProcess(nullptr), std::invalid_argument);
}

// A lookup answers from the table as it is now, whatever was found just before it.
TEST_F(ParserBaseTest, LookupsFollowTheTableAfterEachChange) {
    auto first = makeProcess(7);
    auto other = makeProcess(8);
    parser.addProcess(first);
    parser.addProcess(other);
    ASSERT_EQ(parser.findProcess(7, now), first);
    auto fresh = makeProcess(7);
    parser.addProcess(fresh);  // the pid reused while live
    EXPECT_EQ(parser.findProcess(7, now), fresh);
    parser.removeProcess(7, now);
    now += 181 * kSecond;  // long enough for the ended record to be disposed of
    EXPECT_EQ(parser.findProcess(7, now), nullptr);
    EXPECT_EQ(parser.findProcess(8, now), other);
    EXPECT_EQ(parser.takeFirstProcess(now), other);
    now += 181 * kSecond;
    EXPECT_EQ(parser.findProcess(8, now), nullptr);
    parser.addProcess(first);
    ASSERT_EQ(parser.findProcess(7, now), first);
    parser.clearProcesses();
    EXPECT_EQ(parser.findProcess(7, now), nullptr);
}

// The table keeps room from ended records for new ones, never the records themselves.
TEST_F(ParserBaseTest, ARecordThatLeavesTheTableIsNotHeldByIt) {
    auto fresh = makeProcess(9);
    parser.addProcess(fresh);
    std::weak_ptr<ProcessInfo> ended;
    {
        auto record = makeProcess(7);
        ended = record;
        parser.addProcess(record);
        parser.removeProcess(7, now);
    }
    parser.addProcess(fresh);         // the same record again, under a pid already live
    EXPECT_EQ(fresh.use_count(), 2);  // this test's and the table's
    auto other = makeProcess(7);
    parser.addProcess(other);  // over the ended record: disposed of
    parser.removed.clear();
    parser.disposed.clear();
    EXPECT_TRUE(ended.expired());
    EXPECT_EQ(parser.findProcess(9, now), fresh);
    EXPECT_EQ(parser.findProcess(7, now), other);
    parser.removeProcess(9, now);
    parser.removeProcess(7, now);
    EXPECT_EQ(parser.takeFirstProcess(now), nullptr);
    EXPECT_EQ(parser.findProcess(9, now), fresh);  // among the ended
}

TEST_F(ParserBaseTest, TakeFirstProcessGoesUpInUnsignedPidOrder) {
    for (std::uint32_t pid : {0x80000000U, 5U, 300U}) {
        parser.addProcess(makeProcess(pid));
    }
    parser.removeProcess(12345, now);  // not live: nothing
    std::vector<std::uint32_t> order;
    while (auto p = parser.takeFirstProcess(now)) {
        EXPECT_FALSE(p->exited);
        EXPECT_EQ(parser.findProcess(p->pid, now), p);  // now among the ended
        order.push_back(p->pid);
    }
    EXPECT_EQ(order, (std::vector<std::uint32_t>{5, 300, 0x80000000U}));
    EXPECT_EQ(parser.removed.size(), 3U);
    parser.clearProcesses();
    EXPECT_EQ(parser.findProcess(5, now), nullptr);
    EXPECT_TRUE(parser.disposed.empty());
}

TEST_F(ParserBaseTest, PredefinedPidsGetSystemPlaceholders) {
    EXPECT_TRUE(parser.isKnownPid(0));
    EXPECT_FALSE(parser.isKnownPid(1));
    parser.addPredefinedProcesses({{L"launchd", 1}});
    EXPECT_EQ(parser.predefinedProcessName(1), L"launchd");

    const auto kernel = parser.getOrCreateProcess(0, now, 1700000000000000, 0x102);
    ASSERT_NE(kernel, nullptr);
    EXPECT_EQ(kernel->imageFileName(), L"kernel_task");
    EXPECT_TRUE(kernel->systemProcess);
    EXPECT_TRUE(log.lines.empty());
    EXPECT_EQ(parser.getOrCreateProcess(0, now, 0, 0x102), kernel);  // found, not rebuilt
}

TEST_F(ParserBaseTest, UnknownPidsGetPlaceholdersWhenAllowed) {
    const auto p = parser.getOrCreateProcess(4242, now, 1700000000000001, 0x102);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(parser.calls, std::vector<std::string>{"add 4242"});  // through the hook
    EXPECT_EQ(p->imagePath.knownPathId(), 64U);
    EXPECT_EQ(p->imagePath.remainderW(), L"unknown4242");
    EXPECT_FALSE(p->systemProcess);
    EXPECT_TRUE(p->fakeHash);
    EXPECT_FALSE(p->umid.sha256().isValid());
    EXPECT_EQ(p->owner, (UserInfo{L"root:wheel", L"", L"", 0}));
    EXPECT_EQ(p->startTime, 1700000000000001);
    EXPECT_EQ(p->parent(), nullptr);
    EXPECT_EQ(p->uuid, std::nullopt);
    EXPECT_EQ(p->startKey, computeProcessStartKey(4242, 1700000000000001, p->umid.sha1(), nullptr));
    EXPECT_EQ(log.lines,
              (std::vector<RecordingReporting::Line>{{ReportingLevelDebug,
                                                      "Unknown process created for PID 4242 and "
                                                      "event EVENT_PROCESS_EXIT(0x0102)"}}));

    const std::string expected = test_support::runPython(
        "import hashlib\nprint(hashlib.sha1('unknown4242'.encode('utf-32-le')).hexdigest())\n");
    EXPECT_EQ(*p->umid.writeHex(true, true) + "\n", expected);

    // Every placeholder of one name has the same identity.
    RecordingParser other(&log, 2000, true, nullptr, true);
    EXPECT_EQ(other.getOrCreateProcess(4242, now, 5, 0x999)->umid, p->umid);
    EXPECT_EQ(log.lines.back().second,
              "Unknown process created for PID 4242 and event UnknownEvent(0x0999)");
}

TEST_F(ParserBaseTest, UnknownPidsStayUnknownWhenPlaceholdersAreOff) {
    MockTelemetryClient telemetry;
    RecordingParser strict(&log, 2000, false, &telemetry, true, &eventName);
    EXPECT_EQ(strict.getOrCreateProcess(4242, now, 0, 0x102), nullptr);
    EXPECT_TRUE(strict.calls.empty());
    EXPECT_EQ(
        log.lines,
        (std::vector<RecordingReporting::Line>{{ReportingLevelDebug,
                                                "Unknown process found for PID 4242 and event "
                                                "EVENT_PROCESS_EXIT(0x0102)"}}));
    const auto* counted = telemetry.find<telemetry::Counter<long long>>("Unknown_Process");
    ASSERT_NE(counted, nullptr);
    EXPECT_EQ(counted->count, 1);
    EXPECT_NE(strict.getOrCreateProcess(0, now, 0, 0x102), nullptr);  // predefined still works
}

TEST(ReadMaxProcessDepth, ComesFromCommonSectionWithItsDefault) {
    test_support::TempRoot root;
    FakeEnvironment environment;
    ConfigurationManager configuration(nullptr, ApplicationKind::Agent, std::nullopt, std::nullopt,
                                       &environment);
    EXPECT_EQ(readMaxProcessDepth(configuration), 2000u);
    environment.values["HV_Common_MaxProcessDepth"] = "64";
    EXPECT_EQ(readMaxProcessDepth(configuration), 64u);
}

}  // namespace
