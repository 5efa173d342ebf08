#pragma once
// Unit-width-independent helpers that the text library's narrow, wide and UTF-16 families
// share. Internal to the library's sources.

#include <cstddef>

namespace tutils::units {

template <typename Char>
std::size_t length(const Char* text) {
    std::size_t n = 0;
    while (text[n] != Char(0)) {
        ++n;
    }
    return n;
}

// Units before the first NUL within `count`, or `count`.
template <typename Char>
std::size_t boundedLength(const Char* text, std::size_t count) {
    std::size_t n = 0;
    while (n < count && text[n] != Char(0)) {
        ++n;
    }
    return n;
}

// The first occurrence of the pattern's `patternLength` units at or after `text`.
// Compares unit by unit, so a text shorter than the pattern is not read past its NUL.
template <typename Char>
const Char* find(const Char* text, const Char* pattern, std::size_t patternLength) {
    for (; *text != Char(0); ++text) {
        std::size_t i = 0;
        while (i < patternLength && text[i] == pattern[i]) {
            ++i;
        }
        if (i == patternLength) {
            return text;
        }
    }
    return nullptr;
}

// ASCII folding: only 'A'..'Z' and 'a'..'z' change.
template <typename Char>
constexpr Char toLower(Char c) {
    return (c >= Char('A') && c <= Char('Z')) ? static_cast<Char>(c - Char('A') + Char('a')) : c;
}
template <typename Char>
constexpr Char toUpper(Char c) {
    return (c >= Char('a') && c <= Char('z')) ? static_cast<Char>(c - Char('a') + Char('A')) : c;
}

// 0..15 for a hexadecimal digit of either case, -1 for anything else.
template <typename Char>
constexpr int hexValue(Char c) {
    if (c >= Char('0') && c <= Char('9')) {
        return static_cast<int>(c - Char('0'));
    }
    if (c >= Char('a') && c <= Char('f')) {
        return static_cast<int>(c - Char('a')) + 10;
    }
    if (c >= Char('A') && c <= Char('F')) {
        return static_cast<int>(c - Char('A')) + 10;
    }
    return -1;
}

// The value of `digits` hexadecimal digits at `text`, or -1 when one is missing. Stops at
// the first non-digit, so never reads past a NUL.
template <typename Char>
long hexNumber(const Char* text, int digits) {
    long value = 0;
    for (int i = 0; i < digits; ++i) {
        const int digit = hexValue(text[i]);
        if (digit < 0) {
            return -1;
        }
        value = value * 16 + digit;
    }
    return value;
}

// Writes whole items into a caller buffer of `size` units, always leaving room for the
// terminator; the first item that does not fit closes the output.
template <typename Char>
class BoundedWriter {
public:
    BoundedWriter(Char* buffer, std::size_t size) : buffer_(buffer), size_(size) {}

    bool put(Char c) { return put(&c, 1); }
    template <typename Source>
    bool put(const Source* item, std::size_t n) {
        if (full_ || size_ == 0 || used_ + n + 1 > size_) {
            full_ = true;
            return false;
        }
        for (std::size_t i = 0; i < n; ++i) {
            buffer_[used_++] = static_cast<Char>(item[i]);
        }
        return true;
    }
    bool full() const { return full_; }
    std::size_t used() const { return used_; }
    Char* end() { return buffer_ + used_; }
    std::size_t room() const { return size_ > used_ + 1 ? size_ - used_ - 1 : 0; }
    void advance(std::size_t n) { used_ += n; }
    void close() { full_ = true; }
    // Terminates and returns the units written.
    std::size_t finish() {
        if (size_ != 0) {
            buffer_[used_] = Char(0);
        }
        return used_;
    }

private:
    Char* buffer_;
    std::size_t size_;
    std::size_t used_ = 0;
    bool full_ = false;
};

}  // namespace tutils::units
