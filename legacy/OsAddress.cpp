#include "legacy/OsAddress.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/un.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "legacy/platform/OsLastError.h"

namespace {

constexpr std::uint32_t kAddressInvalidArgument = 10;

constexpr std::uint32_t kUnixRecordLength = 106;
constexpr std::size_t kUnixPathField = kUnixRecordLength - 2;
constexpr std::size_t kUnixPathMax = 103;
constexpr std::uint32_t kIPv4RecordLength = 16;
constexpr std::uint32_t kIPv6RecordLength = 28;
// Offsets in the BSD layout: the port, the IPv4 address and the IPv6 address.
constexpr std::size_t kPortOffset = 2;
constexpr std::size_t kIPv4Offset = 4;
constexpr std::size_t kIPv6Offset = 8;

// (system family, BSD family).
constexpr std::pair<int, std::int32_t> kAddressFamilies[] = {
    {AF_UNIX, kOsAddressFamilyUnix},
    {AF_INET, kOsAddressFamilyIPv4},
    {AF_INET6, kOsAddressFamilyIPv6},
};

std::int32_t bsdFamilyOf(int nativeFamily) {
    for (const auto& [native, bsd] : kAddressFamilies) {
        if (native == nativeFamily) {
            return bsd;
        }
    }
    return nativeFamily & 0xFF;
}

int nativeFamilyOf(std::int32_t bsdFamily) {
    for (const auto& [native, bsd] : kAddressFamilies) {
        if (bsd == bsdFamily) {
            return native;
        }
    }
    return AF_UNSPEC;
}

// The resolver's failure codes in the BSD numbering that the last error keeps.
std::uint32_t bsdResolverCode(int code) {
    constexpr std::pair<int, std::uint32_t> kResolverCodes[] = {
        {EAI_ADDRFAMILY, 1}, {EAI_AGAIN, 2},     {EAI_BADFLAGS, 3}, {EAI_FAIL, 4},
        {EAI_FAMILY, 5},     {EAI_MEMORY, 6},    {EAI_NODATA, 7},   {EAI_NONAME, 8},
        {EAI_SERVICE, 9},    {EAI_SOCKTYPE, 10}, {EAI_SYSTEM, 11},  {EAI_OVERFLOW, 14},
    };
    for (const auto& [native, bsd] : kResolverCodes) {
        if (native == code) {
            return bsd;
        }
    }
    return 4;  // a failure the resolver has no other name for
}

// A zero-filled record with room for `length` address bytes and a NUL after them, so that a
// path read from any Unix-domain record ends; null with ENOMEM.
OsAddress* newRecord(std::uint32_t length) {
    auto* record = static_cast<OsAddress*>(std::calloc(1, sizeof(OsAddress)));
    auto* bytes = static_cast<std::uint8_t*>(std::calloc(1, std::size_t{length} + 1));
    if (record == nullptr || bytes == nullptr) {
        std::free(record);
        std::free(bytes);
        OsSetLastError(LastErrorKind::System, ENOMEM);
        return nullptr;
    }
    record->bytes = bytes;
    record->length = length;
    return record;
}

std::int32_t familyByte(const OsAddress* address) {
    return address != nullptr && address->bytes != nullptr && address->length >= 2
               ? address->bytes[1]
               : -1;
}

bool isUnixRecord(const OsAddress* address) {
    return familyByte(address) == kOsAddressFamilyUnix && address->length == kUnixRecordLength;
}

std::uint16_t recordPort(const OsAddress* address) {
    return static_cast<std::uint16_t>(address->bytes[kPortOffset] << 8 |
                                      address->bytes[kPortOffset + 1]);
}

std::uint64_t bigEndianAt(const std::uint8_t* bytes, std::size_t count) {
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < count; ++i) {
        value = value << 8 | bytes[i];
    }
    return value;
}

int threeWay(std::uint64_t a, std::uint64_t b) {
    return a < b ? -1 : (a > b ? 1 : 0);
}

// The address bytes of a record of the family, and its port; null with layer code 10.
const std::uint8_t* rawAddress(const OsAddress* address, std::int32_t family, std::size_t offset,
                               std::size_t count, std::uint16_t* port) {
    if (familyByte(address) != family || address->length < offset + count) {
        OsSetLastErrorCode(kAddressInvalidArgument);
        return nullptr;
    }
    if (port != nullptr) {
        *port = recordPort(address);
    }
    return address->bytes + offset;
}

