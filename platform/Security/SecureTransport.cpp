/*
 * Runs a TLS client session through OpenSSL while the caller's own functions carry the encrypted
 * bytes. The first SSLHandshake creates the session and attaches a custom BIO, whose read and
 * write callbacks call those functions and note their failures in the context. During the
 * handshake OpenSSL calls verifyServerChain, which records the server's chain and either pauses or
 * evaluates it. The context's phase ties the calls together: the I/O functions must be installed
 * before the handshake, and application data moves only once the phase is Done.
 */
#include "platform/Security/SecureTransport.h"

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "platform/Security/SecObjects.h"

namespace {

using namespace platform_detail::cf;

// The phase goes to Done either directly or by way of AwaitingServerAuth. A handshake that has
// merely returned errSSLWouldBlock may still be in NotStarted, since only the certificate callback
// and a finished SSL_connect move it on.
enum class HandshakePhase { NotStarted, AwaitingServerAuth, Done };

struct SSLContextObject final : Object {
    SSLContextObject() : Object(ObjectType::SSLContext) {}
    ~SSLContextObject() override {
        // Both pointers may still be null, which the two OpenSSL functions accept; that happens
        // when creation fails or no handshake was ever started.
        SSL_free(ssl);  // frees the BIO too
        SSL_CTX_free(sslContext);
    }
    SSL_CTX* sslContext = nullptr;
    // Null until the first SSLHandshake, then kept so that later calls resume the same session.
    SSL* ssl = nullptr;
    SSLReadFunc readFunc = nullptr;
    SSLWriteFunc writeFunc = nullptr;
    SSLConnectionRef connection = nullptr;
    std::optional<std::string> peerName;
    bool breakOnServerAuth = false;
    HandshakePhase phase = HandshakePhase::NotStarted;
    // DER copies in the order OpenSSL supplied them, which outlive its verification context and
    // serve SSLCopyPeerTrust after the handshake too.
    std::vector<std::vector<UInt8>> peerChain;
    // The last failure of the read or write function, reported when OpenSSL only says "I/O".
    OSStatus ioStatus = errSecSuccess;
};

SSLContextObject* contextOf(SSLContextRef context) {
    return const_cast<SSLContextObject*>(as<SSLContextObject>(context, ObjectType::SSLContext));
}

// The count goes in as the number of bytes wanted and comes back as the number delivered. If 5 are
// wanted and 3 arrive with errSSLWouldBlock, the result is 3; if none arrive, it is -1 with the
// retry flag, which SSL_get_error turns into SSL_ERROR_WANT_READ.
int bioRead(BIO* bio, char* data, int length) {
    auto* context = static_cast<SSLContextObject*>(BIO_get_data(bio));
    BIO_clear_retry_flags(bio);
    std::size_t done = static_cast<std::size_t>(length);
    const OSStatus status = context->readFunc(context->connection, data, &done);
    // Bytes that arrive together with a graceful close are delivered first, and the close is not
    // recorded for this read.
    if (status == errSecSuccess || (status == errSSLClosedGraceful && done > 0)) {
        return static_cast<int>(done);
    }
    context->ioStatus = status;
    if (status == errSSLWouldBlock) {
        BIO_set_retry_read(bio);
        return done > 0 ? static_cast<int>(done) : -1;
    }
    // Zero tells OpenSSL that the stream has ended, while -1 without a retry flag is a hard error.
    return status == errSSLClosedGraceful ? 0 : -1;
}

int bioWrite(BIO* bio, const char* data, int length) {
    auto* context = static_cast<SSLContextObject*>(BIO_get_data(bio));
    BIO_clear_retry_flags(bio);
    std::size_t done = static_cast<std::size_t>(length);
    const OSStatus status = context->writeFunc(context->connection, data, &done);
    if (status == errSecSuccess && done > 0) {
        return static_cast<int>(done);
    }
    // Success without a single byte written would leave no cause to report, so it is recorded as
    // an aborted connection.
    context->ioStatus = status == errSecSuccess ? errSSLClosedAbort : status;
    if (status == errSSLWouldBlock) {
        BIO_set_retry_write(bio);
    }
    // A partial write reports its count so that OpenSSL sends only the rest: with 40 of 100 bytes
    // taken, 60 remain.
    return done > 0 ? static_cast<int>(done) : -1;
}

// OpenSSL flushes the BIO during the handshake and does not proceed if that fails, so flush must
// report success although nothing is buffered here. Other commands answer 0.
long bioControl(BIO*, int command, long, void*) {
    return command == BIO_CTRL_FLUSH ? 1 : 0;
}

// One method table serves all contexts and is built on first use; what belongs to a single
// connection is reached through the BIO's data pointer.
const BIO_METHOD* callbackBioMethod() {
    static BIO_METHOD* method = [] {
        BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "SSLIOFuncs");
        BIO_meth_set_read(m, bioRead);
        BIO_meth_set_write(m, bioWrite);
        BIO_meth_set_ctrl(m, bioControl);
        BIO_meth_set_create(m, [](BIO* bio) {
            // OpenSSL refuses to read from or write to a BIO that is not marked as initialized.
            BIO_set_init(bio, 1);
            return 1;
        });
        return m;
    }();
    return method;
}

