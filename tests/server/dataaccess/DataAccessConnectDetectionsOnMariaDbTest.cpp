// The connect service's detection reads against a real MariaDB with the project's schema: the
// lookup by uuid, the filtered page and its total, the latest id, the second-version delta and
// batch; and, on the recording connection, what they bind and that no groups run nothing.

#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "ETWMonitorCommon/Utility/SQLException.h"
#include "ETWMonitorCommon/Utility/TimeUtils.h"
#include "ETWMonitorCommon/modinfo/UniqueModuleIdentifier.h"
#include "localisation/Language.h"
#include "server/dataaccess/DataAccess.h"
#include "server/dataaccess/DataAccessSuite.h"
#include "server/records/ConnectDetectionRecords.h"
#include "server/sql/SqlRetry.h"
#include "support/CalendarTime.h"
#include "support/ForwardingConnection.h"
#include "support/MockReporting.h"
#include "support/RecordingConnection.h"

namespace {

using server_test::repeatedDigitUuid;
using server_test::repeatedDigitUuidLiteral;

constexpr const char* kConnectDatabase = test_support::MariaDbServer::kSchemaDatabase;

std::string connectTmText(const std::tm& value) {
    return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", value.tm_year + 1900,
                       value.tm_mon + 1, value.tm_mday, value.tm_hour, value.tm_min, value.tm_sec);
}

utils::TimePoint connectTime(int year, int month, int day, int hour) {
    return *utils::fromTm(test_support::makeTm(year, month, day, hour, 0, 0), false);
}

// The module hashes of the fixture: module 900 has both (bytes 0x11... and 0x22...), 901 a
// SHA-1 of 0x33... only.
std::string hashHex(const UniqueModuleIdentifier& identifier) {
    return identifier.writeHex(true, true).value_or("") + "/" +
           identifier.writeHex(false, true).value_or("");
}

template <typename Detection>
std::vector<std::int32_t> idsOf(const std::vector<Detection>& detections) {
    std::vector<std::int32_t> ids;
    for (const auto& detection : detections) {
        ids.push_back(detection.column0);
    }
    return ids;
}

// Group 10 holds computer 11, group 20 computer 12; computer 13 is in no group. Alarm n has
// uuid n...n. Alarms 1 and 2 are on computer 11, 3 on computer 12, 4 on computer 13. Alarm 1
// carries every joined record (its process's image, user, module, console details, rule
// texts); alarm 2's hashes identify no file.
class DataAccessConnectDetectionsOnMariaDb : public server_test::DataAccessSuite {
protected:
    static void SetUpTestSuite() { startMariaDbWithSchema(kConnectDatabase, ""); }

