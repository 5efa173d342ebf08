#pragma once
// Read-only, seekable input streams: the interface `IInputStream`, a stream over a file of the
// OS layer (`FileInputStream`), one over a memory block (`MemoryInputStream`), one over a file
// handle of the module host services (`AndvarInputStream`), and
// `BinaryInputStream`, which wraps any of them to read whole buffers and fixed-size integers
// in either byte order. `SkipStreamBytes` moves any stream forward. The signature checks and
// the update engine read their files through them.
//
// Every operation answers a result code (0 success, the table below) and never throws. Byte
// counts are stored through an out pointer in every case, also after a failure. Streams are
// not synchronised: one thread uses a stream at a time. A stream over an OS-layer handle
// shares that handle's position with anyone else who reads it.
//
// Where these streams differ from a plain reading of their contract:
// - a `FileInputStream` and an `AndvarInputStream` refuse (13) to seek past the end of their
//   file, as a memory stream does, so that a skip over bytes that are not there fails instead of
//   succeeding and leaving the position beyond the end;
// - closing an owned file whose close reports a failure answers 4 and forgets the handle all
//   the same: the OS layer frees a handle even when its close fails;
// - a memory stream's direct read returns its callback's failure instead of success.

#include <cstdint>

struct OsFile;

// Result codes of the input streams.
namespace input_stream_result {
inline constexpr int kOk = 0;
inline constexpr int kNotOpen = 2;       // no handle, no buffer
inline constexpr int kEndOfData = 3;     // as a wrapped stream may report it
inline constexpr int kCloseFailed = 4;   // closing the owned handle failed
inline constexpr int kSeekFailed = 5;    // seek or tell failed
inline constexpr int kNotSupported = 6;  // the stream does not offer the operation
inline constexpr int kReadFailed = 9;    // or fewer bytes than required were skipped
inline constexpr int kOpenFailed = 10;   // opening the file failed
inline constexpr int kAlreadyOpen = 11;  // a handle is already held
inline constexpr int kNoStream = 12;     // a binary stream without a wrapped stream
inline constexpr int kInvalidArgument = 13;
inline constexpr int kShortValue = 15;  // a fixed-size read got fewer bytes than its size
}  // namespace input_stream_result

// Zero-copy read: the stream offers `count` bytes of its own at `data`, which belong at
// `offset` in the caller's destination; the callback stores how many it took in `taken` and
// answers a result code. The stream advances by what was taken only when the answer is 0.
using InputStreamDirectCallback = int (*)(void* context, const unsigned char* data,
                                          std::uint64_t offset, std::uint64_t count,
                                          std::uint64_t* taken);

class IInputStream {
public:
    IInputStream() = default;
    IInputStream(const IInputStream&) = delete;
    IInputStream& operator=(const IInputStream&) = delete;
    virtual ~IInputStream() = default;

    virtual int Close() = 0;
    // Bytes from the current position to the end.
    virtual int GetRemaining(std::uint64_t* count) = 0;
    // Up to `length` bytes at the current position; `count` receives how many arrived (0 at
    // the end, with success).
    virtual int Read(void* buffer, std::uint64_t length, std::uint64_t* count) = 0;
    virtual int ReadDirect(InputStreamDirectCallback callback, void* context, std::uint64_t length,
                           std::uint64_t* count) = 0;
    // Whence 0 from the start, 1 from the current position, 2 from the end.
    virtual int Seek(std::int64_t offset, int whence) = 0;
    virtual int Tell(std::uint64_t* position) = 0;
};

class IBinaryInputStream : public IInputStream {
public:
    // The stream to read from, not owned; null detaches.
    virtual int SetStream(IInputStream* stream) = 0;
    virtual int ReadBool(bool* value) = 0;
    virtual int ReadUInt8(std::uint8_t* value) = 0;
    // The "BE" forms read big-endian; the plain forms take the bytes as they lie in the
    // stream, which on this platform is little-endian.
    virtual int ReadUInt16BE(std::uint16_t* value) = 0;
    virtual int ReadUInt16(std::uint16_t* value) = 0;
    virtual int ReadUInt32BE(std::uint32_t* value) = 0;
    virtual int ReadUInt32(std::uint32_t* value) = 0;
    virtual int ReadUInt64BE(std::uint64_t* value) = 0;
    virtual int ReadUInt64(std::uint64_t* value) = 0;
};

// An OS-layer file handle, owned or borrowed. The destructor closes an owned handle.
class FileInputStream final : public IInputStream {
public:
    FileInputStream() = default;
    ~FileInputStream() override;

    // Closes the handle when owned (4 when that fails), then forgets it.
    int Close() override;
    int GetRemaining(std::uint64_t* count) override;
    // Without a handle: 0 bytes and success.
    int Read(void* buffer, std::uint64_t length, std::uint64_t* count) override;
    // 6: a file offers no bytes of its own.
    int ReadDirect(InputStreamDirectCallback callback, void* context, std::uint64_t length,
                   std::uint64_t* count) override;
    // 13 for a target before the start or past the end.
    int Seek(std::int64_t offset, int whence) override;
    int Tell(std::uint64_t* position) override;

