#include "crypto/core/ByteArray.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <limits>

namespace {

// New storage holding a copy of `count` bytes (none for 0); empty when memory runs out.
CountedPtr<ByteStorage> copyIntoNewStorage(const unsigned char* bytes, int64_t count) {
    CountedPtr<ByteStorage> storage = RefCountObj<ByteStorage>::create();
    if (!storage || !storage->setSize(count)) {
        return {};
    }
    if (count > 0) {
        std::memcpy(storage->data(), bytes, static_cast<size_t>(count));
    }
    return storage;
}

}  // namespace

ByteArray::ByteArray(const ByteArray& other, int64_t offset, int64_t length) noexcept
    : storage_(other.storage_), offset_(offset), length_(length) {}

void ByteArray::assign(const ByteArray& other) noexcept {
    storage_ = other.storage_;
    offset_ = other.offset_;
    length_ = other.length_;
}

bool ByteArray::assignSlice(const ByteArray& source, int64_t offset, int64_t length) noexcept {
    if (length < 0 || source.isNull() || offset < 0 || offset > source.length_ ||
        length > source.length_ - offset) {
        return false;
    }
    const int64_t start = source.offset_ + offset;
    storage_ = source.storage_;
    offset_ = start;
    length_ = length;
    return true;
}

unsigned char* ByteArray::data() noexcept {
    unsigned char* bytes = storage_ ? storage_->data() : nullptr;
    return bytes != nullptr ? bytes + offset_ : nullptr;
}

const unsigned char* ByteArray::data() const noexcept {
    const unsigned char* bytes = storage_ ? storage_->data() : nullptr;
    return bytes != nullptr ? bytes + offset_ : nullptr;
}

bool ByteArray::ensureStorage() noexcept {
    if (!storage_) {
        storage_ = RefCountObj<ByteStorage>::create();
    }
    return static_cast<bool>(storage_);
}

bool ByteArray::setLength(int64_t length, int64_t growBy) noexcept {
    if (!ensureStorage() || !storage_->setSize(length, growBy)) {
        return false;
    }
    offset_ = 0;
    length_ = length;
    return true;
}

bool ByteArray::writeAfter(int64_t keep, int64_t length, const void* bytes,
                           int64_t growBy) noexcept {
    if (!ensureStorage() || length > std::numeric_limits<int64_t>::max() - keep) {
        return false;
    }
    ByteStorage& storage = *storage_;
    const auto* source = static_cast<const unsigned char*>(bytes);
    const bool own = storage.data() != nullptr &&
                     std::less_equal<const unsigned char*>()(storage.data(), source) &&
                     std::less<const unsigned char*>()(source, storage.data() + storage.size());
    const int64_t ownIndex = own ? source - storage.data() : 0;
    if (!storage.setSize(keep + length, growBy)) {
        return false;
    }
    if (own) {
        source = storage.data() + ownIndex;
    }
    std::memmove(storage.data() + keep, source, static_cast<size_t>(length));
    offset_ = 0;
    length_ = keep + length;
    return true;
}

bool ByteArray::assignBytes(int64_t length, const void* bytes, int64_t growBy) noexcept {
    if (length <= 0 || bytes == nullptr) {
        return false;
    }
    return writeAfter(0, length, bytes, growBy);
}

bool ByteArray::appendBytes(int64_t length, const void* bytes, int64_t growBy) noexcept {
    if (length <= 0 || bytes == nullptr) {
        return false;
    }
    return writeAfter(length_, length, bytes, growBy);
}

bool ByteArray::appendBytes(const ByteArray& other, int64_t growBy) noexcept {
    return appendBytes(other.length_, other.data(), growBy);
}

int64_t ByteArray::appendStorage(const ByteArray& other) noexcept {
    if (isNull() || other.isNull()) {
        return length_;
    }
    if (storage_.get() == other.storage_.get()) {
        return -1;
    }
    ByteStorage& storage = *storage_;
    const ByteStorage& appended = *other.storage_;
    const int64_t oldLength = length_;
    const int64_t start = storage.size();
    if (!storage.setSize(start + appended.size())) {
        return -1;
    }
    if (appended.size() > 0) {
        std::memcpy(storage.data() + start, appended.data(), static_cast<size_t>(appended.size()));
    }
    offset_ = 0;
    length_ = storage.size();
    return oldLength;
}

