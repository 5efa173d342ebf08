#include "endpoint/NorvIpcServerBase.h"

#include <limits>
#include <stdexcept>
#include <unordered_set>
#include <vector>

#include <fmt/format.h>

#include "ETWMonitorCommon/Utility/ConfigurationManager.h"
#include "ETWMonitorCommon/Utility/IReporting.h"

namespace ipc_requests {

namespace {
template <typename Record>
struct RequestNameOf;
#define NORVS_IPC_REQUEST_NAME(record)                     \
    template <>                                            \
    struct RequestNameOf<record> {                         \
        static constexpr std::string_view value = #record; \
    };
NORVS_IPC_REQUEST_NAME(SetAgentUuid)
NORVS_IPC_REQUEST_NAME(SetPolicy)
NORVS_IPC_REQUEST_NAME(GetXmlStatus)
NORVS_IPC_REQUEST_NAME(GetJsonStatus)
NORVS_IPC_REQUEST_NAME(ExportConfiguration)
NORVS_IPC_REQUEST_NAME(AgentSetSelfDefense)
NORVS_IPC_REQUEST_NAME(EventReport)
NORVS_IPC_REQUEST_NAME(KillHVRozerededProxy)
NORVS_IPC_REQUEST_NAME(EndpointClosedConnection)
NORVS_IPC_REQUEST_NAME(KillProcess)
NORVS_IPC_REQUEST_NAME(EcsDataExport)
NORVS_IPC_REQUEST_NAME(RemediationDataExport)
NORVS_IPC_REQUEST_NAME(EcsTelemetryExport)
#undef NORVS_IPC_REQUEST_NAME
template <std::size_t Kind>
struct RequestNameOf<Unused<Kind>> {
    static constexpr std::string_view value = "Unused";
};
}  // namespace

std::string_view requestName(const Request& request) {
    return std::visit(
        [](const auto& record) { return RequestNameOf<std::decay_t<decltype(record)>>::value; },
        request);
}

}  // namespace ipc_requests

void NorvIpcServerBase::registerRequestProcessor(std::size_t kind, IRequestProcessor* processor) {
    std::lock_guard lock(mutex_);
    processors_.at(kind) = processor;
}

void NorvIpcServerBase::clearRequestProcessors() {
    std::lock_guard lock(mutex_);
    processors_.fill(nullptr);
}

std::string NorvIpcServerBase::dispatchRequest(const ipc_requests::Request& request) {
    IRequestProcessor* processor = nullptr;
    {
        std::lock_guard lock(mutex_);
        processor = processors_[request.index()];
    }
    if (processor == nullptr) {
        logFormatted(reporting_, ReportingLevelDebug,
                     "NorvIpcServerBase: no handler registered for message type: ({})",
                     ipc_requests::requestName(request));
        checkResult(kNoProcessor);
        return {};
    }
    // Event batches arrive by the thousand; a line each would drown the log.
    if (request.index() != ipc_requests::kindOf<ipc_requests::EventReport>) {
        logFormatted(reporting_, ReportingLevelDebug,
                     "NorvIpcServerBase: calling processor for message type ({})",
                     ipc_requests::requestName(request));
    }
    return processor->process(this, request);
}

void NorvIpcServerBase::notifyClientConnected(std::uint32_t first, std::uint32_t second) {
    logFormatted(reporting_, ReportingLevelDebug,
                 "NorvIpcServerBase: new client connected ({}, {})", first, second);
    std::vector<IRequestProcessor*> distinct;
    {
        std::lock_guard lock(mutex_);
        std::unordered_set<IRequestProcessor*> seen;
        for (IRequestProcessor* processor : processors_) {
            if (processor != nullptr && seen.insert(processor).second) {
                distinct.push_back(processor);
            }
        }
    }
    for (IRequestProcessor* processor : distinct) {
        processor->onClientConnected(first, second);
    }
}

std::size_t readMaxIpcRequestSize(ConfigurationManager* configuration, std::size_t defaultSize) {
    constexpr std::uint64_t kSmallestReply = 0x10000;
    const std::uint64_t configured =
        configuration->getUnsigned64(L"Agent", L"MaxIpcRequestSize", defaultSize);
    if (configured < kSmallestReply) {
        return kSmallestReply;
    }
    return configured > defaultSize ? defaultSize : static_cast<std::size_t>(configured);
}

void DummyNorvIpcServer::checkResult(int code) {
    throw std::runtime_error(fmt::format("DummyNorvIpcServererror{}", code));
}

std::size_t DummyNorvIpcServer::maxRequestSize() {
    return std::numeric_limits<std::size_t>::max();
}
