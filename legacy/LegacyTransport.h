#pragma once
// The legacy HTTP client's request entry points, as the procedural code above it calls
// them: connect with the request head, send the body, receive the response body, ask for the
// announced body length, close.
// The client implements this interface; tests put a recorder in its place. Results are
// 0 or a code of TransportCodes.h (20005 a null handle, 20020 the end of the data).

#include <cstddef>
#include <cstdint>

#include "legacy/TransportCodes.h"

struct TransportHandle;

namespace legacy_transport {
inline constexpr int kMethodGet = 0;
inline constexpr int kMethodPost = 1;
inline constexpr int kNullHandle = kInvalidArgument;
}  // namespace legacy_transport

struct TransportConnectionSettings {
    const char* host = nullptr;
    std::uint16_t port = 0;
    const char* path = nullptr;
    const char* proxyAddress = nullptr;
    std::uint16_t proxyPort = 0;
    std::uint8_t flag = 0;
    // Connect directly when the proxy cannot be reached.
    std::uint8_t directIfProxyUnavailable = 0;
    const char* proxyUser = nullptr;
    const char* proxyPassword = nullptr;
};

// What the request announces of its body; a length of -1 sends it chunked.
struct TransportBodyDescription {
    std::int64_t contentLength = -1;
    const char* contentType = nullptr;
};

class ILegacyTransport {
public:
    virtual ~ILegacyTransport() = default;

    // Opens the connection and sends the request head, with `extraHeaders` (NULL or complete
    // lines, each ending CR LF) after the head's own lines. A handle may come back even on
    // failure; the caller frees it with TransportClose.
    virtual int TransportConnect(int method, const TransportConnectionSettings& settings,
                                 const TransportBodyDescription& body, TransportHandle** handle,
                                 const char* extraHeaders, int timeout, std::uint64_t value1,
                                 std::uint64_t value2, int reserved2) = 0;
    // Writes body bytes of the request.
    virtual int TransportSend(TransportHandle* handle, const void* data, std::size_t length) = 0;
    // Some bytes of the response body into the buffer, their number in `count`.
    virtual int TransportReceive(TransportHandle* handle, void* buffer, std::size_t capacity,
                                 std::size_t* count, int mode, void* reserved) = 0;
    // The response's announced body length, -1 when it announced none (a chunked or
    // close-delimited body). 20005 for a null handle, 20018 when there is no response record,
    // 20026 before the response head has been read.
    virtual int TransportGetContentLength(TransportHandle* handle, std::int64_t* length) = 0;
    // Frees the connection.
    virtual int TransportClose(TransportHandle* handle) = 0;
};
