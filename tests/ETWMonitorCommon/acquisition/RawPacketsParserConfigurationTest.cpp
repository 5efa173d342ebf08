#include "ETWMonitorCommon/acquisition/RawPacketsParserConfiguration.h"

#include <climits>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "ETWMonitorCommon/Utility/ConfigurationManager.h"
#include "ETWMonitorCommon/Utility/IniFileConfigurationUnit.h"
#include "ETWMonitorCommon/Utility/TextConversion.h"
#include "support/FakeEnvironment.h"
#include "support/LocaleGuard.h"
#include "support/MockReporting.h"
#include "support/PythonOracle.h"
#include "support/ScopedEnvironment.h"
#include "support/TempRoot.h"

namespace {

namespace fs = std::filesystem;
using InboundPorts = std::vector<std::uint16_t>;
using MonitoredNames = std::unordered_set<std::wstring>;

const InboundPorts kDefaultInboundPorts = {3389, 445, 137, 138, 139};

MonitoredNames monitoredNamesOf(const ModuleFilter& filter) {
    std::lock_guard lock(filter.mutex);
    return filter.monitoredDlls;
}

// An installation under a scratch root: the main settings file and the policy file where the
// agent looks for them, and an environment of the test's own for per-row overrides.
class ParserConfigurationTest : public ::testing::Test {
protected:
    fs::path mainFile() const { return root.bundle() / "hvconnector.ini"; }
    fs::path policyFile() const { return root.agentDataDir() / "hvconnector.policy.ini"; }

    void writeMain(const std::string& text) {
        fs::create_directories(mainFile().parent_path());
        test_support::writeFile(mainFile(), text);
    }
    // No value removes the override, so the setting comes from the files or is absent.
    void setOverride(const std::string& variable, const std::optional<std::string>& value) {
        if (value) {
            environment.values[variable] = *value;
        } else {
            environment.values.erase(variable);
        }
    }
    std::unique_ptr<ConfigurationManager> make() {
        return std::make_unique<ConfigurationManager>(&log, ApplicationKind::Agent, std::nullopt,
                                                      std::nullopt, &environment);
    }

