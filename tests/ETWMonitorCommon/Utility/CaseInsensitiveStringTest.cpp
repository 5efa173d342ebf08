#include "ETWMonitorCommon/Utility/CaseInsensitiveString.h"
#include "ETWMonitorCommon/Utility/WideTextFormatter.h"

#include <set>

#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "support/LocaleGuard.h"

namespace {

using utils::alreadyLowerCase;
using utils::ciwstring;
using utils::ciwstring_view;

TEST(CaseInsensitiveString, KeepsItsTextInLowerCase) {
    LocaleGuard locale("en_US.UTF-8");
    EXPECT_EQ(ciwstring(L"/Applications/Some App.APP").str(), L"/applications/some app.app");
    EXPECT_EQ(ciwstring(std::wstring_view(L"\u00c0\u03a3X")).str(), L"\u00e0\u03c3x");
    EXPECT_EQ(ciwstring(std::wstring(L"A\0B", 3)).str(), std::wstring(L"a\0b", 3));
    EXPECT_TRUE(ciwstring().empty());
    EXPECT_TRUE(ciwstring(L"").view().empty());
    // The caller's word is taken: no second pass over a text known to be lower case.
    EXPECT_EQ(ciwstring(std::wstring(L"Kept"), alreadyLowerCase).str(), L"Kept");
}

TEST(CaseInsensitiveString, ComparesWithoutRegardToCase) {
    LocaleGuard locale("en_US.UTF-8");
    EXPECT_EQ(ciwstring(L"Foo.EXE"), ciwstring(L"foo.exe"));
    EXPECT_EQ(ciwstring(L"\u00c9T\u00c9"), ciwstring(L"\u00e9t\u00e9"));
    EXPECT_NE(ciwstring(L"foo"), ciwstring(L"foo "));
    EXPECT_LT(ciwstring(L"B"), ciwstring(L"c"));  // order of the lower-case texts

    const std::set<ciwstring> tags = {ciwstring(L"Signed"), ciwstring(L"SIGNED"),
                                      ciwstring(L"packed")};
    EXPECT_EQ(tags.size(), 2u);
    EXPECT_TRUE(tags.count(ciwstring(L"sIgNeD")));

    const ciwstring text(L"Path");
    const ciwstring_view view = text;
    EXPECT_EQ(view, ciwstring_view(L"path", alreadyLowerCase));
    EXPECT_EQ(view.data(), text.data());
    EXPECT_EQ(view.size(), 4u);
    EXPECT_EQ(static_cast<std::wstring_view>(view), L"path");
    EXPECT_EQ(static_cast<const std::wstring&>(text), L"path");
    EXPECT_EQ(ciwstring(view), text);
}

TEST(CaseInsensitiveString, FormatsAsItsText) {
    const ciwstring text(std::wstring(L"\u00e9t\u00e9"), alreadyLowerCase);
    EXPECT_EQ(fmt::format(L"[{}]", text), L"[\u00e9t\u00e9]");
    EXPECT_EQ(fmt::format(L"[{:>5}]", text.view()), L"[  \u00e9t\u00e9]");
    EXPECT_EQ(fmt::format("[{}]", text), "[\xC3\xA9t\xC3\xA9]");
    EXPECT_EQ(fmt::format("[{}]", text.view()), "[\xC3\xA9t\xC3\xA9]");

    const std::set<ciwstring> tags = {ciwstring(L"b\u00e9"), ciwstring(L"a")};
    EXPECT_EQ(fmt::format("{}", fmt::join(tags, ", ")), "a, b\xC3\xA9");
}

}  // namespace
