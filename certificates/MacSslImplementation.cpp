#include "certificates/MacSslImplementation.h"

#include <syslog.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <new>

#include "ETWMonitorCommon/Utility/CoreFoundationText.h"
#include "legacy/OsSocket.h"

namespace MacSslImplementation {

namespace {

constexpr std::int32_t kSslReceiveTimeoutMs = 60000;
constexpr std::uint32_t kSslOptionNonBlocking = 1;
constexpr std::size_t kChainLimit = 0x20000000;

__attribute__((format(printf, 1, 2))) void logSslFailure(const char* format, ...) {
    va_list args;
    va_start(args, format);
    vsyslog(LOG_ERR, format, args);
    va_end(args);
}

std::int64_t steadyMilliseconds() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// The context travels in the engine's connection reference.
Context* contextOf(SSLConnectionRef connection) {
    return static_cast<Context*>(const_cast<void*>(connection));
}

OSStatus readSocket(SSLConnectionRef connection, void* data, std::size_t* length) {
    Context* context = contextOf(connection);
    const std::size_t wanted = *length;
    std::size_t done = 0;
    auto* bytes = static_cast<std::uint8_t*>(data);
    while (done < wanted) {
        std::int32_t waitMs = kSslReceiveTimeoutMs;
        if (context->readDeadlineMs >= 0) {
            const std::int64_t left =
                std::max<std::int64_t>(context->readDeadlineMs - steadyMilliseconds(), 0);
            waitMs = static_cast<std::int32_t>(std::min<std::int64_t>(left, INT32_MAX));
        }
        const std::int64_t received =
            OsSocketRecvTimeout(context->socket, bytes + done, wanted - done, 0, waitMs);
        if (received == 0) {
            *length = done;
            return errSSLClosedGraceful;
        }
        if (received < 0) {
            const int error = errno;
            *length = done;
            // The caller's time ran out: a retry keeps what arrived of the record.
            if (error == EAGAIN || error == EWOULDBLOCK ||
                (error == ETIMEDOUT && context->readDeadlineMs >= 0)) {
                return errSSLWouldBlock;
            }
            if (error == ECONNRESET || error == ECONNABORTED || error == EPIPE) {
                return errSSLClosedAbort;
            }
            return error == ETIMEDOUT ? errSSLNetworkTimeout : errSSLInternal;
        }
        done += static_cast<std::size_t>(received);
    }
    *length = wanted;
    return errSecSuccess;
}

OSStatus writeSocket(SSLConnectionRef connection, const void* data, std::size_t* length) {
    const std::size_t wanted = *length;
    std::size_t done = 0;
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    while (done < wanted) {
        const std::int64_t sent =
            OsSocketSend(contextOf(connection)->socket, bytes + done, wanted - done, 0);
        if (sent == 0) {
            break;
        }
        if (sent < 0) {
            *length = done;
            return errno == EAGAIN || errno == EWOULDBLOCK ? errSSLWouldBlock : errSSLInternal;
        }
        done += static_cast<std::size_t>(sent);
    }
    *length = done;
    return errSecSuccess;
}

// The peer chain buffer while it is built.
struct ChainBuffer {
    std::uint8_t* data = nullptr;
    std::size_t used = 0;
    std::size_t capacity = 0;

    ~ChainBuffer() { std::free(data); }

    bool reserve(std::size_t bytes) {
        data = static_cast<std::uint8_t*>(std::malloc(bytes));
        capacity = data != nullptr ? bytes : 0;
        return data != nullptr;
    }

