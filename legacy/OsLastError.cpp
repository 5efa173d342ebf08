#include "legacy/OsLastError.h"

namespace {
thread_local std::uint64_t lastError = 0;
}

void OsSetLastError(std::uint32_t kind, std::uint32_t value) {
    lastError = static_cast<std::uint64_t>(value) << 32 | kind;
}

void OsSetLastErrorCode(std::uint32_t code) {
    OsSetLastError(2, code);
}

std::uint64_t OsGetLastErrorPair() {
    return lastError;
}
