#pragma once
// The legacy library's abstract stream: a named object that is opened, read and written at
// offsets, sized, copied, renamed and closed, and that carries its file's security record
// and attribute word. Every operation answers with a numeric code (0 for success), a truth
// value, or a byte count with -1 for failure; nothing throws. This base does nothing by
// itself: its operations fail (5000, 7000, false or -1) until a subclass such as
// CFileStream implements them, but for CopyFrom, which it builds from the others.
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
    // Only the query of all four selectors 0 is known: whether the file had extended
    // attributes when it was opened (asked for with open flag 0x400).
    virtual bool QueryExtendedAttributes(std::uint32_t selector1, std::uint32_t selector2,
                                         std::uint32_t selector3, std::uint32_t selector4,
                                         bool* hasAttributes);
    // The stream's metadata as raw-packet attributes (libwardhook/tutils/RawPacketFormat.h).
    // `length` holds the buffer's size and receives the size needed: 7009 when the buffer is
    // smaller (a null buffer with 0 asks for the size), 7010 for a null length.
    virtual int GetMetadata(void* buffer, std::uint32_t* length);
    // Applies metadata that GetMetadata gave; unknown attributes are passed over.
    virtual int SetMetadata(const void* buffer, std::uint32_t length);
    // The file's kind flags (OsFileKind of legacy/platform/OsFileInfo.h).
    virtual bool GetAttributes(std::uint32_t* attributes);
    virtual bool SetAttributes(std::uint32_t attributes);
    virtual bool Exists();
    // Copies this stream's whole content over the start of the destination: a stream not
    // yet open is opened for it (this one for reading; the destination for writing, created
    // new, or created or emptied with flag 0x100) and closed again; one already open is put
    // back at its position. 0, 7010 for a missing destination or this stream itself, 7002
    // when memory runs out, else 5000 (an existing destination without 0x100 stays as it
    // was).
    virtual int CopyFrom(CStream* destination, std::uint32_t flags);
    // Discards what the stream names.
    virtual int Finalize(std::uint32_t flags);
    // Moves what the stream names to `name`, which the stream names afterwards.
    virtual int Rename(const char* name, const void* attributes, std::uint32_t flags);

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
inline constexpr int kPathNotFound = 9011;
inline constexpr int kNotDeleted = 9015;
inline constexpr int kFileReplaced = 9016;
inline constexpr int kAlreadyExists = 12003;

// The result that the calling thread's last error (legacy/platform/OsLastError.h) stands
// for, for an operation that failed: never 0 (a failure without a cause is 5000).
int ofLastError();
}  // namespace stream_result
