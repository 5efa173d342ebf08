/*
 * Opens a TCP socket by trying a host's resolved addresses in turn, then moves bytes over it in
 * the clear, with the connect, send and receive waits cut to an optional deadline. The virtual
 * Send, Receive and Disconnect only forward to the Plain variants, so CSslProtocol can override
 * them and still reach the bare socket. The addresses that led to a connection outlive a
 * disconnect, and a reconnect skips name resolution until the cache is dropped or replaced.
 */
#include "update/transport/CTcpProtocol.h"

#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "legacy/OsAddress.h"
#include "legacy/OsSocket.h"
#include "update/engine/UpdaterResultCodes.h"

namespace {

constexpr int kTcpResolveTries = 6;
constexpr int kTcpConnectTries = 4;
constexpr std::uint32_t kTcpRetryPauseMs = 1000;
constexpr std::int32_t kTcpConnectTimeoutMs = 60000;
constexpr std::size_t kTcpHostLimit = 259;
constexpr std::uint32_t kResolveStreamSockets = 0x100;

// The host part of "name", "name:port" or "[address]:port", without brackets.
std::string hostWithoutPort(const char* host) {
    // A null host becomes an empty name. An IPv6 address needs its brackets: "[::1]:443" gives
    // "::1", but a bare "::1" would be cut at its first colon to nothing.
    std::string text(host != nullptr ? host : "");
    if (text.size() > kTcpHostLimit) {
        text.resize(kTcpHostLimit);
    }
    if (!text.empty() && text.front() == '[') {
        const std::size_t close = text.find(']');
        return text.substr(1, close == std::string::npos ? std::string::npos : close - 1);
    }
    return text.substr(0, text.find(':'));
}

// The socket layer takes 32-bit milliseconds; a time-out of 3,000,000 seconds would overflow them
// and becomes 0x7FFFFFFF instead.
std::int32_t clampedMilliseconds(std::int64_t milliseconds) {
    return milliseconds > 0x7FFFFFFF
               ? 0x7FFFFFFF
               : static_cast<std::int32_t>(milliseconds < 0 ? 0 : milliseconds);
}

}  // namespace

CTcpProtocol::~CTcpProtocol() {
    DisconnectPlain();
    DropAddressCache();
}

