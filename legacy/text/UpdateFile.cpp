/*
 * Checks signed update containers and unpacks them. The signed payload holds an ini header, a data
 * marker and the raw update bytes. The verify functions differ only in where their bytes come from
 * and end in the same check for the update signer. Extraction reads the file once and then
 * verifies, searches and writes from that one buffer, so the bytes checked are the bytes unpacked.
 * The header goes through a temporary file because the ini functions read from a path, and the
 * payload is written last, once size and CRC agree.
 */
#include "legacy/text/UpdateFile.h"

#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <utility>

#include "crypto/openpgp/PgpPacket.h"
#include "legacy/BinaryInputStream.h"
#include "legacy/platform/OsFile.h"
#include "legacy/platform/OsLastError.h"
#include "legacy/platform/OsTempFile.h"
#include "legacy/text/IniFile.h"
#include "legacy/text/SignedContainerTrust.h"

namespace {

namespace ufr = update_file_result;

constexpr char kUpdateHeaderMarker[] = "[update_info]";
constexpr std::size_t kUpdateHeaderMarkerLength = 13;
// 13 characters of text, CR LF, 0x1A and the literal's own closing NUL make the 17 bytes.
constexpr char kUpdateDataMarker[] = "[update_data]\r\n\x1A";
constexpr std::size_t kUpdateDataMarkerLength = 17;  // the closing 0x00 included
// Without a payload path only this much is read, so both markers must lie within it.
constexpr std::size_t kUpdateHeaderOnlyRead = 4096;
constexpr std::size_t kUpdateTempPathSize = 1024;
// The platform layer's code that turns a failed write into 4128; no condition of this
// platform yields it today.
constexpr std::uint32_t kUpdateWriteLayerCode = 93;

bool sameLettersIgnoringCase(const unsigned char* bytes, const char* text, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
        // Both sides go through unsigned char, since tolower is undefined for negative values
        // other than EOF.
        if (std::tolower(bytes[i]) != std::tolower(static_cast<unsigned char>(text[i]))) {
            return false;
        }
    }
    return true;
}

// The first '[' in [begin, end) followed by at least `tail` - 1 bytes where `matches` holds;
// `end` when none.
template <typename Matches>
std::size_t findUpdateMarker(const unsigned char* bytes, std::size_t begin, std::size_t end,
                             std::size_t tail, Matches matches) {
    if (end - begin < tail) {
        return end;
    }
    // Keeps `tail` bytes readable from each position tried: with begin 0, end 20 and tail 17 it
    // tries 0 to 3.
    for (std::size_t i = begin; i + tail <= end; ++i) {
        if (bytes[i] == '[' && matches(bytes + i)) {
            return i;
        }
    }
    return end;
}

std::uint32_t writeFailureCode() {
    return OsGetLastError() == kUpdateWriteLayerCode ? ufr::kWriteFailedCode93 : ufr::kWriteFailed;
}

// Writes all bytes into a file created or truncated: 0, or the result code.
std::uint32_t writeWholeFile(const char* path, const unsigned char* bytes, std::size_t count) {
    OsFile* file = OsFileOpen(path, nullptr, 2, kOsCreateAlways);
    if (file == nullptr) {
        return ufr::kOpenForWriteFailed;
    }
    const std::int64_t written = count == 0 ? 0 : OsFileWrite(file, bytes, count);
    // A short write counts as failed too. The code is picked before the file is closed, as closing
    // could replace the last error.
    const std::uint32_t code =
        written != static_cast<std::int64_t>(count) ? writeFailureCode() : ufr::kOk;
    OsFileClose(file);
    return code;
}

struct FreeUpdateBuffer {
    void operator()(unsigned char* bytes) const { std::free(bytes); }
};

// Drops the temporary header from the ini cache on every exit and deletes it unless the
// caller keeps it.
class UpdateTempHeader {
public:
    // Only the pointer is kept, so the path must outlive this object.
    UpdateTempHeader(const char* path, bool keep) : path_(path), keep_(keep) {}
    UpdateTempHeader(const UpdateTempHeader&) = delete;
    UpdateTempHeader& operator=(const UpdateTempHeader&) = delete;
    ~UpdateTempHeader() {
        IniWriteString(nullptr, nullptr, nullptr, path_);
        if (!keep_) {
            OsDeleteFile(path_, nullptr);
        }
    }

private:
    const char* path_;
    bool keep_;
};

