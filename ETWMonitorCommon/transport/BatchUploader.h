#pragma once
// The batch uploader: keeps the batches of the server output in one queue, oldest first, and
// runs the "Offline Mode Upload" thread that sends them to the main server (every batch once,
// in order) and to each debug server (its number of copies of every batch). Each target has
// its own position in the queue; a batch leaves the queue, and its file the offline folder,
// once every target has passed it.
//
// A new batch is held in memory until the end of the next upload cycle, then written to the
// offline folder (at once when `maxBatches` are waiting), so batches outlive outages and
// restarts; how far each target got is recorded in "Offline"/"ServerState" and resumed by
// `start`. A batch whose write failed stays in memory, and no batch file is ever overwritten:
// while the folder cannot be scanned nothing is written to it. Writing is tried again at the
// end of every cycle and whenever the batches held reach a limit. Meanwhile those batches keep
// to the folder's limits, at most `maxBatches` of them and their bytes below the storage
// limit's threshold: the oldest are dropped, with an Error line, but never the newest nor the
// one on its way to a server. A stored batch whose file has gone is passed over, never sent
// empty.
//
// The main server moves on only after a batch was accepted while its failure count is below
// `maxFailure` (0: no limit). A debug server stays on its oldest batch that still lacks
// copies and meanwhile sends the copies of later batches that are due.
//
// One mutex guards the queue, the positions and the folder. The upload thread lets go of it for
// each network exchange, so addBatch and requestUpload wait for at most a file write or a
// clean-up, never for a server; the targets are used by the upload thread alone. Waits and
// schedules use the steady clock.

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "ETWMonitorCommon/transport/IBatchUploader.h"
#include "ETWMonitorCommon/transport/OfflineStorage.h"
#include "ETWMonitorCommon/transport/UploadTargets.h"

class ConfigurationManager;
class IMachineStateManager;
class IReporting;
struct OfflineConfig;

class BatchUploader final : public IBatchUploader {
public:
    using Queue = std::list<QueuedBatch>;
    using Position = Queue::iterator;

    // Creates the folder and starts uploading (with `purge`, every stored batch is deleted
    // first). All pointers are borrowed and must outlive the uploader.
    BatchUploader(IReporting* reporting, ConfigurationManager* configuration,
                  const OfflineConfig* config, IMachineStateManager* machineState, bool purge,
                  UploadTiming timing = {});
    // Stops the thread, then writes the batches still in memory and the progress.
    ~BatchUploader() override;
    BatchUploader(const BatchUploader&) = delete;
    BatchUploader& operator=(const BatchUploader&) = delete;

    void start(bool purge) override;
    void stop() override;
    void addBatch(std::string_view batch) override;
    bool requestUpload() override;

    // Fault injection for tests: runs on the upload thread, with the lock held, after a
    // clean-up has deleted the files that every target passed and before the progress is
    // saved, the moment a crash would leave the record behind the folder.
    void setCleanupSeam(std::function<void()> seam);

private:
    void uploadLoop();
    // The steps are entered with `lock` held on `mutex_` and return with it held; each lets
    // go of it while a batch is on its way.
    bool sendUnlocked(std::unique_lock<std::mutex>& lock, const QueuedBatch& item,
                      UploadBase& target, BatchSource& source, const MachineInfo& identity);
    void mainStep(std::unique_lock<std::mutex>& lock);
    void debugStep(std::unique_lock<std::mutex>& lock, UploadToDebugBase& target,
                   Position& position);
    void cleanup();
    void finalSending(std::unique_lock<std::mutex>& lock);
    void storeProgress();
    // Writes the in-memory batches, oldest first, up to the first that fails.
    void storeInMemoryBatches();
    // Drops the oldest in-memory batches while those held exceed the limits (see above).
    void boundInMemoryBatches();
    // Takes a batch out of the queue (a stored one keeps its file); positions on it move to
    // the next batch. Never the batch being sent.
    Position removeQueued(Position item);
    bool folderUsable();

    // The progress text as it would be stored now.
    std::string uploadProgressText();
    void saveUploadProgress();
    bool loadUploadProgress();
    bool findBatch(std::uint32_t number, Position& position);

    IReporting* reporting_;
    ConfigurationManager* configuration_;
    const OfflineConfig* config_;
    IMachineStateManager* machineState_;
    UploadTiming timing_;
    OfflineStorage storage_;
    bool stopRequested_ = false;
    bool wakeRequested_ = false;
    // Set by requestUpload; the upload thread restarts the targets' timers.
    bool restartRequested_ = false;
    // False after a failed scan at start, until a later listing works: storing then could
    // hand out numbers of batch files already there.
    bool folderScanned_ = false;
    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable wakeCondition_;
    Queue queue_;
    std::uint32_t nextBatchNumber_ = 0;
    std::uint32_t inMemoryCount_ = 0;
    std::uint64_t inMemoryBytes_ = 0;
    // The batch the upload thread is sending while it has let go of the lock: it stays queued.
    const QueuedBatch* sending_ = nullptr;
    std::unique_ptr<UploadToMain> mainTarget_;
    Position mainPosition_;
    std::vector<std::pair<std::unique_ptr<UploadToDebugBase>, Position>> debugTargets_;
    std::uint32_t debugServerCount_ = 0;
    std::function<void()> cleanupSeam_;
};
