/*
 * Fetches one plain http resource into a byte array. `Get` copies the URL, lets `SplitUrl` mark
 * its parts, cuts the port off a second copy that holds the host, gathers header lines and proxy
 * data, and then drives the transport: connect, ask for the announced length, receive pieces until
 * the end of data. A failing stage returns its code at once, and one `GetResources` object
 * releases whatever was acquired by then. The connection settings only point into the copies, so
 * both must live through the connect call.
 */
#include "crypto/pki/AuthenticodeHttpClient.h"

#include <cstdlib>
#include <cstring>

#include "legacy/LegacyTransport.h"
#include "legacy/http/LegacyHttpTransport.h"
#include "libwardhook/tutils/CBuffer.h"

void SplitUrl(const char* url, const char** schemeStart, const char** schemeEnd,
              const char** hostStart, const char** path) noexcept {
    const char* start = nullptr;
    const char* end = nullptr;
    const char* host = url;
    if (url != nullptr) {
        const char* first = std::strpbrk(url, "/:");
        if (first != nullptr && std::strncmp(first, "://", 3) == 0) {
            start = url;
            end = first;
            host = first + 3;
        }
    }
    if (schemeStart != nullptr) {
        *schemeStart = start;
    }
    if (schemeEnd != nullptr) {
        *schemeEnd = end;
    }
    if (hostStart != nullptr) {
        *hostStart = host;
    }
    if (path != nullptr) {
        *path = host != nullptr ? std::strchr(host, '/') : nullptr;
    }
}

namespace Authenticode {

namespace {

// Cuts a ":port" off the host text (an IPv6 address loses its brackets, which the request
// head puts back): true with the port, 80 when none or an empty one is written; false for a
// port that is no number from 1 to 65535. `colon`, once found, stays where it was: the
// address is moved only within what lies before it.
bool takeUrlPort(char* host, uint16_t& port) {
    port = 80;
    char* colon = nullptr;
    if (host[0] == '[') {
        char* close = std::strchr(host, ']');
        if (close == nullptr || (close[1] != '\0' && close[1] != ':')) {
            return false;
        }
        colon = close[1] == ':' ? close + 1 : nullptr;
        *close = '\0';
        // In "[::1]:8080" the "]" is at index 4 and the port's ":" at index 5. The move brings
        // "::1" and its terminator to indexes 0 to 3, so the digits are still in place for the
        // loop below.
        std::memmove(host, host + 1, std::strlen(host + 1) + 1);
    } else if (std::strchr(host, ':') == std::strrchr(host, ':')) {
        // More than one ":" without brackets is an address of its own, with no port.
        colon = std::strchr(host, ':');
    }
    if (colon == nullptr) {
        return true;
    }
    const char* digits = colon + 1;
    uint32_t value = 0;
    for (const char* at = digits; *at != '\0'; ++at) {
        // The bound is tested before a digit is added, so `value` never passes 65539 and cannot
        // overflow. "65535" and "65536" both get through with 6553 before their last digit, and
        // the range test below refuses the second; "100000" stops at its sixth digit, because
        // 10000 is above 6553.
        if (*at < '0' || *at > '9' || value > 6553) {
            return false;
        }
        value = value * 10 + static_cast<uint32_t>(*at - '0');
    }
    if (*digits != '\0') {
        if (value == 0 || value > 65535) {
            return false;
        }
        port = static_cast<uint16_t>(value);
    }
    *colon = '\0';
    return true;
}

// One byte is kept for the terminator, so at most 199 characters of a user agent are sent.
constexpr size_t kUserAgentBufferSize = 200;
constexpr size_t kReceiveBufferSize = 256;

// The pieces in order, each only while the ones before succeeded.
template <typename... Pieces>
bool appendHeaderPieces(CBuffer& headers, const Pieces&... pieces) {
    // A negative result ends the fold, so false can leave the earlier pieces in the buffer; the
    // buffer must then be given up, as `Get` does.
    return ((headers.AppendTStringToBuffer(pieces, std::strlen(pieces)) >= 0) && ...);
}

// The request's header lines: Accept, the User-Agent of `kind` and the caller's lines.
bool buildHeaders(CBuffer& headers, UserAgentProvider* provider, UserAgentKind kind,
                  const char* extraHeaders) {
    if (!appendHeaderPieces(headers, "Accept", ":", "*/*", "\r\n")) {
        return false;
    }
    if (kind != kUserAgentNone && provider != nullptr) {
        char userAgent[kUserAgentBufferSize] = {};
        // The provider's answer does not matter: whatever it left is the value.
        provider->GetUserAgent(userAgent, sizeof userAgent, kind);
        // `appendHeaderPieces` measures with strlen, which would run past the array if the
        // provider filled it to the last byte.
        userAgent[sizeof userAgent - 1] = '\0';
        if (!appendHeaderPieces(headers, "User-Agent", ":", userAgent, "\r\n")) {
            return false;
        }
    }
    if (extraHeaders != nullptr) {
        const size_t length = std::strlen(extraHeaders);
        // Text of one or two characters, such as a lone line end, is dropped: an empty line here
        // would end the header block early.
        if (length > 2) {
            if (!appendHeaderPieces(headers, extraHeaders)) {
                return false;
            }
            // Only the last character is looked at, so text that ends in a bare "\n" is sent as it
            // is.
            if (extraHeaders[length - 1] != '\n' && !appendHeaderPieces(headers, "\r\n")) {
                return false;
            }
        }
    }
    return true;
}

ILegacyTransport& defaultTransport() {
    // Constructed on the first call, by one thread even if several arrive together, and then
    // shared by all clients that were given no transport.
    static LegacyHttpTransport transport;
    return transport;
}

// Frees what `Get` allocated on every way out.
struct GetResources {
    char* urlCopy = nullptr;
    char* host = nullptr;
    TransportHandle* handle = nullptr;
    ILegacyTransport* transport = nullptr;

