#include "ETWMonitorCommon/transport/output/OfflineServerWriter.h"

#include <utility>

#include "ETWMonitorCommon/Utility/IReporting.h"
#include "ETWMonitorCommon/transport/BatchUploader.h"
#include "ETWMonitorCommon/transport/output/BatchSerializer.h"
#include "ETWMonitorCommon/transport/output/LocalFilterRules.h"

OfflineServerWriter::OfflineServerWriter(IReporting* reporting, ConfigurationManager* configuration,
                                         IMachineStateManager* machineState,
                                         IModuleInfoCache* moduleInfoCache,
                                         std::unique_ptr<IEventsConsumer> afterWrite,
                                         bool synchronous, bool purge)
    : reporting_(reporting), settings_(readOfflineConfig(*configuration, synchronous)) {
    uploader_ =
        std::make_shared<BatchUploader>(reporting_, configuration, &settings_, machineState, purge);
    startSerializer(configuration, machineState, moduleInfoCache, std::move(afterWrite));
}

OfflineServerWriter::OfflineServerWriter(IReporting* reporting, ConfigurationManager* configuration,
                                         IMachineStateManager* machineState,
                                         IModuleInfoCache* moduleInfoCache,
                                         std::unique_ptr<IEventsConsumer> afterWrite,
                                         bool synchronous, std::shared_ptr<IBatchUploader> uploader)
    : reporting_(reporting),
      settings_(readOfflineConfig(*configuration, synchronous)),
      uploader_(std::move(uploader)) {
    startSerializer(configuration, machineState, moduleInfoCache, std::move(afterWrite));
}

void OfflineServerWriter::startSerializer(ConfigurationManager* configuration,
                                          IMachineStateManager* machineState,
                                          IModuleInfoCache* moduleInfoCache,
                                          std::unique_ptr<IEventsConsumer> afterWrite) {
    serializer_ = std::make_unique<BatchSerializer>(
        reporting_, &settings_, uploader_.get(), configuration, machineState,
        std::make_unique<filters::LocalFilterRules>(reporting_, configuration, moduleInfoCache),
        std::move(afterWrite));
}

OfflineServerWriter::~OfflineServerWriter() {
    logFormatted(reporting_, ReportingLevelDebug, "OfflineServerWriter shutting down");
    serializer_->stop();
    uploader_->stop();
    logFormatted(reporting_, ReportingLevelDebug, "OfflineServerWriter shutdown completed");
    serializer_.reset();
    uploader_.reset();
}

bool OfflineServerWriter::consumeBatch(Batch& batch) {
    return serializer_->consumeBatch(batch);
}

bool OfflineServerWriter::finish() {
    serializer_->finish();
    uploader_->requestUpload();
    return true;
}

std::unique_ptr<OfflineServerWriter> createOfflineServerWriter(
    IReporting* reporting, ConfigurationManager* configuration, IMachineStateManager* machineState,
    IModuleInfoCache* moduleInfoCache, std::unique_ptr<IEventsConsumer> afterWrite,
    bool synchronous, bool purge) {
    return std::make_unique<OfflineServerWriter>(reporting, configuration, machineState,
                                                 moduleInfoCache, std::move(afterWrite),
                                                 synchronous, purge);
}
