// What the flush records of the cloud-sandbox outcomes it queued: the module's sandbox state,
// its sent time and the submission record of a submitted file, through the data-access layer.

#include <array>
#include <chrono>
#include <optional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "server/eventwriter/worker/WriterWorkerTestSupport.h"
#include "server/modules/ModuleRecords.h"

namespace {

using ::testing::_;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

class SandvexWorker : public SqlWriterWorker {
public:
    using SqlWriterWorker::sandvexResults;
    using SqlWriterWorker::SqlWriterWorker;
};

constexpr std::int64_t kModule = 77;
const utils::TimePoint kSentTime = utils::toTimePoint(1'700'000'000'123'456);

std::array<std::uint8_t, 32> keyBytes() {
    std::array<std::uint8_t, 32> key{};
    for (std::size_t i = 0; i < key.size(); ++i) {
        key[i] = static_cast<std::uint8_t>(0xA0 + i);
    }
    return key;
}

SandvexResult result(std::int32_t kind, std::int32_t state, std::int32_t errorCode,
                     std::optional<std::array<std::uint8_t, 32>> key,
                     std::int64_t module = kModule) {
    SandvexResult entry;
    entry.kind = kind;
    entry.state = state;
    entry.hashKey = key;
    entry.moduleId = module;
    entry.errorCode = errorCode;
    entry.sentTime = kSentTime;
    return entry;
}

class SandvexSubmission : public ::testing::Test {
protected:
    std::vector<std::string> infoLines() const {
        return env_.reporting.messagesAt(ReportingLevelInfo);
    }

    writer_worker_test::WorkerEnvironment env_;
    std::unique_ptr<SandvexWorker> worker_ =
        writer_worker_test::makeTestWorker<SandvexWorker>(env_);
};

TEST_F(SandvexSubmission, ASubmittedFileSetsStateAndSentTimeAndCreatesTheRecord) {
    const auto key = keyBytes();
    EXPECT_CALL(*env_.dataAccess,
                setModuleSandvexNorvState(kModule, ModuleSandvexNorvState::Submitted));
    EXPECT_CALL(*env_.dataAccess, setModuleSandvexNorvSentOn(kModule, kSentTime));
    EXPECT_CALL(*env_.dataAccess,
                createSandvexSubmission(key, std::chrono::microseconds(2'419'200'000'000)));
    worker_->sandvexResults.push_back(result(0, 1, 0, key));
    worker_->flush();
    EXPECT_THAT(infoLines(),
                ElementsAre("SandvexSubmission: hashKey: "
                            "A0A1A2A3A4A5A6A7A8A9AAABACADAEAFB0B1B2B3B4B5B6B7B8B9BABBBCBDBEBF, "
                            "success: yes"));
    EXPECT_TRUE(worker_->sandvexResults.empty());
}

TEST_F(SandvexSubmission, AFailedSubmissionSetsStateTwoAndCreatesNoRecord) {
    EXPECT_CALL(*env_.dataAccess,
                setModuleSandvexNorvState(kModule, ModuleSandvexNorvState::Failed));
    EXPECT_CALL(*env_.dataAccess, setModuleSandvexNorvSentOn(_, _)).Times(0);
    EXPECT_CALL(*env_.dataAccess, createSandvexSubmission(_, _)).Times(0);
    worker_->sandvexResults.push_back(result(0, 1, 13, keyBytes()));
    worker_->flush();
    ASSERT_EQ(infoLines().size(), 1u);
    EXPECT_THAT(infoLines()[0], HasSubstr("success: no"));
}

TEST_F(SandvexSubmission, WithoutHashKeyOnlyTheModuleIsUpdatedAndNothingLogged) {
    EXPECT_CALL(*env_.dataAccess,
                setModuleSandvexNorvState(kModule, ModuleSandvexNorvState::Submitted));
    EXPECT_CALL(*env_.dataAccess, setModuleSandvexNorvSentOn(kModule, kSentTime));
    EXPECT_CALL(*env_.dataAccess, createSandvexSubmission(_, _)).Times(0);
    worker_->sandvexResults.push_back(result(0, 1, 0, std::nullopt));
    worker_->flush();
    EXPECT_TRUE(infoLines().empty());
}

TEST_F(SandvexSubmission, OnlyOutcomesOfKindZeroWithARealStateAreRecorded) {
    EXPECT_CALL(*env_.dataAccess, setModuleSandvexNorvState(_, _)).Times(0);
    EXPECT_CALL(*env_.dataAccess, createSandvexSubmission(_, _)).Times(0);
    for (const auto& [kind, state] : {std::pair{1, 1}, std::pair{0, 0}, std::pair{0, -1}}) {
        worker_->sandvexResults.push_back(result(kind, state, 0, keyBytes()));
    }
    worker_->flush();
    EXPECT_TRUE(infoLines().empty());
    EXPECT_TRUE(worker_->sandvexResults.empty());
}

TEST_F(SandvexSubmission, AFileWithoutModuleRowStillGetsItsSubmissionRecord) {
    EXPECT_CALL(*env_.dataAccess, setModuleSandvexNorvState(_, _)).Times(0);
    EXPECT_CALL(*env_.dataAccess, createSandvexSubmission(keyBytes(), _));
    worker_->sandvexResults.push_back(result(0, 1, 0, keyBytes(), -1));
    worker_->flush();
}

}  // namespace