void CTcpProtocol::PauseUnlessStopped(std::uint32_t milliseconds) const {
    const auto end = Clock::now() + std::chrono::milliseconds(milliseconds);
    // Sleeping in 50 ms slices lets a stop or the deadline end the pause early.
    while (!StopRetrying() && !DeadlinePassed() && Clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

std::int64_t CTcpProtocol::WithinDeadline(std::int64_t milliseconds) const {
    if (!deadline_) {
        return milliseconds;
    }
    // Rounding up keeps a last fraction of a millisecond as 1, so for a positive request 0 means
    // the deadline has passed. With 2500 ms left, a request for 60000 gives 2500.
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(*deadline_ - Clock::now()).count();
    return left <= 0 ? 0 : (left < milliseconds ? left : milliseconds);
}

// Host and port are read only when no addresses are cached, so the cache must be dropped before
// connecting to another server. The peer name matters only to the TLS subclass.
std::uint32_t CTcpProtocol::Connect(const char* host, std::uint32_t port, const char*) {
    DisconnectPlain();
    OsAddress* resolved = cachedAddresses_;
    const bool fromCache = resolved != nullptr;
    if (!fromCache) {
        const std::string name = hostWithoutPort(host);
        for (int attempt = 0; attempt < kTcpResolveTries && resolved == nullptr; ++attempt) {
            if (attempt > 0) {
                if (StopRetrying() || DeadlinePassed()) {
                    return updater_result::kConnectionFailed;
                }
                PauseUnlessStopped(kTcpRetryPauseMs);
                // The pause may have ended early, so this is asked again before another lookup.
                if (StopRetrying() || DeadlinePassed()) {
                    return updater_result::kConnectionFailed;
                }
            }
            resolved =
                OsResolveAddress(name.c_str(), static_cast<int>(port), kResolveStreamSockets);
        }
        if (resolved == nullptr) {
            return updater_result::kConnectionFailed;
        }
    }
    for (OsAddress* address = resolved; address != nullptr; address = address->next) {
        // Without a deadline, one silent address can take four waits of 60 s and three pauses of 1
        // s, 243 s in all.
        for (int attempt = 0; attempt < kTcpConnectTries; ++attempt) {
            if (attempt > 0) {
                if (StopRetrying()) {
                    break;
                }
                PauseUnlessStopped(kTcpRetryPauseMs);
            }
            const std::int64_t wait = WithinDeadline(kTcpConnectTimeoutMs);
            if (wait == 0) {
                break;
            }
            const int fd = OsSocketCreateForAddress(address);
            if (fd < 0) {
                continue;
            }
            if (OsSocketConnectTimeout(fd, address, clampedMilliseconds(wait)) == 0) {
                // Later connects start with the address that worked.
                OsAddress* kept = address == resolved ? resolved : OsAddressCopy(address);
                // The copy must be made before the list holding the address is freed.
                if (kept != resolved) {
                    OsAddressFree(resolved);
                }
                cachedAddresses_ = kept;
                socket_ = fd;
                connected_ = 1;
                return updater_result::kSuccess;
            }
            OsClose(fd);
        }
    }
    // A list from the cache still belongs to the cache and stays for the next connect.
    if (!fromCache) {
        OsAddressFree(resolved);
    }
    return updater_result::kServerBlocked;
}

// Leaves the address cache alone, and a second call does nothing more.
void CTcpProtocol::DisconnectPlain() {
    if (socket_ >= 0) {
        OsClose(socket_);
        socket_ = -1;
    }
    connected_ = 0;
}

void CTcpProtocol::Disconnect() {
    DisconnectPlain();
}

std::int64_t CTcpProtocol::SendPlain(const void* data, std::size_t length,
                                     std::uint32_t timeoutSeconds) {
    const std::int64_t wait = WithinDeadline(std::int64_t{timeoutSeconds} * 1000);
    // Tested apart from the wait, which is also 0 when the caller's time-out is 0.
    if (socket_ < 0 || DeadlinePassed()) {
        return -1;
    }
    const std::int64_t sent =
        OsSocketSendTimeout(socket_, data, length, 0, clampedMilliseconds(wait));
    if (sent != -1) {
        connected_ = 1;
    }
    // A partial send counts as a failure, so callers never have to resume one.
    return sent < static_cast<std::int64_t>(length) ? -1 : sent;
}

std::int64_t CTcpProtocol::ReceivePlain(void* buffer, std::size_t size,
                                        std::uint32_t timeoutSeconds) {
    const std::int64_t wait = WithinDeadline(std::int64_t{timeoutSeconds} * 1000);
    if (socket_ < 0 || DeadlinePassed()) {
        return -1;
    }
    const std::int64_t received =
        OsSocketRecvTimeout(socket_, buffer, size, 0, clampedMilliseconds(wait));
    // Only an orderly close by the peer clears the flag; an error or time-out returns -1 and
    // leaves it set.
    connected_ = received == 0 ? 0 : 1;
    return received;
}

std::int64_t CTcpProtocol::Send(const void* data, std::size_t length,
                                std::uint32_t timeoutSeconds) {
    return SendPlain(data, length, timeoutSeconds);
}

std::int64_t CTcpProtocol::Receive(void* buffer, std::size_t size, std::uint32_t timeoutSeconds) {
    return ReceivePlain(buffer, size, timeoutSeconds);
}

// The descriptor stays open here; DisconnectPlain closes it.
void CTcpProtocol::Shutdown() {
    if (connected_ != 0) {
        OsSocketShutdown(socket_, 2);
        connected_ = 0;
    }
}

void CTcpProtocol::SetVerifyCallback(TransportVerifyCallback, void*) {}

void CTcpProtocol::DropAddressCache() {
    OsAddressFree(cachedAddresses_);
    // CSslProtocol's destructor drops the cache before the base destructor does so again; the
    // reset prevents a double free.
    cachedAddresses_ = nullptr;
}

// Takes ownership of the list. Passing the one already held must change nothing, or it would be
// freed and then kept.
void CTcpProtocol::SetCachedAddresses(OsAddress* addresses) {
    if (addresses != cachedAddresses_) {
        DropAddressCache();
        cachedAddresses_ = addresses;
    }
}
