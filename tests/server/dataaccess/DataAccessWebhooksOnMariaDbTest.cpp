// Webhook receivers stored, started, advanced, failed, disabled and looked up by address, and
// the four event streams read in batches, against a real MariaDB with the project's schema.
// Rows are put in with plain SQL and read back by an observer session.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <boost/uuid/uuid.hpp>

#include "ETWMonitorCommon/Utility/Uuid.h"
#include "server/dataaccess/DataAccess.h"
#include "server/dataaccess/DataAccessMariaDbSupport.h"
#include "server/dataaccess/RowFaultPool.h"
#include "server/sql/MariaDbTestSupport.h"
#include "server/sql/SqlStatementsHandler.h"
#include "server/sql/mariadb/MariaDbConnectionManager.h"
#include "support/ForwardingConnection.h"
#include "support/MariaDbSuite.h"
#include "support/MockReporting.h"
#include "support/PythonOracle.h"
#include "support/TestPaths.h"

namespace {

using server_test::firstRowOf;
using server_test::repeatedDigitUuid;
using server_test::repeatedDigitUuidLiteral;
using server_test::runStatement;

// Suite setup, the observer and the pool take the database name from here and must agree on it, or
// the access would not see the rows that the observer puts in.
constexpr const char* kWebhooksDatabase = test_support::MariaDbServer::kSchemaDatabase;
// 2023-11-14 22:13:20 UTC.
const da::SystemTimePoint kWebhooksNoon{std::chrono::seconds(1700000000)};

// Two ways lead into one database: observer_ writes and checks rows with plain SQL, while access_
// does the work under test through pool_. A mistake that the access made alike in writing and
// reading would still show in the observer's answer.
class DataAccessWebhooksOnMariaDb : public test_support::MariaDbSuite {
protected:
    // GoogleTest runs this once for the whole suite, so rows outlive a test and SetUp has to clear
    // them.
    static void SetUpTestSuite() { startMariaDbWithSchema(kWebhooksDatabase, ""); }

    void SetUp() override {
        MariaDbSuite::SetUp();
        // Without a server the observer, the pool and the access stay null, so nothing below may
        // run.
        if (!server_) {
            return;
        }
        // The state belongs to the process, not to one DataAccess, so it is reset before a test as
        // well as after it.
        DataAccess::resetProcessStateForTesting();
        SqlRetryWait wait;
        // The replacement wait returns at once, so a retried read does not hold up the test. It is
        // set through a static call and is not tied to access_, as some tests build a second
        // DataAccess.
        wait.wait = [](std::int64_t) { return false; };
        DataAccess::setRetryWaitForTesting(wait);
        observer_ = server_->connect(kWebhooksDatabase);
        // DELETE empties the tables but does not restart generated ids, so a receiver's id depends
        // on the tests run before. Tests look it up instead of assuming 1.
        for (const char* table :
             {"webhooks_receivers", "incidents", "alarms", "action_history", "computer_groups"}) {
            run(fmt::format("DELETE FROM {}", table));
        }
        pool_ = server_test::makeLocalMariaDbPool(&reporting_, *server_, kWebhooksDatabase);
        access_ =
            std::make_unique<DataAccess>(&reporting_, pool_.get(), nullptr, &handler_, nullptr, 10);
    }

    void TearDown() override { DataAccess::resetProcessStateForTesting(); }

    // Gives the first column of the first row and drops the rest. A check of several columns has
    // to join them in its query, as the CONCAT_WS below does.
    std::string observed(const std::string& query) { return firstRowOf(*observer_, query).at(0); }
    void run(const std::string& statement) { runStatement(*observer_, statement); }
    std::vector<da::WebhooksReceiverDbRecord> receivers() {
        std::vector<da::WebhooksReceiverDbRecord> all;
        // EXPECT and not ASSERT, because GoogleTest's fatal macros return without a value and do
        // not compile in a function that returns one.
        EXPECT_TRUE(access_->getAllWebhookReceivers(&all));
        return all;
    }
    // Looks up by host alone and puts the name into the SQL as it is, so a test must use a host
    // once and without quotes. std::stoi throws if the answer is not a number.
    int receiverIdOf(const std::string& host) {
        return std::stoi(
            observed(fmt::format("SELECT id FROM webhooks_receivers WHERE host = '{}'", host)));
    }

