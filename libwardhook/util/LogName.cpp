/*
 * The overload without arguments supplies the current process and time; the other builds the name
 * from its arguments and the time zone.
 */
#include "libwardhook/util/LogName.h"

#include <unistd.h>

namespace macOS_hips {

std::string get_logname() {
    return get_logname(getpid(), std::time(nullptr));
}

std::string get_logname(pid_t pid, std::time_t when) {
    std::tm local{};
    char stamp[32] = {};
    if (localtime_r(&when, &local) == nullptr ||
        std::strftime(stamp, sizeof stamp, "%d.%m.%Y %H:%M:%S", &local) == 0) {
        // Failed formatting leaves the buffer unspecified, so it is emptied and the name keeps its
        // shape without a time.
        stamp[0] = '\0';
    }
    return "/Library/Logs/hips[" + std::to_string(pid) + "] " + stamp + ".log";
}

}  // namespace macOS_hips
