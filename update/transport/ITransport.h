#pragma once
// The base of the update engine's transports: the abort flag that another thread sets to
// cancel a transfer. Transfers read it between blocks; only the atomic exchanges below
// change it, so the cancelling thread needs no lock.

#include <atomic>
#include <cstdint>

class ITransport {
public:
    ITransport() = default;
    ITransport(const ITransport&) = delete;
    ITransport& operator=(const ITransport&) = delete;
    virtual ~ITransport() = default;

    // Clears the flag; the previous value.
    virtual std::uint8_t ClearAbort() { return abort_.exchange(0); }
    // Sets the flag; the previous value.
    virtual std::uint8_t Abort() { return abort_.exchange(1); }

    bool IsAborted() const { return abort_.load() != 0; }

private:
    std::atomic<std::uint8_t> abort_{0};
};
