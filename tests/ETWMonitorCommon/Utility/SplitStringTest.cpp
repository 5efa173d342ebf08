/*
 * Checks splitting at a single separator character, for wide and narrow strings. There is one
 * piece more than separators used, so empty text gives one empty piece and a separator at either
 * end gives an empty piece there.
 */
#include "ETWMonitorCommon/Utility/SplitString.h"

#include <gtest/gtest.h>

namespace {

using Pieces = std::vector<std::wstring>;

TEST(SplitString, WidePieces) {
    const struct {
        std::wstring text;
        wchar_t separator;
        // Counts splits, not pieces: with 1, A.B.C becomes A and B.C, and with 0 the text comes
        // back whole.
        std::uint64_t limit;
        Pieces pieces;
    } cases[] = {
        {L"Agent.LogToFile", L'.', UINT64_MAX, {L"Agent", L"LogToFile"}},
        {L"A..B", L'.', UINT64_MAX, {L"A", L"", L"B"}},
        {L".A", L'.', UINT64_MAX, {L"", L"A"}},
        {L"A.", L'.', UINT64_MAX, {L"A", L""}},
        {L".", L'.', UINT64_MAX, {L"", L""}},
        {L"", L'.', UINT64_MAX, {L""}},
        {L"no separator", L'.', UINT64_MAX, {L"no separator"}},
        {L"A.B.C", L'.', 1, {L"A", L"B.C"}},
        {L"A.B.C", L'.', 0, {L"A.B.C"}},
        {L"a | b|", L'|', UINT64_MAX, {L"a ", L" b", L""}},  // blanks are kept
        {L"C:\\Windows\\x", L'\\', UINT64_MAX, {L"C:", L"Windows", L"x"}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(utils::splitString(c.text, c.separator, c.limit, 6), c.pieces) << c.text.size();
    }
}

TEST(SplitString, NarrowBehavesTheSameOnBytes) {
    // The two bytes of the UTF-8 character stay together, as neither equals the comma.
    EXPECT_EQ(utils::splitString(std::string("a,\xC3\xA9,"), ','),
              (std::vector<std::string>{"a", "\xC3\xA9", ""}));
}

}  // namespace
