#pragma once
// Per-process information: the executable path of a process, its start time and its
// working directory.
//
// Both calls return the number of bytes written into `buffer`, or 0 with errno set:
// ESRCH for a process that does not exist, EACCES (or what the system said) for one
// that may not be inspected, EINVAL for an unknown flavour, ENOMEM for a buffer that is
// too small, ENAMETOOLONG for a working directory longer than its field.
// proc_pidpath writes the path NUL-terminated and returns its length.
//
// The records carry only the members that this system reads; the rest of each record
// is reserved, so that the records keep the sizes callers allocate. The real processes
// come from /proc unless a test installed a fake table (libproc_control.h). Any thread
// may call.

#include <cstdint>

inline constexpr int PROC_PIDTBSDINFO = 3;
inline constexpr int PROC_PIDVNODEPATHINFO = 9;

struct proc_bsdinfo {
    std::uint64_t pbi_start_tvsec;  // start, seconds since the epoch
    char pbi_reserved[128];
};
static_assert(sizeof(proc_bsdinfo) == 136);

struct vnode_info_path {
    char vip_reserved[152];
    char vip_path[1024];  // NUL-terminated
};

struct proc_vnodepathinfo {
    vnode_info_path pvi_cdir;  // the current directory
    char pvi_reserved[sizeof(vnode_info_path)];
};
static_assert(sizeof(proc_vnodepathinfo) == 2352);

extern "C" {
int proc_pidpath(int pid, void* buffer, std::uint32_t buffersize);
int proc_pidinfo(int pid, int flavor, std::uint64_t arg, void* buffer, int buffersize);
}
