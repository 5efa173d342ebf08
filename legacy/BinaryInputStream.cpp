#include "legacy/BinaryInputStream.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "legacy/HostFileServices.h"
#include "legacy/HostResultCodes.h"
#include "legacy/platform/OsFile.h"

namespace isr = input_stream_result;

namespace {

// The target of a seek within [0, size], or -1 when it lies outside or whence is unknown.
std::int64_t inputSeekTarget(std::int64_t offset, int whence, std::uint64_t position,
                             std::uint64_t size) {
    std::int64_t base = 0;
    switch (whence) {
        case 0:
            base = 0;
            break;
        case 1:
            base = static_cast<std::int64_t>(position);
            break;
        case 2:
            base = static_cast<std::int64_t>(size);
            break;
        default:
            return -1;
    }
    std::int64_t target = 0;
    if (__builtin_add_overflow(base, offset, &target) || target < 0 ||
        static_cast<std::uint64_t>(target) > size) {
        return -1;
    }
    return target;
}

// The operations that a stream over a file shares, over its handle (null: nothing open), its
// seek (the new position, or -1 on failure) and its size (or -1): remaining bytes, a seek kept
// within the file, the position.
template <typename SeekFile>
int remainingOfFile(const OsFile* file, SeekFile seek, std::uint64_t* count) {
    if (count == nullptr) {
        return isr::kInvalidArgument;
    }
    *count = 0;
    if (file == nullptr) {
        return isr::kNotOpen;
    }
    const std::int64_t position = seek(0, 1);
    if (position < 0) {
        return isr::kSeekFailed;
    }
    const std::int64_t end = seek(0, 2);
    if (end < 0 || seek(position, 0) < 0) {
        return isr::kSeekFailed;
    }
    *count = end > position ? static_cast<std::uint64_t>(end - position) : 0;
    return isr::kOk;
}

template <typename SeekFile, typename SizeOfFile>
int seekWithinFile(const OsFile* file, SeekFile seek, SizeOfFile sizeOf, std::int64_t offset,
                   int whence) {
    if (file == nullptr) {
        return isr::kNotOpen;
    }
    const std::int64_t position = seek(0, 1);
    const std::int64_t size = sizeOf();
    if (position < 0 || size < 0) {
        return isr::kSeekFailed;
    }
    const std::int64_t target = inputSeekTarget(
        offset, whence, static_cast<std::uint64_t>(position), static_cast<std::uint64_t>(size));
    if (target < 0) {
        return isr::kInvalidArgument;
    }
    return seek(target, 0) < 0 ? isr::kSeekFailed : isr::kOk;
}

template <typename SeekFile>
int positionInFile(const OsFile* file, SeekFile seek, std::uint64_t* position) {
    if (position == nullptr) {
        return isr::kInvalidArgument;
    }
    *position = 0;
    if (file == nullptr) {
        return isr::kNotOpen;
    }
    const std::int64_t at = seek(0, 1);
    if (at < 0) {
        return isr::kSeekFailed;
    }
    *position = static_cast<std::uint64_t>(at);
    return isr::kOk;
}

// A file offers no bytes of its own.
int noDirectRead(std::uint64_t* count) {
    if (count != nullptr) {
        *count = 0;
    }
    return isr::kNotSupported;
}

// The seeks of the layer's and of the host services' file handles as the operations above
// take them.
auto osSeekOf(OsFile* file) {
    return [file](std::int64_t offset, int whence) { return OsFileSeek(file, offset, whence); };
}

auto hostSeekOf(OsFile* file) {
    return [file](std::int64_t offset, int whence) -> std::int64_t {
        std::uint64_t position = 0;
        return HostFileSeek(file, offset, static_cast<std::uint32_t>(whence), &position) ==
                       host_result::kOk
                   ? static_cast<std::int64_t>(position)
                   : -1;
    };
}

std::int64_t hostSize(OsFile* file) {
    std::uint64_t size = 0;
    return HostFileGetSize(file, &size) == host_result::kOk ? static_cast<std::int64_t>(size) : -1;
}

int copyDirectBytes(void* context, const unsigned char* data, std::uint64_t offset,
                    std::uint64_t count, std::uint64_t* taken) {
    std::memcpy(static_cast<unsigned char*>(context) + offset, data, count);
    *taken = count;
    return isr::kOk;
}

int takeDirectBytes(void*, const unsigned char*, std::uint64_t, std::uint64_t count,
                    std::uint64_t* taken) {
    *taken = count;
    return isr::kOk;
}

// A binary stream's direct read hands the caller's callback offsets counted from the start
// of the whole read, not of the wrapped stream's piece.
struct BinaryDirectRelay {
    InputStreamDirectCallback callback;
    void* context;
    std::uint64_t delivered;
    int answer;
};

int relayDirectBytes(void* context, const unsigned char* data, std::uint64_t offset,
                     std::uint64_t count, std::uint64_t* taken) {
    auto* relay = static_cast<BinaryDirectRelay*>(context);
    relay->answer = relay->callback(relay->context, data, relay->delivered + offset, count, taken);
    return relay->answer;
}

}  // namespace

