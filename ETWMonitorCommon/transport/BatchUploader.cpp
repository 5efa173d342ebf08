#include "ETWMonitorCommon/transport/BatchUploader.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <iterator>
#include <optional>

#include <fmt/format.h>
#include <boost/filesystem/operations.hpp>

#include "ETWMonitorCommon/Utility/ConfigurationManager.h"
#include "ETWMonitorCommon/Utility/DebugTrace.h"
#include "ETWMonitorCommon/Utility/IReporting.h"
#include "ETWMonitorCommon/Utility/SettingTranslators.h"
#include "ETWMonitorCommon/Utility/SplitString.h"
#include "ETWMonitorCommon/transport/OfflineConfig.h"
#include "endpoint/IMachineStateManager.h"
#include "libwardhook/tutils/SignalStack.h"

namespace {

constexpr const wchar_t* kUploadProgressPath = L"Offline.ServerState";
// The longest single wait: an injected clock (which a test may move by hand) is looked at
// again at least this often.
constexpr std::chrono::seconds kLongestUploadWait(1);

std::int64_t steadyMicros(utils::steady_time::TimePoint point) {
    return std::chrono::duration_cast<std::chrono::microseconds>(point.time_since_epoch()).count();
}

// A decimal field with an optional sign, a minus negating modulo 2^32; none for anything else.
std::optional<std::uint32_t> progressNumber(const std::string& field) {
    std::size_t at = 0;
    bool negative = false;
    if (at < field.size() && (field[at] == '+' || field[at] == '-')) {
        negative = field[at] == '-';
        ++at;
    }
    if (at == field.size() || field.size() - at > 10) {
        return std::nullopt;
    }
    std::uint64_t value = 0;
    for (; at < field.size(); ++at) {
        if (field[at] < '0' || field[at] > '9') {
            return std::nullopt;
        }
        value = value * 10 + static_cast<std::uint64_t>(field[at] - '0');
    }
    if (value > 0xFFFFFFFFULL) {
        return std::nullopt;
    }
    const auto number = static_cast<std::uint32_t>(value);
    return negative ? static_cast<std::uint32_t>(0U - number) : number;
}

// Lets go of the uploader's lock for one network exchange and takes it back when the exchange
// ends, by an exception too.
class UnlockedForSending {
public:
    explicit UnlockedForSending(std::unique_lock<std::mutex>& lock) : lock_(lock) {
        lock_.unlock();
    }
    ~UnlockedForSending() { lock_.lock(); }
    UnlockedForSending(const UnlockedForSending&) = delete;
    UnlockedForSending& operator=(const UnlockedForSending&) = delete;

private:
    std::unique_lock<std::mutex>& lock_;
};

// Settings that do not load (a client certificate that does not parse) throw from deep in the
// connection; on this thread that would end the agent, and again at every start while a batch
// waits. The attempt counts as failed, so the target backs off and the batch stays queued.
bool uploadCatching(UploadBase& target, std::istream& batch, const std::optional<std::string>& name,
                    const MachineInfo& machine, IReporting* reporting) {
    try {
        return target.upload(batch, name, machine);
    } catch (const std::exception& e) {
        logFormatted(reporting, e, ReportingLevelError, "Failed to upload batch {}",
                     name.value_or("unknown"));
    }
    target.countFailedAttempt();
    return false;
}

}  // namespace

BatchUploader::BatchUploader(IReporting* reporting, ConfigurationManager* configuration,
                             const OfflineConfig* config, IMachineStateManager* machineState,
                             bool purge, UploadTiming timing)
    : reporting_(reporting),
      configuration_(configuration),
      config_(config),
      machineState_(machineState),
      timing_(timing),
      storage_(config, reporting),
      debugServerCount_(static_cast<std::uint32_t>(
          std::max(0, configuration->getInt(L"ServerMultiplier", L"Instances", 0)))) {
    start(purge);
}

