#pragma once
// The IPC framework's growable byte buffer: descriptors read into it, write queues and frames
// are built in it, the pkgid file and event-log records pass through it.
//
// The content is `length` bytes at bytes + start, always followed by a zero byte inside the
// capacity, so that text content reads as a C string. Consuming from the front only advances
// `start` (the content moves back to the front once more than the caller's threshold has been
// consumed without the buffer running empty). `ended` marks that no more input will come.
//
// Growth: an append that needs more than the capacity reallocates to need + need / 10, or to
// need + 1,024 while need / 10 is at most 1,024 (need counts the terminating zero).
//
// Plain functions over a heap record; none throws. Allocation failures give null (appends) or
// -1 and leave the buffer as it was. Not thread-safe: the owner serialises access.

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>

struct ByteBuffer {
    std::uint8_t* bytes;  // the storage, null until something is allocated
    std::uint64_t length;
    std::uint64_t capacity;
    std::uint64_t start;
    std::uint8_t ended;

    // A new empty buffer; capacity 0 allocates no storage. Null when an allocation fails.
    static ByteBuffer* create(std::size_t initialCapacity);
    // Storage and record; null is ignored.
    static void free(ByteBuffer* buffer);

    // Each append returns the buffer, or null when the storage cannot grow (nothing changed).
    // A null buffer, null bytes or nothing to add change nothing and return the buffer.
    static ByteBuffer* append(ByteBuffer* buffer, const void* data, std::size_t count);
    static ByteBuffer* appendString(ByteBuffer* buffer, const char* text);
    static ByteBuffer* appendStringWithNul(ByteBuffer* buffer, const char* text);
    // UTF-16 units up to the terminator, two bytes each, no terminator.
    static ByteBuffer* appendUtf16(ByteBuffer* buffer, const char16_t* text);
    // UTF-16 converted to the locale's multibyte text, cut at (units × the locale's longest
    // character + 32) bytes.
    static ByteBuffer* appendUtf16AsLocal(ByteBuffer* buffer, const char16_t* text);
    static ByteBuffer* appendUtf16AsLocalWithNul(ByteBuffer* buffer, const char16_t* text);
    // The locale's multibyte text as UTF-16LE, without or with a two-byte terminator.
    static ByteBuffer* appendStringAsUtf16(ByteBuffer* buffer, const char* text);
    static ByteBuffer* appendStringAsUtf16WithNul(ByteBuffer* buffer, const char* text);
    // printf formats appended as the forms above; a formatting failure gives null.
    static ByteBuffer* appendFormat(ByteBuffer* buffer, const char* format, ...)
        __attribute__((format(printf, 2, 3)));
    static ByteBuffer* appendFormatV(ByteBuffer* buffer, const char* format, va_list args);
    static ByteBuffer* appendFormatWithNul(ByteBuffer* buffer, const char* format, ...)
        __attribute__((format(printf, 2, 3)));
    static ByteBuffer* appendFormatWithNulV(ByteBuffer* buffer, const char* format, va_list args);
    static ByteBuffer* appendFormatAsUtf16(ByteBuffer* buffer, const char* format, ...)
        __attribute__((format(printf, 2, 3)));
    static ByteBuffer* appendFormatAsUtf16V(ByteBuffer* buffer, const char* format, va_list args);
    static ByteBuffer* appendFormatAsUtf16WithNul(ByteBuffer* buffer, const char* format, ...)
        __attribute__((format(printf, 2, 3)));
    static ByteBuffer* appendFormatAsUtf16WithNulV(ByteBuffer* buffer, const char* format,
                                                   va_list args);
    static ByteBuffer* appendBuffer(ByteBuffer* buffer, const ByteBuffer* other);

    static void markEnded(ByteBuffer* buffer);
    static bool isEnded(const ByteBuffer* buffer);
    static void clear(ByteBuffer* buffer);
    // Removes `count` bytes (or what there is) from the front / at `position`.
    static void consume(ByteBuffer* buffer, std::size_t count, std::size_t compactionThreshold);
    static void erase(ByteBuffer* buffer, std::size_t position, std::size_t count,
                      std::size_t compactionThreshold);
    static void truncate(ByteBuffer* buffer, std::size_t newLength);
    static std::size_t size(const ByteBuffer* buffer);
    static bool isEmpty(const ByteBuffer* buffer);
    // The first content byte; allocates one zero byte when there is no storage yet.
    static std::uint8_t* data(ByteBuffer* buffer);
    // 0, or 1 when either is null.
    static int swap(ByteBuffer* a, ByteBuffer* b);
    // Every content byte as "[%d]" (signed) on standard output.
    static void dump(const ByteBuffer* buffer);

    // First stored byte and just past the last; null without storage.
    static std::uint8_t* begin(ByteBuffer* buffer);
    static std::uint8_t* end(ByteBuffer* buffer);
    static std::int64_t freeSpace(const ByteBuffer* buffer);
    // Capacity at least start + length + n + 1; 0, or -1 (unchanged) when that fails.
    static int reserve(ByteBuffer* buffer, std::size_t n);
    // Grows (n > 0, at most the free space) or shrinks (n < 0, at most the length) the
    // content; 0 or -1 (unchanged). A buffer without storage takes only 0.
    static int commit(ByteBuffer* buffer, std::int64_t n);
    static int extend(ByteBuffer* buffer, std::size_t n);
    // One read of up to the free space after reserving n: its result, or -1.
    static std::int64_t readFromFd(ByteBuffer* buffer, int fd, std::size_t n);
    // One write of the content: its result, or 0 when empty.
    static std::int64_t writeToFd(const ByteBuffer* buffer, int fd);
    // 0, or 1 on a short write.
    static int writeToFile(const ByteBuffer* buffer, std::FILE* stream);
    static int writeSomeToFd(const ByteBuffer* buffer, int fd, std::size_t max);
    static int writeSomeToFile(const ByteBuffer* buffer, std::FILE* stream, std::size_t max);
    // Removes a leading "\n" or "\r\n"; how many bytes, else 0.
    static int consumeLineEnd(ByteBuffer* buffer);
    // Hands the storage over: the content is first moved to the front of its block, so the
    // pointer returned is the block itself, which the caller frees with std::free. The buffer
    // is left without storage. Null for a null buffer or one without storage.
    static std::uint8_t* detach(ByteBuffer* buffer);

    // Typed records: 32-bit type, 32-bit value length, the value; host byte order. 0 or -1.
    static int appendRecord(ByteBuffer* buffer, std::uint32_t type, const void* value,
                            std::uint32_t valueLength);
    static int appendRecordU32(ByteBuffer* buffer, std::uint32_t type, std::uint32_t value);
    static int appendRecordU64(ByteBuffer* buffer, std::uint32_t type, std::uint64_t value);
    // The text with its terminator, two bytes per unit.
    static int appendRecordUtf16(ByteBuffer* buffer, std::uint32_t type, const char16_t* text);
    // The locale's text converted to UTF-16 with its terminator.
    static int appendRecordText(ByteBuffer* buffer, std::uint32_t type, const char* text);
};