    void SetUp() override {
        if (!prepare(kConnectDatabase,
                     {"alarms", "computer_groups", "processes", "modules_directory", "modules_file",
                      "process_owners", "modules", "rules", "rule_descriptions"})) {
            return;
        }
        access_->setLanguage(Language::PL_PL);
        run("INSERT INTO computer_groups (groupId, parentId, name, groupUuid, isGroup) VALUES "
            "(10, NULL, 'Office', NULL, 1), (20, NULL, 'Lab', NULL, 1), "
            "(11, 10, 'laptop-1', " +
            repeatedDigitUuidLiteral(11) +
            ", 0), (12, 20, 'laptop-2', NULL, 0), (13, NULL, 'kiosk', NULL, 0)");
        run("INSERT INTO alarms (alarmId, eventId, groupId, alarmUuid, alarmType, threatName, "
            "alarmTime, process, processUuid, moduleId, score, priority, destinationPort, "
            "destinationAddress, ruleId, ruleFamily, objectPath, resolved, resolutionType) "
            "VALUES "
            "(1, 0, 11, " +
            repeatedDigitUuidLiteral(1) + ", 3, 'Trojan.X', '2024-03-05 10:20:30', 500, " +
            repeatedDigitUuidLiteral(5) +
            ", 900, 70, 2, 70000, '10.0.0.9', 7, 40, '/tmp/drop.bin', 1, 4), "
            "(2, 0, 11, " +
            repeatedDigitUuidLiteral(2) +
            ", 1, 'b', '2024-03-06 08:00:00', NULL, NULL, 901, 0, 0, NULL, NULL, 0, 0, '', 0, 0), "
            "(3, 0, 12, " +
            repeatedDigitUuidLiteral(3) +
            ", 1, 'c', '2024-03-06 09:00:00', NULL, NULL, 0, 0, 0, NULL, NULL, 0, 0, '', 0, 0), "
            "(4, 0, 13, " +
            repeatedDigitUuidLiteral(4) +
            ", 1, 'd', '2024-03-07 09:00:00', NULL, NULL, 0, 0, 0, NULL, NULL, 0, 0, '', 0, 0)");
        // The image's mount point column holds its known-path id, as the event writer stores it.
        run("INSERT INTO processes (processId, moduleId, fileId, imageMountPoint, imageDirId, "
            "ownerId) VALUES (500, 900, 800, 70, 700, 300)");
        run("INSERT INTO modules_directory (mdId, mdName) VALUES (700, '/Tools/')");
        run("INSERT INTO modules_file (mfId, mfName) VALUES (800, 'Setup.app')");
        run("INSERT INTO process_owners (ownerId, sid, username) VALUES (300, 'S-1', 'alice')");
        run("INSERT INTO modules (moduleId, sha1, sha256) VALUES "
            "(900, 0x" +
            std::string(40, '1') + ", 0x" + std::string(64, '2') + "), (901, 0x" +
            std::string(40, '3') + ", NULL)");
        run("INSERT INTO rules (ruleId, familyId, ruleGuid, name) VALUES (7, 40, " +
            repeatedDigitUuidLiteral(7) + ", 'Droppers')");
        run("INSERT INTO rule_descriptions (ruleGuid, language, kind, text) VALUES "
            "(" +
            repeatedDigitUuidLiteral(7) + ", 1, 0, 'opis'), (" + repeatedDigitUuidLiteral(7) +
            ", 1, 5, 'kategoria'), (" + repeatedDigitUuidLiteral(7) + ", 0, 0, 'description'), (" +
            repeatedDigitUuidLiteral(7) + ", 1, 4, 'Droppery')");
    }
};

TEST_F(DataAccessConnectDetectionsOnMariaDb, TheLookupReadsEveryColumnOfTheDetection) {
    norv_connect::Detection detection;
    ASSERT_TRUE(access_->getDetectionForNorvConnect(repeatedDigitUuid(1), &detection));
    EXPECT_EQ(detection.column0, 1);
    EXPECT_EQ(detection.column1, repeatedDigitUuid(1));
    EXPECT_EQ(detection.column2, 3);
    EXPECT_EQ(detection.column3, "Trojan.X");
    EXPECT_EQ(connectTmText(detection.column4), "2024-03-05 10:20:30");
    // Known folder 70 with "/Tools/" and "Setup.app": one separator dropped, lower-cased.
    EXPECT_EQ(detection.path, "%DOWNLOADSMAC%/tools/setup.app");
    EXPECT_EQ(detection.column8, repeatedDigitUuid(5));
    EXPECT_EQ(hashHex(detection.moduleIdentifier),
              std::string(40, '1') + "/" + std::string(64, '2'));
    EXPECT_EQ(detection.column12, 70);
    EXPECT_EQ(detection.column13, "laptop-1");
    EXPECT_EQ(detection.column14, 2);
    EXPECT_EQ(detection.column15, "alice");
    // 70000 keeps its low 16 bits.
    EXPECT_EQ(detection.column16, 4464U);
    EXPECT_EQ(detection.column17, "10.0.0.9");
    EXPECT_EQ(detection.column18, "Droppery");
    EXPECT_EQ(detection.column19, "/tmp/drop.bin");
    EXPECT_EQ(detection.column20, 4);
    EXPECT_EQ(detection.column21, 11);

    // A module with a SHA-1 only replaces the caller's identifier.
    ASSERT_TRUE(access_->getDetectionForNorvConnect(repeatedDigitUuid(2), &detection));
    EXPECT_EQ(detection.column0, 2);
    EXPECT_EQ(hashHex(detection.moduleIdentifier),
              std::string(40, '3') + "/" + std::string(40, '3'));

    // No such detection, and the nil uuid (bound as NULL), leave the record.
    EXPECT_FALSE(access_->getDetectionForNorvConnect(repeatedDigitUuid(9), &detection));
    EXPECT_FALSE(access_->getDetectionForNorvConnect(boost::uuids::uuid{}, &detection));
    EXPECT_EQ(detection.column0, 2);
}

