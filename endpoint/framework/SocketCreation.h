#pragma once
// The framework's socket factories. Each returns a plain file descriptor (or -1 with errno
// as the failing call left it) that the caller wraps in a socket class; every failure after
// the socket was made closes it. Failures are reported to the framework event log
// (FrameworkEventLog.h), which the agent does not install: there the caller's own logging is
// what is seen. No state; any thread.

#include <netdb.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <cstdint>

// Levels of the records below.
inline constexpr std::uint32_t kSocketReportLevel = 0x40000000;

inline constexpr std::uint32_t kEventSocketCreateFailed = 0x151000E0;
inline constexpr std::uint32_t kEventSocketOptionsFailed = 0x151000D2;
inline constexpr std::uint32_t kEventBindFailed = 0x15100015;
inline constexpr std::uint32_t kEventListenFailed = 0x1510008B;
inline constexpr std::uint32_t kEventResolveFailed = 0x15100068;
inline constexpr std::uint32_t kEventConnectFailed = 0x1510002D;

// The longest path a Unix-domain socket address holds here (the 106-byte address record).
inline constexpr std::size_t kUnixSocketPathMax = 103;

// A listening (backlog 128), non-blocking, close-on-exec Unix-domain stream socket bound to
// `path`. A socket file left at the path is replaced; any other kind of file makes the bind
// fail. The socket file has `mode` before the socket listens, so no peer can connect while
// it still carries what the umask left. A missing, empty or too long path gives EINVAL.
// Failures are records at `level`; with level 0 they are formatted texts instead.
int create_unix_socket(const char* path, mode_t mode, std::uint32_t level);

// A listening (backlog 128), non-blocking, close-on-exec TCP socket with SO_REUSEADDR on the
// first address the name resolves to (host null: the wildcard address).
int create_tcp_socket(const char* host, int port, int family);
// The same for a prepared IPv4 address.
int create_tcp_socket_for_address(const sockaddr_in* address, socklen_t length);
// A connected TCP socket to the first address (blocking connect; the socket stays blocking).
int connect_tcp_socket(const char* host, int port, int family);
// getaddrinfo with AI_PASSIVE and SOCK_STREAM: a list the caller frees with freeaddrinfo,
// or null.
addrinfo* resolve_address(const char* host, int port, int family);

// Writes the fixed portable record of an IPv4 (18 bytes) or IPv6 (30 bytes) socket address:
// little-endian length of what follows the family field, the record's family (2 or 23), then
// port, (flow information,) address (and scope id) in the byte order of the socket address.
// Any other family leaves the output untouched.
void to_portable_address(const sockaddr* address, std::uint8_t* out);
