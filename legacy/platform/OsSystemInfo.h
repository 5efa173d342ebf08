#pragma once
// The machine's description for diagnostics: the kernel identification and the names under
// which the machine is known on the network, as one pretty-printed JSON object.
//
// Members, in this order, each left out when its text is empty or its lookup fails:
// "uname" {"sysname", "release", "version", "machine", "nodename"} and "fqdn" {"hostname",
// "domainname" (not when it reads "(none)"), "addrinfo" [canonical names of the host name],
// "getnameinfo" [reverse names of the addresses of interfaces that are up and not loopback,
// link-local IPv6 unicast and link-scope multicast left out]}.
//
// The system calls come from a source, so that tests can stand in for the machine's names.
// Reentrant; the resolver calls may block for as long as the system's resolver does.

#include <netdb.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>

#include "modules/ModuleContainers.h"

struct utsname;
struct ifaddrs;

struct OsSystemInfoSource {
    int (*uname)(struct utsname* name);
    int (*gethostname)(char* name, std::size_t length);
    int (*getdomainname)(char* name, std::size_t length);
    int (*getaddrinfo)(const char* node, const char* service, const struct addrinfo* hints,
                       struct addrinfo** result);
    void (*freeaddrinfo)(struct addrinfo* result);
    int (*getifaddrs)(struct ifaddrs** result);
    void (*freeifaddrs)(struct ifaddrs* result);
    int (*getnameinfo)(const struct sockaddr* address, socklen_t addressLength, char* host,
                       socklen_t hostLength, char* service, socklen_t serviceLength, int flags);
};

// The system's own calls.
const OsSystemInfoSource& OsSystemInfoSystemSource();

// Empties `text` and appends the object: host result 0, 5000 for a null text, an
// unreadable kernel identification or no memory to write, 7000 when appending fails.
std::uint32_t OsGetSystemInfoJson(nstd::string* text);
std::uint32_t OsGetSystemInfoJsonFrom(nstd::string* text, const OsSystemInfoSource& source);
