#include "ETWMonitorCommon/Utility/ConfigurationManager.h"

#include <unistd.h>

#include <filesystem>
#include <variant>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "ETWMonitorCommon/Utility/Base64.h"
#include "ETWMonitorCommon/Utility/IniFileConfigurationUnit.h"
#include "ETWMonitorCommon/Utility/PeriodicScheduler.h"
#include "ETWMonitorCommon/Utility/TextConversion.h"
#include "ETWMonitorCommon/Utility/WideTextFormatter.h"
#include "support/FakeEnvironment.h"
#include "support/MockReporting.h"
#include "support/PythonOracle.h"
#include "support/ScopedEnvironment.h"
#include "support/TempRoot.h"

namespace {

namespace sfs = std::filesystem;
using test_support::readFile;
using test_support::writeFile;

using test_support::touch;

// An installation under a scratch root: the main settings file in the bundle, the
// policy file in the agent's data folder, and an environment of the test's own.
class ConfigurationManagerTest : public ::testing::Test {
protected:
    sfs::path mainFile() const { return root.bundle() / "hvconnector.ini"; }
    sfs::path policyFile() const { return root.agentDataDir() / "hvconnector.policy.ini"; }

    void writeMain(const std::string& text) {
        sfs::create_directories(mainFile().parent_path());
        writeFile(mainFile(), text);
    }
    void writePolicy(const std::string& text) {
        sfs::create_directories(policyFile().parent_path());
        writeFile(policyFile(), text);
    }
    std::unique_ptr<ConfigurationManager> make(IReporting* reporting = nullptr) {
        return std::make_unique<ConfigurationManager>(reporting, ApplicationKind::Agent,
                                                      std::nullopt, std::nullopt, &environment);
    }

