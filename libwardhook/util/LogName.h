#pragma once
// The name of the log file the library would write: "/Library/Logs/hips[<pid>] <local time
// as %d.%m.%Y %H:%M:%S>.log". The library opens no log (its logging is switched off at
// create), so nothing of its own calls this; hosts that keep a log for it name it so.

#include <sys/types.h>

#include <ctime>
#include <string>

namespace macOS_hips {

// For this process, now.
std::string get_logname();
// For `pid` at `when`, in the local time zone.
std::string get_logname(pid_t pid, std::time_t when);

}  // namespace macOS_hips
