/*
 * Converts IP addresses to and from text, reads them from raw bytes, and decides whether a host
 * name means this machine. Text to be parsed, narrow or wide, ends up in `splitAndResolve`, which
 * cuts off the port and gives the host to the system resolver. The `splitHostPort` family accepts
 * numeric hosts only, while `isLocalHost` permits name lookups and may therefore wait on the
 * network. Functions that fill output parameters leave them unchanged when they fail, so callers
 * can preset defaults.
 */
#include "ETWMonitorCommon/Utility/IpAddress.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <cstring>
#include <locale>
#include <memory>
#include <vector>

#include <boost/algorithm/string/predicate.hpp>

#include "ETWMonitorCommon/Utility/NetworkInterfaces.h"
#include "ETWMonitorCommon/Utility/TextConversion.h"

namespace utils {

namespace {

// Widens char by char, which is right only for ASCII; address text has just digits, hex letters,
// dots, colons and brackets.
std::wstring widenAscii(const std::string& text) {
    return std::wstring(text.begin(), text.end());
}

// Reads the port as the C library's decimal conversion does (leading blanks, a sign,
// digits, anything after them ignored) and refuses what is no port number rather than
// keeping its low 16 bits.
std::optional<std::uint16_t> parsePort(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r'))) {
        ++i;
    }
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    std::uint32_t value = 0;
    bool digits = false;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        digits = true;
        value = value * 10 + static_cast<std::uint32_t>(text[i] - '0');
        // Checked after each digit, so `value` never exceeds 655359 and cannot overflow: "70000"
        // is refused at its last digit, while " +443x" gives 443.
        if (value > 65535) {
            return std::nullopt;
        }
    }
    // "-0" passes as 0, but "-1" and text without a digit are refused.
    if (!digits || (negative && value != 0)) {
        return std::nullopt;
    }
    return static_cast<std::uint16_t>(value);
}

// The address of `host`; numeric text only unless `lookUpNames`. When the resolver gives
// several results the last IPv4 or IPv6 one wins.
std::optional<IpAddress> resolveHost(const std::string& host, bool lookUpNames) {
    if (host.find('\0') != std::string::npos) {
        return std::nullopt;  // the resolver would read only up to it
    }
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    // AI_NUMERICHOST makes the resolver refuse names outright instead of looking them up.
    hints.ai_flags = AI_V4MAPPED | (lookUpNames ? 0 : AI_NUMERICHOST);
    addrinfo* results = nullptr;
    if (getaddrinfo(host.c_str(), nullptr, &hints, &results) != 0) {
        return std::nullopt;
    }
    // Frees the whole result list on return; addresses are copied out of it before that.
    const std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> owner(results, &freeaddrinfo);
    std::optional<IpAddress> address;
    for (const addrinfo* r = results; r != nullptr; r = r->ai_next) {
        if (r->ai_family == AF_INET && r->ai_addr != nullptr) {
            address = reinterpret_cast<const sockaddr_in*>(r->ai_addr)->sin_addr;
        } else if (r->ai_family == AF_INET6 && r->ai_addr != nullptr) {
            address = reinterpret_cast<const sockaddr_in6*>(r->ai_addr)->sin6_addr;
        }
    }
    return address;
}

bool splitAndResolve(std::string_view text, IpAddress& address, std::uint16_t* port,
                     bool lookUpNames) {
    const std::size_t first = text.find(':');
    const std::size_t last = text.rfind(':');
    const bool bracket = text.find(']') != std::string_view::npos;
    std::string_view host = text;
    std::optional<std::uint16_t> parsedPort;
    // A single colon separates host and port; several colons without a bracket are a bare IPv6
    // address, so "::1" is kept whole. In "[::1]:443" the last colon is at 5, which leaves "[::1]"
    // as the host and "443" as the port.
    if (first != std::string_view::npos && (first == last || bracket)) {
        // With a null `port`, whatever follows the colon is cut off without being parsed.
        if (port != nullptr) {
            parsedPort = parsePort(text.substr(last + 1));
            if (!parsedPort) {
                return false;
            }
        }
        host = text.substr(0, last);
        if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
            host = host.substr(1, host.size() - 2);
        }
    }
    const std::optional<IpAddress> resolved = resolveHost(std::string(host), lookUpNames);
    if (!resolved) {
        return false;
    }
    address = *resolved;
    // Text without a port leaves the caller's value alone, so a default set beforehand survives.
    if (parsedPort) {
        *port = *parsedPort;
    }
    return true;
}

