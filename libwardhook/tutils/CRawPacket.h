#pragma once
// One raw packet: the attribute list of one event, in the wire format of RawPacketFormat.h,
// held in a CBuffer. The event-collection library builds packets with it; the agent wraps
// the bytes it receives in it and reads them.
//
// A packet is owned (default constructor: it starts empty and grows as attributes are
// added) or attached (constructor from data and length: it reads the caller's bytes in
// place, never writes or frees them, and refuses every change with false). The caller of
// the attaching constructor keeps the bytes alive as long as the packet.
//
// Reading finds the first attribute with the whole 32-bit id among the complete ones: a
// malformed attribute (value running past the end) ends every search, and what came
// before it stays readable. Returned pointers point into the packet and stay valid while
// it is unchanged; nothing is copied or converted. Values are not aligned: read multi-byte
// units (UTF-16 text) through memcpy.
//
// Not thread-safe; any number of threads may read an attached packet that nobody changes.

#include <cstddef>
#include <cstdint>

#include "libwardhook/tutils/CBuffer.h"

class CRawPacket {
public:
    // A buffer that can also refer to bytes it does not own.
    class CAttachableBuffer : public CBuffer {
    public:
        CAttachableBuffer() = default;
        // Inline, with CBuffer's Reset and destructor, as the agent wraps every packet it
        // receives in an attached one: out of line, the attaching and the forgetting took 38
        // instructions a packet in three calls (callgrind --cache-sim=yes --LL=1048576,16,64,
        // BM_AgentEventPath/ecs:1, the default stream: the 34,000 packets' way through the
        // library's callback without the parser 2.11 M instructions before, 1.33 M after).
        CAttachableBuffer(const void* data, std::size_t length) {
            if (data != nullptr) {
                block_ = position_ = static_cast<unsigned char*>(const_cast<void*>(data));
                capacity_ = length_ = length;
            }
            attached_ = true;
        }
        // Attached bytes are the caller's: forgotten, never freed.
        ~CAttachableBuffer() override {
            if (attached_) {
                Reset();
            }
        }

        bool IsAttached() const { return attached_; }
        // Moves the bytes behind position + count down to position; the caller lowers the
        // length. False when attached or past the end.
        bool RemoveAttributeAt(std::uint64_t position, std::uint64_t count);
        // Becomes an owned copy of `length` bytes from `data` (forgetting attached bytes
        // first), which may lie in this buffer's own block; on allocation failure the packet
        // becomes empty and the result is false.
        bool Copy(const void* data, std::uint64_t length);

    private:
        friend class CRawPacket;
        bool attached_ = false;
    };

    CRawPacket() = default;
    CRawPacket(const void* data, std::size_t length) : buffer_(data, length) {}
    CRawPacket(const CRawPacket&) = delete;
    CRawPacket& operator=(const CRawPacket&) = delete;

    // Writing; false on an attached packet or when memory cannot be had.
    bool AddAttribute(std::uint32_t id, const void* data, std::uint64_t length);
    bool AddAttributeByte(std::uint32_t id, std::uint8_t value);
    bool AddAttributeWord(std::uint32_t id, std::uint16_t value);
    bool AddAttributeDword(std::uint32_t id, std::uint32_t value);
    bool AddAttributeQword(std::uint32_t id, std::uint64_t value);
    bool AddAttributePtr(std::uint32_t id, const void* pointer);
    // The text and its NUL (narrow) or NUL unit (UTF-16).
    bool AddAttributeString(std::uint32_t id, const char* text);
    bool AddAttributeString(std::uint32_t id, const char16_t* text);
    // Narrow text is first widened to UTF-16 from the locale's character set.
    bool AddAttributeWideString(std::uint32_t id, const char* text);
    bool AddAttributeWideString(std::uint32_t id, const char16_t* text);

    // Reading the first attribute with `id`.
    const unsigned char* GetAttribute(std::uint32_t id, std::uint32_t* length = nullptr) const;
    bool HasAttribute(std::uint32_t id, std::uint32_t* length = nullptr) const;
    // The default when absent or too short (empty for the byte and the narrow text, shorter
    // than 2 bytes for UTF-16 text, than the value's width for numbers and pointers).
    std::uint8_t GetAttributeByte(std::uint32_t id, std::uint8_t defaultValue) const;
    std::uint16_t GetAttributeWord(std::uint32_t id, std::uint16_t defaultValue) const;
    std::uint32_t GetAttributeDword(std::uint32_t id, std::uint32_t defaultValue) const;
    std::uint64_t GetAttributeQword(std::uint32_t id, std::uint64_t defaultValue) const;
    void* GetAttributePtr(std::uint32_t id, void* defaultValue) const;
    // The value in place; its terminator is the writer's, so callers that cannot trust the
    // writer bound it by the length.
    const char* GetAttributeString(std::uint32_t id, const char* defaultValue) const;
    const char16_t* GetAttributeWideString(std::uint32_t id, const char16_t* defaultValue) const;

    // Removes the first attribute with `id` and shrinks the buffer; true when there was
    // none or it was removed, false when it is found in an attached packet.
    bool RemoveAttribute(std::uint32_t id);
    // Appends every complete attribute of another packet in order; true at its end or at its first
    // malformed attribute, false when attached or an append fails (what was appended
    // stays).
    bool CopyAttributes(const CRawPacket& other);

    const CAttachableBuffer& GetBuffer() const { return buffer_; }
    CAttachableBuffer& GetBuffer() { return buffer_; }
    const unsigned char* GetData() const { return buffer_.GetData(); }
    std::uint64_t GetLength() const { return buffer_.GetLength(); }

private:
    CAttachableBuffer buffer_;
};