BatchUploader::~BatchUploader() {
    logFormatted(reporting_, ReportingLevelDebug,
                 "OfflineServerWriter::BatchUploader shutting down");
    // Joining a thread nobody asked to stop would wait forever.
    stop();
    {
        std::lock_guard lock(mutex_);
        storeProgress();
    }
    logFormatted(reporting_, ReportingLevelDebug,
                 "OfflineServerWriter::BatchUploader shutdown completed");
}

void BatchUploader::start(bool purge) {
    std::lock_guard lock(mutex_);
    stopRequested_ = false;
    restartRequested_ = false;
    queue_.clear();
    mainTarget_.reset();
    debugTargets_.clear();
    inMemoryCount_ = 0;
    inMemoryBytes_ = 0;

    nextBatchNumber_ = 0;
    const std::optional<std::vector<std::uint32_t>> numbers = storage_.scanAndPurge(purge);
    folderScanned_ = numbers.has_value();
    if (numbers) {
        for (const std::uint32_t number : *numbers) {
            queue_.push_back({number, std::vector<DebugCopyState>(debugServerCount_)});
        }
        if (!numbers->empty()) {
            nextBatchNumber_ = numbers->back() + 1;
        }
    }

    mainTarget_ =
        std::make_unique<UploadToMain>(reporting_, config_, configuration_, machineState_, timing_);
    mainPosition_ = queue_.begin();
    for (std::uint32_t i = 0; i < debugServerCount_; ++i) {
        debugTargets_.emplace_back(
            std::make_unique<UploadToDebug>(reporting_, config_, configuration_, machineState_, i,
                                            timing_),
            queue_.begin());
    }
    const bool progressApplied = loadUploadProgress();
    // The record must describe this queue before a new batch gets a number. A position kept
    // from a folder that has since been emptied would otherwise, after another restart, pass
    // over new files of the same numbers that were never sent, and the clean-up would delete
    // them.
    saveUploadProgress();
    if (!numbers || !progressApplied) {
        logFormatted(reporting_, ReportingLevelError,
                     "Failure during batches loading (initialization/purging)");
    }
    logFormatted(reporting_, ReportingLevelInfo, "Offline handler started ({} batches found)",
                 queue_.size());
    thread_ = std::thread(tutils::withSignalStack([this] { uploadLoop(); }));
}

void BatchUploader::stop() {
    logFormatted(reporting_, ReportingLevelDebug, "OfflineServerWriter::BatchUploader stopping");
    {
        std::lock_guard lock(mutex_);
        stopRequested_ = true;
    }
    wakeCondition_.notify_one();
    if (thread_.joinable()) {
        thread_.join();
    }
    logFormatted(reporting_, ReportingLevelDebug, "OfflineServerWriter::BatchUploader stopped");
}

void BatchUploader::addBatch(std::string_view batch) {
    std::lock_guard lock(mutex_);
    if (inMemoryCount_ >= config_->maxBatches ||
        inMemoryBytes_ + batch.size() > storage_.purgeThreshold()) {
        storeInMemoryBatches();
    }
    ++inMemoryCount_;
    inMemoryBytes_ += batch.size();
    queue_.push_back(
        {BatchString(batch.data(), batch.size()), std::vector<DebugCopyState>(debugServerCount_)});
    const Position added = std::prev(queue_.end());
    if (mainPosition_ == queue_.end()) {
        mainPosition_ = added;
    }
    for (auto& [target, position] : debugTargets_) {
        if (position == queue_.end()) {
            position = added;
        }
    }
    boundInMemoryBatches();
}

void BatchUploader::setCleanupSeam(std::function<void()> seam) {
    std::lock_guard lock(mutex_);
    cleanupSeam_ = std::move(seam);
}

bool BatchUploader::requestUpload() {
    {
        std::lock_guard lock(mutex_);
        // The targets are the upload thread's alone, as it may be sending through one now; it
        // restarts their timers before its next steps.
        restartRequested_ = true;
        wakeRequested_ = true;
    }
    wakeCondition_.notify_one();
    return true;
}

