#pragma once
// The client side of the Security framework's TLS engine over OpenSSL. The engine moves its
// bytes only through the read and write functions the caller installs, which are handed the
// connection reference the caller set; a read function is asked for an exact count.
//
// Server certificates: with kSSLSessionOptionBreakOnServerAuth the handshake stops once the
// server's chain has arrived and returns errSSLPeerAuthCompleted; the caller inspects the chain
// (SSLCopyPeerTrust) and calls SSLHandshake again to go on, which accepts the chain. Without
// that option the engine itself verifies the chain against the system roots (SecTrust.h) and
// the peer domain name, and a chain that does not verify fails the handshake. A peer domain
// name is also sent as the server name indication.
//
// A context is a CoreFoundation object (CFRelease); one thread uses it at a time.

#include <cstddef>

#include "platform/Security/SecTrust.h"

extern "C" {

typedef struct __SSLContext* SSLContextRef;
typedef const void* SSLConnectionRef;
typedef OSStatus (*SSLReadFunc)(SSLConnectionRef connection, void* data, std::size_t* dataLength);
typedef OSStatus (*SSLWriteFunc)(SSLConnectionRef connection, const void* data,
                                 std::size_t* dataLength);

typedef int SSLProtocolSide;
enum : SSLProtocolSide { kSSLServerSide = 0, kSSLClientSide = 1 };
typedef int SSLConnectionType;
enum : SSLConnectionType { kSSLStreamType = 0, kSSLDatagramType = 1 };
typedef int SSLSessionOption;
enum : SSLSessionOption { kSSLSessionOptionBreakOnServerAuth = 0 };

enum : OSStatus {
    errSSLProtocol = -9800,
    errSSLWouldBlock = -9803,
    errSSLClosedGraceful = -9805,
    errSSLClosedAbort = -9806,
    errSSLXCertChainInvalid = -9807,
    errSSLInternal = -9810,
    errSSLPeerHandshakeFail = -9824,
    errSSLPeerAuthCompleted = -9841,
    errSSLBadConfiguration = -9848,
    errSSLNetworkTimeout = -9853,
};

// Null for the server side or the datagram type, which this engine does not offer.
SSLContextRef SSLCreateContext(CFAllocatorRef allocator, SSLProtocolSide protocolSide,
                               SSLConnectionType connectionType);
OSStatus SSLSetIOFuncs(SSLContextRef context, SSLReadFunc readFunc, SSLWriteFunc writeFunc);
OSStatus SSLSetConnection(SSLContextRef context, SSLConnectionRef connection);
OSStatus SSLSetPeerDomainName(SSLContextRef context, const char* peerName, std::size_t peerNameLen);
OSStatus SSLSetSessionOption(SSLContextRef context, SSLSessionOption option, Boolean value);
OSStatus SSLHandshake(SSLContextRef context);
// A trust object of the server's chain (server first) with an SSL server policy for the peer
// domain name; errSecParam before the chain has arrived.
OSStatus SSLCopyPeerTrust(SSLContextRef context, SecTrustRef* trust);
// The decrypted bytes of one record at most; errSSLClosedGraceful once the peer has closed.
OSStatus SSLRead(SSLContextRef context, void* data, std::size_t dataLength, std::size_t* processed);
OSStatus SSLWrite(SSLContextRef context, const void* data, std::size_t dataLength,
                  std::size_t* processed);
// Sends the closure alert; does not wait for the peer's.
OSStatus SSLClose(SSLContextRef context);

}  // extern "C"
