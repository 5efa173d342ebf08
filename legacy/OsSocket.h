#pragma once
// Sockets of the OS layer: thin calls over BSD sockets that return a socket, a byte count, 0
// or -1 and leave the reason of a failure in the calling thread's last error (OsLastError.h):
// kind 0 with errno for a system failure, layer code 10 for a socket of -1 or a missing
// value, layer code 15 when a wait runs out of time. Reentrant; the only shared state is the
// one-way switch that turns descriptor passing off (OsSocketRecvWithDescriptor).
//
// Every socket the layer creates or accepts is closed on exec. The flags of receive and send
// are masked to their two low bits (1 out-of-band, 2 peek) before they reach the system;
// sends never raise SIGPIPE. Time-outs are in milliseconds: 0 polls once, a negative one
// waits without limit; while the layer's slice flag is set every wait lasts at most 100 ms
// (OsPollSet.h). Address records are those of OsAddress.h.

#include <cstddef>
#include <cstdint>

#include "legacy/OsAddress.h"

// A new socket from creation flags: bits 0-1 the family (1 IPv4, 2 IPv6, 3 Unix domain; 0 is
// a programming error that ends the process), bits 8-9 the type (0x100 stream, 0x200
// datagram, 0x300 raw, 0 type 0), bit 16 protocol 1. IPv6 sockets are IPv6 only. The socket,
// or -1.
int OsSocketCreate(std::uint32_t flags);
// socket(2) with a family as address records number it (30 for IPv6; the system's own
// AF_INET6 is taken as well), a type and a protocol; IPv6 sockets are IPv6 only.
int OsSocketOpen(int family, int type, int protocol);
// A socket for the record's family, type and protocol.
int OsSocketCreateForAddress(const OsAddress* address);

// close(2): its result; a failure is recorded.
int OsClose(int descriptor);

// One recv(): the bytes received, 0 at the end of the stream, or -1.
std::int64_t OsSocketRecv(int socket, void* buffer, std::size_t size, std::uint32_t flags);
// One send(): the bytes sent, or -1.
std::int64_t OsSocketSend(int socket, const void* buffer, std::size_t size, std::uint32_t flags);
// One recvfrom(): the bytes; when `sender` is given it receives a new record of the sender's
// address (null when the socket gave none).
std::int64_t OsSocketRecvFrom(int socket, void* buffer, std::size_t size, std::uint32_t flags,
                              OsAddress** sender);
// One sendto() to the record's address: the bytes sent, or -1.
std::int64_t OsSocketSendTo(int socket, const void* buffer, std::size_t size, std::uint32_t flags,
                            const OsAddress* address);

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

// Stores the socket's pending error (SO_ERROR) as the last error (kind 0; 0 when there is
// none) and returns 0; -1 when it cannot be read.
int OsSocketTakeError(int socket);

// Adds and removes file status flags (O_NONBLOCK, ...); they are written only when they
// change. 0 or -1. The checked form first refuses descriptor -1 with EBADF.
int OsDescriptorSetFlags(int descriptor, int add, int remove);
int OsDescriptorSetFlagsChecked(int descriptor, int add, int remove);

// Option numbers: 1 non-blocking mode (value non-zero) or blocking, 2 SO_REUSEADDR,
// 3 IPV6_V6ONLY, 6 IP_MULTICAST_IF, 7 IP_MULTICAST_TTL, 8 IP_MULTICAST_LOOP, 9 join and
// 10 leave a multicast group, 11 IPV6_MULTICAST_IF, 12 IPV6_MULTICAST_HOPS,
// 13 IPV6_MULTICAST_LOOP, 14 TCP_NODELAY, 15 accepted and ignored, 16 SO_RCVBUF, 17 SO_SNDBUF.
// Any other number returns -1 and leaves the last error as it was. The value is a 32-bit
// integer (a buffer shorter than 4 bytes counts as 0), except for 9 and 10, whose value is an
// OsMulticastMembership. A null value fails with layer code 10. 0 on success.
int OsSocketSetOption(int socket, std::uint32_t option, const void* value, std::size_t size);
// OsSocketSetOption with a 4-byte value: 9 and 10 therefore fail with layer code 10.
int OsSocketSetOptionInt(int socket, std::uint32_t option, std::int32_t value);
// setsockopt(2) as it stands.
int OsSocketSetOptionRaw(int socket, int level, int option, const void* value, std::size_t size);

// The value of options 9 and 10: an IPv4 group joins on the interface whose address is
// `interfaceValue` (as it stands in an in_addr), an IPv6 group on the interface of that index.
struct OsMulticastMembership {
    const OsAddress* group;
    std::uint32_t interfaceValue;
};
static_assert(sizeof(OsMulticastMembership) == 16);

// Blocking connect(2) and bind(2): 0, or -1.
int OsSocketConnect(int socket, const OsAddress* address);
int OsSocketBind(int socket, const OsAddress* address);
int OsSocketListen(int socket, int backlog);
// accept(2) of one connection: the new socket, or -1. When `peer` is given it receives a new
// record of the peer's address (null on failure); when that record cannot be made, the new
// socket is closed and -1 returned.
int OsSocketAccept(int listeningSocket, OsAddress** peer);
// how: 0 receive, 1 send, 2 both; another value fails with EINVAL.
int OsSocketShutdown(int socket, int how);
// A new record of the socket's local address, or null.
OsAddress* OsSocketLocalAddress(int socket);

// Connects within the time-out and leaves the socket non-blocking, also when the connection
// completes at once: 0 connected (the last error 0), -1 failed (the socket's own error, or
// 15 when the time ran out).
int OsSocketConnectTimeout(int socket, const OsAddress* address, std::int32_t timeoutMs);
// Waits until the socket is readable, then receives once; a receive that would block waits
// again within what is left of the one time-out. A time-out fails with layer code 15 and also
// leaves errno at ETIMEDOUT, so that callers that read errno see why. A peer that closed
// gives 0.
std::int64_t OsSocketRecvTimeout(int socket, void* buffer, std::size_t size, std::uint32_t flags,
                                 std::int32_t timeoutMs);
// Sends the whole buffer within the one time-out, across short sends: the size, or -1 (what
// was sent before a failure is not reported). A size of 0 returns 0 without touching the
// socket.
std::int64_t OsSocketSendTimeout(int socket, const void* buffer, std::size_t size,
                                 std::uint32_t flags, std::int32_t timeoutMs);
// Accepts one connection within the time-out, as OsSocketAccept.
int OsSocketAcceptTimeout(int listeningSocket, OsAddress** peer, std::int32_t timeoutMs);

// Nothing to set up, tear down or cancel on this system.
void OsNetworkInit();
void OsNetworkCleanup();
void OsNetworkCancel();
