#pragma once
// The texts of the update transport's answers to 401 and 407 challenges: the client nonce,
// the Digest credentials line (RFC 7616: MD5, SHA-256 and SHA-512-256, each also "-sess";
// qop "auth" or "auth-int", the latter over the empty body) and the in-place replacement of
// a request's credentials line. Pure text work; CHttpTransport sends the results.

#include <cstddef>
#include <string>
#include <string_view>

// Fills the buffer with hexadecimal digits from one process-wide 64-bit Mersenne Twister
// seeded once from the random device, and ends it with a zero.
void MakeClientNonce(char* buffer, std::size_t size);

// The whole "<headerName>: Digest ...\r\n" line answering `challenge` (the parameters after
// the scheme word) for the request's method and target. False, with `line` untouched, when
// the challenge lacks a realm or a nonce, when a field the line would copy (algorithm, realm,
// nonce, opaque, qop) holds a control byte other than a tab or a quote inside its quoted
// string, or when a hash fails.
bool BuildDigestLine(std::string_view headerName, std::string_view request,
                     std::string_view challenge, std::string_view user, std::string_view password,
                     std::string_view clientNonce, std::string& line);

// Removes every line of the request whose header name is `headerName` and appends `line`,
// keeping the request within `limit` bytes.
void ReplaceCredentialsLine(std::string& request, std::string_view headerName,
                            std::string_view line, std::size_t limit);
