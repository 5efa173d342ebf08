#include "libwardhook/util/Bookmark.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "platform/CoreFoundation/CoreFoundation_control.h"

namespace macOS_hips {
namespace {

std::vector<std::uint8_t> bytes(const std::string& text) {
    return {text.begin(), text.end()};
}

class Bookmark : public ::testing::Test {
protected:
    void TearDown() override { platform_control::clearBookmarks(); }
};

TEST_F(Bookmark, AliasRecordThenBookmarkData) {
    using platform_control::setAliasBookmark;
    using platform_control::setBookmarkTarget;
    // An alias record that converts to bookmark data pointing at a file.
    setAliasBookmark(bytes("alias-1"), bytes("bookmark-1"));
    setBookmarkTarget(bytes("bookmark-1"), "/Users/u/Documents/report.pdf");
    EXPECT_EQ(path_from_bookmark(CF::Data(std::string_view("alias-1"))),
              "/Users/u/Documents/report.pdf");
    // Converted data that points nowhere: the given data is tried as bookmark data itself.
    setAliasBookmark(bytes("alias-2"), bytes("stale"));
    setBookmarkTarget(bytes("alias-2"), "/Applications/Tool.app");
    EXPECT_EQ(path_from_bookmark(CF::Data(std::string_view("alias-2"))), "/Applications/Tool.app");
    setBookmarkTarget(bytes("alias-2"), std::nullopt);
    EXPECT_EQ(path_from_bookmark(CF::Data(std::string_view("alias-2"))), std::nullopt);
    // Without bookmark data from the alias conversion nothing is resolved.
    setBookmarkTarget(bytes("plain"), "/tmp/x");
    EXPECT_EQ(path_from_bookmark(CF::Data(std::string_view("plain"))), std::nullopt);
    EXPECT_EQ(path_from_bookmark(CF::Data(static_cast<CFTypeRef>(nullptr))), std::nullopt);
}

}  // namespace
}  // namespace macOS_hips