void clearText(char* buffer, std::size_t size) {
    if (buffer != nullptr && size != 0) {
        buffer[0] = '\0';
    }
}

char* failText(char* buffer, std::size_t size, LastErrorKind kind, std::uint32_t value) {
    clearText(buffer, size);
    OsSetLastError(kind, value);
    return nullptr;
}

// The path of a 106-byte record, whole, or nothing.
char* copyUnixPath(const OsAddress* address, char* buffer, std::size_t size) {
    const char* path = reinterpret_cast<const char*>(address->bytes) + 2;
    const std::size_t length = strnlen(path, kUnixPathField);
    if (buffer == nullptr || length >= size) {
        return failText(buffer, size, LastErrorKind::System, ENAMETOOLONG);
    }
    std::memcpy(buffer, path, length);
    buffer[length] = '\0';
    return buffer;
}

char* numericText(const OsAddress* address, int family, char* buffer, std::size_t size,
                  std::uint16_t* port) {
    const std::size_t offset = family == AF_INET ? kIPv4Offset : kIPv6Offset;
    const std::uint32_t minimum = family == AF_INET ? kIPv4Offset + 4 : kIPv6Offset + 16;
    if (address->length < minimum || buffer == nullptr) {
        return failText(buffer, size, LastErrorKind::Layer, kAddressInvalidArgument);
    }
    if (inet_ntop(family, address->bytes + offset, buffer, static_cast<socklen_t>(size)) ==
        nullptr) {
        return failText(buffer, size, LastErrorKind::System, static_cast<std::uint32_t>(errno));
    }
    if (port != nullptr) {
        *port = recordPort(address);
    }
    return buffer;
}

}  // namespace

bool OsAddressToNative(const OsAddress* address, sockaddr_storage& native, socklen_t& length) {
    if (address == nullptr || address->bytes == nullptr || address->length < 2) {
        OsSetLastErrorCode(kAddressInvalidArgument);
        return false;
    }
    const int family = nativeFamilyOf(address->bytes[1]);
    if (family == AF_UNSPEC) {
        OsSetLastError(LastErrorKind::System, EAFNOSUPPORT);
        return false;
    }
    // Past the two leading bytes the BSD layout and the system's agree field by field.
    static_assert(offsetof(sockaddr_in, sin_port) == kPortOffset &&
                  offsetof(sockaddr_in, sin_addr) == kIPv4Offset &&
                  offsetof(sockaddr_in6, sin6_addr) == kIPv6Offset &&
                  offsetof(sockaddr_un, sun_path) == 2);
    const std::size_t count = std::min<std::size_t>(address->length, sizeof native);
    native = {};
    std::memcpy(reinterpret_cast<std::uint8_t*>(&native) + 2, address->bytes + 2, count - 2);
    native.ss_family = static_cast<sa_family_t>(family);
    length = static_cast<socklen_t>(count);
    return true;
}

OsAddress* OsAddressFromNative(const sockaddr* native, socklen_t length) {
    const std::uint32_t count = std::max<std::uint32_t>(length, 2);
    OsAddress* record = newRecord(count);
    if (record == nullptr) {
        return nullptr;
    }
    if (length > 2) {
        std::memcpy(record->bytes + 2, reinterpret_cast<const std::uint8_t*>(native) + 2,
                    length - 2);
    }
    record->bytes[0] = static_cast<std::uint8_t>(std::min<std::uint32_t>(count, 0xFF));
    record->bytes[1] = length >= sizeof(sa_family_t)
                           ? static_cast<std::uint8_t>(bsdFamilyOf(native->sa_family))
                           : 0;
    return record;
}

