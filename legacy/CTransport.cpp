#include "legacy/CTransport.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>

#include "legacy/OsSocket.h"
#include "legacy/TransportCodes.h"
#include "legacy/platform/OsLastError.h"

namespace {

constexpr std::size_t kHostNameMax = 255;
constexpr std::uint32_t kResolveStream = 0x100;
constexpr std::uint32_t kOptionNoDelay = 14;
constexpr std::uint32_t kLayerWouldBlock = 16;

// Connects a socket to the first address of `name` that accepts within the time-out.
int connectToName(const std::string& name, std::uint32_t port, std::int32_t timeoutMs, int* socket,
                  OsAddress** peer) {
    if (socket == nullptr || peer == nullptr) {
        return legacy_transport::kConnectWithoutOutputs;
    }
    OsAddress* addresses = OsResolveAddress(name.c_str(), static_cast<int>(port), kResolveStream);
    if (addresses == nullptr) {
        return legacy_transport::kHostNotResolvable;
    }
    for (OsAddress* address = addresses; address != nullptr; address = OsAddressNext(address)) {
        const int candidate = OsSocketCreateForAddress(address);
        if (candidate == -1) {
            continue;
        }
        if (OsSocketConnectTimeout(candidate, address, timeoutMs) != 0) {
            OsClose(candidate);
            continue;
        }
        // The peer is this one record, not the addresses after it.
        OsAddress* rest = address->next;
        address->next = nullptr;
        *peer = OsAddressCopy(address);
        address->next = rest;
        OsAddressFree(addresses);
        OsSocketSetOptionInt(candidate, kOptionNoDelay, 1);
        *socket = candidate;
        return legacy_transport::kSuccess;
    }
    OsAddressFree(addresses);
    return legacy_transport::kNoAddressAccepted;
}

std::uint32_t millisecondsOf(std::int32_t seconds) {
    if (seconds < 0) {
        return static_cast<std::uint32_t>(-1);
    }
    const std::int64_t milliseconds = std::min<std::int64_t>(
        std::int64_t{seconds} * 1000, std::numeric_limits<std::int32_t>::max());
    return static_cast<std::uint32_t>(milliseconds);
}

}  // namespace

CTransport::~CTransport() {
    CTransport::Disconnect();
}

int CTransport::Connect(const char* host, std::uint32_t port, std::uint32_t flags,
                        std::int32_t timeoutSeconds) {
    return Connect(host, port, flags, timeoutSeconds, nullptr);
}

int CTransport::Connect(const char* host, std::uint32_t port, std::uint32_t flags,
                        std::int32_t timeoutSeconds, const char* connectHost) {
    // A socket left open here would be lost.
    if (IsConnected()) {
        Disconnect();
    }
    try {
        host_.assign(host != nullptr ? host : "");
        connectHost_.assign(connectHost != nullptr ? connectHost : "");
    } catch (const std::bad_alloc&) {
        host_.clear();
        connectHost_.clear();
        return legacy_transport::kOutOfMemory;
    }
    hasHost_ = host != nullptr;
    port_ = port;
    flags_ = flags;
    timeout_ = millisecondsOf(timeoutSeconds);
    buffered_ = 0;
    forgetPeer();
    return connectStored();
}

int CTransport::connectStored() {
    try {
        const std::string& target = connectHost_.empty() ? host_ : connectHost_;
        return connectToName(target.substr(0, kHostNameMax), port_,
                             static_cast<std::int32_t>(timeout_), &socket_, &peer_);
    } catch (const std::bad_alloc&) {
        return legacy_transport::kOutOfMemory;
    }
}

void CTransport::forgetPeer() {
    OsAddressFree(peer_);
    peer_ = nullptr;
}

void CTransport::Disconnect() {
    if (!IsConnected()) {
        return;
    }
    forgetPeer();
    OsClose(socket_);
    socket_ = -1;
    buffered_ = 0;
}