    test_support::TempRoot root;
    FakeEnvironment environment;
    RecordingReporting log;
};

// Each field's key, its default, and a set value. Durations are duration texts and the
// mebibyte limits plain numbers, so a getter of the wrong kind leaves its row at the default.
struct ParserSettingRow {
    const char* section;
    const char* assignment;
    std::function<std::string(const RawPacketsParserConfiguration&)> field;
    std::string defaultValue;
    std::string setValue;
};

template <typename Member>
std::function<std::string(const RawPacketsParserConfiguration&)> shownField(Member member) {
    return [member](const RawPacketsParserConfiguration& config) {
        return fmt::format("{}", config.*member);
    };
}

const std::vector<ParserSettingRow>& parserSettingRows() {
    using C = RawPacketsParserConfiguration;
    static const std::vector<ParserSettingRow> rows = {
        {"Agent", "ProcessDlls=All",
         [](const C& c) { return fmt::format("{}", static_cast<int>(c.moduleFilter->mode())); },
         "2", "1"},
        {"Agent", "MonitoredDlls=Lib.dylib",
         [](const C& c) {
             const MonitoredNames names = monitoredNamesOf(*c.moduleFilter);
             return names.empty() ? std::string() : utils::wideToUtf8(*names.begin());
         },
         "", "lib.dylib"},
        {"Agent", "CreateUnknownProcesses=false", shownField(&C::createUnknownProcesses), "true",
         "false"},
        {"Agent", "MacosParentHeuristic=0", shownField(&C::macosParentHeuristic), "true", "false"},
        {"Agent", "DebugModules=true", shownField(&C::debugModules), "false", "true"},
        {"Agent", "WhitelistedReputation=70",
         [](const C& c) { return fmt::format("{}", c.whitelistedReputation()); }, "2147483647",
         "70"},
        {"Agent", "MetadataStallDuration=1s", shownField(&C::metadataStallDuration), "300000000",
         "1000000"},
        {"Agent", "ProcessStallDuration=2s", shownField(&C::processStallDuration), "300000000",
         "2000000"},
        {"Agent", "NimbraStallDuration=3ms", shownField(&C::nimbraStallDuration), "300000000",
         "3000"},
        {"Agent", "ConnectionStallDuration=4m", shownField(&C::connectionStallDuration), "0",
         "240000000"},
        {"Agent", "SnapshotStallDuration=5us", shownField(&C::snapshotStallDuration), "60000000",
         "5"},
        {"Common", "MaxProcessDepth=64", shownField(&C::maxProcessDepth), "2000", "64"},
        {"Agent", "NotAggregatedInboundPorts=22",
         [](const C& c) { return fmt::format("{}", fmt::join(c.notAggregatedInboundPorts, ",")); },
         "3389,445,137,138,139", "22"},
        {"Agent", "EventAggregationTimeout=1h", shownField(&C::eventAggregationTimeout),
         "14400000000", "3600000000"},
        {"Agent", "MaxQueueMemoryConsumptionMB=7", shownField(&C::maxQueueMemoryConsumptionMB),
         "100", "7"},
        {"Agent", "StaleConnectionTime=8s", shownField(&C::staleConnectionTime), "120000000",
         "8000000"},
        {"Agent", "ConnectionsManagerMemoryLimitMB=2048",
         shownField(&C::connectionsManagerMemoryLimitMB), "1024", "2048"},
        {"Agent", "MaxIdleConnectionTime=1d", shownField(&C::maxIdleConnectionTime), "21600000000",
         "86400000000"},
        {"Agent", "FilterOutForkedProcesses=false", shownField(&C::filterOutForkedProcesses),
         "true", "false"},
    };
    return rows;
}

TEST_F(ParserConfigurationTest, EverySettingHasItsDefaultAndItsKey) {
    {
        const auto manager = make();
        const RawPacketsParserConfiguration config =
            RawPacketsParserConfiguration::load(log, *manager);
        for (const ParserSettingRow& row : parserSettingRows()) {
            EXPECT_EQ(row.field(config), row.defaultValue) << row.assignment;
        }
    }
    std::string agent = "[Agent]\n", common = "[Common]\n";
    for (const ParserSettingRow& row : parserSettingRows()) {
        (std::string_view(row.section) == "Agent" ? agent : common) +=
            row.assignment + std::string("\n");
    }
    writeMain(agent + common);
    const auto manager = make();
    const RawPacketsParserConfiguration config = RawPacketsParserConfiguration::load(log, *manager);
    for (const ParserSettingRow& row : parserSettingRows()) {
        EXPECT_EQ(row.field(config), row.setValue) << row.assignment;
    }
    EXPECT_TRUE(log.lines.empty());
}

TEST_F(ParserConfigurationTest, ProcessDllsNamesNumbersAndEverythingElse) {
    struct Row {
        std::optional<std::string> text;
        ProcessDllsMode mode;
    };
    const std::vector<Row> rows = {
        {"uNTRUSTed", ProcessDllsMode::Untrusted},
        {"NONE", ProcessDllsMode::None},
        {"all", ProcessDllsMode::All},
        {"1", ProcessDllsMode::All},
        {" 2", ProcessDllsMode::Untrusted},
        {" +1", ProcessDllsMode::All},
        {"1 or so", ProcessDllsMode::All},     // the number's tail is ignored
        {"0x1", ProcessDllsMode::None},        // read as the decimal 0
        {"All ", ProcessDllsMode::Untrusted},  // a name must match whole
        {"3", ProcessDllsMode::Untrusted},
        {"-1", ProcessDllsMode::Untrusted},
        {"bogus", ProcessDllsMode::Untrusted},
        {"99999999999", ProcessDllsMode::Untrusted},  // beyond int
        {std::nullopt, ProcessDllsMode::Untrusted},
    };
    const auto manager = make();
    ModuleFilter filter;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.text.value_or("(unset)"));
        setOverride("HV_Agent_ProcessDlls", row.text);
        // Start from another mode, so that the default shows it was written.
        filter.processDlls =
            row.mode == ProcessDllsMode::None ? ProcessDllsMode::All : ProcessDllsMode::None;
        RawPacketsParserConfiguration::loadModuleFilter(filter, *manager);
        EXPECT_EQ(filter.mode(), row.mode);
    }
}