    test_support::TempRoot root;
    FakeEnvironment environment;
};

// One key per row, set in the sources the row names; each getter then reads its row.
TEST_F(ConfigurationManagerTest, LookupOrderAndConversionRules) {
    enum Getter { Bool, Int, Unsigned, Unsigned64, UInt64, Double, String, Find, FindInt };
    struct Row {
        std::optional<std::string> policy, env, main;
        Getter getter;
        std::string expected;  // the result written as text; "-" for absent
    };
    const std::vector<Row> rows = {
        {"0", {}, "1", Bool, "0"},
        {"yes", {}, "true", Bool, "1"},  // the policy text does not convert
        {"True", "True", "True", Bool, "0"},
        {" 1 ", {}, "0", Bool, "1"},
        {"1x", {}, "0", Bool, "0"},
        {"2", {}, {}, Bool, "0"},
        {{}, "true", "false", Bool, "1"},
        {{}, "", "1", Bool, "1"},      // an empty variable overrides nothing
        {{}, "\xff", "1", Bool, "1"},  // nor does one that is not UTF-8
        {"3", "5", "7", Int, "3"},
        {{}, "5", "7", Int, "5"},
        {"2147483648", {}, "7", Int, "7"},
        {"-1", {}, {}, Unsigned, "4294967295"},
        {"4294967296", {}, "7", Unsigned, "7"},
        {"1024", {}, {}, Unsigned64, "1024"},
        {"1024", {}, {}, UInt64, "99"},
        {"30s", {}, {}, UInt64, "30000000"},
        {"", "", "2m", UInt64, "120000000"},
        {"abc", {}, "2m", UInt64, "99"},  // only the first non-empty text is read
        {"0", {}, {}, UInt64, "0"},
        {"1.5e3", {}, {}, Double, "1500"},
        {"", {}, "x", String, ""},  // a present empty value counts for getString
        {"", {}, "x", Find, "x"},   // but not for the narrow getters
        {{}, "\xff", "x", String, ""},
        {{}, "\xff", "x", Find, "\xff"},  // handed out as the environment holds it
        {{}, "caf\xC3\xA9", "x", String, "caf\xC3\xA9"},
        {{}, {}, "", Find, "-"},
        {{}, {}, {}, String, "default"},
        {{}, {}, {}, Find, "-"},
        {"0.2x", " -0.25 ", "1", Double, "-0.25"},  // same source order as the integers
        {"nan", {}, {}, Double, "0.5"},
        {"-4", "5", "7", FindInt, "-4"},
        {{}, "5", "7", FindInt, "5"},
        {{}, {}, " 7", FindInt, "7"},
        {"x", "", "7", FindInt, "7"},  // as getInt: a text that is no integer gives way
        {"2147483648", {}, {}, FindInt, "-"},
        {{}, {}, {}, FindInt, "-"},  // absent, where getInt would give its default
    };
    std::string policy = "[T]\n", main = "[T]\n";
    for (std::size_t i = 0; i < rows.size(); ++i) {
        if (rows[i].policy) {
            policy += fmt::format("K{}={}\n", i, *rows[i].policy);
        }
        if (rows[i].main) {
            main += fmt::format("k{}={}\n", i, *rows[i].main);  // keys ignore case in files
        }
        if (rows[i].env) {
            environment.values[fmt::format("HV_T_K{}", i)] = *rows[i].env;
        }
    }
    writePolicy(policy);
    writeMain(main);
    const auto config = make();
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const std::wstring path = fmt::format(L"T.K{}", i);
        std::string got;
        switch (rows[i].getter) {
            case Bool:
                got = config->getBool(path, false) ? "1" : "0";
                break;
            case Int:
                got = std::to_string(config->getInt(path, 99));
                break;
            case Unsigned:
                got = std::to_string(config->getUnsigned(path, 99));
                break;
            case Unsigned64:
                got = std::to_string(config->getUnsigned64(path, 99));
                break;
            case UInt64:
                got = std::to_string(config->getUInt64(path, 99));
                break;
            case Double:
                got = fmt::format("{}", config->getDouble(path, 0.5));
                break;
            case String:
                got = utils::wideToUtf8(config->getString(path, L"default"));
                break;
            case Find:
                got = config->findProperty(path).value_or("-");
                break;
            case FindInt: {
                const std::optional<std::int32_t> value = config->findInt(path);
                got = value ? std::to_string(*value) : "-";
                break;
            }
        }
        EXPECT_EQ(got, rows[i].expected) << "row " << i;
    }
    EXPECT_EQ(config->getBool(L"T", L"K0", true), false);  // section and key joined by "."
    EXPECT_EQ(config->getDouble(L"T", L"K20", 0.5), 1500.0);
    EXPECT_EQ(config->getPath(L"T.K22", "/d").string(), "x");
    EXPECT_EQ(config->getPath(L"T.none", "/d").string(), "/d");
}

TEST_F(ConfigurationManagerTest, EnvironmentNamesFollowTheCallersSpelling) {
    writeMain("[Agent]\nLogToFile=false\n");
    environment.values["HV_Agent_LogToFile"] = "true";
    const auto config = make();
    EXPECT_TRUE(config->getBool(L"Agent.LogToFile", false));
    EXPECT_FALSE(config->getBool(L"agent.logtofile", true));  // same key in the file
}

TEST_F(ConfigurationManagerTest, ProcessEnvironmentByDefault) {
    writeMain("[Agent]\nLevel=1\n");
    test_support::ScopedEnvironment env;
    env.set("HV_Agent_Level", "4");
    ConfigurationManager config(nullptr, ApplicationKind::Agent);
    EXPECT_EQ(config.getInt(L"Agent.Level", 0), 4);
}

TEST(ConfigurationManager, UncommonParameters) {
    struct Case {
        const char* main;
        const char* policy;
        bool expected;
    };
    const Case cases[] = {
        {"[Agent]\nLogToFile=1\n", "", false},
        {"[MIMETYPES]\nx=1\n", "", true},           // section names ignore case
        {"[ServerMultiplier_3]\nx=1\n", "", true},  // an underscore in any section name
        {"[Nimbra]\n", "", false},                  // a section without keys is dropped
        {"[agent]\netw=0\n", "", true},
        {"", "[Offline]\nMaxBatches=5\n", true},
        {"", "[Has_Underscore]\nk=1\n", true},
    };
    for (const Case& c : cases) {
        test_support::TempRoot root;
        sfs::create_directories(root.bundle());
        sfs::create_directories(root.agentDataDir());
        writeFile(root.bundle() / "hvconnector.ini", c.main);
        writeFile(root.agentDataDir() / "hvconnector.policy.ini", c.policy);
        FakeEnvironment environment;
        environment.values["HV_Agent_ETW"] = "1";  // the environment is not consulted
        ConfigurationManager config(nullptr, ApplicationKind::Agent, std::nullopt, std::nullopt,
                                    &environment);
        EXPECT_EQ(config.hasUncommonParameters(), c.expected) << c.main << c.policy;
    }
}

