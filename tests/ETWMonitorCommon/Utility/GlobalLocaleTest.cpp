#include "ETWMonitorCommon/Utility/GlobalLocale.h"

#include <unistd.h>
#include <clocale>

#include <cstdlib>
#include <iostream>
#include <string>

#include <gtest/gtest.h>
#include <boost/filesystem.hpp>

#include "ETWMonitorCommon/Utility/FileUtils.h"
#include "ETWMonitorCommon/Utility/TextConversion.h"
#include "support/FileTestSupport.h"
#include "support/LocaleGuard.h"

namespace {

// Puts back everything setupGlobalLocale changes beyond what LocaleGuard restores.
class GlobalLocaleTest : public ::testing::Test {
protected:
    GlobalLocaleTest() : guard_("C"), savedPath_(boost::filesystem::path::imbue(std::locale())) {}
    ~GlobalLocaleTest() override {
        boost::filesystem::path::imbue(savedPath_);
        for (std::ostream* stream : {&std::cout, &std::cerr, &std::clog}) {
            stream->imbue(std::locale::classic());
        }
    }

    LocaleGuard guard_;
    std::locale savedPath_;
};

TEST_F(GlobalLocaleTest, WideTextBecomesUtf8Everywhere) {
    setupGlobalLocale();
    EXPECT_STREQ(std::setlocale(LC_CTYPE, nullptr), "en_US.UTF-8");

    const std::wstring name = L"Z\u00fcrich \u4e2d\U0001F600";
    const std::string utf8 = utils::wideToUtf8(name);
    EXPECT_EQ(boost::filesystem::path(name).string(), utf8);

    test_support::TempFolder tmp;
    const auto file = tmp.path() / "wide";
    ASSERT_TRUE(utils::writeWideFile(file, name.data(), name.size(), {}));
    EXPECT_EQ(utils::readFile(file, true), utf8);
    EXPECT_EQ(utils::readWideFile(file, true), name);
}

using GlobalLocaleDeathTest = GlobalLocaleTest;

// In a child process, so that the environment and the locale it sets stay there. The
// child ends with _exit, past the leak check, which would judge objects of the parent.
TEST_F(GlobalLocaleDeathTest, MissingLocaleFallsBackToCUtf8) {
    test_support::TempFolder noLocales;
    EXPECT_EXIT(
        {
            ::setenv("LOCPATH", noLocales.path().c_str(), 1);
            ::setenv("LANG", "C.UTF-8", 1);
            ::unsetenv("LC_ALL");
            ::unsetenv("LC_CTYPE");
            setupGlobalLocale();
            setupGlobalLocale();
            const bool utf8 = std::string(std::setlocale(LC_CTYPE, nullptr)) == "C.UTF-8" &&
                              boost::filesystem::path(L"\u00fc").string() == "\xc3\xbc";
            ::_exit(utf8 ? 0 : 1);
        },
        ::testing::ExitedWithCode(0),
        "^set C locale: [^\n]*\n"
        "Locale en_US.UTF-8 is not installed; using C.UTF-8\n"
        "set C locale: [^\n]*\n$");
}

TEST_F(GlobalLocaleDeathTest, UnknownUserLocaleIsReportedAndTheProgramGoesOn) {
    EXPECT_EXIT(
        {
            ::setenv("LC_ALL", "xx_XX.NOPE", 1);
            setupGlobalLocale();
            ::_exit(boost::filesystem::path(L"\u00fc").string() == "\xc3\xbc" ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "^Failed to configure global locale: [^\n]+\n$");
}

}  // namespace
