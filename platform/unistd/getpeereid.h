#pragma once
// getpeereid, the BSD call that names the effective user and group of the process at the
// other end of a connected Unix-domain socket, as the kernel recorded them when that process
// connected (or made the socket pair). Linux keeps the same record as SO_PEERCRED.
//
// 0 with both outputs set, or -1 with errno set (EBADF, ENOTSOCK, ENOTCONN as the kernel
// gives them; EINVAL for a null output). Any thread may call.

#include <sys/types.h>

int getpeereid(int socket, uid_t* euid, gid_t* egid);
