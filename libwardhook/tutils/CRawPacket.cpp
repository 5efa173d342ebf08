#include "libwardhook/tutils/CRawPacket.h"

#include <cstdlib>
#include <cstring>

#include "libwardhook/tutils/RawPacketFormat.h"

namespace {

template <typename T>
T readValue(const CRawPacket& packet, std::uint32_t id, T defaultValue) {
    std::uint32_t length = 0;
    const unsigned char* value = packet.GetAttribute(id, &length);
    if (value == nullptr || length < sizeof(T)) {
        return defaultValue;
    }
    if constexpr (sizeof(T) == 8) {
        return static_cast<T>(hv::loadLe64(value));
    } else if constexpr (sizeof(T) == 4) {
        return static_cast<T>(hv::loadLe32(value));
    } else if constexpr (sizeof(T) == 2) {
        return static_cast<T>(hv::loadLe16(value));
    } else {
        return static_cast<T>(value[0]);
    }
}

}  // namespace

bool CRawPacket::CAttachableBuffer::RemoveAttributeAt(std::uint64_t position, std::uint64_t count) {
    std::uint64_t end = 0;
    if (attached_ || __builtin_add_overflow(position, count, &end) || end > length_) {
        return false;
    }
    std::memmove(position_ + position, position_ + end, static_cast<std::size_t>(length_ - end));
    return true;
}

bool CRawPacket::CAttachableBuffer::Copy(const void* data, std::uint64_t length) {
    if (attached_) {
        Reset();
        attached_ = false;
    }
    // `data` may lie in our own block (a packet copied from itself or from part of itself),
    // so the old block goes only after the copy: growing or shrinking it first would read
    // freed or overlapping memory.
    void* copy = nullptr;
    if (length > 0 && length <= SIZE_MAX) {
        copy = Malloc(static_cast<std::size_t>(length));
        if (copy != nullptr) {
            std::memcpy(copy, data, static_cast<std::size_t>(length));
        }
    }
    if (block_ != nullptr) {
        Free(block_);
    }
    Reset();
    if (copy == nullptr) {
        return length == 0;
    }
    block_ = position_ = static_cast<unsigned char*>(copy);
    capacity_ = length_ = length;
    return true;
}

bool CRawPacket::AddAttribute(std::uint32_t id, const void* data, std::uint64_t length) {
    return !buffer_.attached_ && buffer_.AddRawAttribute(id, data, length);
}

bool CRawPacket::AddAttributeByte(std::uint32_t id, std::uint8_t value) {
    return AddAttribute(id, &value, 1);
}

bool CRawPacket::AddAttributeWord(std::uint32_t id, std::uint16_t value) {
    const unsigned char bytes[2] = {static_cast<unsigned char>(value & 0xFF),
                                    static_cast<unsigned char>(value >> 8)};
    return AddAttribute(id, bytes, sizeof bytes);
}

bool CRawPacket::AddAttributeDword(std::uint32_t id, std::uint32_t value) {
    return !buffer_.attached_ && buffer_.AddRawAttributeDWORD(id, value);
}

bool CRawPacket::AddAttributeQword(std::uint32_t id, std::uint64_t value) {
    return !buffer_.attached_ && buffer_.AddRawAttributeULONGLONG(id, value);
}

bool CRawPacket::AddAttributePtr(std::uint32_t id, const void* pointer) {
    return !buffer_.attached_ && buffer_.AddRawAttributePTR(id, pointer);
}

bool CRawPacket::AddAttributeString(std::uint32_t id, const char* text) {
    return text != nullptr && AddAttribute(id, text, std::strlen(text) + 1);
}

bool CRawPacket::AddAttributeString(std::uint32_t id, const char16_t* text) {
    return !buffer_.attached_ && buffer_.AddRawAttributeStringW(id, text);
}

bool CRawPacket::AddAttributeWideString(std::uint32_t id, const char* text) {
    return !buffer_.attached_ && buffer_.AddRawAttributeStringA(id, text);
}

bool CRawPacket::AddAttributeWideString(std::uint32_t id, const char16_t* text) {
    return AddAttributeString(id, text);
}

const unsigned char* CRawPacket::GetAttribute(std::uint32_t id, std::uint32_t* length) const {
    const auto found =
        hv::findRawAttribute(buffer_.GetData(), static_cast<std::size_t>(buffer_.GetLength()), id);
    if (!found) {
        return nullptr;
    }
    if (length != nullptr) {
        *length = found->length;
    }
    return found->value;
}

bool CRawPacket::HasAttribute(std::uint32_t id, std::uint32_t* length) const {
    return GetAttribute(id, length) != nullptr;
}

std::uint8_t CRawPacket::GetAttributeByte(std::uint32_t id, std::uint8_t defaultValue) const {
    return readValue(*this, id, defaultValue);
}
std::uint16_t CRawPacket::GetAttributeWord(std::uint32_t id, std::uint16_t defaultValue) const {
    return readValue(*this, id, defaultValue);
}
std::uint32_t CRawPacket::GetAttributeDword(std::uint32_t id, std::uint32_t defaultValue) const {
    return readValue(*this, id, defaultValue);
}
std::uint64_t CRawPacket::GetAttributeQword(std::uint32_t id, std::uint64_t defaultValue) const {
    return readValue(*this, id, defaultValue);
}

void* CRawPacket::GetAttributePtr(std::uint32_t id, void* defaultValue) const {
    std::uint32_t length = 0;
    const unsigned char* value = GetAttribute(id, &length);
    if (value == nullptr || length < sizeof(void*)) {
        return defaultValue;
    }
    void* pointer = nullptr;
    std::memcpy(&pointer, value, sizeof pointer);
    return pointer;
}

const char* CRawPacket::GetAttributeString(std::uint32_t id, const char* defaultValue) const {
    std::uint32_t length = 0;
    const unsigned char* value = GetAttribute(id, &length);
    return value == nullptr || length == 0 ? defaultValue : reinterpret_cast<const char*>(value);
}

const char16_t* CRawPacket::GetAttributeWideString(std::uint32_t id,
                                                   const char16_t* defaultValue) const {
    std::uint32_t length = 0;
    const unsigned char* value = GetAttribute(id, &length);
    return value == nullptr || length < 2 ? defaultValue : reinterpret_cast<const char16_t*>(value);
}

bool CRawPacket::RemoveAttribute(std::uint32_t id) {
    const auto found =
        hv::findRawAttribute(buffer_.GetData(), static_cast<std::size_t>(buffer_.GetLength()), id);
    if (!found) {
        return true;
    }
    const std::uint64_t size = hv::kAttributeHeaderSize + found->length;
    if (!buffer_.RemoveAttributeAt(found->offset, size)) {
        return false;
    }
    buffer_.length_ -= size;
    // The attribute is gone whether or not the block could be shrunk.
    buffer_.ReleaseExtra();
    return true;
}

bool CRawPacket::CopyAttributes(const CRawPacket& other) {
    if (buffer_.attached_) {
        return false;
    }
    hv::RawAttributeWalker walker(other.GetData(), static_cast<std::size_t>(other.GetLength()));
    while (const auto attribute = walker.next()) {
        if (!buffer_.AddRawAttribute(attribute->id, attribute->value, attribute->length)) {
            return false;
        }
    }
    return true;
}
