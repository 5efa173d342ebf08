#pragma once
// A pool of equal-sized memory blocks that grows by chunks, each chunk holding twice the
// blocks of the one before (the first holds the count given at construction), so that N
// blocks cost about log2(N / first) system allocations. The XML memory store takes its
// nodes from it.
//
// A chunk is one allocation: a 16-byte link in the chunk list, then its blocks, each a
// 16-byte link followed by the payload the caller receives. Every block is either waiting
// on the free list or handed out on the used list. Free puts a block at the end of the free
// list, so it comes back only after the blocks that were already waiting. Blocks are never
// returned to the system one by one: the destructor releases the chunks, and with them
// every payload of the pool.
//
// Lock and Unlock bracket every change; here they do nothing, so a pool belongs to one
// thread at a time (a subclass may make them real).

#include <cstddef>
#include <cstdint>

class CMemoryStoreManager {
public:
    // No memory is taken until the first Allocate. A first count of 0 is taken as 1.
    CMemoryStoreManager(std::size_t blockSize, std::uint32_t firstChunkCount);
    CMemoryStoreManager(const CMemoryStoreManager&) = delete;
    CMemoryStoreManager& operator=(const CMemoryStoreManager&) = delete;

    virtual void Lock();
    virtual void Unlock();
    virtual ~CMemoryStoreManager();

    // A payload of the block size, or null when memory is exhausted.
    void* Allocate();
    // Gives back a payload of this pool's Allocate; null is ignored.
    void Free(void* payload);

private:
    struct Link {
        Link* next;
        Link* previous;
    };
    static_assert(sizeof(Link) == 16);

    static void appendLink(Link& head, Link* link);
    static void unlinkLink(Link* link);
    bool grow();

    Link free_;
    Link used_;
    Link chunks_;
    std::size_t firstCount_;
    std::size_t latestCount_ = 0;
    std::size_t blockSize_;
};

// A pool of nodes of one kind, as the XML memory store keeps them.
template <typename Node, typename Manager>
class CMemoryStoreTemplate : public Manager {
public:
    CMemoryStoreTemplate(std::size_t blockSize, std::uint32_t firstChunkCount)
        : Manager(blockSize, firstChunkCount) {}
    ~CMemoryStoreTemplate() override = default;
};
