// The notification handler over the real data access on a throwaway MariaDB: which events
// insert and which update, the full-database hour rule on an injected clock, and resolutions
// with the rule and exclusion changes behind them.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "server/access/AuditContext.h"
#include "server/dataaccess/DataAccessBase.h"
#include "server/dataaccess/DataAccessSuite.h"
#include "server/notifications/NotificationHandler.h"
#include "server/notifications/SuiteDataAccessFactory.h"
#include "support/MockReporting.h"

namespace {

// The database tests send events to the handler and compare the notifications table, read back as
// one line of text, so a wrong choice between insert and update shows as an extra or a stale row.
// The handler gets its data access from the factory and its time from now_, which a test moves by
// hand. Resolution tests go through resolve(), which collects the callback's reports in resolved_,
// and then read the tables behind them. The last test needs no database and counts the calls on an
// in-memory data access.
constexpr const char* kNotificationsDatabase = test_support::MariaDbServer::kSchemaDatabase;

using Resolved = std::tuple<NotificationType, std::int64_t, NotificationState>;

class NotificationHandlerOnMariaDb : public server_test::DataAccessSuite {
protected:
    static void SetUpTestSuite() { startMariaDbWithSchema(kNotificationsDatabase, ""); }

    void SetUp() override {
        if (!prepare(kNotificationsDatabase,
                     {"notifications", "notification_descriptions", "rules", "exclusions",
                      "exclusions_to_rules", "action_history"})) {
            return;
        }
        factory_ = std::make_unique<server_test::SuiteDataAccessFactory>(&reporting_, pool_.get(),
                                                                         &handler_);
        // The lambda reads now_ at each call, so a test that advances now_ changes the handler's
        // time without building a new handler.
        notifications_ =
            createNotificationHandler(&reporting_, factory_.get(), [this] { return now_; });
    }

    // type:object:secondary:additional info:state of every row, by id.
    std::string rows() {
        // GROUP_CONCAT over no rows gives NULL, which COALESCE turns into an empty text. A full
        // disk of 50 at /data reads 4:0:50:/data:0, with the value in the secondary id and the
        // path in the additional info. Empty additional info leaves two colons side by side, as in
        // 12:0:0::0, whereas CONCAT_WS would drop a NULL column with its separator.
        return observed(
            "SELECT COALESCE(GROUP_CONCAT(CONCAT_WS(':', type, object_id, secondary_object_id, "
            "additional_info, state) ORDER BY id SEPARATOR ','), '') FROM notifications");
    }
    std::vector<std::int32_t> ids() {
        const std::string text =
            observed("SELECT COALESCE(GROUP_CONCAT(id ORDER BY id), '') FROM notifications");
        std::vector<std::int32_t> out;
        // For "12,15" the first pass takes 12 and moves start to 3; the second finds no comma, so
        // min() turns npos into the text's size 5, takes 15 and moves start to 6, which ends the
        // loop. An empty text gives no ids.
        for (std::size_t start = 0; start < text.size();) {
            const std::size_t end = std::min(text.find(',', start), text.size());
            out.push_back(std::stoi(text.substr(start, end - start)));
            start = end + 1;
        }
        return out;
    }
    // Resolves on the suite's data access, noting every notification resolved.
    bool resolve(const std::vector<std::int32_t>& requested, NotificationState state) {
        return notifications_->resolveNotifications(
            access_.get(), requested, state,
            [this](NotificationType type, std::int64_t objectId, NotificationState resolution) {
                // The callback gives the state settled on for this notification, not the requested
                // one: a request for TypeDefault arrives here as Accepted or Resolved.
                resolved_.emplace_back(type, objectId, resolution);
            },
            &context_);
    }

