#include "legacy/platform/OsHostPath.h"

#include <cerrno>
#include <climits>
#include <cstring>

#include "legacy/platform/OsLastError.h"
#include "libwardhook/tutils/Charsets.h"

bool OsNarrowHostPath(const char16_t* text, char* buffer) {
    // Room for one more character of the longest kind: a conversion that stopped for want of
    // room has then written more than fits the path buffer.
    char converted[kOsHostPathSize + MB_LEN_MAX];
    const std::size_t length = tutils::MakeAnsiStringFromUnicode(text, converted, sizeof converted);
    if (length >= kOsHostPathSize) {
        buffer[0] = '\0';
        OsSetLastError(LastErrorKind::System, ENAMETOOLONG);
        return false;
    }
    std::memcpy(buffer, converted, length + 1);
    return true;
}