    // Order matters from here down: access_ is given plain pointers to handler_, reporting_ and
    // the pool, so it is declared last and destroyed first.
    const SqlStatementsHandler handler_{EDbmsType::MySql, test_support::sourcePath("server/sql")};
    RecordingReporting reporting_;
    std::unique_ptr<dbc::mariadb::MariaDbConnection> observer_;
    std::unique_ptr<dbc::mariadb::MariaDbConnectionManager> pool_;
    std::unique_ptr<DataAccess> access_;
};

// --- Receivers --------------------------------------------------------------------------------

TEST_F(DataAccessWebhooksOnMariaDb, ReceiversAreStoredAndADisabledOneIsEnabledAfresh) {
    // The fields are host, port, second host and second port; an empty host with port 0 stands for
    // no second address.
    ASSERT_TRUE(access_->insertWebhookReceivers(
        {{"hooks.example.org", 443, "relay.example.org", 8443}, {"::1", 8080, "", 0}}));
    const auto stored = receivers();
    ASSERT_EQ(stored.size(), 2U);
    EXPECT_EQ(stored[0].address, "hooks.example.org:443");
    EXPECT_EQ(stored[0].secondAddress, "relay.example.org:8443");
    // The insert passes neither text nor number. They read back as an empty string and 1, the same
    // values that NULL columns give in the address test below.
    EXPECT_EQ(stored[0].extraText, "");
    EXPECT_EQ(stored[0].extraNumber, 1U);
    EXPECT_FALSE(stored[0].unavailableTimestamp);
    EXPECT_TRUE(stored[0].enabled);
    // Host and port are joined with a plain colon, and an IPv6 host gets no brackets: "::1" and
    // 8080 become "::1:8080".
    EXPECT_EQ(stored[1].address, "::1:8080");

    // Disabled after failing, then added again: enabled, failures forgotten, and started anew
    // (its old positions would have it sent everything it missed meanwhile).
    const int id = stored[0].id;
    // Incident 40 sets the end of the incident stream apart from the old position 5, so the last
    // position check can tell a new start from a resumed one.
    run("INSERT INTO incidents (incidentId, name, description, recommendedActions, severity, "
        "creationTime, lastUpdateTime) VALUES (40, 'i', '', '', 1, NOW(), NOW())");
    // The positions are filled first, since a receiver that was never started has none and the
    // check for a cleared position would then prove nothing.
    run(
        fmt::format("UPDATE webhooks_receivers SET incidentIdProgress = 5, alarmIdProgress = 6, "
                    "incidentHistoryProgress = 7, alarmHistoryProgress = 8 WHERE id = {}",
                    id));
    ASSERT_TRUE(access_->updateWebhooksFailsCounter(id, 9));
    ASSERT_TRUE(access_->updateWebhooksUnavailableTimestamp(id, kWebhooksNoon));
    ASSERT_TRUE(access_->setWebhookEnabled(id, false));
    EXPECT_EQ(observed(fmt::format("SELECT enabled FROM webhooks_receivers WHERE id = {}", id)),
              "0");
    // Host and port match the stored row, so that row is changed in place: the count stays 2 and
    // the checks find the new values under the old id.
    ASSERT_TRUE(
        access_->insertWebhookReceivers({{"hooks.example.org", 443, "relay.example.org", 8443}}));
    EXPECT_EQ(observed("SELECT COUNT(*) FROM webhooks_receivers"), "2");
    // CONCAT_WS skips NULL values, so COALESCE turns them into '-'. The expected text reads:
    // enabled, no failures, no unavailable time, no incident position.
    EXPECT_EQ(observed(fmt::format("SELECT CONCAT_WS(',', enabled, failsCounter, "
                                   "COALESCE(unavailableSince, '-'), "
                                   "COALESCE(incidentIdProgress, '-')) FROM webhooks_receivers "
                                   "WHERE id = {}",
                                   id)),
              "1,0,-,-");
    ASSERT_TRUE(access_->initNewWebhooksReceivers());
    EXPECT_EQ(receivers()[0].idProgress1, 40);

    // Nothing to add runs nothing and is no failure.
    EXPECT_TRUE(access_->insertWebhookReceivers({}));
    EXPECT_EQ(observed("SELECT COUNT(*) FROM webhooks_receivers"), "2");
}

TEST_F(DataAccessWebhooksOnMariaDb, StartingGivesNewReceiversTheStreamsEndsAndClearsFailures) {
    ASSERT_TRUE(access_->insertWebhookReceivers({{"a", 1, "", 0}}));
    const int started = receiverIdOf("a");
    // A count other than 0 is needed here, or the check after the start could not show that
    // starting clears it.
    ASSERT_TRUE(access_->updateWebhooksFailsCounter(started, 4));
    // No events at all: the streams' ends are 0.
    ASSERT_TRUE(access_->initNewWebhooksReceivers());
    auto stored = receivers();
    EXPECT_EQ(stored[0].idProgress1, 0);
    EXPECT_EQ(stored[0].failsCounter, 0U);

    run("INSERT INTO incidents (incidentId, name, description, recommendedActions, severity, "
        "creationTime, lastUpdateTime) VALUES (12, 'i', '', '', 1, NOW(), NOW())");
    run("INSERT INTO alarms (alarmId, eventId, groupId) VALUES (30, 1, 1)");
    // The id 5000000000 is above 4294967295, the largest unsigned 32-bit value, so a history
    // position cut to 32 bits anywhere on the way would fail the test.
    run("INSERT INTO action_history (id, objectId, objectType, operation, time) VALUES "
        "(5000000000, 12, 13, 2, NOW())");
    ASSERT_TRUE(access_->insertWebhookReceivers({{"b", 2, "", 0}}));
    // The first receiver is already started and now has failures again, so the next call has to
    // treat its positions and its failure count differently.
    ASSERT_TRUE(access_->updateWebhooksFailsCounter(started, 3));
    ASSERT_TRUE(access_->initNewWebhooksReceivers());
    stored = receivers();
    ASSERT_EQ(stored.size(), 2U);
    // The started receiver keeps its positions; only its failure count is cleared.
    EXPECT_EQ(stored[0].idProgress1, 0);
    EXPECT_EQ(stored[0].failsCounter, 0U);
    EXPECT_EQ(stored[1].idProgress1, 12);
    EXPECT_EQ(stored[1].idProgress2, 30);
    // Both history positions get the end of the one action_history table. Its single row has
    // object type 13, which the alarm change stream does not deliver, yet the alarm position
    // starts there too.
    EXPECT_EQ(stored[1].actionHistoryProgress1, 5000000000);
    EXPECT_EQ(stored[1].actionHistoryProgress2, 5000000000);
    // Nobody left to start.
    EXPECT_FALSE(access_->initNewWebhooksReceivers());
}

TEST_F(DataAccessWebhooksOnMariaDb, ProgressFailuresAndUnavailabilityAreReadBack) {
    ASSERT_TRUE(access_->insertWebhookReceivers({{"a", 1, "", 0}, {"b", 2, "", 0}}));
    da::WebhooksReceiverDbRecord progress;
    progress.id = receiverIdOf("a");
    progress.idProgress1 = 11;
    progress.idProgress2 = 22;
    // Both history values exceed 2147483647, so they need more than a signed 32-bit integer. They
    // differ by one, so two swapped columns would be noticed.
    progress.actionHistoryProgress1 = 3000000001;
    progress.actionHistoryProgress2 = 3000000002;
    EXPECT_TRUE(access_->updateSingleWebhooksProgress(progress));
    // No receiver has this id. The update then answers false, which tells the caller that no
    // position was stored.
    progress.id = 999;
    EXPECT_FALSE(access_->updateSingleWebhooksProgress(progress));

    // 4000000000 fits an unsigned 32-bit integer but not a signed one, so the counter has to stay
    // unsigned when bound, stored and read.
    ASSERT_TRUE(access_->updateWebhooksFailsCounter(receiverIdOf("a"), 4000000000U));
    ASSERT_TRUE(access_->updateWebhooksUnavailableTimestamp(receiverIdOf("a"), kWebhooksNoon));
    ASSERT_TRUE(access_->updateWebhooksUnavailableTimestamp(receiverIdOf("b"),
                                                            kWebhooksNoon + std::chrono::hours(1)));
    auto stored = receivers();
    EXPECT_EQ(stored[0].idProgress1, 11);
    EXPECT_EQ(stored[0].idProgress2, 22);
    EXPECT_EQ(stored[0].actionHistoryProgress1, 3000000001);
    EXPECT_EQ(stored[0].actionHistoryProgress2, 3000000002);
    EXPECT_EQ(stored[0].failsCounter, 4000000000U);
    ASSERT_TRUE(stored[0].unavailableTimestamp);
    EXPECT_TRUE(*stored[0].unavailableTimestamp == kWebhooksNoon);
    // The stored text is compared as well, because a time zone shift applied in both writing and
    // reading would cancel out in the check above.
    EXPECT_EQ(observed("SELECT unavailableSince FROM webhooks_receivers WHERE host = 'a'"),
              "2023-11-14 22:13:20");

    // Unreachable since before the limit: disabled; since after it: kept.
    ASSERT_TRUE(access_->disableExpiredReceivers(kWebhooksNoon + std::chrono::minutes(1)));
    stored = receivers();
    EXPECT_FALSE(stored[0].enabled);
    EXPECT_TRUE(stored[1].enabled);

    // Reachable again: the time is cleared to NULL, and reads back as none.
    ASSERT_TRUE(access_->updateWebhooksUnavailableTimestamp(receiverIdOf("b"), boost::none));
    EXPECT_EQ(observed("SELECT COALESCE(unavailableSince, 'NULL') FROM webhooks_receivers WHERE "
                       "host = 'b'"),
              "NULL");
    EXPECT_FALSE(receivers()[1].unavailableTimestamp);
    // A zero date-time is no time either.
    run("UPDATE webhooks_receivers SET unavailableSince = '1970-01-01 00:00:00' WHERE host = 'b'");
    // The start of the Unix epoch reads as no time, just like NULL, so that moment cannot be told
    // apart from a reachable receiver.
    EXPECT_FALSE(receivers()[1].unavailableTimestamp);
}

TEST_F(DataAccessWebhooksOnMariaDb, AddressesSplitAtTheLastColon) {
    run("INSERT INTO webhooks_receivers (host, port, extraText, extraNumber) VALUES "
        "('h', 80, 'note', 7), ('::1', 8443, NULL, NULL), ('off', 81, NULL, NULL)");
    run("UPDATE webhooks_receivers SET enabled = 0 WHERE host = 'off'");
    // A false answer has two kinds: a well-formed address without an enabled receiver is silent,
    // while an address that cannot be split into host and port is also logged as an error.
    struct AddressCase {
        const char* address;
        bool found;
        bool logged;
    };
    // "::1:8443" splits into "::1" and 8443, and the bracketed form reaches the same row. "h:81"
    // has no row and "off:81" is disabled. The last four lack a usable port: no colon, nothing
    // after it, "8x", and in "[::1]" the last colon leaves "1]".
    const AddressCase cases[] = {
        {"h:80", true, false},  {"[::1]:8443", true, false}, {"::1:8443", true, false},
        {"h:81", false, false}, {"off:81", false, false},    {"h", false, true},
        {"h:", false, true},    {"h:8x", false, true},       {"[::1]", false, true},
    };
    for (const AddressCase& c : cases) {
        // Cleared per case so that the count below belongs to this address: one error from each of
        // the two lookups makes 2.
        reporting_.lines.clear();
        EXPECT_EQ(access_->isWebhooksReceiverEnabled(c.address), c.found) << c.address;
        da::WebhooksReceiverDbRecord receiver;
        // Both fields are set beforehand to show what the lookup writes: a miss must leave the
        // text alone, and enabled must stay true in either case.
        receiver.extraText = "untouched";
        receiver.enabled = true;
        EXPECT_EQ(access_->getSingleEnabledWebhooksReceiver(c.address, &receiver), c.found)
            << c.address;
        if (!c.found) {
            EXPECT_EQ(receiver.extraText, "untouched") << c.address;
        }
        EXPECT_TRUE(receiver.enabled) << c.address;
        EXPECT_EQ(reporting_.messagesAt(ReportingLevelError).size(), c.logged ? 2U : 0U)
            << c.address;
    }
    da::WebhooksReceiverDbRecord receiver;
    ASSERT_TRUE(access_->getSingleEnabledWebhooksReceiver("h:80", &receiver));
    EXPECT_EQ(receiver.address, "h:80");
    // Without a second host the address is ":0" and not empty, so testing it for emptiness does
    // not tell whether there is one.
    EXPECT_EQ(receiver.secondAddress, ":0");
    EXPECT_EQ(receiver.extraText, "note");
    EXPECT_EQ(receiver.extraNumber, 7U);
    // The receiver found is enabled, yet the field keeps the false it had. The lookup does not
    // fill it, so callers must go by the return value.
    EXPECT_FALSE(receiver.enabled);
    ASSERT_TRUE(access_->getSingleEnabledWebhooksReceiver("[::1]:8443", &receiver));
    // The record still holds "note" and 7 from the lookup before, so NULL columns have to
    // overwrite them with the defaults.
    EXPECT_EQ(receiver.extraText, "");
    EXPECT_EQ(receiver.extraNumber, 1U);
}

TEST_F(DataAccessWebhooksOnMariaDb, ActiveReceiversGrowUpToTheMaximum) {
    ASSERT_TRUE(
        access_->insertWebhookReceivers({{"a", 1, "", 0}, {"b", 2, "", 0}, {"c", 3, "", 0}}));
    // Disabled and enabled again, "b" must count as enabled below, which checks both directions of
    // the switch.
    ASSERT_TRUE(access_->setWebhookEnabled(receiverIdOf("b"), false));
    ASSERT_TRUE(access_->setWebhookEnabled(receiverIdOf("b"), true));

    std::vector<std::string> active{"a:1"};
    // Starts at 5 to show that the call adds to the counter and does not set it: one new receiver
    // makes 6.
    int added = 5;
    // "a:1" is already served; "b:2" fits; "c:3" does not and is only logged.
    EXPECT_TRUE(access_->syncActiveWebhooksReceivers(2, active, added));
    EXPECT_EQ(active, (std::vector<std::string>{"a:1", "b:2"}));
    EXPECT_EQ(added, 6);
    EXPECT_EQ(reporting_.messagesAt(ReportingLevelInfo),
              (std::vector<std::string>{"Webhooks: new receiver 'c:3' was not added. Thread pool "
                                        "reached its maximal capacity: 2 receivers"}));

    // Full and nothing added: false, and each address already served is left alone.
    reporting_.lines.clear();
    // The list already holds 2 of 2, so "c:3" is turned down and logged again. The false answer
    // means that nobody was added.
    added = 0;
    EXPECT_FALSE(access_->syncActiveWebhooksReceivers(2, active, added));
    EXPECT_EQ(active.size(), 2U);
    EXPECT_EQ(reporting_.messagesAt(ReportingLevelInfo).size(), 1U);

    // A read retried after a lock wait adds nobody twice.
    server_test::RowFaultPool faults(pool_.get(),
                                     ESqlStatement::GET_ADDRS_OF_ENABLED_WEBHOOKS_RECEIVERS);
    DataAccess retried(&reporting_, &faults, nullptr, &handler_, nullptr, 10);
    // With an empty list and room for 10, all three are new. Rows kept from the failed attempt
    // would show as a repeated address or a count above 3.
    active.clear();
    added = 0;
    EXPECT_TRUE(retried.syncActiveWebhooksReceivers(10, active, added));
    // Shows that the planned fault really happened; without this check the test would also pass if
    // no read had failed.
    EXPECT_EQ(*faults.failuresLeft, 0);
    EXPECT_EQ(active, (std::vector<std::string>{"a:1", "b:2", "c:3"}));
    EXPECT_EQ(added, 3);
}

// --- Event batches ---------------------------------------------------------------------------

TEST_F(DataAccessWebhooksOnMariaDb, NewIncidentsAndAlarmsAfterThePosition) {
    run("INSERT INTO incidents (incidentId, name, description, recommendedActions, severity, "
        "accessGroupId, creationTime, lastUpdateTime) VALUES "
        "(3, 'a', '', '', 1, 0, '2023-11-14 22:13:20', NOW()), "
        "(4, 'b', '', '', 1, 6, '2023-11-14 23:13:20', NOW()), "
        "(9, 'c', '', '', 1, 0, '2023-11-15 22:13:20', NOW())");
    // Starts with one element, so the size of 1 below shows that the batch replaces what the
    // vector held.
    std::vector<da::IncidentId> incidents(1);
    // The position is exclusive and the last argument caps the batch: of incidents 3, 4 and 9,
    // position 3 with a limit of 1 gives just 4.
    EXPECT_TRUE(access_->getWebhooksEventsBatch(3, &incidents, 1));
    ASSERT_EQ(incidents.size(), 1U);
    EXPECT_EQ(incidents[0].id, 4);
    EXPECT_EQ(incidents[0].secondId, 6);
    // The incident was inserted without a uuid, and the expected one is built from its id and 13,
    // the object type that incident rows have in action_history.
    EXPECT_EQ(incidents[0].uuid, utils::uuidFromNumber(4, 13));
    EXPECT_EQ(incidents[0].time, kWebhooksNoon + std::chrono::hours(1));
    // Nothing after the last: emptied, false.
    EXPECT_FALSE(access_->getWebhooksEventsBatch(9, &incidents, 10));
    EXPECT_TRUE(incidents.empty());

    // Alarm 7 has its optional columns filled and alarm 8 has NULL in them, so one batch covers
    // both ways of reading them.
    run(
        fmt::format("INSERT INTO alarms (alarmId, eventId, groupId, alarmUuid, alarmTime, "
                    "processUuid) VALUES (7, 1, 2, {}, '2023-11-14 22:13:20', {}), "
                    "(8, 1, 3, NULL, NULL, NULL)",
                    repeatedDigitUuidLiteral(1), repeatedDigitUuidLiteral(2)));
    std::vector<da::AlarmId> alarms;
    // A read retried after a lock wait delivers each alarm once.
    server_test::RowFaultPool faults(pool_.get(), ESqlStatement::GET_NEXT_ALARM_BY_ID);
    DataAccess retried(&reporting_, &faults, nullptr, &handler_, nullptr, 10);
    EXPECT_TRUE(retried.getWebhooksEventsBatch(0, &alarms, 10));
    EXPECT_EQ(*faults.failuresLeft, 0);
    ASSERT_EQ(alarms.size(), 2U);
    EXPECT_EQ(alarms[0].id, 7);
    EXPECT_EQ(alarms[0].secondId, 2);
    EXPECT_EQ(alarms[0].uuid, repeatedDigitUuid(1));
    EXPECT_EQ(alarms[0].time, kWebhooksNoon);
    EXPECT_EQ(alarms[0].secondUuid, repeatedDigitUuid(2));
    // A NULL alarm uuid becomes the nil uuid and is not built from the id, unlike an incident's. A
    // NULL time becomes the epoch.
    EXPECT_EQ(alarms[1].uuid, boost::uuids::uuid{});
    EXPECT_EQ(alarms[1].time, da::SystemTimePoint{});
    EXPECT_FALSE(access_->getWebhooksEventsBatch(8, &alarms, 10));
    EXPECT_TRUE(alarms.empty());
}

TEST_F(DataAccessWebhooksOnMariaDb, IncidentChangesCarryTheirOperationsDetails) {
    run("INSERT INTO incidents (incidentId, name, description, recommendedActions, severity, "
        "accessGroupId, creationTime, lastUpdateTime) VALUES (5, 'a', '', '', 1, 4, NOW(), NOW())");
    // Row 5 of the history below names this entry by its secondaryId 21, and the uuid in that
    // change's details has to come from here.
    run(
        fmt::format("INSERT INTO computer_groups (groupId, name, groupUuid, isGroup) VALUES "
                    "(21, 'pc', {}, 0)",
                    repeatedDigitUuidLiteral(3)));
    // id, incident, operation, text, object id; row 12 is another object type, row 13 failed,
    // row 14 is an operation outside the stream.
    run("INSERT INTO action_history (id, objectId, secondaryId, objectType, operation, result, "
        "name, time) VALUES "
        "(1, 5, -1, 13, 101, 0, '7', '2023-11-14 22:13:20'), (2, 5, -1, 13, 101, 0, '7,3', NOW()), "
        "(3, 5, -1, 13, 101, 0, '7,x', NOW()), (4, 5, -1, 13, 101, 0, 'x', NOW()), "
        "(5, 5, 21, 13, 102, 0, '3', NOW()), (6, 77, 1234, 13, 103, 0, '1', NOW()), "
        "(7, 5, -1, 13, 104, 0, ' 42', NOW()), (8, 5, -1, 13, 2, 0, '9', NOW()), "
        "(9, 5, -1, 13, 104, 0, '99999999999', NOW()), (12, 5, -1, 1, 101, 0, '1', NOW()), "
        "(13, 5, -1, 13, 101, 2, '1', NOW()), (14, 5, -1, 13, 4, 0, '1', NOW())");
    std::vector<da::IncidentUpdated> changes;
    // The vector's element type picks the stream. Positions here are action_history ids, hence the
    // 64-bit literals.
    ASSERT_TRUE(access_->getWebhooksEventsBatch(0LL, &changes, 100));
    ASSERT_EQ(changes.size(), 9U);
    using Details = da::IncidentUpdateDetails;
    // Rows 1 to 4: '7' gives one number and '7,3' a pair; '7,x' keeps the 7 and drops the bad
    // half; 'x' gives no details. Rows 5 and 6 take the object from secondaryId and its kind from
    // the text. In row 7 the space before 42 is accepted. Row 8's operation 2 carries no details
    // whatever its text, and row 9's 99999999999 does not fit a 32-bit integer.
    const Details expected[] = {
        da::IncidentPairDetails{7, std::nullopt},
        da::IncidentPairDetails{7, 3},
        da::IncidentPairDetails{7, std::nullopt},
        std::monostate{},
        da::IncidentObjectDetails{21, 3, repeatedDigitUuid(3)},
        // No stored alarm 1234: its uuid is made from its id and kind.
        da::IncidentObjectDetails{1234, 1, utils::uuidFromNumber(1234, 1)},
        da::IncidentValueDetails{42},
        std::monostate{},
        std::monostate{},
    };
    for (std::size_t i = 0; i < changes.size(); ++i) {
        EXPECT_EQ(changes[i].actionHistoryId, i + 1);
        EXPECT_TRUE(changes[i].details == expected[i]) << "row " << i + 1;
    }
    EXPECT_EQ(changes[0].incidentId, 5);
    EXPECT_EQ(changes[0].operation, 101U);
    EXPECT_EQ(changes[0].secondId, 4);
    EXPECT_EQ(changes[0].incidentUuid, utils::uuidFromNumber(5, 13));
    EXPECT_EQ(changes[0].time, kWebhooksNoon);
    // An incident no longer stored has no access group.
    EXPECT_EQ(changes[5].secondId, 0);

    // Position 4 with a limit of 2 gives rows 5 and 6.
    EXPECT_TRUE(access_->getWebhooksEventsBatch(4LL, &changes, 2));
    ASSERT_EQ(changes.size(), 2U);
    EXPECT_EQ(changes[0].actionHistoryId, 5U);
    // Rows 12 to 14 do come after 9, but none of them belongs to the stream, so the answer is
    // false and the vector is emptied.
    EXPECT_FALSE(access_->getWebhooksEventsBatch(9LL, &changes, 2));
    EXPECT_TRUE(changes.empty());
}

TEST_F(DataAccessWebhooksOnMariaDb, AlarmChangesAndCheckpoints) {
    // Alarm 9 is older than alarm 8 despite its higher id, which the checkpoint search below has
    // to step over.
    run(fmt::format(
        "INSERT INTO alarms (alarmId, eventId, groupId, alarmUuid, alarmTime) VALUES "
        "(7, 1, 2, {}, '2023-11-14 22:13:20'), (8, 1, 2, NULL, '2023-11-14 23:13:20'), "
        "(9, 1, 2, NULL, '2023-11-14 21:13:20'), (10, 1, 2, NULL, '2023-11-15 00:00:00')",
        repeatedDigitUuidLiteral(4)));
    run("INSERT INTO action_history (id, objectId, objectType, operation, time) VALUES "
        "(1, 7, 1, 10, '2023-11-14 22:13:20'), (2, 7, 1, 11, '2023-11-14 23:13:20'), "
        "(3, 7, 1, 13, NOW()), (4, 7, 13, 10, NOW()), (5, 99, 1, 12, '2023-11-15 00:00:00')");
    std::vector<da::AlarmModificationInfo> changes;
    ASSERT_TRUE(access_->getWebhooksEventsBatch(0LL, &changes, 10));
    // Rows 1, 2 and 5 remain: row 3 has an operation outside the stream and row 4 another object
    // type.
    ASSERT_EQ(changes.size(), 3U);
    EXPECT_EQ(changes[0].alarmId, 7);
    EXPECT_EQ(changes[0].operation, 10U);
    EXPECT_EQ(changes[0].secondId, 2);
    EXPECT_EQ(changes[0].uuid, repeatedDigitUuid(4));
    EXPECT_EQ(changes[0].time, kWebhooksNoon);
    EXPECT_EQ(changes[1].operation, 11U);
    EXPECT_EQ(changes[2].actionHistoryId, 5U);
    // Alarm 99 is not stored. Its change is still delivered, with a nil uuid, so a receiver can
    // get changes of alarms that are gone.
    EXPECT_EQ(changes[2].uuid, boost::uuids::uuid{});
    EXPECT_FALSE(access_->getWebhooksEventsBatch(5LL, &changes, 10));
    EXPECT_TRUE(changes.empty());

    // The first id after the given one whose row is newer than the time.
    int alarm = 7;
    // The argument is both input and output: the search starts after 7 and overwrites it with 8,
    // whose time is an hour past the limit.
    EXPECT_TRUE(access_->getFirstAlarmCheckpointNewerThan(&alarm, kWebhooksNoon));
    EXPECT_EQ(alarm, 8);
    alarm = 8;
    EXPECT_TRUE(access_->getFirstAlarmCheckpointNewerThan(&alarm, kWebhooksNoon));
    EXPECT_EQ(alarm, 10);
    // Nothing follows alarm 10, so the answer is false and the caller's position stays as it was.
    EXPECT_FALSE(access_->getFirstAlarmCheckpointNewerThan(&alarm, kWebhooksNoon));
    EXPECT_EQ(alarm, 10);
    long long history = 0;
    EXPECT_TRUE(access_->getFirstActionHistoryCheckpointNewerThan(&history, kWebhooksNoon));
    // Row 1 has exactly the given time and is passed over, as newer means strictly later; row 2 is
    // the first that qualifies.
    EXPECT_EQ(history, 2);
    run("INSERT INTO incidents (incidentId, name, description, recommendedActions, severity, "
        "creationTime, lastUpdateTime) VALUES (3, 'a', '', '', 1, '2023-11-14 22:13:20', NOW()), "
        "(6, 'b', '', '', 1, '2023-11-14 22:13:21', NOW())");
    int incident = 0;
    EXPECT_TRUE(access_->getFirstIncidentCheckpointNewerThan(&incident, kWebhooksNoon));
    // Incident 3 has the limit's own time and incident 6 is one second later, so 6 is the answer.
    EXPECT_EQ(incident, 6);
    EXPECT_FALSE(access_->getFirstIncidentCheckpointNewerThan(&incident, kWebhooksNoon));
    EXPECT_EQ(incident, 6);
}

// --- Without a database ----------------------------------------------------------------------

TEST(WebhooksStart, BindsZerosWhenThePositionsQueryGivesNoRow) {
    const SqlStatementsHandler handler{EDbmsType::MySql, test_support::sourcePath("server/sql")};
    test_support::RecordingConnections connections;
    DataAccess access(nullptr, &connections, nullptr, &handler, nullptr, 1);
    EXPECT_FALSE(access.initNewWebhooksReceivers());
    // The third statement takes the new positions, and the count is asserted first because the
    // next check indexes it.
    ASSERT_EQ(connections.log->prepared.size(), 3U);
    using Binding = test_support::RecordingConnection::Binding;
    // Without a row the four positions are still bound, as zeros: two 32-bit values for incidents
    // and alarms, then two 64-bit ones for the histories.
    EXPECT_EQ(connections.log->prepared[2]->runs,
              (std::vector<test_support::RecordingConnection::Bindings>{
                  {{0, Binding{"setInt", "0"}},
                   {1, Binding{"setInt", "0"}},
                   {2, Binding{"setInt64", "0"}},
                   {3, Binding{"setInt64", "0"}}}}));
}

// A statements file of the test's own, with the other dialect's texts.
class WebhooksOnSqlServer : public ::testing::Test {
protected:
    // Writes the statements file before building the handler, which is given the directory and not
    // the file. The argument is the inside of a JSON object, so an empty string gives a valid file
    // without statements. Doubled braces are fmt's way to write a single one.
    std::unique_ptr<SqlStatementsHandler> statementsWith(const std::string& statements) {
        test_support::writeFile(
            scratch_.path() / "sql_statements.json",
            fmt::format(R"json({{"macros": {{}}, "statements": {{{}}}}})json", statements));
        return std::make_unique<SqlStatementsHandler>(EDbmsType::MsSql, scratch_.path().string());
    }

