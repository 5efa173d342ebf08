#pragma once
// The legacy library's abstract stream: a named object that is opened, read and written at
// offsets, sized and closed. Every operation answers with a numeric code (0 for success) or
// a byte count with -1 for failure; nothing throws. This base does nothing by itself: its
// operations fail (5000 or -1) until a subclass such as CFileStream implements them.
//
// A stream owns copies of its name and attribute list; it is not synchronised, so one
// thread uses it at a time.

#include <cstddef>
#include <cstdint>

class CStream {
public:
    CStream() = default;
    virtual ~CStream();
    CStream(const CStream&) = delete;
    CStream& operator=(const CStream&) = delete;

    // Opens `name` (or, in subclasses that allow it, a new temporary object for a null name)
    // with the attribute list and open flags.
    virtual int Open(const char* name, const void* attributes, std::uint32_t flags,
                     std::uint32_t reserved);
    virtual int OpenHandle(std::uint32_t flags);
    virtual int Close();
    virtual void Flush();
    // Offset -1 means the current position. Bytes moved, or -1.
    virtual std::int64_t Read(std::int64_t offset, void* buffer, std::uint64_t length);
    // A length of 0 moves to the offset and cuts the stream there: 0, or -1.
    virtual std::int64_t Write(std::int64_t offset, const void* buffer, std::uint64_t length);
    // Whence 0 from the start, 1 from the current position, 2 from the end.
    virtual std::int64_t Seek(std::int64_t offset, int whence);
    virtual std::int64_t GetSize();
    // The name and attribute list the stream was opened with (null when none); true.
    virtual bool GetName(const char** name, const void** attributes);

    // Replaces the stored name and, when given and not empty, the attribute list. False
    // when memory runs out.
    bool SetName(const char* name, const void* attributes);

protected:
    void ClearName();

    char* name_ = nullptr;
    unsigned char* attributes_ = nullptr;
};

// Result codes of the legacy streams.
namespace stream_result {
inline constexpr int kFailure = 5000;
inline constexpr int kNotSupported = 7000;
inline constexpr int kOutOfMemory = 7002;
inline constexpr int kNoTemporaryFile = 7006;
inline constexpr int kBufferTooSmall = 7009;
inline constexpr int kInvalidArgument = 7010;
inline constexpr int kIoError = 9001;
inline constexpr int kAlreadyOpen = 9005;
inline constexpr int kNoName = 9006;
inline constexpr int kNotFound = 9010;
inline constexpr int kNotDeleted = 9015;
inline constexpr int kFileReplaced = 9016;
inline constexpr int kAlreadyExists = 12003;
}  // namespace stream_result