OsAddress* OsResolveAddress(const char* host, int port, std::uint32_t flags) {
    char portText[16];
    std::snprintf(portText, sizeof portText, "%i", port);
    addrinfo hints{};
    if ((flags & 2U) != 0) {
        hints.ai_family = AF_INET6;
    } else if ((flags & 1U) != 0) {
        hints.ai_family = AF_INET;
    }
    hints.ai_flags =
        ((flags & 4U) != 0 ? AI_PASSIVE : 0) | ((flags & 8U) != 0 ? AI_NUMERICHOST : 0);
    if ((flags & 0x100U) != 0) {
        hints.ai_socktype = SOCK_STREAM;
    } else if ((flags & 0x200U) != 0) {
        hints.ai_socktype = SOCK_DGRAM;
    }
    addrinfo* found = nullptr;
    const int result = getaddrinfo(host, portText, flags != 0 ? &hints : nullptr, &found);
    if (result != 0) {
        OsSetLastError(LastErrorKind::Resolver, bsdResolverCode(result));
        return nullptr;
    }
    OsAddress* first = nullptr;
    OsAddress** tail = &first;
    for (const addrinfo* entry = found; entry != nullptr; entry = entry->ai_next) {
        OsAddress* record = OsAddressFromNative(entry->ai_addr, entry->ai_addrlen);
        if (record == nullptr) {
            OsAddressFree(first);
            freeaddrinfo(found);
            return nullptr;
        }
        record->family = bsdFamilyOf(entry->ai_family);
        record->type = entry->ai_socktype;
        record->protocol = entry->ai_protocol;
        *tail = record;
        tail = &record->next;
    }
    freeaddrinfo(found);
    return first;
}

OsAddress* OsResolveAddressIPv4(const char* host, int port) {
    return OsResolveAddress(host, port, 1);
}

OsAddress* OsResolveAddressIPv6(const char* host, int port) {
    return OsResolveAddress(host, port, 2);
}

OsAddress* OsUnixSocketAddress(const char* path) {
    if (path != nullptr && strnlen(path, kUnixPathMax + 1) > kUnixPathMax) {
        OsSetLastError(LastErrorKind::System, ENAMETOOLONG);
        return nullptr;
    }
    OsAddress* record = newRecord(kUnixRecordLength);
    if (record == nullptr) {
        return nullptr;
    }
    record->bytes[1] = kOsAddressFamilyUnix;
    if (path != nullptr) {
        // The first byte is copied as it is, so that a leading NUL (an abstract name) stays.
        record->bytes[2] = static_cast<std::uint8_t>(path[0]);
        if (path[0] != '\0') {
            std::memcpy(record->bytes + 3, path + 1, std::strlen(path + 1));
        }
    }
    return record;
}

OsAddress* OsAddressFromBytes(const void* bytes, int port, std::uint32_t flags) {
    OsAddress* record = nullptr;
    std::int32_t family = 0;
    switch (flags & 3U) {
        case 3:
            record = OsUnixSocketAddress(static_cast<const char*>(bytes));
            family = kOsAddressFamilyUnix;
            break;
        case 2:
        case 1: {
            const bool v6 = (flags & 3U) == 2;
            family = v6 ? kOsAddressFamilyIPv6 : kOsAddressFamilyIPv4;
            record = newRecord(v6 ? kIPv6RecordLength : kIPv4RecordLength);
            if (record != nullptr) {
                record->bytes[0] = static_cast<std::uint8_t>(record->length);
                record->bytes[1] = static_cast<std::uint8_t>(family);
                record->bytes[kPortOffset] = static_cast<std::uint8_t>(port >> 8);
                record->bytes[kPortOffset + 1] = static_cast<std::uint8_t>(port);
                std::memcpy(record->bytes + (v6 ? kIPv6Offset : kIPv4Offset), bytes, v6 ? 16 : 4);
            }
            break;
        }
        default:
            OsSetLastError(LastErrorKind::System, EAFNOSUPPORT);
            return nullptr;
    }
    if (record != nullptr) {
        record->family = family;
        const std::uint32_t kind = (flags >> 8) & 3U;
        record->type = kind == 1 || kind == 2 ? static_cast<std::int32_t>(kind) : 0;
    }
    return record;
}

int OsSocketAddressFamily(const OsAddress* address) {
    switch (familyByte(address)) {
        case kOsAddressFamilyIPv4:
            return 1;
        case kOsAddressFamilyIPv6:
            return 2;
        case kOsAddressFamilyUnix:
            return 3;
        default:
            return -1;
    }
}

const std::uint8_t* OsAddressIPv4(const OsAddress* address, std::uint16_t* port) {
    return rawAddress(address, kOsAddressFamilyIPv4, kIPv4Offset, 4, port);
}

const std::uint8_t* OsAddressIPv6(const OsAddress* address, std::uint16_t* port) {
    return rawAddress(address, kOsAddressFamilyIPv6, kIPv6Offset, 16, port);
}

