// The settings a writer worker reads when it is built, from a real configuration over a main
// file: their defaults, the event-kind mask turned into the table by operation code, and the
// registry-value selection.

#include "server/eventwriter/worker/SqlWriterWorkerSettings.h"

#include <optional>
#include <set>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "ETWMonitorCommon/Utility/ConfigurationManager.h"
#include "support/FakeEnvironment.h"
#include "support/PythonOracle.h"

namespace {

// Reads the settings of a worker over a main file holding `serverSettings` in [Server].
SqlWriterWorkerSettings workerSettingsFrom(const std::string& serverSettings) {
    test_support::TempDir folder;
    // The text is placed directly under the section header, so an empty argument gives an empty
    // section and every setting takes its default.
    test_support::writeFile(folder.path() / "main.ini", "[Server]\n" + serverSettings);
    // The policy file is left empty, so the values tested can only come from the main file or from
    // the defaults.
    test_support::writeFile(folder.path() / "policy.ini", "");
    FakeEnvironment environment;
    const ConfigurationManager configuration(nullptr, ApplicationKind::Server,
                                             (folder.path() / "main.ini").string(),
                                             (folder.path() / "policy.ini").string(), &environment);
    return readSqlWriterWorkerSettings(configuration);
}

// Turns the table, whose index is the operation code, into the set of marked codes, so that a
// failed comparison prints the codes themselves.
std::set<int> filteredCodes(const SqlWriterWorkerSettings& settings) {
    std::set<int> codes;
    for (std::size_t code = 0; code < settings.eventFilteredOut.size(); ++code) {
        if (settings.eventFilteredOut[code]) {
            codes.insert(static_cast<int>(code));
        }
    }
    return codes;
}

// These codes are marked while the mask is 0, so they come from the two filter switches and not
// from the mask. Both switches are on by default, and the expected sets of the mask test start
// from this one.
const std::set<int> kProcessAndRedundantCodes{1, 2, 3, 4, 6, 33, 201, 203};

TEST(SqlWriterWorkerSettings, DefaultsFilterOnlyProcessesWithoutEventsAndRedundantOnes) {
    const SqlWriterWorkerSettings settings = workerSettingsFrom("");
    EXPECT_EQ(settings.disabledExclusionHitCountNotificationBarrier, 10);
    EXPECT_TRUE(settings.filterProcessesWithoutEvents);
    EXPECT_TRUE(settings.filterRedundantEvents);
    EXPECT_TRUE(settings.handleStoreEvents);
    EXPECT_EQ(settings.nimbraWhitelistedReputation, 7u);
    EXPECT_EQ(settings.eventFilterFlags.value(), 0u);
    EXPECT_EQ(settings.storeRegistryValues, 1);
    // Although eventFilterFlags is 0, the table is not empty: the process and redundant switches
    // fill it on their own.
    EXPECT_EQ(filteredCodes(settings), kProcessAndRedundantCodes);

    const SqlWriterWorkerSettings changed = workerSettingsFrom(
        "DisabledExclusionHitCountNotificationBarrier=-3\nFilterProcessesWithoutEvents=false\n"
        "FilterRedundantEvents=false\nHandleStoreEvents=false\nNimbraWhitelistedReputation=9\n");
    // A negative barrier is taken as written and is not clamped.
    EXPECT_EQ(changed.disabledExclusionHitCountNotificationBarrier, -3);
    EXPECT_FALSE(changed.handleStoreEvents);
    EXPECT_EQ(changed.nimbraWhitelistedReputation, 9u);
    // With both switches off and the mask still 0, nothing is left that could mark a code.
    EXPECT_EQ(filteredCodes(changed), std::set<int>{});
}

TEST(SqlWriterWorkerSettings, MaskMarksTheCodesOfEachFamilyItSets) {
    struct Case {
        const char* mask;
        std::set<int> added;  // beyond the process and redundant codes
    };
    // The codes of bit 1. The mask 16385 is 16384 + 1, so its expected set is this one plus code
    // 74.
    std::set<int> filesystem{20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 67, 68, 72};
    std::set<int> filesystemAndBehavioral = filesystem;
    filesystemAndBehavioral.insert(74);
    const Case cases[] = {
        {"0", {}},
        {"1", filesystem},
        {"16384", {74}},
        {"16385", filesystemAndBehavioral},
        {"2", {40, 41, 42, 43, 44, 49}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mask);
        // The switches keep their defaults in these runs, so the mask can only add codes to the
        // usual eight.
        std::set<int> expected = kProcessAndRedundantCodes;
        expected.insert(c.added.begin(), c.added.end());
        EXPECT_EQ(
            filteredCodes(workerSettingsFrom(std::string("filterOutDatabaseEvents=") + c.mask)),
            expected);
    }

    // All fifteen families, as bits or as all ones: the same table, every family's codes in it
    // and codes of no family left alone.
    const std::set<int> allBits =
        filteredCodes(workerSettingsFrom("filterOutDatabaseEvents=32767"));
    // 32767 has the lowest fifteen bits set and 4294967295 has all thirty-two. The second is
    // accepted as a way to say "everything" and must give the same table.
    EXPECT_EQ(filteredCodes(workerSettingsFrom("filterOutDatabaseEvents=4294967295")), allBits);
    for (const int code : {14, 15, 20, 30, 40, 48, 50, 51, 54, 55, 63, 64, 70, 73, 74, 89}) {
        EXPECT_TRUE(allBits.count(code)) << code;
    }
    // Codes without a family stay unmarked even under the full mask, so filtering everything still
    // lets them through.
    for (const int code : {0, 5, 100, 202}) {
        EXPECT_FALSE(allBits.count(code)) << code;
    }
}

TEST(SqlWriterWorkerSettings, MasksPastTheFifteenFamiliesAreRefused) {
    // 32768 is the first bit beyond the fifteen families. 4294967294 lacks just the lowest bit,
    // which shows that high bits are accepted only in the exact all-ones value.
    for (const char* mask : {"32768", "4294967294"}) {
        SCOPED_TRACE(mask);
        try {
            workerSettingsFrom(std::string("filterOutDatabaseEvents=") + mask);
            // Records the failure without leaving the test, so the second mask is still tried.
            ADD_FAILURE() << "accepted";
        } catch (const std::runtime_error& error) {
            EXPECT_STREQ(error.what(), "not supported value to initialize event filters!");
        }
    }
}

TEST(SqlWriterWorkerSettings, RegistryValuesSelectionByNameOrNumber) {
    struct Case {
        std::optional<std::string> text;
        int expected;
    };
    // Names are matched without regard to case, and a whole number is taken as it is, even 7,
    // which has no name. Text that is neither, such as "many" or "7x", falls back to 1, the same
    // value as when the setting is absent.
    const Case cases[] = {
        {std::nullopt, 1}, {"all", 2}, {"None", 0}, {"ALARMS", 1},
        {"7", 7},          {"2", 2},   {"many", 1}, {"7x", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text.value_or("(absent)"));
        // For an absent value no line is written at all, which differs from writing the key with
        // an empty value.
        const std::string line = c.text ? "StoreRegistryValues=" + *c.text + "\n" : "";
        EXPECT_EQ(workerSettingsFrom(line).storeRegistryValues, c.expected);
    }
}

// Both directions over the three named selections, and the setting reader takes each name.
TEST(SqlWriterWorkerSettings, RegistrySelectionMapsGoBothWays) {
    struct Case {
        std::int32_t value;
        const wchar_t* name;
        const char* setting;
    };
    const Case cases[] = {{0, L"NONE", "NONE"}, {1, L"ALARMS", "ALARMS"}, {2, L"ALL", "ALL"}};
    const auto& names = registrySelectionNameByValue();
    const auto& values = registrySelectionValueByName();
    // Equal sizes together with the lookups below prove that the maps hold these three pairs and
    // nothing else.
    EXPECT_EQ(names.size(), std::size(cases));
    EXPECT_EQ(values.size(), std::size(cases));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.setting);
        ASSERT_TRUE(names.contains(c.value));
        EXPECT_EQ(names.at(c.value), c.name);
        ASSERT_TRUE(values.contains(c.name));
        EXPECT_EQ(values.at(c.name), c.value);
        // The same name also goes through the configuration reader, so the maps and the parser
        // cannot drift apart unnoticed.
        EXPECT_EQ(
            workerSettingsFrom(std::string("StoreRegistryValues=") + c.setting).storeRegistryValues,
            c.value);
    }
    EXPECT_FALSE(names.contains(3));
    EXPECT_FALSE(values.contains(L"SOME"));
}

}  // namespace
