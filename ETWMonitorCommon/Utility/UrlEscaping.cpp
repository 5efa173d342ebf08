/*
 * Percent-escapes UTF-8 text for request URLs and, separately, normalizes URLs for events.
 * escapeUrl takes a whole URL and leaves separators such as "/" alone, while the segment form
 * escapes them and suits a single name placed in a path. The wide overloads convert to UTF-8 and
 * forward to the narrow ones. eventUrl escapes nothing: it locates the authority, then rebuilds
 * the text around the host.
 */
#include "ETWMonitorCommon/Utility/UrlEscaping.h"

#include <algorithm>
#include <string_view>

#include "ETWMonitorCommon/Utility/TextConversion.h"
#include "ETWMonitorCommon/Utility/TextFormatting.h"

namespace {

constexpr std::wstring_view kAuthorityEnds = L"/?#\\";

bool isAsciiLetter(wchar_t c) {
    return (c >= L'a' && c <= L'z') || (c >= L'A' && c <= L'Z');
}

// The length of "scheme" before its ":", or 0 when the text does not begin with one.
std::size_t urlSchemeLength(std::wstring_view url) {
    if (url.empty() || !isAsciiLetter(url.front())) {
        return 0;
    }
    std::size_t length = 1;
    while (length < url.size() &&
           (isAsciiLetter(url[length]) || (url[length] >= L'0' && url[length] <= L'9') ||
            url[length] == L'+' || url[length] == L'-' || url[length] == L'.')) {
        ++length;
    }
    // Only a colon straight after the run makes it a scheme. "Host:8080/x" therefore yields 4, and
    // eventUrl treats "Host" as a scheme.
    return length < url.size() && url[length] == L':' ? length : 0;
}

bool needsEscape(unsigned char byte) {
    // The percent sign is in the list, so escaping is not repeatable: "a%20b" becomes "a%2520b".
    constexpr std::string_view kReserved = " \"%&<>[\\]^`{|}";
    return byte >= 0x80 || kReserved.find(static_cast<char>(byte)) != std::string_view::npos;
}

}  // namespace

namespace utils {

std::string escapeUrl(const std::string& url) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::size_t end = url.find('?');
    if (end == std::string::npos) {
        end = url.find('#');
    }
    if (end == std::string::npos) {
        end = url.size();
    }
    std::string escaped;
    escaped.reserve(url.size() + 8);
    for (std::size_t i = 0; i < end; ++i) {
        // Plain char may be signed; without the cast, a byte of 0x80 or more could give a negative
        // index into the digits.
        const auto byte = static_cast<unsigned char>(url[i]);
        if (needsEscape(byte)) {
            escaped += '%';
            escaped += kDigits[byte >> 4];
            escaped += kDigits[byte & 0x0F];
        } else {
            escaped += url[i];
        }
    }
    escaped.append(url, end, std::string::npos);
    return escaped;
}

std::string escapeUrl(const std::wstring& url) {
    return escapeUrl(wideToUtf8(url));
}

std::string escapeUrlPathSegment(const std::string& segment) {
    static constexpr char kSegmentDigits[] = "0123456789ABCDEF";
    std::string escaped;
    escaped.reserve(segment.size() + 8);
    for (const char c : segment) {
        const auto byte = static_cast<unsigned char>(c);
        // Explicit ASCII ranges keep the result independent of the locale. "a/b c" becomes
        // "a%2Fb%20c".
        const bool unreserved = (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') ||
                                (byte >= '0' && byte <= '9') || byte == '-' || byte == '.' ||
                                byte == '_' || byte == '~';
        if (unreserved) {
            escaped += c;
        } else {
            escaped += '%';
            escaped += kSegmentDigits[byte >> 4];
            escaped += kSegmentDigits[byte & 0x0F];
        }
    }
    return escaped;
}

std::string escapeUrlPathSegment(const std::wstring& segment) {
    return escapeUrlPathSegment(wideToUtf8(segment));
}

std::wstring eventUrl(std::wstring_view url) {
    const std::size_t schemeLength = urlSchemeLength(url);
    std::size_t authority = std::wstring_view::npos;
    // The order of the tests matters: a non-zero length guarantees a colon at that index, so the
    // substr start is within the text. On an empty text, substr(1, 2) would throw.
    if (schemeLength != 0 && url.substr(schemeLength + 1, 2) == L"//") {
        authority = schemeLength + 3;
    } else if (url.starts_with(L"//")) {
        authority = 2;
    } else {
        const std::wstring_view firstSegment = url.substr(0, url.find_first_of(kAuthorityEnds));
        // "user:secret@host" looks like scheme "user", and only the "@" in its first segment
        // reveals an authority starting at 0.
        if (schemeLength == 0 || firstSegment.find(L'@') != std::wstring_view::npos) {
            authority = 0;
        }
    }
    std::wstring result;
    result.reserve(url.size());
    // A "user:secret@host" taken as authority has no scheme to lower-case.
    const std::size_t scheme = authority == 0 ? 0 : schemeLength;
    result += toLower(std::wstring(url.substr(0, scheme)));
    if (authority == std::wstring_view::npos) {
        result += url.substr(scheme);
        return result;
    }
    result += url.substr(scheme, authority - scheme);
    // The search starts at the authority, past the slashes of "//"; min turns "not found" into the
    // end of the text.
    const std::size_t authorityEnd =
        std::min(url.find_first_of(kAuthorityEnds, authority), url.size());
    const std::wstring_view authorityText = url.substr(authority, authorityEnd - authority);
    const std::size_t at = authorityText.rfind(L'@');
    const std::wstring_view host =
        at == std::wstring_view::npos ? authorityText : authorityText.substr(at + 1);
    result += toLower(std::wstring(host));
    result += url.substr(authorityEnd);
    return result;
}

}  // namespace utils
