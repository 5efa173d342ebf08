#include "legacy/CMemoryStoreManager.h"

#include <cstdlib>

CMemoryStoreManager::CMemoryStoreManager(std::size_t blockSize, std::uint32_t firstChunkCount)
    : free_{&free_, &free_},
      used_{&used_, &used_},
      chunks_{&chunks_, &chunks_},
      firstCount_(firstChunkCount == 0 ? 1 : firstChunkCount),
      // Rounded up so that every block's link is aligned; sizes of whole words, such as the
      // XML store's 248, keep their layout.
      blockSize_((blockSize + alignof(Link) - 1) / alignof(Link) * alignof(Link)) {}

void CMemoryStoreManager::Lock() {}

void CMemoryStoreManager::Unlock() {}

CMemoryStoreManager::~CMemoryStoreManager() {
    while (chunks_.previous != &chunks_) {
        Link* chunk = chunks_.previous;
        unlinkLink(chunk);
        std::free(chunk);
    }
}

void* CMemoryStoreManager::Allocate() {
    Lock();
    if (free_.next == &free_ && !grow()) {
        Unlock();
        return nullptr;
    }
    Link* block = free_.next;
    unlinkLink(block);
    appendLink(used_, block);
    Unlock();
    return block + 1;
}

void CMemoryStoreManager::Free(void* payload) {
    if (payload == nullptr) {
        return;
    }
    Lock();
    Link* block = static_cast<Link*>(payload) - 1;
    unlinkLink(block);
    appendLink(free_, block);
    Unlock();
}

bool CMemoryStoreManager::grow() {
    const std::size_t count = latestCount_ == 0 ? firstCount_ : latestCount_ * 2;
    const std::size_t stride = sizeof(Link) + blockSize_;
    std::size_t bytes = 0;
    if (count < latestCount_ || stride < blockSize_ ||
        __builtin_mul_overflow(count, stride, &bytes) ||
        __builtin_add_overflow(bytes, sizeof(Link), &bytes)) {
        return false;
    }
    auto* chunk = static_cast<Link*>(std::malloc(bytes));
    if (chunk == nullptr) {
        return false;
    }
    appendLink(chunks_, chunk);
    auto* first = reinterpret_cast<unsigned char*>(chunk + 1);
    for (std::size_t i = 0; i < count; ++i) {
        appendLink(free_, reinterpret_cast<Link*>(first + i * stride));
    }
    latestCount_ = count;
    return true;
}

void CMemoryStoreManager::appendLink(Link& head, Link* link) {
    link->next = &head;
    link->previous = head.previous;
    head.previous->next = link;
    head.previous = link;
}

void CMemoryStoreManager::unlinkLink(Link* link) {
    link->previous->next = link->next;
    link->next->previous = link->previous;
}