    // `Get` sets the transport before it can obtain a handle, so the pointer is good whenever
    // there is something to close. A handle left behind by a failed connect is closed here too.
    ~GetResources() {
        if (handle != nullptr) {
            transport->TransportClose(handle);
        }
        std::free(host);
        std::free(urlCopy);
    }
};

}  // namespace

HttpClient::HttpClient(UserAgentProvider* provider, ILegacyTransport* transport) noexcept
    : provider_(provider), transport_(transport) {}

int HttpClient::Get(ByteArray& out, const char* url, size_t urlLength, int32_t timeoutSeconds,
                    uint64_t maximum, const char* extraHeaders, UserAgentKind kind) {
    if (url == nullptr || urlLength == 0) {
        return kHttpGetNullArgument;
    }
    GetResources resources;
    resources.transport = transport_ != nullptr ? transport_ : &defaultTransport();
    ILegacyTransport& transport = *resources.transport;

    // The URL need not be terminated within its length: work on a terminated copy.
    const size_t length = strnlen(url, urlLength);
    resources.urlCopy = static_cast<char*>(std::calloc(length + 1, 1));
    if (resources.urlCopy == nullptr) {
        return kHttpGetNoMemory;
    }
    std::memcpy(resources.urlCopy, url, length);

    const char* schemeStart = nullptr;
    const char* schemeEnd = nullptr;
    const char* hostStart = nullptr;
    const char* path = nullptr;
    SplitUrl(resources.urlCopy, &schemeStart, &schemeEnd, &hostStart, &path);
    // The comparison is exact: "https" fails on its length and "HTTP" on its case. A URL without
    // "://" has no scheme start and ends here as well.
    if (schemeStart == nullptr || schemeEnd - schemeStart != 4 ||
        std::strncmp(schemeStart, "http", 4) != 0) {
        return kHttpGetBadScheme;
    }
    // The path also marks where the host ends, so without it there is no host length to compute.
    if (path == nullptr) {
        return kHttpGetNoMemory;
    }
    const size_t hostLength = static_cast<size_t>(path - hostStart);
    // The host gets a copy of its own because `takeUrlPort` moves text and writes terminators in
    // it, while `path` goes on pointing into the URL copy.
    resources.host = static_cast<char*>(std::calloc(hostLength + 1, 1));
    if (resources.host == nullptr) {
        return kHttpGetNoMemory;
    }
    std::memcpy(resources.host, hostStart, hostLength);

    TransportConnectionSettings settings;
    if (!takeUrlPort(resources.host, settings.port)) {
        return kHttpGetNoMemory;
    }
    settings.host = resources.host;
    settings.path = path;
    if (proxy_ != nullptr) {
        settings.proxyAddress = proxy_->GetHost();
        settings.proxyPort = static_cast<uint16_t>(proxy_->GetPort());
        settings.directIfProxyUnavailable = static_cast<uint8_t>(proxy_->GetFlags() & 0xFF);
    }

    CBuffer headers;
    if (!buildHeaders(headers, provider_, kind, extraHeaders)) {
        return kHttpGetNoMemory;
    }

    // Only the proxy's credential goes out (see the header); the server's stays here.
    ProtectedString proxyPassword;
    if (proxy_ != nullptr && proxy_->GetCredentials() != nullptr) {
        const NetworkCredential& credential = *proxy_->GetCredentials();
        if (credential.GetUserName().IsSet()) {
            settings.proxyUser = reinterpret_cast<const char*>(credential.GetUserName().Bytes());
        }
        if (credential.GetPassword().IsSet() &&
            credential.GetPassword().GetPlainCopy(proxyPassword)) {
            settings.proxyPassword = reinterpret_cast<const char*>(proxyPassword.Bytes());
        }
    }

    // A GET announces no body: no length, no content type.
    const TransportBodyDescription body;
    const int connected = transport.TransportConnect(
        legacy_transport::kMethodGet, settings, body, &resources.handle,
        reinterpret_cast<const char*>(headers.GetData()), timeoutSeconds, 0, 0, 0);
    // The pointers go first, because the wipe releases the memory behind the password. This runs
    // whatever the connect returned; a return added between the plain copy and this point would
    // skip it.
    settings.proxyUser = nullptr;
    settings.proxyPassword = nullptr;
    wipeAndFreeBuffer(proxyPassword);
    if (connected != legacy_transport::kSuccess) {
        return connected == legacy_transport::kStatusUnexpected ? kHttpGetStatusRefused
                                                                : kHttpGetTransportFailed;
    }

    // Stays at -1 when the response states no length; the count of received bytes is then the only
    // limit.
    int64_t announced = -1;
    const int lengthCode = transport.TransportGetContentLength(resources.handle, &announced);
    if (lengthCode != legacy_transport::kSuccess &&
        lengthCode != legacy_transport::kNoResponseRecord) {
        return kHttpGetTransportFailed;
    }
    // Refusing here costs no body transfer and leaves `out` as the caller passed it, since it is
    // cleared only below.
    if (lengthCode == legacy_transport::kSuccess && announced >= 0 &&
        static_cast<uint64_t>(announced) > maximum) {
        return kHttpGetNoMemory;
    }

    if (!out.setLength(0)) {
        return kHttpGetNoMemory;
    }
    uint64_t received = 0;
    for (;;) {
        unsigned char piece[kReceiveBufferSize] = {};
        size_t count = 0;
        const int code =
            transport.TransportReceive(resources.handle, piece, sizeof piece, &count, 1, nullptr);
        if (code != legacy_transport::kSuccess && code != legacy_transport::kEndOfData) {
            return kHttpGetTransportFailed;
        }
        // The count comes from the transport and is held against the array before it is used as a
        // length.
        if (count > sizeof piece) {
            return kHttpGetTransportFailed;
        }
        if (count != 0) {
            // Counted before appending, so `out` never holds more than `maximum`. With a maximum
            // of 300 and two full pieces of 256 bytes, the second raises the count to 512 and is
            // refused, leaving 256 bytes in `out`.
            received += count;
            if (received > maximum) {
                return kHttpGetNoMemory;
            }
            if (!out.appendBytes(static_cast<int64_t>(count), piece)) {
                return kHttpGetNoMemory;
            }
        }
        // Tested after the append, because the end of data may be reported together with the last
        // bytes.
        if (code == legacy_transport::kEndOfData) {
            return kHttpGetSuccess;
        }
    }
}

}  // namespace Authenticode