TEST_F(ConfigurationManagerTest, DataFolderFromMainFileOnly) {
    writePolicy("[Agent]\nAppDataDir=/ignored\n");
    {
        const auto config = make();
        EXPECT_EQ(config->getAppDataDir(), root.agentDataDir().string());
    }
    test_support::ScopedEnvironment env;
    env.set("HOME", root.path().string());
    writeMain("[Agent]\nAppDataDir=~\\hv\\data\n");
    const auto config = make();
    EXPECT_EQ(config->getAppDataDir(), (root.path() / "hv/data").string());
    EXPECT_TRUE(sfs::is_directory(root.path() / "hv/data"));
    // The policy file moved with the data folder.
    config->setPolicyValue(L"Agent.Key", true);
    config->sync();
    EXPECT_EQ(readFile(root.path() / "hv/data/hvconnector.policy.ini"), "[Agent]\nKey=true\n");

    ConfigurationManager server(nullptr, ApplicationKind::Server, mainFile().string());
    EXPECT_EQ(server.getAppDataDir(), (root.appSupport() / "Norv/norvs_hvs").string());
    EXPECT_STREQ(server.getApplicationSection(), L"Server");
    EXPECT_STREQ(ConfigurationManager(nullptr, static_cast<ApplicationKind>(5), mainFile().string())
                     .getApplicationSection(),
                 L"Common");
}

TEST_F(ConfigurationManagerTest, PathOrInlineData) {
    writeMain(
        "[Tls]\nInline=base64:aGk=\nRelative=certs\nNoColon=base64aGk\nAbsolute=/a/../b\n"
        "Broken=base64:!!\nFile=ca.pem\n");
    writeFile(root.bundle() / "ca.pem", "PEM");
    const auto config = make();
    const std::wstring folder = utils::utf8ToWide(root.bundle().string());
    EXPECT_EQ(config->getPathOrInlineData(L"Tls.Inline"), L"base64:aGk=");
    EXPECT_EQ(config->getPathOrInlineData(L"Tls.Relative"), folder + L"/certs");
    EXPECT_EQ(config->getPathOrInlineData(L"Tls.NoColon"), folder + L"/base64aGk");
    EXPECT_EQ(config->getPathOrInlineData(L"Tls.Absolute"), L"/b");
    EXPECT_FALSE(config->getPathOrInlineData(L"Tls.None"));
    EXPECT_EQ(config->getPathOrInlineData(L"Tls.None", L"dflt"), folder + L"/dflt");

    auto inline_ = config->readPathOrInlineData(L"Tls", L"Inline");
    ASSERT_TRUE(inline_);
    EXPECT_EQ(inline_->content(), "hi");
    auto broken = config->readPathOrInlineData(L"Tls.Broken");
    ASSERT_TRUE(broken);
    EXPECT_FALSE(broken->hasPath());
    EXPECT_EQ(broken->content(), "");
    auto file = config->readPathOrInlineData(L"Tls.File");
    ASSERT_TRUE(file);
    EXPECT_EQ(file->baseDirectory(), root.bundle().string());
    EXPECT_EQ(file->content(), "PEM");
    EXPECT_FALSE(config->readPathOrInlineData(L"Tls.None"));
}