void BatchUploader::uploadLoop() {
    utils::debugTrace("Offline Mode Upload");
    const utils::steady_time::ITimeProvider& clock =
        utils::steady_time::providerOrDefault(timing_.clock);
    bool stopping = false;
    while (!stopping) {
        std::unique_lock lock(mutex_);
        auto due = mainTarget_->dueTime();
        for (const auto& [target, position] : debugTargets_) {
            due = std::min(due, target->dueTime());
        }
        while (!stopRequested_ && !wakeRequested_ && clock.now() < due) {
            const auto remaining = due - clock.now();
            wakeCondition_.wait_for(
                lock, std::min<std::chrono::steady_clock::duration>(remaining, kLongestUploadWait));
        }
        wakeRequested_ = false;
        if (restartRequested_) {
            restartRequested_ = false;
            mainTarget_->restartTimer(true);
            for (auto& [target, position] : debugTargets_) {
                target->restartTimer(true);
            }
        }
        mainStep(lock);
        for (auto& [target, position] : debugTargets_) {
            debugStep(lock, *target, position);
        }
        cleanup();
        stopping = stopRequested_;
    }
    if (config_->synchronous || config_->forceSendEventsBeforeShutdown) {
        std::unique_lock lock(mutex_);
        finalSending(lock);
        cleanup();
    }
    logFormatted(reporting_, ReportingLevelDebug,
                 "OfflineServerWriter::BatchUploader exit upload loop");
}

bool BatchUploader::sendUnlocked(std::unique_lock<std::mutex>& lock, const QueuedBatch& item,
                                 UploadBase& target, BatchSource& source,
                                 const MachineInfo& identity) {
    // Only this thread moves a position off the batch being sent, and it uses the targets
    // alone; addBatch may drop other batches held in memory, never this one (`sending_`). The
    // batch being sent and the target thus stay as they are while the lock is free, and
    // addBatch and requestUpload wait for a file write at most, never for a server.
    struct SendingMark {
        const QueuedBatch*& sending;
        ~SendingMark() { sending = nullptr; }
    } mark{sending_};
    sending_ = &item;
    // Destroyed before the mark: the lock is taken back before the mark is cleared.
    const UnlockedForSending unlocked(lock);
    return uploadCatching(target, *source.stream, source.name, identity, reporting_);
}

void BatchUploader::mainStep(std::unique_lock<std::mutex>& lock) {
    const auto now = mainTarget_->now();
    if (mainTarget_->dueTime() > now) {
        return;
    }
    bool success = true;
    if (mainPosition_ != queue_.end()) {
        BatchSource source = openBatch(storage_, *mainPosition_);
        if (source.missing) {
            // Nothing is left of this batch to send; an empty body in its place would be taken
            // as delivered.
            logFormatted(reporting_, ReportingLevelError, "Failed while processing file {}",
                         storage_.batchFilePath(mainPosition_->number()).string());
            ++mainPosition_;
        } else if (!source.readable()) {
            logFormatted(reporting_, ReportingLevelError, "Failed while processing file {}",
                         storage_.batchFilePath(mainPosition_->number()).string());
            success = false;
        } else {
            const bool sent = sendUnlocked(lock, *mainPosition_, *mainTarget_, source,
                                           machineState_->getMachineInfo());
            // A limit of 0 would stop the main server for good; it means "no limit".
            const bool withinLimit =
                config_->maxFailure == 0 || mainTarget_->failureCount() < config_->maxFailure;
            success = sent && withinLimit;
            if (success) {
                ++mainPosition_;
            }
        }
    }
    mainTarget_->scheduleNext(now, success);
}

