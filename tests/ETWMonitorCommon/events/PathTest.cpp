#include "ETWMonitorCommon/events/Path.h"

#include <gtest/gtest.h>

namespace {

struct PathCase {
    std::uint32_t id;
    const wchar_t* text;
    const wchar_t* remainder;
    const wchar_t* fileName;
};

TEST(Path, ConstructorDropsOneLeadingSeparatorAndLowerCasesOutsideLinux) {
    const PathCase cases[] = {
        {65, L"/Foo/Bar.APP", L"foo/bar.app", L"bar.app"},
        {64, L"/Foo", L"/foo", L"foo"},  // root ids keep their separator
        {257, L"/Foo", L"Foo", L"Foo"},  // Linux keeps case
        {10, L"\\Software\\X", L"software\\x", L"x"},
        {68, L"//a", L"/a", L"a"},       // only one separator goes
        {1, L"/x/y", L"/x/y", L"/x/y"},  // a Windows id splits at '\' only
        {64, L"kernel_task", L"kernel_task", L"kernel_task"},
    };
    for (const auto& c : cases) {
        const Path path(c.id, c.text);
        EXPECT_EQ(path.knownPathId(), c.id);
        EXPECT_EQ(path.remainderW(), c.remainder) << c.id;
        EXPECT_EQ(path.fileNameW(), c.fileName) << c.id;
    }
}

TEST(Path, EmptyOnlyForRootIdsWithoutRemainder) {
    EXPECT_TRUE(Path().isEmpty());
    EXPECT_TRUE(Path(64, L"").isEmpty());
    EXPECT_TRUE(Path(256, L"").isEmpty());
    EXPECT_FALSE(Path(65, L"").isEmpty());
    Path path(64, L"/bin/ls");
    EXPECT_FALSE(path.isEmpty());
    path.clear();
    EXPECT_TRUE(path.isEmpty());
    EXPECT_EQ(path.knownPathId(), 0U);
}

}  // namespace