void refuse(SignedFileRefusal* refusal, const char* check, std::string found) {
    if (refusal != nullptr) {
        refusal->check = check;
        refusal->found = std::move(found);
    }
}

std::string hexWord(std::uint32_t value) {
    char text[11];
    std::snprintf(text, sizeof text, "0x%08X", value);
    return text;
}

}  // namespace

int VerifyUpdateBuffer(const void* data, std::uint64_t size) {
    MemoryInputStream memory;
    // Missing or unusable input gives the same code as a missing signature, so it cannot pass for
    // accepted.
    if (data == nullptr || memory.SetBuffer(data, size, false) != 0) {
        return pgp_result::kNoValidSignature;
    }
    return VerifyUpdateStream(&memory);
}

int VerifyUpdateStream(IInputStream* input) {
    if (input == nullptr) {
        return pgp_result::kNoValidSignature;
    }
    BinaryInputStream stream(input);
    return VerifySignedContainerStream(&stream, SignedContainerKind::kUpdateFile, nullptr, nullptr,
                                       nullptr, nullptr);
}

int VerifyUpdateFileSignature(const char* path) {
    FileInputStream file;
    if (path == nullptr || file.Open(path, nullptr, 1, kOsOpenExisting) != 0) {
        return pgp_result::kNoValidSignature;
    }
    return VerifyUpdateStream(&file);
}

