/*
 * Manages one heap block through four fields: the valid bytes are the length_ bytes from
 * position_, and capacity_ counts from block_. Reading only advances position_. The appending
 * paths go through Grow, which calls Compact to win back the space already read and then GrowTo to
 * enlarge the block if that is not enough. Code after a successful Grow may therefore treat block_
 * and position_ as equal, and it raises length_ only once the new bytes are written. Growth can
 * move the block, so appends return offsets rather than pointers.
 */
#include "libwardhook/tutils/CBuffer.h"

#include <cstdlib>
#include <cstring>

#include "libwardhook/tutils/Charsets.h"
#include "libwardhook/tutils/RawPacketFormat.h"
#include "libwardhook/tutils/TextCase.h"
#include "libwardhook/tutils/TextCopy.h"

namespace {

// Must stay a power of two, because GrowTo rounds with a mask built from it.
constexpr std::uint64_t kGrowthStep = 4096;

bool addOverflows(std::uint64_t a, std::uint64_t b, std::uint64_t* sum) {
    return __builtin_add_overflow(a, b, sum);
}

}  // namespace

CBuffer::CBuffer(void* block, std::uint64_t size) {
    if (block != nullptr) {
        // A null block leaves all fields zero whatever `size` says, so length_ never counts bytes
        // that do not exist.
        block_ = position_ = static_cast<unsigned char*>(block);
        capacity_ = length_ = size;
    }
}

CBuffer& CBuffer::operator=(CBuffer& other) {
    if (&other != this) {
        if (block_ != nullptr) {
            Free(block_);
        }
        block_ = other.block_;
        position_ = other.position_;
        capacity_ = other.capacity_;
        length_ = other.length_;
        other.Reset();
    }
    return *this;
}

void* CBuffer::Realloc(void* pointer, std::size_t size) {
    return std::realloc(pointer, size);
}
void* CBuffer::Malloc(std::size_t size) {
    return std::malloc(size);
}
void CBuffer::Free(void* pointer) {
    std::free(pointer);
}

void CBuffer::Empty() {
    length_ = 0;
}

void CBuffer::Compact() {
    // The ranges may overlap, hence memmove. Exactly length_ bytes move, so anything just past the
    // valid end is not carried along.
    if (block_ != nullptr && position_ != block_) {
        std::memmove(block_, position_, length_);
        position_ = block_;
    }
}

// Callers compact first: position_ is set to the start of the new block, which would lose a read
// offset. With capacity 4096 and 5000 bytes needed, one and a half times the capacity is 6144,
// which rounds up to 8192.
bool CBuffer::GrowTo(std::uint64_t needed) {
    if (needed <= capacity_) {
        return needed == 0 || block_ != nullptr;
    }
    std::uint64_t grown = capacity_ + capacity_ / 2;
    if (grown < capacity_) {
        grown = UINT64_MAX;
    }
    std::uint64_t target = needed > grown ? needed : grown;
    std::uint64_t rounded = 0;
    if (!addOverflows(target, kGrowthStep - 1, &rounded)) {
        target = rounded & ~(kGrowthStep - 1);
    } else {
        // Rounding up would pass 64 bits, so ask for exactly what is needed.
        target = needed;
    }
    if (target > SIZE_MAX) {
        return false;
    }
    // The result goes to a local first, because a failed Realloc must not overwrite block_, which
    // still owns the data.
    void* grownBlock = Realloc(block_, static_cast<std::size_t>(target));
    if (grownBlock == nullptr) {
        return false;
    }
    block_ = position_ = static_cast<unsigned char*>(grownBlock);
    capacity_ = target;
    return true;
}

bool CBuffer::Grow(std::uint64_t additional) {
    Compact();
    std::uint64_t needed = 0;
    // The sum is checked before GrowTo sees it, since a wrapped total would look small enough to
    // fit.
    return !addOverflows(length_, additional, &needed) && GrowTo(needed);
}

bool CBuffer::Reserve(std::uint64_t total) {
    if (total <= capacity_) {
        return true;
    }
    Compact();
    return GrowTo(total);
}

bool CBuffer::ReleaseExtra() {
    // Shrinking cuts off the tail of the block, so the valid bytes have to be at its start.
    Compact();
    // Freed explicitly, because the result of realloc with size zero depends on the
    // implementation.
    if (length_ == 0) {
        if (block_ != nullptr) {
            Free(block_);
        }
        Reset();
        return true;
    }
    if (capacity_ == length_) {
        return true;
    }
    void* shrunk = Realloc(block_, static_cast<std::size_t>(length_));
    if (shrunk == nullptr) {
        // realloc leaves the old block valid when it fails: keep it and the data in it.
        return false;
    }
    block_ = position_ = static_cast<unsigned char*>(shrunk);
    capacity_ = length_;
    return true;
}

void* CBuffer::Detach(std::uint64_t* length) {
    // A failed shrink only means the caller gets the larger block.
    ReleaseExtra();
    // ReleaseExtra has compacted even if its shrink failed, so block_ is also the first valid
    // byte.
    void* block = block_;
    if (length != nullptr) {
        *length = length_;
    }
    Reset();
    return block;
}

