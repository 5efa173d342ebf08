// The `url` field set from the plain text of a URL: an RFC 3986 URI reference as Boost.URL
// parses it, its parts percent-decoded, nothing normalised but its password left out.

#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <boost/url/url_view.hpp>

#include "ETWMonitorCommon/Utility/TextConversion.h"
#include "ecs/v8/url.pb.h"
#include "ecs_management/adapters/EcsAdapters.h"

namespace ecs_management::adapters {

namespace {

// Percent-decoded with Boost.URL's default options, so "+" stays "+". A "%80" alone decodes
// to a byte that is no UTF-8; such a part is written as the empty text, as any text that
// cannot be written as UTF-8 is, rather than making the record unreadable.
std::string urlDecoded(boost::urls::pct_string_view encoded) {
    return validUtf8OrEmpty(encoded.decode());
}

// The port the digits name, or nothing when they name none: empty, or beyond 65535. The
// reduction modulo 65536 that a plain conversion would do names a port the URL never held.
std::optional<std::uint16_t> urlPortNumber(std::string_view digits) {
    std::uint32_t value = 0;
    const char* end = digits.data() + digits.size();
    const auto [stop, error] = std::from_chars(digits.data(), end, value, 10);
    if (digits.empty() || error != std::errc() || stop != end || value > 0xFFFFu) {
        return std::nullopt;
    }
    return static_cast<std::uint16_t>(value);
}

// The extension by the path rules of Boost.Filesystem version 3, without its dot: the last
// element's text from its last ".", nothing for "." and "..", and present but empty for an
// element ending in ".".
std::optional<std::string> urlPathExtension(std::string_view path) {
    std::string_view element;
    if (path == "/") {
        element = path;
    } else if (path.size() > 1 && path.back() == '/') {
        element = ".";
    } else {
        const std::size_t slash = path.rfind('/');
        element = slash == std::string_view::npos ? path : path.substr(slash + 1);
    }
    if (element == "." || element == "..") {
        return std::nullopt;
    }
    const std::size_t dot = element.rfind('.');
    if (dot == std::string_view::npos) {
        return std::nullopt;
    }
    std::string_view extension = element.substr(dot + 1);
    // The extension ends where a C string of it would.
    extension = extension.substr(0, extension.find('\0'));
    return std::string(extension);
}

}  // namespace

std::optional<ecs::v8::Url> ecsUrlFromText(std::wstring_view text,
                                           std::optional<std::uint16_t> fallbackPort,
                                           RelatedValues& related) {
    if (text.empty()) {
        return std::nullopt;
    }
    std::string utf8 = utils::wideToUtf8(text);
    // Text the converter refuses comes back empty, and the empty reference would parse.
    if (utf8.empty()) {
        return std::nullopt;
    }
    const auto parsed = boost::urls::parse_uri_reference(utf8);
    if (!parsed) {
        return std::nullopt;
    }
    const boost::urls::url_view& reference = *parsed;

    ecs::v8::Url url;
    url.set_domain(urlDecoded(reference.encoded_host()));
    std::string path = urlDecoded(reference.encoded_path());
    if (!path.empty()) {
        url.set_path(path);
    }

    std::optional<std::uint16_t> port;
    if (reference.has_port()) {
        port = urlPortNumber(reference.port());
    }
    if (!port) {
        port = fallbackPort;
    }
    if (port) {
        url.set_port(*port);
    }

    if (std::optional<std::string> extension = urlPathExtension(path)) {
        url.set_extension(std::move(*extension));
    }
    if (reference.has_fragment()) {
        url.set_fragment(urlDecoded(reference.encoded_fragment()));
    }
    if (reference.has_query()) {
        url.set_query(urlDecoded(reference.encoded_query()));
    }
    if (reference.has_scheme()) {
        url.set_scheme(std::string(reference.scheme()));
    }
    if (reference.has_userinfo()) {
        url.set_username(urlDecoded(reference.encoded_user()));
        related.addUser(url.username());
    }
    // The records are stored and sent on: a password in them would be handed to whoever reads
    // them. It is left out of every field, the user name and its "@" kept.
    if (reference.has_password()) {
        boost::urls::url withoutPassword(reference);
        withoutPassword.remove_password();
        utf8 = std::string(withoutPassword.buffer());
    }
    url.set_original(utf8);
    url.set_full(std::move(utf8));
    return url;
}

}  // namespace ecs_management::adapters
