/*
 * Keeps one heap buffer and its size in step: both are set together after a successful allocation
 * and cleared together in `release`. Copying, reserving and assigning all replace the buffer
 * through `release`, differing in whether the old text survives a failed allocation.
 */
#include "crypto/core/StringBuffer.h"

#include <cstdlib>
#include <cstring>

StringBuffer::StringBuffer(const StringBuffer& other) noexcept {
    *this = other;
}

StringBuffer& StringBuffer::operator=(const StringBuffer& other) noexcept {
    // Releasing first would free the source's own text on self-assignment.
    if (this == &other) {
        return *this;
    }
    release();
    if (other.text_ == nullptr) {
        return *this;
    }
    char* copy = static_cast<char*>(std::malloc(other.size_));
    if (copy != nullptr) {
        std::memcpy(copy, other.text_, other.size_);
        text_ = copy;
        size_ = other.size_;
    }
    return *this;
}

StringBuffer::~StringBuffer() {
    release();
}

bool StringBuffer::reserve(size_t size) noexcept {
    if (size_ >= size) {
        return true;
    }
    release();
    char* buffer = static_cast<char*>(std::malloc(size));
    if (buffer == nullptr) {
        return false;
    }
    // Index 0 exists: a request for 0 bytes has already returned true above, even without a
    // buffer.
    buffer[0] = '\0';
    text_ = buffer;
    size_ = size;
    return true;
}

bool StringBuffer::assign(const char* text) noexcept {
    if (text == nullptr) {
        return false;
    }
    const size_t needed = std::strlen(text) + 1;
    if (size_ >= needed) {
        // The ranges may overlap when `text` points into this buffer, which `memcpy` does not
        // allow.
        std::memmove(text_, text, needed);
        return true;
    }
    // The new buffer is filled before the old one goes, so a failure keeps the old text.
    char* buffer = static_cast<char*>(std::malloc(needed));
    if (buffer == nullptr) {
        return false;
    }
    std::memcpy(buffer, text, needed);
    release();
    text_ = buffer;
    size_ = needed;
    return true;
}

bool StringBuffer::equals(const char* text) const noexcept {
    return text_ != nullptr && text != nullptr && std::strcmp(text_, text) == 0;
}

void StringBuffer::release() noexcept {
    std::free(text_);
    text_ = nullptr;
    size_ = 0;
}
