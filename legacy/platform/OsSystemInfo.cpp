#include "legacy/platform/OsSystemInfo.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "legacy/HostResultCodes.h"
#include "legacy/norvjson/Writer.h"

namespace {

int systemGetDomainName(char* name, std::size_t length) {
    return ::getdomainname(name, length);
}

int systemGetHostName(char* name, std::size_t length) {
    return ::gethostname(name, length);
}

const OsSystemInfoSource kSystemInfoSystem{&::uname,       &systemGetHostName, &systemGetDomainName,
                                           &::getaddrinfo, &::freeaddrinfo,    &::getifaddrs,
                                           &::freeifaddrs, &::getnameinfo};

// Link-local unicast (fe80::/10) and link-scope multicast (ffX2::, X not 3) name nothing
// that another machine could reach.
bool systemInfoLinkLocal(const in6_addr& address) {
    const std::uint8_t first = address.s6_addr[0];
    const std::uint8_t second = address.s6_addr[1];
    if (first == 0xfe && (second & 0xc0) == 0x80) {
        return true;
    }
    return first == 0xff && (second & 0x0f) == 2 && (second >> 4) != 3;
}

void systemInfoWrite(norvjson::writer<char>& writer, const OsSystemInfoSource& source,
                     const struct utsname& kernel) {
    const auto member = [&writer](const char* key, const char* value) {
        if (value != nullptr && value[0] != '\0') {
            writer.writeValue(key, value);
        }
    };
    writer.beginObject("uname");
    member("sysname", kernel.sysname);
    member("release", kernel.release);
    member("version", kernel.version);
    member("machine", kernel.machine);
    member("nodename", kernel.nodename);
    writer.endObject();

    writer.beginObject("fqdn");
    long maximum = sysconf(_SC_HOST_NAME_MAX);
    if (maximum <= 0 || maximum > 16384) {
        maximum = 16384;
    }
    std::vector<char> host(static_cast<std::size_t>(maximum) + 1, '\0');
    if (source.gethostname(host.data(), host.size() - 1) != 0) {
        host[0] = '\0';
    }
    member("hostname", host.data());

    char domain[256] = {};
    if (source.getdomainname(domain, sizeof(domain) - 1) == 0 &&
        std::strcmp(domain, "(none)") != 0) {
        member("domainname", domain);
    }

    addrinfo hints{};
    hints.ai_flags = AI_CANONNAME;
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* resolved = nullptr;
    if (source.getaddrinfo(host.data(), "http", &hints, &resolved) == 0) {
        // Freed also when the writer runs out of memory on the way.
        const std::unique_ptr<addrinfo, void (*)(addrinfo*)> resolvedOwner(resolved,
                                                                           source.freeaddrinfo);
        writer.beginArray("addrinfo");
        for (const addrinfo* entry = resolved; entry != nullptr; entry = entry->ai_next) {
            if (entry->ai_canonname != nullptr) {
                writer.writeValue(nullptr, entry->ai_canonname);
            }
        }
        writer.endArray();
    }

    ifaddrs* interfaces = nullptr;
    if (source.getifaddrs(&interfaces) == 0) {
        const std::unique_ptr<ifaddrs, void (*)(ifaddrs*)> interfacesOwner(interfaces,
                                                                           source.freeifaddrs);
        writer.beginArray("getnameinfo");
        for (const ifaddrs* entry = interfaces; entry != nullptr; entry = entry->ifa_next) {
            if (entry->ifa_addr == nullptr || (entry->ifa_flags & IFF_UP) == 0 ||
                (entry->ifa_flags & IFF_LOOPBACK) != 0) {
                continue;
            }
            socklen_t length;
            if (entry->ifa_addr->sa_family == AF_INET) {
                length = sizeof(sockaddr_in);
            } else if (entry->ifa_addr->sa_family == AF_INET6) {
                const auto* address = reinterpret_cast<const sockaddr_in6*>(entry->ifa_addr);
                if (systemInfoLinkLocal(address->sin6_addr)) {
                    continue;
                }
                length = sizeof(sockaddr_in6);
            } else {
                continue;
            }
            char name[1025];
            if (source.getnameinfo(entry->ifa_addr, length, name, sizeof(name), nullptr, 0,
                                   NI_NAMEREQD) == 0) {
                writer.writeValue(nullptr, name);
            }
        }
        writer.endArray();
    }
    writer.endObject();
}

}  // namespace

const OsSystemInfoSource& OsSystemInfoSystemSource() {
    return kSystemInfoSystem;
}

std::uint32_t OsGetSystemInfoJson(nstd::string* text) {
    return OsGetSystemInfoJsonFrom(text, kSystemInfoSystem);
}

std::uint32_t OsGetSystemInfoJsonFrom(nstd::string* text, const OsSystemInfoSource& source) {
    if (text == nullptr) {
        return host_result::kFailure;
    }
    text->clear();
    struct utsname kernel {};
    if (source.uname(&kernel) != 0) {
        return host_result::kFailure;
    }
    try {
        norvjson::writer<char> writer(norvjson::writer<char>::root_object, true);
        systemInfoWrite(writer, source, kernel);
        const std::string& json = writer.str();
        if (!text->insert(text->end(), json.data(), json.data() + json.size())) {
            return host_result::kNotSupported;
        }
    } catch (...) {
        // The writer's streams ran out of memory; nothing may leave this C-style call.
        text->clear();
        return host_result::kFailure;
    }
    return 0;
}