std::int64_t CBuffer::AddToBuffer(const void* data, std::uint64_t count) {
    if (count == 0) {
        // Nothing is touched here, so `data` may be null when `count` is zero.
        return static_cast<std::int64_t>(length_);
    }
    if (!Grow(count)) {
        return -1;
    }
    const std::uint64_t offset = length_;
    std::memcpy(block_ + offset, data, static_cast<std::size_t>(count));
    length_ += count;
    return static_cast<std::int64_t>(offset);
}

std::int64_t CBuffer::AddWStringToBuffer(const char16_t* text) {
    static const char16_t kEmpty[1] = {u'\0'};
    if (text == nullptr) {
        text = kEmpty;
    }
    return AddToBuffer(text, 2 * (tutils::wcslen(text) + 1));
}

std::int64_t CBuffer::AddWStringToBuffer(const char* text) {
    const std::size_t units = (text != nullptr ? std::strlen(text) : 0) + 1;
    if (!Grow(2 * static_cast<std::uint64_t>(units))) {
        return -1;
    }
    const std::uint64_t offset = length_;
    const std::size_t converted = tutils::MakeUnicodeStringFromAnsi(
        text, reinterpret_cast<char16_t*>(block_ + offset), units);
    // Room was made for one unit per input byte, but only the converted units and the NUL are
    // committed. Two bytes that convert to one unit reserve 6 bytes and add 4.
    length_ += 2 * (converted + 1);
    return static_cast<std::int64_t>(offset);
}

// Indexes from block_, so the buffer must be compacted first. Only length_ changes: the NUL stays
// in memory, and a caller whose append fails restores it by raising length_ again.
bool CBuffer::DropTrailingNul() {
    if (length_ > 0 && block_ != nullptr && block_[length_ - 1] == 0) {
        --length_;
        return true;
    }
    return false;
}

bool CBuffer::DropTrailingNulUnit() {
    // Both bytes must be zero: text ending in the unit 0x0061 also ends in a zero byte in
    // little-endian order, yet has no terminator to drop.
    if (length_ > 1 && block_ != nullptr && block_[length_ - 1] == 0 && block_[length_ - 2] == 0) {
        length_ -= 2;
        return true;
    }
    return false;
}

std::int64_t CBuffer::AppendStringToBuffer(const char* text) {
    return AppendAfterTerminator(1, [this, text] {
        return AddToBuffer(text != nullptr ? text : "",
                           (text != nullptr ? std::strlen(text) : 0) + 1);
    });
}

std::int64_t CBuffer::AppendWStringToBuffer(const char16_t* text) {
    return AppendAfterTerminator(2, [this, text] { return AddWStringToBuffer(text); });
}

std::int64_t CBuffer::AppendWStringToBuffer(const char* text) {
    return AppendAfterTerminator(2, [this, text] { return AddWStringToBuffer(text); });
}

std::int64_t CBuffer::AppendTStringToBuffer(const char* text, std::uint64_t count) {
    // Has to precede the drop. If Grow moved the bytes afterwards, the dropped NUL would be left
    // behind and ++length_ below would expose some other byte.
    Compact();
    const bool dropped = DropTrailingNul();
    if (count == 0 || text == nullptr) {
        return static_cast<std::int64_t>(length_);
    }
    const bool terminate = text[count - 1] != '\0';
    // The UINT64_MAX test keeps count + 1 from wrapping to zero.
    if (count == UINT64_MAX || !Grow(count + (terminate ? 1 : 0))) {
        if (dropped) {
            ++length_;
        }
        return -1;
    }
    const std::uint64_t offset = length_;
    std::memcpy(block_ + offset, text, static_cast<std::size_t>(count));
    length_ += count;
    if (terminate) {
        block_[length_++] = 0;
    }
    return static_cast<std::int64_t>(offset);
}

bool CBuffer::AddRawAttribute(std::uint32_t id, const void* data, std::uint64_t count) {
    // The wire length is 32 bits: a longer value is refused, never written with a length
    // that does not match it.
    if (count > UINT32_MAX) {
        return false;
    }
    // Room for the header and the value first: a failed growth leaves the buffer as it was,
    // never a header without its value.
    if (!Grow(hv::kAttributeHeaderSize + count)) {
        return false;
    }
    unsigned char* header = block_ + length_;
    hv::storeLe32(header, id);
    hv::storeLe32(header + 4, static_cast<std::uint32_t>(count));
    if (count != 0) {
        std::memcpy(header + hv::kAttributeHeaderSize, data, static_cast<std::size_t>(count));
    }
    length_ += hv::kAttributeHeaderSize + count;
    return true;
}

bool CBuffer::AddRawAttributeDWORD(std::uint32_t id, std::uint32_t value) {
    unsigned char bytes[4];
    hv::storeLe32(bytes, value);
    return AddRawAttribute(id, bytes, sizeof bytes);
}