// Outputs change only when the address has the wanted family.
template <typename Family, typename Text>
bool splitHostPortOf(Text text, Family& out, std::uint16_t* port) {
    IpAddress address;
    std::uint16_t parsedPort = port != nullptr ? *port : 0;
    if (!splitHostPort(text, address, port != nullptr ? &parsedPort : nullptr)) {
        return false;
    }
    // The pointer form of `boost::get` yields null for the other family instead of throwing.
    const Family* family = boost::get<Family>(&address);
    if (family == nullptr) {
        return false;
    }
    out = *family;
    if (port != nullptr) {
        *port = parsedPort;
    }
    return true;
}

bool sameAddress(const in_addr& a, const in_addr& b) {
    return a.s_addr == b.s_addr;
}

bool sameAddress(const in6_addr& a, const in6_addr& b) {
    return std::memcmp(a.s6_addr, b.s6_addr, sizeof a.s6_addr) == 0;
}

}  // namespace

bool ipAddressToString(const IpAddress& address, std::string& text) {
    if (const auto* v4 = boost::get<in_addr>(&address)) {
        // The dotted quad inet_ntop writes, without its sprintf: the server writer formats an
        // address for each network event it stores (a tenth of its consume, callgrind).
        const auto* bytes = reinterpret_cast<const unsigned char*>(&v4->s_addr);
        // Sixteen chars are exactly enough: four numbers of up to three digits, each followed by a
        // dot.
        char quad[INET_ADDRSTRLEN];
        std::size_t length = 0;
        for (int i = 0; i < 4; ++i) {
            const unsigned value = bytes[i];
            if (value >= 100) {
                quad[length++] = static_cast<char>('0' + value / 100);
            }
            // Tests the whole value, not the tens digit, so an inner zero is kept: 105 gives '1',
            // '0', '5', while 7 gives only '7'.
            if (value >= 10) {
                quad[length++] = static_cast<char>('0' + value / 10 % 10);
            }
            quad[length++] = static_cast<char>('0' + value % 10);
            quad[length++] = '.';
        }
        // Drops the dot written after the fourth number.
        text.assign(quad, length - 1);
        return true;
    }
    char buffer[INET6_ADDRSTRLEN] = {};
    const char* written = nullptr;
    if (const auto* v6 = boost::get<in6_addr>(&address)) {
        written = inet_ntop(AF_INET6, v6, buffer, sizeof buffer);
    }
    // Still null if the address was not IPv6 or the conversion failed; `text` is then untouched.
    if (written == nullptr) {
        return false;
    }
    text = written;
    return true;
}

bool ipAddressToString(const IpAddress& address, std::wstring& text) {
    std::string narrow;
    if (!ipAddressToString(address, narrow)) {
        return false;
    }
    text = widenAscii(narrow);
    return true;
}

std::optional<std::string> ipAddressToString(const IpAddress& address) {
    std::string text;
    if (!ipAddressToString(address, text)) {
        return std::nullopt;
    }
    return text;
}

bool endpointToString(const IpAddress& address, std::uint16_t port, std::string& text,
                      bool withPort) {
    std::string host;
    if (!ipAddressToString(address, host)) {
        return false;
    }
    if (!withPort) {
        text = host;
    } else if (boost::get<in6_addr>(&address) != nullptr) {
        // The brackets keep the port apart from the address's own colons, and `splitHostPort`
        // takes them off again.
        text = "[" + host + "]:" + std::to_string(port);
    } else {
        text = host + ":" + std::to_string(port);
    }
    return true;
}

bool endpointToString(const IpAddress& address, std::uint16_t port, std::wstring& text,
                      bool withPort) {
    std::string narrow;
    if (!endpointToString(address, port, narrow, withPort)) {
        return false;
    }
    text = widenAscii(narrow);
    return true;
}

bool splitHostPort(std::string_view text, IpAddress& address, std::uint16_t* port) {
    return splitAndResolve(text, address, port, false);
}

