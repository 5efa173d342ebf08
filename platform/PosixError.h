#pragma once
// How the stand-ins of POSIX-style calls fail: errno set, the call's failure value returned.

#include <cerrno>

namespace platform_detail {

inline int failWith(int error, int result = -1) {
    errno = error;
    return result;
}

}  // namespace platform_detail