TEST_F(DataAccessConnectDetectionsOnMariaDb, ThePageKeepsToTheGroupsAndFiltersAndCountsTheTotal) {
    const std::vector<int> groups{10, 13};
    const auto page = [&](const norv_connect::DetectionsRequestData& request, bool flag,
                          unsigned long* total) {
        std::vector<norv_connect::Detection> out(2);
        EXPECT_TRUE(access_->getDetectionListForNORVConnect(groups, request, &out, total, flag));
        return out;
    };
    unsigned long total = 99;

    // Alarm 3's computer is in a group not listed: neither on the page nor in the total.
    const auto all = page({std::nullopt, 10, 0, std::nullopt, std::nullopt}, false, &total);
    EXPECT_EQ(idsOf(all), (std::vector<std::int32_t>{1, 2, 4}));
    EXPECT_EQ(total, 3U);
    EXPECT_EQ(all[0].path, "%DOWNLOADSMAC%/tools/setup.app");
    EXPECT_EQ(all[0].column18, "Droppery");
    // A fresh record per row: alarm 2's module and its SHA-1, read into both halves as the
    // second version reads it.
    EXPECT_EQ(hashHex(all[1].moduleIdentifier), std::string(40, '3') + "/" + std::string(40, '3'));

    EXPECT_EQ(idsOf(page({std::nullopt, 10, 0, std::nullopt, std::nullopt}, true, &total)),
              (std::vector<std::int32_t>{4, 2, 1}));
    // After id 1, one at most; the total does not depend on the page.
    total = 99;
    EXPECT_EQ(idsOf(page({std::nullopt, 1, 1, std::nullopt, std::nullopt}, false, &total)),
              (std::vector<std::int32_t>{2}));
    EXPECT_EQ(total, 3U);

    EXPECT_EQ(idsOf(page({repeatedDigitUuid(2), 10, 0, std::nullopt, std::nullopt}, false, &total)),
              (std::vector<std::int32_t>{2}));
    EXPECT_EQ(total, 1U);
    // From the 6th at midnight, before the 7th at 9: alarm 2 only (alarm 3 is not listed).
    EXPECT_EQ(
        idsOf(page({std::nullopt, 10, 0, connectTime(2024, 3, 6, 0), connectTime(2024, 3, 7, 9)},
                   false, &total)),
        (std::vector<std::int32_t>{2}));
    EXPECT_EQ(total, 1U);
    EXPECT_TRUE(
        page({repeatedDigitUuid(3), 10, 0, std::nullopt, std::nullopt}, false, &total).empty());
    EXPECT_EQ(total, 0U);
}

TEST_F(DataAccessConnectDetectionsOnMariaDb, TheLatestIdIsTheGroupsHighest) {
    int id = -1;
    EXPECT_TRUE(access_->getLatestDetectionIdForNORVConnect({10}, &id));
    EXPECT_EQ(id, 2);
    EXPECT_TRUE(access_->getLatestDetectionIdForNORVConnect({20, 13}, &id));
    EXPECT_EQ(id, 4);
    // No detection in the groups: the id stays.
    EXPECT_TRUE(access_->getLatestDetectionIdForNORVConnect({99}, &id));
    EXPECT_EQ(id, 4);
}

