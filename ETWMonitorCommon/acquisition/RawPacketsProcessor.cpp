#include "ETWMonitorCommon/acquisition/RawPacketsProcessor.h"

#include <exception>

#include "ETWMonitorCommon/Utility/IReporting.h"
#include "endpoint/NorvIpcServerBase.h"
#include "libwardhook/tutils/RawPacketFormat.h"

namespace hv {
std::string encodeAgentReply(const HV_AGENT_REPLY_DATA& reply) {
    std::string bytes(8, '\0');
    storeLe32(bytes.data(), reply.processedBytes);
    storeLe32(bytes.data() + 4, reply.status);
    return bytes;
}
}  // namespace hv

namespace {

struct BatchOutcome {
    std::size_t leftover;
    bool threw;
};

// Walks the embedded packets from the start; stops at the first malformed or empty one,
// at a refused one, and at one whose processing threw (counted in `threw`).
BatchOutcome processEmbeddedPackets(RawPacketsProcessor& processor, const unsigned char* data,
                                    std::size_t size) {
    std::size_t position = 0;
    while (position < size) {
        const auto embedded =
            hv::findRawAttribute(data + position, size - position, hv::ATT_EVENT_RAW_DATA);
        if (!embedded || embedded->length == 0) {
            break;
        }
        try {
            if (!processor.process(CRawPacket(embedded->value, embedded->length))) {
                break;
            }
        } catch (const std::exception& e) {
            logFormatted(processor.reporting(), e, ReportingLevelError,
                         "Error during batch processing, packet at offset {} failed",
                         position + embedded->offset);
            return {size - position, true};
        } catch (...) {
            logFormatted(processor.reporting(), ReportingLevelError,
                         "Error during batch processing, packet at offset {} failed",
                         position + embedded->offset);
            return {size - position, true};
        }
        position += embedded->offset + hv::kAttributeHeaderSize + embedded->length;
    }
    return {size - position, false};
}

}  // namespace

DummyMsgProcessor::DummyMsgProcessor() : RawPacketsProcessor(dummyReporting()) {}

std::string RawPacketsProcessor::process(NorvIpcServerBase* /*server*/,
                                         ipc_requests::Request request) {
    const auto* batch = std::get_if<ipc_requests::EventReport>(&request);
    if (batch == nullptr) {
        return hv::encodeAgentReply({0, hv::kReplyIncomplete});
    }
    const std::size_t size = batch->size;
    // The reply's counts are 32-bit; the IPC frames that carry batches are far smaller.
    const auto replyOf = [](std::size_t processed, bool complete) {
        return hv::encodeAgentReply({static_cast<std::uint32_t>(processed),
                                     complete ? hv::kReplyComplete : hv::kReplyIncomplete});
    };
    if (!hv::findRawAttribute(batch->data, size, hv::ATT_EVENT_RAW_DATA)) {
        // A bare packet.
        try {
            const bool ok = process(CRawPacket(batch->data, size));
            return replyOf(ok ? size : 0, ok);
        } catch (const std::exception& e) {
            ++failedPackets_;
            logFormatted(reporting_, e, ReportingLevelError, "Error during batch processing");
        } catch (...) {
            ++failedPackets_;
            logFormatted(reporting_, ReportingLevelError, "Error during batch processing");
        }
        return replyOf(0, false);
    }
    const BatchOutcome outcome = processEmbeddedPackets(*this, batch->data, size);
    if (outcome.threw) {
        ++failedPackets_;
    } else if (outcome.leftover != 0) {
        logFormatted(reporting_, ReportingLevelDebug,
                     "Error during batch processing, {} leftover bytes", outcome.leftover);
    }
    return replyOf(size - outcome.leftover, outcome.leftover == 0);
}

void RawPacketsProcessor::attach(NorvIpcServerBase* server) {
    server->registerRequestProcessor(ipc_requests::kindOf<ipc_requests::EventReport>, this);
    const utils::NorvProductVersion version = server->endpointVersion();
    if (version.major == 0) {
        return;
    }
    // The product's version reaches the parser as a welcome packet, like any other news.
    CRawPacket welcome;
    welcome.AddAttributeDword(hv::ATT_EVENT_TYPE, hv::EVENT_MISC_WELCOME);
    welcome.AddAttributeDword(hv::ATT_PLUGIN_VERSION_MJ, version.major);
    welcome.AddAttributeDword(hv::ATT_PLUGIN_VERSION_MN, version.minor);
    welcome.AddAttributeDword(hv::ATT_PLUGIN_VERSION_BUILD, version.revision);
    process(welcome);
}

void RawPacketsProcessor::detach(NorvIpcServerBase* server) {
    server->registerRequestProcessor(ipc_requests::kindOf<ipc_requests::EventReport>, nullptr);
}