    // Midnight UTC, so expected times can be read off directly. The cast is needed because the
    // system clock's own tick can be finer than microseconds, and a finer time point does not
    // convert to a coarser one by itself.
    da::SystemTimePoint now_ = std::chrono::time_point_cast<std::chrono::microseconds>(
        std::chrono::system_clock::from_time_t(1'767'225'600));  // 2026-01-01
    // Declared before notifications_ because members are destroyed in reverse order: the handler,
    // which was given a raw pointer to the factory, goes first.
    std::unique_ptr<server_test::SuiteDataAccessFactory> factory_;
    std::unique_ptr<NotificationHandler> notifications_;
    audit_log::NullAuditContext context_;
    std::vector<Resolved> resolved_;
};

// --- Insert or update -------------------------------------------------------------------------

TEST_F(NotificationHandlerOnMariaDb, AFullDiskIsOneRowPerPathKeepingTheLargerValue) {
    notifications_->onFullDisk(L"/data", 50);
    // 20 is below the stored 50, so the row keeps 50. The path decides which row is meant, so
    // /logs with its 7 gets one of its own.
    notifications_->onFullDisk(L"/data", 20);
    notifications_->onFullDisk(L"/logs", 7);
    EXPECT_EQ(rows(), "4:0:50:/data:0,4:0:7:/logs:0");
    notifications_->onFullDisk(L"/data", 80);
    EXPECT_EQ(rows(), "4:0:80:/data:0,4:0:7:/logs:0");
    EXPECT_EQ(observed("SELECT COUNT(*) FROM notifications WHERE updated IS NOT NULL"), "1");
}

TEST_F(NotificationHandlerOnMariaDb, ASha1CertificateIsInsertedOnceThenUpdatedWhateverItsName) {
    notifications_->onSha1SignatureAlgorithmUsed("first.example");
    EXPECT_EQ(observed("SELECT COUNT(*) FROM notifications WHERE updated IS NULL"), "1");
    notifications_->onSha1SignatureAlgorithmUsed("second.example");
    EXPECT_EQ(rows(), "12:0:0::0");
    EXPECT_EQ(observed("SELECT COUNT(*) FROM notifications WHERE updated IS NOT NULL"), "1");
}

TEST_F(NotificationHandlerOnMariaDb, AFullDatabaseCountsWhenTheReportBeforeCameWithinAnHour) {
    const auto activeFullDatabaseRows = [this] {
        return observed("SELECT COUNT(*) FROM notifications WHERE type = 8 AND state = 0");
    };
    // The first report alone raises nothing; a second within the hour does.
    notifications_->onFullDatabase(true);
    EXPECT_EQ(activeFullDatabaseRows(), "0");
    now_ += std::chrono::minutes(30);
    notifications_->onFullDatabase(true);
    EXPECT_EQ(activeFullDatabaseRows(), "1");

    // An hour or more after the report before, a report counts as a first one again.
    run("UPDATE notifications SET state = 3 WHERE type = 8");
    // Exactly 60 minutes no longer count as within the hour, so this report only starts a new
    // pair; the next one, 59 minutes later, completes it. The earlier row was set to state 3 so
    // that it stays out of the count of active ones.
    now_ += std::chrono::minutes(60);
    notifications_->onFullDatabase(true);
    EXPECT_EQ(activeFullDatabaseRows(), "0");
    now_ += std::chrono::minutes(59);
    notifications_->onFullDatabase(true);
    EXPECT_EQ(activeFullDatabaseRows(), "1");

    // A report that the database is not full raises none, however often it comes.
    run("UPDATE notifications SET state = 3 WHERE type = 8");
    now_ += std::chrono::hours(5);
    notifications_->onFullDatabase(false);
    notifications_->onFullDatabase(false);
    EXPECT_EQ(activeFullDatabaseRows(), "0");
    EXPECT_TRUE(notifications_->autoResolveNotifications());
}

TEST_F(NotificationHandlerOnMariaDb, AnAutomaticExclusionIsKnownByItsPairOnly) {
    EXPECT_EQ(notifications_->getAutomaticExclusionState(5, 9), NotificationState::None);
    notifications_->onAutomaticExclusionCreated(5, 9, 2, L"made for rule 9");
    EXPECT_EQ(notifications_->getAutomaticExclusionState(5, 9), NotificationState::Active);
    // Both halves of the pair have to match: exclusion 5 with rule 8 is unknown although exclusion
    // 5 is known with rule 9.
    EXPECT_EQ(notifications_->getAutomaticExclusionState(5, 8), NotificationState::None);
    EXPECT_EQ(rows(), "0:5:9:made for rule 9:0");

    // A new handler knows it from the database.
    const auto reloaded =
        createNotificationHandler(&reporting_, factory_.get(), [this] { return now_; });
    EXPECT_EQ(reloaded->getAutomaticExclusionState(5, 9), NotificationState::Active);
}

TEST_F(NotificationHandlerOnMariaDb, AFailedInsertLeavesTheNextEventToInsert) {
    server_test::StatementFaultPool faults(pool_.get(), ESqlStatement::INSERT_NOTIFICATION, 1,
                                           1146);
    // The factory reads its pool member at each create() call, so the existing handler gets its
    // next data access over the failing pool without being rebuilt.
    factory_->pool = &faults;
    notifications_->onFullDisk(L"/data", 5);
    // Zero failures left proves that the insert was tried and failed, so the empty table below is
    // not the result of an event that was never handled.
    EXPECT_EQ(faults.failuresLeft, 0);
    EXPECT_EQ(rows(), "");
    EXPECT_FALSE(reporting_.messagesAt(ReportingLevelError).empty());
    // If the handler had remembered the failed row as present, this event would only update and
    // match nothing; the 6 in the table shows an insert.
    notifications_->onFullDisk(L"/data", 6);
    EXPECT_EQ(rows(), "4:0:6:/data:0");

    // The same for a notification that exists once per type.
    faults.failuresLeft = 1;
    notifications_->onNimbraConnectivityProblem();
    EXPECT_EQ(faults.failuresLeft, 0);
    notifications_->onNimbraConnectivityProblem();
    EXPECT_EQ(rows(), "4:0:6:/data:0,2:0:0::0");
}

TEST_F(NotificationHandlerOnMariaDb, AMuteAndARulesUpdateRewriteTheirRowWithANewDescription) {
    const da::SystemTimePoint expiration = now_ + std::chrono::hours(2);
    notifications_->onDetectionsMute(3, 4, 77, L"muted", expiration);
    notifications_->onRulesExclusionsUpdate(3, 10, 20);
    EXPECT_EQ(rows(), "9:3:4:muted:0,10:0:0:3;10;20:0");
    const auto descriptions = [this] {
        return observed("SELECT GROUP_CONCAT(description_id ORDER BY id) FROM notifications");
    };
    const std::string before = descriptions();

    // Object 3 and the tertiary id 77 stay the same while the secondary id goes from 4 to 5, and
    // the existing row is rewritten instead of a second one appearing.
    notifications_->onDetectionsMute(3, 5, 77, L"muted again", expiration + std::chrono::hours(1));
    notifications_->onRulesExclusionsUpdate(4, 11, 21);
    EXPECT_EQ(rows(), "9:3:5:muted again:0,10:0:0:4;11;21:0");
    EXPECT_EQ(observed("SELECT CONCAT(tertiary_object_id, ' ', expiration) FROM notifications "
                       "WHERE type = 9"),
              "77 2026-01-01 03:00:00");
    EXPECT_NE(descriptions(), before);
}

// --- Resolution -------------------------------------------------------------------------------

TEST_F(NotificationHandlerOnMariaDb, UnknownIdsResolveNothingAndWriteNothing) {
    notifications_->onPurgeFailed(3);
    // Ids that match no notification count as success, not as an error. The purge row is there to
    // show that it stays untouched, still in state 0.
    EXPECT_TRUE(resolve({12345, 12346}, NotificationState::Accepted));
    EXPECT_TRUE(resolved_.empty());
    EXPECT_EQ(rows(), "3:3:0::0");
    EXPECT_EQ(observed("SELECT COUNT(*) FROM action_history"), "0");
}

TEST_F(NotificationHandlerOnMariaDb, AnAutomaticFilterResolvedByItsTypeDefaultEnablesItsRule) {
    run("INSERT INTO rules (ruleId, familyId, enabled) VALUES (4, 4, 0)");
    notifications_->onAutomaticFilterCreated({4, L"filter of rule 4"});
    ASSERT_TRUE(resolve(ids(), NotificationState::TypeDefault));
    EXPECT_EQ(observed("SELECT enabled FROM rules WHERE ruleId = 4"), "1");
    // The row stores the state that the default stands for, 1 for Accepted, and not TypeDefault
    // itself.
    EXPECT_EQ(rows(), "7:4:0:filter of rule 4:1");
    EXPECT_EQ(resolved_, (std::vector<Resolved>{{NotificationType::AutomaticFilterCreated, 4,
                                                 NotificationState::Accepted}}));
}

TEST_F(NotificationHandlerOnMariaDb, ADismissedAutomaticFilterIsUnexpectedButStored) {
    run("INSERT INTO rules (ruleId, familyId, enabled) VALUES (4, 4, 0)");
    notifications_->onAutomaticFilterCreated({4, L"filter of rule 4"});
    ASSERT_TRUE(resolve(ids(), NotificationState::Dismissed));
    EXPECT_EQ(observed("SELECT enabled FROM rules WHERE ruleId = 4"), "0");
    EXPECT_EQ(rows(), "7:4:0:filter of rule 4:4");
    const auto debug = reporting_.messagesAt(ReportingLevelDebug);
    EXPECT_NE(std::find(debug.begin(), debug.end(),
                        "Unexpected resolution \"4\" automatic event filter (4) notification"),
              debug.end());
}

TEST_F(NotificationHandlerOnMariaDb, ABatchOfSeveralTypesResolvesEachByItsOwnDefault) {
    run("INSERT INTO rules (ruleId, familyId, enabled) VALUES (4, 4, 0)");
    run("INSERT INTO exclusions (exclusionId, version) VALUES (1, 1)");
    // The type whose default is "resolved" comes first.
    notifications_->onFullDisk(L"/data", 1);
    notifications_->onAutomaticFilterCreated({4, L"filter"});
    notifications_->onAutomaticExclusionCreated(1, 9, 0, L"exclusion");
    // The default has to be worked out for each notification. If the result for the first one were
    // reused for the batch, the filter and the exclusion would be stored with state 3 instead of
    // 1.
    ASSERT_TRUE(resolve(ids(), NotificationState::TypeDefault));

    EXPECT_EQ(rows(), "4:0:1:/data:3,7:4:0:filter:1,0:1:9:exclusion:1");
    EXPECT_EQ(observed("SELECT enabled FROM rules WHERE ruleId = 4"), "1");
    EXPECT_EQ(observed("SELECT GROUP_CONCAT(exclusionId, ':', ruleFamilyId) FROM "
                       "exclusions_to_rules"),
              "1:9");
    EXPECT_EQ(resolved_,
              (std::vector<Resolved>{
                  {NotificationType::FullDisk, 0, NotificationState::Resolved},
                  {NotificationType::AutomaticFilterCreated, 4, NotificationState::Accepted},
                  {NotificationType::AutomaticExclusionCreated, 1, NotificationState::Accepted}}));
    // Each notification's audit record names its own resolution.
    EXPECT_EQ(observed("SELECT GROUP_CONCAT(objectId, ':', operation ORDER BY objectId) FROM "
                       "action_history WHERE objectType = 15"),
              fmt::format("{}:115,{}:113,{}:113", ids()[0], ids()[1], ids()[2]));
    // The reload after storing: the pair now answers its stored state.
    EXPECT_EQ(notifications_->getAutomaticExclusionState(1, 9), NotificationState::Accepted);
}

TEST_F(NotificationHandlerOnMariaDb, RejectingRemovesTheExclusionFromTheRuleAndDisablesTheRule) {
    run("INSERT INTO rules (ruleId, familyId, enabled) VALUES (4, 4, 1)");
    run("INSERT INTO exclusions (exclusionId, version) VALUES (1, 1)");
    // The exclusion is linked twice, and the notification names only rule 9, so the link to rule
    // 10 has to survive the rejection.
    run("INSERT INTO exclusions_to_rules (exclusionId, ruleFamilyId) VALUES (1, 9), (1, 10)");
    notifications_->onAutomaticFilterCreated({4, L"filter"});
    notifications_->onAutomaticExclusionCreated(1, 9, 0, L"exclusion");
    ASSERT_TRUE(resolve(ids(), NotificationState::Rejected));
    EXPECT_EQ(observed("SELECT enabled FROM rules WHERE ruleId = 4"), "0");
    EXPECT_EQ(observed("SELECT GROUP_CONCAT(exclusionId, ':', ruleFamilyId) FROM "
                       "exclusions_to_rules"),
              "1:10");
    EXPECT_EQ(rows(), "7:4:0:filter:2,0:1:9:exclusion:2");
}

// A data access whose description lookup fails, or answers no description, and that counts
// the rows it rewrites.
class DescriptionlessAccess final : public da::DataAccessBase,
                                    public da::IDataAccessFactory,
                                    public std::enable_shared_from_this<DescriptionlessAccess> {
public:
    // Leaving the list empty makes the handler start with no known row, so its first event inserts
    // and only later ones try to update.
    bool getCurrentNotifications(std::vector<da::NotificationInfo>*) override { return true; }
    bool newNotification(NotificationType, std::int64_t, std::int64_t, std::int64_t,
                         const std::wstring&,
                         const boost::optional<da::SystemTimePoint>&) override {
        return true;
    }
    bool getNotificationDescriptionId(NotificationType, std::int64_t, std::int64_t,
                                      const std::wstring&, std::int32_t* descriptionId) override {
        *descriptionId = 0;
        // Odd lookups fail and even ones succeed with description 0, so both ways of having no
        // description come up in turn.
        return ++lookups % 2 == 0;
    }
    bool updateNotification(NotificationType, std::string_view, std::string_view,
                            const da::NotificationBinder&) override {
        ++updates;
        return true;
    }
    int lookups = 0;
    int updates = 0;

protected:
    // shared_from_this() needs an object already owned by a shared_ptr, which the make_shared in
    // the test provides. Handing out the same object lets its counters add up.
    std::shared_ptr<da::IDataAccess> create(int) override { return shared_from_this(); }
};

// A row is rewritten with its new description or not at all: pointed at description 0 it would
// show none.
TEST(NotificationHandlerDescriptions, ARowIsNotRewrittenWithoutItsDescription) {
    RecordingReporting reporting;
    const auto access = std::make_shared<DescriptionlessAccess>();
    const auto handler = createNotificationHandler(&reporting, access.get());
    handler->onRulesExclusionsUpdate(1, 2, 3);
    handler->onRulesExclusionsUpdate(4, 5, 6);
    handler->onRulesExclusionsUpdate(7, 8, 9);
    // The first event inserts without a lookup. The second gets a failed lookup and the third a
    // description 0, and neither may reach updateNotification.
    EXPECT_EQ(access->lookups, 2);
    EXPECT_EQ(access->updates, 0);
}

}  // namespace
