#include "ETWMonitorCommon/control/StreamZipCreator.h"

#include <algorithm>
#include <cstring>

#include "ETWMonitorCommon/Utility/Crc.h"
#include "legacy/CStream.h"
#include "legacy/OsTime.h"
#include "legacy/platform/OsRandom.h"

namespace {

constexpr std::size_t kZipChunk = 65535;
constexpr std::uint16_t kZipVersion = 45;
constexpr std::uint16_t kFlagUtf8Name = 0x0800;
constexpr std::uint16_t kFlagEncrypted = 0x0001;
constexpr std::uint16_t kMethodStored = 0;
constexpr std::uint16_t kMethodDeflated = 8;
constexpr std::uint32_t kEncryptionHeaderSize = 12;
constexpr std::size_t kMaxNameLength = 65535;
constexpr std::uint32_t kAllOnes32 = 0xFFFFFFFF;

void putLe16(std::uint8_t* at, std::uint16_t value) {
    at[0] = static_cast<std::uint8_t>(value);
    at[1] = static_cast<std::uint8_t>(value >> 8);
}
void putLe32(std::uint8_t* at, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) {
        at[i] = static_cast<std::uint8_t>(value >> (8 * i));
    }
}
void putLe64(std::uint8_t* at, std::uint64_t value) {
    for (int i = 0; i < 8; ++i) {
        at[i] = static_cast<std::uint8_t>(value >> (8 * i));
    }
}
std::uint64_t getLe64(const std::uint8_t* at) {
    std::uint64_t value = 0;
    for (int i = 7; i >= 0; --i) {
        value = value << 8 | at[i];
    }
    return value;
}

struct DosTimestamp {
    std::uint16_t time;
    std::uint16_t date;
};

// MS-DOS time and date of a file time, in local time. Times outside what the format can
// hold (1980 to 2107) are clamped to its ends.
DosTimestamp dosTimestampOf(std::uint64_t fileTime) {
    OsBrokenDownTime local{};
    if (UnixTimeToLocalTime(FileTimeToUnixTime(fileTime), &local) != 0 ||
        local.yearsSince1900 < 80) {
        return {0, 1 << 5 | 1};
    }
    if (local.yearsSince1900 > 80 + 127) {
        return {23 << 11 | 59 << 5 | 29, 127 << 9 | 12 << 5 | 31};
    }
    return {static_cast<std::uint16_t>(local.hours << 11 | local.minutes << 5 | local.seconds / 2),
            static_cast<std::uint16_t>((local.yearsSince1900 - 80) << 9 | (local.month + 1) << 5 |
                                       local.dayOfMonth)};
}

// The text after the last "/" of the stream's own name; "file.bin" when it has none.
std::string entryNameOf(CStream& input) {
    const char* name = nullptr;
    input.GetName(&name, nullptr);
    if (name == nullptr) {
        return "file.bin";
    }
    const std::string_view path(name);
    const std::size_t slash = path.rfind('/');
    return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

}  // namespace

StreamZipCreator::StreamZipCreator(CStream* output, std::string_view password, std::uint16_t method,
                                   RandomSource random)
    : StreamZipCreator(output, method) {
    cipher_.emplace(password);
    if (random) {
        random_ = std::move(random);
    }
}

StreamZipCreator::StreamZipCreator(CStream* output, std::uint16_t method)
    : buffer_(kZipChunk),
      compressor_(*this),
      method_(method),
      output_(output),
      random_(&OsRandomBytes) {}

StreamZipCreator::~StreamZipCreator() = default;

bool StreamZipCreator::ready() const {
    return (!cipher_ || cipher_->ready()) && output_ != nullptr && !finished_;
}

bool StreamZipCreator::cipherReady() const {
    return cipher_ && cipher_->ready();
}

bool StreamZipCreator::writeAll(const void* data, std::size_t length) {
    return output_->Write(-1, data, length) == static_cast<std::int64_t>(length);
}

int StreamZipCreator::addFile(CStream& input) {
    return addFile(input, {}, nullptr);
}