TEST_F(ParserConfigurationTest, MonitoredDllsAreLowerCasedTrimmedNames) {
    // A UTF-8 locale whose own white space includes U+3000: trimming keeps to the classic
    // locale's, while lower-casing maps every character.
    LocaleGuard locale("en_US.UTF-8");
    struct Row {
        std::optional<std::string> text;
        MonitoredNames names;
    };
    const std::vector<Row> rows = {
        {" Foo.DyLib | bar.dylib ", {L"foo.dylib", L"bar.dylib"}},
        {"\tTab.dylib\n|x", {L"tab.dylib", L"x"}},
        {"a||B|", {L"a", L"b"}},  // empty pieces name nothing
        {"   ", {}},
        {"\xC3\x80.dylib|\xE3\x80\x80z", {L"\u00e0.dylib", L"\u3000z"}},
        {std::nullopt, {}},
    };
    const auto manager = make();
    ModuleFilter filter;
    filter.replaceMonitored({L"stale.dylib"});
    for (const Row& row : rows) {
        SCOPED_TRACE(row.text.value_or("(unset)"));
        setOverride("HV_Agent_MonitoredDlls", row.text);
        RawPacketsParserConfiguration::loadModuleFilter(filter, *manager);
        EXPECT_EQ(monitoredNamesOf(filter), row.names);
        EXPECT_FALSE(filter.isMonitored(L"stale.dylib"));
        for (const std::wstring& name : row.names) {
            EXPECT_TRUE(filter.isMonitored(name));
        }
    }
    environment.values["HV_Agent_MonitoredDlls"] = "Foo.dylib";
    RawPacketsParserConfiguration::loadModuleFilter(filter, *manager);
    EXPECT_TRUE(filter.isMonitored(L"foo.dylib"));
    EXPECT_FALSE(filter.isMonitored(L"Foo.dylib"));  // callers look up lower-case names
}

TEST_F(ParserConfigurationTest, InboundPortListsParseStrictlyOrKeepTheDefault) {
    struct Row {
        std::string text;
        std::optional<InboundPorts> ports;  // none: refused
    };
    const std::vector<Row> rows = {
        {" 80 , 443,8080 ", InboundPorts{80, 443, 8080}},
        {"0,65535", InboundPorts{0, 65535}},
        {"\t00025\t", InboundPorts{25}},
        {"80;443", std::nullopt},
        {"70000", std::nullopt},
        {"65536", std::nullopt},
        {"80,", std::nullopt},
        {",80", std::nullopt},
        {"80 443", std::nullopt},
        {"+80", std::nullopt},
        {"0x50", std::nullopt},
        {"99999999999999999999", std::nullopt},
        {"80,\xC3\xA9", std::nullopt},
    };
    const auto manager = make();
    for (const Row& row : rows) {
        SCOPED_TRACE(row.text);
        environment.values["HV_Agent_NotAggregatedInboundPorts"] = row.text;
        log.lines.clear();
        const RawPacketsParserConfiguration config =
            RawPacketsParserConfiguration::load(log, *manager);
        EXPECT_EQ(config.notAggregatedInboundPorts, row.ports.value_or(kDefaultInboundPorts));
        std::vector<RecordingReporting::Line> expected;
        if (!row.ports) {
            expected.emplace_back(
                ReportingLevelError,
                fmt::format("RawPacketsParser: setting Agent.NotAggregatedInboundPorts is not a "
                            "list of port numbers (0 to 65535) separated by ',': '{}'; the "
                            "default list stays",
                            row.text));
        }
        EXPECT_EQ(log.lines, expected);
    }

    // An empty value is present, unlike an empty environment variable, and is refused.
    environment.values.clear();
    writeMain("[Agent]\nNotAggregatedInboundPorts=\n");
    log.lines.clear();
    EXPECT_EQ(RawPacketsParserConfiguration::load(log, *make()).notAggregatedInboundPorts,
              kDefaultInboundPorts);
    ASSERT_EQ(log.lines.size(), 1u);
    EXPECT_EQ(log.lines[0].first, ReportingLevelError);
    EXPECT_NE(log.lines[0].second.find("NotAggregatedInboundPorts is not a list"),
              std::string::npos);
    EXPECT_NE(log.lines[0].second.find(": ''"), std::string::npos);
}

TEST_F(ParserConfigurationTest, EventAggregationTimeoutOfZeroTurnsAggregationOff) {
    struct Row {
        std::string text;
        std::int64_t timeout;
    };
    const std::vector<Row> rows = {
        {"0", 0},
        {"0s", 0},
        {"30m", 1800000000},
        // Not durations: the duration reader takes no sign and no bare non-zero number.
        {"-5s", 14400000000},
        {"-1", 14400000000},
        {"1024", 14400000000},
    };
    const auto manager = make();
    for (const Row& row : rows) {
        SCOPED_TRACE(row.text);
        environment.values["HV_Agent_EventAggregationTimeout"] = row.text;
        EXPECT_EQ(RawPacketsParserConfiguration::load(log, *manager).eventAggregationTimeout,
                  row.timeout);
    }
}

class SyncCountingListener : public ConfigurationManager::Listener {
public:
    void onConfigurationChanged() override { ++calls; }
    int calls = 0;
};