    bool append(const std::uint8_t* der, std::size_t length) {
        if (capacity > kChainLimit || length > kChainLimit || used > capacity) {
            return false;
        }
        const std::size_t need = used + 4 + length;
        if (need > capacity) {
            std::size_t grown = 2 * capacity;
            if (grown < need) {
                grown = 2 * need;
            }
            auto* bigger = static_cast<std::uint8_t*>(std::realloc(data, grown));
            if (bigger == nullptr) {
                return false;
            }
            data = bigger;
            capacity = grown;
        }
        const auto size = static_cast<std::uint32_t>(length);
        std::memcpy(data + used, &size, 4);
        std::memcpy(data + used + 4, der, length);
        used = need;
        return true;
    }
};

// The peer chain of the trust object; 0, or the code to fail with (already logged).
int collectPeerChain(SecTrustRef trust, ChainBuffer& buffer) {
    const CFIndex count = SecTrustGetCertificateCount(trust);
    if (count <= 0) {
        logSslFailure("SSL verification failed: No certificate in chain");
        return kEmptyCredential;
    }
    for (CFIndex i = 0; i < count; ++i) {
        SecCertificateRef certificate = SecTrustGetCertificateAtIndex(trust, i);
        if (certificate == nullptr) {
            logSslFailure("SSL verification failed: Failed to get certificate #%u",
                          static_cast<unsigned>(i));
            return kInternalError;
        }
        const utils::CFRef<CFDataRef> der(SecCertificateCopyData(certificate));
        if (!der) {
            logSslFailure(
                "SSL verification failed: Failed to get certificate data for certificate #%u",
                static_cast<unsigned>(i));
            return kInternalError;
        }
        const auto length = static_cast<std::size_t>(CFDataGetLength(der.get()));
        if ((i == 0 && !buffer.reserve((2 * length + 8) * static_cast<std::size_t>(count))) ||
            !buffer.append(CFDataGetBytePtr(der.get()), length)) {
            logSslFailure("SSL verification failed: Insufficient memory");
            return kOutOfMemory;
        }
    }
    return kSuccess;
}

}  // namespace

int Initialize() {
    return kSuccess;
}

void Uninitialize() {}

bool IsInitialized() {
    return true;
}

int SetTimeout(std::uint32_t) {
    return kNotImplemented;
}

int CreateContext(const char* host, const void*, std::uint32_t, std::uint32_t, std::uint32_t,
                  VerifyCallback verifyCallback, void* callbackUserData, Context** context,
                  std::uint32_t* status) {
    if (status != nullptr) {
        *status = 0;
    }
    if (context == nullptr) {
        return kInvalidParameter;
    }
    auto* created = new (std::nothrow) Context;
    if (created == nullptr) {
        return kOutOfMemory;
    }
    SSLContextRef session = SSLCreateContext(kCFAllocatorDefault, kSSLClientSide, kSSLStreamType);
    if (session == nullptr || SSLSetIOFuncs(session, readSocket, writeSocket) != errSecSuccess ||
        (host != nullptr &&
         SSLSetPeerDomainName(session, host, std::strlen(host)) != errSecSuccess)) {
        if (session != nullptr) {
            CFRelease(session);
        }
        delete created;
        return kInternalError;
    }
    created->session = session;
    created->verifyCallback = verifyCallback;
    created->callbackUserData = callbackUserData;
    created->lastReadEmpty = false;
    *context = created;
    return kSuccess;
}

void FreeContext(Context* context) {
    if (context == nullptr) {
        return;
    }
    if (context->session != nullptr) {
        SSLClose(context->session);
        CFRelease(context->session);
    }
    delete context;
}

void SetSocket(Context* context, int socket) {
    if (context == nullptr) {
        return;
    }
    OsSocketSetOptionInt(socket, kSslOptionNonBlocking, 0);
    context->socket = socket;
    SSLSetConnection(context->session, context);
}

void PrepareContext(Context*, int) {}

int TranslateVerifyResult(std::int32_t result) {
    switch (result) {
        case -1:
        case 10:
        case 19:
        case 20:
        case 24:
        case 28:
        case 37:
        case 38:
        case 39:
        case 49:
        case 50:
        case 51:
            return kInternalError;
        case 3:
        case 14:
        case 18:
        case 21:
        case 52:
            return kInvalidParameter;
        case 5:
        case 31:
        case 36:
            return kNotImplemented;
        case 12:
            return kOutOfMemory;
        case 43:
            return kBufferTooSmall;
        default:
            return result < -1 || result > 61 ? kInvalidParameter : kBadCertificateFormat;
    }
}

int Handshake(Context* context, int, int) {
    if (context == nullptr) {
        return kInvalidParameter;
    }
    OSStatus status =
        SSLSetSessionOption(context->session, kSSLSessionOptionBreakOnServerAuth, true);
    if (status != errSecSuccess) {
        logSslFailure("SSL verification failed: Set option failed with code %d", status);
        return kInternalError;
    }
    status = SSLHandshake(context->session);
    if (status != errSSLPeerAuthCompleted) {
        logSslFailure("SSL verification failed: Handshake failed; OS status: %d", status);
        return kInternalError;
    }
    SecTrustRef rawTrust = nullptr;
    if (SSLCopyPeerTrust(context->session, &rawTrust) != errSecSuccess || rawTrust == nullptr) {
        logSslFailure("SSL verification failed: Failed to copy peer trust.");
        return kInternalError;
    }
    const utils::CFRef<SecTrustRef> trust(rawTrust);
    if (context->verifyCallback == nullptr) {
        // Nobody else will look at this chain: it must verify against the system's roots and
        // the server name, or the session is refused.
        CFErrorRef error = nullptr;
        const bool trusted = SecTrustEvaluateWithError(rawTrust, &error);
        const utils::CFRef<CFErrorRef> errorHolder(error);
        if (!trusted) {
            logSslFailure("SSL verification failed: Server chain not trusted; OS status: %d",
                          error != nullptr ? static_cast<int>(CFErrorGetCode(error)) : 0);
            return kInternalError;
        }
        return SSLHandshake(context->session) == errSecSuccess ? kSuccess : kInternalError;
    }
    ChainBuffer buffer;
    if (const int collected = collectPeerChain(rawTrust, buffer); collected != kSuccess) {
        return collected;
    }
    std::uint32_t verifyStatus = 0;
    const std::int32_t verdict =
        context->verifyCallback(buffer.data, static_cast<std::uint32_t>(buffer.used),
                                context->callbackUserData, &verifyStatus);
    int code = kInternalError;
    if (verdict == 0) {
        if (SSLHandshake(context->session) == errSecSuccess) {
            return kSuccess;
        }
    } else {
        code = TranslateVerifyResult(verdict);
    }
    logSslFailure("SSL verification failed: %s", ErrorText(code).c_str());
    return code;
}

bool IsHandshakePending(Context*) {
    return false;
}

int Read(Context* context, void* buffer, std::size_t* length) {
    if (context == nullptr || buffer == nullptr || length == nullptr) {
        return kInvalidParameter;
    }
    std::size_t delivered = 0;
    const OSStatus status = SSLRead(context->session, buffer, *length, &delivered);
    context->lastReadEmpty = delivered == 0;
    *length = delivered;
    return status == errSecSuccess || status == errSSLClosedGraceful ? kSuccess : kInternalError;
}

int ReadWithin(Context* context, void* buffer, std::size_t* length, std::uint64_t timeoutMs) {
    if (context == nullptr || buffer == nullptr || length == nullptr) {
        return kInvalidParameter;
    }
    const std::uint64_t limit = std::min<std::uint64_t>(timeoutMs, INT32_MAX);
    context->readDeadlineMs = steadyMilliseconds() + static_cast<std::int64_t>(limit);
    std::size_t delivered = 0;
    const OSStatus status = SSLRead(context->session, buffer, *length, &delivered);
    context->readDeadlineMs = -1;
    if (status == errSSLWouldBlock && delivered == 0) {
        *length = 0;
        return kIncompleteMessage;
    }
    context->lastReadEmpty = delivered == 0;
    *length = delivered;
    return status == errSecSuccess || status == errSSLClosedGraceful ||
                   (status == errSSLWouldBlock && delivered > 0)
               ? kSuccess
               : kInternalError;
}

int Write(Context* context, const void* bytes, std::size_t length) {
    if (context == nullptr || bytes == nullptr) {
        return kInvalidParameter;
    }
    std::size_t written = 0;
    const OSStatus status = SSLWrite(context->session, bytes, length, &written);
    return status == errSecSuccess || status == errSSLClosedGraceful ? kSuccess : kInternalError;
}

bool HasInputData(Context* context) {
    return context != nullptr && !context->lastReadEmpty;
}

bool HasOutputData(Context*) {
    return false;
}

int GetOutputData(Context* context, void* buffer, std::size_t* length) {
    if (context == nullptr || buffer == nullptr || length == nullptr) {
        return kInvalidParameter;
    }
    *length = 0;
    return kSuccess;
}

int PutInputData(Context*, const void*, std::size_t) {
    return kSuccess;
}

std::string ErrorText(int code) {
    switch (code) {
        case kSuccess:
            return {};
        case kTargetNameMismatch:
            return "Target name is not equal";
        case kInternalError:
            return "Internal error in the underlying implementations";
        case kNotImplemented:
            return "Functionality not implemented for current underlying implementation";
        case kInvalidParameter:
            return "Incorrect parameters";
        case kBadCertificateFormat:
            return "Incorrect/unknown certificate or key format";
        case kOutOfMemory:
            return "Not enough memory to finish current operation";
        case kEmptyCredential:
            return "Empty credential";
        case kHandshakeIncomplete:
            return "Handshake failed to complete";
        case kEncryptionFailed:
            return "Encryption failed to complete";
        case kDecryptionFailed:
            return "Decryption failed to complete";
        case kIncompleteMessage:
            return "The received message is incomplete and requires more data to be decrypted";
        case kLibraryNotFound:
            return "Dynamic library not found";
        case kBufferTooSmall:
            return "Passed in buffer was too small for resulting data";
        default:
            return "Unknown error code";
    }
}

}  // namespace MacSslImplementation