TEST_F(ConfigurationManagerTest, SectionEntriesMainThenPolicyThenEnvironment) {
    writeMain("[Both]\nm=1\na=2\n");
    writePolicy("[Both]\np=1\n[PolicyOnly]\nq=3\n");
    environment.sections[L"HV_EnvOnly"] = {L"k=v", L"bad"};
    const auto config = make();
    using Pairs = std::vector<std::pair<std::wstring, std::wstring>>;
    EXPECT_EQ(config->getSectionEntries(L"both"), (Pairs{{L"m", L"1"}, {L"a", L"2"}}));
    EXPECT_EQ(config->getSectionEntries(L"PolicyOnly"), (Pairs{{L"q", L"3"}}));
    EXPECT_EQ(config->getSectionEntries(L"EnvOnly"), (Pairs{{L"k", L"v"}}));
    EXPECT_TRUE(config->getSectionEntries(L"Nowhere").empty());
}

TEST_F(ConfigurationManagerTest, IndexedValuesAndServerIdentity) {
    writeMain(
        "[L]\nItem1=a\nItem2=b\nItem4=d\n[M]\nItem2=x\n[Server]\nDatabaseId=db\n"
        "[ZoaServer]\nUuid=\n");
    writePolicy("[L]\nItem1=\n");
    const auto config = make();
    EXPECT_EQ(config->getIndexedValues(L"L", L"Item"), (std::vector<std::string>{"a", "b"}));
    EXPECT_TRUE(config->getIndexedValues(L"M", L"Item").empty());
    EXPECT_EQ(config->getHvUuid(), L"db");
    EXPECT_EQ(config->getZoaServerUuid(), L"");  // present, empty
    EXPECT_TRUE(config->getExcludeRemovedMachinesObjects());
    EXPECT_FALSE(config->getIncidentMigratorEnabled());
    EXPECT_FALSE(config->getCloud());
    EXPECT_EQ(config->getMaxQueryExecutionHintTime().count(), 300000000);
    EXPECT_EQ(config->getFilterOutDatabaseEvents(), 0u);

    environment.values["HV_ZoaServer_HvUuid"] = "hv";
    environment.values["HV_Server_MaxQueryExecutionHintTime"] = "5m";
    EXPECT_EQ(config->getHvUuid(), L"hv");
    EXPECT_EQ(config->getMaxQueryExecutionHintTime().count(), 300000000);
    environment.values["HV_Server_MaxQueryExecutionHintTime"] = "10s";
    EXPECT_EQ(config->getMaxQueryExecutionHintTime().count(), 10000000);
}

// The scrambling key is a setting; the text form then follows whichever key it gives.
TEST_F(ConfigurationManagerTest, Base64XorKeyIsASettingWithTheBuiltInDefault) {
    EXPECT_EQ(make()->getBase64XorKey(), utils::kDefaultBase64XorKey);
    writeMain("[Common]\nBase64XorKey=\n");
    EXPECT_EQ(make()->getBase64XorKey(), utils::kDefaultBase64XorKey);  // empty is unset

    writeMain("[Common]\nBase64XorKey=main-key\n");
    const auto config = make();
    EXPECT_EQ(config->getBase64XorKey(), "main-key");
    environment.values["HV_Common_Base64XorKey"] = "k3y";
    const std::string key = config->getBase64XorKey();
    ASSERT_EQ(key, "k3y");

    const std::string plain = "Write-Host \"script body\"";
    const std::string text = utils::encodeBase64WithXor(plain.data(), plain.size(), true, key);
    EXPECT_NE(text, utils::encodeBase64WithXor(plain.data(), plain.size(), true));
    // Plain base64 underneath, XORed with the configured key and no other.
    const std::string scrambled = base64::decode(text.data(), text.size());
    ASSERT_EQ(scrambled.size(), plain.size());
    for (size_t i = 0; i < plain.size(); ++i) {
        EXPECT_EQ(scrambled[i] ^ key[i % key.size()], plain[i]) << i;
    }
    EXPECT_EQ(utils::decodeBase64WithXor(text.data(), text.size(), key), plain);

    const std::wstring wide = L"\u00e9t\u00e9 \U0001F600";
    const std::wstring wideText = utils::encodeBase64WithXor(wide.data(), wide.size(), false, key);
    EXPECT_EQ(utils::decodeBase64WithXor(wideText.data(), wideText.size(), key), wide);
}