std::vector<UInt8> derOf(X509* x) {
    unsigned char* der = nullptr;
    // With a null output pointer OpenSSL allocates the buffer itself, so it must be freed with
    // OPENSSL_free. On failure the result is an empty vector.
    const int length = i2d_X509(x, &der);
    std::vector<UInt8> bytes;
    if (length > 0) {
        bytes.assign(der, der + length);
    }
    OPENSSL_free(der);
    return bytes;
}

// Rebuilds certificate objects from the recorded chain and joins them with a server policy for the
// peer name, if one is set. The caller owns the result and must test it for null.
SecTrustRef makePeerTrust(const SSLContextObject& context) {
    std::vector<CFTypeRef> certificates;
    for (const auto& der : context.peerChain) {
        CFDataRef data = CFDataCreate(nullptr, der.data(), static_cast<CFIndex>(der.size()));
        if (SecCertificateRef certificate = SecCertificateCreateWithData(nullptr, data)) {
            certificates.push_back(certificate);
        }
        CFRelease(data);
    }
    CFStringRef host = context.peerName ? makeStringFromUtf8(*context.peerName) : nullptr;
    SecPolicyRef policy = SecPolicyCreateSSL(true, host);
    CFArrayRef array =
        CFArrayCreate(nullptr, certificates.data(), static_cast<CFIndex>(certificates.size()),
                      &kCFTypeArrayCallBacks);
    SecTrustRef trust = nullptr;
    SecTrustCreateWithCertificates(array, policy, &trust);
    // From here on the function gives up its own references; the array holds the certificates
    // through its retain callbacks.
    CFRelease(array);
    CFRelease(policy);
    if (host != nullptr) {
        CFRelease(host);
    }
    for (CFTypeRef certificate : certificates) {
        CFRelease(certificate);
    }
    return trust;
}

