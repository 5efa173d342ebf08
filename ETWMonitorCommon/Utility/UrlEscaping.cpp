#include "ETWMonitorCommon/Utility/UrlEscaping.h"

#include <string_view>

#include "ETWMonitorCommon/Utility/TextConversion.h"

namespace {

bool needsEscape(unsigned char byte) {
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

}  // namespace utils
