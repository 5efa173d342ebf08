#include <cstddef>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "ETWMonitorCommon/modinfo/UniqueModuleIdentifier.h"
#include "ecs_management/adapters/EcsModuleBlockTable.h"

namespace {

using ecs_management::adapters::EcsModuleBlockTable;

struct TableTestBlock {
    std::string owner;
};

// A SHA-1 identifier whose first eight digest bytes are `head` (little-endian order, as the
// slot reads them) and whose last bytes are `tail`.
UniqueModuleIdentifier moduleWith(unsigned long long head, unsigned tail) {
    std::string hex;
    for (int i = 0; i < 8; ++i) {
        hex += fmt::format("{:02x}", (head >> (8 * i)) & 0xFF);
    }
    hex += fmt::format("{:024x}", tail);
    return UniqueModuleIdentifier::fromHexText(hex.data(), hex.size());
}

// Modules that pick the same slot, alternating, and the same module named by an equal
// identifier made apart, each find their own block.
TEST(EcsModuleBlockTable, ModulesSharingASlotKeepTheirOwnBlocks) {
    EcsModuleBlockTable<TableTestBlock> table;
    const UniqueModuleIdentifier first = moduleWith(0x0105, 1);
    // The same low bits of the first digest word, another module.
    const UniqueModuleIdentifier second = moduleWith(0x0205, 2);
    const UniqueModuleIdentifier third = moduleWith(0x0305, 2);
    for (int round = 0; round < 3; ++round) {
        for (const auto* module : {&first, &second, &third}) {
            TableTestBlock& block = table.blockOf(*module);
            if (round == 0) {
                EXPECT_TRUE(block.owner.empty());
                block.owner = *module->writeHex(true, true);
            }
            EXPECT_EQ(block.owner, *module->writeHex(true, true));
        }
    }
    const UniqueModuleIdentifier again = moduleWith(0x0105, 1);
    EXPECT_EQ(&table.blockOf(again), &table.blockOf(first));
}

// Past its bound the table starts again from none: a module met before then gets a new block,
// and no slot still points into the emptied map (the sanitizer's build would see the read).
TEST(EcsModuleBlockTable, StartingAgainEmptiesEverySlot) {
    using Table = EcsModuleBlockTable<TableTestBlock>;
    Table table;
    const UniqueModuleIdentifier early = moduleWith(0x07, 0);
    table.blockOf(early).owner = "early";
    for (std::size_t i = 1; i < Table::kMaxBlocks; ++i) {
        table.blockOf(moduleWith(0x100 * i + 0x07, static_cast<unsigned>(i))).owner = "filler";
    }
    EXPECT_EQ(table.blockOf(early).owner, "early");
    // One more module makes the table start again.
    table.blockOf(moduleWith(0x08, 0xFFFF)).owner = "late";
    EXPECT_TRUE(table.blockOf(early).owner.empty());
    EXPECT_TRUE(table.blockOf(moduleWith(0x107, 1)).owner.empty());
    EXPECT_EQ(table.blockOf(moduleWith(0x08, 0xFFFF)).owner, "late");
}

}  // namespace