bool CBuffer::AddRawAttributeULONGLONG(std::uint32_t id, std::uint64_t value) {
    unsigned char bytes[8];
    hv::storeLe64(bytes, value);
    return AddRawAttribute(id, bytes, sizeof bytes);
}

bool CBuffer::AddRawAttributePTR(std::uint32_t id, const void* pointer) {
    static_assert(sizeof pointer == 8, "pointer attributes carry 8 bytes");
    // Stores the address itself, in the machine's byte order, not what it points to.
    return AddRawAttribute(id, &pointer, sizeof pointer);
}

bool CBuffer::AddRawAttributeStringW(std::uint32_t id, const char16_t* text) {
    static const char16_t kEmpty[1] = {u'\0'};
    if (text == nullptr) {
        text = kEmpty;
    }
    return AddRawAttribute(id, text, 2 * (tutils::wcslen(text) + 1));
}

bool CBuffer::AddRawAttributeStringA(std::uint32_t id, const char* text) {
    const std::size_t units = (text != nullptr ? std::strlen(text) : 0) + 1;
    // Converted in a temporary block because the header carries the value's length, known only
    // after conversion.
    void* wide = Malloc(2 * units);
    if (wide == nullptr) {
        return false;
    }
    const std::size_t converted =
        tutils::MakeUnicodeStringFromAnsi(text, static_cast<char16_t*>(wide), units);
    const bool added = AddRawAttribute(id, wide, 2 * (converted + 1));
    Free(wide);
    return added;
}

void* CBuffer::LockBufferForAdd(std::uint64_t count) {
    if (count == 0) {
        // May be null for a buffer without a block, so null means failure only when `count` is not
        // zero.
        return position_;
    }
    return Grow(count) ? block_ + length_ : nullptr;
}

bool CBuffer::ReleaseBuffer(std::uint64_t count) {
    // Bytes already read still occupy the front of the block and count against the capacity. With
    // none read, capacity 4096 and length 100, a count of 3996 is accepted and 3997 refused.
    const auto start = static_cast<std::uint64_t>(position_ - block_);
    std::uint64_t end = 0;
    if (addOverflows(start + length_, count, &end) || end > capacity_) {
        return false;
    }
    length_ += count;
    return true;
}

bool CBuffer::InsertToBuffer(const void* data, std::uint64_t count, std::uint64_t position) {
    std::uint64_t end = 0;
    if (addOverflows(position, count, &end)) {
        return false;
    }
    if (end > length_) {
        if (!Grow(end - length_)) {
            return false;
        }
        // With length 4, position 10 and count 3, the end is 13: bytes 4 to 9 are zeroed and the
        // data fills 10 to 12.
        if (position > length_) {
            std::memset(position_ + length_, 0, static_cast<std::size_t>(position - length_));
        }
        length_ = end;
    }
    if (count != 0) {
        std::memcpy(position_ + position, data, static_cast<std::size_t>(count));
    }
    return true;
}

bool CBuffer::DeleteFromBuffer(std::uint64_t position, std::uint64_t count) {
    std::uint64_t end = 0;
    if (addOverflows(position, count, &end) || end > length_) {
        return false;
    }
    // Closes the gap with the tail: of 10 bytes, deleting 3 at position 2 moves bytes 5 to 9 down
    // to 2.
    std::memmove(position_ + position, position_ + end, static_cast<std::size_t>(length_ - end));
    length_ -= count;
    return true;
}

bool CBuffer::ReadFromBuffer(void* destination, std::uint64_t* count) {
    if (length_ == 0 || count == nullptr) {
        return false;
    }
    const std::uint64_t n = *count < length_ ? *count : length_;
    // Without a destination the bytes are skipped, but still consumed.
    if (destination != nullptr && n != 0) {
        std::memcpy(destination, position_, static_cast<std::size_t>(n));
    }
    position_ += n;
    length_ -= n;
    *count = n;
    return true;
}

bool CBuffer::CopyTo(void* destination, std::uint64_t capacity) const {
    return CopyTo(destination, capacity, length_);
}

bool CBuffer::CopyTo(void* destination, std::uint64_t capacity, std::uint64_t count) const {
    // All or nothing: a destination that is too small gets no partial copy. Nothing is consumed.
    if (destination == nullptr || count > capacity || count > length_) {
        return false;
    }
    if (count != 0) {
        std::memcpy(destination, position_, static_cast<std::size_t>(count));
    }
    return true;
}

bool CBuffer::IsUniqueString(const char* text) const {
    const std::size_t textLength = std::strlen(text);
    std::uint64_t at = 0;
    while (at < length_) {
        const auto* item = reinterpret_cast<const char*>(position_ + at);
        // Bounded by the bytes left, so the last string needs no terminator.
        const std::size_t itemLength =
            tutils::strnlen_m(item, static_cast<std::size_t>(length_ - at));
        // Lengths are compared first, so a mere prefix does not count as a duplicate.
        if (itemLength == textLength && tutils::ascii_strncasecmp(item, text, textLength) == 0) {
            return false;
        }
        // Steps over the string and its NUL: in "ab", NUL, "cd" the second string starts at 3.
        at += itemLength + 1;
    }
    return true;
}