bool splitHostPort(std::wstring_view text, IpAddress& address, std::uint16_t* port) {
    // The converted text is a temporary that lives until the call returns, long enough for the
    // view; the result keeps no reference to it.
    return splitAndResolve(wideToUtf8(text), address, port, false);
}

bool splitHostPortV4(std::string_view text, in_addr& address, std::uint16_t* port) {
    return splitHostPortOf(text, address, port);
}

bool splitHostPortV4(std::wstring_view text, in_addr& address, std::uint16_t* port) {
    return splitHostPortOf(text, address, port);
}

bool splitHostPortV6(std::string_view text, in6_addr& address, std::uint16_t* port) {
    return splitHostPortOf(text, address, port);
}

bool splitHostPortV6(std::wstring_view text, in6_addr& address, std::uint16_t* port) {
    return splitHostPortOf(text, address, port);
}

// True for "::1" and "[::1]:80", false for "host:80" and for text without a colon.
bool hasMultipleColons(std::wstring_view text) {
    const std::size_t first = text.find(L':');
    return first != std::wstring_view::npos &&
           text.find(L':', first + 1) != std::wstring_view::npos;
}

// Takes a 16-bit family in host byte order at offset 2, then the address at offset 6 for family 2
// or at offset 10 for family 30, so `raw` must reach 10 or 26 bytes. Any other family leaves
// `address` as it was. The fields are copied with `memcpy` because they may not be aligned for
// their types.
void ipAddressFromRaw(RawAddress raw, IpAddress& address) {
    std::uint16_t family = 0;
    std::memcpy(&family, raw.data() + 2, sizeof family);
    if (family == 2) {
        in_addr v4{};
        std::memcpy(&v4, raw.data() + 6, sizeof v4);
        address = v4;
    } else if (family == 30) {
        in6_addr v6{};
        std::memcpy(&v6, raw.data() + 10, sizeof v6);
        address = v6;
    }
}

void ipEndpointFromRaw(RawAddress raw, IpAddress& address, std::uint16_t& port) {
    std::uint16_t family = 0;
    std::memcpy(&family, raw.data() + 2, sizeof family);
    // Tested here as well, so that address and port change together or not at all.
    if (family != 2 && family != 30) {
        return;
    }
    ipAddressFromRaw(raw, address);
    std::uint16_t networkPort = 0;
    std::memcpy(&networkPort, raw.data() + 4, sizeof networkPort);
    // The port is stored in network order: the bytes 0x01 0xBB become 443.
    port = ntohs(networkPort);
}

// Tries the cheap textual answers first, then resolves the host and looks for its address among
// those of this machine's network interfaces. False also covers a failed interface listing and a
// name that does not resolve, so it means "not found to be local". `host` is taken by value
// because it is shortened in place.
bool isLocalHost(std::wstring host) {
    // A database host may be written host\instance.
    const std::size_t backslash = host.find(L'\\');
    if (backslash != std::wstring::npos) {
        host.resize(backslash);
    }
    const std::locale locale;
    if (boost::iequals(host, L"localhost", locale) || boost::iequals(host, L"(local)", locale)) {
        return true;
    }
    // Compares only the part before the first dot, so the whole 127.x.x.x loopback range matches
    // without a lookup.
    if (host.substr(0, host.find(L'.')) == L"127" || host == L"::1") {
        return true;
    }
    std::vector<machine_data::InterfaceData> interfaces;
    // Done before resolving: without interfaces to compare with, a possibly slow lookup would be
    // wasted.
    if (!machine_data::collectNetworkInterfaces(interfaces)) {
        return false;
    }
    IpAddress address;
    // No port is wanted, so "db01:5000" is looked up as "db01".
    if (!splitAndResolve(wideToUtf8(host), address, nullptr, true)) {
        return false;
    }
    for (const auto& networkInterface : interfaces) {
        if (const auto* v4 = boost::get<in_addr>(&address)) {
            for (const auto& entry : networkInterface.ipv4Addresses) {
                if (sameAddress(entry.address, *v4)) {
                    return true;
                }
            }
        } else if (const auto* v6 = boost::get<in6_addr>(&address)) {
            for (const auto& entry : networkInterface.ipv6Addresses) {
                if (sameAddress(entry, *v6)) {
                    return true;
                }
            }
        }
    }
    return false;
}

}  // namespace utils
