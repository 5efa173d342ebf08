#include "ETWMonitorCommon/Utility/PathText.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/filesystem.hpp>

#include "ETWMonitorCommon/Utility/TextConversion.h"
#include "support/LocaleGuard.h"
#include "support/PythonOracle.h"
#include "support/ScopedEnvironment.h"

extern char** environ;

namespace {

using test_support::ScopedEnvironment;

}  // namespace

TEST(PathText, ExpandEnvironmentVariables) {
    ScopedEnvironment env({{"HOME", "/Users/a"},
                           {"X", "1"},
                           {"Y", std::nullopt},
                           {"Xy", std::nullopt},
                           {"U", "\xc3\xbc"}});
    const std::pair<const char*, const char*> cases[] = {
        {"", ""},
        {"~", "/Users/a"},
        {"~/x", "/Users/a/x"},
        {"~x", "/Users/ax"},  // never a user name
        {"a~b", "a~b"},
        {"$X/$Y/z", "1//z"},
        {"${X}y", "1y"},
        {"$Xy", ""},
        {"$X_y", "1_y"},
        {"a$", "a"},
        {"$/", "/"},
        {"$$X", "1"},
        {"${X", "1"},
        {"${X}${", "1"},
        {"${}z", "z"},
        {"~$X${U}", "/Users/a1\xc3\xbc"},
        {"$X\xc3\xa9", "1\xc3\xa9"},  // a byte from 0x80 ends the name
        {"no variables", "no variables"},
    };
    for (const auto& [text, expected] : cases) {
        EXPECT_EQ(utils::expandEnvironmentVariables(std::string(text)), expected) << text;
        EXPECT_EQ(utils::expandEnvironmentVariables(utils::utf8ToWide(text)),
                  utils::utf8ToWide(expected))
            << text;
    }
}

TEST(PathText, WideNamesUseTheLocalesLetters) {
    ScopedEnvironment env({{"X", "1"}, {"X\xc3\xa9", "2"}});
    {
        LocaleGuard c("C");
        EXPECT_EQ(utils::expandEnvironmentVariables(std::wstring(L"$X\u00e9")), L"1\u00e9");
    }
    LocaleGuard utf8("en_US.UTF-8");
    EXPECT_EQ(utils::expandEnvironmentVariables(std::wstring(L"$X\u00e9")), L"2");
}

TEST(PathText, TrailingSlashAndFileNamePart) {
    EXPECT_EQ(utils::withTrailingSlash(L""), L"");
    EXPECT_EQ(utils::withTrailingSlash(L"/a"), L"/a/");
    EXPECT_EQ(utils::withTrailingSlash(L"/a/"), L"/a/");
    EXPECT_EQ(utils::fileNamePart(L"/a/b"), L"b");
    EXPECT_EQ(utils::fileNamePart(L"b"), L"b");
    EXPECT_EQ(utils::fileNamePart(L"/a/"), L"");
    EXPECT_EQ(utils::fileNamePart(L""), L"");
}

TEST(PathText, LoadCommandLineOfDocuments) {
    const std::tuple<const wchar_t*, const wchar_t*, const wchar_t*> cases[] = {
        {L"/usr/bin/ls", LR"({"cmdline": ["ls", "-la", "/tmp"]})", L"-la /tmp"},
        {L"/usr/bin/bash", LR"({"cmdline": ["/bin/sh", "-c", "x"]})", L"/bin/sh -c x"},
        {L"/bin/LS", LR"({"cmdline": ["ls", "a b"]})", L"ls a b"},  // case counts
        {L"/bin/ls", LR"({"cmdline": ["/usr/bin/ls"], "other": 1})", L""},
        {L"/bin/ls", LR"({"cmdline": []})", L""},
        {L"/bin/ls", LR"({"cmdline": ["a", "\u00fc\ud83d\ude00"]})", L"a \u00fc\U0001F600"},
        {L"/bin/ls", LR"({"CMDLINE": ["ls", "x"]})", L""},
        {L"/bin/ls", LR"({"cmdline": "ls x"})", L""},
        {L"/bin/ls", LR"({"cmdline": ["ls", 1]})", L""},
        {L"/bin/ls", LR"(["ls", "x"])", L""},
        {L"/bin/ls", LR"({"cmdline": ["ls", "x")", L""},
        {L"/bin/ls", L"", L""},
    };
    for (const auto& [executable, json, expected] : cases) {
        EXPECT_EQ(utils::loadCommandLine(executable, json), expected) << utils::wideToUtf8(json);
    }
}

