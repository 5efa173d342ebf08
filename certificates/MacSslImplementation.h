#pragma once
// The platform back end of the procedural TLS client interface that the module-update
// transport drives: a client session of the system's TLS engine that reads and writes a
// connected TCP socket itself.
//
// Calling order: CreateContext (server name, verification callback), SetSocket, Handshake;
// then Read and Write; FreeContext ends the session. 0 is success everywhere; any other
// result is a code of ErrorText's table. Nothing throws. A context belongs to one connection
// and is used by one thread at a time; the operations keep no other state.
//
// Server verification: the handshake pauses once the server's chain has arrived and hands it
// to the verification callback as the peer chain buffer (entries of a 32-bit length in host
// order and that many DER bytes, the server's own certificate first); the session is only
// completed when the callback returns 0. A context without a callback is verified by the
// engine against the system's roots and the server name, and fails when either does not
// match. Handshake failures also go to the system log, each line beginning
// "SSL verification failed: ".
//
// The memory-buffer operations of the portable interface (PutInputData, GetOutputData, ...)
// are present but inert: the engine owns the socket.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/Security/SecureTransport.h"

namespace MacSslImplementation {

// (chain bytes, chain length, user data, status word) → 0 accepts the chain; any other value
// is a code of the caller's own set, translated by Handshake.
using VerifyCallback = std::int32_t (*)(const void* chain, std::uint32_t chainLength,
                                        void* userData, std::uint32_t* status);

struct Context {
    SSLContextRef session = nullptr;
    int socket = -1;
    // While a ReadWithin runs, or a Handshake whose caller set it: the steady clock's
    // milliseconds at which the reads give up; -1 else.
    std::int64_t readDeadlineMs = -1;
    bool lastReadEmpty = false;
    VerifyCallback verifyCallback = nullptr;
    void* callbackUserData = nullptr;
};

enum : int {
    kSuccess = 0,
    kTargetNameMismatch = 100,
    kInternalError = 200,
    kNotImplemented = 201,
    kInvalidParameter = 202,
    kBadCertificateFormat = 203,
    kOutOfMemory = 204,
    kEmptyCredential = 205,
    kHandshakeIncomplete = 206,
    kEncryptionFailed = 207,
    kDecryptionFailed = 208,
    kIncompleteMessage = 209,
    kLibraryNotFound = 210,
    kBufferTooSmall = 211,
};

int Initialize();
void Uninitialize();
bool IsInitialized();
int SetTimeout(std::uint32_t milliseconds);

// `host` may be null: no name is checked by the engine then, and a callback must decide.
// The address list, the two reserved values and the flags carry options of other platforms.
int CreateContext(const char* host, const void* addresses, std::uint32_t reserved1,
                  std::uint32_t reserved2, std::uint32_t flags, VerifyCallback verifyCallback,
                  void* callbackUserData, Context** context, std::uint32_t* status);
void FreeContext(Context* context);
void SetSocket(Context* context, int socket);
void PrepareContext(Context* context, int value);
int Handshake(Context* context, int reserved1, int reserved2);
bool IsHandshakePending(Context* context);
// `*length` is the buffer's size on entry and the bytes delivered on return. Each wait for the
// server's bytes may last 60 s.
int Read(Context* context, void* buffer, std::size_t* length);
// Read within `timeoutMs` in all (0: only what has already arrived). When the time runs out,
// `kIncompleteMessage` with nothing delivered; the session stays usable, bytes of a record
// that arrived in part are kept for the next read.
int ReadWithin(Context* context, void* buffer, std::size_t* length, std::uint64_t timeoutMs);
int Write(Context* context, const void* bytes, std::size_t length);
bool HasInputData(Context* context);
bool HasOutputData(Context* context);
int GetOutputData(Context* context, void* buffer, std::size_t* length);
int PutInputData(Context* context, const void* bytes, std::size_t length);
std::string ErrorText(int code);

// The code Handshake returns for a callback result other than 0.
int TranslateVerifyResult(std::int32_t callbackResult);

// Optional inputs of VerifyCertChainMacImpl: an evaluation time instead of now (seconds
// since 1970) and, with the anchors-only flag, anchors instead of the built-in ones.
struct VerifyCertChainMacOverrides {
    std::optional<std::int64_t> verifyTime;
    std::optional<std::vector<std::vector<std::uint8_t>>> anchors;
};

// Flag bit of X509VerifyFlags: evaluate against a fixed anchor set only.
constexpr std::uint32_t kVerifyAnchorsOnly = 4;

// The anchors of that mode when the overrides bring none, as DER, in the order they are loaded.
const std::vector<std::vector<std::uint8_t>>& BuiltInAnchors();

// Decides whether a server chain (the peer chain buffer) is trusted for `host` (null: no name
// check), honouring the admin trust settings; 0 when trusted, else 21 missing chain or
// parameter error, 22 malformed buffer, 24 evaluation could not be set up, 45 expired
// (status 0x1), 46 host-name mismatch, 9 chain cannot be completed (status 0x10000), 42 the
// server's certificate is not trusted, 6 a CA certificate is not trusted. `status` (may be
// null) is 0x20 unless set as said, or 0 on success.
int VerifyCertChainMacImpl(const void* chain, std::size_t chainLength, std::uint32_t flags,
                           const char* host, std::uint32_t* status,
                           const VerifyCertChainMacOverrides* overrides);

}  // namespace MacSslImplementation
