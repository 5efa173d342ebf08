#include <functional>

#include <gtest/gtest.h>

#include "rules/sql/RuleSqlConversion.h"
#include "rules/sql/RuleSqlTestSupport.h"

namespace rules {
namespace {

std::string describeParts(const SqlQueryParts& parts) {
    std::string text;
    for (const auto& join : parts.joins) {
        text += "[" + join.text + "] ";
    }
    text += parts.conditions.toSqlConjunction();
    for (const auto& clause : parts.trailingClauses) {
        text += " | " + clause;
    }
    if (!parts.selectAlias.empty()) {
        text += " | " + parts.selectExpression + " AS " + parts.selectAlias;
    }
    return text;
}

TEST(RuleSqlFilters, EachFilterInBothModes) {
    using Filter = std::function<void(RuleSqlConversion&)>;
    struct Case {
        const char* title;
        Filter filter;
        // What the filter leaves in processParts and eventParts, in each mode.
        std::string processModeProcesses;
        std::string processModeEvents;
        std::string eventModeEvents;
    };
    const std::string access =
        "[LEFT JOIN background_task_search_access ON "
        "(background_task_search_access.bgts_groupId = {})] "
        "(background_task_search_access.bgts_taskId = 12)";
    const auto accessOn = [&](const std::string& column) {
        return fmt::format(fmt::runtime(access), column);
    };
    const Case cases[] = {
        {"restrictToIdRange", [](auto& c) { c.restrictToIdRange(5, 9); },
         "(event_processes.processId BETWEEN 5 AND 9)", "", "(events.eventId BETWEEN 5 AND 9)"},
        {"restrictToEventIdRange", [](auto& c) { c.restrictToEventIdRange(-1, 9); }, "",
         "(events.eventId BETWEEN -1 AND 9)", "(events.eventId BETWEEN -1 AND 9)"},
        {"restrictToTimeRange",
         [](auto& c) {
             // 2024-01-31 23:59:59.75 UTC and 2024-02-01 00:00:00 UTC.
             c.restrictToTimeRange(utils::toTimePoint(1706745599750000),
                                   utils::toTimePoint(1706745600000000));
         },
         "", "(events.timestamp BETWEEN '2024-01-31 23:59:59' AND '2024-02-01 00:00:00')",
         "(events.timestamp BETWEEN '2024-01-31 23:59:59' AND '2024-02-01 00:00:00')"},
        {"groupByProcess twice adds the clause twice",
         [](auto& c) { c.groupByProcess().groupByProcess(); }, "",
         " | GROUP BY events.process | GROUP BY events.process | MIN(events.eventId) AS eventId",
         " | GROUP BY events.process | GROUP BY events.process | MIN(events.eventId) AS eventId"},
        {"excludeOpcodes", [](auto& c) { c.excludeOpcodes(); }, "",
         "(events.opcode NOT IN (1, 2, 3, 4))", "(events.opcode NOT IN (1, 2, 3, 4))"},
        {"restrictToSearchAccess", [](auto& c) { c.restrictToSearchAccess(12); },
         accessOn("event_processes.clientId"), "", accessOn("events.client")},
        {"restrictToClient, negative", [](auto& c) { c.restrictToClient(-3); },
         "(event_processes.clientId = -3)", "", "(events.client = -3)"},
        {"restrictToGroupTable", [](auto& c) { c.restrictToGroupTable("tmp_groups"); },
         "(event_processes.clientId IN (SELECT groupId FROM tmp_groups))", "",
         "(events.client IN (SELECT groupId FROM tmp_groups))"},
        {"excludeRemovedClients", [](auto& c) { c.excludeRemovedClients(); },
         "(event_processes.clientId NOT IN (SELECT groupId FROM clients WHERE removed = 1))", "",
         "(events.client NOT IN (SELECT groupId FROM clients WHERE removed = 1))"},
    };
    for (const Case& c : cases) {
        RuleSqlConversion processes;
        processes.mode = RuleSqlMode::Processes;
        c.filter(processes);
        EXPECT_EQ(describeParts(processes.processParts), c.processModeProcesses) << c.title;
        EXPECT_EQ(describeParts(processes.eventParts), c.processModeEvents) << c.title;

        RuleSqlConversion events;
        c.filter(events);
        EXPECT_EQ(describeParts(events.processParts), "") << c.title;
        EXPECT_EQ(describeParts(events.eventParts), c.eventModeEvents) << c.title;
    }
}

TEST(RuleSqlFilters, TheSameRestrictionTwiceAddsNothingNew) {
    RuleSqlConversion conversion;
    conversion.restrictToSearchAccess(3)
        .restrictToSearchAccess(3)
        .restrictToClient(4)
        .restrictToClient(4);
    EXPECT_EQ(conversion.eventParts.joins.size(), 1U);
    EXPECT_EQ(conversion.eventParts.conditions.size(), 2U);
}

TEST(RuleSqlFilters, AnotherModeLeavesTheMainPartsAlone) {
    RuleSqlConversion conversion;
    conversion.mode = static_cast<RuleSqlMode>(2);
    conversion.restrictToIdRange(1, 2)
        .restrictToClient(4)
        .restrictToGroupTable("g")
        .excludeRemovedClients()
        .restrictToSearchAccess(3);
    EXPECT_EQ(describeParts(conversion.processParts), "");
    EXPECT_EQ(describeParts(conversion.eventParts), "");
}

TEST(RuleSqlFilters, ExclusionsAreNotRestricted) {
    RuleSqlConversion conversion;
    conversion.exclusions.emplace_back();
    conversion.restrictToClient(4).excludeOpcodes().groupByProcess();
    EXPECT_EQ(describeParts(conversion.exclusions[0].parts), "");
}

}  // namespace
}  // namespace rules