TEST_F(ConfigurationManagerTest, PolicyWritesAndRemovals) {
    writePolicy("[A]\nB=1\nC=2\n");
    const auto config = make();
    EXPECT_TRUE(config->setFilterOutDatabaseEvents(3));
    config->setCountAdditionalHashes(2);
    EXPECT_TRUE(config->removePolicyValue(L"A.B.C"));  // first and last component
    EXPECT_FALSE(config->removePolicyValue(L"A", L"Missing"));
    EXPECT_EQ(config->getFilterOutDatabaseEvents(), 3u);
    EXPECT_EQ(config->getCountAdditionalHashes(), 2);
    config->sync();
    EXPECT_EQ(readFile(policyFile()),
              "[A]\nB=1\n[Server]\nfilterOutDatabaseEvents=3\n[Agent]\nCountAdditionalHashes=2\n");

    ConfigurationManager without(nullptr, mainFile().string(), ApplicationKind::Agent, nullptr,
                                 std::nullopt);
    EXPECT_FALSE(without.setPolicyValue(L"A.B", true));
    EXPECT_FALSE(without.removePolicyValue(L"A", L"B"));
    EXPECT_TRUE(sfs::exists(policyFile()));  // nothing to move it into
}

TEST_F(ConfigurationManagerTest, ReadyPolicyUnitTakesOverThePolicyFile) {
    writePolicy("[A]\nB=file\n");
    const sfs::path other = root.path() / "other.ini";
    ConfigurationManager config(nullptr, mainFile().string(), ApplicationKind::Agent,
                                std::make_unique<IniFileConfigurationUnit>(
                                    nullptr, other.string(), ConfigurationUnit::Kind::Policy),
                                std::nullopt);
    EXPECT_FALSE(sfs::exists(policyFile()));
    EXPECT_EQ(readFile(other), "[A]\nB=file\n");
    EXPECT_EQ(config.getString(L"A.B", L""), L"file");
}

TEST_F(ConfigurationManagerTest, FilePathsAreMadeAbsoluteAndCanonical) {
    writeMain("[A]\nk=1\n");
    sfs::create_directories(root.path() / "etc/sub");
    sfs::create_symlink(mainFile(), root.path() / "etc/link.ini");
    const sfs::path cwd = sfs::current_path();
    sfs::current_path(root.path());
    RecordingReporting log;
    {
        ConfigurationManager config(&log, ApplicationKind::Agent, "etc/sub/../link.ini",
                                    "./etc//p.ini", &environment);
        EXPECT_EQ(config.getString(L"A.k", L""), L"1");
        config.reportConfigPaths();
    }
    sfs::current_path(cwd);
    // The policy file does not exist yet: normalised against the working folder only.
    EXPECT_EQ(log.messages(),
              (std::vector<std::string>{
                  "Main ini path: '" + sfs::canonical(mainFile()).string() + "'",
                  "Policy ini path: '" + sfs::canonical(root.path()).string() + "/etc/p.ini'"}));
}

class CountingListener : public ConfigurationManager::Listener {
public:
    void onConfigurationChanged() override {
        ++calls;
        ASSERT_NE(manager_, nullptr);
    }
    int calls = 0;
};

TEST_F(ConfigurationManagerTest, ListenersHearOfEveryChangingSync) {
    writeMain("[A]\nk=1\n");
    touch(mainFile(), "2024-01-01 10:00:00");
    const auto config = make();
    auto listener = std::make_shared<CountingListener>();
    auto shortLived = std::make_shared<CountingListener>();
    config->addListener(listener);
    config->addListener(shortLived);
    EXPECT_EQ(listener->calls, 1);  // told at registration
    shortLived.reset();

    config->sync();
    EXPECT_EQ(listener->calls, 1);  // nothing changed
    config->setPolicyValue(L"A.p", true);
    config->sync();
    EXPECT_EQ(listener->calls, 2);
    writeMain("[A]\nk=2\n");
    touch(mainFile(), "2024-01-01 10:00:01");
    config->sync();
    EXPECT_EQ(listener->calls, 3);
    EXPECT_EQ(config->getString(L"A.k", L""), L"2");

    config->addListener(std::weak_ptr<CountingListener>());  // dead on arrival: kept, skipped
    config->notifyListeners();
    EXPECT_EQ(listener->calls, 4);
}

