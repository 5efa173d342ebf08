#pragma once
// The small HTTP GET client with which trust lists and issuer certificates are downloaded.
//
// `Authenticode::HttpClient::Get` fetches one plain "http" URL into a `ByteArray` through the
// legacy HTTP/1.1 client (`ILegacyTransport`), which does the connecting, the proxy and its
// Basic authentication and the response framing. The URL is taken as it is: the scheme must
// be exactly "http", the host is everything up to the first "/" after "://", less a ":port"
// (80 when none is written; an IPv6 address in brackets), and the path, with its query, is
// sent unchanged. The body may not pass the caller's maximum, announced or received.
//
// Credentials: the proxy's go to the proxy. A server credential may be set, but is never sent:
// the client only speaks plain http, where Basic credentials would travel in clear.
//
// The client only points to its credential, proxy settings, user-agent provider and transport,
// which must outlive every `Get`. A `Get` keeps no state between calls (each opens and closes
// its own connection), so concurrent callers may share one client while nobody changes those
// objects. Nothing throws or logs.

#include <cstddef>
#include <cstdint>

#include "crypto/core/ByteArray.h"
#include "crypto/pki/NetworkCredential.h"
#include "crypto/pki/UserAgentProvider.h"

class ILegacyTransport;

// Results of `Get`.
inline constexpr int kHttpGetSuccess = 0;
// Also a URL without path or with a port that is no number from 1 to 65535, or a body too long.
inline constexpr int kHttpGetNoMemory = 12;
inline constexpr int kHttpGetNullArgument = 18;
inline constexpr int kHttpGetBadScheme = 36;
inline constexpr int kHttpGetTransportFailed = 37;
inline constexpr int kHttpGetStatusRefused = 38;  // the transport's 20011 while connecting

class AuthenticodeHttpClientInterface {
public:
    virtual ~AuthenticodeHttpClientInterface() = default;
    // The body of `url` (`urlLength` bytes, or fewer up to a NUL) into `out`, at most `maximum`
    // bytes, with `extraHeaders` (NULL, or text of more than two characters; a missing final
    // line end is added). 0, or a result above. On failure `out` may hold part of the body.
    virtual int Get(ByteArray& out, const char* url, size_t urlLength, int32_t timeoutSeconds,
                    uint64_t maximum, const char* extraHeaders, UserAgentKind kind) = 0;
};

// Where the parts of a URL start, without copying: the scheme runs from `schemeStart` to
// `schemeEnd` when the first "/" or ":" of the URL begins "://" (else both are null and the
// host starts at the beginning); `path` is the first "/" after the host's start, or null.
void SplitUrl(const char* url, const char** schemeStart, const char** schemeEnd,
              const char** hostStart, const char** path) noexcept;

namespace Authenticode {

class HttpClient final : public AuthenticodeHttpClientInterface {
public:
    // `transport` null: the legacy HTTP/1.1 client of the base library.
    explicit HttpClient(UserAgentProvider* provider,
                        ILegacyTransport* transport = nullptr) noexcept;

    void SetCredentials(NetworkCredential* credential) noexcept { credential_ = credential; }
    void SetProxy(HttpProxySettings* proxy) noexcept { proxy_ = proxy; }
    void SetUserAgentProvider(UserAgentProvider* provider) noexcept { provider_ = provider; }

    int Get(ByteArray& out, const char* url, size_t urlLength, int32_t timeoutSeconds,
            uint64_t maximum, const char* extraHeaders, UserAgentKind kind) override;

private:
    NetworkCredential* credential_ = nullptr;
    HttpProxySettings* proxy_ = nullptr;
    UserAgentProvider* provider_ = nullptr;
    ILegacyTransport* transport_ = nullptr;
};

}  // namespace Authenticode
