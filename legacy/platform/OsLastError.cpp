#include "legacy/platform/OsLastError.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iterator>
#include <utility>

namespace {
thread_local std::uint64_t lastError = 0;

constexpr std::uint32_t kResolverOutOfMemory = 6;  // EAI_MEMORY of the resolver's numbering

// (host result code, layer error number), sorted by code.
constexpr std::pair<std::uint32_t, std::uint32_t> kHostCodeErrors[] = {
    {0, 0},       {5000, 1},   {6000, 7},   {6002, 11},  {6003, 8},     {6005, 86},  {7001, 91},
    {7002, 2},    {7003, 86},  {7004, 87},  {7005, 88},  {7008, 89},    {7009, 8},   {7010, 10},
    {7011, 10},   {7012, 10},  {7014, 90},  {7015, 91},  {7016, 92},    {7018, 13},  {7019, 14},
    {7020, 12},   {7021, 19},  {7022, 15},  {7023, 99},  {7025, 97},    {7500, 3},   {7501, 3},
    {8000, 2003}, {9000, 86},  {9001, 87},  {9002, 88},  {9006, 13},    {9009, 14},  {9010, 11},
    {9011, 12},   {11501, 46}, {11502, 15}, {12003, 20}, {12004, 3001}, {14001, 47}, {14004, 86},
    {14005, 86},  {14009, 47}, {14010, 46}, {14011, 7},  {14014, 11},   {15000, 91}, {15001, 47}};
static_assert(std::is_sorted(std::begin(kHostCodeErrors), std::end(kHostCodeErrors)));

constexpr std::uint32_t kHostCodeUnknown = 2002;

// (layer error number, host result code), sorted by number.
constexpr std::pair<std::uint32_t, std::uint32_t> kErrorHostCodes[] = {
    {0, 0},     {2, 7002},  {3, 7004},  {4, 7005},  {8, 7009},  {10, 7010},   {11, 7016},
    {12, 7020}, {13, 7018}, {14, 7019}, {97, 7025}, {99, 7023}, {3001, 12004}};
static_assert(std::is_sorted(std::begin(kErrorHostCodes), std::end(kErrorHostCodes)));

constexpr std::uint32_t kHostCodeGeneralFailure = 5000;

// The second of the pair whose first is `key`, or `otherwise`.
std::uint32_t lookUpCodePair(const std::pair<std::uint32_t, std::uint32_t>* first,
                             const std::pair<std::uint32_t, std::uint32_t>* last, std::uint32_t key,
                             std::uint32_t otherwise) {
    const auto* found = std::lower_bound(
        first, last, key,
        [](const auto& entry, std::uint32_t wanted) { return entry.first < wanted; });
    return found != last && found->first == key ? found->second : otherwise;
}
}  // namespace

void OsSetLastError(LastErrorKind kind, std::uint32_t value) {
    lastError = static_cast<std::uint64_t>(value) << 32 | static_cast<std::uint32_t>(kind);
}

void OsSetLastErrorCode(std::uint32_t code) {
    OsSetLastError(LastErrorKind::Layer, code);
}

std::uint64_t OsGetLastErrorPair() {
    return lastError;
}

void OsSetLastErrorPair(std::uint64_t pair) {
    lastError = pair;
}

std::uint32_t OsGetLastError() {
    const auto kind = static_cast<LastErrorKind>(static_cast<std::uint32_t>(lastError));
    const auto value = static_cast<std::uint32_t>(lastError >> 32);
    switch (kind) {
        case LastErrorKind::System:
            return OsErrnoToErrorCode(static_cast<int>(value));
        case LastErrorKind::Resolver:
            return value == kResolverOutOfMemory ? 2 : 1;
        case LastErrorKind::Layer:
            return value;
        case LastErrorKind::Host:
            return HostCodeToOsError(value);
        default:
            return 5;
    }
}