class CapturingScheduler : public IPeriodicScheduler {
public:
    void addTask(std::unique_ptr<PeriodicTask> task) override { tasks.push_back(std::move(task)); }
    void rescheduleTask(std::string_view, utils::TimePoint) override {}
    void advanceTask(std::string_view, utils::TimePoint) override {}
    void removeTask(std::string_view) override {}
    PeriodicTask* findTask(std::string_view) override { return nullptr; }
    void logScheduledTasks() override {}
    std::vector<std::unique_ptr<PeriodicTask>> tasks;
};

TEST_F(ConfigurationManagerTest, SyncTaskIntervalIsADuration) {
    struct Case {
        const char* setting;
        std::int64_t interval;
    };
    for (const Case& c : {Case{"30s", 30000000}, Case{"30", 60000000}}) {
        writeMain(fmt::format("[Agent]\nSyncConfigurationInterval={}\n", c.setting));
        const auto config = make();
        CapturingScheduler scheduler;
        const utils::TimePoint before = utils::systemNow();
        config->setupSyncTask(&scheduler);
        const utils::TimePoint after = utils::systemNow();
        ASSERT_EQ(scheduler.tasks.size(), 1u);
        PeriodicTask& task = *scheduler.tasks[0];
        EXPECT_EQ(task.getName(), "SyncConfiguration");
        EXPECT_EQ(task.getInterval().count(), c.interval);
        ASSERT_TRUE(task.getFirstRunTime());
        EXPECT_GE(*task.getFirstRunTime(), before + task.getInterval());
        EXPECT_LE(*task.getFirstRunTime(), after + task.getInterval());

        // Its body is the manager's sync.
        auto listener = std::make_shared<CountingListener>();
        config->addListener(listener);
        config->setPolicyValue(L"A.p", true);
        task.runNow();
        scheduler.tasks.clear();  // waits for the run
        EXPECT_EQ(listener->calls, 2);
    }
}

TEST_F(ConfigurationManagerTest, ReportingGoesToBothUnits) {
    writeMain("[A]\nbad line\n");
    RecordingReporting log;
    const auto config = make(&log);
    EXPECT_EQ(config->getReporting(), &log);
    ASSERT_EQ(log.lines.size(), 1u);  // the main file's parse error
    RecordingReporting later;
    config->setReporting(&later);
    EXPECT_EQ(config->getReporting(), &later);
    config->reportConfigPaths();
    EXPECT_EQ(later.lines.size(), 2u);
}

}  // namespace

namespace {

// A name in any case, else a number that some pair has (read as std::stoi reads it), else
// nothing; the main file counts as the other getters' sources do.
TEST_F(ConfigurationManagerTest, EnumByNameOrByNumberOfATableValue) {
    using Pair = std::pair<std::wstring_view, std::int32_t>;
    const Pair table[] = {{L"No", 0}, {L"Yes", 1}, {L"Debug", 2}, {L"Twice", 1}};
    const std::pair<std::string, std::optional<std::int32_t>> cases[] = {
        {"debug", 2}, {"YES", 1}, {"Twice", 1},        {"2", 2},   {" 1", 1},
        {"2abc", 2},  {"+0", 0},  {"3", {}},           {"-1", {}}, {"maybe", {}},
        {"0x1", 0},   {"", {}},   {"99999999999", {}},
    };
    for (const auto& [text, expected] : cases) {
        SCOPED_TRACE(text);
        environment.values["HV_Common_DumpUpload"] = text;
        const auto config = make();
        EXPECT_EQ(config->getEnum(L"Common.DumpUpload", table), expected);
        EXPECT_EQ(config->getEnum(L"Common", L"DumpUpload", 7, table), expected.value_or(7));
    }
    environment.values.clear();
    writeMain("[Common]\nDumpUpload=Debug\n");
    EXPECT_EQ(make()->getEnum(L"Common.DumpUpload", table), 2);
    EXPECT_EQ(make()->getEnum(L"Common.Missing", table), std::nullopt);
}

}  // namespace