void BatchUploader::debugStep(std::unique_lock<std::mutex>& lock, UploadToDebugBase& target,
                              Position& position) {
    const auto now = target.now();
    if (target.dueTime() > now) {
        return;
    }
    const std::uint32_t index = target.instanceIndex();
    const std::uint32_t copies = target.copiesPerBatch();
    const auto complete = [&](const QueuedBatch& item) {
        return item.debugProgress[index].copiesSent >= copies;
    };
    while (position != queue_.end() && complete(*position)) {
        ++position;
    }
    // A batch whose next copy is not yet due is passed over for now, but the position stays on
    // the oldest batch that still lacks copies: moving past it would let the cleanup drop the
    // batch before its remaining copies went out.
    Position next = position;
    while (next != queue_.end() &&
           (complete(*next) || next->debugProgress[index].notBefore > steadyMicros(now))) {
        ++next;
    }
    bool success = true;
    if (next != queue_.end()) {
        DebugCopyState& state = next->debugProgress[index];
        BatchSource source = openBatch(storage_, *next);
        if (source.missing) {
            logFormatted(reporting_, ReportingLevelError, "Failed while processing file {}",
                         storage_.batchFilePath(next->number()).string());
            state.copiesSent = copies;
        } else if (!source.readable()) {
            logFormatted(reporting_, ReportingLevelError, "Failed while processing file {}",
                         storage_.batchFilePath(next->number()).string());
            success = false;
        } else {
            const MachineInfo identity = makeDebugServerTarget(machineState_->getMachineInfo(),
                                                               static_cast<int>(state.copiesSent));
            success = sendUnlocked(lock, *next, target, source, identity);
            if (success) {
                ++state.copiesSent;
                if (state.copiesSent < copies) {
                    state.notBefore =
                        steadyMicros(now) + config_->debugServerUploadsDelay * 1'000'000;
                }
            }
        }
        while (position != queue_.end() && complete(*position)) {
            ++position;
        }
    }
    target.scheduleNext(now, success);
}

void BatchUploader::cleanup() {
    std::size_t earliest = static_cast<std::size_t>(std::distance(queue_.begin(), mainPosition_));
    for (const auto& [target, position] : debugTargets_) {
        earliest =
            std::min(earliest, static_cast<std::size_t>(std::distance(queue_.begin(), position)));
    }
    for (std::size_t i = 0; i < earliest; ++i) {
        if (queue_.front().isStored()) {
            storage_.removeBatchFile(queue_.front().number());
        } else {
            --inMemoryCount_;
            inMemoryBytes_ -= std::get<BatchString>(queue_.front().content).size();
        }
        queue_.pop_front();
    }
    if (folderScanned_ && storage_.totalBytes() >= storage_.purgeThreshold()) {
        if (const auto numbers = storage_.scanAndPurge(false)) {
            for (Position item = queue_.begin(); item != queue_.end();) {
                if (!item->isStored() ||
                    std::binary_search(numbers->begin(), numbers->end(), item->number())) {
                    ++item;
                    continue;
                }
                item = removeQueued(item);
            }
        }
    }
    if (cleanupSeam_) {
        cleanupSeam_();
    }
    storeProgress();
}

void BatchUploader::finalSending(std::unique_lock<std::mutex>& lock) {
    if (mainPosition_ != queue_.end()) {
        const MachineInfo machine = machineState_->getMachineInfo();
        while (mainPosition_ != queue_.end()) {
            BatchSource source = openBatch(storage_, *mainPosition_);
            if (!source.missing &&
                (!source.readable() ||
                 !sendUnlocked(lock, *mainPosition_, *mainTarget_, source, machine))) {
                break;
            }
            ++mainPosition_;
        }
    }
    for (auto& [target, position] : debugTargets_) {
        const std::uint32_t index = target->instanceIndex();
        const std::uint32_t copies = target->copiesPerBatch();
        bool failed = false;
        while (!failed && position != queue_.end()) {
            DebugCopyState& state = position->debugProgress[index];
            BatchSource source = openBatch(storage_, *position);
            if (source.missing) {
                state.copiesSent = copies;
            }
            while (state.copiesSent < copies) {
                // A copy counts once the server took it: one counted before a failed attempt
                // would be recorded as delivered and never sent again.
                const MachineInfo identity = makeDebugServerTarget(
                    machineState_->getMachineInfo(), static_cast<int>(state.copiesSent));
                const bool sent =
                    source.readable() && sendUnlocked(lock, *position, *target, source, identity);
                source.stream->clear();
                source.stream->seekg(0);
                if (!sent) {
                    failed = true;
                    break;
                }
                ++state.copiesSent;
            }
            if (state.copiesSent >= copies) {
                ++position;
            }
        }
    }
}

