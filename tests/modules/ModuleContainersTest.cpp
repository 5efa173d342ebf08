// The module-boundary containers: the layout module code reads, inline and heap text, growth,
// allocation failure and moves.

#include <array>
#include <cstdint>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "modules/ModuleContainers.h"

namespace {

// The 8-byte field at `offset` of a container, as module code reads it.
template <typename Container>
std::uint64_t containerField(const Container& container, std::size_t offset) {
    std::uint64_t value = 0;
    std::memcpy(&value, reinterpret_cast<const unsigned char*>(&container) + offset, sizeof value);
    return value;
}

std::uint64_t addressOf(const void* pointer) {
    return reinterpret_cast<std::uintptr_t>(pointer);
}

__attribute__((ms_abi)) void* refuseModuleAllocation(std::uint64_t) {
    return nullptr;
}

const nstd::allocator_record kRefusingAllocator{0, &refuseModuleAllocation, &nstd::deallocate_impl};

TEST(ModuleString, KeepsFifteenCharactersInlineAndMovesTheSixteenthToABlockOf32) {
    nstd::string text;
    EXPECT_EQ(containerField(text, 16), 0u);
    EXPECT_EQ(containerField(text, 24), 15u);
    EXPECT_EQ(containerField(text, 32), addressOf(&nstd::allocator_record::m_allocator));
    EXPECT_EQ(text.c_str()[0], '\0');

    const std::string fifteen = "abcdefghijklmno";
    ASSERT_TRUE(text.append(fifteen));
    EXPECT_TRUE(text.is_inline());
    EXPECT_EQ(text.capacity(), 15u);
    EXPECT_EQ(std::memcmp(&text, fifteen.c_str(), 16), 0);  // the characters and their zero

    const char sixteenth = 'p';
    ASSERT_TRUE(text.insert(text.end(), &sixteenth, &sixteenth + 1));
    EXPECT_FALSE(text.is_inline());
    EXPECT_EQ(text.capacity(), 31u);
    EXPECT_EQ(containerField(text, 0), addressOf(text.data()));
    EXPECT_EQ(containerField(text, 16), 16u);
    EXPECT_EQ(containerField(text, 24), 31u);
    EXPECT_EQ(std::string(text.c_str()), "abcdefghijklmnop");

    nstd::u16string units;
    ASSERT_TRUE(units.append(u"1234567"));
    EXPECT_TRUE(units.is_inline());
    ASSERT_TRUE(units.append(u"8"));
    EXPECT_FALSE(units.is_inline());
    EXPECT_EQ(units.capacity(), 15u);
    EXPECT_EQ(std::u16string(units.c_str()), u"12345678");
}

TEST(ModuleString, InsertingItsOwnCharactersEqualsInsertingACopy) {
    const struct {
        const char* text;
        std::size_t at, from, to;
    } cases[] = {
        {"abcdef", 2, 0, 6},                        // fits inline
        {"abcdef", 0, 3, 5},                        // fits, range behind the position
        {"abcdefghij", 4, 1, 9},                    // grows to the heap
        {"abcdefghijklmnopqrstuvwxyz", 26, 0, 26},  // grows a heap block
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        nstd::string self;
        nstd::string copied;
        ASSERT_TRUE(self.append(c.text));
        ASSERT_TRUE(copied.append(c.text));
        const std::string copy(c.text + c.from, c.text + c.to);
        ASSERT_TRUE(self.insert(self.begin() + c.at, self.begin() + c.from, self.begin() + c.to));
        ASSERT_TRUE(copied.insert(copied.begin() + c.at, copy.data(), copy.data() + copy.size()));
        EXPECT_EQ(std::string(self.view()), std::string(copied.view()));
        std::string expected = c.text;
        expected.insert(c.at, copy);
        EXPECT_EQ(std::string(self.c_str()), expected);
    }
}

TEST(ModuleString, AnAllocatorWithoutMemoryLeavesTheText) {
    nstd::string text(&kRefusingAllocator);
    ASSERT_TRUE(text.append("fits inline"));
    const std::string tail = "and this does not fit";
    EXPECT_FALSE(text.append(tail));
    EXPECT_EQ(text.size(), 11u);
    EXPECT_TRUE(text.is_inline());
    EXPECT_EQ(std::string(text.c_str()), "fits inline");
    EXPECT_EQ(text.c_str()[11], '\0');
    EXPECT_EQ(nstd::string::max_size, 9223372036854775807u);
    EXPECT_EQ(nstd::u16string::max_size, 4611686018427387903u);
}

TEST(ModuleString, ConvertsWideTextToUtf8AndUtf16) {
    const std::wstring wide = L"a\u00e9\u20ac\U0001F600";
    EXPECT_EQ(std::string(nstd::string(wide).view()), "a\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80");
    EXPECT_EQ(std::u16string(nstd::u16string(wide).view()), u"a\u00e9\u20ac\U0001F600");
    // A surrogate on its own is no character.
    EXPECT_EQ(std::u16string(nstd::u16string(std::wstring(1, wchar_t{0xD800})).view()), u"\uFFFD");
}

TEST(ModuleString, MoveTakesTheBlockAndEmptiesTheSource) {
    nstd::string source;
    ASSERT_TRUE(source.append("a text long enough for the heap"));
    const char* block = source.data();
    nstd::string target;
    ASSERT_TRUE(target.append("an old text that also has a block"));
    target = std::move(source);
    EXPECT_EQ(target.data(), block);
    EXPECT_EQ(std::string(target.c_str()), "a text long enough for the heap");
    EXPECT_TRUE(source.empty());
    EXPECT_TRUE(source.is_inline());
    EXPECT_EQ(source.c_str()[0], '\0');
}

TEST(ModuleVector, GrowsByHalfItsCapacityFromOneElement) {
    nstd::vector<std::uint32_t> list;
    EXPECT_EQ(containerField(list, 0), 0u);
    EXPECT_EQ(containerField(list, 24), addressOf(&nstd::allocator_record::m_allocator));
    const std::array<std::uint64_t, 8> capacities{1, 2, 3, 4, 6, 6, 9, 9};
    for (std::uint32_t value = 0; value < capacities.size(); ++value) {
        ASSERT_TRUE(list.push_back(value));
        EXPECT_EQ(list.capacity(), capacities[value]) << value;
        EXPECT_EQ(containerField(list, 8), value + 1u);
        EXPECT_EQ(containerField(list, 16), capacities[value]);
    }
    for (std::uint32_t value = 0; value < list.size(); ++value) {
        EXPECT_EQ(list[value], value);
    }
    EXPECT_EQ(nstd::vector<std::uint32_t>::max_size, 2305843009213693951u);
}

TEST(ModuleVector, KeepsItsElementsWhenMemoryRunsOutErasesAndMovesStrings) {
    nstd::vector<std::uint32_t> refused(&kRefusingAllocator);
    EXPECT_FALSE(refused.push_back(7));
    EXPECT_EQ(refused.size(), 0u);
    EXPECT_EQ(refused.data(), nullptr);

    nstd::vector<nstd::string> texts;
    for (const char* text : {"one", "a second text on the heap", "three", "four", "five"}) {
        nstd::string element;
        ASSERT_TRUE(element.append(text));
        ASSERT_TRUE(texts.push_back(std::move(element)));
    }
    ASSERT_EQ(texts.size(), 5u);
    EXPECT_EQ(std::string(texts[1].c_str()), "a second text on the heap");
    EXPECT_EQ(std::string(texts[4].c_str()), "five");

    // Erasing keeps the order of the rest and the block; out of range erases nothing.
    const auto* block = texts.data();
    texts.erase(1);
    texts.erase(9);
    ASSERT_EQ(texts.size(), 4u);
    EXPECT_EQ(texts.data(), block);
    EXPECT_EQ(std::string(texts[1].c_str()), "three");
    EXPECT_EQ(std::string(texts[3].c_str()), "five");
    texts.erase(3);
    EXPECT_EQ(texts.size(), 3u);

    nstd::vector<nstd::string> taken;
    taken = std::move(texts);
    EXPECT_EQ(taken.size(), 3u);
    EXPECT_EQ(texts.size(), 0u);
    EXPECT_EQ(texts.data(), nullptr);
}

}  // namespace