// --- FileInputStream ---

FileInputStream::~FileInputStream() {
    Close();
}

int FileInputStream::Close() {
    OsFile* file = file_;
    const bool owned = owns_;
    file_ = nullptr;
    owns_ = false;
    if (file != nullptr && owned && OsFileClose(file) != 0) {
        return isr::kCloseFailed;
    }
    return isr::kOk;
}

int FileInputStream::GetRemaining(std::uint64_t* count) {
    return remainingOfFile(file_, osSeekOf(file_), count);
}

int FileInputStream::Read(void* buffer, std::uint64_t length, std::uint64_t* count) {
    if (count != nullptr) {
        *count = 0;
    }
    if (file_ == nullptr || length == 0) {
        return isr::kOk;
    }
    if (buffer == nullptr) {
        return isr::kInvalidArgument;
    }
    const std::int64_t read = OsFileRead(file_, buffer, length);
    if (read < 0) {
        return isr::kReadFailed;
    }
    if (count != nullptr) {
        *count = static_cast<std::uint64_t>(read);
    }
    return isr::kOk;
}

int FileInputStream::ReadDirect(InputStreamDirectCallback, void*, std::uint64_t,
                                std::uint64_t* count) {
    return noDirectRead(count);
}

int FileInputStream::Seek(std::int64_t offset, int whence) {
    return seekWithinFile(
        file_, osSeekOf(file_), [this] { return OsFileGetSize(file_); }, offset, whence);
}

int FileInputStream::Tell(std::uint64_t* position) {
    return positionInFile(file_, osSeekOf(file_), position);
}

int FileInputStream::Attach(OsFile* handle, bool owns) {
    if (file_ != nullptr) {
        return isr::kAlreadyOpen;
    }
    if (handle == nullptr) {
        return isr::kInvalidArgument;
    }
    file_ = handle;
    owns_ = owns;
    return isr::kOk;
}

int FileInputStream::Open(const char* path, const void* attributes, std::uint32_t flags,
                          std::uint32_t disposition) {
    if (file_ != nullptr) {
        return isr::kAlreadyOpen;
    }
    if (path == nullptr) {
        return isr::kInvalidArgument;
    }
    OsFile* file = OsFileOpen(path, attributes, flags, disposition);
    if (file == nullptr) {
        return isr::kOpenFailed;
    }
    file_ = file;
    owns_ = true;
    return isr::kOk;
}

int FileInputStream::Reopen(const char* path, const void* attributes, std::uint32_t flags,
                            std::uint32_t disposition) {
    if (path == nullptr) {
        return isr::kInvalidArgument;
    }
    if (const int closed = Close(); closed != isr::kOk) {
        return closed;
    }
    return Open(path, attributes, flags, disposition);
}

// --- MemoryInputStream ---

MemoryInputStream::~MemoryInputStream() {
    Close();
}

int MemoryInputStream::Close() {
    if (owns_) {
        std::free(const_cast<unsigned char*>(data_));
    }
    owns_ = false;
    data_ = nullptr;
    position_ = 0;
    size_ = 0;
    return isr::kOk;
}

int MemoryInputStream::GetRemaining(std::uint64_t* count) {
    if (count == nullptr) {
        return isr::kInvalidArgument;
    }
    *count = size_ - position_;
    return isr::kOk;
}

int MemoryInputStream::Read(void* buffer, std::uint64_t length, std::uint64_t* count) {
    if (buffer == nullptr && length != 0) {
        if (count != nullptr) {
            *count = 0;
        }
        return isr::kInvalidArgument;
    }
    return ReadDirect(copyDirectBytes, buffer, length, count);
}

int MemoryInputStream::ReadDirect(InputStreamDirectCallback callback, void* context,
                                  std::uint64_t length, std::uint64_t* count) {
    if (count != nullptr) {
        *count = 0;
    }
    if (data_ == nullptr) {
        return isr::kNotOpen;
    }
    if (callback == nullptr) {
        return isr::kInvalidArgument;
    }
    const std::uint64_t offered = std::min(length, size_ - position_);
    if (offered == 0) {
        return isr::kOk;
    }
    std::uint64_t taken = 0;
    if (const int answer = callback(context, data_ + position_, 0, offered, &taken);
        answer != isr::kOk) {
        return answer;
    }
    taken = std::min(taken, offered);
    position_ += taken;
    if (count != nullptr) {
        *count = taken;
    }
    return isr::kOk;
}

