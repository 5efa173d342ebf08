// The filter kinds and the builder on the recording connection: the statement text each set of
// filters gives and the values bound to it, in marker order. Statement texts are short stand-ins
// that show each argument between bars.

#include <ctime>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "server/reader/EventFilterBuilder.h"
#include "server/reader/EventFilterTestSupport.h"
#include "server/reader/EventFilters.h"
#include "server/sql/ESqlStatement.h"
#include "support/CalendarTime.h"
#include "support/RecordingConnection.h"

namespace {

using Binding = test_support::RecordingConnection::Binding;

using reader_test::StandInStatements;

// The tests fill a filter set, turn it into one prepared statement on a recording connection, and
// compare the recorded text and bindings. Between the bars stand the execution time in
// milliseconds, the hint, the joins and the conditions, and with a row window also the order and
// the limit. Joins and conditions come out in the order of the filters' kinds, not of adding. The
// group tests also follow a temporary table that is created, filled and then emptied when the
// statement is destroyed. The last test checks the set's bound on the number of events without
// building a statement.
constexpr const char* kProcessesJoin =
    "LEFT JOIN processes ON events.process = processes.processId ";
// Both markers take the alarm id. The first half of the union gives the events of the alarm's
// process and client up to the alarm's own event, the second the alarm's own event if its opcode
// is 6. The doubled space before the closing bracket is where the extra events' union goes when
// there is one, so it must stay.
constexpr const char* kAlarmJoin =
    "RIGHT JOIN (SELECT events.eventId FROM events LEFT JOIN alarms ON (alarms.process = "
    "events.process AND alarms.groupId = events.client) WHERE alarms.alarmId = ? AND "
    "(events.eventId <= alarms.eventId) UNION SELECT events.eventId FROM events LEFT JOIN alarms "
    "ON (alarms.eventId = events.eventId) WHERE alarms.alarmId = ? AND events.opcode = 6  ) E ON "
    "(E.eventId = events.eventId) ";

struct FilterSetCase {
    const char* name;
    std::function<void(da::EventFilterSet&)> build;
    std::string text;
    std::vector<Binding> bindings;
};

const std::vector<FilterSetCase>& filterSetCases() {
    static const std::vector<FilterSetCase> cases = {
        {"empty", [](da::EventFilterSet&) {}, "ROWS 300000|hint||", {}},
        {"module, id and lower date, applied in kind order",
         [](da::EventFilterSet& set) {
             // Added first, yet its condition comes last: id, date, module is the fixed order of
             // the kinds, and the bindings follow it.
             set.add(da::ModuleEventFilter(7));
             set.add(da::IdEventFilter(100));
             set.add(da::DateEventFilter(test_support::makeTm(2024, 1, 2, 3, 4, 5), true));
         },
         std::string("ROWS 300000|hint|") + kProcessesJoin +
             "LEFT JOIN modules ON processes.moduleId = modules.moduleId |WHERE (events.eventId > "
             "?) AND (events.timestamp > ?) AND (modules.moduleId = ?) ",
         {{"setUInt64", "100"}, {"setDateTime", "2024-01-02 03:04:05"}, {"setInt64", "7"}}},
        {"opcodes sorted and each once",
         [](da::EventFilterSet& set) {
             // ProcessZombie is 5 and ProcessDCStart 3, so 5, 3, 5 becomes IN (3,5). The codes are
             // written into the text itself and need no bindings.
             set.add(da::OpcodeEventFilter({EOperationCode::ProcessZombie,
                                            EOperationCode::ProcessDCStart,
                                            EOperationCode::ProcessZombie}));
         },
         "ROWS 300000|hint||WHERE (events.opcode IN (3,5)) ",
         {}},
        {"one opcode left out",
         [](da::EventFilterSet& set) {
             set.add(da::OpcodeEventFilter({EOperationCode::ProcessZombie}, false));
         },
         "ROWS 300000|hint||WHERE (events.opcode <> 5) ",
         {}},
        {"several opcodes left out",
         [](da::EventFilterSet& set) {
             set.add(da::OpcodeEventFilter(
                 {EOperationCode::ProcessDCStart, EOperationCode::CreateProcess}, false));
         },
         "ROWS 300000|hint||WHERE (events.opcode NOT IN (1,3)) ",
         {}},
        {"process 0 adds nothing",
         [](da::EventFilterSet& set) {
             // Process id 0 means no filter here, whichever way the flag is set: no condition and
             // no binding.
             set.add(da::ProcessEventFilter(0, false));
             set.add(da::ProcessEventFilter(0, true));
         },
         "ROWS 300000|hint||",
         {}},
        {"one process",
         [](da::EventFilterSet& set) { set.add(da::ProcessEventFilter(42, false)); },
         "ROWS 300000|hint||WHERE (events.process = ?) ",
         {{"setInt64", "42"}}},
        {"a whole day",
         [](da::EventFilterSet& set) {
             // A single date without a flag covers its whole day, so the time 10:11:12 is dropped
             // for 00:00:00 to 23:59:59.
             set.add(da::DateEventFilter(test_support::makeTm(2024, 3, 9, 10, 11, 12)));
         },
         "ROWS 300000|hint||WHERE (events.timestamp BETWEEN ? AND ?) ",
         {{"setDateTime", "2024-03-09 00:00:00"}, {"setDateTime", "2024-03-09 23:59:59"}}},
        {"equal bounds",
         [](da::EventFilterSet& set) {
             const std::tm at = test_support::makeTm(2024, 3, 9, 10, 11, 12);
             set.add(da::DateEventFilter(at, at));
         },
         "ROWS 300000|hint||WHERE (events.timestamp = ?) ",
         {{"setDateTime", "2024-03-09 10:11:12"}}},
        {"an invalid lower bound leaves the upper one",
         [](da::EventFilterSet& set) {
             std::tm from = test_support::makeTm(2024, 1, 1, 0, 0, 0);
             // tm_mon counts from 0, so 12 is past December and the bound is dropped; the set then
             // behaves as if only the upper bound had been given.
             from.tm_mon = 12;
             set.add(da::DateEventFilter(from, test_support::makeTm(2024, 3, 9, 10, 11, 12)));
         },
         "ROWS 300000|hint||WHERE (events.timestamp < ?) ",
         {{"setDateTime", "2024-03-09 10:11:12"}}},
        {"an all-zero bound is absent",
         [](da::EventFilterSet& set) {
             // std::tm{} has day 0, which no month has, and it counts as no upper bound.
             set.add(da::DateEventFilter(test_support::makeTm(2024, 3, 9, 10, 11, 12), std::tm{}));
         },
         "ROWS 300000|hint||WHERE (events.timestamp > ?) ",
         {{"setDateTime", "2024-03-09 10:11:12"}}},
        {"an id range",
         [](da::EventFilterSet& set) { set.add(da::IdEventFilter(100, 150)); },
         "ROWS 300000|hint||WHERE (events.eventId BETWEEN ? AND ?) ",
         {{"setUInt64", "100"}, {"setUInt64", "150"}}},
        {"a row window with no order",
         [](da::EventFilterSet& set) { set.add(da::RangeEventFilter(20, 10, 2)); },
         "ROWS 300000|hint||||LIMIT 20, 10",
         {}},
        {"a descending row window",
         [](da::EventFilterSet& set) {
             // Offset 0, five rows, and 1 for descending order; the case above passes 2 and gets
             // no order text, though its place between the bars stays.
             set.add(da::RangeEventFilter(0, 5, 1));
             set.add(da::IdEventFilter(9));
         },
         "ROWS 300000|hint||WHERE (events.eventId > ?) |DESC|LIMIT 0, 5",
         {{"setUInt64", "9"}}},
        {"two process names share their joins",
         [](da::EventFilterSet& set) {
             set.add(da::ProcessNameEventFilter("bash", true));
             // The underscore is a LIKE wildcard, so it is escaped with the @ that the ESCAPE
             // clause names: a_b becomes %a@_b%. Both filters ask for the same two joins, which
             // appear once.
             set.add(da::ProcessNameEventFilter("a_b", false));
         },
         std::string("ROWS 300000|hint|") + kProcessesJoin +
             "LEFT JOIN modules_file ON processes.fileId = modules_file.mfId |WHERE "
             "(modules_file.mfName LIKE ? ESCAPE '@') AND (modules_file.mfName NOT LIKE ? ESCAPE "
             "'@') ",
         {{"setString", "%bash%"}, {"setString", "%a@_b%"}}},
        {"a path binds its pattern twice",
         [](da::EventFilterSet& set) { set.add(da::PathEventFilter("100%", false)); },
         "ROWS 300000|hint|LEFT JOIN mount_points ON events.mountpoint = "
         "mount_points.mountpointId INNER JOIN directories ON events.dirId = directories.dirId "
         "INNER JOIN files ON events.fileId = files.fileId |WHERE ((opcode != 48 AND "
         "CONCAT(COALESCE(mount_points.mountpointname, ''), directories.dirName, files.fileName) "
         "NOT LIKE ? ESCAPE '@') OR (opcode = 48 AND CONCAT(directories.dirName, files.fileName) "
         "NOT LIKE ? "
         "ESCAPE '@')) ",
         {{"setString", "%100@%%"}, {"setString", "%100@%%"}}},
        // The join's markers stand before the conditions' ones and are bound first.
        {"an alarm's process with an id condition",
         [](da::EventFilterSet& set) {
             // false gives the comparison <= and so the events up to the alarm's own one; nullopt
             // adds no extra union.
             set.add(da::ProcessUpToAlarmIdEventFilter(9, false, std::nullopt));
             set.add(da::IdEventFilter(4));
         },
         std::string("ROWS 300000|hint|") + kAlarmJoin + "|WHERE (events.eventId > ?) ",
         {{"setInt", "9"}, {"setInt", "9"}, {"setUInt64", "4"}}},
        // The second filter's join is not in the text, nor are its markers.
        {"two alarms' processes",
         [](da::EventFilterSet& set) {
             set.add(da::ProcessUpToAlarmIdEventFilter(9, false, std::nullopt));
             set.add(da::ProcessUpToAlarmIdEventFilter(10, true, std::string("extra")));
         },
         std::string("ROWS 300000|hint|") + kAlarmJoin + "|",
         {{"setInt", "9"}, {"setInt", "9"}}},
        {"an alarm's own event and extra events",
         [](da::EventFilterSet& set) {
             // true narrows the first half of the union to the alarm's own event and opcodes 201
             // and 203, and the table name adds a third part to the union.
             set.add(da::ProcessUpToAlarmIdEventFilter(3, true, std::string("extra_ids")));
         },
         "ROWS 300000|hint|RIGHT JOIN (SELECT events.eventId FROM events LEFT JOIN alarms ON "
         "(alarms.process = events.process AND alarms.groupId = events.client) WHERE "
         "alarms.alarmId = ? AND (events.eventId = alarms.eventId OR events.opcode IN (201,203)) "
         "UNION SELECT events.eventId FROM events LEFT JOIN alarms ON (alarms.eventId = "
         "events.eventId) WHERE alarms.alarmId = ? AND events.opcode = 6 UNION SELECT * FROM "
         "extra_ids ) E ON (E.eventId = events.eventId) |",
         {{"setInt", "3"}, {"setInt", "3"}}},
        {"machines of a task, removed machines, a table of ids and one computer",
         [](da::EventFilterSet& set) {
             // Added in the reverse of the order in which they come out. The id table adds only a
             // join and the single computer only a condition, so no temporary table is needed; the
             // computer is bound as a 64-bit value and the task as an int.
             set.add(da::SqlRemovedMachinesFilter());
             set.add(da::IdsTableJoinEventFilter("wanted", "id"));
             set.add(da::AccessibleMachinesEventFilter(7));
             set.add(da::GroupEventFilter(reader_test::makeComputer(3)));
         },
         "ROWS 300000|hint|INNER JOIN background_task_search_access ON events.client = "
         "background_task_search_access.bgts_groupId INNER JOIN wanted ON wanted.id = "
         "events.eventId INNER JOIN clients AS clients_removed ON clients_removed.groupId = "
         "events.client |WHERE (events.client = ?) AND "
         "(background_task_search_access.bgts_taskId = ?) AND (clients_removed.removed = 0) ",
         {{"setInt64", "3"}, {"setInt", "7"}}},
    };
    return cases;
}

TEST(EventFilterBuilder, EachFilterSetGivesItsTextAndBindsInMarkerOrder) {
    const StandInStatements statements;
    for (const auto& c : filterSetCases()) {
        test_support::RecordingConnection connection;
        da::EventFilterSet set;
        c.build(set);
        const auto statement =
            createEventsStatement(set, "hint", &connection, &statements, 300000000);
        ASSERT_EQ(connection.log->prepared.size(), 1u) << c.name;
        const auto& prepared = *connection.log->prepared[0];
        EXPECT_EQ(prepared.statement.text, c.text) << c.name;
        std::vector<Binding> bound;
        for (const auto& [index, binding] : prepared.bindings) {
            // bound.size() is the number of bindings seen so far, so the indexes must run 0, 1, 2
            // with no gap.
            EXPECT_EQ(index, static_cast<int>(bound.size())) << c.name;
            bound.push_back(binding);
        }
        EXPECT_EQ(bound, c.bindings) << c.name;
    }
}

TEST(EventFilterBuilder, TheOrderOfAddingChangesNothing) {
    const StandInStatements statements;
    const auto textAndBindings = [&](const std::vector<int>& order) {
        da::EventFilterSet set;
        for (const int kind : order) {
            if (kind == 0) {
                set.add(da::ModuleEventFilter(7));
            } else if (kind == 1) {
                set.add(da::IdEventFilter(100));
            } else {
                set.add(da::DateEventFilter(test_support::makeTm(2024, 1, 2, 3, 4, 5), true));
            }
        }
        test_support::RecordingConnection connection;
        // The returned statement is destroyed at once; the text and bindings are read from the
        // connection's log, which keeps them.
        createEventsStatement(set, "", &connection, &statements, 0);
        const auto& prepared = *connection.log->prepared.at(0);
        return std::make_pair(prepared.statement.text, prepared.bindings);
    };
    EXPECT_EQ(textAndBindings({0, 1, 2}), textAndBindings({2, 0, 1}));
    EXPECT_EQ(textAndBindings({0, 1, 2}), textAndBindings({1, 2, 0}));
}

TEST(EventFilterBuilder, AJoinIsAddedOncePerKeyAndTheFirstTextWins) {
    const StandInStatements statements;
    test_support::RecordingConnection connection;
    EventFilterBuilder builder(da::EventFilterSet(), &connection, &statements);
    EXPECT_TRUE(builder.addJoin("k", "JOIN a"));
    // The key k is taken, so "JOIN b" is dropped and false tells the caller so.
    EXPECT_FALSE(builder.addJoin("k", "JOIN b"));
    EXPECT_TRUE(builder.addJoin("l", "JOIN c"));
    EXPECT_EQ(builder.joinsText(), "JOIN a JOIN c ");
    builder.addCondition("x", {});
    builder.addCondition("y", {});
    EXPECT_EQ(builder.conditionsText(), "WHERE (x) AND (y) ");
}

TEST(EventFilterBuilder, TheExecutionTimeIsPassedInMilliseconds) {
    const StandInStatements statements;
    // The conversion to milliseconds drops the fraction towards zero: 999 gives 0, and -2500 gives
    // -2, not -3. Negative values are passed on unclamped.
    for (const auto& [microseconds, text] : std::vector<std::pair<std::int64_t, std::string>>{
             {300000000, "ROWS 300000|||"}, {999, "ROWS 0|||"}, {-2500, "ROWS -2|||"}}) {
        test_support::RecordingConnection connection;
        createEventsStatement(da::EventFilterSet(), "", &connection, &statements, microseconds);
        EXPECT_EQ(connection.log->prepared.at(0)->statement.text, text);
    }
}

TEST(EventFilterBuilder, TheCountIgnoresTheRowWindow) {
    const StandInStatements statements;
    test_support::RecordingConnection connection;
    da::EventFilterSet set;
    // In a rows statement this window would add DESC and LIMIT 0, 5; the count text has neither,
    // nor their bars.
    set.add(da::RangeEventFilter(0, 5, 1));
    set.add(da::IdEventFilter(9));
    createEventsCountStatement(set, "h", &connection, &statements, 300000000);
    const auto& prepared = *connection.log->prepared.at(0);
    EXPECT_EQ(prepared.statement.text, "COUNT 300000|h||WHERE (events.eventId > ?) ");
    EXPECT_EQ(prepared.bindings.size(), 1u);
}

TEST(EventFilterBuilder, AGroupsTableIsFilledForTheQueryAndEmptiedWithTheStatement) {
    const StandInStatements statements;
    test_support::RecordingConnection connection;
    auto top = reader_test::makeGroup(10);
    auto inner = top->add(reader_test::makeGroup(11));
    inner->add(reader_test::makeComputer(1));
    inner->add(reader_test::makeComputer(2));
    top->add(reader_test::makeComputer(3));
    da::EventFilterSet set;
    // The filter names the inner group, so its own id 11 and its computers 1 and 2 go into the
    // table, while computer 3 and group 10 stay out.
    set.add(da::GroupEventFilter(inner));
    // Kept in a variable because destroying the statement empties the table, which the reset()
    // below brings about.
    auto statement = createEventsStatement(set, "", &connection, &statements, 0);
    EXPECT_EQ(connection.log->prepared.at(0)->statement.text,
              "ROWS 0||INNER JOIN tmp_subgroups ON tmp_subgroups.groupId = events.client |");
    EXPECT_EQ(connection.log->texts(),
              (std::vector<std::string>{"CREATE tmp_subgroups (groupId INT PRIMARY KEY)",
                                        "INSERT tmp_subgroups (1),(2),(11)"}));
    statement.reset();
    EXPECT_EQ(connection.log->texts().back(), "EMPTY tmp_subgroups");
}

TEST(EventFilterBuilder, GroupIdsAreInsertedAThousandRowsAtATime) {
    const StandInStatements statements;
    test_support::RecordingConnection connection;
    auto top = reader_test::makeGroup(5000);
    // 2000 computers and the group's own id make 2001 rows, one more than two full inserts hold.
    for (int id = 1; id <= 2000; ++id) {
        top->add(reader_test::makeComputer(id));
    }
    da::EventFilterSet set;
    set.add(da::GroupEventFilter(top));
    // The result is not kept, so the statement is destroyed within this line and the emptying is
    // already in the log.
    createEventsStatement(set, "", &connection, &statements, 0);
    const auto texts = connection.log->texts();
    // Creation, three inserts (1000, 1000 and 1 rows), and the emptying.
    ASSERT_EQ(texts.size(), 5u);
    EXPECT_EQ(texts[1].rfind("INSERT tmp_subgroups (1),(2),", 0), 0u);
    // The ids are inserted in ascending order, so the group's 5000 comes last and alone.
    EXPECT_EQ(texts[3], "INSERT tmp_subgroups (5000)");
}

TEST(EventFilterSet, ItsBoundIsTheLargestAndItsReservationIsCapped) {
    struct {
        const char* name;
        std::function<void(da::EventFilterSet&)> build;
        // 0 stands for no known limit, as for an empty set or an id range without an end, and also
        // for a reversed range, where 150 to 100 does not wrap round. An id range is cut to
        // 0x7fffffff, while a row window keeps its full 32-bit value 0xffffffff.
        std::uint32_t bound;
        // Equal to the bound while that is small, as with 50 and 70, and held at
        // kMaxReservedEvents for the huge ones, so a wide range does not ask for room for billions
        // of events.
        std::size_t reservation;
    } const cases[] = {
        {"empty", [](da::EventFilterSet&) {}, 0, 0},
        {"an id range", [](da::EventFilterSet& s) { s.add(da::IdEventFilter(100, 150)); }, 50, 50},
        {"an open id range", [](da::EventFilterSet& s) { s.add(da::IdEventFilter(100)); }, 0, 0},
        {"a reversed id range holds nothing",
         [](da::EventFilterSet& s) { s.add(da::IdEventFilter(150, 100)); }, 0, 0},
        {"a range wider than an int",
         [](da::EventFilterSet& s) { s.add(da::IdEventFilter(1, 1ULL << 40)); }, 0x7fffffff,
         da::kMaxReservedEvents},
        {"the largest of two",
         [](da::EventFilterSet& s) {
             // The bound is the larger of 70 and the id range's 150 - 100 = 50, neither the last
             // one added nor the sum.
             s.add(da::RangeEventFilter(0, 70, 0));
             s.add(da::IdEventFilter(100, 150));
         },
         70, 70},
        {"a window past 2^31 rows",
         [](da::EventFilterSet& s) { s.add(da::RangeEventFilter(0, 0xffffffffULL, 0)); },
         0xffffffffu, da::kMaxReservedEvents},
    };
    for (const auto& c : cases) {
        da::EventFilterSet set;
        c.build(set);
        EXPECT_EQ(set.maxEventCount(), c.bound) << c.name;
        EXPECT_EQ(set.eventReservation(), c.reservation) << c.name;
    }
}

}  // namespace
