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

// An address record, owned by whoever receives it and freed with OsAddressFree. Unix-domain
// records hold 106 address bytes in the layout of the BSD socket address: byte 0 a length
// (0), byte 1 the family (1), then a 104-byte path field, NUL-terminated.
struct OsAddress {
    std::uint8_t* bytes;
    std::uint32_t length;
    std::int32_t family;
    std::int32_t type;
    std::int32_t protocol;
    OsAddress* next;
};

// close(2): its result; a failure is recorded.
int OsClose(int descriptor);

// A new socket from creation flags: bits 0-1 the family (1 IPv4, 2 IPv6, 3 Unix domain; 0 is
// a programming error that ends the process), bits 8-9 the type (0x100 stream, 0x200
// datagram, 0x300 raw), bit 16 protocol 1. IPv6 sockets are IPv6 only. The socket, or -1.
int OsSocketCreate(std::uint32_t flags);

// accept(2) of one connection: the new socket, or -1. When `peer` is given it receives a
// new record with the peer's address bytes as the system gave them (null on failure).
int OsSocketAccept(int listeningSocket, OsAddress** peer);

// One recvmsg(2) into the buffer (size above 0) with room for one passed descriptor, which
// lands in *descriptor (-1 when none came). The bytes received, 0 at the end of the stream,
// or -1. A message whose data or control part was cut short, or that carries more than one
// descriptor or any other control data, fails with EBADMSG and every descriptor that came
// with it is closed: a peer cannot make the receiver keep what it did not ask for. Once a
// socket refuses recvmsg with EINVAL, the whole process receives with plain recv(2).
std::int64_t OsSocketRecvWithDescriptor(int socket, void* buffer, std::size_t size,
                                        std::uint32_t flags, int* descriptor);

// One sendmsg(2) of the bytes (length above 0) with the descriptor passed alongside: the
// bytes sent, or -1.
std::int64_t OsSocketSendWithDescriptor(int socket, const void* bytes, std::size_t length,
                                        std::uint32_t flags, int descriptor);

// A Unix-domain address record of the path (cut to 103 bytes), or null when memory runs out.
OsAddress* OsUnixSocketAddress(const char* path);
// Frees the record and every record chained after it; null is allowed.
void OsAddressFree(OsAddress* address);

// Blocking connect(2): 0, or -1.
int OsSocketConnect(int socket, const OsAddress* address);

// Stores the socket's pending error (SO_ERROR) as the last error (kind 0; 0 when there is
// none) and returns 0; -1 when it cannot be read.
int OsSocketGetError(int socket);