bool BatchUploader::folderUsable() {
    if (folderScanned_) {
        return true;
    }
    // The start could not see which numbers are taken; once the folder lists, numbering goes
    // on after the highest file there (those files wait for the next start to be sent).
    try {
        for (const BatchFileEntry& entry : storage_.listBatchFiles()) {
            nextBatchNumber_ = std::max(nextBatchNumber_, entry.number + 1);
        }
    } catch (const boost::filesystem::filesystem_error&) {
        return false;
    }
    folderScanned_ = true;
    return true;
}

void BatchUploader::storeInMemoryBatches() {
    if (!folderUsable()) {
        return;
    }
    for (QueuedBatch& item : queue_) {
        if (item.isStored()) {
            continue;
        }
        const BatchString& bytes = std::get<BatchString>(item.content);
        if (!storage_.writeBatchFile(std::string_view(bytes.data(), bytes.size()),
                                     nextBatchNumber_)) {
            // Later batches stay in memory too, so that numbers keep the queue's order.
            return;
        }
        inMemoryBytes_ -= bytes.size();
        item.content = nextBatchNumber_++;
        --inMemoryCount_;
    }
}

void BatchUploader::boundInMemoryBatches() {
    const std::uint32_t countLimit = std::max<std::uint32_t>(config_->maxBatches, 1);
    const std::uint64_t byteLimit = storage_.purgeThreshold();
    std::uint32_t dropped = 0;
    std::uint64_t droppedBytes = 0;
    Position item = queue_.begin();
    while (inMemoryCount_ > countLimit || (inMemoryBytes_ > byteLimit && inMemoryCount_ > 1)) {
        while (item != queue_.end() && (item->isStored() || &*item == sending_)) {
            ++item;
        }
        // The newest batch stays, even when it alone passes the limit.
        if (item == queue_.end() || std::next(item) == queue_.end()) {
            break;
        }
        droppedBytes += std::get<BatchString>(item->content).size();
        ++dropped;
        item = removeQueued(item);
    }
    if (dropped != 0) {
        logFormatted(reporting_, ReportingLevelError,
                     "The offline folder takes no batches: {} batches held in memory dropped, "
                     "oldest first ({} bytes)",
                     dropped, droppedBytes);
    }
}

BatchUploader::Position BatchUploader::removeQueued(Position item) {
    const Position next = std::next(item);
    if (mainPosition_ == item) {
        mainPosition_ = next;
    }
    for (auto& [target, position] : debugTargets_) {
        if (position == item) {
            position = next;
        }
    }
    if (!item->isStored()) {
        --inMemoryCount_;
        inMemoryBytes_ -= std::get<BatchString>(item->content).size();
    }
    queue_.erase(item);
    return next;
}

void BatchUploader::storeProgress() {
    storeInMemoryBatches();
    saveUploadProgress();
}

