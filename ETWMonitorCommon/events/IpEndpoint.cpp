/*
 * Converts endpoints from raw addresses and text and back to text, leaving the work to the utils
 * functions and turning their false results into empty optionals.
 */
#include "ETWMonitorCommon/events/IpEndpoint.h"

IpEndpoint ipEndpointFromRawAddress(utils::RawAddress raw) {
    IpEndpoint endpoint;
    // No success flag is returned; hasIpAddress tells whether the endpoint has an address family.
    utils::ipEndpointFromRaw(raw, endpoint.address, endpoint.port);
    return endpoint;
}

std::optional<IpEndpoint> ipEndpointFromText(std::wstring_view text) {
    IpEndpoint endpoint;
    // On failure the local endpoint is dropped, so callers never see partly filled fields.
    if (!utils::splitHostPort(text, endpoint.address, &endpoint.port)) {
        return std::nullopt;
    }
    return endpoint;
}

bool hasIpAddress(const IpEndpoint& endpoint) {
    return endpoint.family() != utils::IpAddressFamily::None;
}

std::optional<std::wstring> ipEndpointToWString(const IpEndpoint& endpoint, bool withPort) {
    std::wstring text;
    if (!utils::endpointToString(endpoint.address, endpoint.port, text, withPort)) {
        return std::nullopt;
    }
    return text;
}

std::optional<std::string> ipEndpointToString(const IpEndpoint& endpoint, bool withPort) {
    std::string text;
    if (!utils::endpointToString(endpoint.address, endpoint.port, text, withPort)) {
        return std::nullopt;
    }
    return text;
}
