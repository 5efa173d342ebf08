#pragma once
// The result codes of the legacy HTTP client and of the buffered socket under it: one
// numbering for every operation of both, 0 for success.

namespace legacy_transport {

inline constexpr int kSuccess = 0;
inline constexpr int kOutOfMemory = 20000;
inline constexpr int kConnectWithoutOutputs = 20001;
inline constexpr int kHostNotResolvable = 20002;
inline constexpr int kNoAddressAccepted = 20003;
inline constexpr int kProxyAuthenticationRequired = 20004;
// Invalid argument, invalid handle or an operation the handle's state does not allow.
inline constexpr int kInvalidArgument = 20005;
inline constexpr int kRequestNotSent = 20006;
inline constexpr int kMalformedResponse = 20007;
inline constexpr int kProxyNotResolvable = 20008;
inline constexpr int kProxyNotReachable = 20009;
// Time-out or socket error while receiving.
inline constexpr int kReceiveFailed = 20010;
inline constexpr int kStatusUnexpected = 20011;
inline constexpr int kStatusRedirect = 20012;
inline constexpr int kStatusUseProxy = 20013;
inline constexpr int kStatusClientError = 20014;
inline constexpr int kServerAuthenticationRequired = 20015;
inline constexpr int kStatusForbidden = 20016;
inline constexpr int kStatusServerError = 20017;
inline constexpr int kNoResponseRecord = 20018;
inline constexpr int kClosedBeforeComplete = 20019;
// The body is complete, or the peer closed the connection.
inline constexpr int kEndOfData = 20020;
// Nothing has arrived yet (reads that do not wait).
inline constexpr int kNoDataYet = 20021;
inline constexpr int kRedirectUnusable = 20022;
inline constexpr int kStatusMethodNotAllowed = 20023;
inline constexpr int kBypassCacheRetriesExhausted = 20024;
inline constexpr int kMoreThanContentLength = 20025;
inline constexpr int kNotYetAvailable = 20026;
inline constexpr int kTlsNotAvailable = 20027;
inline constexpr int kNoContentType = 20029;
inline constexpr int kSendFailedDistinct = 20031;
inline constexpr int kStatusBadGateway = 20032;
inline constexpr int kStatusServiceUnavailable = 20033;
inline constexpr int kStatusNotModified = 20034;
inline constexpr int kStatusNetworkAuthenticationRequired = 20035;

}  // namespace legacy_transport