// `payloadPath` picks the mode. Null extracts just the header, with no signature or CRC check.
// kUpdateFileVerifyOnly, recognised by its address and not its text, runs the checks and writes no
// payload. Any other path receives the payload. `skipSignature` counts only together with
// verify-only; when a payload is to be written it has no effect.
std::uint32_t ExtractUpdateFile(const char* updatePath, const char* payloadPath, char* headerPath,
                                std::uint32_t headerPathSize, int skipSignature,
                                SignedFileRefusal* refusal) {
    // Cleared first, so a failure before the temporary file exists leaves an empty path and not an
    // old one.
    if (headerPath != nullptr && headerPathSize > 0) {
        headerPath[0] = 0;
    }
    if (refusal != nullptr) {
        *refusal = SignedFileRefusal{};
    }
    if (updatePath == nullptr) {
        return ufr::kOpenFailed;
    }
    OsFile* file = OsFileOpen(updatePath, nullptr, 1, kOsOpenExisting);
    if (file == nullptr) {
        return ufr::kOpenFailed;
    }
    std::size_t capacity = kUpdateHeaderOnlyRead;
    if (payloadPath != nullptr) {
        const std::int64_t size = OsFileGetSize(file);
        if (size < 0) {
            OsFileClose(file);
            return ufr::kSizeFailed;
        }
        capacity = static_cast<std::size_t>(size);
    }
    // At least 1 byte, since malloc(0) may return null and an empty file would then be reported as
    // lack of memory.
    std::unique_ptr<unsigned char, FreeUpdateBuffer> buffer(
        static_cast<unsigned char*>(std::malloc(std::max<std::size_t>(capacity, 1))));
    if (buffer == nullptr) {
        OsFileClose(file);
        return ufr::kNoMemory;
    }
    const std::int64_t read = capacity == 0 ? 0 : OsFileRead(file, buffer.get(), capacity);
    OsFileClose(file);
    if (read < 0) {
        return ufr::kReadFailed;
    }
    const unsigned char* bytes = buffer.get();
    // What was really read, which may be less than `capacity`; the later bounds all derive from
    // it.
    const auto count = static_cast<std::size_t>(read);

    // A payload leaves only through a verified stream, and the container is looked for only
    // inside what the signature covers.
    std::size_t begin = 0;
    std::size_t end = count;
    const bool verify =
        payloadPath != nullptr && !(skipSignature != 0 && payloadPath == kUpdateFileVerifyOnly);
    if (verify) {
        MemoryInputStream memory;
        if (memory.SetBuffer(bytes, count, false) != 0) {
            return ufr::kBadSignature;
        }
        BinaryInputStream stream(&memory);
        std::uint64_t offset = 0;
        std::uint64_t length = 0;
        if (VerifySignedContainerStream(&stream, SignedContainerKind::kUpdateFile, nullptr, nullptr,
                                        &offset, &length, refusal) != 0) {
            return ufr::kBadSignature;
        }
        // Written without offset + length, which could wrap. With 1000 bytes read, offset 100 and
        // length 950, 950 exceeds the 900 left and is refused.
        if (offset > count || length > count - offset) {
            refuse(refusal, "signature", "its signed payload lies outside the file");
            return ufr::kBadSignature;
        }
        begin = static_cast<std::size_t>(offset);
        end = begin + static_cast<std::size_t>(length);
    }

    // A raw buffer keeps two bytes of slack after each marker, as the format always had; the
    // signed payload ends where the stream says, so a payload of 0 bytes may end it right
    // after the data marker.
    const std::size_t slack = verify ? 0 : 2;
    const std::size_t header = findUpdateMarker(
        bytes, begin, end, kUpdateHeaderMarkerLength + slack, [](const unsigned char* at) {
            return sameLettersIgnoringCase(at, kUpdateHeaderMarker, kUpdateHeaderMarkerLength);
        });
    if (header == end) {
        refuse(refusal, "header", "it holds no \"[update_info]\" header");
        return ufr::kFormat;
    }
    // The search starts at the header, so a data marker ahead of it is not considered.
    const std::size_t data = findUpdateMarker(
        bytes, header, end, kUpdateDataMarkerLength + slack, [](const unsigned char* at) {
            // Letter case is ignored in the first 15 bytes; the last two must be exact.
            return sameLettersIgnoringCase(at, kUpdateDataMarker, kUpdateDataMarkerLength - 2) &&
                   at[15] == 0x1A && at[16] == 0x00;
        });
    if (data == end) {
        refuse(refusal, "header",
               "no \"[update_data]\" marker follows its \"[update_info]\" header");
        return ufr::kFormat;
    }

    char tempPath[kUpdateTempPathSize];
    // Limited to the caller's size, so that the path created also fits there whole; a size of 0
    // ends as a failed temporary file.
    const std::size_t tempSize = headerPath != nullptr
                                     ? std::min<std::size_t>(kUpdateTempPathSize, headerPathSize)
                                     : kUpdateTempPathSize;
    if (tempSize == 0 || OsCreateTempFile("NSFX", tempPath, tempSize, nullptr) != 0) {
        return ufr::kTempFailed;
    }
    if (headerPath != nullptr) {
        std::strncpy(headerPath, tempPath, headerPathSize - 1);
        headerPath[headerPathSize - 1] = 0;
    }
    // Made only once the file exists; each return from here on runs its cleanup. With `headerPath`
    // given the file stays even when a later check fails, and deleting it is left to the caller.
    const UpdateTempHeader temp(tempPath, headerPath != nullptr);
    if (const std::uint32_t code = writeWholeFile(tempPath, bytes + header, data - header);
        code != ufr::kOk) {
        return code;
    }
    if (payloadPath == nullptr) {
        return ufr::kOk;
    }

    const std::size_t payload = data + kUpdateDataMarkerLength;
    // A missing size reads as 0. A negative one becomes a large unsigned number, -1 giving
    // 4294967295, and is measured as such against the bytes left.
    const auto fileSize =
        static_cast<std::uint32_t>(IniGetInt("update_info", "filesize", 0, tempPath));
    // The marker search needed the whole marker before `end`, so `payload` cannot pass it and the
    // subtraction does not wrap. Extra bytes are allowed: with 500 left and 480 named, the last 20
    // are ignored.
    if (end - payload < fileSize) {
        refuse(refusal, "header",
               "its header names a payload of " + std::to_string(fileSize) + " bytes, " +
                   std::to_string(end - payload) + " follow its data marker");
        return ufr::kFormat;
    }
    // A missing crc reads as 0xFFFFFFFF. If the size is missing too, the CRC-32 of no bytes is 0,
    // so such a header is refused here.
    const auto expectedCrc =
        static_cast<std::uint32_t>(IniGetInt("update_info", "crc", -1, tempPath));
    const auto actualCrc =
        static_cast<std::uint32_t>(crc32(0, bytes + payload, static_cast<uInt>(fileSize)));
    if (actualCrc != expectedCrc) {
        refuse(refusal, "payload CRC",
               "the CRC-32 of its payload is " + hexWord(actualCrc) + ", its header names " +
                   hexWord(expectedCrc));
        return ufr::kFormat;
    }
    if (payloadPath == kUpdateFileVerifyOnly) {
        return ufr::kOk;
    }
    const std::uint32_t code = writeWholeFile(payloadPath, bytes + payload, fileSize);
    // Removes a partly written payload. When opening failed nothing was written, and a file
    // already at that path is left alone.
    if (code == ufr::kWriteFailed || code == ufr::kWriteFailedCode93) {
        OsDeleteFile(payloadPath, nullptr);
    }
    return code;
}
