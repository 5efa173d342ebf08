#pragma once
// The legacy HTTP client (HttpClient.h) behind the request interface of the procedural code
// above it (legacy/LegacyTransport.h), so that a form is streamed with the client's own
// connection, proxy and redirect handling. Plain HTTP only: a target marked secure ends with
// 20027.
//
// How the interface's settings map onto the client:
// - host, port, path, proxy address and port, proxy user and password as they are; no server
//   credentials;
// - `flag` non-zero marks the target secure (https), `directIfProxyUnavailable` is the
//   client's direct fallback;
// - the body description's length (-1 chunked) and content type; the body itself follows
//   through TransportSend;
// - a non-zero `mode` of TransportReceive waits for data;
// - the reserved arguments and the two further values are not used.
//
// The object holds no state: any thread may use it with handles of its own.

#include "legacy/LegacyTransport.h"

class LegacyHttpTransport final : public ILegacyTransport {
public:
    int TransportConnect(int method, const TransportConnectionSettings& settings,
                         const TransportBodyDescription& body, TransportHandle** handle,
                         const void* reserved, int timeout, std::uint64_t value1,
                         std::uint64_t value2, int reserved2) override;
    int TransportSend(TransportHandle* handle, const void* data, std::size_t length) override;
    int TransportReceive(TransportHandle* handle, void* buffer, std::size_t capacity,
                         std::size_t* count, int mode, void* reserved) override;
    int TransportClose(TransportHandle* handle) override;
};
