#pragma once
// Kernel state by management-information name: the process table, one process's
// record, the largest argument block, a process's argument block and the kernel
// release; by text name also the processor type.
//
// These live in namespace `platform`: the C library still exports an old `sysctl`
// symbol and <linux/sysctl.h> declares CTL_KERN and KERN_OSRELEASE with other values,
// so the global names are not ours to take.
//
// sysctl(name, namelen, oldp, oldlenp, newp, newlen) returns 0 or -1 with errno set.
// With `oldp` null it stores in *oldlenp the size to allocate; for the process table
// that size leaves room for five more records than exist, so a table that grows a
// little between the two calls still fits. With a buffer it stores in *oldlenp the
// bytes written. A buffer too small for the whole answer gives ENOMEM (the process
// table and the release text are then written as far as they fit). KERN_PROC_PID of a
// process that does not exist succeeds with *oldlenp 0. KERN_PROCARGS2 of a process
// that does not exist or may not be inspected gives EINVAL; a buffer too small for the
// block receives its first part. Nothing can be set (`newp` gives EPERM); an unknown
// name gives ENOENT.
//
// Records carry only the members this system reads; the rest is reserved so that the
// record keeps its size. The process queries read the real processes from /proc unless
// a test installed a fake table (platform/libproc/libproc_control.h); the release is
// the running kernel's unless sysctl_control.h replaces it. Any thread may call.

#include <sys/time.h>
#include <sys/types.h>

#include <cstddef>

namespace platform {

inline constexpr int CTL_KERN = 1;
inline constexpr int KERN_OSRELEASE = 2;  // {CTL_KERN, KERN_OSRELEASE}: release text
inline constexpr int KERN_ARGMAX = 8;     // {CTL_KERN, KERN_ARGMAX}: 4-byte integer
inline constexpr int KERN_PROC = 14;      // {CTL_KERN, KERN_PROC, KERN_PROC_ALL}
inline constexpr int KERN_PROC_ALL = 0;   //   or {CTL_KERN, KERN_PROC, KERN_PROC_PID, pid}
inline constexpr int KERN_PROC_PID = 1;
inline constexpr int KERN_PROCARGS2 = 49;  // {CTL_KERN, KERN_PROCARGS2, pid}

struct extern_proc {
    timeval p_starttime;  // wall-clock start of the process
    pid_t p_pid;
    char p_reserved[276];
};
static_assert(sizeof(extern_proc) == 296);

struct pcred {
    uid_t p_ruid;  // real user id
    gid_t p_rgid;  // real group id
};

struct eproc {
    pcred e_pcred;
    pid_t e_ppid;  // parent process id
    char e_reserved[340];
};
static_assert(sizeof(eproc) == 352);

struct kinfo_proc {
    extern_proc kp_proc;
    eproc kp_eproc;
};
static_assert(sizeof(kinfo_proc) == 648);

int sysctl(const int* name, unsigned int namelen, void* oldp, std::size_t* oldlenp,
           const void* newp, std::size_t newlen);

// Text names: "kern.osrelease", "kern.argmax", and the processor of this machine as
// "hw.cputype", "hw.cpusubtype" and "hw.cpu64bit_capable" (4-byte integers; an x86-64
// machine reads 7, 3 and 1; another architecture gives ENOENT; sysctl_control.h may set
// other answers).
int sysctlbyname(const char* name, void* oldp, std::size_t* oldlenp, const void* newp,
                 std::size_t newlen);

}  // namespace platform