std::uint32_t OsErrnoToErrorCode(int error) {
    switch (error) {
        case 0:
            return 0;
        case ENOMEM:
            return 2;
        case EIO:
            return 3;
        case ERANGE:
        case ENAMETOOLONG:
            return 8;
        case EFAULT:
        case EINVAL:
            return 10;
        case ENOENT:
        case ENOTDIR:
        case ENODATA:
            return 11;
        case EACCES:
            return 13;
        case ETIMEDOUT:
            return 15;
        case EAGAIN:
        case EINPROGRESS:
            return 16;
        case EINTR:
            return 17;
        case ECONNREFUSED:
            return 23;
        case EPIPE:
            return 25;
        case ENOTCONN:
            return 26;
        case ECONNRESET:
            return 27;
        case EPERM:
            return 29;
        case ESRCH:
            return 30;
        case ENXIO:
            return 31;
        case E2BIG:
            return 32;
        case ENOEXEC:
            return 33;
        case EBADF:
            return 34;
        case ECHILD:
            return 35;
        case ENOTBLK:
            return 36;
        case EBUSY:
            return 37;
        case EEXIST:
            return 38;
        case EXDEV:
            return 39;
        case ENODEV:
            return 40;
        case EISDIR:
            return 41;
        case ENFILE:
            return 42;
        case EMFILE:
            return 43;
        case ENOTTY:
            return 44;
        case ETXTBSY:
            return 45;
        case EFBIG:
            return 46;
        case ENOSPC:
            return 47;
        case ESPIPE:
            return 48;
        case EROFS:
            return 49;
        case EMLINK:
            return 50;
        case ENOSYS:
            return 51;
        case ENOTEMPTY:
            return 52;
        case ELOOP:
            return 53;
        case ENOMSG:
            return 54;
        case ETIME:
            return 56;
        case EPROTO:
            return 58;
        case EBADMSG:
            return 59;
        case EOVERFLOW:
            return 60;
        case EUSERS:
            return 62;
        case ENOTSOCK:
            return 63;
        case EDESTADDRREQ:
            return 64;
        case EMSGSIZE:
            return 65;
        case EPROTOTYPE:
            return 66;
        case ENOPROTOOPT:
            return 67;
        case EPROTONOSUPPORT:
            return 68;
        case ESOCKTNOSUPPORT:
            return 69;
        case EPFNOSUPPORT:
            return 70;
        case EAFNOSUPPORT:
            return 71;
        case EADDRINUSE:
            return 72;
        case EADDRNOTAVAIL:
            return 73;
        case ENETDOWN:
            return 74;
        case ENETUNREACH:
            return 75;
        case ENETRESET:
            return 76;
        case ECONNABORTED:
            return 77;
        case ENOBUFS:
            return 78;
        case EHOSTDOWN:
            return 79;
        case EHOSTUNREACH:
            return 80;
        case EALREADY:
            return 81;
        case EDQUOT:
            return 83;
        case ECANCELED:
            return 85;
        default:
            return 1;
    }
}

const char* OsErrorString(int error) {
    return std::strerror(error);
}

std::uint32_t HostCodeToOsError(std::uint32_t hostCode) {
    return lookUpCodePair(std::begin(kHostCodeErrors), std::end(kHostCodeErrors), hostCode,
                          kHostCodeUnknown);
}

std::uint32_t OsErrorToHostCode(std::uint32_t layerError) {
    return lookUpCodePair(std::begin(kErrorHostCodes), std::end(kErrorHostCodes), layerError,
                          kHostCodeGeneralFailure);
}

void OsSetLastErrorFromHostCode(std::uint32_t hostCode) {
    OsSetLastErrorCode(HostCodeToOsError(hostCode));
}

const char* OsLastErrorText() {
    return "Unknown error";
}

std::uint32_t OsErrorToResultCode(std::uint32_t layerError) {
    constexpr std::uint32_t base = 0x14100000;
    std::uint32_t offset = 0x01;
    if (layerError <= 24) {
        offset = layerError;
    } else if (layerError == 25 || layerError == 26) {
        offset = layerError - 25 + 0x5D;
    } else if (layerError == 27 || layerError == 28) {
        offset = layerError - 27 + 0x19;
    } else if (layerError >= 29 && layerError <= 85) {
        offset = layerError + 7;
    } else if (layerError >= 86 && layerError <= 92) {
        offset = layerError + 9;
    } else if (layerError == 96) {
        offset = 0x68;
    } else if (layerError == 97) {
        offset = 0x67;
    } else if (layerError == 99) {
        offset = 0x69;
    } else if (layerError >= 1000 && layerError <= 1003) {
        offset = layerError - 1000 + 0x1B;
    } else if (layerError >= 2000 && layerError <= 2003) {
        offset = layerError - 2000 + 0x1F;
    } else if (layerError == 3001) {
        offset = 0x66;
    }
    return base + offset;
}
