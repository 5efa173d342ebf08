#pragma once
// The update engine's TCP connection: name resolution with retries, connect with retries and
// time-outs over the base library's sockets, and sends and receives bounded by a time-out.
//
// The addresses of the last successful connect are kept, the one that worked first, and
// reused by later connects until DropAddressCache. The stop-retrying flag is the only state
// another thread writes (the engine's abort): it ends the waits between resolution and
// connect tries within 100 ms. Otherwise one thread drives a connection at a time.
//
// A deadline (SetDeadline, set by the transport for the transfer under way) cuts every wait
// of a connect, a send or a receive to the time left, and once it has passed they fail at
// once: a peer that sends a byte just within each time-out cannot hold the connection past it.
// Name resolution itself is the system's and is not cut.
//
// Results: Connect answers 0, 0x3103 (the name could not be resolved) or 0x2101 (no address
// took the connection); Send the length or -1; Receive the count, 0 when the peer closed, or
// -1 on an error or time-out.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>

struct OsAddress;

// The TLS connection's server-chain check: (chain of length-prefixed DER certificates,
// length, context, status out) -> 0 to accept.
using TransportVerifyCallback = std::int32_t (*)(const void* chain, std::uint32_t chainLength,
                                                 void* context, std::uint32_t* status);

class CTcpProtocol {
public:
    CTcpProtocol() = default;
    CTcpProtocol(const CTcpProtocol&) = delete;
    CTcpProtocol& operator=(const CTcpProtocol&) = delete;
    virtual ~CTcpProtocol();

    // Host without or with a port ("name:80", "[::1]:443"), whose port part is ignored for the
    // given port. The plain connection ignores the peer name.
    virtual std::uint32_t Connect(const char* host, std::uint32_t port, const char* peerName);
    virtual void Disconnect();
    virtual std::int64_t Send(const void* data, std::size_t length, std::uint32_t timeoutSeconds);
    virtual std::int64_t Receive(void* buffer, std::size_t size, std::uint32_t timeoutSeconds);
    // Shuts the socket down both ways; it stays open until Disconnect.
    virtual void Shutdown();
    virtual bool IsConnected() const { return connected_ != 0; }
    // No effect on the plain connection.
    virtual void SetVerifyCallback(TransportVerifyCallback callback, void* context);
    // Whether the last send failed because the TLS handshake it began was refused (a tunnel's
    // session starts there); false on the plain connection. Kept until the next connect.
    virtual bool HandshakeRefused() const { return false; }

    // Forgets the kept addresses: the next connect resolves again.
    void DropAddressCache();
    // Takes the list (and every record chained after it) as the kept addresses, as if a
    // connect had used them: for hosts whose resolution a caller already has.
    void SetCachedAddresses(OsAddress* addresses);
    const OsAddress* CachedAddresses() const { return cachedAddresses_; }

    using Clock = std::chrono::steady_clock;
    // None: each wait lasts its own time-out.
    void SetDeadline(std::optional<Clock::time_point> deadline) { deadline_ = deadline; }
    std::optional<Clock::time_point> Deadline() const { return deadline_; }
    bool DeadlinePassed() const { return deadline_ && Clock::now() >= *deadline_; }

    void SetStopRetrying(bool stop) { stopRetrying_.store(stop ? 1 : 0); }
    bool StopRetrying() const { return stopRetrying_.load() != 0; }
    // While set, the TLS connection sends and receives in the clear (a proxy tunnel's set-up).
    void SetRaw(bool raw) { raw_ = raw ? 1 : 0; }
    bool IsRaw() const { return raw_ != 0; }
    int Socket() const { return socket_; }

protected:
    // Waits the milliseconds in slices, ending early once the stop-retrying flag is set or the
    // deadline passes.
    void PauseUnlessStopped(std::uint32_t milliseconds) const;
    // A wait of that many milliseconds cut to the time left before the deadline: 0 once it
    // has passed.
    std::int64_t WithinDeadline(std::int64_t milliseconds) const;

    std::int64_t SendPlain(const void* data, std::size_t length, std::uint32_t timeoutSeconds);
    std::int64_t ReceivePlain(void* buffer, std::size_t size, std::uint32_t timeoutSeconds);
    void DisconnectPlain();

private:
    OsAddress* cachedAddresses_ = nullptr;
    std::optional<Clock::time_point> deadline_;
    std::atomic<std::uint8_t> stopRetrying_{0};
    std::uint8_t raw_ = 0;
    int socket_ = -1;
    std::uint32_t connected_ = 0;
};
