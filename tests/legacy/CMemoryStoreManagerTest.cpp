// The block pool seen from outside: a chunk's blocks lie one after the other, 16 bytes of
// link apart, so runs of consecutive addresses show where each chunk begins and ends.

#include "legacy/CMemoryStoreManager.h"

#include <cstdint>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

namespace {

struct PoolTestNode {
    char bytes[248];
};

using PoolTestStore = CMemoryStoreTemplate<PoolTestNode, CMemoryStoreManager>;
constexpr std::uintptr_t kPoolTestStride = 16 + sizeof(PoolTestNode);

// The lengths of the runs of blocks that follow each other in memory, `stride` apart.
std::vector<std::size_t> poolRuns(const std::vector<void*>& blocks,
                                  std::uintptr_t stride = kPoolTestStride) {
    std::vector<std::size_t> runs;
    for (std::size_t i = 0; i < blocks.size(); ++i) {
        if (i == 0 || reinterpret_cast<std::uintptr_t>(blocks[i]) !=
                          reinterpret_cast<std::uintptr_t>(blocks[i - 1]) + stride) {
            runs.push_back(0);
        }
        ++runs.back();
    }
    return runs;
}

TEST(CMemoryStoreManager, ChunksDoubleFromTheFirstCount) {
    PoolTestStore pool(sizeof(PoolTestNode), 8);
    std::vector<void*> blocks;
    for (int i = 0; i < 56; ++i) {
        void* block = pool.Allocate();
        ASSERT_NE(block, nullptr);
        std::memset(block, i, sizeof(PoolTestNode));  // the whole payload is ours
        blocks.push_back(block);
    }
    EXPECT_EQ(poolRuns(blocks), (std::vector<std::size_t>{8, 16, 32}));
    // The 57th opens a chunk of 64.
    for (int i = 0; i < 64; ++i) {
        blocks.push_back(pool.Allocate());
    }
    EXPECT_EQ(poolRuns(blocks), (std::vector<std::size_t>{8, 16, 32, 64}));
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(blocks[0]) % 8, 0u);
}

TEST(CMemoryStoreManager, FreedBlocksWaitBehindTheOthers) {
    CMemoryStoreManager pool(24, 8);
    void* first = pool.Allocate();
    void* second = pool.Allocate();
    pool.Free(first);
    pool.Free(nullptr);
    pool.Free(second);
    // Six never-used blocks wait before them, then they come back in the order freed.
    std::vector<void*> next;
    for (int i = 0; i < 8; ++i) {
        next.push_back(pool.Allocate());
    }
    for (int i = 0; i < 6; ++i) {
        EXPECT_NE(next[i], first);
        EXPECT_NE(next[i], second);
    }
    EXPECT_EQ(next[6], first);
    EXPECT_EQ(next[7], second);
    EXPECT_EQ(poolRuns({next.begin(), next.begin() + 6}, 16 + 24).size(), 1u);
    // An odd block size keeps every link aligned.
    CMemoryStoreManager odd(5, 0);
    EXPECT_NE(odd.Allocate(), nullptr);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(odd.Allocate()) % 8, 0u);
}

}  // namespace
