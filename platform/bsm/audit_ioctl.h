#pragma once
// Requests to the audit pipe device, which hands out the system's BSM audit records.
//
// platform::ioctl(fd, request, argument) is the one way the library sends a device
// request. Linux has no audit pipe: the device is a FIFO, either "/dev/auditpipe" under the
// file-system root (Foundation.h), which whoever feeds the agent's records makes, or in
// tests the one of platform/bsm/auditpipe_control.h. The first request to the FIFO at the
// root makes its device, which from then on holds the FIFO open for reading and writing, so
// that its reader never sees an end. On either device it answers the requests below: 0 on success,
// -1 with errno set (EINVAL for a value the device does not take, EFAULT for a null argument,
// ENOTTY for a request it does not know, or the error a test asked for). Any other descriptor gets
// the system's ioctl. Any thread may call.
//
// Arguments: SET_PRESELECT_MODE takes an int (a mode below), GET_QLIMIT_MAX gives and
// SET_QLIMIT takes an unsigned 32-bit queue limit in records, the two SET_PRESELECT
// requests take an au_mask_t of audit classes, FLUSH takes nothing and discards the
// records the device holds, GET_DROPS gives the unsigned 64-bit count of records the
// device dropped.

#include <cstdint>

struct au_mask_t {
    std::uint32_t am_success;  // classes selected when the call succeeded
    std::uint32_t am_failure;  // classes selected when it failed
};

namespace platform_detail {

// Requests are numbered as BSD numbers them: direction, argument size, group 'A' and a
// number.
constexpr unsigned long auditPipeRequest(unsigned long direction, unsigned long size,
                                         unsigned long number) {
    return direction | ((size & 0x1fff) << 16) | (static_cast<unsigned long>('A') << 8) | number;
}
inline constexpr unsigned long kRequestNone = 0x20000000;
inline constexpr unsigned long kRequestOut = 0x40000000;  // the device fills the argument
inline constexpr unsigned long kRequestIn = 0x80000000;   // the device reads the argument

}  // namespace platform_detail

inline constexpr unsigned long AUDITPIPE_SET_QLIMIT =
    platform_detail::auditPipeRequest(platform_detail::kRequestIn, 4, 3);
inline constexpr unsigned long AUDITPIPE_GET_QLIMIT_MAX =
    platform_detail::auditPipeRequest(platform_detail::kRequestOut, 4, 5);
inline constexpr unsigned long AUDITPIPE_SET_PRESELECT_FLAGS =
    platform_detail::auditPipeRequest(platform_detail::kRequestIn, sizeof(au_mask_t), 7);
inline constexpr unsigned long AUDITPIPE_SET_PRESELECT_NAFLAGS =
    platform_detail::auditPipeRequest(platform_detail::kRequestIn, sizeof(au_mask_t), 9);
inline constexpr unsigned long AUDITPIPE_SET_PRESELECT_MODE =
    platform_detail::auditPipeRequest(platform_detail::kRequestIn, sizeof(int), 15);
inline constexpr unsigned long AUDITPIPE_FLUSH =
    platform_detail::auditPipeRequest(platform_detail::kRequestNone, 0, 16);
inline constexpr unsigned long AUDITPIPE_GET_DROPS =
    platform_detail::auditPipeRequest(platform_detail::kRequestOut, 8, 102);

static_assert(AUDITPIPE_SET_PRESELECT_MODE == 0x8004410F);
static_assert(AUDITPIPE_GET_QLIMIT_MAX == 0x40044105);
static_assert(AUDITPIPE_SET_QLIMIT == 0x80044103);
static_assert(AUDITPIPE_SET_PRESELECT_FLAGS == 0x80084107);
static_assert(AUDITPIPE_SET_PRESELECT_NAFLAGS == 0x80084109);

// Preselection modes: by the system trail's masks, or by the pipe's own.
inline constexpr int AUDITPIPE_PRESELECT_MODE_TRAIL = 1;
inline constexpr int AUDITPIPE_PRESELECT_MODE_LOCAL = 2;

namespace platform {

int ioctl(int fd, unsigned long request, void* argument);

}  // namespace platform