    // 11 when a handle is held, 13 for a null handle.
    int Attach(OsFile* handle, bool owns);
    // OsFileOpen with the attribute list, OS access flags and creation mode: 11 when a handle
    // is held, 13 for a null path, 10 when the open fails. The stream owns the handle.
    int Open(const char* path, const void* attributes, std::uint32_t flags,
             std::uint32_t disposition);
    // Closes a held handle first (its failure is returned), then opens as `Open`.
    int Reopen(const char* path, const void* attributes, std::uint32_t flags,
               std::uint32_t disposition);

private:
    OsFile* file_ = nullptr;
    bool owns_ = false;
};

// A memory block, owned (freed with free()) or borrowed.
class MemoryInputStream final : public IInputStream {
public:
    MemoryInputStream() = default;
    ~MemoryInputStream() override;

    // Frees an owned block and forgets it.
    int Close() override;
    int GetRemaining(std::uint64_t* count) override;
    int Read(void* buffer, std::uint64_t length, std::uint64_t* count) override;
    int ReadDirect(InputStreamDirectCallback callback, void* context, std::uint64_t length,
                   std::uint64_t* count) override;
    // 13, leaving the position, for a target before the start or past the end.
    int Seek(std::int64_t offset, int whence) override;
    int Tell(std::uint64_t* position) override;

    // Releases the previous block and starts at position 0; a null block or size 0 gives 13
    // and leaves the stream empty.
    int SetBuffer(const void* data, std::uint64_t size, bool owns);

private:
    bool owns_ = false;
    const unsigned char* data_ = nullptr;
    std::uint64_t position_ = 0;
    std::uint64_t size_ = 0;
};

// A file handle of the module host services (HostFileRead and HostFileSeek,
// HostFileServices.h), never owned: closing or destroying the stream leaves the handle open.
class AndvarInputStream final : public IInputStream {
public:
    AndvarInputStream() = default;

    // Forgets the handle.
    int Close() override;
    int GetRemaining(std::uint64_t* count) override;
    // Without a handle: 0 bytes and success.
    int Read(void* buffer, std::uint64_t length, std::uint64_t* count) override;
    // 6: a file offers no bytes of its own.
    int ReadDirect(InputStreamDirectCallback callback, void* context, std::uint64_t length,
                   std::uint64_t* count) override;
    // 13 for a target before the start or past the end.
    int Seek(std::int64_t offset, int whence) override;
    int Tell(std::uint64_t* position) override;

    // 11 when a handle is held, 13 for a null handle.
    int Attach(OsFile* handle);

private:
    OsFile* file_ = nullptr;
};

// Wraps another stream without owning it; every operation answers 12 while none is set.
// `Read` keeps reading until the length has arrived or the wrapped stream delivers nothing:
// a short count with success means the data ended.
class BinaryInputStream final : public IBinaryInputStream {
public:
    BinaryInputStream() = default;
    explicit BinaryInputStream(IInputStream* stream) : stream_(stream) {}

    int Close() override;
    int GetRemaining(std::uint64_t* count) override;
    int Read(void* buffer, std::uint64_t length, std::uint64_t* count) override;
    int ReadDirect(InputStreamDirectCallback callback, void* context, std::uint64_t length,
                   std::uint64_t* count) override;
    int Seek(std::int64_t offset, int whence) override;
    int Tell(std::uint64_t* position) override;

    int SetStream(IInputStream* stream) override;
    // Fixed-size reads: the wrapped stream's error, or 15 unless every byte arrived.
    int ReadBool(bool* value) override;
    int ReadUInt8(std::uint8_t* value) override;
    int ReadUInt16BE(std::uint16_t* value) override;
    int ReadUInt16(std::uint16_t* value) override;
    int ReadUInt32BE(std::uint32_t* value) override;
    int ReadUInt32(std::uint32_t* value) override;
    int ReadUInt64BE(std::uint64_t* value) override;
    int ReadUInt64(std::uint64_t* value) override;

private:
    int ReadExactly(void* value, std::uint64_t size);
    // `size` (at most 8) bytes into `value`, reversed first for the big-endian forms.
    int ReadInteger(void* value, std::uint64_t size, bool bigEndian);

    IInputStream* stream_ = nullptr;
};

// Moves the stream `count` bytes forward: by seeking where the stream can, else by direct
// reads, else by reading blocks of at most 4,096 bytes. 0 when done (also for count 0), 13
// for a null stream, 9 when fewer bytes than asked could be read, or the stream's own error
// (13 for a seek past the end).
int SkipStreamBytes(IInputStream* stream, std::uint64_t count);
