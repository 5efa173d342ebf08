#pragma once
// The update engine's TLS connection: a CTcpProtocol whose bytes pass through the platform
// TLS layer (certificates/MacSslImplementation.h), which reads and writes the socket itself
// once the session is attached.
//
// Connect verifies the server during the handshake: with a verification callback the layer
// hands the server's chain to it and goes on only on 0; without one the chain must verify
// against the system's roots for the peer name. Either failure gives 0x2111. While the raw
// flag is set (a proxy tunnel's set-up) bytes pass in the clear and a connect leaves the
// handshake for the first send after the flag is cleared; that send fails when the server does
// not verify, and HandshakeRefused tells it from a lost connection.

#include "update/transport/CTcpProtocol.h"

namespace MacSslImplementation {
struct Context;
}

class CSslProtocol : public CTcpProtocol {
public:
    CSslProtocol();
    ~CSslProtocol() override;

    std::uint32_t Connect(const char* host, std::uint32_t port, const char* peerName) override;
    void Disconnect() override;
    std::int64_t Send(const void* data, std::size_t length, std::uint32_t timeoutSeconds) override;
    std::int64_t Receive(void* buffer, std::size_t size, std::uint32_t timeoutSeconds) override;
    void SetVerifyCallback(TransportVerifyCallback callback, void* context) override;
    bool HandshakeRefused() const override { return handshakeRefused_; }
    // Drives a handshake the layer reports as pending to its end; false on failure.
    virtual bool CompleteHandshake(std::uint32_t timeoutSeconds);

private:
    bool StartHandshake();
    void FreeContext();

    bool ownsInitialisation_ = false;
    MacSslImplementation::Context* context_ = nullptr;
    TransportVerifyCallback verifyCallback_ = nullptr;
    void* callbackContext_ = nullptr;
    bool handshakeStarted_ = false;
    bool handshakeRefused_ = false;
};