int MemoryInputStream::Seek(std::int64_t offset, int whence) {
    if (data_ == nullptr) {
        return isr::kNotOpen;
    }
    const std::int64_t target = inputSeekTarget(offset, whence, position_, size_);
    if (target < 0) {
        return isr::kInvalidArgument;
    }
    position_ = static_cast<std::uint64_t>(target);
    return isr::kOk;
}

int MemoryInputStream::Tell(std::uint64_t* position) {
    if (position == nullptr) {
        return isr::kInvalidArgument;
    }
    *position = position_;
    return isr::kOk;
}

int MemoryInputStream::SetBuffer(const void* data, std::uint64_t size, bool owns) {
    Close();
    if (data == nullptr || size == 0) {
        return isr::kInvalidArgument;
    }
    data_ = static_cast<const unsigned char*>(data);
    size_ = size;
    owns_ = owns;
    return isr::kOk;
}

// --- AndvarInputStream ---

int AndvarInputStream::Close() {
    file_ = nullptr;
    return isr::kOk;
}

int AndvarInputStream::GetRemaining(std::uint64_t* count) {
    return remainingOfFile(file_, hostSeekOf(file_), count);
}

int AndvarInputStream::Read(void* buffer, std::uint64_t length, std::uint64_t* count) {
    if (count != nullptr) {
        *count = 0;
    }
    if (file_ == nullptr || length == 0) {
        return isr::kOk;
    }
    if (buffer == nullptr) {
        return isr::kInvalidArgument;
    }
    return HostFileRead(file_, buffer, length, kHostCurrentPosition, count) == host_result::kOk
               ? isr::kOk
               : isr::kReadFailed;
}

int AndvarInputStream::ReadDirect(InputStreamDirectCallback, void*, std::uint64_t,
                                  std::uint64_t* count) {
    return noDirectRead(count);
}

int AndvarInputStream::Seek(std::int64_t offset, int whence) {
    return seekWithinFile(
        file_, hostSeekOf(file_), [this] { return hostSize(file_); }, offset, whence);
}

int AndvarInputStream::Tell(std::uint64_t* position) {
    return positionInFile(file_, hostSeekOf(file_), position);
}

int AndvarInputStream::Attach(OsFile* handle) {
    if (file_ != nullptr) {
        return isr::kAlreadyOpen;
    }
    if (handle == nullptr) {
        return isr::kInvalidArgument;
    }
    file_ = handle;
    return isr::kOk;
}

// --- BinaryInputStream ---

int BinaryInputStream::Close() {
    return stream_ == nullptr ? isr::kNoStream : stream_->Close();
}

int BinaryInputStream::GetRemaining(std::uint64_t* count) {
    if (stream_ == nullptr) {
        if (count != nullptr) {
            *count = 0;
        }
        return isr::kNoStream;
    }
    return stream_->GetRemaining(count);
}

int BinaryInputStream::Read(void* buffer, std::uint64_t length, std::uint64_t* count) {
    std::uint64_t total = 0;
    int result = isr::kOk;
    if (stream_ == nullptr) {
        result = isr::kNoStream;
    } else {
        auto* bytes = static_cast<unsigned char*>(buffer);
        while (total < length) {
            std::uint64_t got = 0;
            const int answer = stream_->Read(bytes + total, length - total, &got);
            total += std::min(got, length - total);
            if (answer != isr::kOk) {
                if (answer != isr::kEndOfData || total == 0) {
                    result = answer;
                }
                break;
            }
            if (got == 0) {
                break;
            }
        }
    }
    if (count != nullptr) {
        *count = total;
    }
    return result;
}

int BinaryInputStream::ReadDirect(InputStreamDirectCallback callback, void* context,
                                  std::uint64_t length, std::uint64_t* count) {
    BinaryDirectRelay relay{callback, context, 0, isr::kOk};
    int result = isr::kOk;
    if (stream_ == nullptr) {
        result = isr::kNoStream;
    } else if (callback == nullptr) {
        result = isr::kInvalidArgument;
    } else {
        while (relay.delivered < length) {
            std::uint64_t got = 0;
            const int answer =
                stream_->ReadDirect(relayDirectBytes, &relay, length - relay.delivered, &got);
            if (relay.answer != isr::kOk) {
                result = relay.answer;
                break;
            }
            relay.delivered += std::min(got, length - relay.delivered);
            if (answer != isr::kOk) {
                if (answer != isr::kEndOfData || relay.delivered == 0) {
                    result = answer;
                }
                break;
            }
            if (got == 0) {
                break;
            }
        }
    }
    if (count != nullptr) {
        *count = relay.delivered;
    }
    return result;
}

