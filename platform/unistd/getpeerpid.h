#pragma once
// getpeerpid, the process id of the process at the other end of a connected Unix-domain
// socket, as the kernel recorded it when that process connected (or made the socket pair).
// macOS gives it as the socket option LOCAL_PEERPID of level SOL_LOCAL, Linux as the pid of
// SO_PEERCRED; neither has a call of this name, so this is the one place that asks. Defined
// beside getpeereid (getpeereid.cpp), which reads the same record.
//
// 0 with the output set, or -1 with errno set (EBADF, ENOTSOCK, ENOTCONN as the kernel gives
// them; EINVAL for a null output). Any thread may call.

#include <sys/types.h>

int getpeerpid(int socket, pid_t* pid);