// OpenSSL's whole-chain check, replaced: the chain is recorded, and then either handed back to
// the caller (break on server authentication) or verified the way the system would.
int verifyServerChain(X509_STORE_CTX* store, void* argument) {
    auto* context = static_cast<SSLContextObject*>(argument);
    if (context->phase == HandshakePhase::AwaitingServerAuth) {
        // The caller has seen the chain and called SSLHandshake again: it accepts it.
        return 1;
    }
    // Starts afresh so that the list holds one chain only. The accepting call above returns
    // earlier and thereby keeps the chain the caller has inspected.
    context->peerChain.clear();
    STACK_OF(X509)* chain = X509_STORE_CTX_get0_untrusted(store);
    for (int i = 0; i < sk_X509_num(chain); ++i) {
        context->peerChain.push_back(derOf(sk_X509_value(chain, i)));
    }
    if (context->peerChain.empty()) {
        context->peerChain.push_back(derOf(X509_STORE_CTX_get0_cert(store)));
    }
    if (context->breakOnServerAuth) {
        context->phase = HandshakePhase::AwaitingServerAuth;
        SSL* ssl = static_cast<SSL*>(
            X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
        // With this mark set, the 1 returned below does not accept the chain: OpenSSL suspends the
        // handshake and SSL_connect returns. The next SSLHandshake enters this callback again,
        // where the phase lets it pass.
        SSL_set_retry_verify(ssl);
        return 1;
    }
    SecTrustRef trust = makePeerTrust(*context);
    const bool trusted = trust != nullptr && SecTrustEvaluateWithError(trust, nullptr);
    if (trust != nullptr) {
        CFRelease(trust);
    }
    if (!trusted) {
        // SSLHandshake reads this back through SSL_get_verify_result to tell a rejected chain from
        // other failures.
        X509_STORE_CTX_set_error(store, X509_V_ERR_CERT_UNTRUSTED);
    }
    return trusted ? 1 : 0;
}

// Turns a failed OpenSSL call into a status. The error must be fetched before the queue is
// cleared, because SSL_get_error looks at the queue. Taking ioStatus also resets it, so one I/O
// failure is not reported again for a later call.
OSStatus failureStatus(SSLContextObject& context, int result) {
    const int error = SSL_get_error(context.ssl, result);
    ERR_clear_error();
    const OSStatus io = std::exchange(context.ioStatus, errSecSuccess);
    switch (error) {
        case SSL_ERROR_ZERO_RETURN:
            return errSSLClosedGraceful;
        case SSL_ERROR_WANT_READ:
        case SSL_ERROR_WANT_WRITE:
            return errSSLWouldBlock;
        case SSL_ERROR_SYSCALL:
            return io != errSecSuccess ? io : errSSLClosedAbort;
        default:
            return io != errSecSuccess ? io : errSSLProtocol;
    }
}

// One read or write of application data on an established session.
template <typename Transfer>
OSStatus transferApplicationData(SSLContextRef context, void* data, std::size_t dataLength,
                                 std::size_t* processed, Transfer transfer) {
    SSLContextObject* object = contextOf(context);
    // Zeroed before the other checks so that the caller reads no stale count after an error.
    if (processed != nullptr) {
        *processed = 0;
    }
    if (object == nullptr || object->phase != HandshakePhase::Done || processed == nullptr ||
        (data == nullptr && dataLength > 0)) {
        return errSecParam;
    }
    // An empty transfer succeeds without reaching OpenSSL, and data may be null in that case.
    if (dataLength == 0) {
        return errSecSuccess;
    }
    const int result = transfer(object->ssl, data, dataLength, processed);
    return result == 1 ? errSecSuccess : failureStatus(*object, result);
}

}  // namespace

