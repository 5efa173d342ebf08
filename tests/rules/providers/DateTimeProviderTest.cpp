#include <chrono>
#include <cstdint>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "ETWMonitorCommon/events/UserActivityEvents.h"
#include "rules/RulesTestSupport.h"
#include "rules/providers/PropertyProviders.h"
#include "rules/providers/ProviderTestSupport.h"
#include "support/ProcessTestSupport.h"
#include "support/PythonOracle.h"
#include "support/ScopedEnvironment.h"

namespace rules {
namespace {

std::unique_ptr<SystemApiCallEvent> eventAtSecond(std::int64_t seconds) {
    return std::make_unique<SystemApiCallEvent>(
        test_support::makeProcess(20), BaseEvent::Timestamp(std::chrono::seconds(seconds)));
}

std::string dateTimeLine(std::int64_t hour, std::int64_t weekday, std::int64_t minute) {
    return fmt::format("Hour: {}, DayOfWeek: {}, Minute: {}", hour, weekday, minute);
}

std::string boundDateTime(IPropertiesProvider& provider, const BaseEvent& event,
                          bool processScope = false) {
    const std::vector<std::string> lines =
        rules_test::boundProperties(provider, event, processScope);
    return fmt::format("{}", fmt::join(lines, ", "));
}

// Around the spring change in Berlin (2024-03-31 01:00 UTC) and the autumn change in New
// York (2024-11-03 06:00 UTC), and 2024-03-30 23:00 UTC, which is Sunday 00:00 in Berlin.
constexpr std::int64_t kDateTimeInstants[] = {1711846799, 1711846800, 1711850400, 1730613599,
                                              1730613600, 1730617200, 1711839600, 1711839599};
constexpr const char* kDateTimeZones[] = {"Europe/Berlin", "America/New_York"};

TEST(DateTimeProvider, LocalTimeMatchesZoneinfo) {
    std::string instants;
    for (const std::int64_t seconds : kDateTimeInstants) {
        instants += std::to_string(seconds) + "\n";
    }
    // Python counts weekdays from Monday; the property counts from Sunday.
    const std::vector<std::string> expected = test_support::runPython(
        R"(import sys, datetime, zoneinfo
seconds = [int(line) for line in sys.stdin if line.strip()]
for zone in ("Europe/Berlin", "America/New_York"):
    for s in seconds:
        t = datetime.datetime.fromtimestamp(s, zoneinfo.ZoneInfo(zone))
        print(f"Hour: {t.hour}, DayOfWeek: {(t.weekday() + 1) % 7}, Minute: {t.minute}")
)",
        instants);
    ASSERT_EQ(expected.size(), std::size(kDateTimeZones) * std::size(kDateTimeInstants));

    std::size_t row = 0;
    for (const char* zone : kDateTimeZones) {
        test_support::ScopedTimeZone scopedZone(zone);
        for (const std::int64_t seconds : kDateTimeInstants) {
            const auto provider = createDateTimeProvider();
            EXPECT_EQ(boundDateTime(*provider, *eventAtSecond(seconds)), expected[row++])
                << zone << " " << seconds;
        }
    }

    // Sunday midnight reads as zeros, and the same instant elsewhere does not.
    const auto sundayMidnight = eventAtSecond(1711839600);
    {
        test_support::ScopedTimeZone scopedZone("Europe/Berlin");
        EXPECT_EQ(boundDateTime(*createDateTimeProvider(), *sundayMidnight), dateTimeLine(0, 0, 0));
    }
    test_support::ScopedTimeZone scopedZone("America/New_York");
    EXPECT_EQ(boundDateTime(*createDateTimeProvider(), *sundayMidnight), dateTimeLine(19, 6, 0));
}

TEST(DateTimeProvider, KeepsTheFirstEventUntilReset) {
    test_support::ScopedTimeZone scopedZone("UTC");
    const auto provider = createDateTimeProvider();
    const auto first = eventAtSecond(1700000000);  // Tuesday 22:13 UTC
    const auto second = eventAtSecond(1700003600);
    EXPECT_EQ(boundDateTime(*provider, *first), dateTimeLine(22, 2, 13));
    // Also at process scope, where the time is still that of the event.
    EXPECT_EQ(boundDateTime(*provider, *second, true), dateTimeLine(22, 2, 13));
    provider->resetContext();
    EXPECT_EQ(rules_test::printedProperties(*provider),
              (std::vector<std::string>{"Hour: absent", "DayOfWeek: absent", "Minute: absent"}));
    EXPECT_EQ(boundDateTime(*provider, *second, true), dateTimeLine(23, 2, 13));
    EXPECT_EQ(boundDateTime(*provider->clone(), *first), dateTimeLine(23, 2, 13));
}

}  // namespace
}  // namespace rules
