#include "ETWMonitorCommon/acquisition/process/ParserBase.h"

#include <iterator>
#include <stdexcept>
#include <utility>

#include "ETWMonitorCommon/Utility/ConfigurationManager.h"
#include "ETWMonitorCommon/acquisition/process/ModuleHashes.h"
#include "ETWMonitorCommon/telemetry/ITelemetryClient.h"

namespace {

constexpr std::uint32_t kPlainPathId = 64;

}  // namespace

ParserBase::ParserBase(IReporting* reporting, std::uint32_t maxProcessDepth,
                       bool createUnknownProcesses, telemetry::ITelemetryClient* telemetry,
                       bool computeStartKeys, EventNameFunction eventName)
    : ProcessInfoBuilder(reporting, maxProcessDepth, computeStartKeys),
      createUnknownProcesses_(createUnknownProcesses),
      telemetry_(telemetry),
      eventName_(eventName),
      predefinedProcesses_{{L"kernel_task", 0}} {
    endedProcesses_.max_load_factor(1.0F);
}

ParserBase::~ParserBase() = default;

std::shared_ptr<ProcessInfo> ParserBase::findProcess(std::uint32_t pid, std::int64_t now) {
    disposeIdleProcesses(now);
    if (pid == kNoPid) {
        return {};
    }
    // One process's packets come in runs: the live record found last is asked first
    // (callgrind, BM_AgentEventPath/ecs:1 over 400 processes: the 6,800 packets' lookups
    // 0.36 M instructions before, 0.29 M after).
    if (lastLive_ != nullptr && lastLive_->first == pid) {
        return lastLive_->second;
    }
    if (auto live = liveProcesses_.find(pid); live != liveProcesses_.end()) {
        lastLive_ = &*live;
        return live->second;
    }
    if (auto ended = endedProcesses_.find(pid); ended != endedProcesses_.end()) {
        ended->second.lastAccess = now;
        placeByAccess(ended->second, pid);
        return ended->second.process;
    }
    return {};
}

std::shared_ptr<ProcessInfo> ParserBase::getOrCreateProcess(std::uint32_t pid, std::int64_t now,
                                                            std::int64_t eventTime,
                                                            std::uint32_t eventId) {
    if (auto found = findProcess(pid, now)) {
        return found;
    }
    std::wstring name;
    bool systemProcess = false;
    const std::string_view event = eventName_ != nullptr ? eventName_(eventId) : "UnknownEvent";
    if (auto predefined = predefinedProcessName(pid)) {
        name = std::move(*predefined);
        systemProcess = true;
    } else if (createUnknownProcesses_) {
        name = L"unknown" + std::to_wstring(pid);
        logFormatted(reporting(), ReportingLevelDebug,
                     "Unknown process created for PID {} and event {}(0x{:04x})", pid, event,
                     eventId);
    } else {
        logFormatted(reporting(), ReportingLevelDebug,
                     "Unknown process found for PID {} and event {}(0x{:04x})", pid, event,
                     eventId);
        if (telemetry_ != nullptr) {
            telemetry_->addMetric("Unknown_Process",
                                  telemetry::Metric<telemetry::Counter<long long>>());
        }
        return {};
    }
    // The fake identity's SHA-1 is stable per name, so all placeholders of one name agree.
    const UniqueModuleIdentifier identity(makeFakeModuleIdentifier(name).sha1(), Sha256Hash());
    build(pid, identity, true, false, systemProcess, UserInfo{L"root:wheel", L"", L"", 0},
          Path(kPlainPathId, name), Path(), L"", eventTime, std::nullopt, 0, Path());
    return addProcess(release());
}

const std::shared_ptr<ProcessInfo>& ParserBase::addProcess(
    const std::shared_ptr<ProcessInfo>& record) {
    if (!record) {
        throw std::invalid_argument("ParserBase: cannot register an empty process record");
    }
    if (auto ended = endedProcesses_.find(record->pid); ended != endedProcesses_.end()) {
        std::vector<std::shared_ptr<ProcessInfo>> disposed{std::move(ended->second.process)};
        endedByAccess_.erase(ended->second.byAccess);
        endedProcesses_.erase(ended);
        onProcessesDisposed(std::move(disposed));
    }
    auto [live, inserted] = insertLive(record);
    if (!inserted && live->second != record) {
        // The pid was reused without the old process being seen to end. The old record
        // goes the way of an ended and disposed one, so per-process state keyed by it is
        // released too.
        std::shared_ptr<ProcessInfo> replaced = std::exchange(live->second, record);
        onProcessRemoved(replaced);
        onProcessesDisposed({std::move(replaced)});
    }
    return record;
}