    test_support::TempDir scratch_;
    test_support::RecordingConnections connections_;
    RecordingReporting reporting_;
};

TEST_F(WebhooksOnSqlServer, ReceiversAreInsertedWithTheDialectsStatement) {
    const auto statements = statementsWith(
        R"("INSERT_OR_REENABLE_WEBHOOK": {"MicrosoftSQL": "EXEC insert_or_reenable_webhook ?, ?, ?, ?"})");
    DataAccess access(&reporting_, &connections_, nullptr, statements.get(), nullptr, 1);
    EXPECT_TRUE(access.insertWebhookReceivers({{"a", 1, "b", 2}, {"c", 3, "", 0}}));
    // Both receivers share one prepared statement, which is run once per receiver with new
    // bindings.
    ASSERT_EQ(connections_.log->prepared.size(), 1U);
    const auto& runs = connections_.log->prepared[0]->runs;
    ASSERT_EQ(runs.size(), 2U);
    EXPECT_EQ(runs[0].at(0).value, "a");
    // The recording keeps bound values as text, so the port 1 is compared as "1".
    EXPECT_EQ(runs[0].at(1).value, "1");
    EXPECT_EQ(runs[0].at(2).value, "b");
    EXPECT_EQ(runs[0].at(3).value, "2");
    EXPECT_EQ(runs[1].at(0).value, "c");
}

TEST_F(WebhooksOnSqlServer, WithoutAStatementNothingIsStoredAndTheAnswerIsFalse) {
    const auto statements = statementsWith("");
    DataAccess access(&reporting_, &connections_, nullptr, statements.get(), nullptr, 1);
    // With no text for the insert, the call has to stop before preparing anything, log one error
    // and answer false.
    EXPECT_FALSE(access.insertWebhookReceivers({{"a", 1, "", 0}}));
    EXPECT_TRUE(connections_.log->prepared.empty());
    EXPECT_EQ(reporting_.messagesAt(ReportingLevelError).size(), 1U);
}

}  // namespace