const char* OsAddressUnixPath(const OsAddress* address) {
    if (!isUnixRecord(address)) {
        OsSetLastErrorCode(kAddressInvalidArgument);
        return nullptr;
    }
    return reinterpret_cast<const char*>(address->bytes) + 2;
}

char* OsAddressToString(const OsAddress* address, char* buffer, std::size_t size,
                        std::uint16_t* port) {
    switch (familyByte(address)) {
        case kOsAddressFamilyIPv4:
            return numericText(address, AF_INET, buffer, size, port);
        case kOsAddressFamilyIPv6:
            return numericText(address, AF_INET6, buffer, size, port);
        case kOsAddressFamilyUnix:
            if (port != nullptr) {
                *port = 0;
            }
            return OsAddressUnixPathCopy(address, buffer, size);
        case -1:
            return failText(buffer, size, LastErrorKind::Layer, kAddressInvalidArgument);
        default:
            return failText(buffer, size, LastErrorKind::System, EAFNOSUPPORT);
    }
}

char* OsAddressIPv4ToString(const OsAddress* address, char* buffer, std::size_t size,
                            std::uint16_t* port) {
    if (familyByte(address) != kOsAddressFamilyIPv4) {
        return failText(buffer, size, LastErrorKind::Layer, kAddressInvalidArgument);
    }
    return numericText(address, AF_INET, buffer, size, port);
}

char* OsAddressIPv6ToString(const OsAddress* address, char* buffer, std::size_t size,
                            std::uint16_t* port) {
    if (familyByte(address) != kOsAddressFamilyIPv6) {
        return failText(buffer, size, LastErrorKind::Layer, kAddressInvalidArgument);
    }
    return numericText(address, AF_INET6, buffer, size, port);
}

char* OsAddressUnixPathCopy(const OsAddress* address, char* buffer, std::size_t size) {
    if (!isUnixRecord(address)) {
        return failText(buffer, size, LastErrorKind::System, EAFNOSUPPORT);
    }
    return copyUnixPath(address, buffer, size);
}

OsAddress* OsAddressNext(const OsAddress* address) {
    return address != nullptr ? address->next : nullptr;
}

void OsAddressFree(OsAddress* address) {
    while (address != nullptr) {
        OsAddress* next = address->next;
        std::free(address->bytes);
        std::free(address);
        address = next;
    }
}

OsAddress* OsAddressCopy(const OsAddress* address) {
    OsAddress* first = nullptr;
    OsAddress** tail = &first;
    for (; address != nullptr; address = address->next) {
        OsAddress* record = newRecord(address->length);
        if (record == nullptr) {
            OsAddressFree(first);
            return nullptr;
        }
        if (address->bytes != nullptr) {
            std::memcpy(record->bytes, address->bytes, address->length);
        }
        record->family = address->family;
        record->type = address->type;
        record->protocol = address->protocol;
        *tail = record;
        tail = &record->next;
    }
    return first;
}

int OsAddressCompare(const OsAddress* first, const OsAddress* second) {
    const std::int32_t family = familyByte(first);
    const std::int32_t other = familyByte(second);
    if (family == -1 || other == -1) {
        return -1;
    }
    if (family != other) {
        return family - other;
    }
    const std::uint32_t shorter = std::min(first->length, second->length);
    int order = 0;
    switch (family) {
        case kOsAddressFamilyUnix:
            return std::memcmp(first->bytes + 2, second->bytes + 2,
                               std::min<std::size_t>(shorter - 2, kUnixPathField));
        case kOsAddressFamilyIPv6:
            if (shorter < kIPv6Offset + 16) {
                return -1;
            }
            order = threeWay(bigEndianAt(first->bytes + kIPv6Offset, 8),
                             bigEndianAt(second->bytes + kIPv6Offset, 8));
            if (order == 0) {
                order = threeWay(bigEndianAt(first->bytes + kIPv6Offset + 8, 8),
                                 bigEndianAt(second->bytes + kIPv6Offset + 8, 8));
            }
            break;
        case kOsAddressFamilyIPv4:
            if (shorter < kIPv4Offset + 4) {
                return -1;
            }
            order = threeWay(bigEndianAt(first->bytes + kIPv4Offset, 4),
                             bigEndianAt(second->bytes + kIPv4Offset, 4));
            break;
        default:
            return -1;
    }
    return order != 0 ? order : recordPort(first) - recordPort(second);
}