std::pair<ParserBase::LiveProcesses::iterator, bool> ParserBase::insertLive(
    const std::shared_ptr<ProcessInfo>& record) {
    if (spareLive_.empty()) {
        return liveProcesses_.try_emplace(record->pid, record);
    }
    spareLive_.key() = record->pid;
    spareLive_.mapped() = record;
    auto result = liveProcesses_.insert(std::move(spareLive_));
    if (!result.inserted) {
        result.node.mapped().reset();
        spareLive_ = std::move(result.node);
    }
    return {result.position, result.inserted};
}

void ParserBase::removeProcess(std::uint32_t pid, std::int64_t now) {
    auto live = liveProcesses_.find(pid);
    if (live == liveProcesses_.end()) {
        return;
    }
    live->second->exited = true;
    moveToEnded(live, now);
}

std::shared_ptr<ProcessInfo> ParserBase::takeFirstProcess(std::int64_t now) {
    if (liveProcesses_.empty()) {
        return {};
    }
    std::shared_ptr<ProcessInfo> first = liveProcesses_.begin()->second;
    moveToEnded(liveProcesses_.begin(), now);
    return first;
}

std::optional<std::wstring> ParserBase::predefinedProcessName(std::uint32_t pid) const {
    for (const auto& predefined : predefinedProcesses_) {
        if (predefined.pid == pid) {
            return predefined.name;
        }
    }
    return std::nullopt;
}

void ParserBase::addPredefinedProcesses(const std::vector<PredefinedProcess>& processes) {
    predefinedProcesses_.insert(predefinedProcesses_.end(), processes.begin(), processes.end());
}

void ParserBase::clearProcesses() {
    lastLive_ = nullptr;
    liveProcesses_.clear();
    clearEndedProcesses();
}

void ParserBase::clearEndedProcesses() {
    endedProcesses_.clear();
    endedByAccess_.clear();
}

void ParserBase::onProcessRemoved(std::shared_ptr<ProcessInfo>&) {}

void ParserBase::onProcessesDisposed(std::vector<std::shared_ptr<ProcessInfo>>) {}

void ParserBase::disposeIdleProcesses(std::int64_t now) {
    if (clockElapsed(now, lastDisposeTime_) < kDisposeInterval) {
        return;
    }
    lastDisposeTime_ = now;
    std::vector<std::shared_ptr<ProcessInfo>> disposed;
    // Oldest access first: the first entry not idle long enough ends the pass.
    while (!endedByAccess_.empty()) {
        const auto ended = endedProcesses_.find(endedByAccess_.front());
        if (clockElapsed(now, ended->second.lastAccess) < kEndedProcessIdleLimit) {
            break;
        }
        disposed.push_back(std::move(ended->second.process));
        endedProcesses_.erase(ended);
        endedByAccess_.pop_front();
    }
    if (!disposed.empty()) {
        onProcessesDisposed(std::move(disposed));
    }
}

void ParserBase::placeByAccess(EndedProcess& ended, std::uint32_t pid) {
    // Accesses come in the order of the clock, so the latest goes last; a reading of a clock
    // that went back goes further forward, where its time belongs.
    auto place = endedByAccess_.end();
    while (place != endedByAccess_.begin()) {
        const auto before = std::prev(place);
        if (*before == pid ||
            endedProcesses_.find(*before)->second.lastAccess <= ended.lastAccess) {
            break;
        }
        place = before;
    }
    if (ended.byAccess == endedByAccess_.end()) {
        ended.byAccess = endedByAccess_.insert(place, pid);
    } else if (ended.byAccess != place) {
        endedByAccess_.splice(place, endedByAccess_, ended.byAccess);
    }
}

void ParserBase::moveToEnded(LiveProcesses::iterator live, std::int64_t now) {
    std::shared_ptr<ProcessInfo> record = std::move(live->second);
    if (const auto [ended, added] = endedProcesses_.try_emplace(
            live->first, EndedProcess{record, now, endedByAccess_.end()});
        added) {
        placeByAccess(ended->second, live->first);
    }
    if (lastLive_ == &*live) {
        lastLive_ = nullptr;
    }
    if (spareLive_.empty()) {
        spareLive_ = liveProcesses_.extract(live);
    } else {
        liveProcesses_.erase(live);
    }
    onProcessRemoved(record);
}

std::uint32_t readMaxProcessDepth(const ConfigurationManager& configuration) {
    return configuration.getUnsigned(L"Common.MaxProcessDepth", 2000);
}
