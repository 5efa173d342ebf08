#pragma once
// A growable byte buffer: one heap block, a read position inside it and a count of valid
// bytes starting there. Raw packets are built on it, and the older base library uses it
// for streams and text.
//
// Growth: an operation that needs room for `needed` bytes in all grows the block to the
// larger of `needed` and one and a half times the capacity, rounded up to a multiple of
// 4096. Every operation that appends, grows or shrinks first moves the valid bytes to the
// start of the block. Memory comes through the virtual Realloc/Malloc/Free (the C
// library's by default); the destructor releases the block with free().
//
// Nothing throws. Failures are the results listed below and leave the buffer as it was.
// AddRawAttribute makes room for its header and its value together before it writes
// either, so a failure leaves no header without its value. A shrink that fails keeps the
// old, larger block and its contents.
//
// Attribute lengths are 32-bit on the wire: AddRawAttribute refuses a longer value rather
// than writing a length that does not match it.
//
// Not thread-safe; one owner at a time.

#include <cstddef>
#include <cstdint>
#include <cstdlib>

class CBuffer {
public:
    CBuffer() = default;
    // Adopts a block from malloc() of `size` valid bytes; the buffer frees it. A null
    // block gives an empty buffer.
    CBuffer(void* block, std::uint64_t size);
    // Inline for the attached packets' forgetting (CRawPacket.h), which leaves no block.
    virtual ~CBuffer() {
        if (block_ != nullptr) {
            std::free(block_);
        }
    }

    CBuffer(const CBuffer&) = delete;
    // Moves: frees this buffer's block through Free, takes the other's fields and leaves
    // the other empty. Assigning a buffer to itself does nothing.
    CBuffer& operator=(CBuffer& other);

    virtual void* Realloc(void* pointer, std::size_t size);
    virtual void* Malloc(std::size_t size);
    virtual void Free(void* pointer);

    // Forgets the block without freeing it.
    void Reset() {
        block_ = position_ = nullptr;
        capacity_ = length_ = 0;
    }
    // No valid bytes; the block is kept.
    void Empty();
    // Capacity for `total` bytes in all.
    bool Reserve(std::uint64_t total);
    // Shrinks the block to the valid bytes (no block when there are none).
    bool ReleaseExtra();
    // Hands the block, shrunk where possible, to the caller (who frees it with free()) and
    // leaves the buffer empty; null for an empty buffer.
    void* Detach(std::uint64_t* length = nullptr);

    // Appending; the result is the offset of the appended bytes, or -1.
    std::int64_t AddToBuffer(const void* data, std::uint64_t count);
    // The units and one NUL unit.
    std::int64_t AddWStringToBuffer(const char16_t* text);
    // The text widened to UTF-16 from the locale's character set, and one NUL unit.
    std::int64_t AddWStringToBuffer(const char* text);
    // As the Add forms, after dropping one trailing NUL byte (narrow) or NUL unit (UTF-16),
    // so that the contents stay one terminated string.
    std::int64_t AppendStringToBuffer(const char* text);
    std::int64_t AppendWStringToBuffer(const char16_t* text);
    std::int64_t AppendWStringToBuffer(const char* text);
    // Drops a trailing NUL byte, then appends `count` bytes and a NUL unless the last of
    // them is one.
    std::int64_t AppendTStringToBuffer(const char* text, std::uint64_t count);

    // Raw-packet attributes (RawPacketFormat.h).
    bool AddRawAttribute(std::uint32_t id, const void* data, std::uint64_t count);
    bool AddRawAttributeDWORD(std::uint32_t id, std::uint32_t value);
    bool AddRawAttributeULONGLONG(std::uint32_t id, std::uint64_t value);
    bool AddRawAttributePTR(std::uint32_t id, const void* pointer);
    bool AddRawAttributeStringW(std::uint32_t id, const char16_t* text);
    // The text widened to UTF-16 as AddWStringToBuffer does.
    bool AddRawAttributeStringA(std::uint32_t id, const char* text);

    // Room for `count` more bytes behind the valid ones, to be committed by ReleaseBuffer.
    void* LockBufferForAdd(std::uint64_t count);
    bool ReleaseBuffer(std::uint64_t count);
    // Overwrites at `position` (from the read position), growing and zero-filling any gap
    // when it passes the end; never shifts.
    bool InsertToBuffer(const void* data, std::uint64_t count, std::uint64_t position);
    bool DeleteFromBuffer(std::uint64_t position, std::uint64_t count);

    // Takes up to *count bytes from the front (copying them when `destination` is given)
    // and writes back how many; false when the buffer is empty.
    bool ReadFromBuffer(void* destination, std::uint64_t* count);
    bool CopyTo(void* destination, std::uint64_t capacity) const;
    bool CopyTo(void* destination, std::uint64_t capacity, std::uint64_t count) const;
    // False when one of the NUL-separated narrow strings equals `text` in ASCII case.
    bool IsUniqueString(const char* text) const;

    const unsigned char* GetData() const { return position_; }
    std::uint64_t GetLength() const { return length_; }
    std::uint64_t GetCapacity() const { return capacity_; }

protected:
    // Moves the valid bytes to the start of the block.
    void Compact();
    // Compacts and makes room for `additional` bytes behind the valid ones.
    bool Grow(std::uint64_t additional);
    bool GrowTo(std::uint64_t needed);
    // Drops one trailing NUL byte or unit; the result says whether one was dropped.
    bool DropTrailingNul();
    bool DropTrailingNulUnit();
    // Drops a trailing terminator of `unitSize` (1 or 2) bytes, then appends; a failed
    // append gets the terminator back, so that it leaves the buffer as it was.
    template <typename Append>
    std::int64_t AppendAfterTerminator(int unitSize, Append append) {
        Compact();
        const bool dropped = unitSize == 1 ? DropTrailingNul() : DropTrailingNulUnit();
        const std::int64_t offset = append();
        if (offset < 0 && dropped) {
            length_ += static_cast<std::uint64_t>(unitSize);
        }
        return offset;
    }

    unsigned char* block_ = nullptr;
    unsigned char* position_ = nullptr;
    std::uint64_t capacity_ = 0;
    std::uint64_t length_ = 0;
};