extern "C" {

SSLContextRef SSLCreateContext(CFAllocatorRef, SSLProtocolSide protocolSide,
                               SSLConnectionType connectionType) {
    if (protocolSide != kSSLClientSide || connectionType != kSSLStreamType) {
        return nullptr;
    }
    auto context = std::make_unique<SSLContextObject>();
    context->sslContext = SSL_CTX_new(TLS_client_method());
    if (context->sslContext == nullptr) {
        ERR_clear_error();
        return nullptr;
    }
    // Without peer verification a client handshake would continue even after the callback had
    // rejected the chain.
    SSL_CTX_set_verify(context->sslContext, SSL_VERIFY_PEER, nullptr);
    // The callback gets a plain pointer to the object that owns this SSL_CTX, so it adds no
    // reference.
    SSL_CTX_set_cert_verify_callback(context->sslContext, verifyServerChain, context.get());
    return static_cast<SSLContextRef>(static_cast<void*>(context.release()));
}

OSStatus SSLSetIOFuncs(SSLContextRef context, SSLReadFunc readFunc, SSLWriteFunc writeFunc) {
    SSLContextObject* object = contextOf(context);
    if (object == nullptr || readFunc == nullptr || writeFunc == nullptr ||
        object->phase != HandshakePhase::NotStarted) {
        return errSecParam;
    }
    object->readFunc = readFunc;
    object->writeFunc = writeFunc;
    return errSecSuccess;
}

OSStatus SSLSetConnection(SSLContextRef context, SSLConnectionRef connection) {
    SSLContextObject* object = contextOf(context);
    if (object == nullptr) {
        return errSecParam;
    }
    // Stored as given and read at every callback, so a new value applies from the next read or
    // write.
    object->connection = connection;
    return errSecSuccess;
}

OSStatus SSLSetPeerDomainName(SSLContextRef context, const char* peerName,
                              std::size_t peerNameLen) {
    SSLContextObject* object = contextOf(context);
    if (object == nullptr || object->phase != HandshakePhase::NotStarted) {
        return errSecParam;
    }
    if (peerName == nullptr) {
        object->peerName.reset();
    } else {
        // Copies exactly peerNameLen bytes, so the caller's text needs no terminator.
        object->peerName = std::string(peerName, peerNameLen);
    }
    return errSecSuccess;
}

OSStatus SSLSetSessionOption(SSLContextRef context, SSLSessionOption option, Boolean value) {
    SSLContextObject* object = contextOf(context);
    if (object == nullptr || option != kSSLSessionOptionBreakOnServerAuth) {
        return errSecParam;
    }
    object->breakOnServerAuth = value != 0;
    return errSecSuccess;
}

// Meant to be called repeatedly: after errSSLWouldBlock or errSSLPeerAuthCompleted, another call
// continues where the session stopped. Once the phase is Done it returns success at once.
OSStatus SSLHandshake(SSLContextRef context) {
    SSLContextObject* object = contextOf(context);
    if (object == nullptr || object->readFunc == nullptr) {
        return errSecParam;
    }
    if (object->phase == HandshakePhase::Done) {
        return errSecSuccess;
    }
    if (object->ssl == nullptr) {
        object->ssl = SSL_new(object->sslContext);
        BIO* bio = object->ssl != nullptr ? BIO_new(callbackBioMethod()) : nullptr;
        if (bio == nullptr) {
            ERR_clear_error();
            return errSSLInternal;
        }
        BIO_set_data(bio, object);
        // The same BIO serves both directions, and the session takes over its single reference.
        SSL_set_bio(object->ssl, bio, bio);
        if (object->peerName && !object->peerName->empty()) {
            SSL_set_tlsext_host_name(object->ssl, object->peerName->c_str());
        }
    }
    const int result = SSL_connect(object->ssl);
    if (result == 1) {
        object->phase = HandshakePhase::Done;
        return errSecSuccess;
    }
    // This test precedes the ones below because a paused handshake also makes SSL_connect return
    // something other than 1, yet it is not a failure.
    if (SSL_want_retry_verify(object->ssl)) {
        ERR_clear_error();
        return errSSLPeerAuthCompleted;
    }
    if (SSL_get_verify_result(object->ssl) != X509_V_OK) {
        ERR_clear_error();
        return errSSLXCertChainInvalid;
    }
    const OSStatus status = failureStatus(*object, result);
    // A close that is orderly for the transport still cuts the handshake short, so
    // errSSLClosedGraceful is reported as errSSLClosedAbort here, though not by SSLRead.
    return status == errSSLClosedGraceful ? errSSLClosedAbort : status;
}

OSStatus SSLCopyPeerTrust(SSLContextRef context, SecTrustRef* trust) {
    SSLContextObject* object = contextOf(context);
    if (trust == nullptr) {
        return errSecParam;
    }
    *trust = nullptr;
    if (object == nullptr || object->peerChain.empty()) {
        return errSecParam;
    }
    *trust = makePeerTrust(*object);
    return *trust != nullptr ? errSecSuccess : errSecInternalError;
}

OSStatus SSLRead(SSLContextRef context, void* data, std::size_t dataLength,
                 std::size_t* processed) {
    return transferApplicationData(context, data, dataLength, processed, SSL_read_ex);
}

OSStatus SSLWrite(SSLContextRef context, const void* data, std::size_t dataLength,
                  std::size_t* processed) {
    return transferApplicationData(
        context, const_cast<void*>(data), dataLength, processed,
        [](SSL* ssl, void* bytes, std::size_t length, std::size_t* done) {
            return SSL_write_ex(ssl, bytes, length, done);
        });
}

OSStatus SSLClose(SSLContextRef context) {
    SSLContextObject* object = contextOf(context);
    if (object == nullptr) {
        return errSecParam;
    }
    // OpenSSL treats a shutdown in mid-handshake as an error, so it is attempted only after
    // completion. Clearing the queue keeps a failed alert from colouring a later SSL_get_error on
    // this thread. The session itself is freed with the context.
    if (object->ssl != nullptr && object->phase == HandshakePhase::Done) {
        SSL_shutdown(object->ssl);
        ERR_clear_error();
    }
    return errSecSuccess;
}

}  // extern "C"
