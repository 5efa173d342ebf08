#include "ETWMonitorCommon/response/RemediationEventsProvider.h"

#include <cstdint>
#include <string>
#include <string_view>

#include "ETWMonitorCommon/Utility/IReporting.h"
#include "ETWMonitorCommon/events/IControllableConsumer.h"
#include "ecs_management/events_storage/IRewindableStorage.h"
#include "ecs_management/events_storage/RepeatedProtobufToBufferAdapter.h"
#include "ipc/Halvik.pb.h"

RemediationEventsProvider::RemediationEventsProvider(IReporting* reporting,
                                                     IControllableConsumer* converter,
                                                     events_storage::IRewindableStorage* store)
    : reporting_(reporting), converter_(converter), store_(store) {}

std::string RemediationEventsProvider::process(NorvIpcServerBase* server,
                                               ipc_requests::RemediationDataExport request) {
    converter_->enable();
    const std::uint64_t limit = server->maxRequestSize();

    GetRemediationActionsResponse reply;
    const std::uint64_t emptyReplySize = reply.ByteSizeLong();
    auto addToReply = events_storage::repeatedProtobufToBufferAdapter(
        reply, limit,
        [&reply](std::string_view, const std::string& record) {
            GetRemediationActionsResponse::RemediationAction action;
            if (action.ParseFromString(record)) {
                *reply.add_actions() = std::move(action);
            }
            return true;
        },
        [](std::string&) {});
    store_->readNextBatch(request.offset, [&](std::string_view key, std::string_view value) {
        // Such a record would end every read at its key, and nothing stored behind it could
        // ever be exported.
        if (emptyReplySize + value.size() + 4 >= limit) {
            logFormatted(reporting_, ReportingLevelError,
                         "Remediation record {} ({} bytes) does not fit into one IPC message of "
                         "{} bytes - skipping",
                         key, value.size(), limit);
            return true;
        }
        return addToReply(key, value);
    });

    logFormatted(reporting_, ReportingLevelDebug,
                 "remediation request from index {}, returned {} logs", request.offset,
                 reply.actions_size());
    return reply.SerializeAsString();
}

void RemediationEventsProvider::attach(NorvIpcServerBase* server) {
    server->registerRequestProcessor(kKind, this);
}

void RemediationEventsProvider::detach(NorvIpcServerBase* server) {
    server->registerRequestProcessor(kKind, nullptr);
}

std::unique_ptr<RemediationEventsProvider> createRemediationEventsProvider(
    IReporting* reporting, IControllableConsumer* converter,
    events_storage::IRewindableStorage* store) {
    return std::make_unique<RemediationEventsProvider>(reporting, converter, store);
}