int StreamZipCreator::addFile(CStream& input, std::string_view name, const std::uint64_t* time) {
    if (finished_) {
        return zip_result::kFailed;
    }
    if (output_ == nullptr) {
        return zip_result::kInvalid;
    }
    const std::int64_t start = output_->Seek(0, 1);
    if (start < 0) {
        return zip_result::kNoPosition;
    }
    const int result = writeEntry(input, name, time);
    if (result != 0) {
        output_->Write(start, nullptr, 0);
    }
    return result;
}

int StreamZipCreator::writeEntry(CStream& input, std::string_view givenName,
                                 const std::uint64_t* time) {
    const std::int64_t size = input.GetSize();
    if (size < 0) {
        return zip_result::kInvalid;
    }
    const std::int64_t offset = output_->Seek(0, 1);
    if (offset < 0) {
        return zip_result::kNoPosition;
    }
    const auto inputSize = static_cast<std::uint64_t>(size);
    std::uint32_t crc = 0;
    bool buffered = false;
    if (const int result = crcPass(input, inputSize, crc, buffered); result != 0) {
        return result;
    }
    const bool canDeflate =
        method_ == kMethodDeflated && compressor_.initialised() && compressor_.reset() == 0;

    Entry entry;
    entry.localHeaderOffset = static_cast<std::uint64_t>(offset);
    entry.encrypted = cipher_ ? 1 : 0;
    entry.name = givenName.empty() || givenName.size() > kMaxNameLength ? entryNameOf(input)
                                                                        : std::string(givenName);
    if (entry.name.empty() || entry.name.size() > kMaxNameLength) {
        return zip_result::kInvalid;
    }
    const DosTimestamp stamp =
        dosTimestampOf(time != nullptr ? *time : OsGetSystemTimeAsFileTime());
    std::uint8_t* header = entry.localHeader;
    putLe32(header, 0x04034b50);
    putLe16(header + 4, kZipVersion);
    putLe16(header + 6, kFlagUtf8Name | (cipher_ ? kFlagEncrypted : 0));
    putLe16(header + 8, method_);
    putLe16(header + 10, stamp.time);
    putLe16(header + 12, stamp.date);
    putLe32(header + 14, crc);
    putLe32(header + 18, kAllOnes32);
    putLe32(header + 22, kAllOnes32);
    putLe16(header + 26, static_cast<std::uint16_t>(entry.name.size()));
    putLe16(header + 28, sizeof(entry.localExtra));
    const std::uint32_t overhead = cipher_ ? kEncryptionHeaderSize : 0;
    putLe16(entry.localExtra, 0x0001);
    putLe16(entry.localExtra + 2, 16);
    putLe64(entry.localExtra + 4, inputSize);
    putLe64(entry.localExtra + 12, inputSize + overhead);

    if (const int result = writeLocalHeader(entry); result != 0) {
        return result;
    }
    if (cipherReady()) {
        if (const int result = writeEncryptionHeader(crc); result != 0) {
            return result;
        }
    }
    if (method_ == kMethodDeflated && canDeflate) {
        if (compressionPass(input, inputSize, buffered, entry) == 0) {
            const std::int64_t end = output_->Seek(0, 1);
            if (end < 0) {
                return zip_result::kNoPosition;
            }
            if (const int result = writeLocalHeader(entry); result != 0) {
                return result;
            }
            if (output_->Seek(end, 0) != end) {
                return zip_result::kCannotMove;
            }
            entries_.push_back(std::move(entry));
            return 0;
        }
        // Deflate failed or did not pay: the entry goes out stored instead.
        putLe16(header + 8, kMethodStored);
        putLe64(entry.localExtra + 12, inputSize + overhead);
        if (output_->Write(offset, nullptr, 0) != 0) {
            return zip_result::kShortWrite;
        }
        if (const int result = writeLocalHeader(entry); result != 0) {
            return result;
        }
        if (cipherReady()) {
            if (const int result = writeEncryptionHeader(crc); result != 0) {
                return result;
            }
        }
    }
    if (header[8] != kMethodStored || header[9] != 0) {
        return zip_result::kInvalid;
    }
    if (const int result = storedPass(input, inputSize); result != 0) {
        return result;
    }
    entries_.push_back(std::move(entry));
    return 0;
}

