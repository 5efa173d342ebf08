#include "ecs_management/export/EcsExportProviders.h"

#include <string_view>
#include <utility>

#include <google/protobuf/descriptor.h>

#include "ETWMonitorCommon/Utility/IReporting.h"
#include "ETWMonitorCommon/events/IControllableConsumer.h"
#include "ecs/norv/v1/incident_indicator_log.pb.h"
#include "ecs/norv/v1/telemetry_event_log.pb.h"
#include "ecs_management/events_storage/EntrySizeLimit.h"
#include "ecs_management/events_storage/IRewindableStorage.h"
#include "ecs_management/events_storage/RepeatedProtobufToBufferAdapter.h"
#include "endpoint/SingleTypeRequestProcessor.h"
#include "ipc/Halvik.pb.h"

namespace {

// The share of the largest IPC message that a reply's records may fill: the rest is left for
// the envelope around the reply.
constexpr double kEcsReplyShare = 0.9;

template <typename Record>
void reduceEcsRecordSize(std::uint64_t limit, std::string& entry, IReporting* reporting) {
    if (entry.size() < limit) {
        return;
    }
    Record record;
    if (!record.ParseFromString(entry)) {
        logFormatted(reporting, ReportingLevelError,
                     "ECS entry too big but failed to deserialize it");
        return;
    }
    // Without a process block there is nothing to drop: making empty blocks to clear would
    // only add bytes, and the record would go as an empty event where it fits a reply whole.
    if (!record.has_norv() || !record.norv().has_process()) {
        return;
    }
    auto* process = record.mutable_norv()->mutable_process();
    logFormatted(reporting, ReportingLevelInfo,
                 "ECS entry too big - dropping loaded libraries section");
    process->clear_loaded_libraries();
    if (record.ByteSizeLong() >= limit) {
        logFormatted(reporting, ReportingLevelInfo,
                     "ECS entry too big - dropping process tree section");
        process->clear_ancestors();
        process->clear_children();
    }
    if (record.ByteSizeLong() >= limit) {
        logFormatted(reporting, ReportingLevelError, "ECS entry too big - reducing to empty event");
        entry.clear();  // what an empty record serialises to
        return;
    }
    entry = record.SerializeAsString();
}

template <typename Request, typename Reply, void (Reply::*Append)(std::string&&),
          int (Reply::*Count)() const, void (*Reduce)(std::uint64_t, std::string&, IReporting*),
          int RecordsField>
class ProtobufMessagesProvider : public SingleTypeRequestProcessor<Request> {
public:
    ProtobufMessagesProvider(IReporting* reporting, IControllableConsumer* converter,
                             events_storage::IRewindableStorage* store, double coefficient)
        : reporting_(reporting), converter_(converter), store_(store), coefficient_(coefficient) {}

    using SingleTypeRequestProcessor<Request>::process;

    std::string process(NorvIpcServerBase* server, Request request) override {
        const std::string_view name =
            ipc_requests::requestName(ipc_requests::Request{std::in_place_type<Request>});
        converter_->enable();

        Reply reply;
        const std::uint64_t maxSize = server->maxRequestSize();
        const std::uint64_t entryLimit =
            events_storage::maxEntrySize(reporting_, name, coefficient_, maxSize);
        const std::uint64_t budget =
            events_storage::maxEntrySize(reporting_, name, kEcsReplyShare, maxSize);
        const std::uint64_t emptyReplySize = reply.ByteSizeLong();
        std::uint64_t replySize = 0;
        std::string_view offeredKey;
        auto addToReply = events_storage::repeatedProtobufToBufferAdapter(
            reply, *Reply::descriptor()->FindFieldByNumber(RecordsField), replySize, budget,
            [&reply](std::string_view, std::string&& record) {
                (reply.*Append)(std::move(record));
                return true;
            },
            [&](std::string& record) {
                Reduce(entryLimit, record, reporting_);
                // Left whole, such a record would end every reply at its key, and nothing
                // stored behind it could ever be exported.
                if (emptyReplySize + record.size() + 4 >= budget) {
                    logFormatted(reporting_, ReportingLevelError,
                                 "{}: ECS record {} ({} bytes) does not fit into one reply of {} "
                                 "bytes - exporting it as an empty entry",
                                 name, offeredKey, record.size(), budget);
                    record.clear();
                }
            });
        store_->readNextBatch(request.offset, [&](std::string_view key, std::string_view value) {
            offeredKey = key;
            return addToReply(key, value);
        });

        reply.set_response_code(0);
        std::string bytes = reply.SerializeAsString();
        logFormatted(reporting_, ReportingLevelDebug,
                     "{} request from index {}, returned {} logs (total size: {})", name,
                     request.offset, (reply.*Count)(), bytes.size());
        return bytes;
    }

    void attach(NorvIpcServerBase* server) override {
        server->registerRequestProcessor(SingleTypeRequestProcessor<Request>::kKind, this);
    }

    void detach(NorvIpcServerBase* server) override {
        server->registerRequestProcessor(SingleTypeRequestProcessor<Request>::kKind, nullptr);
    }

private:
    IReporting* reporting_;
    IControllableConsumer* converter_;
    events_storage::IRewindableStorage* store_;
    double coefficient_;
};

using EcsDataExportProvider =
    ProtobufMessagesProvider<ipc_requests::EcsDataExport, GetEcsLogsResponse,
                             &GetEcsLogsResponse::add_logs, &GetEcsLogsResponse::logs_size,
                             &reduceEcsIndicatorSize, GetEcsLogsResponse::kLogsFieldNumber>;

using EcsTelemetryExportProvider =
    ProtobufMessagesProvider<ipc_requests::EcsTelemetryExport, GetEcsTelemetryEventsResponse,
                             &GetEcsTelemetryEventsResponse::add_telemetrylogs,
                             &GetEcsTelemetryEventsResponse::telemetrylogs_size,
                             &reduceEcsTelemetryEventSize,
                             GetEcsTelemetryEventsResponse::kTelemetryLogsFieldNumber>;

}  // namespace

void reduceEcsIndicatorSize(std::uint64_t limit, std::string& entry, IReporting* reporting) {
    reduceEcsRecordSize<ecs::norv::v1::IncidentIndicatorLog>(limit, entry, reporting);
}

void reduceEcsTelemetryEventSize(std::uint64_t limit, std::string& entry, IReporting* reporting) {
    reduceEcsRecordSize<ecs::norv::v1::TelemetryEventLog>(limit, entry, reporting);
}

std::unique_ptr<IRequestProcessor> createEcsDataExportProvider(
    IReporting* reporting, ConfigurationManager* configuration, IControllableConsumer* converter,
    events_storage::IRewindableStorage* store) {
    return std::make_unique<EcsDataExportProvider>(
        reporting, converter, store, events_storage::maxEntrySizeCoefficient(configuration));
}

std::unique_ptr<IRequestProcessor> createEcsTelemetryExportProvider(
    IReporting* reporting, ConfigurationManager* configuration, IControllableConsumer* converter,
    events_storage::IRewindableStorage* store) {
    return std::make_unique<EcsTelemetryExportProvider>(
        reporting, converter, store, events_storage::maxEntrySizeCoefficient(configuration));
}
