#include "update/transport/CSslProtocol.h"

#include <chrono>

#include "certificates/MacSslImplementation.h"
#include "update/engine/UpdaterResultCodes.h"

namespace {

constexpr std::uint32_t kSslStateTimeoutMs = 86400000;
constexpr std::uint32_t kSslClientContextFlags = 0x110;

}  // namespace

CSslProtocol::CSslProtocol() {
    if (!MacSslImplementation::IsInitialized()) {
        ownsInitialisation_ = MacSslImplementation::Initialize() == 0;
    }
    // Layers without such a setting answer "not implemented"; nothing depends on it.
    MacSslImplementation::SetTimeout(kSslStateTimeoutMs);
}

CSslProtocol::~CSslProtocol() {
    FreeContext();
    DisconnectPlain();
    if (ownsInitialisation_) {
        MacSslImplementation::Uninitialize();
    }
    DropAddressCache();
}

void CSslProtocol::FreeContext() {
    if (context_ != nullptr) {
        MacSslImplementation::FreeContext(context_);
        context_ = nullptr;
    }
    handshakeStarted_ = false;
}

void CSslProtocol::SetVerifyCallback(TransportVerifyCallback callback, void* context) {
    verifyCallback_ = callback;
    callbackContext_ = context;
}

bool CSslProtocol::StartHandshake() {
    handshakeStarted_ = true;
    if (DeadlinePassed()) {
        return false;
    }
    // The layer's waits for the server's handshake records end with the transfer's deadline,
    // as a ReadWithin's do: a server that trickles its records cannot hold the handshake.
    if (const auto deadline = Deadline()) {
        context_->readDeadlineMs =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline->time_since_epoch())
                .count();
    }
    const bool done =
        MacSslImplementation::Handshake(context_, 0, 0) == MacSslImplementation::kSuccess;
    context_->readDeadlineMs = -1;
    return done;
}

std::uint32_t CSslProtocol::Connect(const char* host, std::uint32_t port, const char* peerName) {
    if (!MacSslImplementation::IsInitialized()) {
        return updater_result::kTlsNotInitialised;
    }
    FreeContext();
    handshakeRefused_ = false;
    if (const std::uint32_t connected = CTcpProtocol::Connect(host, port, peerName);
        connected != updater_result::kSuccess) {
        return connected;
    }
    std::uint32_t status = 0;
    if (MacSslImplementation::CreateContext(peerName, nullptr, 0, 0, kSslClientContextFlags,
                                            verifyCallback_, callbackContext_, &context_,
                                            &status) != MacSslImplementation::kSuccess ||
        context_ == nullptr) {
        context_ = nullptr;
        DisconnectPlain();
        return updater_result::kTlsHandshakeFailed;
    }
    MacSslImplementation::SetSocket(context_, Socket());
    if (!IsRaw() && !StartHandshake()) {
        FreeContext();
        DisconnectPlain();
        return updater_result::kTlsHandshakeFailed;
    }
    return updater_result::kSuccess;
}

void CSslProtocol::Disconnect() {
    FreeContext();
    DisconnectPlain();
}

bool CSslProtocol::CompleteHandshake(std::uint32_t) {
    if (context_ == nullptr || !IsConnected()) {
        return false;
    }
    // This layer finishes the handshake inside Handshake itself; a pending one would be a
    // layer that buffers, which this one does not.
    return !MacSslImplementation::IsHandshakePending(context_);
}

std::int64_t CSslProtocol::Send(const void* data, std::size_t length,
                                std::uint32_t timeoutSeconds) {
    if (IsRaw()) {
        return SendPlain(data, length, timeoutSeconds);
    }
    if (context_ == nullptr || !IsConnected() || DeadlinePassed()) {
        return -1;
    }
    if (!handshakeStarted_ && !StartHandshake()) {
        handshakeRefused_ = true;
        return -1;
    }
    if (MacSslImplementation::IsHandshakePending(context_) && !CompleteHandshake(timeoutSeconds)) {
        return -1;
    }
    if (MacSslImplementation::Write(context_, data, length) != MacSslImplementation::kSuccess) {
        return -1;
    }
    return static_cast<std::int64_t>(length);
}

std::int64_t CSslProtocol::Receive(void* buffer, std::size_t size, std::uint32_t timeoutSeconds) {
    if (IsRaw()) {
        return ReceivePlain(buffer, size, timeoutSeconds);
    }
    if (context_ == nullptr || !IsConnected() || !handshakeStarted_ || DeadlinePassed()) {
        return -1;
    }
    // The layer reads the socket itself, within the caller's time-out as a plain connection
    // would: a server that goes silent inside the session must not hold the update longer.
    std::size_t delivered = size;
    const std::int64_t wait = WithinDeadline(std::int64_t{timeoutSeconds} * 1000);
    if (MacSslImplementation::ReadWithin(context_, buffer, &delivered,
                                         static_cast<std::uint64_t>(wait)) !=
        MacSslImplementation::kSuccess) {
        return -1;
    }
    if (delivered == 0) {
        // The server ended the session: the connection is gone.
        Shutdown();
        return 0;
    }
    return static_cast<std::int64_t>(delivered);
}