int CTransport::Reconnect() {
    if (IsConnected()) {
        return legacy_transport::kSuccess;
    }
    forgetPeer();
    return connectStored();
}

std::int64_t CTransport::Send(const void* data, std::size_t length) {
    if (length == 0) {
        return 0;
    }
    const std::int64_t sent =
        OsSocketSendTimeout(socket_, data, length, flags_, static_cast<std::int32_t>(timeout_));
    if (sent == -1) {
        Disconnect();
    }
    return sent;
}

int CTransport::Receive(void* buffer, std::size_t size, std::size_t* received) {
    if (received != nullptr) {
        *received = 0;
    }
    const std::int64_t count =
        OsSocketRecvTimeout(socket_, buffer, size, flags_, static_cast<std::int32_t>(timeout_));
    if (count > 0) {
        if (received != nullptr) {
            *received = static_cast<std::size_t>(count);
        }
        return legacy_transport::kSuccess;
    }
    Disconnect();
    return count == 0 ? legacy_transport::kEndOfData : legacy_transport::kReceiveFailed;
}

int CTransport::ReceiveNoWait(void* buffer, std::size_t size, std::size_t* received) {
    if (received != nullptr) {
        *received = 0;
    }
    const std::int64_t count = OsSocketRecv(socket_, buffer, size, flags_);
    if (count > 0) {
        if (received != nullptr) {
            *received = static_cast<std::size_t>(count);
        }
        return legacy_transport::kSuccess;
    }
    if (count < 0 && OsGetLastError() == kLayerWouldBlock) {
        return legacy_transport::kNoDataYet;
    }
    Disconnect();
    return count == 0 ? legacy_transport::kEndOfData : legacy_transport::kReceiveFailed;
}

const char* CTransport::GetHost() const {
    return hasHost_ ? host_.c_str() : nullptr;
}

std::int64_t CTransport::Write(const void* data, std::size_t length) {
    if (data == nullptr || length == 0) {
        return 0;
    }
    const auto* bytes = static_cast<const unsigned char*>(data);
    std::size_t left = length;
    while (left > 0) {
        if (buffered_ == kWriteBlockSize) {
            const std::int64_t sent = Send(writeBuffer_, kWriteBlockSize);
            buffered_ = 0;
            if (sent != static_cast<std::int64_t>(kWriteBlockSize)) {
                return -1;
            }
        }
        const std::size_t count = std::min<std::size_t>(left, kWriteBlockSize - buffered_);
        std::memcpy(writeBuffer_ + buffered_, bytes, count);
        buffered_ += count;
        bytes += count;
        left -= count;
    }
    return static_cast<std::int64_t>(length);
}

std::int64_t CTransport::Flush() {
    if (buffered_ == 0) {
        return 0;
    }
    const std::size_t count = buffered_;
    buffered_ = 0;
    return Send(writeBuffer_, count);
}

char* CTransport::ReadLine() {
    std::string line;
    if (ReadLineBounded(line, std::numeric_limits<std::size_t>::max()) !=
        legacy_transport::kSuccess) {
        return nullptr;
    }
    return strdup(line.c_str());
}

int CTransport::ReadLineBounded(std::string& line, std::size_t limit) {
    line.clear();
    try {
        for (;;) {
            if (line.size() >= limit) {
                return legacy_transport::kMalformedResponse;
            }
            char byte = 0;
            std::size_t received = 0;
            if (Receive(&byte, 1, &received) != legacy_transport::kSuccess || received == 0) {
                return legacy_transport::kReceiveFailed;
            }
            line.push_back(byte);
            if (byte == '\n') {
                return legacy_transport::kSuccess;
            }
        }
    } catch (const std::bad_alloc&) {
        return legacy_transport::kOutOfMemory;
    }
}

