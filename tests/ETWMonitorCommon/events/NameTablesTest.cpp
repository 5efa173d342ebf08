// Name lookups over the constant value-name tables.

#include <gtest/gtest.h>

#include "ETWMonitorCommon/events/FileEvents.h"
#include "ETWMonitorCommon/events/NameTables.h"
#include "ETWMonitorCommon/events/NetworkEvents.h"
#include "ETWMonitorCommon/events/ProcessEvents.h"

namespace {

TEST(NameTables, FindsTheNameOfAValueAndNothingForAMissingOne) {
    EXPECT_EQ(findEnumName(alarmTypeNames(), 6), "HipsDetection");
    EXPECT_EQ(findEnumName(alarmTypeNames(), 0), "UnknownAlarm");
    EXPECT_EQ(findEnumName(alarmTypeNames(), 8), "CryptoBlockerDetection");
    EXPECT_FALSE(findEnumName(alarmTypeNames(), 9).has_value());
    EXPECT_FALSE(findEnumName(alarmTypeNames(), -1).has_value());
    EXPECT_EQ(findEnumNameOrEmpty(alarmTypeNames(), 7), "BlockedAddress");
    EXPECT_EQ(findEnumNameOrEmpty(alarmTypeNames(), 9), "");
    EXPECT_EQ(alarmTypeNames().size(), 9u);
}

TEST(NameTables, ReadsValuesByNameWithOrWithoutCase) {
    struct Case {
        const char* name;
        bool caseSensitive;
        std::optional<std::int32_t> expected;
    };
    const Case cases[] = {
        {"RuleActivated", true, 1},
        {"RuleActivated", false, 1},
        {"ruleactivated", false, 1},
        {"RULEACTIVATED", false, 1},
        {"ruleactivated", true, std::nullopt},
        {"RuleActivate", false, std::nullopt},    // a prefix is not the name
        {"RuleActivatedX", false, std::nullopt},  // nor is a longer text
        {"", false, std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(enumValueFromName(alarmTypeNames(), c.name, c.caseSensitive), c.expected)
            << c.name << " caseSensitive=" << c.caseSensitive;
    }
}

TEST(NameTables, TheFirstMatchingRowWins) {
    static constexpr EnumNameEntry kTable[] = {{5, "Same"}, {6, "same"}, {5, "Other"}};
    EXPECT_EQ(findEnumName(kTable, 5), "Same");
    EXPECT_EQ(enumValueFromName(kTable, "same", true), 6);
    EXPECT_EQ(enumValueFromName(kTable, "same", false), 5);
    EXPECT_EQ(enumValueFromName(kTable, "OTHER", false), 5);
}

// A slip in a table (a value or a name given twice) would make lookups return the wrong row.
TEST(NameTables, EveryTableHasDistinctValuesAndNames) {
    for (EnumNameTable table :
         {processEventTypeNames(), processAccessRightNames(), codeInjectionTypeNames(),
          moduleReferenceTypeNames(), moduleLoadTypeNames(), fileIoOperationNames(),
          registryOperationNames(), tcpIpOperationNames(), httpRequestTypeNames(),
          alarmTypeNames()}) {
        for (std::size_t i = 0; i < table.size(); ++i) {
            for (std::size_t j = i + 1; j < table.size(); ++j) {
                EXPECT_NE(table[i].value, table[j].value) << table[i].name;
                EXPECT_NE(table[i].name, table[j].name);
            }
        }
    }
}

}  // namespace
