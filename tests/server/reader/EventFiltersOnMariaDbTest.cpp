// Filter sets run on a real MariaDB over the project's schema and statement file and a fixed
// set of stored events (tests/data/server/event-filters-seed.sql): the event ids each set
// selects, including the cases where the marker order, the group table left from an earlier
// query and a loop in the stored process tree would go wrong.

#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "server/reader/EventFilterBuilder.h"
#include "server/reader/EventFilterTestSupport.h"
#include "server/reader/EventFilters.h"
#include "server/sql/MariaDbTestSupport.h"
#include "server/sql/SqlStatementsHandler.h"
#include "support/CalendarTime.h"
#include "support/MariaDbSuite.h"
#include "support/TestPaths.h"

namespace {

constexpr const char* kFiltersDatabase = test_support::MariaDbServer::kSchemaDatabase;

std::string seedScript() {
    std::ifstream in(test_support::sourcePath("tests/data/server/event-filters-seed.sql"));
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

class EventFiltersOnMariaDb : public test_support::MariaDbSuite {
protected:
    static void SetUpTestSuite() {
        startMariaDbWithSchema(kFiltersDatabase, "");
        if (server_) {
            server_->run(seedScript(), kFiltersDatabase);
        }
    }

    void SetUp() override {
        MariaDbSuite::SetUp();
        if (server_) {
            connection_ = server_->connect(kFiltersDatabase);
        }
    }

    // The ids the set's events query selects, in the order read.
    std::vector<long long> eventIdsOf(const da::EventFilterSet& set) {
        const auto statement =
            createEventsStatement(set, "", connection_.get(), &handler_, 300000000);
        const auto rows = statement->executeQuery();
        std::vector<long long> ids;
        while (rows && rows->next()) {
            ids.push_back(rows->getInt64(0));
        }
        return ids;
    }

    long long countOf(const da::EventFilterSet& set) {
        const auto statement =
            createEventsCountStatement(set, "", connection_.get(), &handler_, 300000000);
        const auto rows = statement->executeQuery();
        EXPECT_TRUE(rows && rows->next());
        return rows->getInt64(0);
    }

    const SqlStatementsHandler handler_{EDbmsType::MySql, test_support::sourcePath("server/sql")};
    std::unique_ptr<dbc::mariadb::MariaDbConnection> connection_;
};

struct StoredFilterCase {
    const char* name;
    std::function<void(da::EventFilterSet&)> build;
    std::vector<long long> ids;
};

TEST_F(EventFiltersOnMariaDb, EachSetSelectsItsEvents) {
    using V = std::vector<long long>;
    const StoredFilterCase cases[] = {
        {"no filter", [](da::EventFilterSet&) {},
         V{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20}},
        {"after an id", [](da::EventFilterSet& s) { s.add(da::IdEventFilter(15)); },
         V{16, 17, 18, 19, 20}},
        {"an id range", [](da::EventFilterSet& s) { s.add(da::IdEventFilter(3, 6)); },
         V{3, 4, 5, 6}},
        {"a reversed id range", [](da::EventFilterSet& s) { s.add(da::IdEventFilter(6, 3)); }, V{}},
        {"a whole day",
         [](da::EventFilterSet& s) {
             s.add(da::DateEventFilter(test_support::makeTm(2024, 1, 2, 10, 0, 0)));
         },
         V{16, 17, 18}},
        {"after a time",
         [](da::EventFilterSet& s) {
             std::tm from = test_support::makeTm(2024, 1, 2, 23, 0, 0);
             from.tm_min = from.tm_sec = 59;
             s.add(da::DateEventFilter(from, true));
         },
         V{19, 20}},
        {"writes and deletes",
         [](da::EventFilterSet& s) {
             s.add(da::OpcodeEventFilter(
                 {EOperationCode::FileIoWrite, EOperationCode::FileIoDelete}));
         },
         V{3, 4, 7, 9, 12, 14, 17}},
        {"all but process starts",
         [](da::EventFilterSet& s) {
             s.add(da::OpcodeEventFilter({EOperationCode::CreateProcess}, false));
         },
         V{3, 4, 5, 7, 8, 9, 10, 12, 14, 15, 17, 18, 19, 20}},
        {"a module", [](da::EventFilterSet& s) { s.add(da::ModuleEventFilter(501)); },
         V{2, 3, 4, 5, 9, 10, 16, 17, 19, 20}},
        {"one process", [](da::EventFilterSet& s) { s.add(da::ProcessEventFilter(101, false)); },
         V{2, 3, 4, 5, 9, 19, 20}},
        {"a process and its descendants",
         [](da::EventFilterSet& s) { s.add(da::ProcessEventFilter(101, true)); },
         V{2, 3, 4, 5, 6, 7, 8, 9, 10, 19, 20}},
        // 200 and 201 are each other's parent.
        {"descendants through a loop",
         [](da::EventFilterSet& s) { s.add(da::ProcessEventFilter(200, true)); },
         V{11, 12, 13, 14, 15}},
        {"a path", [](da::EventFilterSet& s) { s.add(da::PathEventFilter("report", true)); },
         V{3, 7, 12, 14, 17}},
        {"a path with a wildcard taken literally",
         [](da::EventFilterSet& s) { s.add(da::PathEventFilter("%.txt", true)); }, V{4, 9}},
        {"an HTTP event's URL",
         [](da::EventFilterSet& s) { s.add(da::PathEventFilter("example.com/index", true)); },
         V{8}},
        {"paths without a text",
         [](da::EventFilterSet& s) { s.add(da::PathEventFilter("report", false)); }, V{4, 8, 9}},
        {"the last three", [](da::EventFilterSet& s) { s.add(da::RangeEventFilter(0, 3, 1)); },
         V{20, 19, 18}},
        {"a window", [](da::EventFilterSet& s) { s.add(da::RangeEventFilter(2, 3, 0)); },
         V{3, 4, 5}},
        {"a process name",
         [](da::EventFilterSet& s) { s.add(da::ProcessNameEventFilter("bash", true)); },
         V{2, 3, 4, 5, 9, 10, 16, 17, 19, 20}},
        {"a process name with an underscore taken literally",
         [](da::EventFilterSet& s) { s.add(da::ProcessNameEventFilter("my_tool", true)); },
         V{11, 12, 13, 15}},
        {"an alarm's process up to the alarm",
         [](da::EventFilterSet& s) {
             s.add(da::ProcessUpToAlarmIdEventFilter(1, false, std::nullopt));
         },
         V{2, 3, 4, 5}},
        {"an alarm's own event",
         [](da::EventFilterSet& s) {
             s.add(da::ProcessUpToAlarmIdEventFilter(1, true, std::nullopt));
         },
         V{5}},
        // The join's markers come first in the text; bound in kind order they would take the
        // id and find no alarm.
        {"an alarm's process after an id",
         [](da::EventFilterSet& s) {
             s.add(da::IdEventFilter(2));
             s.add(da::ProcessUpToAlarmIdEventFilter(1, false, std::nullopt));
         },
         V{3, 4, 5}},
        {"two alarms' processes",
         [](da::EventFilterSet& s) {
             s.add(da::ProcessUpToAlarmIdEventFilter(1, false, std::nullopt));
             s.add(da::ProcessUpToAlarmIdEventFilter(2, false, std::nullopt));
         },
         V{2, 3, 4, 5}},
        {"machines a task may read",
         [](da::EventFilterSet& s) { s.add(da::AccessibleMachinesEventFilter(7)); },
         V{11, 12, 13, 14, 15}},
        {"one computer",
         [](da::EventFilterSet& s) { s.add(da::GroupEventFilter(reader_test::makeComputer(3))); },
         V{16, 17, 18}},
        {"machines not removed",
         [](da::EventFilterSet& s) { s.add(da::SqlRemovedMachinesFilter()); },
         V{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 19, 20}},
    };
    for (const auto& c : cases) {
        da::EventFilterSet set;
        c.build(set);
        try {
            EXPECT_EQ(eventIdsOf(set), c.ids) << c.name;
        } catch (const std::exception& error) {
            ADD_FAILURE() << c.name << ": " << error.what();
        }
    }
}

TEST_F(EventFiltersOnMariaDb, AGroupsTableHoldsOnlyTheGroupOfItsOwnQuery) {
    auto top = reader_test::makeGroup(10);
    auto first = top->add(reader_test::makeGroup(11));
    first->add(reader_test::makeComputer(1));
    first->add(reader_test::makeComputer(2));
    auto second = top->add(reader_test::makeGroup(12));
    second->add(reader_test::makeComputer(3));
    da::EventFilterSet ofFirst;
    ofFirst.add(da::GroupEventFilter(first));
    ofFirst.add(da::IdEventFilter(12));
    EXPECT_EQ(eventIdsOf(ofFirst), (std::vector<long long>{13, 14, 15, 19, 20}));
    da::EventFilterSet ofSecond;
    ofSecond.add(da::GroupEventFilter(second));
    EXPECT_EQ(eventIdsOf(ofSecond), (std::vector<long long>{16, 17, 18}));
    da::EventFilterSet ofAll;
    ofAll.add(da::GroupEventFilter(top));
    ofAll.add(da::SqlRemovedMachinesFilter());
    EXPECT_EQ(countOf(ofAll), 17);
    EXPECT_EQ(server_test::firstRowOf(*connection_, "SELECT COUNT(*) FROM subgroups").at(0), "0");
}

TEST_F(EventFiltersOnMariaDb, AnIdsTableSelectsItsEventsAndTheCountIgnoresTheWindow) {
    server_test::runStatement(*connection_,
                              "CREATE TEMPORARY TABLE wanted_events (eventId BIGINT PRIMARY KEY)");
    server_test::runStatement(*connection_, "INSERT INTO wanted_events VALUES (4), (8), (30)");
    da::EventFilterSet set;
    set.add(da::IdsTableJoinEventFilter("wanted_events", "eventId"));
    EXPECT_EQ(eventIdsOf(set), (std::vector<long long>{4, 8}));
    set.add(da::RangeEventFilter(0, 1, 0));
    EXPECT_EQ(eventIdsOf(set), (std::vector<long long>{4}));
    EXPECT_EQ(countOf(set), 2);
}

// More children than a list joined on the server holds at the session's group_concat_max_len
// (1,024 here, MySQL's own default): every one of them is a descendant.
TEST_F(EventFiltersOnMariaDb, AProcessWithManyChildrenKeepsThemAll) {
    server_test::runStatement(*connection_, "SET SESSION group_concat_max_len = 1024");
    for (const char* table : {"processes", "events"}) {
        server_test::runStatement(*connection_,
                                  fmt::format("CREATE TEMPORARY TABLE {0} AS SELECT * FROM {0} "
                                              "WHERE 1 = 0",
                                              table));
    }
    server_test::runStatement(*connection_,
                              "INSERT INTO processes (processId, parentId) SELECT 1000000 + seq, "
                              "101 FROM seq_1_to_300");
    server_test::runStatement(*connection_,
                              "INSERT INTO events (eventId, timestamp, client, opcode, process) "
                              "VALUES (77, '2024-01-01', 1, 1, 1000300)");
    da::EventFilterSet set;
    set.add(da::ProcessEventFilter(101, true));
    EXPECT_EQ(eventIdsOf(set), (std::vector<long long>{77}));
    for (const char* table : {"processes", "events"}) {
        server_test::runStatement(*connection_, fmt::format("DROP TEMPORARY TABLE {}", table));
    }
}

TEST_F(EventFiltersOnMariaDb, ChildrenThatAreNoIdListAreRefused) {
    // A stored procedure could hand back anything; the list goes into the next statement.
    server_test::runStatement(*connection_,
                              "CREATE TEMPORARY TABLE processes (processId VARCHAR(64), parentId "
                              "BIGINT, moduleId BIGINT, fileId BIGINT)");
    server_test::runStatement(*connection_,
                              "INSERT INTO processes VALUES ('1) OR (1=1', 101, NULL, NULL)");
    da::EventFilterSet set;
    set.add(da::ProcessEventFilter(101, true));
    try {
        eventIdsOf(set);
        ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& error) {
        EXPECT_NE(std::string(error.what()).find("not a list of process ids"), std::string::npos)
            << error.what();
    }
    server_test::runStatement(*connection_, "DROP TEMPORARY TABLE processes");
}

}  // namespace
