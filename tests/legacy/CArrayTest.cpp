// The growth rule of CArray and its element life cycle.

#include "legacy/CArray.h"

#include <cstdint>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "legacy/http/HttpMessage.h"

namespace {

using TextArray = CArray<const char*, const char* const&>;

TEST(CArray, GrowsByTheStepOfItsRule) {
    struct Case {
        std::int64_t from;
        std::int64_t growBy;
        std::int64_t to;
        std::int64_t capacity;
    };
    const Case cases[] = {
        {10, 0, 11, 14},           // old count / 8 is below 4
        {16000, 0, 16001, 17024},  // ... and above 1024
        {80, 0, 81, 90},           // 80 / 8
        {10, 0, 30, 30},           // the new count when larger than a step
        {1, 100, 2, 101},          // a step of the caller's
        {10, 0, 9, 10},            // within the capacity
    };
    for (const Case& c : cases) {
        CArray<std::uint8_t> array;
        ASSERT_TRUE(array.SetSize(c.from, c.growBy));
        EXPECT_EQ(array.GetCapacity(), c.from);  // the first block is exact
        ASSERT_TRUE(array.SetSize(c.to));
        EXPECT_EQ(array.GetSize(), c.to);
        EXPECT_EQ(array.GetCapacity(), c.capacity) << c.from << " to " << c.to;
    }
}

TEST(CArray, NewElementsAreZeroAndOldOnesKept) {
    TextArray texts;
    EXPECT_EQ(texts.GetData(), nullptr);
    const char* a = "a";
    for (int i = 0; i < 20; ++i) {
        ASSERT_EQ(texts.Add(a), i);
    }
    EXPECT_EQ(texts.GetCapacity(), 21);  // 1, then steps of 4 (count / 8 stays below 4)
    texts.SetSize(3);
    texts.SetSize(6);  // within the capacity: what came back is null again
    EXPECT_EQ(texts[2], a);
    for (std::int64_t i = 3; i < 6; ++i) {
        EXPECT_EQ(texts[i], nullptr) << i;
    }
    // An element of the array itself, while adding it moves the block.
    CArray<std::int64_t> numbers;
    numbers.SetSize(4);
    numbers[0] = 77;
    EXPECT_EQ(numbers.Add(numbers[0]), 4);
    EXPECT_EQ(numbers[4], 77);

    EXPECT_FALSE(texts.SetSize(-1));
    EXPECT_EQ(texts.GetSize(), 6);
    texts.RemoveAll();
    EXPECT_EQ(texts.GetData(), nullptr);
    EXPECT_EQ(texts.GetCapacity(), 0);
}

// Header values are buffers that move on assignment: growing must carry them into the new
// block, and a count shrunk and grown again must not bring old values back.
TEST(CArray, CarriesBuffersAcrossGrowthAndEmptiesWhatAShrinkLeft) {
    http::CHTTPBufferArray values;
    const auto text = [&values](std::int64_t index) {
        const char* held = http::HttpBufferText(values[index]);
        return held != nullptr ? std::string(held) : std::string("<empty>");
    };
    for (int i = 0; i < 40; ++i) {
        const std::string value = "challenge " + std::to_string(i);
        http::CHTTPBuffer held;
        ASSERT_GE(held.AddToBuffer(value.c_str(), value.size() + 1), 0);
        ASSERT_TRUE(values.SetSize(values.GetSize() + 1, -1));
        values[values.GetSize() - 1] = held;
        EXPECT_EQ(held.GetLength(), 0u);  // the source is left empty
    }
    ASSERT_GT(values.GetCapacity(), 4);
    for (int i = 0; i < 40; ++i) {
        EXPECT_EQ(text(i), "challenge " + std::to_string(i));
    }
    ASSERT_TRUE(values.SetSize(2));
    ASSERT_TRUE(values.SetSize(3));
    EXPECT_EQ(text(1), "challenge 1");
    EXPECT_EQ(text(2), "<empty>");
}

}  // namespace