int CTransport::ReadLineNoWait(std::string* partialLine, std::size_t limit) {
    if (partialLine == nullptr) {
        return legacy_transport::kInvalidArgument;
    }
    std::string line = std::move(*partialLine);
    partialLine->clear();
    try {
        for (;;) {
            if (line.size() >= limit) {
                return legacy_transport::kMalformedResponse;
            }
            char byte = 0;
            std::size_t received = 0;
            const int code = ReceiveNoWait(&byte, 1, &received);
            if (code == legacy_transport::kNoDataYet) {
                *partialLine = std::move(line);
                return legacy_transport::kNoDataYet;
            }
            if (code != legacy_transport::kSuccess) {
                return code == legacy_transport::kEndOfData ? legacy_transport::kReceiveFailed
                                                            : code;
            }
            line.push_back(byte);
            if (byte == '\n') {
                *partialLine = std::move(line);
                return legacy_transport::kSuccess;
            }
        }
    } catch (const std::bad_alloc&) {
        return legacy_transport::kOutOfMemory;
    }
}

bool CTransport::GetPeerAddress(char* buffer, std::size_t size, std::uint16_t* port,
                                int* family) const {
    const int peerFamily = OsSocketAddressFamily(peer_);
    if (family != nullptr) {
        *family = peerFamily;
    }
    return OsAddressToString(peer_, buffer, size, port) != nullptr && peerFamily != -1;
}

CTransportSSL::~CTransportSSL() {
    dropTlsState();
}

int CTransportSSL::Connect(const char* host, std::uint32_t port, std::uint32_t flags,
                           std::int32_t timeoutSeconds) {
    return Connect(host, port, flags, timeoutSeconds, nullptr);
}

int CTransportSSL::Connect(const char* host, std::uint32_t port, std::uint32_t flags,
                           std::int32_t timeoutSeconds, const char* connectHost) {
    const int code = CTransport::Connect(host, port, flags, timeoutSeconds, connectHost);
    return code == legacy_transport::kSuccess && tls() ? legacy_transport::kTlsNotAvailable : code;
}

void CTransportSSL::Disconnect() {
    dropTlsState();
    CTransport::Disconnect();
}

int CTransportSSL::Reconnect() {
    if (IsConnected()) {
        return legacy_transport::kSuccess;
    }
    const int code = CTransport::Reconnect();
    return code == legacy_transport::kSuccess && tls() ? legacy_transport::kTlsNotAvailable : code;
}

std::int64_t CTransportSSL::Send(const void* data, std::size_t length) {
    return tls() ? 0 : CTransport::Send(data, length);
}

int CTransportSSL::Receive(void* buffer, std::size_t size, std::size_t* received) {
    if (tls()) {
        if (received != nullptr) {
            *received = 0;
        }
        return legacy_transport::kTlsNotAvailable;
    }
    return CTransport::Receive(buffer, size, received);
}

int CTransportSSL::ReceiveNoWait(void* buffer, std::size_t size, std::size_t* received) {
    if (tls()) {
        if (received != nullptr) {
            *received = 0;
        }
        return legacy_transport::kTlsNotAvailable;
    }
    return CTransport::ReceiveNoWait(buffer, size, received);
}

int CTransportSSL::ReceiveEx(void* buffer, std::size_t size, std::size_t* received,
                             std::uint8_t wait) {
    return wait != 0 ? Receive(buffer, size, received) : ReceiveNoWait(buffer, size, received);
}

int CTransportSSL::SetMode(std::uint32_t mode) {
    if (mode == mode_) {
        return legacy_transport::kSuccess;
    }
    mode_ = mode;
    discardBuffered();
    if (!tls()) {
        dropTlsState();
        return legacy_transport::kSuccess;
    }
    return IsConnected() ? legacy_transport::kTlsNotAvailable : legacy_transport::kSuccess;
}

void CTransportSSL::SetTlsParameters(const void* parameters) {
    if (parameters == nullptr) {
        std::memset(tlsParameters_, 0, sizeof tlsParameters_);
        return;
    }
    std::memcpy(tlsParameters_, parameters, sizeof tlsParameters_);
}