// Real processes: their arguments as the kernel keeps them, written as JSON by python's
// encoder (which escapes everything outside ASCII, surrogate pairs included).
TEST(PathText, LoadCommandLineOfRealProcesses) {
    const std::string odd = "/tmp/z\xc3\xbcrich dir/\"sleep\" \xf0\x9f\x98\x80";
    const struct {
        std::vector<std::string> argv;
        std::string expected;
    } cases[] = {
        {{"sleep", "30"}, "30"},
        {{"/usr/bin/sleep", "30", "1"}, "30 1"},
        {{odd, "30"}, odd + " 30"},
    };
    std::vector<pid_t> children;
    std::vector<std::string> executables;
    std::string script = "import json\nfor pid in [";
    for (const auto& c : cases) {
        std::vector<char*> argv;
        for (const auto& a : c.argv) {
            argv.push_back(const_cast<char*>(a.c_str()));
        }
        argv.push_back(nullptr);
        pid_t pid = 0;
        ASSERT_EQ(::posix_spawn(&pid, "/bin/sleep", nullptr, nullptr, argv.data(), environ), 0);
        children.push_back(pid);
        executables.push_back(
            boost::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe").string());
        script += std::to_string(pid) + ",";
    }
    script +=
        "]:\n"
        "    args = open('/proc/%d/cmdline' % pid, 'rb').read().split(b'\\0')[:-1]\n"
        "    print(json.dumps({'pid': pid, 'cmdline': [a.decode() for a in args]}))\n";
    const auto output = test_support::runPython(script);
    for (const pid_t pid : children) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }
    std::istringstream lines(output);
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        std::string json;
        ASSERT_TRUE(std::getline(lines, json));
        EXPECT_EQ(
            utils::loadCommandLine(utils::utf8ToWide(executables[i]), utils::utf8ToWide(json)),
            utils::utf8ToWide(cases[i].expected))
            << json;
    }
}

TEST(PathText, FirstCommandLineToken) {
    const std::pair<const wchar_t*, const wchar_t*> cases[] = {
        {L"", L""},
        {L"\"/Program Files/app\" -a b", L"/Program Files/app"},
        {L"'/opt/my app' -x", L"/opt/my app"},
        {L"\"unterminated -a", L"\"unterminated -a"},
        {L"\"", L"\""},
        {L"'mixed\" marks", L"'mixed\" marks"},
        {L"\"\" rest", L""},
        {L"prog -a", L"prog"},
        {L"prog\t-a", L"prog\t-a"},  // only a space ends the token
        {L" prog", L""},
        {L"prog", L"prog"},
    };
    for (const auto& [text, expected] : cases) {
        EXPECT_EQ(utils::firstCommandLineToken(std::wstring(text)), expected)
            << utils::wideToUtf8(text);
    }
}

TEST(PathText, FindPathSuffixEnd) {
    const struct {
        const char* path;
        const wchar_t* text;
        std::ptrdiff_t end;  // -1: not found
    } cases[] = {
        {"a/b/c.txt", L"b/c.txt and more", 7},
        {"a/b/c.txt", L"B/C.TXT", 7},
        {"a/b/c.txt", L"c.txt", 5},
        {"a/b/c.txt", L"c.tx", 1},              // the stem
        {"a/b/c.txt", L"a/b/c.txt", -1},        // the whole path is never tried
        {"a/b/\u00fc.txt", L"\u00dc.txt", -1},  // only A-Z fold
        {"a/b/\u00fc.txt", L"\u00fc.txt", 5},
        {"/usr/bin/ls", L"usr/bin/ls -l", 10},
        {"/usr/bin/ls", L"ls -l", 2},
        {"c.txt", L"c.txt", 1},  // a single component: only its stem
        {"a/.profile", L".profile", 8},
        {"a/.profile", L"x", -1},  // an empty stem matches nothing
        {"a/b", L"", -1},
    };
    for (const auto& c : cases) {
        const wchar_t* position = nullptr;
        utils::findPathSuffixEnd(boost::filesystem::path(c.path), c.text, position);
        if (c.end < 0) {
            EXPECT_EQ(position, nullptr) << c.path;
        } else {
            EXPECT_EQ(position, c.text + c.end) << c.path;
        }
    }
}