std::string BatchUploader::uploadProgressText() {
    std::string text;
    if (!queue_.empty()) {
        // A batch that is only in memory would be gone after a restart: the main server then
        // goes on after the last stored batch.
        const bool atStored = mainPosition_ != queue_.end() && mainPosition_->isStored();
        text = fmt::format("0,{}", atStored ? mainPosition_->number() : nextBatchNumber_);
    }
    // Copies are recorded wherever the position is: a batch still waiting for its next copy
    // keeps the position on it while later batches get theirs.
    for (const auto& [target, position] : debugTargets_) {
        const std::uint32_t index = target->instanceIndex();
        std::string pairs;
        for (const QueuedBatch& item : queue_) {
            if (item.isStored() && item.debugProgress[index].copiesSent != 0) {
                pairs += fmt::format(",{},{}", item.number(), item.debugProgress[index].copiesSent);
            }
        }
        if (!pairs.empty()) {
            if (!text.empty()) {
                text += '|';
            }
            text += std::to_string(index + 1) + pairs;
        }
    }
    return text;
}

void BatchUploader::saveUploadProgress() {
    const std::string text = uploadProgressText();
    const std::wstring wide(text.begin(), text.end());
    if (configuration_->getString(kUploadProgressPath, L"") != wide) {
        if (configuration_->setPolicyValue(kUploadProgressPath, wide)) {
            configuration_->sync();
        }
    }
}

bool BatchUploader::findBatch(std::uint32_t number, Position& position) {
    if (queue_.empty()) {
        return false;
    }
    // Stored batches lead the queue in ascending order; batches only in memory follow them.
    const Position storedEnd = std::find_if(
        queue_.begin(), queue_.end(), [](const QueuedBatch& item) { return !item.isStored(); });
    const Position found = std::lower_bound(
        queue_.begin(), storedEnd, number,
        [](const QueuedBatch& item, std::uint32_t wanted) { return item.number() < wanted; });
    if (found != storedEnd) {
        if (found->number() != number) {
            return false;
        }
        position = found;
        return true;
    }
    if (storedEnd == queue_.begin() || std::prev(storedEnd)->number() + 1 != number) {
        return false;
    }
    position = storedEnd;
    return true;
}

bool BatchUploader::loadUploadProgress() {
    const std::wstring stored = configuration_->getString(kUploadProgressPath, L"");
    if (stored.empty()) {
        return true;
    }
    const std::string text = translators::toUtf8Text(stored).value_or("");
    bool allApplied = true;
    for (const std::string& entry : utils::splitString(text, '|')) {
        const std::vector<std::string> fields = utils::splitString(entry, ',');
        if (fields.size() != 2 && (fields.size() < 3 || fields.size() % 2 == 0)) {
            continue;
        }
        std::vector<std::uint32_t> numbers;
        for (const std::string& field : fields) {
            const std::optional<std::uint32_t> number = progressNumber(field);
            if (!number) {
                break;
            }
            numbers.push_back(*number);
        }
        // An entry with a field that is not a number is abandoned and counts as failed.
        if (numbers.size() != fields.size() || numbers[0] > debugTargets_.size()) {
            allApplied = false;
            continue;
        }
        if (numbers[0] == 0) {
            allApplied = findBatch(numbers[1], mainPosition_) && allApplied;
            continue;
        }
        const auto& target = debugTargets_[numbers[0] - 1].first;
        const std::uint32_t index = target->instanceIndex();
        for (std::size_t i = 1; i + 1 < numbers.size(); i += 2) {
            Position item = queue_.end();
            if (!findBatch(numbers[i], item) || item == queue_.end() ||
                numbers[i + 1] > target->copiesPerBatch()) {
                allApplied = false;
                continue;
            }
            item->debugProgress[index].copiesSent = numbers[i + 1];
        }
    }
    // Each debug server resumes at its oldest batch that still lacks copies.
    for (auto& [target, position] : debugTargets_) {
        const std::uint32_t index = target->instanceIndex();
        const std::uint32_t copies = target->copiesPerBatch();
        position = std::find_if(queue_.begin(), queue_.end(), [&](const QueuedBatch& item) {
            return item.debugProgress[index].copiesSent < copies;
        });
    }
    return allApplied;
}
