#pragma once
// The server output of the event pipeline. It reads the offline settings once, builds the
// batch uploader over the offline folder and the batch serializer that feeds it, passes the
// events it is handed to the serializer, and at shutdown stops the serializer before the
// uploader, so that with `synchronous` or `forceSendEventsBeforeShutdown` the serializer's
// final batches still go out. Batches the uploader did not deliver stay in the offline folder.
// On their way into batches the events pass the local event filter (LocalFilterRules), which
// the module cache serves.
//
// consumeBatch, flush and finish run on the thread of the stage in front of the writer; the
// serializer and the uploader guard their own state. The settings never change after
// construction.

#include <memory>

#include "ETWMonitorCommon/events/IEventsConsumer.h"
#include "ETWMonitorCommon/transport/OfflineConfig.h"

class BatchSerializer;
class ConfigurationManager;
class IBatchUploader;
class IMachineStateManager;
class IModuleInfoCache;
class IReporting;

class OfflineServerWriter final : public IOwnedBatchEventsConsumer {
public:
    // Starts both threads; an exception leaves nothing running. `purge` deletes every stored
    // batch at the uploader's start. The pointers are borrowed and must outlive the writer.
    OfflineServerWriter(IReporting* reporting, ConfigurationManager* configuration,
                        IMachineStateManager* machineState, IModuleInfoCache* moduleInfoCache,
                        std::unique_ptr<IEventsConsumer> afterWrite, bool synchronous, bool purge);
    // The same output over an uploader of the caller's, already started, in place of the one
    // over the offline folder: the seam for runs that must not touch the disk or the network.
    OfflineServerWriter(IReporting* reporting, ConfigurationManager* configuration,
                        IMachineStateManager* machineState, IModuleInfoCache* moduleInfoCache,
                        std::unique_ptr<IEventsConsumer> afterWrite, bool synchronous,
                        std::shared_ptr<IBatchUploader> uploader);
    ~OfflineServerWriter() override;
    OfflineServerWriter(const OfflineServerWriter&) = delete;
    OfflineServerWriter& operator=(const OfflineServerWriter&) = delete;

    bool consumeBatch(Batch& batch) override;
    // Returns once the queued events are handed to the uploader, then makes every upload
    // target due at once. Always true.
    bool finish() override;

    // A new reference: the uploader may be stopped and started again (purging) by others.
    std::shared_ptr<IBatchUploader> getUploader() const { return uploader_; }

private:
    void startSerializer(ConfigurationManager* configuration, IMachineStateManager* machineState,
                         IModuleInfoCache* moduleInfoCache,
                         std::unique_ptr<IEventsConsumer> afterWrite);

    IReporting* reporting_;
    OfflineConfig settings_;
    std::shared_ptr<IBatchUploader> uploader_;
    std::unique_ptr<BatchSerializer> serializer_;
};

std::unique_ptr<OfflineServerWriter> createOfflineServerWriter(
    IReporting* reporting, ConfigurationManager* configuration, IMachineStateManager* machineState,
    IModuleInfoCache* moduleInfoCache, std::unique_ptr<IEventsConsumer> afterWrite,
    bool synchronous, bool purge);