int StreamZipCreator::crcPass(CStream& input, std::uint64_t size, std::uint32_t& crc,
                              bool& buffered) {
    crc = 0;
    buffered = size <= kZipChunk;
    if (size == 0) {
        return 0;
    }
    if (input.Seek(0, 0) != 0) {
        return zip_result::kFailed;
    }
    for (std::uint64_t remaining = size; remaining > 0;) {
        const std::size_t chunk =
            static_cast<std::size_t>(std::min<std::uint64_t>(remaining, kZipChunk));
        if (input.Read(-1, buffer_.data(), chunk) != static_cast<std::int64_t>(chunk)) {
            return zip_result::kFailed;
        }
        crc = crc32_update(buffer_.data(), chunk, crc);
        remaining -= chunk;
    }
    return 0;
}

int StreamZipCreator::compressionPass(CStream& input, std::uint64_t size, bool buffered,
                                      Entry& entry) {
    std::uint64_t produced = 0;
    if (size == 0 || buffered) {
        // The CRC pass left the whole input in the buffer.
        if (const int result = compressor_.compress(
                buffer_.data(), static_cast<std::uint32_t>(size), true, produced);
            result != 0) {
            return result;
        }
    } else {
        if (input.Seek(0, 0) != 0) {
            return zip_result::kCannotMove;
        }
        for (std::uint64_t remaining = size; remaining > 0;) {
            const std::size_t chunk =
                static_cast<std::size_t>(std::min<std::uint64_t>(remaining, kZipChunk));
            if (input.Read(-1, buffer_.data(), chunk) != static_cast<std::int64_t>(chunk)) {
                return zip_result::kShortRead;
            }
            remaining -= chunk;
            if (const int result = compressor_.compress(
                    buffer_.data(), static_cast<std::uint32_t>(chunk), remaining == 0, produced);
                result != 0) {
                return result;
            }
        }
    }
    if (produced > size) {
        return zip_result::kFailed;
    }
    putLe64(entry.localExtra + 12, produced + (entry.encrypted != 0 ? kEncryptionHeaderSize : 0));
    return 0;
}

int StreamZipCreator::storedPass(CStream& input, std::uint64_t size) {
    if (input.Seek(0, 0) != 0) {
        return zip_result::kCannotMove;
    }
    for (std::uint64_t remaining = size; remaining > 0;) {
        const std::size_t chunk =
            static_cast<std::size_t>(std::min<std::uint64_t>(remaining, kZipChunk));
        if (input.Read(-1, buffer_.data(), chunk) != static_cast<std::int64_t>(chunk)) {
            return zip_result::kShortRead;
        }
        if (cipherReady()) {
            cipher_->encrypt(buffer_.data(), chunk);
        }
        if (!writeAll(buffer_.data(), chunk)) {
            return zip_result::kShortWrite;
        }
        remaining -= chunk;
    }
    return 0;
}

int StreamZipCreator::writeLocalHeader(const Entry& entry) {
    const auto offset = static_cast<std::int64_t>(entry.localHeaderOffset);
    if (output_->Seek(offset, 0) != offset) {
        return zip_result::kNoPosition;
    }
    if (!writeAll(entry.localHeader, sizeof(entry.localHeader)) ||
        !writeAll(entry.name.data(), entry.name.size())) {
        return zip_result::kShortWrite;
    }
    return writeAll(entry.localExtra, sizeof(entry.localExtra)) ? 0 : zip_result::kShortExtraWrite;
}

int StreamZipCreator::writeEncryptionHeader(std::uint32_t crc) {
    std::uint8_t header[kEncryptionHeaderSize];
    // Without random bytes no header the password can check can be made: the entry fails.
    if (random_(header, sizeof(header)) != static_cast<std::int64_t>(sizeof(header))) {
        return zip_result::kNoRandomBytes;
    }
    header[11] = static_cast<std::uint8_t>(crc >> 24);
    cipher_->initialiseKeys();
    cipher_->encrypt(header, sizeof(header));
    return writeAll(header, sizeof(header)) ? 0 : zip_result::kFailed;
}

