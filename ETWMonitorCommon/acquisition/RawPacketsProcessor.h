#pragma once
// Everything that takes raw packets: the parser, the dump writers, the forwarder that puts a
// dump writer in front of the parser, and the do-nothing processor. One packet enters
// through `process(packet)`; a batch from the endpoint product (IPC request EventReport,
// each packet wrapped in an ATT_EVENT_RAW_DATA attribute) is split here and answered with
// the 8-byte reply {processed bytes, status}, little-endian.
//
// A batch keeps no state of its own, so several may run at once; each packet takes the
// lock of whatever processes it. An exception out of one packet stops the batch there: it
// is logged and counted, and the reply counts the bytes before that packet (status 256),
// so that nothing travels into the IPC server's thread.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "endpoint/IRequestProcessor.h"
#include "libwardhook/tutils/CRawPacket.h"

class IReporting;

namespace hv {
// The reply to every request a raw-packet processor answers.
struct HV_AGENT_REPLY_DATA {
    std::uint32_t processedBytes = 0;
    std::uint32_t status = 0;  // kReplyComplete or kReplyIncomplete
};
inline constexpr std::uint32_t kReplyComplete = 0;
inline constexpr std::uint32_t kReplyIncomplete = 0x100;
// The reply's wire form: both fields little-endian.
std::string encodeAgentReply(const HV_AGENT_REPLY_DATA& reply);
}  // namespace hv

class RawPacketsProcessor : public IRequestProcessor {
public:
    // `reporting` is borrowed.
    explicit RawPacketsProcessor(IReporting* reporting) : reporting_(reporting) {}

    // EventReport: the batch, answered as above. Any other kind: {0, 256}.
    std::string process(NorvIpcServerBase* server, ipc_requests::Request request) override;
    // Registers for EventReport; when the server knows the endpoint product's version,
    // hands itself the welcome packet that carries it.
    void attach(NorvIpcServerBase* server) override;
    void detach(NorvIpcServerBase* server) override;

    // One packet; its bytes are borrowed for the call. False: the packet was refused.
    virtual bool process(const CRawPacket& packet) = 0;

    IReporting* reporting() const { return reporting_; }
    // Packets whose processing threw inside a batch.
    std::uint64_t failedPackets() const { return failedPackets_.load(); }

private:
    IReporting* reporting_;
    std::atomic<std::uint64_t> failedPackets_{0};
};

// Hands every packet to `first`, then to `next`, and accepts it whatever either said: a
// dump writer that fails must not cost the parser its packet. Both are held through
// pointer-like types (an owned writer, a borrowed parser).
template <typename First, typename Next>
class SimpleMsgProcessorForwarder final : public RawPacketsProcessor {
public:
    SimpleMsgProcessorForwarder(IReporting* reporting, First first, Next next)
        : RawPacketsProcessor(reporting), first_(std::move(first)), next_(std::move(next)) {}

    using RawPacketsProcessor::process;
    bool process(const CRawPacket& packet) override {
        first_->process(packet);
        next_->process(packet);
        return true;
    }
    void onClientConnected(std::uint32_t first, std::uint32_t second) override {
        first_->onClientConnected(first, second);
        next_->onClientConnected(first, second);
    }

private:
    First first_;
    Next next_;
};

// Accepts every packet and does nothing with it.
class DummyMsgProcessor final : public RawPacketsProcessor {
public:
    DummyMsgProcessor();
    using RawPacketsProcessor::process;
    bool process(const CRawPacket&) override { return true; }
};
