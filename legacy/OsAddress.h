#pragma once
// Address records of the OS layer's sockets, their resolution and their text.
//
// A record holds the socket address bytes in the BSD layout whatever system runs the layer:
// byte 0 a length, byte 1 the family (1 Unix domain, 2 IPv4, 30 IPv6), then the family's
// fields as the system has them after its own two-byte family (the port in network order at
// byte 2; the IPv4 address at byte 4, the IPv6 address at byte 8). Unix-domain records made
// by the layer are 106 bytes: length byte 0, family byte 1 and a 104-byte NUL-terminated path
// field. Records are translated to the system's own form only where a system call takes
// them, so that stored and compared records look the same everywhere.
//
// Records are owned by whoever receives them and freed, with every record chained after
// them, by OsAddressFree. Failures return null (or -1) and leave the reason in the calling
// thread's last error (legacy/platform/OsLastError.h): errno for system failures, the
// resolver's code for a failed resolution, layer code 10 for a wrong family or a missing
// record. A text operation that fails leaves a buffer of non-zero size empty. Reentrant.

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>

struct OsAddress {
    std::uint8_t* bytes;  // `length` bytes in the BSD layout, followed by one NUL byte
    std::uint32_t length;
    // From the resolver (or the creation flags of OsAddressFromBytes); 0 in records of
    // received or local addresses. The family in the BSD numbering, as in the bytes.
    std::int32_t family;
    std::int32_t type;
    std::int32_t protocol;
    OsAddress* next;
};

// Families of the records' family byte.
inline constexpr std::int32_t kOsAddressFamilyUnix = 1;
inline constexpr std::int32_t kOsAddressFamilyIPv4 = 2;
inline constexpr std::int32_t kOsAddressFamilyIPv6 = 30;

// Resolution flags: bit 0 IPv4 only, bit 1 IPv6 only (wins over bit 0), bit 2 passive, bit 3
// numeric host only, 0x100 stream sockets, 0x200 datagram sockets (0x100 wins). 0 passes no
// hints to the resolver at all. The list in the resolver's order, or null; a resolver failure
// is kept as its code (kind 1 of the last error) in the resolver's BSD numbering.
OsAddress* OsResolveAddress(const char* host, int port, std::uint32_t flags);
OsAddress* OsResolveAddressIPv4(const char* host, int port);
OsAddress* OsResolveAddressIPv6(const char* host, int port);

// A 106-byte Unix-domain record of the path. A leading NUL byte is kept as it is. A path of
// more than 103 bytes would not fit the path field and fails with ENAMETOOLONG: cutting it
// would name another socket.
OsAddress* OsUnixSocketAddress(const char* path);

// A record from raw bytes. Flags bits 0-1: 1 IPv4 (4 address bytes, a 16-byte record), 2 IPv6
// (16 bytes, a 28-byte record), 3 Unix domain (`bytes` is a path, as OsUnixSocketAddress);
// bits 8-9: 1 stream, 2 datagram, stored as the record's type. The port is in host order.
// Another family fails with EAFNOSUPPORT.
OsAddress* OsAddressFromBytes(const void* bytes, int port, std::uint32_t flags);

// 1 IPv4, 2 IPv6, 3 Unix domain; -1 for anything else or no record.
int OsSocketAddressFamily(const OsAddress* address);

// The 4 or 16 address bytes inside the record and, when asked, its port in host order; null
// with layer code 10 for another family or no record.
const std::uint8_t* OsAddressIPv4(const OsAddress* address, std::uint16_t* port);
const std::uint8_t* OsAddressIPv6(const OsAddress* address, std::uint16_t* port);

// The path inside a 106-byte Unix-domain record; null with layer code 10 otherwise.
const char* OsAddressUnixPath(const OsAddress* address);

// The numeric text of the address in the buffer (the path of a 106-byte Unix-domain record)
// and, when asked, the port in host order: the buffer, or null. A Unix-domain record of
// another length fails with EAFNOSUPPORT, a path longer than the buffer with ENAMETOOLONG.
char* OsAddressToString(const OsAddress* address, char* buffer, std::size_t size,
                        std::uint16_t* port);
// As OsAddressToString for one family; another fails with layer code 10.
char* OsAddressIPv4ToString(const OsAddress* address, char* buffer, std::size_t size,
                            std::uint16_t* port);
char* OsAddressIPv6ToString(const OsAddress* address, char* buffer, std::size_t size,
                            std::uint16_t* port);
// The path of a 106-byte record in the buffer: the buffer, or null (EAFNOSUPPORT for another
// record, ENAMETOOLONG when the path does not fit).
char* OsAddressUnixPathCopy(const OsAddress* address, char* buffer, std::size_t size);

// The record after this one, or null.
OsAddress* OsAddressNext(const OsAddress* address);
// Null is allowed.
void OsAddressFree(OsAddress* address);
// A copy of the record and of every record after it; null for null or when memory runs out.
OsAddress* OsAddressCopy(const OsAddress* address);

// Orders by family byte first (2 before 30). Equal Unix-domain records compare their path
// fields bytewise; IPv6 and IPv4 compare their address bytes as big-endian numbers (-1, 0 or
// 1) and equal addresses their ports (the difference in host order). Records of any other
// family, or too short for their family, give -1.
int OsAddressCompare(const OsAddress* first, const OsAddress* second);

// The system's own socket address of a record, for the system calls that take one: false
// with layer code 10 (no record) or EAFNOSUPPORT (a family the layer does not know).
bool OsAddressToNative(const OsAddress* address, sockaddr_storage& native, socklen_t& length);
// A new record of an address the system gave, in the BSD layout; null when memory runs out.
OsAddress* OsAddressFromNative(const sockaddr* native, socklen_t length);
