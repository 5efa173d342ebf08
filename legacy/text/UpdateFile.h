#pragma once
// The update-file container: an OpenPGP signed stream whose literal data holds an ini header
// ("[update_info]" ... ), the 17-byte data marker ("[update_data]" CR LF 0x1A 0x00) and the
// payload, whose length and CRC-32 the header states ("filesize", "crc").
//
// Where the container is trusted: whenever a payload is checked, the signature is checked
// first (against SignedContainerTrust.h's key and update-file signer) and the markers are
// looked for only inside the signed payload, so bytes placed before or after the signed
// stream are never read as the container. The skip-signature flag is honoured only where no
// payload file is written: header reads and the all-ones payload pointer; a payload file is
// written only from a verified stream. A header-only call reads the first 4,096 bytes and
// checks nothing but the markers.
//
// Nothing is logged; every outcome is a code of the table below, and a refusal (0x1012 or
// 0x1101) also says in words which check refused the file and what it found, for the caller
// to log. Reentrant: temporary header names are unique per call and the ini cache has its own
// lock.

#include <cstdint>

#include "legacy/text/SignedContainerTrust.h"

class IInputStream;

namespace update_file_result {
inline constexpr std::uint32_t kOk = 0;
inline constexpr std::uint32_t kOpenFailed = 4113;
inline constexpr std::uint32_t kFormat = 4114;  // a marker missing, payload short, CRC mismatch
inline constexpr std::uint32_t kReadFailed = 4115;
inline constexpr std::uint32_t kSizeFailed = 4116;
inline constexpr std::uint32_t kTempFailed = 4117;
inline constexpr std::uint32_t kOpenForWriteFailed = 4118;
inline constexpr std::uint32_t kWriteFailed = 4119;
inline constexpr std::uint32_t kWriteFailedCode93 = 4128;
inline constexpr std::uint32_t kBadSignature = 4353;
inline constexpr std::uint32_t kNoMemory = 12545;
}  // namespace update_file_result

// The payload pointer that asks for every check without writing the payload.
inline const char* const kUpdateFileVerifyOnly = reinterpret_cast<const char*>(~std::uintptr_t{0});

// payloadPath: null for the header only, kUpdateFileVerifyOnly to check without writing.
// headerPath, headerPathSize: optional; when given, receives the path of the temporary header
// file, which the caller then reads through the ini functions, drops from the ini cache and
// deletes; otherwise it is deleted before return. refusal (optional): on 0x1012 and 0x1101 the
// check that refused the file ("signature", "digest", the signer's checks of
// VerifySignedContainerStream, "header" for a missing marker or a payload shorter than its
// header names, "payload CRC") and what it found; left empty otherwise.
std::uint32_t ExtractUpdateFile(const char* updatePath, const char* payloadPath, char* headerPath,
                                std::uint32_t headerPathSize, int skipSignature,
                                SignedFileRefusal* refusal = nullptr);

// The signed-stream check of an update file: 0 when accepted, else the check's code; 9 when no
// stream can be set up over the buffer, or the file cannot be opened.
int VerifyUpdateBuffer(const void* data, std::uint64_t size);
int VerifyUpdateStream(IInputStream* input);
int VerifyUpdateFileSignature(const char* path);
