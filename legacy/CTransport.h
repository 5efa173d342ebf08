#pragma once
// The buffered socket under the legacy HTTP client: CTransport resolves a host, connects to
// the first of its addresses that accepts, sends and receives within one time-out per wait,
// gathers outgoing bytes in a 4096-byte block and reads text lines one byte at a time.
// CTransportSSL adds a TLS mode, for which this system has no engine: in it every transfer
// is refused with 20027.
//
// Results are the codes of TransportCodes.h (0 success); send operations answer a byte count
// or -1. Every failed send or receive other than "nothing yet" disconnects, so the next use
// goes through Reconnect. The socket stays non-blocking once connected; waiting happens in
// the OS layer's poll-based waits, each bounded by the time-out. Nothing is logged and
// nothing throws. A transport belongs to one thread at a time.

#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>

struct OsAddress;

class CTransport {
public:
    static constexpr std::size_t kWriteBlockSize = 4096;

    CTransport() = default;
    // Disconnects.
    virtual ~CTransport();
    CTransport(const CTransport&) = delete;
    CTransport& operator=(const CTransport&) = delete;

    // Connect with no connect host.
    virtual int Connect(const char* host, std::uint32_t port, std::uint32_t flags,
                        std::int32_t timeoutSeconds);
    // Stores the host, port, flags and time-out (seconds; a negative one waits without
    // limit), resolves the connect host when one is given (a proxy) and the host otherwise,
    // cut to 255 characters, for stream sockets of any family, and connects to the first
    // address that accepts within the time-out. 20002 when the name does not resolve, 20003
    // when no address accepts. A connected transport is disconnected first.
    virtual int Connect(const char* host, std::uint32_t port, std::uint32_t flags,
                        std::int32_t timeoutSeconds, const char* connectHost);
    // Closes the socket and forgets the peer and what was buffered; nothing when not
    // connected.
    virtual void Disconnect();
    // 0 when connected; otherwise connects again as the last Connect did.
    virtual int Reconnect();
    // Sends all of it within the time-out: the length, 0 for none, or -1 (and disconnected).
    virtual std::int64_t Send(const void* data, std::size_t length);
    // Some bytes, waiting up to the time-out: 0 with their count in *received; 20020 when the
    // peer closed, 20010 on time-out or error (both disconnected, *received 0).
    virtual int Receive(void* buffer, std::size_t size, std::size_t* received);
    // As Receive without waiting; 20021 when nothing is there yet, which keeps the
    // connection.
    virtual int ReceiveNoWait(void* buffer, std::size_t size, std::size_t* received);

    bool IsConnected() const { return socket_ != -1; }
    // The host given to Connect, or null when none was.
    const char* GetHost() const;

    // Buffers the bytes. When more must go in while the buffer holds a whole block, that
    // block is sent first; a block just filled waits for the next Write or Flush. The length,
    // 0 for no data, or -1 when a block could not be sent.
    std::int64_t Write(const void* data, std::size_t length);
    // Sends what is buffered: its size (0 when nothing was), or -1.
    std::int64_t Flush();

    // One line read with Receive, up to and including its LF, as a NUL-terminated text the
    // caller frees with free(); null when a receive failed (what was read is dropped).
    char* ReadLine();
    // The same into `line`, for a peer that must not hold the caller with an endless line: 0;
    // 20007 once `limit` bytes have come without an LF; 20010 when a receive failed; 20000.
    int ReadLineBounded(std::string& line, std::size_t limit);
    // Reads a line with ReceiveNoWait, continuing the text left in *partialLine by the last
    // call: 0 with the whole line in *partialLine; 20021 with what has come so far in it;
    // 20010 when the connection failed or closed (the text is dropped); 20007 once the line
    // reaches `limit` bytes without an LF (the text is dropped); 20005 without a place.
    int ReadLineNoWait(std::string* partialLine,
                       std::size_t limit = std::numeric_limits<std::size_t>::max());

    // The numeric text of the connected peer and, when asked, its port and family (1 IPv4,
    // 2 IPv6, 3 Unix domain): true when the text was written and the family is known.
    bool GetPeerAddress(char* buffer, std::size_t size, std::uint16_t* port, int* family) const;

protected:
    // Drops what waits in the write buffer.
    void discardBuffered() { buffered_ = 0; }

private:
    int connectStored();
    void forgetPeer();

    std::uint64_t buffered_ = 0;
    int socket_ = -1;
    std::uint32_t flags_ = 0;
    // Milliseconds; as a signed value a negative one waits without limit.
    std::uint32_t timeout_ = 0;
    unsigned char writeBuffer_[kWriteBlockSize] = {};
    std::string host_;
    bool hasHost_ = false;
    std::uint32_t port_ = 0;
    std::string connectHost_;
    OsAddress* peer_ = nullptr;
};

// A CTransport with a TLS mode (1) beside the plain one (0). In plain mode it acts as
// CTransport. In TLS mode Connect and Reconnect connect the socket and then report 20027, Send
// sends nothing and reports 0 bytes, and every receive reports 20027 with 0 bytes.
class CTransportSSL : public CTransport {
public:
    static constexpr std::uint32_t kModePlain = 0;
    static constexpr std::uint32_t kModeTls = 1;
    static constexpr std::size_t kTlsParametersSize = 16;

    CTransportSSL() = default;
    ~CTransportSSL() override;

    int Connect(const char* host, std::uint32_t port, std::uint32_t flags,
                std::int32_t timeoutSeconds) override;
    int Connect(const char* host, std::uint32_t port, std::uint32_t flags,
                std::int32_t timeoutSeconds, const char* connectHost) override;
    void Disconnect() override;
    int Reconnect() override;
    std::int64_t Send(const void* data, std::size_t length) override;
    int Receive(void* buffer, std::size_t size, std::size_t* received) override;
    int ReceiveNoWait(void* buffer, std::size_t size, std::size_t* received) override;

    // 0 when the mode is already set. Otherwise stores it and drops what was buffered;
    // switching to TLS while connected reports 20027, any other switch 0.
    int SetMode(std::uint32_t mode);
    std::uint32_t GetMode() const { return mode_; }
    // Keeps 16 bytes of TLS parameters (zeros for null); nothing reads them here.
    void SetTlsParameters(const void* parameters);
    // 20027 in TLS mode; otherwise Receive when `wait` is non-zero, ReceiveNoWait when it is 0.
    int ReceiveEx(void* buffer, std::size_t size, std::size_t* received, std::uint8_t wait);

private:
    bool tls() const { return mode_ != kModePlain; }
    void dropTlsState() { tlsState_ = nullptr; }

    std::uint32_t mode_ = kModePlain;
    // The engine's state of a TLS session; no engine sets it in this system.
    void* tlsState_ = nullptr;
    unsigned char tlsParameters_[kTlsParametersSize] = {};
};
