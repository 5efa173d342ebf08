#include "legacy/http/LegacyHttpTransport.h"

#include "legacy/http/HttpClient.h"

namespace {

// The interface's handle is the client's own.
_HTTP_HANDLE* clientHandle(TransportHandle* handle) {
    return reinterpret_cast<_HTTP_HANDLE*>(handle);
}

}  // namespace

int LegacyHttpTransport::TransportConnect(int method, const TransportConnectionSettings& settings,
                                          const TransportBodyDescription& body,
                                          TransportHandle** handle, const void*, int timeout,
                                          std::uint64_t, std::uint64_t, int) {
    if (handle == nullptr) {
        return legacy_transport::kNullHandle;
    }
    const _HTTP_TARGET_A target{settings.host,
                                settings.port,
                                settings.path,
                                settings.proxyAddress,
                                settings.proxyPort,
                                static_cast<std::uint8_t>(settings.flag != 0 ? 1 : 0),
                                0,
                                settings.directIfProxyUnavailable};
    const _HTTP_CREDENTIALS_A credentials{nullptr, nullptr, settings.proxyUser,
                                          settings.proxyPassword};
    const _HTTP_REQUEST_A request{body.contentLength < 0
                                      ? legacy_transport::kUnknownLength
                                      : static_cast<std::uint64_t>(body.contentLength),
                                  nullptr, nullptr, body.contentType};
    _HTTP_HANDLE* opened = nullptr;
    const int code = ::TransportConnect(method, &target, &credentials, &request, &opened, nullptr,
                                        timeout, 0, nullptr, nullptr);
    *handle = reinterpret_cast<TransportHandle*>(opened);
    return code;
}

int LegacyHttpTransport::TransportSend(TransportHandle* handle, const void* data,
                                       std::size_t length) {
    return ::TransportSend(clientHandle(handle), data, length);
}

int LegacyHttpTransport::TransportReceive(TransportHandle* handle, void* buffer,
                                          std::size_t capacity, std::size_t* count, int mode,
                                          void*) {
    return ::TransportReceive(clientHandle(handle), buffer, capacity, count, mode != 0 ? 1 : 0,
                              nullptr);
}

int LegacyHttpTransport::TransportClose(TransportHandle* handle) {
    return ::TransportClose(clientHandle(handle));
}
