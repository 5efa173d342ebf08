#pragma once
// Writes a ZIP archive in the ZIP64 form (every archive, whatever its size) into a legacy
// stream: one entry per addFile with the whole content of an input stream, stored or raw
// deflated, optionally encrypted with the traditional PKWARE encryption; finish writes the
// central directory and the end records. No data descriptors: the input is read twice, a
// CRC pass and a data pass, so the CRC is known before the data.
//
// Contract:
// - The output stream is borrowed: the caller keeps it open while the writer lives, and
//   flushes, closes and discards it; the writer only reads its position, writes, seeks and
//   truncates.
// - A failed addFile leaves the output exactly as it was before the call, so earlier entries
//   stay valid. A failed finish leaves an empty output (except on a finished writer, whose
//   archive is kept).
// - Memory stays bounded: one input buffer and one compressor buffer of 65,535 bytes each.
// - Results are the legacy library's numeric codes, 0 for success (see the constants below).
// - One thread uses a writer, together with its streams, at a time.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ETWMonitorCommon/control/IDeflatedDataConsumer.h"
#include "ETWMonitorCommon/control/StreamDeflater.h"
#include "ETWMonitorCommon/control/ZipCipher.h"

class CStream;

namespace zip_result {
inline constexpr int kFailed = 5000;
inline constexpr int kShortExtraWrite = 7005;
inline constexpr int kCannotMove = 7008;
inline constexpr int kInvalid = 7010;
inline constexpr int kShortRead = 9001;
inline constexpr int kShortWrite = 9002;
inline constexpr int kNoPosition = 9014;
// The random source could not deliver an encryption header; the entry is not written.
inline constexpr int kNoRandomBytes = 9001;
}  // namespace zip_result

class StreamZipCreator : public IDeflatedDataConsumer {
public:
    // Fills the buffer with random bytes: the length, or -1. OsRandomBytes by default.
    using RandomSource = std::function<std::int64_t(void* buffer, std::size_t length)>;

    // Method 0 stores the entries, 8 deflates them (each is stored when deflate does not
    // make it smaller).
    StreamZipCreator(CStream* output, std::string_view password, std::uint16_t method,
                     RandomSource random = {});
    StreamZipCreator(CStream* output, std::uint16_t method);
    ~StreamZipCreator() override;
    StreamZipCreator(const StreamZipCreator&) = delete;
    StreamZipCreator& operator=(const StreamZipCreator&) = delete;

    // Ready to write: a password, when one was given, of 1 to 127 ASCII bytes, an output,
    // and not finished. Callers check it after construction: the entries of a writer whose
    // password is unusable are not encrypted, and its finish fails with 7010 and leaves an
    // empty output.
    bool ready() const;

    // Adds the whole content of `input` as one entry named after the input's own name (the
    // text after its last "/", "file.bin" without a name), stamped with the current time.
    int addFile(CStream& input);
    // The same with a name of 1 to 65,535 bytes (any other uses the input's name) and a time
    // in 100-nanosecond ticks since 1601-01-01 UTC (null: now), written as local time.
    int addFile(CStream& input, std::string_view name, const std::uint64_t* time = nullptr);

    // Writes the central directory and the end records: 0, 5000 without entries, 7010 when
    // not ready or already finished.
    int finish();

    int consume(std::uint8_t* data, std::uint32_t length) override;

    // One written entry, exactly as its headers went out.
    struct Entry {
        std::uint64_t localHeaderOffset = 0;
        std::uint8_t encrypted = 0;
        std::uint8_t localHeader[30] = {};
        std::string name;
        std::uint8_t localExtra[20] = {};
    };

private:
    int writeEntry(CStream& input, std::string_view name, const std::uint64_t* time);
    int crcPass(CStream& input, std::uint64_t size, std::uint32_t& crc, bool& buffered);
    int compressionPass(CStream& input, std::uint64_t size, bool buffered, Entry& entry);
    int storedPass(CStream& input, std::uint64_t size);
    int writeLocalHeader(const Entry& entry);
    int writeEncryptionHeader(std::uint32_t crc);
    bool cipherReady() const;
    bool writeAll(const void* data, std::size_t length);
    int finishArchive();

    std::vector<std::uint8_t> buffer_;
    std::vector<Entry> entries_;
    std::optional<ZipCipher> cipher_;
    StreamDeflater compressor_;
    std::uint16_t method_;
    bool finished_ = false;
    CStream* output_;
    RandomSource random_;
};
