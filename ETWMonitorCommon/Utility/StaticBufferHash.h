#pragma once
// Fixed-size hash values: a validity flag and N hash bytes (20 for SHA-1, 32 for
// SHA-256). An absent hash is invalid with all bytes zero. Plain values; no shared state.

#include <array>
#include <cstddef>
#include <cstdint>

class JsonValue;

template <std::size_t N>
class StaticBufferHash {
public:
    StaticBufferHash() = default;
    explicit StaticBufferHash(const std::array<std::uint8_t, N>& bytes) : bytes_(bytes) {}

    const std::uint8_t* data() const { return bytes_.data(); }
    std::uint8_t* data() { return bytes_.data(); }
    static constexpr std::size_t size() { return N; }

    friend bool operator==(const StaticBufferHash&, const StaticBufferHash&) = default;

private:
    std::array<std::uint8_t, N> bytes_{};
};

template <class Buffer>
class Hash {
public:
    Hash() = default;
    explicit Hash(const Buffer& buffer) : valid_(true), buffer_(buffer) {}

    bool isValid() const { return valid_; }
    const Buffer& buffer() const { return buffer_; }

    // JSON null and the empty string give an absent hash; otherwise the value must be a
    // string of exactly 2N hexadecimal digits. A non-string throws the getter's
    // JsonParserError, text of another length throws JsonParserError, a character that
    // is no digit throws the hex decoder's std::runtime_error.
    static Hash fromJson(const JsonValue* value);

    friend bool operator==(const Hash&, const Hash&) = default;

private:
    bool valid_ = false;
    Buffer buffer_{};
};

using Sha1Hash = Hash<StaticBufferHash<20>>;
using Sha256Hash = Hash<StaticBufferHash<32>>;

extern template class Hash<StaticBufferHash<20>>;
extern template class Hash<StaticBufferHash<32>>;