int StreamZipCreator::consume(std::uint8_t* data, std::uint32_t length) {
    if (cipherReady()) {
        cipher_->encrypt(data, length);
    }
    return writeAll(data, length) ? 0 : zip_result::kShortWrite;
}

int StreamZipCreator::finish() {
    if (finished_) {
        return zip_result::kInvalid;
    }
    int result = 0;
    if (entries_.empty()) {
        result = zip_result::kFailed;
    } else if (!ready()) {
        result = zip_result::kInvalid;
    } else {
        result = finishArchive();
    }
    if (result == 0) {
        finished_ = true;
    } else if (output_ != nullptr) {
        output_->Write(0, nullptr, 0);
    }
    return result;
}

int StreamZipCreator::finishArchive() {
    const std::int64_t directoryOffset = output_->Seek(0, 1);
    if (directoryOffset < 0) {
        return zip_result::kNoPosition;
    }
    std::uint64_t counted = 0;
    std::uint64_t directorySize = 0;
    for (const Entry& entry : entries_) {
        const std::uint8_t* local = entry.localHeader;
        std::uint8_t central[46] = {};
        putLe32(central, 0x02014b50);
        putLe16(central + 4, kZipVersion);
        putLe16(central + 6, kZipVersion);
        std::memcpy(central + 8, local + 6, 12);  // flags, method, time, date, CRC-32
        putLe32(central + 20, kAllOnes32);
        putLe32(central + 24, kAllOnes32);
        std::memcpy(central + 28, local + 26, 2);  // name length
        putLe16(central + 30, 28);
        putLe32(central + 42, kAllOnes32);
        std::uint8_t extra[28] = {};
        putLe16(extra, 0x0001);
        putLe16(extra + 2, 24);
        putLe64(extra + 4, getLe64(entry.localExtra + 4));
        putLe64(extra + 12, getLe64(entry.localExtra + 12));
        putLe64(extra + 20, entry.localHeaderOffset);
        if (!writeAll(central, sizeof(central)) ||
            !writeAll(entry.name.data(), entry.name.size())) {
            return zip_result::kShortWrite;
        }
        if (!writeAll(extra, sizeof(extra))) {
            return zip_result::kShortExtraWrite;
        }
        ++counted;
        directorySize += sizeof(central) + entry.name.size() + sizeof(extra);
    }

    const std::int64_t endRecordOffset = output_->Seek(0, 1);
    if (endRecordOffset < 0) {
        return zip_result::kCannotMove;
    }
    std::uint8_t endRecord[56] = {};
    putLe32(endRecord, 0x06064b50);
    putLe64(endRecord + 4, 44);
    putLe16(endRecord + 12, kZipVersion);
    putLe16(endRecord + 14, kZipVersion);
    putLe64(endRecord + 24, counted);
    putLe64(endRecord + 32, counted);
    putLe64(endRecord + 40, directorySize);
    putLe64(endRecord + 48, static_cast<std::uint64_t>(directoryOffset));
    if (!writeAll(endRecord, sizeof(endRecord))) {
        return zip_result::kShortExtraWrite;
    }
    if (counted != entries_.size()) {
        return zip_result::kFailed;
    }
    std::uint8_t locator[20] = {};
    putLe32(locator, 0x07064b50);
    putLe64(locator + 8, static_cast<std::uint64_t>(endRecordOffset));
    putLe32(locator + 16, 1);
    if (!writeAll(locator, sizeof(locator))) {
        return zip_result::kShortExtraWrite;
    }
    std::uint8_t end[22] = {};
    putLe32(end, 0x06054b50);
    putLe16(end + 8, 0xFFFF);
    putLe16(end + 10, 0xFFFF);
    putLe32(end + 12, kAllOnes32);
    putLe32(end + 16, kAllOnes32);
    return writeAll(end, sizeof(end)) ? 0 : zip_result::kShortWrite;
}
