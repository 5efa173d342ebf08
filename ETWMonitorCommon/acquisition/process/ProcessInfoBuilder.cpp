#include "ETWMonitorCommon/acquisition/process/ProcessInfoBuilder.h"

#include <exception>
#include <stdexcept>
#include <utility>

#include "ETWMonitorCommon/Utility/AllocationTracking.h"

namespace {

using CountedAllocator = hvalloc::track::LoggingAllocator<ProcessInfo, ProcessInfo>;

}  // namespace

ProcessInfoBuilder::ProcessInfoBuilder(IReporting* reporting, std::uint32_t maxProcessDepth,
                                       bool computeStartKeys)
    : reporting_(reporting),
      maxProcessDepth_(maxProcessDepth),
      computeStartKeys_(computeStartKeys) {}

ProcessInfoBuilder::~ProcessInfoBuilder() = default;

// The owner's three texts and the three paths go from the caller's values into the record by
// one move each: taken by value here and again by the record's constructor, each was moved
// three times on its way, most of them short texts that a move copies (callgrind with its
// cache model, BM_AgentEventPath/ecs:1 over 2,000 processes: the 2,000 builds 1.97 M
// instructions and 115 k first-level instruction misses before, 1.45 M and 75 k after; the
// starts' own work, their events' sending left out, 8.30 M to 7.27 M).
ProcessInfoBuilder& ProcessInfoBuilder::build(
    std::uint32_t pid, const UniqueModuleIdentifier& umid, bool fakeHash, bool performanceExcluded,
    bool systemProcess, UserInfo&& owner, Path&& imagePath, Path&& currentDirPath,
    const std::wstring& commandLine, std::int64_t startTime,
    std::optional<ProcessInfo::IntegrityLevel> integrityLevel, std::uint8_t compromiseState,
    Path&& lnkPath) {
    startWith(std::allocate_shared<ProcessInfo>(
        CountedAllocator(), pid, umid, fakeHash, performanceExcluded, systemProcess,
        std::move(owner), std::move(imagePath), std::move(currentDirPath), commandLine, startTime,
        integrityLevel, compromiseState, std::move(lnkPath), false));
    return *this;
}

ProcessInfoBuilder& ProcessInfoBuilder::build(
    PlainAllocation, std::uint32_t pid, const UniqueModuleIdentifier& umid, bool fakeHash,
    bool performanceExcluded, bool systemProcess, UserInfo&& owner, Path&& imagePath,
    Path&& currentDirPath, const std::wstring& commandLine, std::int64_t startTime,
    std::optional<ProcessInfo::IntegrityLevel> integrityLevel, std::uint8_t compromiseState,
    Path&& lnkPath) {
    startWith(std::make_shared<ProcessInfo>(
        pid, umid, fakeHash, performanceExcluded, systemProcess, std::move(owner),
        std::move(imagePath), std::move(currentDirPath), commandLine, startTime, integrityLevel,
        compromiseState, std::move(lnkPath), false));
    return *this;
}

ProcessInfoBuilder& ProcessInfoBuilder::buildFork(const std::shared_ptr<ProcessInfo>& parent,
                                                  std::uint32_t pid, std::int64_t startTime) {
    if (!parent) {
        throw std::invalid_argument("ProcessInfoBuilder: a forked process needs its parent");
    }
    startWith(std::allocate_shared<ProcessInfo>(CountedAllocator(), *parent, pid, startTime));
    return attachToParent(parent);
}

ProcessInfoBuilder& ProcessInfoBuilder::attachToParent(const std::shared_ptr<ProcessInfo>& parent) {
    ProcessInfo& record = currentRecord();
    const auto refuse = [&](const char* reason) {
        // Most processes start under a creator the table does not know, each refused here:
        // its texts are made only for a line that is written (callgrind,
        // BM_AgentEventPath/ecs:1 over 400 processes: 400 attachments 0.120 M instructions
        // before, 0.018 M after).
        if (!reporting_->isEnabled(ReportingLevelInfo)) {
            return;
        }
        const std::string parentText =
            parent ? fmt::format(", Parent: '{}' ({})", parent->imageFileName(), parent->pid)
                   : std::string();
        logFormatted(reporting_, ReportingLevelInfo, "{}. Process: '{}' ({}){}", reason,
                     record.imageFileName(), record.pid, parentText);
    };
    // Asked before linking rather than caught: a process whose parent is unknown is common
    // (every process that started before the agent), and the throw and unwinding took
    // 4.4 % of the replay bench's time (perf).
    if (const char* refusal = record.parentRefusal(parent, maxProcessDepth_)) {
        refuse(refusal);
        return *this;
    }
    try {
        record.setParent(parent, maxProcessDepth_);
        if (parent) {
            parent->addChild(current_);
        }
    } catch (const std::exception& e) {
        refuse(e.what());
    }
    return *this;
}

ProcessInfoBuilder& ProcessInfoBuilder::setStartKey(std::uint64_t key) {
    ProcessInfo& record = currentRecord();
    if (key == ProcessInfo::kNoStartKey && computeStartKeys_) {
        key = record.computeStartKey();
    }
    record.startKey = key;
    startKeySet_ = true;
    return *this;
}

ProcessInfoBuilder& ProcessInfoBuilder::generateUuid(const StartKeyOption& option) {
    ProcessInfo& record = currentRecord();
    if (option.enabled && option.startKey) {
        record.uuid = makeStartKeyProcessUuid(*option.startKey, record.startTime, record.umid,
                                              record.depth());
        return *this;
    }
    if (option.enabled) {
        logFormatted(reporting_, ReportingLevelDebug,
                     "Process UUID generation: start key enabled, but value not provided - "
                     "using common algorithm");
    }
    record.uuid = makeCommonProcessUuid(&record);
    return *this;
}

ProcessInfoBuilder& ProcessInfoBuilder::setUuid(const std::optional<ProcessUuid>& uuid) {
    currentRecord().uuid = uuid;
    return *this;
}

ProcessInfoBuilder& ProcessInfoBuilder::adopt(std::shared_ptr<ProcessInfo> record) {
    startWith(std::move(record));
    return *this;
}

std::shared_ptr<ProcessInfo> ProcessInfoBuilder::release() {
    ProcessInfo& record = currentRecord();
    if (!startKeySet_) {
        record.startKey = computeStartKeys_ ? record.computeStartKey() : ProcessInfo::kNoStartKey;
    }
    return std::move(current_);
}

ProcessInfo& ProcessInfoBuilder::currentRecord() const {
    if (!current_) {
        throw std::logic_error("ProcessInfoBuilder: no process record under construction");
    }
    return *current_;
}

void ProcessInfoBuilder::startWith(std::shared_ptr<ProcessInfo> record) {
    current_ = std::move(record);
    startKeySet_ = false;
}