TEST_F(DataAccessConnectDetectionsOnMariaDb, TheSecondVersionReadsAfterAnIdAndByUuid) {
    std::vector<norv_connect::v2::Detection> out(3);
    ASSERT_TRUE(access_->getDetectionDeltaV2ListForNORVConnect({10, 13}, {10, 0}, &out));
    EXPECT_EQ(idsOf(out), (std::vector<std::int32_t>{1, 2, 4}));
    const norv_connect::v2::Detection& first = out[0];
    EXPECT_TRUE(first.column1);
    EXPECT_EQ(first.column2, 3);
    EXPECT_EQ(first.column3, repeatedDigitUuid(1));
    EXPECT_EQ(first.column4, 70);
    EXPECT_EQ(first.extraText, "");
    EXPECT_EQ(first.column5, "Trojan.X");
    EXPECT_EQ(first.column6, "Droppery");
    EXPECT_EQ(hashHex(first.moduleIdentifier), std::string(40, '1') + "/" + std::string(64, '2'));
    EXPECT_EQ(first.column9, repeatedDigitUuid(5));
    EXPECT_EQ(first.column10, 2);
    EXPECT_EQ(connectTmText(first.column11), "2024-03-05 10:20:30");
    // No console edits the creation: the alarm's own time.
    EXPECT_EQ(connectTmText(first.column12), "2024-03-05 10:20:30");
    EXPECT_EQ(first.column13, "laptop-1");
    EXPECT_EQ(first.column14, 11);
    EXPECT_EQ(first.column15, "alice");
    EXPECT_EQ(first.column16, 900);
    EXPECT_EQ(first.column17, "/tmp/drop.bin");
    EXPECT_EQ(first.path, "%DOWNLOADSMAC%/tools/setup.app");
    EXPECT_EQ(first.column20, "opis");
    EXPECT_EQ(first.column21, repeatedDigitUuid(11));
    EXPECT_EQ(first.column22, "kategoria");
    EXPECT_EQ(first.column23, "Office");
    // The second version always reads the hashes, whether or not they identify a file.
    EXPECT_EQ(hashHex(out[1].moduleIdentifier), std::string(40, '3') + "/" + std::string(40, '3'));

    ASSERT_TRUE(access_->getDetectionDeltaV2ListForNORVConnect({10, 13}, {1, 1}, &out));
    EXPECT_EQ(idsOf(out), (std::vector<std::int32_t>{2}));

    // Only the listed groups' detections of the uuids, in id order; the vector is replaced.
    ASSERT_TRUE(access_->getDetectionV2BatchForNORVConnect(
        {10, 13}, {repeatedDigitUuid(4), repeatedDigitUuid(3), repeatedDigitUuid(1)}, &out));
    EXPECT_EQ(idsOf(out), (std::vector<std::int32_t>{1, 4}));
    ASSERT_TRUE(access_->getDetectionV2BatchForNORVConnect({10}, {}, &out));
    EXPECT_TRUE(out.empty());
}

TEST_F(DataAccessConnectDetectionsOnMariaDb,
       APageThatFailsLeavesTheCallersListAndARetryHasNoCopies) {
    const norv_connect::DetectionsRequestData request{std::nullopt, 10, 0, std::nullopt,
                                                      std::nullopt};
    SqlRetryWait noPause;
    noPause.wait = [](std::int64_t) { return false; };
    DataAccess::setRetryWaitForTesting(noPause);
    // A lock wait on the count, after the page was read: the run is repeated.
    server_test::StatementFaultPool once(pool_.get(), ESqlStatement::NORV_CONNECT_COUNT_ALARMS, 1);
    DataAccess retried(&reporting_, &once, nullptr, &handler_, nullptr, 10);
    std::vector<norv_connect::Detection> out(1);
    unsigned long total = 0;
    ASSERT_TRUE(retried.getDetectionListForNORVConnect({10}, request, &out, &total, false));
    EXPECT_EQ(once.failuresLeft, 0);
    EXPECT_EQ(idsOf(out), (std::vector<std::int32_t>{1, 2}));
    EXPECT_EQ(total, 2U);

    // An error that is not retried (no such table): the caller's list is as it was.
    server_test::StatementFaultPool lost(pool_.get(), ESqlStatement::NORV_CONNECT_COUNT_ALARMS, 1,
                                         1146);
    DataAccess failing(&reporting_, &lost, nullptr, &handler_, nullptr, 10);
    EXPECT_THROW(failing.getDetectionListForNORVConnect({10, 13}, request, &out, &total, false),
                 dbc::SQLException);
    EXPECT_EQ(idsOf(out), (std::vector<std::int32_t>{1, 2}));
    EXPECT_EQ(total, 2U);
}

// --- On the recording connection -------------------------------------------------------------

class ConnectDetectionsRecorded : public ::testing::Test {
protected:
    const SqlStatementsHandler handler_{EDbmsType::MySql, test_support::sourcePath("server/sql")};
    test_support::RecordingConnections connections_;
    DataAccess access_{nullptr, &connections_, nullptr, &handler_, nullptr, 1};
};

TEST_F(ConnectDetectionsRecorded, NoGroupsTakeNoConnectionAndTouchNoOutput) {
    std::vector<norv_connect::Detection> list(2);
    unsigned long total = 7;
    int id = 8;
    std::vector<norv_connect::v2::Detection> delta(3);
    std::vector<norv_connect::v2::Detection> batch(4);
    EXPECT_TRUE(access_.getDetectionListForNORVConnect({}, {}, &list, &total, true));
    EXPECT_TRUE(access_.getLatestDetectionIdForNORVConnect({}, &id));
    EXPECT_TRUE(access_.getDetectionDeltaV2ListForNORVConnect({}, {5, 0}, &delta));
    EXPECT_TRUE(access_.getDetectionV2BatchForNORVConnect({}, {repeatedDigitUuid(1)}, &batch));
    EXPECT_TRUE(access_.getDetectionV2BatchForNORVConnect({}, {}, &batch));
    EXPECT_TRUE(connections_.log->prepared.empty());
    EXPECT_EQ(list.size(), 2U);
    EXPECT_EQ(total, 7U);
    EXPECT_EQ(id, 8);
    EXPECT_EQ(delta.size(), 3U);
    EXPECT_EQ(batch.size(), 4U);
}