TEST_F(ParserConfigurationTest, LocalDatabaseIsMarkedResetOnlyOnce) {
    {
        const auto first = make();
        EXPECT_FALSE(first->getBool(L"Agent.LocaldbWasReset", false));
        RawPacketsParserConfiguration::load(log, *first);
        EXPECT_TRUE(first->getBool(L"Agent.LocaldbWasReset", false));
    }  // saves the policy
    EXPECT_EQ(test_support::readFile(policyFile()), "[Agent]\nLocaldbWasReset=true\n");

    // The next start finds it set and writes nothing: a sync has nothing to save.
    const auto second = make();
    auto listener = std::make_shared<SyncCountingListener>();
    second->addListener(listener);
    EXPECT_EQ(listener->calls, 1);  // told once at registration
    RawPacketsParserConfiguration::load(log, *second);
    second->sync();
    EXPECT_EQ(listener->calls, 1);

    // A false value, wherever it comes from, is overridden in the policy.
    environment.values["HV_Agent_LocaldbWasReset"] = "0";
    test_support::writeFile(policyFile(), "");
    const auto third = make();
    RawPacketsParserConfiguration::load(log, *third);
    third->sync();
    EXPECT_EQ(test_support::readFile(policyFile()), "[Agent]\nLocaldbWasReset=true\n");
}

TEST_F(ParserConfigurationTest, PolicyChangeReachesTheFilterThroughLoadModuleFilter) {
    // This manager form reads the process's environment.
    test_support::ScopedEnvironment clean(
        {{"HV_Agent_ProcessDlls", std::nullopt}, {"HV_Agent_MonitoredDlls", std::nullopt}});
    const fs::path policyPath = root.path() / "policy.ini";
    auto unit = std::make_unique<IniFileConfigurationUnit>(nullptr, policyPath.string(),
                                                           ConfigurationUnit::Kind::Policy);
    IniFileConfigurationUnit* policy = unit.get();
    ConfigurationManager manager(&log, mainFile().string(), ApplicationKind::Agent, std::move(unit),
                                 std::nullopt);
    policy->importText(L"[Agent]\nProcessDlls=All\nMonitoredDlls=Old.dylib\n");
    const RawPacketsParserConfiguration config = RawPacketsParserConfiguration::load(log, manager);
    ModuleFilter& filter = *config.moduleFilter;
    ASSERT_EQ(filter.mode(), ProcessDllsMode::All);
    ASSERT_TRUE(filter.isMonitored(L"old.dylib"));

    policy->importText(L"[Agent]\nProcessDlls=None\nMonitoredDlls=New.dylib|Other.dylib\n");
    EXPECT_EQ(filter.mode(), ProcessDllsMode::All);  // nothing changes by itself
    RawPacketsParserConfiguration::loadModuleFilter(filter, manager);
    EXPECT_EQ(filter.mode(), ProcessDllsMode::None);
    EXPECT_EQ(monitoredNamesOf(filter), (MonitoredNames{L"new.dylib", L"other.dylib"}));
    EXPECT_FALSE(filter.isMonitored(L"old.dylib"));

    // A policy without the keys brings the defaults back.
    policy->importText(L"[Agent]\nOther=1\n");
    RawPacketsParserConfiguration::loadModuleFilter(filter, manager);
    EXPECT_EQ(filter.mode(), ProcessDllsMode::Untrusted);
    EXPECT_EQ(monitoredNamesOf(filter), MonitoredNames{});
}

TEST_F(ParserConfigurationTest, WhitelistedReputationIsReadAtEachCall) {
    const auto manager = make();
    RawPacketsParserConfiguration loaded = RawPacketsParserConfiguration::load(log, *manager);
    const ModuleFilter* filter = loaded.moduleFilter.get();
    // The parser takes the value over; the filter and the reader move with it.
    const RawPacketsParserConfiguration config = std::move(loaded);
    EXPECT_EQ(config.moduleFilter.get(), filter);

    struct Row {
        std::optional<std::string> text;
        int reputation;
    };
    const std::vector<Row> rows = {
        {std::nullopt, INT_MAX}, {"500", 500},      {"-1", -1}, {"0", 0}, {"2147483647", INT_MAX},
        {"3000000000", INT_MAX},  // too large for the threshold: the default, never negative
        {"4294967295", INT_MAX}, {"high", INT_MAX},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.text.value_or("(unset)"));
        setOverride("HV_Agent_WhitelistedReputation", row.text);
        EXPECT_EQ(config.whitelistedReputation(), row.reputation);
    }
}

}  // namespace