bool ByteArray::copyFrom(const ByteArray& other) noexcept {
    if (other.isNull()) {
        return false;
    }
    CountedPtr<ByteStorage> copy =
        copyIntoNewStorage(other.storage_->data(), other.storage_->size());
    if (!copy) {
        return false;
    }
    // Read before the storage changes: `other` may be this array.
    const int64_t offset = other.offset_;
    const int64_t length = other.length_;
    storage_ = std::move(copy);
    offset_ = offset;
    length_ = length;
    return true;
}

bool ByteArray::copyTail(const ByteArray& source, int64_t position) noexcept {
    if (source.length_ == 0) {
        return true;
    }
    if (position < 0 || position >= source.length_) {
        return false;
    }
    const int64_t length = source.length_ - position;
    CountedPtr<ByteStorage> copy = copyIntoNewStorage(source.data() + position, length);
    if (!copy) {
        return false;
    }
    storage_ = std::move(copy);
    offset_ = 0;
    length_ = length;
    return true;
}

bool ByteArray::copyArray(const ByteStorage& bytes) noexcept {
    CountedPtr<ByteStorage> copy = copyIntoNewStorage(bytes.data(), bytes.size());
    if (!copy) {
        return false;
    }
    storage_ = std::move(copy);
    offset_ = 0;
    length_ = storage_->size();
    return true;
}

bool ByteArray::attach(ByteStorage* bytes) noexcept {
    if (bytes == nullptr) {
        return false;
    }
    clear();
    const int64_t size = bytes->size();
    storage_ = RefCount_del<ByteStorage>::create(bytes);
    if (!storage_) {
        return false;
    }
    length_ = size;
    return true;
}

bool ByteArray::copyTo(int64_t sourceIndex, ByteArray& target, int64_t targetIndex,
                       int64_t count) const noexcept {
    if (count == 0) {
        return true;
    }
    if (count < 0 || sourceIndex < 0 || targetIndex < 0 || sourceIndex > length_ - count ||
        targetIndex >= target.length_) {
        return false;
    }
    if (count > target.length_ - targetIndex && !target.setLength(targetIndex + count)) {
        return false;
    }
    // Only now: growing the target may move this array's bytes when both share storage.
    std::memmove(target.data() + targetIndex, data() + sourceIndex, static_cast<size_t>(count));
    return true;
}

bool ByteArray::equals(const ByteArray& other) const noexcept {
    return equalsBytes(other.length_, other.data());
}

bool ByteArray::equalsBytes(int64_t length, const void* bytes) const noexcept {
    if (length != length_) {
        return false;
    }
    if (length == 0) {
        return true;
    }
    return bytes != nullptr && std::memcmp(data(), bytes, static_cast<size_t>(length)) == 0;
}

int32_t ByteArray::compare(const ByteArray* first, const ByteArray* second) noexcept {
    if (first == nullptr || second == nullptr) {
        return -2;
    }
    if (first->length_ != second->length_) {
        // Lengths past 2 GiB would otherwise wrap into the wrong sign.
        return static_cast<int32_t>(std::clamp<int64_t>(first->length_ - second->length_,
                                                        std::numeric_limits<int32_t>::min(),
                                                        std::numeric_limits<int32_t>::max()));
    }
    if (first->length_ == 0) {
        return 0;
    }
    return std::memcmp(first->data(), second->data(), static_cast<size_t>(first->length_));
}

int64_t ByteArray::copyToText(char* buffer, int64_t size) const noexcept {
    if (buffer == nullptr || size <= length_) {
        return 0;
    }
    if (length_ > 0) {
        std::memcpy(buffer, data(), static_cast<size_t>(length_));
    }
    buffer[length_] = '\0';
    return length_;
}

void ByteArray::reverse() noexcept {
    if (length_ > 1) {
        std::reverse(data(), data() + length_);
    }
}

void ByteArray::clear() noexcept {
    storage_.reset();
    offset_ = 0;
    length_ = 0;
}