int BinaryInputStream::Seek(std::int64_t offset, int whence) {
    return stream_ == nullptr ? isr::kNoStream : stream_->Seek(offset, whence);
}

int BinaryInputStream::Tell(std::uint64_t* position) {
    if (stream_ == nullptr) {
        if (position != nullptr) {
            *position = 0;
        }
        return isr::kNoStream;
    }
    return stream_->Tell(position);
}

int BinaryInputStream::SetStream(IInputStream* stream) {
    stream_ = stream;
    return isr::kOk;
}

int BinaryInputStream::ReadExactly(void* value, std::uint64_t size) {
    std::uint64_t got = 0;
    const int result = Read(value, size, &got);
    if (result != isr::kOk) {
        return result;
    }
    return got == size ? isr::kOk : isr::kShortValue;
}

int BinaryInputStream::ReadBool(bool* value) {
    std::uint8_t byte = 0;
    const int result = ReadInteger(&byte, 1, false);
    if (result == isr::kOk && value != nullptr) {
        *value = byte != 0;
    }
    return result;
}

int BinaryInputStream::ReadUInt8(std::uint8_t* value) {
    return ReadInteger(value, 1, false);
}

int BinaryInputStream::ReadInteger(void* value, std::uint64_t size, bool bigEndian) {
    unsigned char bytes[8] = {};
    const int result = ReadExactly(bytes, size);
    if (result != isr::kOk) {
        return result;
    }
    if (bigEndian) {
        std::reverse(bytes, bytes + size);
    }
    if (value != nullptr) {
        std::memcpy(value, bytes, size);
    }
    return isr::kOk;
}

int BinaryInputStream::ReadUInt16BE(std::uint16_t* value) {
    return ReadInteger(value, sizeof(*value), true);
}
int BinaryInputStream::ReadUInt16(std::uint16_t* value) {
    return ReadInteger(value, sizeof(*value), false);
}
int BinaryInputStream::ReadUInt32BE(std::uint32_t* value) {
    return ReadInteger(value, sizeof(*value), true);
}
int BinaryInputStream::ReadUInt32(std::uint32_t* value) {
    return ReadInteger(value, sizeof(*value), false);
}
int BinaryInputStream::ReadUInt64BE(std::uint64_t* value) {
    return ReadInteger(value, sizeof(*value), true);
}
int BinaryInputStream::ReadUInt64(std::uint64_t* value) {
    return ReadInteger(value, sizeof(*value), false);
}

// --- SkipStreamBytes ---

int SkipStreamBytes(IInputStream* stream, std::uint64_t count) {
    if (stream == nullptr) {
        return isr::kInvalidArgument;
    }
    if (count == 0) {
        return isr::kOk;
    }
    if (count > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return isr::kInvalidArgument;
    }
    const int sought = stream->Seek(static_cast<std::int64_t>(count), 1);
    if (sought != isr::kNotSupported) {
        return sought;
    }
    // A stream that cannot seek: take its own bytes where it offers them, else copy blocks.
    std::uint64_t skipped = 0;
    int answer = isr::kOk;
    while (skipped < count) {
        std::uint64_t got = 0;
        answer = stream->ReadDirect(takeDirectBytes, nullptr, count - skipped, &got);
        if (answer != isr::kOk || got == 0) {
            break;
        }
        skipped += got;
    }
    if (answer == isr::kOk) {
        return skipped == count ? isr::kOk : isr::kReadFailed;
    }
    if (answer != isr::kNotSupported) {
        return answer;
    }
    const std::uint64_t blockSize = std::min<std::uint64_t>(count - skipped, 4096);
    auto* block = static_cast<unsigned char*>(std::malloc(blockSize));
    if (block == nullptr) {
        return isr::kReadFailed;
    }
    int result = isr::kOk;
    while (skipped < count) {
        const std::uint64_t want = std::min(blockSize, count - skipped);
        std::uint64_t got = 0;
        result = stream->Read(block, want, &got);
        if (result != isr::kOk) {
            break;
        }
        if (got == 0) {
            result = isr::kReadFailed;
            break;
        }
        skipped += std::min(got, want);
    }
    std::free(block);
    return result;
}
