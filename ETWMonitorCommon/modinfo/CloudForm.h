#pragma once
// The crash-report form: a multipart/form-data POST streamed through the legacy HTTP
// client (legacy/LegacyTransport.h), and the service's short text reply. Plain functions
// over caller-owned records with numeric results, 0 for success.
//
// The Content-Length is computed before anything is sent, because file parts are streamed
// from their files; a file part that delivers fewer bytes than announced is filled with
// zero bytes up to its announced length, so the body always has the announced length and
// the validity field after it ("chc_valid", "0" then) is read by the service.
//
// Parts may be scrambled with the program's own transform, shared with the service: the
// byte constants of the scrambled-file form (legacy/ScrambledFile.h) and a key text, a
// process-wide setting (setCloudFormScrambleKey).

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "legacy/LegacyTransport.h"

// One part of the form. The four values depend on the kind (pointers travel as 64-bit
// values, texts are NUL-terminated, paths are NUL-terminated UTF-16):
//
// kind  form        content                                A       B          C         D
//  0    plain       text                                   text    length*    -         -
//  1    file field  bytes in memory                        pointer length     file name -
//  2    file field  whole file, kept scrambled on disk     path    file name  length*   -
//  3    plain       bytes in memory                        pointer length     -         -
//  5    file field  file range, kept scrambled on disk     start   length     path      file name
//  6    plain       file range, kept scrambled on disk     start   length     path      -
//  7    file field  whole file                             path    file name  length*   -
//  8    file field  file range                             start   length     path      file name
//
// (* filled in by the library.) Kind 4 and kinds above 8 are invalid. A record whose
// recordSize is below sizeof(CloudFormPart) is skipped; the next record starts recordSize
// bytes after it.
struct CloudFormPart {
    std::uint64_t recordSize;
    std::int32_t partKind;
    const char* fieldName;
    // Non-zero: scramble the content (kind 0 byte-wise, the others in the full form).
    std::int32_t scramble;
    std::uint64_t valueA;
    std::uint64_t valueB;
    std::uint64_t valueC;
    std::uint64_t valueD;
};

// What parseCloudReply reads from the reply.
struct CloudReplyStatus {
    std::uint32_t reply;
    std::uint32_t exitCode;
    std::uint32_t waitMinutes;
    std::uint32_t sessionId;
};

namespace cloud_form {
inline constexpr int kInvalid = 6;
inline constexpr int kNotValid = 8;
inline constexpr int kWriteFailed = 9;
inline constexpr int kBadReply = 10;
}  // namespace cloud_form

// The key text of the scramble transform. An empty key is refused (false).
bool setCloudFormScrambleKey(std::string_view key);
std::string cloudFormScrambleKey();

// The body's length for the boundary length and parts, the validity part included when
// asked; fills in the lengths of the parts and checks file ranges against their files.
// 0, or 6 when the form is invalid.
int computeCloudFormLength(std::size_t boundaryLength, CloudFormPart* parts,
                           std::uint32_t partCount, bool addValidityField, std::uint64_t* length);

// Sends the form to host:port at the url's path and collects the reply into the buffer.
// Results: 0 sent (and the reply, if asked, received); 6 invalid arguments or parts; 8 a file
// part did not hold its announced length (the form went out marked not valid, no reply was
// read); 9 a part could not be written; 1-5, 10-31 the transport's failures. The connection
// is always closed before returning.
int submitCloudForm(ILegacyTransport& transport, const char* host, std::uint16_t port,
                    const char* url, CloudFormPart* parts, std::uint32_t partCount,
                    char* replyBuffer, std::size_t replyCapacity, std::size_t* receivedLength,
                    bool addValidityField, const char* proxyAddress, std::uint16_t proxyPort,
                    const char* proxyUser, const char* proxyPassword, std::uint8_t transportFlag,
                    std::uint64_t transportValue1, std::uint64_t transportValue2,
                    std::uint8_t directIfProxyUnavailable);

// Streams `length` bytes of the file from `startOffset` into the request, scrambled in the
// full form when asked; `localForm` reads a file kept scrambled on disk. 0; -1 when sending
// failed; -2 when the file could not be opened, positioned or read, or did not hold exactly
// `length` bytes from the offset (whatever it lacked was sent as zero bytes).
int writeScrambledFilePart(ILegacyTransport& transport, TransportHandle* handle,
                           const char16_t* path, std::uint64_t length, bool scramble,
                           std::uint32_t startOffset, bool localForm);

// Reads "chs_reply=" (required, 0 to 6) and the optional "chs_exitcode=", "chs_sessionid="
// and "chs_waitminutes=" from the reply text, which is first cut with a NUL at
// min(length, capacity - 1). Numbers are unsigned 32-bit: decimal, hexadecimal after "0x",
// or octal after a leading 0. 0, or 10 when the text, its length or the reply output is
// missing, the reply is absent or unreadable, or above 6 (it is stored all the same).
// Optional outputs are set only when given and their key parses.
int parseCloudReply(char* text, std::size_t capacity, std::size_t length, std::uint32_t* reply,
                    std::uint32_t* exitCode, std::uint32_t* waitMinutes, std::uint32_t* sessionId);
