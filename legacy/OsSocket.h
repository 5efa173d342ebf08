#pragma once
// Sockets of the OS layer: thin calls over BSD sockets that return a byte count, 0 or -1
// and leave the reason of a failure in the calling thread's last error (OsLastError.h):
// kind 0 with errno for a system failure, layer code 10 for a socket of -1 or a missing
// value, layer code 15 when a wait runs out of time. Reentrant; no state of their own.
//
// The flags of receive and send are masked to their two low bits (1 out-of-band, 2 peek)
// before they reach the system; sends never raise SIGPIPE.

#include <cstddef>
#include <cstdint>

// One recv(): the bytes received, 0 at the end of the stream, or -1.
std::int64_t OsSocketRecv(int socket, void* buffer, std::size_t size, std::uint32_t flags);
// One send(): the bytes sent, or -1.
std::int64_t OsSocketSend(int socket, const void* buffer, std::size_t size, std::uint32_t flags);

// Waits until the socket is readable, then receives once. The wait and every retry after an
// interrupted or would-block receive share the one time-out: 0 polls once, a negative
// time-out waits without limit. A time-out fails with layer code 15 and also leaves errno
// at ETIMEDOUT, so that callers that read errno see why. A peer that closed gives 0.
std::int64_t OsSocketRecvTimeout(int socket, void* buffer, std::size_t size, std::uint32_t flags,
                                 std::int32_t timeoutMs);

// Option numbers: 1 non-blocking mode (value non-zero) or blocking, 2 SO_REUSEADDR,
// 3 IPV6_V6ONLY, 6 IP_MULTICAST_IF, 7 IP_MULTICAST_TTL, 8 IP_MULTICAST_LOOP,
// 11 IPV6_MULTICAST_IF, 12 IPV6_MULTICAST_HOPS, 13 IPV6_MULTICAST_LOOP, 14 TCP_NODELAY,
// 15 accepted and ignored, 16 SO_RCVBUF, 17 SO_SNDBUF; 9 and 10 (join and leave a multicast
// group) need a 16-byte value and fail here with layer code 10. Any other number returns -1
// and leaves the last error as it was. 0 on success.
int OsSocketSetOptionInt(int socket, std::uint32_t option, std::int32_t value);
