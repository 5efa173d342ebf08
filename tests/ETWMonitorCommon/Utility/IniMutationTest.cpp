// Damaged settings files: the unit either refuses one with the logged parse error and
// stays empty, or reads it, and then only a file that is UTF-8 by Python's strict decoder
// and only values that stand in the file as they are.

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ETWMonitorCommon/Utility/IniFileConfigurationUnit.h"
#include "ETWMonitorCommon/Utility/TextConversion.h"
#include "support/MockReporting.h"
#include "support/MutationRun.h"
#include "support/Mutations.h"
#include "support/PythonOracle.h"

namespace {

// A main settings file and a policy file as the agent and its installer write them, and
// folder names in several scripts and one made of the characters at the edges of UTF-8's
// ranges (the first of each length, those around the surrogates, the last of all), where
// one flipped bit makes an overlong form, a surrogate or a number beyond Unicode.
const std::vector<std::string> kIniSeeds = {
    "; Settings of the agent\n"
    "[Agent]\n"
    "LogToFile = true\n"
    "ModuleInfoCacheSize=4096\n"
    "FullDiskAccessPaths = /Library/Application Support/Norv;/Users/caf\xc3\xa9\n"
    "\n"
    "# the server\n"
    "[Server]\n"
    "Cloud=https://cloud.example.org:8443/api\n"
    "Name = \xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x98\x80\n"
    "[Empty]\n"
    "[Common]\n"
    "MaxProcessDepth=2000\n",
    "[Offline]\r\nMaxBatches=50\r\nMaxOfflineStorageSize = 1048576\r\n"
    "[Telemetry]\r\nEnabled=false\r\nKey=a=b=c\r\n",
    "[Agent]\nFullDiskAccessPaths=/Users/\xe6\x97\xa5\xe6\x9c\xac;/Users/\xf0\x9f\x98\x80;"
    "/\xc2\x80\xdf\xbf\xe0\xa0\x80\xed\x9f\xbf\xee\x80\x80\xef\xbf\xbd\xf0\x90\x80\x80"
    "\xf4\x8f\xbf\xbf\n",
};

constexpr std::uint32_t kIniMutationSeed = 0x494E4931;
constexpr std::size_t kIniMutationCount = 800;

// "1" for each input that Python's strict decoder takes as UTF-8, "0" otherwise.
std::vector<std::string> strictUtf8Verdicts(const std::vector<std::string>& inputs) {
    std::string hexLines;
    for (const auto& input : inputs) {
        hexLines += test_support::hexOf(input) + "\n";
    }
    return test_support::runPython(R"(
import sys
for line in sys.stdin.read().split('\n')[:-1]:
    try:
        bytes.fromhex(line).decode('utf-8', 'strict')
        print(1)
    except UnicodeDecodeError:
        print(0)
)",
                                   hexLines);
}

TEST(IniFileConfigurationUnitMutations, RefuseWithTheLoggedErrorOrReadOnlyWhatIsThere) {
    auto inputs = test_support::mutations(kIniSeeds, kIniMutationSeed, kIniMutationCount);
    const auto verdicts =
        std::make_shared<const std::vector<std::string>>(strictUtf8Verdicts(inputs));
    ASSERT_EQ(verdicts->size(), inputs.size());
    const auto dir = std::make_shared<test_support::TempDir>();
    const std::string path = (dir->path() / "hvconnector.ini").string();
    std::size_t index = 0;
    auto check = [dir, path, verdicts, index](const std::string& input) mutable {
        const bool strictUtf8 = (*verdicts)[index++] == "1";
        test_support::writeFile(path, input);
        RecordingReporting log;
        IniFileConfigurationUnit unit(&log, path, ConfigurationUnit::Kind::Main);
        const auto lines = log.messages();
        const std::string where = test_support::hexOf(input);
        if (!lines.empty()) {
            ASSERT_EQ(lines.size(), 1u) << where;
            EXPECT_EQ(lines[0].rfind("Failed to parse INI file. File: " + path, 0), 0u) << lines[0];
            EXPECT_EQ(unit.getChildCount(L""), 0u) << where;
            return;
        }
        EXPECT_TRUE(strictUtf8) << "read a file that is not UTF-8: " << where;
        const auto tree = unit.getSubtree(L"");
        ASSERT_TRUE(tree);
        ConfigurationUnit::forEachValue(
            *tree, [&](const std::wstring& setting, const std::wstring& value) {
                EXPECT_NE(input.find(utils::wideToUtf8(value)), std::string::npos)
                    << utils::wideToUtf8(setting) << " in " << where;
                return true;
            });
    };
    EXPECT_TRUE(test_support::parsesWithin(std::chrono::seconds(60), std::move(inputs), check));
}

}  // namespace