TEST_F(ConnectDetectionsRecorded, ThePageAndItsCountBindTheSameFilter) {
    using Binding = test_support::RecordingConnection::Binding;
    using Bindings = test_support::RecordingConnection::Bindings;
    struct Case {
        const char* name;
        norv_connect::DetectionsRequestData request;
        // Indexes 0-5 of the count; the page has them at 2-7.
        Bindings filter;
    };
    const Case cases[] = {
        {"nothing given",
         {std::nullopt, 5, 6, std::nullopt, std::nullopt},
         {{0, {"setBoolean", "false"}},
          {1, {"setNullBinary", ""}},
          {2, {"setBoolean", "false"}},
          {3, {"setNull", ""}},
          {4, {"setBoolean", "false"}},
          {5, {"setNull", ""}}}},
        {"everything given",
         {repeatedDigitUuid(10), 5, 6, connectTime(2024, 3, 6, 0), connectTime(2024, 3, 7, 9)},
         {{0, {"setBoolean", "true"}},
          {1, {"setBytes", std::string(32, 'A')}},
          {2, {"setBoolean", "true"}},
          {3, {"setDateTime", "2024-03-06 00:00:00"}},
          {4, {"setBoolean", "true"}},
          {5, {"setDateTime", "2024-03-07 09:00:00"}}}},
    };
    access_.setLanguage(Language::JA_JP);
    for (const Case& c : cases) {
        connections_.log->prepared.clear();
        std::vector<norv_connect::Detection> out;
        unsigned long total = 0;
        ASSERT_TRUE(access_.getDetectionListForNORVConnect({4, 9}, c.request, &out, &total, true))
            << c.name;
        ASSERT_EQ(connections_.log->prepared.size(), 2U) << c.name;
        const auto& page = *connections_.log->prepared[0];
        const auto& count = *connections_.log->prepared[1];
        EXPECT_EQ(page.statement.id, ESqlStatement::NORV_CONNECT_GET_ALARMS);
        EXPECT_NE(page.statement.text.find("IN (4,9)"), std::string::npos) << c.name;
        EXPECT_EQ(count.statement.id, ESqlStatement::NORV_CONNECT_COUNT_ALARMS);
        EXPECT_NE(count.statement.text.find("IN (4,9)"), std::string::npos) << c.name;
        Bindings expected{{0, Binding{"setInt", "3"}},
                          {1, Binding{"setInt", "6"}},
                          {8, Binding{"setInt", "1"}},
                          {9, Binding{"setInt", "5"}}};
        for (const auto& [index, binding] : c.filter) {
            expected[index + 2] = binding;
        }
        ASSERT_EQ(page.runs.size(), 1U) << c.name;
        EXPECT_EQ(page.runs[0], expected) << c.name;
        ASSERT_EQ(count.runs.size(), 1U) << c.name;
        EXPECT_EQ(count.runs[0], c.filter) << c.name;
    }
}

TEST_F(ConnectDetectionsRecorded, TheBatchWritesItsUuidsAndGroupsIntoTheText) {
    std::vector<norv_connect::v2::Detection> out(2);
    ASSERT_TRUE(access_.getDetectionV2BatchForNORVConnect(
        {3, 7}, {repeatedDigitUuid(1), repeatedDigitUuid(15)}, &out));
    ASSERT_EQ(connections_.log->prepared.size(), 1U);
    const std::string& text = connections_.log->prepared[0]->statement.text;
    EXPECT_NE(text.find("IN (0x" + std::string(32, '1') + ",0x" + std::string(32, 'F') + ")"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("IN (3,7)"), std::string::npos) << text;
    // No rows replace what the vector held.
    EXPECT_TRUE(out.empty());

    // No uuids would be "IN ()": nothing runs, and the batch is empty.
    out.resize(2);
    ASSERT_TRUE(access_.getDetectionV2BatchForNORVConnect({3, 7}, {}, &out));
    EXPECT_EQ(connections_.log->prepared.size(), 1U);
    EXPECT_TRUE(out.empty());
}

}  // namespace
