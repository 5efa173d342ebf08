#pragma once
// `StringBuffer`: owned NUL-terminated text on the C heap (dotted object identifiers, names).
//
// It holds the text and the size of its buffer in bytes, terminator included; no buffer means
// no text and size 0. Copies are deep. Nothing throws: a copy whose allocation fails is left
// empty, and `reserve` and `assign` answer false. One thread at a time.

#include <cstddef>

class StringBuffer {
public:
    StringBuffer() noexcept = default;
    // A buffer of the source's size holding a copy of its text; empty when the source has no
    // text or memory runs out.
    StringBuffer(const StringBuffer& other) noexcept;
    StringBuffer& operator=(const StringBuffer& other) noexcept;
    ~StringBuffer();

    // Keeps the buffer when it holds at least `size` bytes; otherwise replaces it with one of
    // `size` bytes holding empty text (the old text is gone). False when memory runs out, and
    // the buffer is then gone.
    bool reserve(size_t size) noexcept;
    // Copies `text`, growing the buffer to its length + 1 when smaller; false for a null text
    // or when memory runs out (the old text then stays). `text` may lie in this buffer.
    bool assign(const char* text) noexcept;

    // Null when there is no buffer.
    const char* text() const noexcept { return text_; }
    char* text() noexcept { return text_; }
    size_t size() const noexcept { return size_; }
    // False when either side has no text, else whether the texts are identical.
    bool equals(const char* text) const noexcept;

private:
    void release() noexcept;

    char* text_ = nullptr;
    size_t size_ = 0;
};
